"""The real window under Xvfb + openbox, driven by WebKitWebDriver.

Usage: window_test.py CORVINA_EXECUTABLE SCREENSHOT_DIR
"""
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from desktop import Desktop, free_port, wait_for  # noqa: E402
from webdriver import Session, WebDriverError  # noqa: E402

EXECUTABLE = None
SCREENSHOTS = None

INNER_SIZE = "return [window.innerWidth, window.innerHeight];"
INVOKE = """
const [cmd, args, done] = arguments;
window.corvinaShell.invoke(cmd, args).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, isError: error instanceof Error, message: error.message }));
"""


def start_driver(desktop):
    port = free_port()
    driver = desktop.start(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    def ready():
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=2) as response:
                return json.loads(response.read())["value"]["ready"]
        except Exception:
            return False

    wait_for(ready, 20, "WebKitWebDriver")
    return port, driver


def capabilities(data_dir, automation=True):
    args = ["--data-dir", data_dir]
    if automation:
        args.insert(0, "--automation")
    return {"webkitgtk:browserOptions": {"binary": EXECUTABLE, "args": args}}


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop().__enter__()
        cls.data = tempfile.TemporaryDirectory(prefix="corvina-window-")
        # The desktop's opener is a stand-in that takes everything: what Reveal and Open hand
        # on must not depend on (or start) the applications of the machine running the test.
        cls.bin = tempfile.TemporaryDirectory(prefix="corvina-window-bin-")
        opener = os.path.join(cls.bin.name, "gio")
        with open(opener, "w") as out:
            out.write("#!/bin/sh\nexit 0\n")
        os.chmod(opener, 0o700)
        cls.desktop.env["PATH"] = cls.bin.name + os.pathsep + cls.desktop.env["PATH"]
        cls.driver_port, _ = start_driver(cls.desktop)
        cls.session = Session(cls.driver_port, capabilities(cls.data.name))
        wait_for(lambda: cls.session.execute("return document.readyState") == "complete", 30,
                 "the page to load")

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.desktop.__exit__(None, None, None)
        cls.data.cleanup()
        cls.bin.cleanup()

    def test_identity_size_and_minimum(self):
        self.assertEqual(self.session.title(), "Corvina")
        self.assertTrue(self.session.url().startswith("corvina://app/"), self.session.url())
        self.assertEqual(self.session.execute(INNER_SIZE), [1240, 820])
        self.assertIn('"Corvina"', self.desktop.window_names())
        try:
            self.session.set_window_rect(700, 500)
            wait_for(lambda: self.session.execute(INNER_SIZE) == [980, 680], 10,
                     "the window to stop at its minimum size")
            self.assertEqual(self.session.execute(INNER_SIZE), [980, 680])
        finally:
            self.session.set_window_rect(1240, 820)

    def test_bridge_round_trip(self):
        cases = [
            ("a result", "list_scan_roots", {}, {"ok": True, "value": []}),
            ("null for an empty answer", "reveal_file", {"path": "/no/such/file.pdf"},
             {"ok": True, "value": None}),
            ("a failure is an Error with exactly the message", "Nope", {},
             {"ok": False, "isError": True, "message": "Command Nope not found"}),
            ("argument errors keep their text", "remove_scan_root", {"id": "1"},
             {"ok": False, "isError": True,
              "message": "invalid args `id` for command `remove_scan_root`: "
                         "invalid type: string \"1\", expected i64"}),
        ]
        for name, command, args, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.session.execute_async(INVOKE, command, args), expected)

    def test_bridge_object_cannot_be_replaced(self):
        replaced = self.session.execute(
            "try { window.corvinaShell = null; } catch (e) {} "
            "return typeof window.corvinaShell.invoke === 'function';")
        self.assertTrue(replaced)

    def test_zz_folder_picker_opens_the_native_dialog_and_a_cancel_answers_null(self):
        self.session.execute(
            "window.__picked = 'pending';"
            "window.corvinaShell.pickFolder().then((path) => { window.__picked = path; });"
            "return true;")
        wait_for(lambda: "Choose a folder to scan" in self.desktop.window_names(), 30,
                 "the folder picker")
        self.desktop.press("Choose a folder to scan", "Escape")
        wait_for(lambda: self.session.execute("return window.__picked") != "pending", 30,
                 "the picker's answer")
        self.assertIsNone(self.session.execute("return window.__picked"))

    def test_content_policy_refuses_inline_script(self):
        ran = self.session.execute(
            "const s = document.createElement('script');"
            "s.textContent = 'window.__inlineRan = true;';"
            "document.head.appendChild(s);"
            "return window.__inlineRan === true;")
        self.assertFalse(ran)

    def test_unknown_path_serves_main_page_and_outside_pages_are_refused(self):
        self.session.navigate("corvina://app/projects/deep/link")
        wait_for(lambda: self.session.execute("return document.readyState") == "complete", 15,
                 "the deep link to load")
        self.assertEqual(self.session.title(), "Corvina")
        self.assertIn("corvina://app/projects/deep/link", self.session.url())
        self.session.execute("window.location.href = 'https://example.invalid/'; return true;")
        time.sleep(1)
        self.assertTrue(self.session.url().startswith("corvina://app/"), self.session.url())
        self.session.navigate("corvina://app/index.html")

    def test_screenshot(self):
        # The whole window as the display shows it, frame included.
        os.makedirs(SCREENSHOTS, exist_ok=True)
        path = os.path.join(SCREENSHOTS, "window.png")
        time.sleep(1)
        self.desktop.screenshot("^Corvina$", path)
        with open(path, "rb") as shot:
            self.assertEqual(shot.read(8), b"\x89PNG\r\n\x1a\n")


