#!/usr/bin/env python3
"""`find_files` against `search_files` on an index of 200,000 rows, in the same run.

    python3 bench/find_files_bench.py --corvina build/corvina [--rows 200000]

The index is written as bench/index_bench.py writes it (office names, two roots). Each request
runs in process through the dispatcher (build/corvina_find_latency), from the database and
from the in-memory index of a long-lived process, and `find_files` is shown as a ratio of
`search_files` with the same request: the goal is at most 1.10 when the plain matching finds
files ("all") and at most 3.0 when the forgiving rules answer ("close") or nothing does
("none").
"""
import argparse
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvina", default="build/corvina")
    parser.add_argument("--rows", type=int, default=200000)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--work", default=None, help="keep the index here between runs")
    args, _ = parser.parse_known_args()
    tool = os.path.join(os.path.dirname(os.path.abspath(args.corvina)), "corvina_find_latency")
    if not os.path.exists(tool):
        sys.exit(f"{tool} not found: build first")

    index_bench = load("index_bench", os.path.join(HERE, "index_bench.py"))
    tree = index_bench.office_tree()
    work = args.work or tempfile.mkdtemp(prefix="corvina-find-bench-")
    try:
        data_dir = os.path.join(work, f"find-{args.rows}")
        if not os.path.exists(os.path.join(data_dir, "corvina.sqlite")):
            index_bench.fill_index(tree, os.path.abspath(args.corvina), data_dir, args.rows,
                                   os.path.join(work, f"find-lines-{args.rows}.txt"))
        out = subprocess.run([tool, data_dir, str(args.runs)], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        figures = json.loads(out)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    print(f"find_files vs search_files at {args.rows:,} rows (median of {args.runs}, in process)")
    print(f"{'request':<66} {'path':<8} {'match':<6} {'search':>9} {'find':>9} {'ratio':>6} goal")
    worst = True
    for path in ("database", "memory"):
        for entry in figures[path]:
            request = json.dumps(entry["request"], ensure_ascii=False)
            ratio = entry["find_files"] / entry["search_files"]
            goal = 1.10 if entry["match"] == "all" else 3.0
            ok = ratio <= goal
            worst = worst and ok
            print(f"{request[:66]:<66} {path:<8} {entry['match']:<6} "
                  f"{entry['search_files'] * 1000:>7.1f}ms {entry['find_files'] * 1000:>7.1f}ms "
                  f"{ratio:>6.2f} <= {goal:.2f}{'' if ok else '  MISSED'}")
    return 0 if worst else 1


if __name__ == "__main__":
    sys.exit(main())
