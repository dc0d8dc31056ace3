#!/usr/bin/env python3
"""Speed and memory of the complete index, each figure beside a baseline of the same run.

    python3 bench/full_index_bench.py --corvina build/corvina

(a) `corvina index` over a fresh index of a 138,000-file office tree against
    `find ROOT -type f -printf '%s %T@\\n'` (target at most 2.5x);
(b) `corvina index` again over the unchanged tree against (a) (target at most 0.25x);
(c) peak resident memory of (a) (target at most 64 MiB);
(d) median and worst latency of 100 `search_files` calls while a first run fills the index,
    beside the same calls on the complete index with nothing else running.
Times are the best of several warm runs, process start included.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from common import bench_arguments, make_tree, work_folder

RUNS = 3


def timed(cmd):
    """Wall time, peak resident KB (by /usr/bin/time) and output of one run of `cmd`."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + cmd,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n{proc.stderr.decode()}")
        return elapsed, int(report.read().split()[-1]), proc.stdout.decode()


def main():
    ap = bench_arguments(__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=138000)
    ap.add_argument("--calls", type=int, default=100)
    args = ap.parse_args()
    if args.small:
        args.files, args.calls = 3000, 10
    corvina = os.path.abspath(args.corvina)
    latency_tool = os.path.join(os.path.dirname(corvina), "corvina_index_latency")
    with work_folder(args, "corvina-index-bench-") as work:
        return measure(args, corvina, latency_tool, work)


def measure(args, corvina, latency_tool, work):
    tree = os.path.join(work, "office")
    make_tree(tree, args.files, seed=7)
    tree = os.path.realpath(tree)
    find_cmd = ["find", tree, "-type", "f", "-printf", "%s %T@\n"]
    timed(find_cmd)  # warm the cache
    find_time = min(timed(find_cmd)[0] for _ in range(RUNS))

    first_times, peaks, line = [], [], ""
    data = os.path.join(work, "data")
    for _ in range(RUNS):
        shutil.rmtree(data, ignore_errors=True)
        subprocess.run([corvina, "call", "--data-dir", data, "add_scan_root",
                        json.dumps({"path": tree})], check=True, stdout=subprocess.DEVNULL)
        seconds, peak, line = timed([corvina, "index", "--data-dir", data])
        first_times.append(seconds)
        peaks.append(peak)
    first_line = line.strip()
    second_times = []
    for _ in range(RUNS):
        seconds, peak, line = timed([corvina, "index", "--data-dir", data])
        second_times.append(seconds)
        peaks.append(peak)
    second_line = line.strip()
    first, second, peak = min(first_times), min(second_times), max(peaks)
    # What the executable takes before it indexes anything (its libraries, the embedded page).
    _, startup_peak, _ = timed([corvina, "call", "--data-dir", data, "list_scan_roots"])

    latency_data = os.path.join(work, "latency-data")
    shutil.rmtree(latency_data, ignore_errors=True)
    latency = json.loads(subprocess.run([latency_tool, latency_data, tree, str(args.calls)],
                                        check=True, stdout=subprocess.PIPE).stdout)

    print(f"tree: {args.files} files (bench/common.py, seed 7); best of {RUNS} warm runs, "
          "process start included")
    print(f"first run:  {first_line}")
    print(f"second run: {second_line}")
    print(f"{'figure':<46} {'corvina':>10} {'baseline':>10} {'ratio':>7} {'target':>8}  baseline")
    failed = False
    for label, value, base, base_name, target in (
            ("(a) corvina index, first run", first, find_time, "find -type f -printf", 2.5),
            ("(b) corvina index, unchanged tree", second, first, "(a)", 0.25)):
        ratio = value / base
        ok = ratio <= target
        failed |= not ok
        print(f"{label:<46} {value * 1000:>8.1f}ms {base * 1000:>8.1f}ms {ratio:>6.2f}x "
              f"{'<=' if ok else '>'}{target:>5.2f}x  {base_name}")
    ok = peak <= 64 * 1024
    failed |= not ok
    print(f"{'(c) peak resident memory of corvina index':<46} {peak / 1024:>8.1f}MB "
          f"{startup_peak / 1024:>8.1f}MB {'':>7} {'<=' if ok else '>'}{64:>5}MB  "
          "corvina call list_scan_roots (start-up alone)")
    during, idle = latency["during"], latency["idle"]
    for label, key in (("median", "median"), ("worst", "worst")):
        print(f"{'(d) search_files ' + label + ' during indexing':<46} "
              f"{during[key] * 1000:>8.1f}ms {idle[key] * 1000:>8.1f}ms "
              f"{during[key] / idle[key]:>6.2f}x {'':>8}  same call, no indexing")
    print(f"    ({during['calls']} calls over {latency['runs']} first runs; "
          f"{idle['calls']} calls on the complete index)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
