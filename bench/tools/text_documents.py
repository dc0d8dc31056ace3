"""Documents with real text for the benchmarks, written with Python's standard library only.

Each writer makes one file the reader program can read: a PDF (one text object per line, pages
as PDF pages), a CSV calc sheet, an e-mail (.eml) and a DXF drawing whose title block is
ATTRIB entities. `noise_documents` fills an office with reports, calcs and mails of ordinary
engineering prose, so that words searched for have competition.
"""
import email.message
import email.utils
import os
import random


def _escape_pdf(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def write_pdf(path, pages, title=None):
    """`pages`: a list of pages, each a list of lines."""
    objects = []  # bodies, numbered from 1
    font = 3
    page_ids = []
    contents = []
    for lines in pages:
        stream = "BT /F1 11 Tf 14 TL 56 780 Td\n"
        stream += "".join(f"({_escape_pdf(line)}) '\n" for line in lines)
        stream += "ET\n"
        contents.append(stream.encode("latin-1", "replace"))
    # 1 catalog, 2 pages, 3 font, then per page: page, content; last the info dictionary.
    first_page = 4
    kids = " ".join(f"{first_page + 2 * i} 0 R" for i in range(len(pages)))
    objects.append(b"<< /Type /Catalog /Pages 2 0 R >>")
    objects.append(f"<< /Type /Pages /Kids [{kids}] /Count {len(pages)} >>".encode())
    objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    for i, stream in enumerate(contents):
        page_ids.append(first_page + 2 * i)
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources "
                       f"<< /Font << /F1 {font} 0 R >> >> /Contents {first_page + 2 * i + 1} 0 R >>"
                       .encode())
        objects.append(f"<< /Length {len(stream)} >>\nstream\n".encode() + stream + b"endstream")
    info = len(objects) + 1
    objects.append(f"<< /Title ({_escape_pdf(title or '')}) >>".encode("latin-1", "replace"))
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for offset in offsets:
        out += f"{offset:010d} 00000 n \n".encode()
    out += (f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R /Info {info} 0 R >>\n"
            f"startxref\n{xref}\n%%EOF\n").encode()
    _write(path, bytes(out))


def write_csv(path, rows):
    _write(path, "\n".join(",".join(str(cell) for cell in row) for row in rows).encode() + b"\n")


def write_eml(path, sender, to, subject, body, when):
    message = email.message.EmailMessage()
    message["From"] = sender
    message["To"] = to
    message["Subject"] = subject
    message["Date"] = email.utils.formatdate(when, localtime=True)
    message.set_content(body)
    _write(path, bytes(message))


def write_dxf(path, texts, attributes):
    """`texts`: free TEXT entities; `attributes`: title block (tag, value) pairs as ATTRIBs."""
    lines = ["0", "SECTION", "2", "ENTITIES"]
    for text in texts:
        lines += ["0", "TEXT", "8", "NOTES", "10", "0", "20", "0", "40", "2.5", "1", text]
    lines += ["0", "INSERT", "8", "TITLE", "2", "TITLEBLOCK", "66", "1", "10", "0", "20", "0"]
    for tag, value in attributes:
        lines += ["0", "ATTRIB", "8", "TITLE", "10", "0", "20", "0", "40", "2.5", "1", value,
                  "2", tag, "70", "0"]
    lines += ["0", "SEQEND", "0", "ENDSEC", "0", "EOF"]
    _write(path, ("\n".join(lines) + "\n").encode())


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


PROSE = (
    "The design was reviewed against the relevant standards and the client's brief. "
    "Loads were taken from the geotechnical report and the traffic assessment. "
    "The contractor shall confirm levels on site before any excavation starts. "
    "Drainage from the carriageway discharges to the existing network at the kerb inlet. "
    "Concrete cover, curing and formwork tolerances are as the general notes state. "
    "The programme allows two weeks for the approval of shop drawings by the engineer. "
    "Existing services were located by the survey and are shown indicatively. "
    "Temporary works are the responsibility of the contractor and shall be designed. "
    "The pavement design assumes a subgrade CBR of five percent and heavy vehicles. "
    "All steelwork shall be hot dip galvanised unless noted otherwise on the drawings. "
).split(". ")


def noise_documents(root, count, seed, now):
    """Ordinary project documents of every kind the benchmarks read: (path, mtime) written."""
    rng = random.Random(seed)
    written = []
    for i in range(count):
        job = f"Projects/J{300 + i % 40} Job {i % 40}"
        when = now - rng.randint(1, 900) * 86400
        lines = [rng.choice(PROSE).strip() + "." for _ in range(rng.randint(8, 30))]
        kind = i % 4
        if kind == 0:
            path = os.path.join(root, job, "05 Reports", f"Report {i:04d}.pdf")
            write_pdf(path, [lines[: len(lines) // 2], lines[len(lines) // 2:]], f"Report {i}")
        elif kind == 1:
            path = os.path.join(root, job, "04 Calcs", f"Calc {i:04d}.csv")
            write_csv(path, [["item", "value", "note"]] +
                      [[f"item {n}", rng.randint(1, 999), line] for n, line in enumerate(lines)])
        elif kind == 2:
            path = os.path.join(root, job, "02 Correspondence", f"RE query {i:04d}.eml")
            write_eml(path, "site@contractor.example", "office@engineers.example",
                      f"Query {i}", "\n".join(lines), when)
        else:
            path = os.path.join(root, job, "03 Design", f"Sheet {i:04d}.dxf")
            write_dxf(path, lines[:4], [("DWG_NO", f"C-{i:03d}"), ("TITLE", "General notes")])
        os.utime(path, (when, when))
        written.append((path, when))
    return written
