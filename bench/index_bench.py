#!/usr/bin/env python3
"""Speed and memory of every read command on a large index, each beside its anchor.

    python3 bench/index_bench.py --corvina build/corvina [--rows 50000,200000,1000000]

Indexes of 50k, 200k and 1M rows are written straight into a database of the real schema
(created by the program itself), with office names drawn from the word lists of
office_tree.py; the same "name path" lines go to a text file. Each read command runs through
`corvina call` (process start included, warm cache) and is compared with its anchor in the
same run: `grep -F -i -c WORD` over the text file for the searches and the folder listing,
`sqlite3 DB 'select path from files'` for recent_files and cleanup_suggestions. The table
shows the median of several runs, the ratio to the anchor and the peak resident memory of
one run. The databases are kept in --work between runs.
"""
import argparse
import http.client
import importlib.util
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 5
ROOT = "/srv/office/Engineering"
SECOND_ROOT = "/home/anna"


def office_tree():
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in (os.path.join(here, "..", "..", "shared", "tools", "office_tree.py"),
                      "/work/shared/tools/office_tree.py"):
        if os.path.exists(candidate):
            spec = importlib.util.spec_from_file_location("office_tree", candidate)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module
    sys.exit("office_tree.py not found")


def run_timed(cmd):
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0 and cmd[0] != "grep":
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n{proc.stderr.decode()}")
    return elapsed, proc.stdout


def peak_memory_kb(cmd):
    """Peak resident size of one run, measured by /usr/bin/time (the rusage of a child of this
    Python process would count the parent's pages)."""
    if not os.path.exists("/usr/bin/time"):
        return 0
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return int(report.read().split()[-1])
        except (ValueError, IndexError):
            return 0


def median_of(cmd, runs=None):
    runs = runs or RUNS
    run_timed(cmd)  # warm
    times = []
    out = b""
    for _ in range(runs):
        elapsed, out = run_timed(cmd)
        times.append(elapsed)
    return statistics.median(times), out


def corvina_call(corvina, data_dir, command, args):
    return [corvina, "--data-dir", data_dir, "call", command, json.dumps(args)]


