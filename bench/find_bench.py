#!/usr/bin/env python3
"""Speed of finding files, each figure beside a baseline measured in the same run.

    python3 bench/find_bench.py --corvina build/corvina

(a) scan_for_search with an empty request on a 35,000-file office tree (it stops at the
    8,000-indexed limit) against `find DIR -type f -printf '%s %T@\\n'`;
(b) the same with the keywords "plan" (every file examined, the matches indexed);
(c) search_files with two terms on an index of 200,000 rows, and list_folder_children on
    that index, against `grep -F -i -c TERM` over a file holding the same 200,000 paths.
Every figure is the best of several warm runs, process start included; peak memory is the
largest resident size of the measured process.
"""
import argparse
import json
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import time

RUNS = 5


def peak_memory_kb(cmd):
    """Peak resident size of one run of `cmd`, measured by /usr/bin/time: the rusage of a
    child forked from this (large) Python process would include the parent's pages."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return int(report.read().split()[-1])
        except (ValueError, IndexError):
            return 0


def best_of(cmd, runs=RUNS):
    """Best wall time of `runs` runs, the peak memory of one run, and the last output."""
    best = None
    out = b""
    for _ in range(runs):
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        chunks = []
        while True:
            chunk = proc.stdout.read(1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
        _, status, _ = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0 and cmd[0] != "grep":
            sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}")
        out = b"".join(chunks)
        best = elapsed if best is None else min(best, elapsed)
    peak = peak_memory_kb(cmd) if os.path.exists("/usr/bin/time") else 0
    return best, peak, out


def corvina_call(corvina, data_dir, command, args):
    return [corvina, "--data-dir", data_dir, "call", command, json.dumps(args)]


def office_tree_tool():
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in (os.path.join(here, "..", "..", "shared", "tools", "office_tree.py"),
                      "/work/shared/tools/office_tree.py"):
        if os.path.exists(candidate):
            return os.path.abspath(candidate)
    sys.exit("office_tree.py not found")


WORDS = ["Bridge Deck", "Drainage", "Culvert", "Pavement", "Retaining Wall", "Survey",
         "Site Grading", "Sewer Main", "Pump Station", "Résumé", "Straße Entwurf",
         "Σχέδιο Γέφυρας", "Plan Général", "Footbridge", "Geotech"]
KINDS = ["Plan", "Report", "Calcs", "Design", "Layout", "Memo", "Markup", "Schedule"]
EXTS = ["pdf", "dwg", "xlsx", "docx", "jpg", "PDF", "msg", "txt", ""]
SUBS = ["01 Drawings", "02 Correspondence", "03 Design", "04 Calcs", "05 Reports",
        "06 Photos", "Archive", "Superseded"]


def fill_index(data_dir, rows, paths_file):
    """Writes `rows` file rows straight into the index and the same paths into a text file."""
    rng = random.Random(11)
    db = sqlite3.connect(os.path.join(data_dir, "corvina.sqlite"))
    root = "/home/user/Projects"
    db.execute("INSERT OR IGNORE INTO scan_roots (path, added_at) VALUES (?, ?)", (root, 1))
    now = int(time.time())
    batch = []
    with open(paths_file, "w", encoding="utf-8") as listing:
        for i in range(rows):
            job = f"{2015 + i % 10}-{i % 97:03d} {rng.choice(WORDS)} Project"
            folder = f"{root}/{job}/{rng.choice(SUBS)}"
            if i % 7 == 0:
                folder += f"/Rev {i % 5}"
            ext = rng.choice(EXTS)
            name = f"{rng.choice(WORDS)} {rng.choice(KINDS)} {i}" + (f".{ext}" if ext else "")
            path = f"{folder}/{name}"
            listing.write(path + "\n")
            modified = None if i % 50 == 0 else now - rng.randrange(0, 400 * 86400) // 3600 * 3600
            batch.append((path, name, ext.lower(), rng.randrange(1, 1 << 24), modified, modified,
                          now, root, name.lower() + " " + path.lower()))
    db.executemany(
        "INSERT INTO files (path, name, extension, size_bytes, created_at, modified_at, "
        "indexed_at, source_root, search_tokens) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", batch)
    db.commit()
    db.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corvina", default="build/corvina")
    ap.add_argument("--bench-binary", default=None, help="unused")
    ap.add_argument("--files", type=int, default=35000)
    ap.add_argument("--rows", type=int, default=200000)
    ap.add_argument("--work", default=None, help="folder for the tree and data (default: temp)")
    args = ap.parse_args()
    corvina = os.path.abspath(args.corvina)

    if args.work is None:
        with tempfile.TemporaryDirectory(prefix="corvina-find-bench-") as work:
            return measure(args, corvina, work)
    return measure(args, corvina, args.work)


def measure(args, corvina, work):
    tree = os.path.join(work, "office")
    if not os.path.isdir(tree):
        subprocess.run([sys.executable, office_tree_tool(), tree, "--files", str(args.files),
                        "--seed", "7"], check=True, stdout=subprocess.DEVNULL)
    tree = os.path.realpath(tree)
    scan_data = os.path.join(work, "scan-data")
    subprocess.run(corvina_call(corvina, scan_data, "add_scan_root", {"path": tree}), check=True,
                   stdout=subprocess.DEVNULL)

    rows = []  # (figure, seconds, peak KB, baseline name, baseline seconds, target)
    find_cmd = ["find", tree, "-type", "f", "-printf", "%s %T@\n"]
    best_of(find_cmd, 2)  # warm the cache
    find_time, _, _ = best_of(find_cmd)

    for label, request in (("(a) scan_for_search {}", {}),
                           ("(b) scan_for_search plan", {"keywords": "plan"})):
        cmd = corvina_call(corvina, scan_data, "scan_for_search", {"request": request})
        best_of(cmd, 1)
        seconds, peak, out = best_of(cmd)
        summary = json.loads(out)
        label += f" [{summary['scanned_files']} indexed, {summary['skipped_files']} skipped]"
        rows.append((label, seconds, peak, "find -type f -printf", find_time, 2.5))

    index_data = os.path.join(work, "index-data")
    paths_file = os.path.join(work, "paths.txt")
    if not os.path.exists(os.path.join(index_data, "corvina.sqlite")):
        subprocess.run(corvina_call(corvina, index_data, "list_scan_roots", {}), check=True,
                       stdout=subprocess.DEVNULL)
        fill_index(index_data, args.rows, paths_file)
    grep_cmd = ["grep", "-F", "-i", "-c", "drainage", paths_file]
    best_of(grep_cmd, 2)
    grep_time, _, _ = best_of(grep_cmd)

    search_cmd = corvina_call(corvina, index_data, "search_files",
                              {"request": {"keywords": "drainage report", "limit": 120}})
    seconds, peak, out = best_of(search_cmd)
    rows.append((f"(c) search_files 'drainage report' [{len(json.loads(out))} results]",
                 seconds, peak, "grep -F -i -c drainage", grep_time, 3.0))
    children_cmd = corvina_call(corvina, index_data, "list_folder_children",
                                {"parentPath": None})
    seconds, peak, out = best_of(children_cmd)
    rows.append((f"(c) list_folder_children [{len(json.loads(out))} folders]", seconds, peak,
                 "grep -F -i -c drainage", grep_time, 3.0))

    print(f"tree: {args.files} files (office_tree.py --seed 7); index: {args.rows} rows; "
          f"best of {RUNS} warm runs, process start included")
    print(f"{'figure':<58} {'corvina':>9} {'baseline':>9} {'ratio':>6} {'target':>7} "
          f"{'peak RSS':>9}  baseline")
    failed = False
    for label, seconds, peak, base_name, base_seconds, target in rows:
        ratio = seconds / base_seconds
        ok = ratio <= target
        failed |= not ok
        print(f"{label:<58} {seconds * 1000:>7.1f}ms {base_seconds * 1000:>7.1f}ms "
              f"{ratio:>5.2f}x {'<=' if ok else '>'}{target:>4.1f}x {peak / 1024:>7.1f}MB  {base_name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
