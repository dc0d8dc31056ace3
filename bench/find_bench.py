#!/usr/bin/env python3
"""Speed of finding files, each figure beside a baseline measured in the same run.

    python3 bench/find_bench.py --corvina build/corvina

(a) scan_for_search with an empty request on a 35,000-file office tree (it stops at the
    8,000-indexed limit) against `find DIR -type f -printf '%s %T@\\n'`;
(b) the same with the keywords "plan" (every file examined, the matches indexed);
(c) search_files with two terms on an index of 200,000 rows (an office tree of that many
    files indexed by `corvina index`), list_scan_roots (the start and the opening of the
    index alone) and list_folder_children on that index, against
    `grep -F -i -c TERM` over a file holding the same indexed paths.
Every figure is the best of several warm runs, process start included; peak memory is the
largest resident size of the measured process.
"""
import json
import os
import sqlite3
import subprocess
import sys
import time

from common import bench_arguments, corvina_call, index_tree, make_tree, peak_memory_kb, \
    work_folder

RUNS = 5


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
    return best, peak_memory_kb(cmd), out


def fill_index(corvina, data_dir, tree, rows, paths_file):
    """Indexes an office tree of `rows` files with the program, and writes the indexed paths
    to a text file (the baseline's input)."""
    make_tree(tree, rows, seed=11)
    index_tree(corvina, data_dir, os.path.realpath(tree))
    db = sqlite3.connect(f"file:{os.path.join(data_dir, 'corvina.sqlite')}?mode=ro", uri=True)
    with open(paths_file, "w", encoding="utf-8") as listing:
        for (path,) in db.execute("SELECT path FROM files"):
            listing.write(path + "\n")
    db.close()


def main():
    ap = bench_arguments(__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=35000)
    ap.add_argument("--rows", type=int, default=200000)
    args = ap.parse_args()
    if args.small:
        args.files, args.rows = 3000, 5000
    corvina = os.path.abspath(args.corvina)
    with work_folder(args, "corvina-find-bench-") as work:
        return measure(args, corvina, work)


def measure(args, corvina, work):
    tree = os.path.join(work, "office")
    make_tree(tree, args.files, seed=7)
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
    if not os.path.exists(paths_file):
        fill_index(corvina, index_data, os.path.join(work, "office-index"), args.rows,
                   paths_file)
    grep_cmd = ["grep", "-F", "-i", "-c", "drainage", paths_file]
    best_of(grep_cmd, 2)
    grep_time, _, _ = best_of(grep_cmd)

    search_cmd = corvina_call(corvina, index_data, "search_files",
                              {"request": {"keywords": "drainage report", "limit": 120}})
    seconds, peak, out = best_of(search_cmd)
    rows.append((f"(c) search_files 'drainage report' [{len(json.loads(out))} results]",
                 seconds, peak, "grep -F -i -c drainage", grep_time, 3.0))
    # A one-shot call that reads next to nothing: the program's start and the opening of the
    # index (its checks included) alone.
    roots_cmd = corvina_call(corvina, index_data, "list_scan_roots")
    seconds, peak, out = best_of(roots_cmd)
    rows.append(("(c) list_scan_roots [start and opening only]", seconds, peak,
                 "grep -F -i -c drainage", grep_time, 3.0))
    children_cmd = corvina_call(corvina, index_data, "list_folder_children",
                                {"parentPath": None})
    seconds, peak, out = best_of(children_cmd)
    rows.append((f"(c) list_folder_children [{len(json.loads(out))} folders]", seconds, peak,
                 "grep -F -i -c drainage", grep_time, 3.0))

    print(f"tree: {args.files} files (bench/common.py, seed 7); index of a {args.rows}-file tree; "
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
