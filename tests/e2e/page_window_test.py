"""The page's first steps in the real window: start-up, add a folder through the native
picker, search, reveal. The full journey runs in chromium (ui/e2e/run.mjs); this checks that
the same page works over the window's bridge.

Usage: page_window_test.py CORVINA_EXECUTABLE SCREENSHOT_DIR
"""
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop import Desktop, wait_for  # noqa: E402
from webdriver import Session  # noqa: E402
from window_test import start_driver  # noqa: E402

EXECUTABLE = None
SCREENSHOTS = None

CLICK = """
const [label, index] = arguments;
const buttons = [...document.querySelectorAll('button')].filter(
  (b) => b.textContent.trim() === label || b.getAttribute('aria-label') === label);
if (buttons.length <= (index || 0)) return false;
buttons[index || 0].click();
return true;
"""
NOTICE = "const n = document.querySelector('.notice'); return n ? [n.className, n.innerText] : null;"
BODY = "return document.body.innerText;"
# After a search: which element has the focus, where the first result row is, the inner size.
IN_VIEW = """
const first = document.querySelector('.results-body .result-row');
if (!first) return null;
const r = first.getBoundingClientRect();
return [document.activeElement ? document.activeElement.id : '', r.top, r.bottom,
        window.innerWidth, window.innerHeight];
"""


def make_tree(root):
    # No sub-folders: in the picker, Return on a typed folder opens it, and a second Return
    # would otherwise choose its first sub-folder instead of the folder itself.
    for rel in ("Drainage Estimate.xlsx", "Final Report.docx", "notes.txt"):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(b"x" * 100)


class PageInWindowTest(unittest.TestCase):
    @staticmethod
    def add_through_picker(desktop, session, tree):
        if not session.execute(CLICK, "Add folder"):
            return False
        wait_for(lambda: "Choose a folder to scan" in desktop.window_names(), 30, "the folder picker")
        desktop.press("Choose a folder to scan", "ctrl+l")
        time.sleep(1)  # the location field opens after the key; typing earlier is lost
        subprocess.run(["xdotool", "type", "--delay", "20", tree],
                       env=desktop.env, capture_output=True, timeout=60)
        for _ in range(3):
            subprocess.run(["xdotool", "key", "Return"], env=desktop.env,
                           capture_output=True, timeout=30)
            time.sleep(1.5)
            if "Choose a folder to scan" not in desktop.window_names():
                break
        else:
            if desktop.find_window("Choose a folder to scan"):
                desktop.press("Choose a folder to scan", "Escape")
            time.sleep(1)
            return False
        try:
            wait_for(lambda: (session.execute(NOTICE) or ["", ""])[1].startswith("Folder added."),
                     10, "the folder to be added")
            return True
        except TimeoutError:
            return False

    def assert_first_row_in_view(self, session, width, height):
        wait_for(lambda: (session.execute(IN_VIEW) or [""])[0] == "results-title", 60,
                 "the results heading to take the focus")
        focused, top, bottom, inner_width, inner_height = session.execute(IN_VIEW)
        self.assertEqual([inner_width, inner_height], [width, height])
        self.assertTrue(0 <= top and bottom <= inner_height,
                        f"first row at {top}-{bottom} of {inner_height} at {width} x {height}")

    def test_first_steps(self):
        with Desktop() as desktop, tempfile.TemporaryDirectory(prefix="corvina-page-") as tmp:
            data = os.path.join(tmp, "data")
            tree = os.path.join(tmp, "Office")
            make_tree(tree)
            # Reveal without a session bus goes to xdg-open; a stub records what it was given.
            stub_dir = os.path.join(tmp, "bin")
            os.makedirs(stub_dir)
            log = os.path.join(tmp, "reveal.log")
            stub = os.path.join(stub_dir, "xdg-open")
            with open(stub, "w") as out:
                out.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{log}'\n")
            os.chmod(stub, stat.S_IRWXU)
            desktop.env["PATH"] = stub_dir + os.pathsep + desktop.env["PATH"]
            desktop.env["CORVINA_API_BASE_URL"] = ""
            desktop.env.pop("OPENAI_API_KEY", None)

            port, _ = start_driver(desktop)
            session = Session(port, {"webkitgtk:browserOptions": {
                "binary": EXECUTABLE, "args": ["--automation", "--data-dir", data]}})
            try:
                # Start-up: empty lists, zero counts, no notice.
                wait_for(lambda: "Add at least one folder before checking for files."
                         in session.execute(BODY), 30, "the page to start")
                wait_for(lambda: "Corvina is getting ready" not in session.execute(BODY), 30,
                         "start-up to end")
                self.assertIsNone(session.execute(NOTICE))

                # Add folder: the native picker, answered by typing the path. Keys sent while
                # the picker is still settling can be lost on a busy machine: try again then.
                for _attempt in range(3):
                    if self.add_through_picker(desktop, session, tree):
                        break
                else:
                    self.fail(f"no folder added; notice {session.execute(NOTICE)}")
                self.assertIn(tree, session.execute(
                    "return [...document.querySelectorAll('.chip [title]')].map(e => e.title);"))

                # Search with blank fields: every file, no AI needed.
                self.assertTrue(session.execute(CLICK, "Find best matches"))
                wait_for(lambda: "Best matches" in session.execute(BODY), 60, "the search")
                self.assertRegex((session.execute(NOTICE) or ["", ""])[1],
                                 r"^Found \d+ likely matches\.")
                os.makedirs(SCREENSHOTS, exist_ok=True)
                desktop.screenshot("^Corvina$", os.path.join(SCREENSHOTS, "window-find-files.png"))

                # The results come into view with their heading focused, at the window's
                # default size and at 1000 x 700.
                self.assert_first_row_in_view(session, 1240, 820)
                session.set_window_rect(1000, 700)
                try:
                    wait_for(lambda: (session.execute(IN_VIEW) or [0] * 5)[3:] == [1000, 700],
                             10, "the window to take 1000 x 700")
                    # From the top of the page, with the focus away from the heading, so that
                    # only the new search can bring the rows back into view.
                    session.execute("document.activeElement.blur(); window.scrollTo(0, 0);")
                    self.assertTrue(session.execute(CLICK, "Find best matches"))
                    self.assert_first_row_in_view(session, 1000, 700)
                    desktop.screenshot("^Corvina$",
                                       os.path.join(SCREENSHOTS, "window-results-1000x700.png"))
                finally:
                    session.set_window_rect(1240, 820)

                # Reveal: no error notice, and the desktop was asked to show the folder.
                self.assertTrue(session.execute(CLICK, "Reveal in folder"))
                wait_for(lambda: os.path.exists(log), 15, "the reveal helper")
                notice = session.execute(NOTICE)
                self.assertFalse(notice and "notice-error" in notice[0], notice)
                with open(log) as recorded:
                    self.assertIn(tree, recorded.read())
            finally:
                session.close()


if __name__ == "__main__":
    EXECUTABLE = os.path.abspath(sys.argv[1])
    SCREENSHOTS = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
