#!/usr/bin/python3
"""Writes the document bench's corpora: an office's documents with real engineering prose, and
the hostile files made from them.

    /usr/bin/python3 bench/tools/document_corpus.py corpus DIR [--documents 5000] [--seed 30]
    /usr/bin/python3 bench/tools/document_corpus.py hostile DIR --from CORPUS [--mutated 2000]

The corpus: drainage and geotechnical reports (Word, several pages, with tables, headers and
comments-like notes), pile and drainage calculations (Excel, several sheets), council and
contractor emails (.eml, some with attachments), drawing sheets (DXF, an A1 title block whose
fields are ATTRIBs, notes as TEXT and MTEXT), multi-page PDF reports, OpenDocument minutes and
level sheets, site notes as text, CSV and RTF, and the PDFs Debian ships under /usr/share/doc.
The same seed always writes the same documents with the same times (each document is made
from a generator seeded by its own number, so the corpus does not depend on the order of work).

The hostile set: copies of corpus documents mutated by zzuf (a ratio and a seed per copy),
zip bombs (by ratio and by total), billion-laughs and quadratic-blowup XML inside a .docx, an
.xlsx and an .odt, a PDF of 10,000 pages, an Outlook message of deeply nested OLE storages,
an empty and a truncated document, a sparse text file of 4 GiB and a named pipe called .pdf.
It answers a manifest (hostile.json): each file and what it is.

Needs Debian's python3-docx, python3-openpyxl, python3-reportlab, python3-odf, python3-ezdxf,
gir1.2-gsf-1 with python3-gi, and zzuf (bench/setup.sh installs them); run by /usr/bin/python3.
"""
import argparse
import datetime
import email.message
import email.utils
import glob
import io
import json
import os
import random
import shutil
import subprocess
import sys
import zipfile
import zlib

DAY = 86400
# Documents' times: spread over three years before this instant, so the corpus is the same
# whenever it is made.
EPOCH = 1_765_000_000

SITES = ["Riverside Drive", "Old Mill Road", "Harbour Street", "Kingsway Interchange",
         "Wattle Creek", "North Quay", "Station Avenue", "Bellbird Gully", "Ferry Lane",
         "Ironbark Ridge", "Lagoon Parade", "Quarry Hill"]
STRUCTURES = ["culvert", "retaining wall", "bridge pier", "abutment", "pump station",
              "detention basin", "box culvert", "headwall", "footbridge", "pile cap"]
PEOPLE = ["A. Nguyen", "B. O'Connor", "C. Papadopoulos", "D. Kowalski", "E. Whitfield",
          "F. Haddad", "G. Lindqvist", "H. Tanaka", "I. Moreau", "J. Okafor"]
COUNCILS = ["Shire of Wattle Creek", "City of Northport", "Riverbend Regional Council",
            "Harbourside City Council"]
SOILS = ["stiff silty clay", "medium dense sand", "very stiff clay", "weathered sandstone",
         "loose fill", "soft alluvial clay", "extremely weathered siltstone"]

