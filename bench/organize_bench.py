#!/usr/bin/env python3
"""Speed of organizing, each figure beside a baseline measured in the same run.

1. Stashing an 8-file suggestion and reverting it, each one `corvina call` process, beside
   the start of a `corvina call list_organization_actions` process and beside `mv` of the
   same 8 files and back.
2. `cleanup_suggestions` over the index of a 200,000-file office tree (filled by
   `corvina index`), one `corvina call` process, beside a plain full read of the same rows
   with the same query by a Python process (and by the sqlite3 shell when it is installed).
   Target: within 2x of the plain read.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from common import bench_arguments, index_tree, make_tree

ROWS = 200_000
REPEATS = 5
FILE_COLUMNS = ("id, path, name, extension, size_bytes, created_at, modified_at, indexed_at, "
                "source_root")
FULL_READ = (f"SELECT {FILE_COLUMNS} FROM files "
             "ORDER BY COALESCE(modified_at, created_at, indexed_at) DESC")


def timed(command, **kwargs):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {' '.join(command[:4])}...\n"
                 f"{done.stdout.decode()[:500]}{done.stderr.decode()[:500]}")
    return elapsed, done.stdout


def corvina_call(corvina, data_dir, command, args):
    return [corvina, "call", "--data-dir", data_dir, command, json.dumps(args)]


def median(values):
    return statistics.median(values)


def report(label, figure, baseline_label, baseline):
    ratio = figure / baseline if baseline > 0 else float("inf")
    print(f"{label:<46} {figure * 1000:9.1f} ms   {baseline_label:<40} "
          f"{baseline * 1000:9.1f} ms   ratio {ratio:5.2f}x")


def file_record(path):
    info = os.stat(path)
    name = os.path.basename(path)
    return {"id": 0, "path": path, "name": name, "extension": name.rsplit(".", 1)[-1].lower(),
            "size_bytes": info.st_size, "created_at": None, "modified_at": int(info.st_mtime),
            "indexed_at": int(time.time()), "source_root": os.path.dirname(path)}


def bench_stash(corvina, work):
    data_dir = os.path.join(work, "stash-data")
    stash_times, revert_times, start_times, mv_times = [], [], [], []
    for round_number in range(REPEATS):
        folder = os.path.join(work, f"stash-{round_number}")
        os.makedirs(folder)
        # Files are moved only inside added folders.
        timed(corvina_call(corvina, data_dir, "add_scan_root", {"path": folder}))
        paths = []
        for index in range(8):
            path = os.path.join(folder, f"Site plan {index}.pdf")
            with open(path, "wb") as out:
                out.write(os.urandom(64 * 1024))
            paths.append(path)
        suggestion = {"id": "stale-files", "kind": "Stale files", "action": "stash",
                      "title": "Review older files", "reason": "Old", "suggested_name": None,
                      "suggested_folder": None, "warning": None,
                      "files": [file_record(path) for path in paths]}

        elapsed, out = timed(corvina_call(corvina, data_dir, "execute_cleanup_suggestion",
                                          {"suggestion": suggestion, "remark": None}))
        action = json.loads(out)
        if len(action["files"]) != 8:
            sys.exit(f"stash moved {len(action['files'])} files, expected 8")
        stash_times.append(elapsed)

        elapsed, out = timed(corvina_call(corvina, data_dir, "revert_organization_action",
                                          {"id": action["id"]}))
        if not all(os.path.exists(path) for path in paths):
            sys.exit("revert did not bring every file back")
        revert_times.append(elapsed)

        elapsed, _ = timed(corvina_call(corvina, data_dir, "list_organization_actions", {}))
        start_times.append(elapsed)

        target = os.path.join(work, f"mv-target-{round_number}")
        os.makedirs(target)
        there, _ = timed(["mv", "-n", *paths, target])
        back, _ = timed(["mv", "-n", *[os.path.join(target, os.path.basename(p)) for p in paths],
                         folder])
        mv_times.append(there + back)

    stash, revert = median(stash_times), median(revert_times)
    start, mv = median(start_times), median(mv_times)
    report("stash 8 files (corvina call)", stash, "corvina call list_organization_actions", start)
    report("revert that stash (corvina call)", revert, "corvina call list_organization_actions", start)
    report("stash + revert", stash + revert, "mv of the 8 files and back", mv)
    print(f"{'':<46} stash + revert {'well under' if stash + revert < 0.5 else 'NOT well under'} "
          "one second")


PLAIN_READ = """
import sqlite3, sys
connection = sqlite3.connect(sys.argv[1])
rows = connection.execute(sys.argv[2]).fetchall()
print(len(rows))
"""


def bench_suggestions(corvina, work):
    data_dir = os.path.join(work, "index-data")
    tree = os.path.join(work, "office")
    make_tree(tree, ROWS, seed=7)
    index_tree(corvina, data_dir, os.path.realpath(tree))
    database = os.path.join(data_dir, "corvina.sqlite")
    stats = json.loads(timed(corvina_call(corvina, data_dir, "dashboard_stats", {}))[1])
    rows = stats["file_count"]

    # One warm-up of each, so both read from the page cache.
    _, out = timed(corvina_call(corvina, data_dir, "cleanup_suggestions", {}))
    suggestions = json.loads(out)
    _, out = timed([sys.executable, "-c", PLAIN_READ, database, FULL_READ])
    if int(out) != rows:
        sys.exit(f"plain read saw {int(out)} rows, expected {rows}")

    figure = median([timed(corvina_call(corvina, data_dir, "cleanup_suggestions", {}))[0]
                     for _ in range(REPEATS)])
    python_read = median([timed([sys.executable, "-c", PLAIN_READ, database, FULL_READ])[0]
                          for _ in range(REPEATS)])
    print(f"cleanup_suggestions over {rows:,} rows answered {len(suggestions)} suggestions "
          f"({', '.join(item['id'] for item in suggestions[:3])}, ...)")
    report("cleanup_suggestions (corvina call)", figure, "full read, Python sqlite3 process", python_read)
    shell = shutil.which("sqlite3")
    if shell:
        shell_read = median([timed([shell, database, FULL_READ])[0] for _ in range(REPEATS)])
        report("cleanup_suggestions (corvina call)", figure, "full read, sqlite3 shell process", shell_read)
    verdict = "within" if figure <= 2 * python_read else "NOT within"
    print(f"{'':<46} {verdict} 2x of the plain full read")


def main():
    global ROWS
    parser = bench_arguments(__doc__.splitlines()[0])
    options = parser.parse_args()
    if options.small:
        ROWS = 3000
    corvina = os.path.abspath(options.corvina)
    if not os.access(corvina, os.X_OK):
        sys.exit(f"no corvina executable at {corvina}")
    with tempfile.TemporaryDirectory(prefix="corvina-organize-bench-") as work:
        bench_stash(corvina, work)
        bench_suggestions(corvina, work)


if __name__ == "__main__":
    main()
