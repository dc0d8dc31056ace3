#!/usr/bin/env python3
"""How often the file an engineer means comes first, without any AI service.

    python3 bench/find_hit_rate.py --corvina build/corvina [--noise 3000] [--verbose]

Builds a small office: six jobs with known files (below) among the noise of bench/common.py's
office generator (other jobs, downloads, desktop clutter), adds it as a folder, runs the complete index, then
sends each query below as the page sends a search with no AI answer (the typed Keywords or
Description, any file type, any time, limit 120) to `find_files` and, as the baseline, to
`search_files`. It prints, per query, where the target stands, and the share of queries whose
target is first and in the first five; nonsense queries must answer "none".

With the documents (the default; `--names-only` leaves them out), the office also holds a few
hundred documents with real text (bench/tools/text_documents.py: PDF reports, CSV calcs, e-mails,
DXF drawings) and targets that only their text can find; the complete index reads them. A
target's place is counted as the page lists it: the files found by name, then the documents
found inside.
"""
import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402  (the office generator every benchmark shares)
sys.path.insert(0, os.path.join(HERE, "tools"))
import text_documents  # noqa: E402

DAY = 86400


def local(year, month, day, hour=10):
    return int(datetime.datetime(year, month, day, hour).timestamp())


def known_files(now):
    """Relative path -> modification time of the four jobs' files."""
    today = datetime.date.fromtimestamp(now)
    back = (today.weekday() - 1) % 7 or 7  # the latest Tuesday before today
    last_tuesday = today - datetime.timedelta(days=back)
    monday = today - datetime.timedelta(days=today.weekday())
    week = today.isocalendar()[1]
    at = lambda day, hour: int(datetime.datetime(day.year, day.month, day.day, hour).timestamp())
    this_week = min(at(monday, 0) + 1800, now - 60)
    this_month = min(at(today.replace(day=1), 0) + 1800, now - 60)
    smith = "Projects/J057 Smith Road Culvert"
    river = "Projects/J112 Riverside Retaining Wall"
    hill = "Projects/2023-019 Hill St Pump Station"
    oak = "Projects/J204 Oak Ave Footbridge"
    wharf = "Projects/P1432_HarbourWharfRepairs"
    maple = "Projects/J310 Maple Ave Stormwater"
    return {
        f"{wharf}/03_Design/PileCapacity_Check.xlsx": local(2025, 5, 6),
        f"{wharf}/03_Design/Deck_Soffit_Survey.pdf": local(2025, 4, 11),
        f"{maple}/Plans/Sheet C4.01 Storm Sewer Plan.pdf": local(2025, 7, 21),
        f"{maple}/Plans/Sheet C2.01 Road Plan.pdf": local(2025, 7, 21, 11),
        f"{smith}/01 Admin/J057 Fee Proposal.pdf": local(2024, 11, 20),
        f"{smith}/01 Admin/Site meeting minutes 2025-05-14.docx": local(2025, 5, 15),
        f"{smith}/02 Correspondence/Memo to Council - culvert headwall options.docx":
            local(2025, 6, 12),
        f"{smith}/02 Correspondence/RE Smith Rd culvert - outlet erosion.msg": at(last_tuesday, 14),
        f"{smith}/03 Design/Drawings/J057-C-101 Culvert General Arrangement.dwg": local(2025, 4, 2),
        f"{smith}/03 Design/Drawings/J057-C-102 Headwall Details.dwg": local(2025, 4, 2, 11),
        f"{smith}/04 Calcs/Culvert hydraulics HY-8 calcs.xlsx": local(2025, 3, 18),
        f"{smith}/05 Reports/J057 Hydrology Report rev B.pdf": local(2025, 2, 27),
        f"{smith}/05 Reports/J057 Hydrology Report rev A.pdf": local(2024, 12, 10),
        f"{smith}/06 Site Photos/IMG_4411.jpg": local(2025, 6, 18),
        f"{smith}/06 Site Photos/IMG_4412.jpg": local(2025, 3, 4),
        f"{smith}/06 Site Photos/IMG_4413.jpg": local(2025, 9, 22),
        f"{smith}/07 Invoices/Invoice 0412 - Smith Rd.pdf": this_month,
        f"{smith}/07 Invoices/Invoice 0388 - Smith Rd.pdf": local(2025, 8, 30),
        f"{river}/01 Admin/J112 programme.xlsx": local(2024, 8, 1),
        f"{river}/02 Correspondence/Letter to landowner - access.docx": local(2024, 7, 10),
        f"{river}/03 Design/Drawings/J112-S-201 Retaining Wall Elevation.dwg": local(2024, 9, 5),
        f"{river}/04 Calcs/Retaining wall stability calcs.xlsx": local(2024, 9, 1),
        f"{river}/05 Reports/Geotechnical investigation report.pdf": local(2024, 6, 20),
        f"{river}/06 Site Photos/wall footing pour 01.jpg": local(2024, 3, 12),
        f"{hill}/01 Admin/Meeting minutes 2023-09-05.docx": local(2023, 9, 6),
        f"{hill}/01 Admin/Meeting minutes 2023-06-13.docx": local(2023, 6, 14),
        f"{hill}/02 Correspondence/Email from Watercare re capacity.msg": local(2023, 8, 15),
        f"{hill}/03 Design/Drawings/PS-M-001 Pump station layout.dwg": local(2023, 10, 2),
        f"{hill}/04 Calcs/Pump duty point calcs.xlsx": local(2023, 7, 19),
        f"{hill}/05 Reports/Pump station options report.pdf": local(2023, 3, 10),
        f"{oak}/02 Correspondence/Memo - balustrade height.docx": local(2025, 10, 8),
        f"{oak}/03 Design/Drawings/J204-S-301 Footbridge deck plan.dwg": local(2025, 9, 30),
        f"{oak}/04 Calcs/Deck vibration check.xlsx": local(2025, 9, 12),
        f"{oak}/05 Reports/Footbridge concept design report.pdf": local(2025, 8, 29),
        f"{oak}/06 Site Photos/abutment excavation.jpg": local(2025, 11, 3),
        # Issued revisions: the preliminary P02 was saved again after the construction issue.
        f"{oak}/08 Issued/J204-S-302 Footbridge bearing details P01.pdf": local(2025, 6, 1),
        f"{oak}/08 Issued/J204-S-302 Footbridge bearing details P02.pdf": local(2025, 9, 15),
        f"{oak}/08 Issued/J204-S-302 Footbridge bearing details C01.pdf": local(2025, 8, 1),
        f"Documents/Timesheets/Week {week} hours.xlsx": this_week,
        f"Documents/Timesheets/Week {week - 1 if week > 1 else 52} hours.xlsx": this_week - 7 * DAY,
        f"Documents/Timesheets/Week {week - 2 if week > 2 else 51} hours.xlsx": this_week - 14 * DAY,
    }, week