REPORT_SENTENCES = [
    "The catchment upstream of the {structure} at {site} covers {area} ha of mixed residential "
    "and rural land, with a time of concentration of {tc} minutes.",
    "Peak flows were estimated with the rational method using a runoff coefficient of {c} and "
    "a 1% AEP rainfall intensity of {i} mm/h.",
    "Borehole BH{bh} encountered {soil} to {depth} m, with groundwater measured at {gw} m "
    "below existing surface level.",
    "Groundwater levels in the standpipe piezometers rose by {rise} m after the storm of "
    "{month}, which the design of the {structure} must allow for.",
    "The pile capacity was assessed from the CPT results; an ultimate shaft resistance of "
    "{shaft} kPa and an end bearing of {base} MPa were adopted in {soil}.",
    "A geotechnical strength reduction factor of {phi} was applied to the ultimate pile "
    "capacity, consistent with a moderate level of testing.",
    "Spalling of the cover concrete was observed at the downstream face of pier {pier}, with "
    "exposed reinforcement showing section loss of about {loss}%.",
    "The existing {structure} does not have capacity for the 1% AEP flow; overtopping of "
    "{site} is predicted to a depth of {over} mm.",
    "The proposed upgrade replaces the twin 900 mm pipes with a {cells}-cell {w} x {h} box "
    "culvert on a {grade}% grade, with wingwalls and scour protection.",
    "Shop drawings for the precast units are to be submitted to the superintendent at least "
    "ten working days before casting.",
    "Erosion and sediment controls shall be installed before earthworks start and maintained "
    "until the batters are stabilised.",
    "Settlement of the approach embankment is estimated at {settle} mm over the design life, "
    "most of it within the first two years after construction.",
    "Tailwater levels were taken from the flood study of {year}, which sets the 1% AEP level "
    "at RL {rl} m AHD downstream of {site}.",
    "The design of drawing {dwg} revision {rev} supersedes the tender issue; refer to the "
    "general notes on sheet {sheet}.",
    "Council requested that the outlet velocity not exceed {vel} m/s at the property boundary.",
    "The structural adequacy of the {structure} was checked for the SM1600 traffic load and the "
    "debris load of the flood study.",
]
EMAIL_SUBJECTS = [
    "RE: {structure} at {site} - outlet velocity",
    "Request for information: {site} {structure} shop drawings",
    "FW: Flood levels downstream of {site}",
    "{site} drainage report - council comments",
    "Pile test results for {site} ({job})",
    "Meeting minutes: {structure} design review",
]
EMAIL_LINES = [
    "Thanks for the revised drainage report for {site}.",
    "Council's engineer has asked for the culvert outlet velocities at the boundary.",
    "Could you confirm the groundwater level adopted for the pile design?",
    "Please find attached the marked-up drawings {dwg} revision {rev}.",
    "The contractor wants to substitute precast units for the cast-in-place headwalls.",
    "We have no objection to the proposed scour protection, subject to the rock size check.",
    "Site inspection is booked for Thursday at 9am; bring the borehole logs.",
    "The rational method calculation uses a different runoff coefficient from the flood study.",
]


def fill(rng, template, job):
    return template.format(
        structure=rng.choice(STRUCTURES), site=rng.choice(SITES), area=rng.randint(3, 480),
        tc=rng.randint(8, 95), c=round(rng.uniform(0.35, 0.9), 2), i=rng.randint(45, 190),
        bh=rng.randint(1, 24), soil=rng.choice(SOILS), depth=round(rng.uniform(1.5, 18), 1),
        gw=round(rng.uniform(0.4, 6), 2), rise=round(rng.uniform(0.1, 1.8), 2),
        month=rng.choice(["February", "March", "June", "November"]),
        shaft=rng.randint(25, 140), base=round(rng.uniform(1.5, 12), 1),
        phi=rng.choice([0.45, 0.5, 0.55, 0.6, 0.65]), pier=rng.randint(1, 9),
        loss=rng.randint(5, 35), over=rng.randint(50, 600), cells=rng.randint(2, 6),
        w=rng.choice([1200, 1500, 1800, 2400, 3000]), h=rng.choice([600, 900, 1200, 1500]),
        grade=round(rng.uniform(0.3, 2.5), 1), settle=rng.randint(15, 180),
        year=rng.randint(2012, 2024), rl=round(rng.uniform(1.2, 45), 2),
        dwg=drawing_number(rng, job), rev=rng.choice(["A", "B", "C", "P01", "P02", "P03", "1"]),
        sheet=rng.randint(1, 40), vel=round(rng.uniform(1.5, 4), 1), job=job)


def drawing_number(rng, job):
    return f"{job}-{rng.choice('CSGH')}-{rng.randint(100, 699)}"


def paragraph(rng, job, sentences=(3, 7)):
    return " ".join(fill(rng, rng.choice(REPORT_SENTENCES), job)
                    for _ in range(rng.randint(*sentences)))


def job_number(rng):
    return str(rng.randint(20001, 26999))


# One writer per kind of document: each takes its own generator and a path without extension,
# and answers the path written.

