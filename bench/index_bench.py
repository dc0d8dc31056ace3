#!/usr/bin/env python3
"""Speed and memory of every read command on a large index, each beside its anchor.

    python3 bench/index_bench.py --corvina build/corvina [--rows 50000,200000,1000000] [--small]

For each size an office tree of that many files (bench/common.py) is indexed by the program
itself (`corvina index`); the indexed "name path" lines are written to a text file. Each read
command runs through `corvina call` (process start included, warm cache) and is compared with
its anchor in the same run: `grep -F -i -c WORD` over the text file for the searches and the
folder listing, `sqlite3 DB 'select path from files'` for recent_files and
cleanup_suggestions. The table shows the median of several runs, the ratio to the anchor and
the peak resident memory of one run. Trees and indexes are kept in --work between runs.
"""
import http.client
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from common import bench_arguments, corvina_call, index_tree, make_tree, median_of, \
    peak_memory_kb

RUNS = 5


def fill_index(corvina, data_dir, tree, rows, paths_file):
    """Indexes a tree of `rows` files with the program and writes the indexed "name path"
    lines to a file (the anchors' input). Answers the tree's root and its job folders."""
    counts = make_tree(tree, rows)
    root = os.path.realpath(tree)
    index_tree(corvina, data_dir, root)
    db = sqlite3.connect(f"file:{os.path.join(data_dir, 'corvina.sqlite')}?mode=ro", uri=True)
    with open(paths_file, "w", encoding="utf-8") as listing:
        for name, path in db.execute("SELECT name, path FROM files"):
            listing.write(f"{name} {path}\n")
    db.close()
    return root, counts["jobs"]


def shapes(root, jobs):
    job_folder = f"{root}/Projects/{jobs[3 % len(jobs)]}"
    return [
        # (label, command, args, grep word)
        ("search one term", "search_files", {"request": {"keywords": "drainage", "limit": 120}},
         "drainage"),
        ("search two terms", "search_files",
         {"request": {"keywords": "drainage report", "limit": 120}}, "drainage"),
        ("search no hit", "search_files", {"request": {"keywords": "qwxzv", "limit": 120}},
         "qwxzv"),
        ("search extension only", "search_files",
         {"request": {"extensions": ["dwg"], "limit": 120}}, "dwg"),
        ("search folder only", "search_files",
         {"request": {"folder_path": job_folder, "limit": 120}}, jobs[3 % len(jobs)].split(" ")[0]),
        ("search time window only", "search_files",
         {"request": {"rough_time": "last week", "limit": 120}}, "drainage"),
        ("search term + extension", "search_files",
         {"request": {"keywords": "bridge", "extensions": ["pdf"], "limit": 120}}, "bridge"),
        ("list_folder_children no parent", "list_folder_children", {"parentPath": None},
         "drainage"),
        ("list_folder_children root (most rows)", "list_folder_children", {"parentPath": root},
         "drainage"),
        ("recent_files 100", "recent_files", {"limit": 100}, None),
        ("cleanup_suggestions", "cleanup_suggestions", {"limit": None}, None),
    ]


def measure(args, corvina, work):
    table = []
    for rows in [int(r) for r in args.rows.split(",")]:
        data_dir = os.path.join(work, f"index-{rows}")
        paths_file = os.path.join(work, f"lines-{rows}.txt")
        jobs_file = os.path.join(work, f"jobs-{rows}.json")
        if not os.path.exists(jobs_file):
            if os.path.exists(data_dir):
                subprocess.run(["rm", "-rf", data_dir], check=True)
            root, jobs = fill_index(corvina, data_dir, os.path.join(work, f"office-{rows}"),
                                    rows, paths_file)
            with open(jobs_file, "w") as out:
                json.dump({"root": root, "jobs": jobs}, out)
        with open(jobs_file) as source:
            saved = json.load(source)
        db_path = os.path.join(data_dir, "corvina.sqlite")
        anchors = {}
        for label, command, call_args, word in shapes(saved["root"], saved["jobs"]):
            if word is None:
                anchor_cmd = ["sqlite3", db_path, "select path from files"]
                anchor_name = "sqlite3 select path"
            else:
                anchor_cmd = ["grep", "-F", "-i", "-c", word, paths_file]
                anchor_name = f"grep -F -i -c {word}"
            if anchor_name not in anchors:
                anchors[anchor_name] = median_of(anchor_cmd, RUNS)[0]
            cmd = corvina_call(corvina, data_dir, command, call_args)
            seconds, out = median_of(cmd, RUNS)
            answer = json.loads(out)
            peak = peak_memory_kb(cmd)
            table.append((f"{label} [{len(answer)}]", rows, seconds, anchor_name,
                          anchors[anchor_name], peak))
    return table


def measure_long_lived(args, work):
    """The in-memory index of a long-lived process, in process through `dispatch` (serve mode's
    HTTP round trip is not part of this figure)."""
    results = []
    if not args.bench_binary or not os.path.exists(args.bench_binary):
        return results
    for rows in [int(r) for r in args.rows.split(",")]:
        if rows < 200000:
            continue
        data_dir = os.path.join(work, f"index-{rows}")
        with open(os.path.join(work, f"jobs-{rows}.json")) as source:
            root = json.load(source)["root"]
        proc = subprocess.run([os.path.abspath(args.bench_binary), "--data-dir", data_dir,
                               "--runs", "9", "--parent", root],
                              stdout=subprocess.PIPE, check=True)
        results.append((rows, json.loads(proc.stdout)))
    return results