def queries(week):
    """(rule, field, text, target path); the target None means the answer must be "none"."""
    smith = "Projects/J057 Smith Road Culvert"
    river = "Projects/J112 Riverside Retaining Wall"
    hill = "Projects/2023-019 Hill St Pump Station"
    oak = "Projects/J204 Oak Ave Footbridge"
    return [
        ("typo", "keywords", "riverside retaning wall calcs",
         f"{river}/04 Calcs/Retaining wall stability calcs.xlsx"),
        ("typo", "keywords", "footbrige deck plan",
         f"{oak}/03 Design/Drawings/J204-S-301 Footbridge deck plan.dwg"),
        ("typo", "keywords", "hydrolgy report smith road",
         f"{smith}/05 Reports/J057 Hydrology Report rev B.pdf"),
        ("typo", "keywords", "geotechncal investigation riverside",
         f"{river}/05 Reports/Geotechnical investigation report.pdf"),
        ("typo", "keywords", "balustrade hieght", f"{oak}/02 Correspondence/Memo - balustrade height.docx"),
        ("filler", "description", "the memo to council about the culvert headwall",
         f"{smith}/02 Correspondence/Memo to Council - culvert headwall options.docx"),
        ("filler", "description", "photos of the abutment excavation",
         f"{oak}/06 Site Photos/abutment excavation.jpg"),
        ("filler", "description", "letter to the landowner about access",
         f"{river}/02 Correspondence/Letter to landowner - access.docx"),
        ("filler", "keywords", "report on the pump station options",
         f"{hill}/05 Reports/Pump station options report.pdf"),
        ("filler", "description", "email from watercare about capacity",
         f"{hill}/02 Correspondence/Email from Watercare re capacity.msg"),
        ("number", "keywords", "J57 fee proposal", f"{smith}/01 Admin/J057 Fee Proposal.pdf"),
        ("number", "keywords", "project 112 programme", f"{river}/01 Admin/J112 programme.xlsx"),
        ("number", "keywords", "job 204 vibration", f"{oak}/04 Calcs/Deck vibration check.xlsx"),
        ("number", "keywords", "C101 culvert",
         f"{smith}/03 Design/Drawings/J057-C-101 Culvert General Arrangement.dwg"),
        ("number", "keywords", "S201 wall elevation",
         f"{river}/03 Design/Drawings/J112-S-201 Retaining Wall Elevation.dwg"),
        ("number", "keywords", "2023-19 pump duty", f"{hill}/04 Calcs/Pump duty point calcs.xlsx"),
        ("number", "keywords", "J057 headwall details",
         f"{smith}/03 Design/Drawings/J057-C-102 Headwall Details.dwg"),
        ("date", "keywords", "smith rd photos june 2025", f"{smith}/06 Site Photos/IMG_4411.jpg"),
        ("date", "keywords", "site meeting minutes may 2025",
         f"{smith}/01 Admin/Site meeting minutes 2025-05-14.docx"),
        ("date", "description", "outlet erosion email last tuesday",
         f"{smith}/02 Correspondence/RE Smith Rd culvert - outlet erosion.msg"),
        ("date", "keywords", "hill st pump station report 2023",
         f"{hill}/05 Reports/Pump station options report.pdf"),
        ("date", "description", "hill st minutes from september 2023",
         f"{hill}/01 Admin/Meeting minutes 2023-09-05.docx"),
        ("date", "keywords", "my timesheet this week",
         f"Documents/Timesheets/Week {week} hours.xlsx"),
        ("date", "keywords", "smith road invoice this month",
         f"{smith}/07 Invoices/Invoice 0412 - Smith Rd.pdf"),
        ("kind", "keywords", "riverside wall footing photo",
         f"{river}/06 Site Photos/wall footing pour 01.jpg"),
        ("kind", "keywords", "smith road culvert drawing",
         f"{smith}/03 Design/Drawings/J057-C-101 Culvert General Arrangement.dwg"),
        ("kind", "keywords", "hydraulics spreadsheet",
         f"{smith}/04 Calcs/Culvert hydraulics HY-8 calcs.xlsx"),
        ("kind", "description", "minutes of the hill st meeting",
         f"{hill}/01 Admin/Meeting minutes 2023-09-05.docx"),
        ("kind", "keywords", "hill st pump station email",
         f"{hill}/02 Correspondence/Email from Watercare re capacity.msg"),
        ("plural", "keywords", "footbridge concept designs",
         f"{oak}/05 Reports/Footbridge concept design report.pdf"),
        ("plural", "keywords", "pump duty points calcs", f"{hill}/04 Calcs/Pump duty point calcs.xlsx"),
        ("plural", "keywords", "riverside retaining walls elevations",
         f"{river}/03 Design/Drawings/J112-S-201 Retaining Wall Elevation.dwg"),
        ("plain", "keywords", "abutment excavation", f"{oak}/06 Site Photos/abutment excavation.jpg"),
        ("plain", "keywords", "balustrade", f"{oak}/02 Correspondence/Memo - balustrade height.docx"),
        # Two or three words that many files of other jobs hold as well: the plain ranking
        # decides among them, and the newest such file comes first.
        ("short", "keywords", "culvert memo",
         f"{smith}/02 Correspondence/Memo to Council - culvert headwall options.docx"),
        ("short", "keywords", "retaining wall calcs",
         f"{river}/04 Calcs/Retaining wall stability calcs.xlsx"),
        ("short", "keywords", "pump station report",
         f"{hill}/05 Reports/Pump station options report.pdf"),
        ("short", "keywords", "footbridge drawing",
         f"{oak}/03 Design/Drawings/J204-S-301 Footbridge deck plan.dwg"),
        ("short", "keywords", "site meeting minutes",
         f"{smith}/01 Admin/Site meeting minutes 2025-05-14.docx"),
        # Descriptions of a file in a whole sentence: most words describe it, a few name it.
        ("sentence", "description",
         "the spreadsheet where we worked out how much load the wharf piles can carry",
         "Projects/P1432_HarbourWharfRepairs/03_Design/PileCapacity_Check.xlsx"),
        ("sentence", "description", "the plan showing where the storm pipes run on maple avenue",
         "Projects/J310 Maple Ave Stormwater/Plans/Sheet C4.01 Storm Sewer Plan.pdf"),
        ("sentence", "description", "that calc sheet where we checked the footbridge deck for vibration",
         f"{oak}/04 Calcs/Deck vibration check.xlsx"),
        ("sentence", "description", "the report the geotechs wrote after investigating the riverside site",
         f"{river}/05 Reports/Geotechnical investigation report.pdf"),
        # Revisions: a label asked for, or the newest by label rather than by save time.
        ("revision", "keywords", "footbridge bearing details latest revision",
         f"{oak}/08 Issued/J204-S-302 Footbridge bearing details C01.pdf"),
        ("revision", "keywords", "footbridge bearing details P02",
         f"{oak}/08 Issued/J204-S-302 Footbridge bearing details P02.pdf"),
        ("revision", "description", "the smith road hydrology report revision a",
         f"{smith}/05 Reports/J057 Hydrology Report rev A.pdf"),
        ("revision", "keywords", "latest hydrology report smith rd",
         f"{smith}/05 Reports/J057 Hydrology Report rev B.pdf"),
        ("nonsense", "description", "the thing we sent about the zorblax gribbit last year", None),
        ("nonsense", "keywords", "qwxzv flurble", None),
        ("nonsense", "keywords", "zorblax gribbit quantum", None),
        ("nonsense", "description", "asdfgh jkl", None),
    ]


