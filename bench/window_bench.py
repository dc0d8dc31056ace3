#!/usr/bin/env python3
"""The window and serve mode: start-up, memory and the round trip of a small command.

    python3 bench/window_bench.py --corvina build/corvina [--runs 7] [--files 200000]

(a) serve mode: the round trip of `dashboard_stats` over one kept-alive HTTP connection,
    beside the round trip of a GET of the same server's style sheet (the baseline: the HTTP
    path without a command);
(b) the window's first paint under Xvfb + openbox, beside the floor: corvina_window_floor, the
    least WebKitGTK 4.1 program showing a one-line page, built beside corvina. Both are timed
    the same way in the same run, alternately: the launcher reads CLOCK_MONOTONIC just before
    it starts the program, and the program writes the CLOCK_MONOTONIC time at which its page
    said that its first frame was drawn ("first paint: monotonic N ns" on standard error;
    corvina when CORVINA_REPORT_FIRST_PAINT is set). Corvina is started as a user starts it
    (`corvina`, which replaces itself with corvina-window), once on an empty index and once on
    an index of --files files built by `corvina index` over bench/common.py's office tree.
    Goal: the median at most 1.25x the floor's, with either index;
(c) the window started through WebKitWebDriver: the memory of the program and its WebKit
    processes (PSS), and the round trip of `dashboard_stats` through the command bridge.
Goal: a small command's round trip under 2 ms in serve mode.
"""
import argparse
import http.client
import os
import queue
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(__file__))
from common import index_tree, make_tree, run  # noqa: E402
from desktop import Desktop, free_port, stop_process, wait_for  # noqa: E402
from webdriver import Session  # noqa: E402

ROUNDS = 300


def serve_round_trip(corvina):
    with tempfile.TemporaryDirectory() as data:
        server = subprocess.Popen([corvina, "serve", "--port", "0", "--data-dir", data],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            banner = server.stdout.readline()
            match = re.search(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)", banner)
            port, token = int(match[1]), match[2]
            connection = http.client.HTTPConnection("127.0.0.1", port)
            page = None

            def timed(method, path, body=None, headers=None):
                nonlocal connection
                start = time.perf_counter()
                connection.request(method, path, body=body, headers=headers or {})
                response = connection.getresponse()
                response.read()
                elapsed = time.perf_counter() - start
                if response.getheader("Connection", "").lower() == "close" or response.will_close:
                    connection.close()
                    connection = http.client.HTTPConnection("127.0.0.1", port)
                return elapsed

            connection.request("GET", "/")
            page = connection.getresponse().read().decode()
            style = re.search(r'href="\.?/?([^"]+\.css)"', page)
            static_path = "/" + style[1] if style else "/"
            headers = {"X-Corvina-Token": token, "Content-Type": "application/json"}
            commands = [timed("POST", "/api/dashboard_stats", "{}", headers) for _ in range(ROUNDS)]
            statics = [timed("GET", static_path) for _ in range(ROUNDS)]
            return statistics.median(commands), statistics.median(statics)
        finally:
            server.terminate()
            server.wait()


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def find_corvina(driver_pid):
    for pid in process_tree(driver_pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if b"--automation" in cmdline.read():
                    return pid
        except OSError:
            pass
    return None


BRIDGE_ROUNDS = """
const done = arguments[0];
(async () => {
  const times = [];
  for (let i = 0; i < 200; i++) {
    const start = performance.now();
    await window.corvinaShell.invoke('dashboard_stats', {});
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  done(times[Math.floor(times.length / 2)]);
})();
"""

def window_figures(corvina):
    with Desktop() as desktop, tempfile.TemporaryDirectory() as data:
        port = free_port()
        driver = desktop.start(["WebKitWebDriver", f"--port={port}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        session = Session(port, {"webkitgtk:browserOptions": {
            "binary": corvina, "args": ["--automation", "--data-dir", data]}})
        try:
            wait_for(lambda: session.execute("return document.readyState") == "complete", 30,
                     "the page to load")
            app = find_corvina(driver.pid)
            time.sleep(2)
            memory = sum(pss_kb(pid) for pid in process_tree(app)) if app else 0
            bridge_ms = session.execute_async(BRIDGE_ROUNDS)
            return memory, bridge_ms
        finally:
            session.close()


PAINT_LINE = re.compile(r"first paint: monotonic (\d+) ns")


def first_paint(desktop, command, timeout=60):
    """Seconds from just before `command` starts to the first paint it reports; the program
    is then stopped and waited for, so that runs never overlap."""
    env = dict(desktop.env, CORVINA_REPORT_FIRST_PAINT="1")
    reported = queue.Queue()
    started = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)

    def read_reports():
        for line in process.stderr:
            match = PAINT_LINE.search(line)
            if match:
                reported.put(int(match[1]))
        reported.put(None)

    reader = threading.Thread(target=read_reports, daemon=True)
    reader.start()
    try:
        painted = reported.get(timeout=timeout)
    except queue.Empty:
        painted = None
    finally:
        stop_process(process, timeout=60)
        reader.join()
        process.stderr.close()
    if painted is None:
        sys.exit(f"no first paint reported by {' '.join(command)}")
    return (painted - started) / 1e9