def fill_index(tree, corvina, data_dir, rows, paths_file, seed=5):
    """Writes `rows` rows straight into the index and the same "name path" lines into a file."""
    subprocess.run(corvina_call(corvina, data_dir, "list_scan_roots", {}), check=True,
                   stdout=subprocess.DEVNULL)
    rng = random.Random(seed)
    now = int(time.time()) // 3600 * 3600
    db = sqlite3.connect(os.path.join(data_dir, "corvina.sqlite"))
    for root in (ROOT, SECOND_ROOT):
        db.execute("INSERT OR IGNORE INTO scan_roots (path, added_at) VALUES (?, ?)", (root, 1))
    jobs = [f"{2015 + i % 11}-{i:04d} {rng.choice(tree.SUBJECTS)} "
            f"{rng.choice(['Upgrade', 'Renewal', 'Project', 'Works', 'Study'])}"
            for i in range(max(8, rows // 900))]
    taken = set()
    batch = []
    sql = ("INSERT INTO files (path, name, extension, size_bytes, created_at, modified_at, "
           "indexed_at, source_root, search_tokens) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
    with open(paths_file, "w", encoding="utf-8") as listing:
        for i in range(rows):
            r = rng.random()
            if r < 0.8:
                root = ROOT
                folder = f"{ROOT}/Projects/{rng.choice(jobs)}/{rng.choice(tree.JOB_FOLDERS)}"
                if rng.random() < 0.15:
                    folder += f"/{2022 + rng.randint(0, 3)}-{rng.randint(1, 12):02d}"
            else:
                root = SECOND_ROOT
                folder = f"{SECOND_ROOT}/{rng.choice(tree.USER_FOLDERS)}"
                if rng.random() < 0.3:
                    folder += f"/{rng.choice(jobs)}"
            ext = tree.pick_ext(rng)
            name = tree.file_name(rng, ext)
            path = tree.unique(f"{folder}/{name}", taken)
            name = path.rsplit("/", 1)[1]
            extension = name.rsplit(".", 1)[1].lower() if "." in name[1:] else ""
            mtime = tree.pick_mtime(rng, now)
            created = mtime - rng.randint(0, 90 * 86400)
            if i % 97 == 0:
                mtime = None  # some file systems report no time
            if i % 193 == 0:
                created = None
            listing.write(f"{name} {path}\n")
            batch.append((path, name, extension, tree.pick_size(rng, ext), created, mtime, now,
                          root, name.lower() + " " + path.lower()))
            if len(batch) >= 50000:
                db.executemany(sql, batch)
                batch.clear()
    db.executemany(sql, batch)
    db.commit()
    db.close()
    return jobs


def shapes(jobs):
    job_folder = f"{ROOT}/Projects/{jobs[3]}"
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
         {"request": {"folder_path": job_folder, "limit": 120}}, jobs[3].split(" ")[0]),
        ("search time window only", "search_files",
         {"request": {"rough_time": "last week", "limit": 120}}, "drainage"),
        ("search term + extension", "search_files",
         {"request": {"keywords": "bridge", "extensions": ["pdf"], "limit": 120}}, "bridge"),
        ("list_folder_children no parent", "list_folder_children", {"parentPath": None},
         "drainage"),
        ("list_folder_children root (most rows)", "list_folder_children", {"parentPath": ROOT},
         "drainage"),
        ("recent_files 100", "recent_files", {"limit": 100}, None),
        ("cleanup_suggestions", "cleanup_suggestions", {"limit": None}, None),
    ]


def measure(args, corvina, work, tree):
    table = []
    for rows in [int(r) for r in args.rows.split(",")]:
        data_dir = os.path.join(work, f"index-{rows}")
        paths_file = os.path.join(work, f"lines-{rows}.txt")
        jobs_file = os.path.join(work, f"jobs-{rows}.json")
        if not os.path.exists(jobs_file):
            if os.path.exists(data_dir):
                subprocess.run(["rm", "-rf", data_dir], check=True)
            jobs = fill_index(tree, corvina, data_dir, rows, paths_file)
            with open(jobs_file, "w") as out:
                json.dump(jobs, out)
        with open(jobs_file) as source:
            jobs = json.load(source)
        db_path = os.path.join(data_dir, "corvina.sqlite")
        anchors = {}
        for label, command, call_args, word in shapes(jobs):
            if word is None:
                anchor_cmd = ["sqlite3", db_path, "select path from files"]
                anchor_name = "sqlite3 select path"
            else:
                anchor_cmd = ["grep", "-F", "-i", "-c", word, paths_file]
                anchor_name = f"grep -F -i -c {word}"
            if anchor_name not in anchors:
                anchors[anchor_name] = median_of(anchor_cmd)[0]
            cmd = corvina_call(corvina, data_dir, command, call_args)
            seconds, out = median_of(cmd)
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
        proc = subprocess.run([os.path.abspath(args.bench_binary), "--data-dir", data_dir,
                               "--runs", "9", "--parent", ROOT],
                              stdout=subprocess.PIPE, check=True)
        results.append((rows, json.loads(proc.stdout)))
    return results


def measure_serve(corvina, work, rows_list, build_seconds, runs=15):
    """Median HTTP round trip of `corvina serve` (one kept-alive connection) once its in-memory
    index has had time to build (twice the build time measured in process, plus 2 s)."""
    results = []
    for rows in rows_list:
        data_dir = os.path.join(work, f"index-{rows}")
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
                    ("list_folder_children", {"parentPath": ROOT})):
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
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corvina", default="build/corvina")
    ap.add_argument("--bench-binary", default=None, help="unused")
    ap.add_argument("--rows", default="50000,200000,1000000")
    ap.add_argument("--runs", type=int, default=RUNS, help="timed runs per figure")
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "corvina-index-bench"))
    args = ap.parse_args()
    RUNS = args.runs
    os.makedirs(args.work, exist_ok=True)
    corvina = os.path.abspath(args.corvina)
    table = measure(args, corvina, args.work, office_tree())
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