TEXT_TARGETS_HELP = "targets found only by the words written in them"


def write_text_targets(root, now):
    """Documents whose names say nothing of what is written in them; the text queries below."""
    river = "Projects/J112 Riverside Retaining Wall"
    oak = "Projects/J204 Oak Ave Footbridge"
    hill = "Projects/2023-019 Hill St Pump Station"
    maple = "Projects/J310 Maple Ave Stormwater"
    wharf = "Projects/P1432_HarbourWharfRepairs"
    t = text_documents
    t.write_pdf(os.path.join(root, river, "05 Reports/GI factual rpt.pdf"), [
        ["Ground investigation factual report", "Prepared for the client."],
        ["Fieldwork was carried out in March."],
        ["Borehole BH3 encountered groundwater levels at 2.1 m below ground.",
         "Standpipes were installed in BH1 and BH3."]], "GI factual")
    t.write_pdf(os.path.join(root, hill, "05 Reports/Inspection 2025-03.pdf"), [
        ["Structure inspection", "Spalling on pier 2 exposes the reinforcement.",
         "Recommend patch repair within twelve months."]], "Inspection")
    t.write_csv(os.path.join(root, maple, "04 Calcs/Calc sheet 07.csv"), [
        ["step", "value", "note"], ["catchment area", "4.2 ha", "from survey"],
        ["rational method", "Q = CiA/360", "peak flow for the 10 year storm"]])
    t.write_csv(os.path.join(root, wharf, "03_Design/Calc 12.csv"), [
        ["load case", "kN", "note"], ["mooring bollard", "300", "berthing and mooring loads"]])
    t.write_eml(os.path.join(root, oak, "02 Correspondence/RE query 118.eml"),
                "roads@council.example", "office@engineers.example",
                "Footpath closure during the deck lift",
                "The council approves the footpath closure for the night of the deck lift.",
                now - 20 * DAY)
    t.write_eml(os.path.join(root, hill, "02 Correspondence/FW your ref 2231.eml"),
                "approvals@watercare.example", "office@engineers.example", "Your ref 2231",
                "Watercare confirms its approval of the rising main alignment.", now - 40 * DAY)
    t.write_dxf(os.path.join(root, oak, "03 Design/Drawings/XR-104.dxf"),
                ["BAR SCHEDULE SEE SHEET 2"],
                [("DWG_NO", "J204-S-104"), ("TITLE", "Abutment reinforcement details")])
    return [
        ("text", "keywords", "borehole groundwater levels", f"{river}/05 Reports/GI factual rpt.pdf"),
        ("text", "description", "the report where they found groundwater in the boreholes",
         f"{river}/05 Reports/GI factual rpt.pdf"),
        ("text", "keywords", "spalling pier", f"{hill}/05 Reports/Inspection 2025-03.pdf"),
        ("text", "keywords", "rational method peak flow", f"{maple}/04 Calcs/Calc sheet 07.csv"),
        ("text", "description", "the calc with the mooring bollard loads",
         f"{wharf}/03_Design/Calc 12.csv"),
        ("text", "description", "the council's email about the footpath closure",
         f"{oak}/02 Correspondence/RE query 118.eml"),
        ("text", "keywords", "watercare rising main approval",
         f"{hill}/02 Correspondence/FW your ref 2231.eml"),
        ("text", "keywords", "abutment reinforcement details", f"{oak}/03 Design/Drawings/XR-104.dxf"),
        ("text", "keywords", "S104 abutment", f"{oak}/03 Design/Drawings/XR-104.dxf"),
        ("text", "keywords", "grondwater borehole", f"{river}/05 Reports/GI factual rpt.pdf"),
    ]