def load_average():
    return "/".join(f"{value:.2f}" for value in os.getloadavg())


def big_index(corvina, work, files):
    """A data folder whose index holds the office tree of `files` files, made once per work
    folder by the program itself."""
    tree = os.path.join(work, f"office-{files}")
    data = os.path.join(work, f"data-{files}")
    make_tree(tree, files)
    if not os.path.exists(os.path.join(data, ".indexed")):
        shutil.rmtree(data, ignore_errors=True)
        os.makedirs(data)
        index_tree(corvina, data, tree)
        open(os.path.join(data, ".indexed"), "w").close()
    return data


def paint_figures(corvina, floor, work, files, runs):
    """Each program's first paints, taken in turns: floor, empty index, big index."""
    empty = os.path.join(work, "data-empty")
    os.makedirs(empty, exist_ok=True)
    run([corvina, "call", "--data-dir", empty, "list_scan_roots", "{}"])  # the database exists
    big = big_index(corvina, work, files)
    programs = {
        "floor": [floor],
        "empty": [corvina, "--data-dir", empty],
        "big": [corvina, "--data-dir", big],
    }
    times = {name: [] for name in programs}
    with Desktop() as desktop:
        loads = [load_average()]
        for name, command in programs.items():  # once each to warm the page cache
            first_paint(desktop, command)
        for _ in range(runs):
            for name, command in programs.items():
                times[name].append(first_paint(desktop, command))
        loads.append(load_average())
    return times, loads


def paint_table(times, files, loads):
    floor = statistics.median(times["floor"])
    print(f"{'first paint (s)':<34} {'median':>7} {'min':>7} {'max':>7} {'runs':>5} "
          f"{'median/floor':>13}")
    labels = {"floor": "floor: minimal WebKitGTK page", "empty": "corvina, empty index",
              "big": f"corvina, index of {files:,} files"}
    met = True
    for name, label in labels.items():
        values = times[name]
        median = statistics.median(values)
        ratio = median / floor
        goal = ""
        if name != "floor":
            ok = ratio <= 1.25
            met = met and ok
            goal = f"  {'<=' if ok else '>'}1.25x"
        print(f"{label:<34} {median:>7.3f} {min(values):>7.3f} {max(values):>7.3f} "
              f"{len(values):>5} {ratio:>12.2f}x{goal}")
    print(f"load average (1/5/15 min) at start {loads[0]}, at end {loads[1]}")
    return met


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvina", default="build/corvina")
    parser.add_argument("--floor", default=None,
                        help="the floor program (default: corvina_window_floor beside corvina)")
    parser.add_argument("--bench-binary", default=None)
    parser.add_argument("--runs", type=int, default=7, help="first paints per program")
    parser.add_argument("--files", type=int, default=200_000, help="files in the big index")
    parser.add_argument("--work", default=None,
                        help="folder for the tree and data, kept between runs (default: temp)")
    parser.add_argument("--only-paint", action="store_true", help="only the first paints")
    parser.add_argument("--small", action="store_true", help="fewer rounds: shows the bench works")
    args = parser.parse_args()
    global ROUNDS
    if args.small:
        ROUNDS = 30
        args.runs = min(args.runs, 3)
        args.files = min(args.files, 2_000)
    corvina = os.path.abspath(args.corvina)
    floor = os.path.abspath(args.floor or os.path.join(os.path.dirname(corvina),
                                                       "corvina_window_floor"))

    if not args.only_paint:
        command, static = serve_round_trip(corvina)
        print(f"{'figure':<48} {'value':>12} {'baseline':>12} {'ratio':>7}")
        print(f"{'serve: dashboard_stats round trip (median)':<48} {command * 1000:>9.3f} ms "
              f"{static * 1000:>9.3f} ms {command / static:>6.2f}x   goal < 2 ms")
    if args.work:
        os.makedirs(args.work, exist_ok=True)
        times, loads = paint_figures(corvina, floor, args.work, args.files, args.runs)
    else:
        with tempfile.TemporaryDirectory(prefix="corvina-window-bench-") as work:
            times, loads = paint_figures(corvina, floor, work, args.files, args.runs)
    paint_table(times, args.files, loads)
    if not args.only_paint:
        memory_kb, bridge_ms = window_figures(corvina)
        print(f"{'window: memory, program + WebKit processes (PSS)':<48} "
              f"{memory_kb / 1024:>8.1f} MiB")
        print(f"{'window: dashboard_stats through the bridge':<48} {bridge_ms:>9.3f} ms")


if __name__ == "__main__":
    main()