def call(data_dir, command, args):
    done = subprocess.run([EXECUTABLE, "call", "--data-dir", data_dir, command, json.dumps(args)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


class FirstPaintTest(unittest.TestCase):
    def test_reports_its_first_paint_then_indexes_in_the_background(self):
        with Desktop() as desktop, tempfile.TemporaryDirectory() as data, \
                tempfile.TemporaryDirectory() as tree:
            for job in ("Job 1", "Job 2"):
                os.makedirs(os.path.join(tree, job))
                for name in ("plan.pdf", "calcs.xlsx"):
                    open(os.path.join(tree, job, name), "w").close()
            call(data, "add_scan_root", {"path": tree})
            self.assertEqual(call(data, "dashboard_stats", {})["file_count"], 0)

            started = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            window = desktop.start([EXECUTABLE, "--data-dir", data],
                                   env=dict(desktop.env, CORVINA_REPORT_FIRST_PAINT="1"),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            reports = queue.Queue()
            reader = threading.Thread(target=lambda: [reports.put(line) for line in window.stderr],
                                      daemon=True)
            reader.start()
            painted = None
            while painted is None:
                line = reports.get(timeout=60)  # the window reports, or the test fails
                found = re.match(r"first paint: monotonic (\d+) ns$", line)
                painted = int(found[1]) if found else None
            self.assertGreater(painted, started)
            self.assertIsNotNone(desktop.find_window("^Corvina$"))
            # The background index starts once the page has painted and fills the index.
            wait_for(lambda: call(data, "dashboard_stats", {})["file_count"] == 4, 60,
                     "the background index to record the folder's files")
            window.terminate()
            self.assertEqual(window.wait(timeout=60), 0)
            reader.join()
            window.stderr.close()


class WithoutAutomationTest(unittest.TestCase):
    def test_driver_cannot_take_the_window_without_the_flag(self):
        with Desktop() as desktop, tempfile.TemporaryDirectory() as data:
            port, _ = start_driver(desktop)
            # The driver waits in vain for the window to accept automation: an error or no
            # answer at all, never a session.
            with self.assertRaises((WebDriverError, TimeoutError)):
                Session(port, capabilities(data, automation=False), timeout=45)


if __name__ == "__main__":
    EXECUTABLE = os.path.abspath(sys.argv[1])
    SCREENSHOTS = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
