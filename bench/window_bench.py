#!/usr/bin/env python3
"""The window and serve mode: start-up, memory and the round trip of a small command.

    python3 bench/window_bench.py --corvina build/corvina

(a) serve mode: the round trip of `dashboard_stats` over one kept-alive HTTP connection,
    beside the round trip of a GET of the same server's style sheet (the baseline: the HTTP
    path without a command);
(b) the window under Xvfb + openbox, started through WebKitWebDriver: the time from the
    program's start (its start time in /proc) to the page's first paint (the page's own paint
    timing), the memory of the program and its WebKit
    processes (PSS), and the round trip of `dashboard_stats` through the command bridge.
Goals: first paint at most 0.5 s; a small command's round trip under 2 ms in serve mode.
"""
import argparse
import http.client
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from desktop import Desktop, free_port, wait_for  # noqa: E402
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


def process_start(pid):
    """When the process started, in seconds since the epoch (to a clock tick)."""
    with open(f"/proc/{pid}/stat") as stat:
        ticks = int(stat.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/stat") as system:
        boot = next(int(line.split()[1]) for line in system if line.startswith("btime"))
    return boot + ticks / os.sysconf("SC_CLK_TCK")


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

FIRST_PAINT = """
const paints = performance.getEntriesByType('paint');
const first = paints.find((p) => p.name === 'first-paint') || paints[0];
return first ? performance.timeOrigin + first.startTime : null;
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
            wait_for(lambda: session.execute(FIRST_PAINT), 30, "the first paint")
            app = find_corvina(driver.pid)
            first_paint = session.execute(FIRST_PAINT) / 1000.0 - process_start(app)
            time.sleep(2)
            memory = sum(pss_kb(pid) for pid in process_tree(app)) if app else 0
            bridge_ms = session.execute_async(BRIDGE_ROUNDS)
            return first_paint, memory, bridge_ms
        finally:
            session.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvina", default="build/corvina")
    parser.add_argument("--bench-binary", default=None)
    parser.add_argument("--small", action="store_true", help="fewer rounds: shows the bench works")
    args = parser.parse_args()
    global ROUNDS
    if args.small:
        ROUNDS = 30
    corvina = os.path.abspath(args.corvina)

    command, static = serve_round_trip(corvina)
    print(f"{'figure':<48} {'value':>12} {'baseline':>12} {'ratio':>7}")
    print(f"{'serve: dashboard_stats round trip (median)':<48} {command * 1000:>9.3f} ms "
          f"{static * 1000:>9.3f} ms {command / static:>6.2f}x   goal < 2 ms")
    first_paint, memory_kb, bridge_ms = window_figures(corvina)
    print(f"{'window: process start to first paint':<48} {first_paint * 1000:>9.0f} ms "
          f"{'':>12} {'':>7}   goal <= 500 ms")
    print(f"{'window: memory, program + WebKit processes (PSS)':<48} {memory_kb / 1024:>8.1f} MiB")
    print(f"{'window: dashboard_stats through the bridge':<48} {bridge_ms:>9.3f} ms")


if __name__ == "__main__":
    main()