def measure_serve(corvina, work, rows_list, build_seconds, runs=15):
    # The folder listing below the first tree's root, as the page asks for it.
    """Median HTTP round trip of `corvina serve` (one kept-alive connection) once its in-memory
    index has had time to build (twice the build time measured in process, plus 2 s)."""
    results = []
    for rows in rows_list:
        data_dir = os.path.join(work, f"index-{rows}")
        with open(os.path.join(work, f"jobs-{rows}.json")) as source:
            root = json.load(source)["root"]
        proc = subprocess.Popen([corvina, "serve", "--port", "0", "--data-dir", data_dir],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            line = proc.stdout.readline().strip()
            url = line.rsplit(" ", 1)[-1]
            port = int(url.split(":")[2].split("/")[0])
            token = url.split("#token=")[1]
            time.sleep(2 * build_seconds.get(rows, 10) + 2)
            connection = http.client.HTTPConnection("127.0.0.1", port)
            for command, call_args in (
                    ("search_files", {"request": {"keywords": "drainage", "limit": 120}}),
                    ("search_files", {"request": {"keywords": "drainage report", "limit": 120}}),
                    ("list_folder_children", {"parentPath": None}),
                    ("list_folder_children", {"parentPath": root})):
                body = json.dumps(call_args)
                times = []
                for _ in range(runs + 1):
                    start = time.perf_counter()
                    connection.request("POST", f"/api/{command}", body=body, headers={
                        "X-Corvina-Token": token, "Content-Type": "application/json",
                        "Host": f"127.0.0.1:{port}"})
                    response = connection.getresponse()
                    response.read()
                    times.append(time.perf_counter() - start)
                    if response.status != 200:
                        sys.exit(f"serve: {command} answered {response.status}")
                results.append((f"{command} {body}"[:58], rows, statistics.median(times[1:])))
            connection.close()
        finally:
            proc.terminate()
            proc.wait()
    return results


def print_serve(results):
    if not results:
        return
    print()
    print("serve mode: HTTP round trip (median of 15, in-memory index built); "
          "target <= 20 ms at 200k, <= 60 ms at 1M")
    for label, rows, seconds in results:
        print(f"{label:<58} {rows:>8} {seconds * 1000:>7.1f}ms")


def print_long_lived(results):
    if not results:
        return
    print()
    print("long-lived process (in process through dispatch; median of 9): database path vs "
          "in-memory index; target <= 20 ms at 200k, <= 60 ms at 1M")
    print(f"{'command':<58} {'rows':>8} {'database':>9} {'memory':>9}")
    for rows, result in results:
        for call in result["calls"]:
            label = f"{call['command']} {call['args']}"[:58]
            print(f"{label:<58} {rows:>8} {call['database_ms']:>7.1f}ms {call['memory_ms']:>7.1f}ms")
        n = max(result["rows"], 1)
        print(f"  index of {result['rows']} rows built in {result['build_seconds']:.2f}s: "
              f"row table {result['row_bytes'] / n:.0f} B/row, texts {result['text_bytes'] / n:.0f} "
              f"B/row; resident {result['rss_before_kb'] / 1024:.0f} MB -> "
              f"{result['rss_after_kb'] / 1024:.0f} MB")


def print_table(table):
    print(f"{'command':<44} {'rows':>8} {'median':>9} {'anchor':>9} {'ratio':>6} "
          f"{'peak RSS':>9}  anchor")
    failed = False
    for label, rows, seconds, anchor_name, anchor_seconds, peak in table:
        ratio = seconds / anchor_seconds
        mark = "" if ratio <= 3.0 and peak <= 64 * 1024 else "  <-- over"
        failed |= bool(mark)
        print(f"{label:<44} {rows:>8} {seconds * 1000:>7.1f}ms {anchor_seconds * 1000:>7.1f}ms "
              f"{ratio:>5.2f}x {peak / 1024:>7.1f}MB  {anchor_name}{mark}")
    return failed


def main():
    global RUNS
    ap = bench_arguments(__doc__.splitlines()[0])
    ap.add_argument("--rows", default="50000,200000,1000000")
    ap.add_argument("--runs", type=int, default=RUNS, help="timed runs per figure")
    args = ap.parse_args()
    if args.small:
        args.rows, args.runs = "2000", 2
    if args.work is None:
        args.work = os.path.join(tempfile.gettempdir(), "corvina-index-bench")
    RUNS = args.runs
    os.makedirs(args.work, exist_ok=True)
    corvina = os.path.abspath(args.corvina)
    table = measure(args, corvina, args.work)
    print(f"median of {RUNS} warm runs through `corvina call`, process start included; "
          "targets: ratio <= 3x, peak <= 64 MiB")
    failed = print_table(table)
    long_lived = measure_long_lived(args, args.work)
    print_long_lived(long_lived)
    builds = {rows: result["build_seconds"] for rows, result in long_lived}
    print_serve(measure_serve(corvina, args.work, [rows for rows, _ in long_lived], builds))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