def write_docx(rng, base, job):
    import docx
    document = docx.Document()
    site = rng.choice(SITES)
    kind = rng.choice(["Drainage Report", "Geotechnical Report", "Bridge Inspection Report",
                       "Design Report"])
    document.core_properties.title = f"{site} {kind}"
    document.core_properties.author = rng.choice(PEOPLE)
    document.core_properties.created = datetime.datetime(2023, 1, 1) + datetime.timedelta(
        days=rng.randint(0, 900))
    document.sections[0].header.paragraphs[0].text = f"Job {job} - {site} - {kind}"
    document.sections[0].footer.paragraphs[0].text = f"Prepared by {rng.choice(PEOPLE)}"
    document.add_heading(f"{site} {kind}", 0)
    for section in range(rng.randint(3, 8)):
        document.add_heading(rng.choice(["Introduction", "Catchment", "Hydrology",
                                         "Ground conditions", "Pile design", "Hydraulics",
                                         "Condition of the structure", "Recommendations"]), 1)
        for _ in range(rng.randint(2, 6)):
            document.add_paragraph(paragraph(rng, job))
        if rng.random() < 0.4:
            rows = rng.randint(3, 8)
            table = document.add_table(rows=rows + 1, cols=4)
            for k, title in enumerate(["Borehole", "Depth (m)", "Soil", "Groundwater (m)"]):
                table.cell(0, k).text = title
            for r in range(1, rows + 1):
                table.cell(r, 0).text = f"BH{r}"
                table.cell(r, 1).text = f"{rng.uniform(1, 20):.1f}"
                table.cell(r, 2).text = rng.choice(SOILS)
                table.cell(r, 3).text = f"{rng.uniform(0.3, 6):.2f}"
    path = base + ".docx"
    document.save(path)
    return path


def write_xlsx(rng, base, job):
    import openpyxl
    book = openpyxl.Workbook()
    book.properties.creator = rng.choice(PEOPLE)
    book.properties.created = datetime.datetime(2024, 1, 1)
    book.properties.modified = datetime.datetime(2024, 1, 1)
    kind = rng.choice(["pile", "drainage"])
    if kind == "pile":
        inputs = book.active
        inputs.title = "Inputs"
        inputs.append(["Pile capacity calculation", f"Job {job}", rng.choice(SITES)])
        inputs.append(["Pile diameter (mm)", rng.choice([450, 600, 750, 900, 1200])])
        inputs.append(["Embedment (m)", round(rng.uniform(6, 28), 1)])
        inputs.append(["Strength reduction factor", rng.choice([0.45, 0.5, 0.55, 0.6])])
        layers = book.create_sheet("Soil layers")
        layers.append(["Layer", "From (m)", "To (m)", "Description", "Shaft (kPa)", "Base (MPa)"])
        top = 0.0
        for n in range(rng.randint(3, 9)):
            bottom = round(top + rng.uniform(1, 6), 1)
            layers.append([n + 1, top, bottom, rng.choice(SOILS), rng.randint(20, 140),
                           round(rng.uniform(1, 12), 1)])
            top = bottom
        capacity = book.create_sheet("Capacity")
        capacity.append(["Pile", "Ultimate shaft (kN)", "Ultimate base (kN)", "Design (kN)", "Note"])
        for n in range(rng.randint(8, 40)):
            capacity.append([f"P{n + 1}", rng.randint(800, 6000), rng.randint(300, 4000),
                             rng.randint(600, 5000), fill(rng, rng.choice(REPORT_SENTENCES), job)])
    else:
        sheet = book.active
        sheet.title = "Rational method"
        sheet.append(["Rational method", f"Job {job}", rng.choice(SITES)])
        sheet.append(["Sub-catchment", "Area (ha)", "Runoff coefficient", "Tc (min)",
                      "Intensity (mm/h)", "Q (m3/s)"])
        for n in range(rng.randint(10, 60)):
            area, c, i = rng.uniform(0.2, 40), rng.uniform(0.3, 0.9), rng.uniform(40, 190)
            sheet.append([f"SC{n + 1:02d}", round(area, 2), round(c, 2), rng.randint(5, 60),
                          round(i, 1), round(c * i * area / 360, 3)])
        pipes = book.create_sheet("Pipes")
        pipes.append(["Pipe", "Diameter", "Grade (%)", "Capacity (m3/s)", "Comment"])
        for n in range(rng.randint(10, 50)):
            pipes.append([f"P-{n + 1}", f"DN{rng.choice([225, 300, 375, 450, 600, 900])}",
                          round(rng.uniform(0.3, 3), 2), round(rng.uniform(0.05, 2), 3),
                          rng.choice(["ok", "surcharged in 1% AEP", "check tailwater", ""])])
        notes = book.create_sheet("Notes")
        for _ in range(rng.randint(2, 6)):
            notes.append([paragraph(rng, job, (1, 3))])
    path = base + ".xlsx"
    book.save(path)
    return path


