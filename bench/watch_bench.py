#!/usr/bin/env python3
"""How soon a change under an added folder reaches a search through serve mode, and what
watching costs while nothing happens.

    python3 bench/watch_bench.py --corvina build/corvina [--bench-binary build/corvina_bench]
                                 [--files 200000] [--events 100] [--burst 10000] [--work DIR]

On one office tree (bench/common.py), indexed by `corvina index`, with `corvina serve` running
and watching it:
(a) latency of single changes spread over the tree (a file created, renamed, deleted, one at a
    time, in folders picked at random): from the change on disk to the first `search_files`
    through serve mode that answers it (asked every 5 ms); median and worst of each kind and
    of all, against the targets of 1 s median and 3 s worst; the baseline is the same search's
    own round trip on the unchanged index;
(b) a burst of --burst files created in a few folders and then removed: how long until the
    index holds them all (and then none), and `search_files` latency meanwhile (asked every
    20 ms by a second client, a process of its own), its median and worst against the same
    search on the idle
    process (target: a burst never stalls a search beyond 50 ms);
(c) with --bench-binary: the watcher alone (corvina_bench --watch) on the same index, through
    each kernel interface this machine allows (fanotify, inotify): folders watched, resident
    memory before and once watching (target at 1M files: 30 MB) and what its tables of folders
    hold, and the processor time over --idle-seconds idle seconds;
(d) `corvina serve`'s own processor time over --idle-seconds idle seconds once everything is
    watched (target: at most 1 % of one core).
The machine's load average is printed with the figures.
"""
import http.client
import json
import multiprocessing
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

from common import bench_arguments, index_tree, make_tree, work_folder

# Folders a walk never enters (bench/common.py's PRUNED) are not places to change files in.
SKIPPED_PARTS = {".git", "node_modules", "Library", "AppData", "target", "$RECYCLE.BIN", ".cache", "Nasty"}