def call(corvina, data_dir, command, args):
    out = subprocess.run([corvina, "--data-dir", data_dir, "call", command, json.dumps(args)],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


def make_file(path, mtime):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(b"x" * 64)
    os.utime(path, (mtime, mtime))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvina", default="build/corvina")
    parser.add_argument("--noise", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=18)
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--names-only", action="store_true",
                        help="no documents with text and no text queries")
    parser.add_argument("--documents", type=int, default=400,
                        help="documents of ordinary prose beside the text targets")
    args, _ = parser.parse_known_args()
    corvina = os.path.abspath(args.corvina)

    work = tempfile.mkdtemp(prefix="corvina-hit-rate-")
    try:
        root = os.path.join(work, "office")
        data_dir = os.path.join(work, "data")
        now = int(time.time()) // 3600 * 3600
        common.build(root, args.noise, args.seed, now, False)
        files, week = known_files(now)
        for relative, mtime in files.items():
            make_file(os.path.join(root, relative), mtime)
        text_queries = []
        if not args.names_only:
            text_documents.noise_documents(root, args.documents, args.seed, now)
            text_queries = write_text_targets(root, now)
        call(corvina, data_dir, "add_scan_root", {"path": root})
        index_args = [corvina, "--data-dir", data_dir, "index"]
        if args.names_only:
            index_args.append("--names-only")
        subprocess.run(index_args, check=True, stdout=subprocess.DEVNULL)
        stats = call(corvina, data_dir, "dashboard_stats", {})

        tally = {"find_files": [0, 0, 0], "search_files": [0, 0, 0]}  # first, top five, total
        text_tally = [0, 0, 0]  # first, top five, total of the text queries
        nonsense = []
        lines = []
        for rule, field, text, target in queries(week) + text_queries:
            request = {"keywords": "", "description": "", "extensions": [], "folder_path": "",
                       "rough_time": "", "limit": 120}
            request[field] = text
            found = call(corvina, data_dir, "find_files", {"request": request})
            plain = call(corvina, data_dir, "search_files", {"request": request})
            if target is None:
                nonsense.append((text, found["match"]))
                lines.append(f"{rule:<8} {text!r:<48} match={found['match']}")
                continue
            wanted = os.path.join(root, target)
            ranks = {}
            inside = [match["file"] for match in found.get("inside", [])]
            listed = inside + found["files"] if found.get("inside_first") else found["files"] + inside
            for command, answer in (("find_files", listed), ("search_files", plain)):
                paths = [f["path"] for f in answer]
                rank = paths.index(wanted) + 1 if wanted in paths else None
                ranks[command] = rank
                tally[command][0] += rank == 1
                tally[command][1] += rank is not None and rank <= 5
                tally[command][2] += 1
            first = listed[0]["name"] if listed else "-"
            if rule == "text":
                text_tally[0] += ranks["find_files"] == 1
                text_tally[1] += ranks["find_files"] is not None and ranks["find_files"] <= 5
                text_tally[2] += 1
            lines.append(f"{rule:<8} {text!r:<48} match={found['match']:<5} "
                         f"rank={ranks['find_files'] or '-'!s:<4} "
                         f"(search_files {ranks['search_files'] or '-'!s:<4}) first: {first}")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"office of {stats['file_count']:,} indexed files, {len(files)} known files, "
          f"{tally['find_files'][2]} queries with a target, {len(nonsense)} nonsense")
    if args.verbose:
        print("\n".join(lines))
    ok = True
    for command in ("find_files", "search_files"):
        first, five, total = tally[command]
        print(f"{command:<13} target first {first}/{total} ({100 * first / total:.0f} %), "
              f"in the first five {five}/{total} ({100 * five / total:.0f} %)")
    first, five, total = tally["find_files"]
    ok = first / total >= 0.8 and five / total >= 0.9
    if text_tally[2]:
        t_first, t_five, t_total = text_tally
        print(f"{TEXT_TARGETS_HELP}: first {t_first}/{t_total} ({100 * t_first / t_total:.0f} %), "
              f"in the first five {t_five}/{t_total} ({100 * t_five / t_total:.0f} %); "
              "goal >= 90 % first, >= 97 % in the first five: "
              + ("met" if t_first / t_total >= 0.9 and t_five / t_total >= 0.97 else "MISSED"))
        ok = ok and t_first / t_total >= 0.9 and t_five / t_total >= 0.97
    wrong = [text for text, match in nonsense if match != "none"]
    print(f"nonsense answered \"none\": {len(nonsense) - len(wrong)}/{len(nonsense)}"
          + (f" (not: {wrong})" if wrong else ""))
    print("goal (find_files): >= 80 % first, >= 90 % in the first five, nonsense \"none\": "
          + ("met" if ok and not wrong else "MISSED"))
    return 0 if ok and not wrong else 1


if __name__ == "__main__":
    sys.exit(main())