def write_eml(rng, base, job):
    message = email.message.EmailMessage()
    subject_site = rng.choice(SITES)
    message["Subject"] = rng.choice(EMAIL_SUBJECTS).format(
        structure=rng.choice(STRUCTURES), site=subject_site, job=job)
    sender = rng.choice(PEOPLE)
    message["From"] = f"{sender} <{sender.split()[-1].lower().replace(chr(39), '')}@council.example>"
    message["To"] = f"{rng.choice(PEOPLE)} <design@office.example>"
    message["Date"] = email.utils.format_datetime(
        datetime.datetime(2024, 1, 1, 9, tzinfo=datetime.timezone.utc) +
        datetime.timedelta(hours=rng.randint(0, 20000)))
    message["Message-ID"] = f"<{job}.{rng.randint(0, 10**9)}@council.example>"
    lines = [f"Dear {rng.choice(PEOPLE)},", ""]
    lines += [fill(rng, rng.choice(EMAIL_LINES), job) for _ in range(rng.randint(2, 6))]
    lines += ["", paragraph(rng, job, (1, 4)), "", "Regards,", sender, rng.choice(COUNCILS)]
    message.set_content("\n".join(lines))
    if rng.random() < 0.3:
        name = f"{drawing_number(rng, job)} markup.pdf"
        message.add_attachment(bytes(rng.getrandbits(8) for _ in range(512)),
                               maintype="application", subtype="pdf", filename=name)
    path = base + ".eml"
    with open(path, "wb") as out:
        out.write(bytes(message))
    return path


def write_dxf(rng, base, job):
    import ezdxf
    drawing = ezdxf.new("R2010")
    drawing.layers.add("C-ANNO-TEXT")
    drawing.layers.add("C-TITLE")
    block = drawing.blocks.new(name="TITLEBLOCK_A1")
    block.add_lwpolyline([(0, 0), (841, 0), (841, 594), (0, 594)], close=True)
    fields = [("DWG_NO", drawing_number(rng, job)), ("REV", rng.choice(["A", "B", "P01", "P02", "C"])),
              ("TITLE", f"{rng.choice(SITES)} {rng.choice(STRUCTURES)} general arrangement".upper()),
              ("PROJECT", f"JOB {job}"), ("CLIENT", rng.choice(COUNCILS).upper()),
              ("DRAWN", rng.choice(PEOPLE)), ("CHECKED", rng.choice(PEOPLE)),
              ("SCALE", rng.choice(["1:100", "1:200", "1:500", "AS SHOWN"])), ("SHEET", "A1")]
    for k, (tag, _) in enumerate(fields):
        block.add_attdef(tag, insert=(700, 20 + 12 * k), dxfattribs={"height": 3.5})
    space = drawing.modelspace()
    reference = space.add_blockref("TITLEBLOCK_A1", (0, 0), dxfattribs={"layer": "C-TITLE"})
    reference.add_auto_attribs(dict(fields))
    for n in range(rng.randint(4, 20)):
        space.add_text(fill(rng, rng.choice(["{structure} at {site}", "RL {rl} m AHD",
                                            "BH{bh} (refer geotechnical report)",
                                            "DN{w} RCP at {grade}%"]), job).upper(),
                       dxfattribs={"layer": "C-ANNO-TEXT", "height": 2.5}).set_placement((20, 20 + 8 * n))
    space.add_mtext("GENERAL NOTES\\P" + "\\P".join(
        f"{k + 1}. {fill(rng, rng.choice(REPORT_SENTENCES), job)}" for k in range(rng.randint(3, 9))),
        dxfattribs={"layer": "C-ANNO-TEXT", "char_height": 2.5}).set_location((400, 500))
    path = base + ".dxf"
    drawing.saveas(path)
    return path