class Serve:
    """`corvina serve` on a data folder, and a client of its commands."""

    def __init__(self, corvina, data_dir=None, env=None, timing_log=None):
        where = ["--data-dir", data_dir] if data_dir else []
        errors = subprocess.DEVNULL
        if timing_log:
            # The process's debug log of what waits on the database lock, kept in a file.
            env = dict(env or os.environ, CORVINA_TIMING_LOG="1")
            errors = open(timing_log, "w")
        self.proc = subprocess.Popen([corvina, "serve", "--port", "0"] + where, env=env,
                                     stdout=subprocess.PIPE, stderr=errors, text=True)
        banner = self.proc.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)", banner)
        if not match:
            self.stop()
            sys.exit(f"serve did not start: {banner!r}")
        self.port, self.token = int(match[1]), match[2]

    def client(self):
        return Client(self.port, self.token)

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Client:
    def __init__(self, port, token):
        self.port, self.token = port, token
        self.connection = http.client.HTTPConnection("127.0.0.1", port)

    def call(self, command, args=None):
        body = json.dumps(args or {})
        headers = {"X-Corvina-Token": self.token, "Content-Type": "application/json"}
        try:
            self.connection.request("POST", f"/api/{command}", body=body, headers=headers)
            response = self.connection.getresponse()
        except (ConnectionError, http.client.HTTPException):
            # The server closes a connection left idle; a new one is made and asked again.
            self.connection.close()
            self.connection = http.client.HTTPConnection("127.0.0.1", self.port)
            self.connection.request("POST", f"/api/{command}", body=body, headers=headers)
            response = self.connection.getresponse()
        text = response.read()
        if response.will_close:
            self.connection.close()
            self.connection = http.client.HTTPConnection("127.0.0.1", self.port)
        if response.status != 200:
            sys.exit(f"{command} failed ({response.status}): {text[:300]!r}")
        return json.loads(text)

    def paths_for(self, word):
        answer = self.call("search_files", {"request": {"keywords": word, "limit": 20}})
        return {row["path"] for row in answer}

    def wait_watching(self, timeout):
        """Until every folder is watched or scheduled and nothing seen waits to be written
        (past the watch budget the index is never "current": scheduled folders may be behind)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status = self.call("index_status")
            if status["current"] or (status["watching"] and not status["running"]
                                     and status["pending_folders"] == 0 and status["watched_folders"] > 0):
                return True
            time.sleep(0.1)
        return False


def folders_of(tree):
    found = []
    for folder, dirs, _ in os.walk(tree):
        dirs[:] = [d for d in dirs if d not in SKIPPED_PARTS and not d.startswith(".")]
        found.append(folder)
    return found


def until(check, timeout=30.0, every=0.005):
    """Seconds until `check()` is true (asked at once and then every `every` s); None on time-out."""
    start = time.perf_counter()
    while True:
        if check():
            return time.perf_counter() - start
        if time.perf_counter() - start > timeout:
            return None
        time.sleep(every)


def summary(label, seconds, target=None):
    done = [s for s in seconds if s is not None]
    lost = len(seconds) - len(done)
    if not done:
        print(f"{label:<34} no change seen within the time-out ({lost} of {len(seconds)})")
        return
    median, worst = statistics.median(done), max(done)
    goal = ""
    if target:
        goal = (f"   median {'<=' if median <= target[0] else '>'} {target[0]:.0f} s,"
                f" worst {'<=' if worst <= target[1] else '>'} {target[1]:.0f} s")
    missed = f"  ({lost} not seen within 30 s)" if lost else ""
    print(f"{label:<34} n={len(seconds):>4}  median {median * 1000:>7.1f} ms  worst {worst * 1000:>7.1f} ms"
          f"{goal}{missed}")


def single_changes(client, folders, events, rng):
    """Created, renamed and deleted files, each timed until a search answers it."""
    times = {"created": [], "renamed": [], "deleted": []}
    made = []
    per_kind = max(1, -(-events // 3))  # at least `events` in all
    for i in range(per_kind):
        word = f"wbq{i}new"
        path = os.path.join(rng.choice(folders), f"Watch bench {word} sketch.pdf")
        with open(path, "w") as out:
            out.write("x")
        seen = until(lambda: path in client.paths_for(word))
        times["created"].append(seen)
        if seen is not None:
            made.append(path)  # a rename is timed only for a file the index holds
        else:
            os.remove(path)
    moved = []
    for i, path in enumerate(made):
        word = f"wbq{i}ren"
        to = os.path.join(rng.choice(folders), f"Watch bench {word} sketch rev B.pdf")
        os.rename(path, to)
        seen = until(lambda: to in client.paths_for(word))
        times["renamed"].append(seen)
        if seen is not None:
            moved.append((to, word))  # a deletion is timed only for a file the index holds
        else:
            os.remove(to)
    for to, word in moved:
        os.remove(to)
        times["deleted"].append(until(lambda: to not in client.paths_for(word)))
    return times


def burst(client, serve, folders, size, rng):
    """`size` files created then removed in a few folders, while a second client searches."""
    base = client.call("dashboard_stats")["file_count"]
    places = rng.sample(folders, min(10, len(folders)))
    paths = [os.path.join(places[i % len(places)], f"Burst {i} drainage note.txt") for i in range(size)]
    # The searching client is a process of its own: in this one, the writing loop would hold
    # Python's interpreter lock and the wait for it would count as search latency.
    stop = multiprocessing.Event()
    answers = multiprocessing.Queue()
    searcher = multiprocessing.Process(target=search_meanwhile, args=(serve.port, serve.token, stop, answers))
    searcher.start()
    time.sleep(0.2)
    start = time.perf_counter()
    for path in paths:
        with open(path, "w") as out:
            out.write("b")
    written = time.perf_counter() - start
    created = until(lambda: client.call("dashboard_stats")["file_count"] == base + size, timeout=300, every=0.05)
    start = time.perf_counter()
    for path in paths:
        os.remove(path)
    removed = until(lambda: client.call("dashboard_stats")["file_count"] == base, timeout=300, every=0.05)
    stop.set()
    latencies = answers.get()
    searcher.join()
    return written, created, removed, latencies


def search_meanwhile(port, token, stop, answers):
    searcher = Client(port, token)
    latencies = []
    while not stop.is_set():
        start = time.perf_counter()
        searcher.call("search_files", {"request": {"keywords": "retaining wall", "limit": 120}})
        latencies.append(time.perf_counter() - start)
        time.sleep(0.02)
    answers.put(latencies)


def idle_search(client, rounds=50):
    seconds = []
    for _ in range(rounds):
        start = time.perf_counter()
        client.call("search_files", {"request": {"keywords": "retaining wall", "limit": 120}})
        seconds.append(time.perf_counter() - start)
    return seconds


def main():
    parser = bench_arguments(__doc__)
    parser.add_argument("--files", type=int, default=200_000)
    parser.add_argument("--events", type=int, default=100)
    parser.add_argument("--burst", type=int, default=10_000)
    parser.add_argument("--idle-seconds", type=int, default=30)
    parser.add_argument("--timing-log", default=None,
                        help="serve's log of lock waits, writer holds and patches (CORVINA_TIMING_LOG)")
    given = {arg.split("=", 1)[0] for arg in sys.argv[1:]}
    args = parser.parse_args()
    if args.small:
        # Small sizes, save those asked for by name.
        for name, value in (("files", 5_000), ("events", 30), ("burst", 1_000), ("idle_seconds", 3)):
            if "--" + name.replace("_", "-") not in given:
                setattr(args, name, value)
    corvina = os.path.abspath(args.corvina)
    rng = random.Random(11)
    with work_folder(args, "corvina-watch-bench-") as work:
        tree = os.path.join(work, f"office-{args.files}")
        counts = make_tree(tree, args.files)
        data_dir = os.path.join(work, f"data-watch-{args.files}")
        shutil.rmtree(data_dir, ignore_errors=True)
        os.makedirs(data_dir)
        print(f"office tree: {counts['files']:,} files in {len(folders_of(tree)):,} folders; "
              + index_tree(corvina, data_dir, tree))
        print("load average {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))

        if args.bench_binary and os.path.exists(args.bench_binary):
            for backend in ("fanotify", "inotify"):
                done = subprocess.run([args.bench_binary, "--data-dir", data_dir, "--watch",
                                       "--idle-seconds", str(args.idle_seconds), "--backend", backend],
                                      capture_output=True, text=True)
                if done.returncode != 0:
                    print(f"watcher alone, {backend}: not started ({done.stderr.strip()})")
                    continue
                figures = json.loads(done.stdout.strip().splitlines()[-1])
                delta = (figures["rss_watching_kb"] - figures["rss_before_kb"]) / 1024
                print(f"watcher alone, {figures['backend']}: {figures['watched_folders']:,} folders watched"
                      f" ({figures['scheduled_folders']:,} on a schedule), ready in {figures['ready_seconds']:.2f} s;"
                      f" resident memory +{delta:.1f} MB (target at 1M files: 30 MB, kernel's watch memory not"
                      f" included), its tables of folders {figures['table_bytes'] / 2**20:.1f} MB;"
                      f" idle processor {figures['idle_cpu_seconds'] / figures['idle_seconds'] * 100:.2f} %"
                      f" of one core over {figures['idle_seconds']} s; {figures['overflows']} lost event queues")

        serve = Serve(corvina, data_dir, timing_log=args.timing_log)
        try:
            client = serve.client()
            if not client.wait_watching(timeout=600):
                sys.exit("serve never said it was watching with nothing left to write")
            status = client.call("index_status")
            print(f"serve: watching {status['watched_folders']:,} folders,"
                  f" {status['scheduled_folders']:,} on a schedule")
            time.sleep(2)
            before = serve.cpu_seconds()
            time.sleep(args.idle_seconds)
            idle = serve.cpu_seconds() - before
            print(f"serve idle: {idle:.2f} processor seconds over {args.idle_seconds} s ="
                  f" {idle / args.idle_seconds * 100:.2f} % of one core (target <= 1 %)")

            baseline = idle_search(client)
            summary("search, idle (baseline)", baseline)
            folders = folders_of(tree)
            times = single_changes(client, folders, args.events, rng)
            for kind, seconds in times.items():
                summary(f"file {kind} -> in a search", seconds, (1, 3))
            summary("every single change", [s for v in times.values() for s in v], (1, 3))

            written, created, removed, latencies = burst(client, serve, folders, args.burst, rng)
            print(f"burst of {args.burst:,} files: written in {written:.2f} s; all in the index"
                  f" {('%.2f s' % created) if created is not None else 'not within 300 s'} after the last write;"
                  f" all gone {('%.2f s' % removed) if removed is not None else 'not within 300 s'}"
                  f" after the last removal")
            summary("search during the burst", latencies)
            if latencies:
                print(f"  worst search during the burst {max(latencies) * 1000:.1f} ms against the idle median"
                      f" {statistics.median(baseline) * 1000:.1f} ms"
                      f" ({'<=' if max(latencies) <= 0.05 else '>'} 50 ms target)")
        finally:
            serve.stop()


if __name__ == "__main__":
    main()
