#!/usr/bin/env python3
"""`find_files` against `search_files` on an index of 200,000 rows, in the same run.

    python3 bench/find_files_bench.py --corvina build/corvina [--rows 200000]

The index is an office tree (bench/common.py) indexed by the program itself. Each request
runs in process through the dispatcher (build/corvina_find_latency), from the database and
from the in-memory index of a long-lived process, and `find_files` is shown as a ratio of
`search_files` with the same request: the goal is at most 1.10 when the plain matching finds
files ("all") and at most 3.0 when the forgiving rules answer ("close") or nothing does
("none").
"""
import json
import os
import subprocess
import sys

from common import bench_arguments, index_tree, make_tree, work_folder


def main():
    parser = bench_arguments(__doc__)
    parser.add_argument("--rows", type=int, default=None)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    rows = args.rows or (20000 if args.small else 200000)
    corvina = os.path.abspath(args.corvina)
    tool = os.path.join(os.path.dirname(corvina), "corvina_find_latency")
    if not os.path.exists(tool):
        sys.exit(f"{tool} not found: build first")

    with work_folder(args, "corvina-find-bench-") as work:
        # An office tree of `rows` files, indexed by the program itself.
        data_dir = os.path.join(work, f"find-data-{rows}")
        if not os.path.exists(os.path.join(data_dir, "corvina.sqlite")):
            tree = os.path.join(work, f"find-tree-{rows}")
            make_tree(tree, rows)
            index_tree(corvina, data_dir, os.path.realpath(tree))
        out = subprocess.run([tool, data_dir, str(args.runs)], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        figures = json.loads(out)

    print(f"find_files vs search_files at {rows:,} rows (median of {args.runs}, in process)")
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