def write_pdf(rng, base, job):
    from reportlab.lib.pagesizes import A4
    from reportlab.lib.styles import getSampleStyleSheet
    from reportlab.platypus import Paragraph, SimpleDocTemplate, Spacer, Table
    styles = getSampleStyleSheet()
    site = rng.choice(SITES)
    title = f"{site} {rng.choice(['Flood Study', 'Geotechnical Investigation', 'Structural Inspection', 'Drainage Strategy'])}"
    story = [Paragraph(title, styles["Title"])]
    for section in range(rng.randint(4, 12)):
        story.append(Paragraph(f"{section + 1}. {rng.choice(['Background', 'Method', 'Results', 'Groundwater', 'Pile design', 'Discussion', 'Recommendations'])}",
                               styles["Heading2"]))
        for _ in range(rng.randint(2, 6)):
            story.append(Paragraph(paragraph(rng, job), styles["BodyText"]))
        if rng.random() < 0.3:
            story.append(Table([["Pier", "Defect", "Extent"]] +
                               [[str(k), rng.choice(["spalling", "cracking", "scour", "corrosion"]),
                                 f"{rng.randint(1, 40)}%"] for k in range(1, rng.randint(3, 9))]))
        story.append(Spacer(1, 12))
    path = base + ".pdf"
    SimpleDocTemplate(path, pagesize=A4, title=title, author=rng.choice(PEOPLE),
                      subject=f"Job {job}", invariant=1).build(story)
    return path


def write_odt(rng, base, job):
    from odf.opendocument import OpenDocumentText
    from odf.text import H, P
    document = OpenDocumentText()
    document.text.addElement(H(outlinelevel=1, text=f"Minutes: {rng.choice(STRUCTURES)} design review, job {job}"))
    document.text.addElement(P(text="Present: " + ", ".join(rng.sample(PEOPLE, 4))))
    for n in range(rng.randint(4, 12)):
        document.text.addElement(P(text=f"{n + 1}. {paragraph(rng, job, (1, 3))}"))
    path = base + ".odt"
    document.save(path)
    return path


def write_ods(rng, base, job):
    from odf.opendocument import OpenDocumentSpreadsheet
    from odf.table import Table, TableCell, TableRow
    from odf.text import P
    document = OpenDocumentSpreadsheet()
    for name in ("Levels", "Settlement"):
        table = Table(name=name)
        for n in range(rng.randint(10, 40)):
            row = TableRow()
            for value in (f"SP{n + 1}", f"{rng.uniform(1, 45):.3f}", rng.choice(SITES)):
                cell = TableCell()
                cell.addElement(P(text=value))
                row.addElement(cell)
            table.addElement(row)
        document.spreadsheet.addElement(table)
    path = base + ".ods"
    document.save(path)
    return path


def write_txt(rng, base, job):
    path = base + ".txt"
    with open(path, "w", encoding=rng.choice(["utf-8", "utf-8", "cp1252"])) as out:
        out.write(f"Site notes - job {job} - {rng.choice(SITES)}\n\n")
        for _ in range(rng.randint(3, 10)):
            out.write(paragraph(rng, job, (1, 4)) + "\n\n")
    return path


def write_csv(rng, base, job):
    path = base + ".csv"
    with open(path, "w") as out:
        out.write("pit,invert_rl,surface_rl,pipe,diameter\n")
        for n in range(rng.randint(10, 120)):
            out.write(f"PIT-{n + 1},{rng.uniform(1, 40):.3f},{rng.uniform(2, 42):.3f},"
                      f"P-{n + 1},DN{rng.choice([225, 300, 375, 450])}\n")
    return path


def write_rtf(rng, base, job):
    path = base + ".rtf"
    body = "\\par ".join(paragraph(rng, job, (1, 4)) for _ in range(rng.randint(2, 6)))
    with open(path, "w") as out:
        out.write("{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}{\\info{\\title Letter to "
                  + rng.choice(COUNCILS) + "}}\\f0 " + body + "\\par}")
    return path


# Kind, share of the corpus, writer, folder.
KINDS = [
    ("docx", 24, write_docx, "05 Reports"),
    ("xlsx", 15, write_xlsx, "04 Calcs"),
    ("eml", 15, write_eml, "02 Correspondence"),
    ("dxf", 10, write_dxf, "03 Design/Drawings"),
    ("pdf", 15, write_pdf, "05 Reports"),
    ("odt", 5, write_odt, "01 Admin"),
    ("ods", 3, write_ods, "07 Survey"),
    ("txt", 6, write_txt, "06 Site"),
    ("csv", 4, write_csv, "07 Survey"),
    ("rtf", 3, write_rtf, "02 Correspondence"),
]


