#!/usr/bin/env python3
"""The in-memory index of a long-lived process: memory, latency, and searches while indexing.

    python3 bench/memory_index_bench.py --corvina build/corvina --bench-binary build/corvina_bench
        [--rows 200000] [--work DIR] [--small]

On an office tree (bench/common.py) indexed by the program itself:
- every search shape, from the database (the baseline, same run) and from memory: median and
  worst of 9, in process through the dispatcher (build/corvina_bench);
- resident memory of `corvina serve` once its in-memory index is built, and its peak;
- a complete index of the tree from an empty database while a search runs every 100 ms: how many
  searches memory answered;
- the cost of the change log's triggers: `corvina index` of the tree with them and without them.
Targets at 1M rows: <= 120 MB resident once built, <= 200 MB peak, searches <= 20 ms median and
<= 40 ms worst, list_folder_children <= 10 ms.
"""
import json
import os
import sqlite3
import subprocess
import sys
import time

from common import bench_arguments, corvina_call, index_tree, make_tree, run, timed, work_folder


def serve_memory(corvina, data_dir, wait_seconds):
    """VmRSS and VmHWM (kB) of `corvina serve` once its index had time to build."""
    proc = subprocess.Popen([corvina, "serve", "--port", "0", "--data-dir", data_dir],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        proc.stdout.readline()
        time.sleep(wait_seconds)
        figures = {}
        with open(f"/proc/{proc.pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    figures[key] = int(value.split()[0])
        return figures
    finally:
        proc.terminate()
        proc.wait()


def index_seconds(corvina, data_dir, tree, triggers):
    """Seconds of a first complete index into an empty database, with or without the change
    log's triggers."""
    run(corvina_call(corvina, data_dir, "add_scan_root", {"path": tree}))
    if not triggers:
        with sqlite3.connect(os.path.join(data_dir, "corvina.sqlite")) as db:
            for name in ("file_changes_on_insert", "file_changes_on_update",
                         "file_changes_on_delete"):
                db.execute(f"DROP TRIGGER IF EXISTS {name}")
    seconds, _ = timed([corvina, "index", "--names-only", "--data-dir", data_dir])
    return seconds


def main():
    parser = bench_arguments(__doc__)
    parser.add_argument("--rows", type=int, default=None)
    parser.add_argument("--skip-indexing", action="store_true",
                        help="leave out the runs of a complete index (searches while indexing, "
                             "the triggers' cost)")
    args = parser.parse_args()
    rows = args.rows or (20000 if args.small else 200000)
    corvina = os.path.abspath(args.corvina)
    binary = os.path.abspath(args.bench_binary or os.path.join(os.path.dirname(corvina),
                                                                "corvina_bench"))
    if not os.path.exists(binary):
        sys.exit(f"{binary} not found: build first")
    print(f"load average at start: {os.getloadavg()}")
    with work_folder(args, "corvina-memory-bench-") as work:
        tree = os.path.realpath(os.path.join(work, f"memory-tree-{rows}"))
        make_tree(tree, rows)
        data_dir = os.path.join(work, f"memory-data-{rows}")
        if not os.path.exists(os.path.join(data_dir, "corvina.sqlite")):
            index_tree(corvina, data_dir, tree)
        jobs = sorted(e for e in os.listdir(tree) if os.path.isdir(os.path.join(tree, e))
                      and e[0].isalnum())
        parent = os.path.join(tree, jobs[0]) if jobs else tree

        figures = json.loads(run([binary, "--data-dir", data_dir, "--runs", "9",
                                  "--parent", parent]))
        print(f"\nin-memory index at {figures['rows']:,} rows ({figures['tail_rows']} held whole), "
              f"built in {figures['build_seconds']:.2f}s; packed {figures['row_bytes'] / 2**20:.1f}"
              f" MiB + texts {figures['text_bytes'] / 2**20:.1f} MiB")
        print(f"bench process resident: {figures['rss_before_kb'] / 1024:.0f} MB before, "
              f"{figures['rss_after_kb'] / 1024:.0f} MB built, peak {figures['peak_kb'] / 1024:.0f} MB")
        print(f"{'call':<78} {'db med':>8} {'db worst':>8} {'mem med':>8} {'mem worst':>9}")
        for call in figures["calls"]:
            label = f"{call['command']} {call['args']}"[:78]
            print(f"{label:<78} {call['database_ms']:>6.1f}ms {call['database_worst_ms']:>6.1f}ms "
                  f"{call['memory_ms']:>6.1f}ms {call['memory_worst_ms']:>7.1f}ms")

        serve = serve_memory(corvina, data_dir, 2 * figures["build_seconds"] + 3)
        print(f"\ncorvina serve, index built: resident {serve.get('VmRSS', 0) / 1024:.0f} MB, "
              f"peak {serve.get('VmHWM', 0) / 1024:.0f} MB (targets at 1M: 120 / 200 MB)")

        if args.skip_indexing:
            print(f"load average at end: {os.getloadavg()}")
            return 0
        during_dir = os.path.join(work, f"during-data-{rows}-{int(time.time())}")
        run(corvina_call(corvina, during_dir, "add_scan_root", {"path": tree}))
        during = json.loads(run([binary, "--data-dir", during_dir, "--during-index"]))
        print(f"\ncomplete index of {rows:,} files from an empty database in "
              f"{during['index_seconds']:.1f}s with a search every 100 ms: {during['searches']} "
              f"searches, {during['memory_answers']} answered from memory, "
              f"{during['database_answers']} by the database; search median "
              f"{during['search_median_ms']:.1f} ms, worst {during['search_worst_ms']:.1f} ms; "
              f"peak {during['peak_kb'] / 1024:.0f} MB")

        with_triggers = index_seconds(corvina, os.path.join(work, f"t1-{time.time()}"), tree, True)
        without = index_seconds(corvina, os.path.join(work, f"t0-{time.time()}"), tree, False)
        print(f"\nfirst complete index of {rows:,} files: {with_triggers:.2f}s with the change "
              f"log's triggers, {without:.2f}s without ({with_triggers / without:.2f}x)")
    print(f"load average at end: {os.getloadavg()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
