#!/usr/bin/env python3
"""Speed, size and memory of the complete index, each figure beside its anchors in the same run.

    python3 bench/full_index_bench.py --corvina build/corvina [--files 200000] [--work DIR]

On one office tree (bench/common.py; kept in --work between runs), in the same run:
(a) `corvina index` over a fresh index against `updatedb.plocate` over a fresh database
    (target at most 2x) and against `find ROOT -type f -printf '%s %T@\\n'` (at most 1.5x);
(b) `corvina index` again over the unchanged tree against the same plocate first run
    (at most 0.3x), with plocate's own second run beside it;
(c) the size of the database beside plocate's (target at 1,000,000 files: at most 350 MB,
    that is 350 bytes a file), and what each table and index of it takes;
(d) peak resident memory of (a) (target at most 64 MiB);
(e) with --latency: `search_files` while a first run fills the index, against the same calls
    on the complete index.
Times are the median of --runs warm runs, process start included; user+system CPU seconds are
shown beside them (on a shared machine they move less than wall time). The load average is
printed with the figures.

plocate is Debian's `plocate` package (`apt-get install -y plocate`); without it the bench
says so and shows the other figures.
"""
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from common import bench_arguments, make_tree, work_folder


def timed(cmd):
    """Wall seconds, user+system CPU seconds, peak resident KB and output of one run."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report.name] + cmd,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n{proc.stderr.decode()}")
        user, system, peak = report.read().split()[-3:]
        return elapsed, float(user) + float(system), int(peak), proc.stdout.decode()


def load():
    return "load average {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


class Series:
    """Repeated runs of one command: median wall and CPU seconds, largest peak memory."""

    def __init__(self):
        self.walls, self.cpus, self.peaks, self.output = [], [], [], ""

    def add(self, result):
        wall, cpu, peak, output = result
        self.walls.append(wall)
        self.cpus.append(cpu)
        self.peaks.append(peak)
        self.output = output.strip()

    @property
    def wall(self):
        return statistics.median(self.walls)

    @property
    def cpu(self):
        return statistics.median(self.cpus)

    @property
    def peak(self):
        return max(self.peaks)


def plocate_command():
    return shutil.which("updatedb.plocate") or (
        "/usr/sbin/updatedb.plocate" if os.path.exists("/usr/sbin/updatedb.plocate") else None)


def file_size(path):
    return sum(os.path.getsize(p) for p in (path, path + "-wal") if os.path.exists(p))


def table_sizes(db_path):
    """Bytes each table and index of the database takes, largest first (SQLite's dbstat);
    empty when this Python's SQLite lacks it."""
    try:
        db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
        rows = db.execute("SELECT name, SUM(pgsize), SUM(unused) FROM dbstat GROUP BY name "
                          "ORDER BY 2 DESC").fetchall()
        db.close()
        return rows
    except sqlite3.Error:
        return []


def main():
    ap = bench_arguments(__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=200000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--latency", action="store_true",
                    help="also measure search_files while a first run fills the index")
    ap.add_argument("--calls", type=int, default=100)
    args = ap.parse_args()
    if args.small:
        args.files, args.runs, args.calls = 3000, 1, 10
    corvina = os.path.abspath(args.corvina)
    with work_folder(args, "corvina-index-bench-") as work:
        return measure(args, corvina, work)


def measure(args, corvina, work):
    tree = os.path.join(work, f"office-{args.files}")
    counts = make_tree(tree, args.files, seed=7)
    tree = os.path.realpath(tree)
    updatedb = plocate_command()
    if updatedb is None:
        print("plocate is not installed: the peer figures are left out. Install Debian's "
              "package with `apt-get install -y plocate` to have them.")
    print(f"tree: {counts['files']} files in {counts['folders']} folders (bench/common.py, "
          f"seed 7); median of {args.runs} warm runs, process start included")
    print(f"at the start: {load()}")

    find_cmd = ["find", tree, "-type", "f", "-printf", "%s %T@\n"]
    timed(find_cmd)  # warm the cache
    scratch = tempfile.mkdtemp(prefix="corvina-index-bench-run-", dir=work)
    data = os.path.join(scratch, "data")
    plocate_db = os.path.join(scratch, "plocate.db")
    # Our own tree lies under a folder plocate's configuration may prune (/tmp): nothing is
    # pruned by path, so both walk the same tree.
    plocate_cmd = None if updatedb is None else [
        updatedb, "-U", tree, "-o", plocate_db, "-l", "0", "--prunepaths", ""]
    find, plocate_first, plocate_again, first, again = (Series() for _ in range(5))
    for _ in range(args.runs):
        # One of each in turn, so that a change in the machine's load falls on all alike.
        find.add(timed(find_cmd))
        if plocate_cmd:
            if os.path.exists(plocate_db):
                os.remove(plocate_db)
            plocate_first.add(timed(plocate_cmd))
        shutil.rmtree(data, ignore_errors=True)
        subprocess.run([corvina, "call", "--data-dir", data, "add_scan_root",
                        json.dumps({"path": tree})], check=True, stdout=subprocess.DEVNULL)
        first.add(timed([corvina, "index", "--names-only", "--data-dir", data]))
    for _ in range(args.runs):
        again.add(timed([corvina, "index", "--names-only", "--data-dir", data]))
        if plocate_cmd:
            plocate_again.add(timed(plocate_cmd))
    db_path = os.path.join(data, "corvina.sqlite")
    db_bytes = file_size(db_path)
    plocate_bytes = os.path.getsize(plocate_db) if plocate_cmd else 0
    _, _, startup_peak, _ = timed([corvina, "call", "--data-dir", data, "list_scan_roots"])
    print(f"at the end:   {load()}")
    print(f"first run:  {first.output}")
    print(f"second run: {again.output}")

    failed = False

    def line(label, value, base, base_name, target=None, cpu=None, base_cpu=None):
        nonlocal failed
        ratio = value / base
        ok = target is None or ratio <= target
        failed |= not ok
        goal = "" if target is None else f"{'<=' if ok else '>'}{target:.2f}x"
        cpus = "" if cpu is None else f"   cpu {cpu:.2f}s/{base_cpu:.2f}s = {cpu / base_cpu:.2f}x"
        print(f"{label:<40} {value:>8.2f}s {base:>8.2f}s {ratio:>6.2f}x {goal:>8}  "
              f"{base_name}{cpus}")

    print(f"{'figure':<40} {'corvina':>9} {'anchor':>9} {'ratio':>7} {'target':>8}  anchor")
    if plocate_cmd:
        line("(a) corvina index, first run", first.wall, plocate_first.wall,
             "updatedb.plocate, fresh database", 2.0, first.cpu, plocate_first.cpu)
    line("(a) corvina index, first run", first.wall, find.wall, "find -type f -printf", 1.5,
         first.cpu, find.cpu)
    if plocate_cmd:
        line("(b) corvina index, unchanged tree", again.wall, plocate_first.wall,
             "updatedb.plocate, fresh database", 0.3, again.cpu, plocate_first.cpu)
        line("(b) corvina index, unchanged tree", again.wall, plocate_again.wall,
             "updatedb.plocate, its own second run", None, again.cpu, plocate_again.cpu)
    per_file = db_bytes / counts["files"]
    ok = per_file <= 350
    failed |= not ok
    print(f"{'(c) database size':<40} {db_bytes / 1e6:>7.1f}MB "
          f"{plocate_bytes / 1e6:>7.1f}MB {db_bytes / max(plocate_bytes, 1):>6.1f}x "
          f"{'<=' if ok else '>'}{350:>4}B/f  plocate's database; {per_file:.0f} bytes a file "
          f"(350 MB at 1,000,000 files is 350)")
    for name, size, unused in table_sizes(db_path):
        if size >= 1e5:
            print(f"      {name:<34} {size / 1e6:>7.1f}MB  {100 * unused / size:>4.1f}% unused")
    ok = first.peak <= 64 * 1024
    failed |= not ok
    print(f"{'(d) peak resident memory, first run':<40} {first.peak / 1024:>7.1f}MB "
          f"{startup_peak / 1024:>7.1f}MB {'':>7} {'<=' if ok else '>'}{64:>4}MB  "
          "corvina call list_scan_roots (start-up alone)")
    if args.latency:
        latency_figures(corvina, work, tree, args.calls)
    shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failed else 0


def latency_figures(corvina, work, tree, calls):
    tool = os.path.join(os.path.dirname(corvina), "corvina_index_latency")
    latency_data = os.path.join(work, "latency-data")
    shutil.rmtree(latency_data, ignore_errors=True)
    latency = json.loads(subprocess.run([tool, latency_data, tree, str(calls)], check=True,
                                        stdout=subprocess.PIPE).stdout)
    shutil.rmtree(latency_data, ignore_errors=True)
    during, idle = latency["during"], latency["idle"]
    for label in ("median", "worst"):
        print(f"{'(e) search_files ' + label + ' during indexing':<40} "
              f"{during[label] * 1000:>7.1f}ms {idle[label] * 1000:>7.1f}ms "
              f"{during[label] / idle[label]:>6.2f}x {'':>8}  same call, no indexing")
    print(f"    ({during['calls']} calls over {latency['runs']} first runs; "
          f"{idle['calls']} calls on the complete index)")


if __name__ == "__main__":
    sys.exit(main())