def kind_for(number):
    total = sum(share for _, share, _, _ in KINDS)
    slot = (number * 7919) % total
    for kind in KINDS:
        slot -= kind[1]
        if slot < 0:
            return kind
    return KINDS[0]


def write_document(args):
    root, number, seed = args
    rng = random.Random(seed * 1_000_003 + number)
    extension, _, writer, folder = kind_for(number)
    job = job_number(rng)
    directory = os.path.join(root, f"Job {job[:3]}xx", folder)
    os.makedirs(directory, exist_ok=True)
    base = os.path.join(directory, f"{job} {rng.choice(STRUCTURES)} {number:05d}")
    path = writer(rng, base, job)
    when = EPOCH - rng.randint(0, 3 * 365 * DAY)
    os.utime(path, (when, when))
    return extension, os.path.getsize(path)


def make_corpus(root, documents, seed, jobs):
    os.makedirs(root, exist_ok=True)
    work = [(root, n, seed) for n in range(documents)]
    counts = {}
    if jobs > 1:
        import multiprocessing
        with multiprocessing.Pool(jobs) as pool:
            outcomes = pool.map(write_document, work, chunksize=32)
    else:
        outcomes = [write_document(item) for item in work]
    for extension, size in outcomes:
        counts.setdefault(extension, [0, 0])
        counts[extension][0] += 1
        counts[extension][1] += size
    shipped = os.path.join(root, "Debian docs")
    os.makedirs(shipped, exist_ok=True)
    for n, pdf in enumerate(sorted(glob.glob("/usr/share/doc/**/*.pdf", recursive=True))):
        target = os.path.join(shipped, f"{n:03d} {os.path.basename(pdf)}")
        shutil.copyfile(pdf, target)
        counts.setdefault("pdf (Debian)", [0, 0])
        counts["pdf (Debian)"][0] += 1
        counts["pdf (Debian)"][1] += os.path.getsize(target)
    return {"documents": sum(c[0] for c in counts.values()), "kinds": counts}


# Hostile files.

def write_zip(path, members):
    """`members`: (name, bytes, or a list of (chunk, times) pieces written without holding the
    whole member)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in members:
            info = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            if isinstance(content, list):
                with archive.open(info, "w", force_zip64=True) as out:
                    for chunk, times in content:
                        for _ in range(times):
                            out.write(chunk)
            else:
                archive.writestr(info, content)


DOCX_TYPES = (b'<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
              b'content-types"><Default Extension="xml" ContentType="application/xml"/></Types>')
W = b'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def workbook_parts(sheets):
    """A workbook's own parts naming `sheets` worksheets (xl/worksheets/sheetK.xml)."""
    book = (b'<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
            b'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>'
            + b"".join(b'<sheet name="Sheet%d" sheetId="%d" r:id="rId%d"/>' % (k, k + 1, k)
                       for k in range(sheets)) + b"</sheets></workbook>")
    rels = (b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            + b"".join(b'<Relationship Id="rId%d" Type="http://schemas.openxmlformats.org/'
                       b'officeDocument/2006/relationships/worksheet" Target="worksheets/sheet%d.xml"/>'
                       % (k, k) for k in range(sheets)) + b"</Relationships>")
    return [("[Content_Types].xml", DOCX_TYPES), ("xl/workbook.xml", book),
            ("xl/_rels/workbook.xml.rels", rels)]


def laughs(levels=10, fan=10):
    head = b'<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol0 "lol">'
    for level in range(1, levels):
        head += b'<!ENTITY lol%d "' % level + (b"&lol%d;" % (level - 1)) * fan + b'">'
    return head + b']>', b"&lol%d;" % (levels - 1)


def quadratic():
    head = b'<?xml version="1.0"?><!DOCTYPE q [<!ENTITY a "' + b"a" * 100_000 + b'">]>'
    return head, b"&a;" * 100_000


def make_hostile(root, corpus, mutated, seed):
    os.makedirs(root, exist_ok=True)
    rng = random.Random(seed)
    manifest = []

    def add(path, what):
        manifest.append({"path": os.path.abspath(path), "what": what})

    # zzuf's mutations of valid documents of every kind, a ratio and a seed per copy.
    valid = sorted(p for p in glob.glob(os.path.join(corpus, "**", "*.*"), recursive=True)
                   if os.path.isfile(p))
    by_kind = {}
    for path in valid:
        by_kind.setdefault(os.path.splitext(path)[1].lower(), []).append(path)
    kinds = sorted(by_kind)
    fuzzed = os.path.join(root, "zzuf")
    os.makedirs(fuzzed, exist_ok=True)
    for n in range(mutated):
        source = rng.choice(by_kind[kinds[n % len(kinds)]])
        ratio = rng.choice([0.0001, 0.0004, 0.001, 0.004, 0.01, 0.03])
        target = os.path.join(fuzzed, f"{n:05d}-r{ratio}{os.path.splitext(source)[1].lower()}")
        with open(source, "rb") as given, open(target, "wb") as out:
            subprocess.run(["zzuf", "-r", str(ratio), "-s", str(seed * 100_000 + n), "cat"],
                           stdin=given, stdout=out, check=True)
        add(target, f"zzuf -r {ratio} of {os.path.basename(source)}")

    bombs = os.path.join(root, "bombs")
    os.makedirs(bombs, exist_ok=True)
    # By ratio: the text part itself inflates from about 1 MB to 1 GiB (spaces inside a run).
    path = os.path.join(bombs, "ratio bomb.docx")
    write_zip(path, [("[Content_Types].xml", DOCX_TYPES),
                     ("word/document.xml", [(b"<w:document " + W + b"><w:body><w:p><w:r><w:t>", 1),
                                            (b" " * (1 << 20), 1024),
                                            (b"</w:t></w:r></w:p></w:body></w:document>", 1)])])
    add(path, "zip bomb: the text part inflates to 1 GiB")
    # By total: many sheets, together 4 GiB.
    path = os.path.join(bombs, "total bomb.xlsx")
    sheet = [(b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
              b"<sheetData><row><c t=\"inlineStr\"><is><t>", 1), (b" " * (1 << 20), 64),
             (b"</t></is></c></row></sheetData></worksheet>", 1)]
    write_zip(path, workbook_parts(64) + [(f"xl/worksheets/sheet{k}.xml", sheet) for k in range(64)])
    add(path, "zip bomb: 64 sheets of 64 MiB")
    # Nested: a zip of zips.
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w", zipfile.ZIP_DEFLATED) as archive:
        with archive.open("word/document.xml", "w", force_zip64=True) as out:
            for _ in range(256):
                out.write(b"\0" * (1 << 20))
    path = os.path.join(bombs, "nested bomb.docx")
    write_zip(path, [("[Content_Types].xml", DOCX_TYPES)] +
              [(f"word/embeddings/part{k}.docx", inner.getvalue()) for k in range(16)] +
              [("word/document.xml", b"<w:document " + W + b"><w:body/></w:document>")])
    add(path, "zip of 16 zips each inflating to 256 MiB")

    xml = os.path.join(root, "xml")
    os.makedirs(xml, exist_ok=True)
    for name, (head, body) in (("billion laughs", laughs()), ("quadratic blowup", quadratic())):
        path = os.path.join(xml, f"{name}.docx")
        write_zip(path, [("[Content_Types].xml", DOCX_TYPES),
                         ("word/document.xml", head + b"<w:document " + W + b"><w:body><w:p><w:r><w:t>"
                          + body + b"</w:t></w:r></w:p></w:body></w:document>")])
        add(path, f"{name} XML in a .docx")
        path = os.path.join(xml, f"{name}.xlsx")
        write_zip(path, workbook_parts(1) + [
                         ("xl/worksheets/sheet0.xml", b'<worksheet xmlns="http://schemas.openxml'
                          b'formats.org/spreadsheetml/2006/main"><sheetData><row><c t="s"><v>0</v>'
                          b"</c></row></sheetData></worksheet>"),
                         ("xl/sharedStrings.xml", head + b'<sst xmlns="http://schemas.openxmlformats.org/'
                          b'spreadsheetml/2006/main"><si><t>' + body + b"</t></si></sst>")])
        add(path, f"{name} XML in an .xlsx")
        path = os.path.join(xml, f"{name}.odt")
        write_zip(path, [("mimetype", b"application/vnd.oasis.opendocument.text"),
                         ("content.xml", head + b'<office:document-content xmlns:office="urn:oasis:'
                          b'names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:'
                          b'opendocument:xmlns:text:1.0"><office:body><office:text><text:p>' + body +
                          b"</text:p></office:text></office:body></office:document-content>")])
        add(path, f"{name} XML in an .odt")
    path = os.path.join(xml, "external entity.docx")
    write_zip(path, [("[Content_Types].xml", DOCX_TYPES),
                     ("word/document.xml", b'<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x SYSTEM '
                      b'"file:///etc/passwd">]><w:document ' + W + b"><w:body><w:p><w:r><w:t>&x;"
                      b"</w:t></w:r></w:p></w:body></w:document>")])
    add(path, "external entity (file:///etc/passwd) in a .docx")

    big = os.path.join(root, "big")
    os.makedirs(big, exist_ok=True)
    from reportlab.pdfgen import canvas
    path = os.path.join(big, "ten thousand pages.pdf")
    page = canvas.Canvas(path, invariant=1)
    for n in range(10_000):
        page.drawString(72, 720, f"Page {n + 1} of the long pile schedule, pile P-{n + 1}")
        page.showPage()
    page.save()
    add(path, "a PDF of 10,000 pages")
    path = os.path.join(big, "sparse 4 GiB.txt")
    with open(path, "wb") as out:
        out.write(b"groundwater " * 100)
        out.truncate(4 << 30)
    add(path, "a text file of 4 GiB, nearly all of it zeros (sparse)")
    path = os.path.join(big, "long line.csv")
    with open(path, "wb") as out:
        for _ in range(16):
            out.write(b"C-101," * (1 << 18))
    add(path, "a CSV of one 24 MiB line")

    odd = os.path.join(root, "odd")
    os.makedirs(odd, exist_ok=True)
    path = os.path.join(odd, "deeply nested.msg")
    write_nested_ole(path, 3000)
    add(path, "an Outlook message of 3,000 nested OLE storages")
    path = os.path.join(odd, "empty.docx")
    open(path, "wb").close()
    add(path, "an empty .docx")
    path = os.path.join(odd, "truncated.pdf")
    source = rng.choice(by_kind[".pdf"])
    with open(source, "rb") as given, open(path, "wb") as out:
        out.write(given.read()[: os.path.getsize(source) // 3])
    add(path, "the first third of a PDF")
    path = os.path.join(odd, "not really.xlsx")
    with open(path, "wb") as out:
        out.write(b"%PDF-1.4 this is not a workbook\n")
    add(path, "a PDF's first bytes called .xlsx")
    path = os.path.join(odd, "pipe.pdf")
    os.mkfifo(path)
    add(path, "a named pipe called .pdf")
    with open(os.path.join(root, "hostile.json"), "w") as out:
        json.dump(manifest, out, indent=0)
    return manifest


def write_nested_ole(path, depth):
    import gi
    gi.require_version("Gsf", "1")
    from gi.repository import Gsf
    output = Gsf.OutputStdio.new(path)
    ole = Gsf.OutfileMSOle.new(output)
    storage = ole
    opened = []
    subject = "Deep storage".encode("utf-16-le")
    stream = ole.new_child("__substg1.0_0037001F", False)
    stream.write(subject)
    stream.close()
    for level in range(depth):
        storage = storage.new_child(f"__attach_version1.0_{level:08X}", True)
        opened.append(storage)
    for storage in reversed(opened):
        storage.close()
    ole.close()  # closes the file under it too


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    corpus = sub.add_parser("corpus")
    corpus.add_argument("root")
    corpus.add_argument("--documents", type=int, default=5000)
    corpus.add_argument("--seed", type=int, default=30)
    corpus.add_argument("--jobs", type=int, default=1)
    hostile = sub.add_parser("hostile")
    hostile.add_argument("root")
    hostile.add_argument("--from", dest="corpus", required=True)
    hostile.add_argument("--mutated", type=int, default=2000)
    hostile.add_argument("--seed", type=int, default=30)
    args = parser.parse_args()
    if args.what == "corpus":
        print(json.dumps(make_corpus(args.root, args.documents, args.seed, args.jobs)))
    else:
        print(json.dumps({"files": len(make_hostile(args.root, args.corpus, args.mutated, args.seed))}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
