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
import zlib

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
# What adding a folder said, beside the Add folder button.
FOLDER_NOTE = "const n = document.querySelector('.folder-note'); return n ? [n.className, n.innerText] : null;"
# What a search said, beside its results.
OUTCOME = "const n = document.querySelector('.outcome'); return n ? [n.className, n.innerText] : null;"
# What an action on a row said, on that row.
ROW_FEEDBACK = "const n = document.querySelector('.row-feedback'); return n ? [n.className, n.innerText] : null;"
ROW_EVENT = """
const [name, type] = arguments;
const row = [...document.querySelectorAll('.results-body [role=row]')].find(
  (r) => r.getAttribute('aria-label') === name);
if (!row) return false;
const box = row.getBoundingClientRect();
row.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, button: type === 'contextmenu' ? 2 : 0,
  clientX: box.left + 20, clientY: box.top + 10}));
return true;
"""
CENTER = """
const element = document.querySelector(arguments[0]);
element.scrollIntoView({block: 'center'});
const r = element.getBoundingClientRect();
return [Math.round(r.left + Math.min(r.width / 2, 60)), Math.round(r.top + r.height / 2)];
"""
MENU = "const m = document.querySelector('[role=menu]'); return m ? m.innerText : null;"
BODY = "return document.body.innerText;"
# A card, the local rules' "nothing found" notice, or an error: whichever answer came.
# Types into the Keywords field as a person would: the value through the input's own setter,
# then the event React listens for.
SET_KEYWORDS = """
const input = [...document.querySelectorAll('label.field')]
  .find((l) => l.querySelector('.field-label')?.textContent === 'Keywords')?.querySelector('input');
if (!input) return false;
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
input.dispatchEvent(new Event('input', { bubbles: true }));
return true;
"""
INSIDE_ROWS = """
return [...document.querySelectorAll('.inside-results .result-row, .results-panel .result-row')]
  .filter((r) => r.querySelector('.passage'))
  .map((r) => [r.querySelector('.cell-name').innerText, r.querySelector('.passage').innerText,
               [...r.querySelectorAll('.passage mark')].map((m) => m.textContent),
               r.querySelectorAll('.passage script, .passage img').length]);
"""
LOCAL_RULES_ANSWERED = """
const n = document.querySelector('.notice');
return document.querySelector('.suggestion-card') !== null ||
  (n !== null && (n.className.includes('notice-error') || n.innerText.includes('Local rules')));
"""
# Calls the bridge directly; answers [kind, message, code] of the rejection.
INVOKE_FAILURE = """
const [cmd, args, done] = arguments;
window.corvinaShell.invoke(cmd, args).then(
  () => done(null),
  (e) => done([e instanceof Error ? 'Error' : typeof e, e.message, e.code === undefined ? null : e.code]));
"""


def clipboard_text(desktop):
    """The desktop clipboard's text, read as another program would."""
    read = subprocess.run(
        [sys.executable, "-c",
         "import tkinter; r = tkinter.Tk(); r.withdraw(); print(r.clipboard_get(), end='')"],
        env=desktop.env, capture_output=True, text=True, timeout=30)
    return read.stdout


def visible_windows(desktop):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "."],
                           env=desktop.env, capture_output=True, text=True, check=False)
    return set(found.stdout.split())


def right_click(desktop, session, selector):
    """A real right-click on the element: the pointer moved there and button 3 pressed."""
    window = desktop.find_window("^Corvina$")
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=desktop.env,
                              capture_output=True, text=True, check=True).stdout
    origin = dict(line.split("=") for line in geometry.split())
    x, y = session.execute(CENTER, selector)
    subprocess.run(["xdotool", "mousemove", "--sync", str(int(origin["X"]) + x),
                    str(int(origin["Y"]) + y), "click", "3"],
                   env=desktop.env, capture_output=True, timeout=30, check=True)
# After a search: which element has the focus, where the first result row is, the inner size.
IN_VIEW = """
const first = document.querySelector('.results-body .result-row');
if (!first) return null;
const r = first.getBoundingClientRect();
return [document.activeElement ? document.activeElement.id : '', r.top, r.bottom,
        window.innerWidth, window.innerHeight];
"""


PREVIEW = """
const p = document.querySelector('.preview');
if (!p) return null;
const img = p.querySelector('.preview-picture img');
return [p.getAttribute('aria-label'), img ? img.alt : null, img && img.complete ? img.naturalWidth : 0,
        img ? img.naturalHeight : 0];
"""
FOCUSED_ROW = """
const r = document.activeElement;
return r && r.getAttribute('role') === 'row' ? r.getAttribute('aria-label') : null;
"""


def site_plan_pdf():
    """A real one-page A4 PDF with a title block, for the preview to draw."""
    content = ("0.2 0.4 0.6 rg 40 760 515 50 re f\nBT /F1 22 Tf 1 1 1 rg 56 778 Td (Site plan) Tj ET\n"
               "BT /F1 12 Tf 0 0 0 rg 56 720 Td (Culvert under Smith Rd) Tj ET\n0 0 0 RG 2 w 56 120 483 500 re S")
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
               "/Contents 5 0 R >>",
               f"<< /Length {len(content)} >>\nstream\n{content}\nendstream"]
    pdf, offsets = "%PDF-1.4\n", []
    for index, body in enumerate(objects):
        offsets.append(len(pdf))
        pdf += f"{index + 1} 0 obj\n{body}\nendobj\n"
    xref = len(pdf)
    pdf += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n" + "".join(f"{o:010d} 00000 n \n" for o in offsets)
    pdf += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n"
    return pdf.encode("latin-1")


def site_photo_png(width=480, height=320):
    """A real RGB PNG: sky over a field."""
    rows = b"".join(b"\0" + (bytes((120, 170, 230)) if y < height // 2 else bytes((70, 150, 60))) * width
                    for y in range(height))

    def chunk(kind, data):
        return len(data).to_bytes(4, "big") + kind + data + zlib.crc32(kind + data).to_bytes(4, "big")
    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes((8, 2, 0, 0, 0))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def make_tree(root):
    # No sub-folders: in the picker, Return on a typed folder opens it, and a second Return
    # would otherwise choose its first sub-folder instead of the folder itself.
    for rel in ("Drainage Estimate.xlsx", "Final Report.docx", "notes.txt"):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(b"x" * 100)
    # A document whose words are in no name; its text holds markup that must stay text.
    with open(os.path.join(root, "Site diary 14.txt"), "w") as out:
        out.write("Inspection: spalling on pier 2 <script>document.title = 'pwned'</script> "
                  "<img src=x onerror=\"document.title = 'pwned'\"> patch repair agreed.\n")
    # Files the preview can picture.
    with open(os.path.join(root, "Site plan.pdf"), "wb") as out:
        out.write(site_plan_pdf())
    with open(os.path.join(root, "Site photo.png"), "wb") as out:
        out.write(site_photo_png())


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
            wait_for(lambda: (session.execute(FOLDER_NOTE) or ["", ""])[1].startswith("Folder added."),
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
            # Open without a portal, and Reveal without a file manager on the session bus, go
            # to `gio open`; a stub records what it was given.
            stub_dir = os.path.join(tmp, "bin")
            os.makedirs(stub_dir)
            open_log = os.path.join(tmp, "open.log")
            gio = os.path.join(stub_dir, "gio")
            with open(gio, "w") as out:
                out.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{open_log}'\n")
            os.chmod(gio, stat.S_IRWXU)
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
                    self.fail(f"no folder added; note {session.execute(FOLDER_NOTE)}")
                self.assertIn(tree, session.execute(
                    "return [...document.querySelectorAll('.chip [title]')].map(e => e.title);"))

                # Search with blank fields: every file, no AI needed.
                self.assertTrue(session.execute(CLICK, "Find best matches"))
                wait_for(lambda: "Best matches" in session.execute(BODY), 60, "the search")
                wait_for(lambda: session.execute(OUTCOME), 15, "what the search said")
                self.assertRegex(session.execute(OUTCOME)[1], r"^Found \d+ likely match(es)?\.")
                self.assertIsNone(session.execute(NOTICE), "a search says nothing in the bar")
                # The core's order first; newest first is one click away.
                self.assertEqual(session.execute(
                    "return [...document.querySelectorAll('.sort-choice')]"
                    ".map(b => [b.textContent, b.getAttribute('aria-pressed')]);"),
                    [["Best match", "true"], ["Newest first", "false"]])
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

                # Reveal: no error notice, and the desktop was asked to open the folder.
                self.assertTrue(session.execute(CLICK, "Reveal in folder"))
                wait_for(lambda: os.path.exists(open_log), 15, "the reveal helper")
                notice = session.execute(NOTICE)
                self.assertFalse(notice and "notice-error" in notice[0], notice)
                self.assertIsNone(session.execute(ROW_FEEDBACK))
                with open(open_log) as recorded:
                    revealed = recorded.read()
                self.assertTrue(revealed.startswith("open\n"), revealed)
                self.assertIn(tree, revealed)

                # The row menu over the window's bridge: Copy path puts the path on the
                # desktop's clipboard, and a double-click opens the file.
                report = os.path.join(tree, "Final Report.docx")
                self.assertTrue(session.execute(ROW_EVENT, "Final Report.docx", "contextmenu"))
                wait_for(lambda: session.execute(MENU), 10, "the row menu")
                self.assertEqual(session.execute(MENU).split("\n"),
                                 ["Open", "Reveal in folder", "Copy path", "Copy file name"])
                self.assertTrue(session.execute(CLICK, "Copy path"))
                wait_for(lambda: clipboard_text(desktop) == report, 15, "the path on the clipboard")
                # Confirmed on the row it was copied from.
                wait_for(lambda: session.execute(ROW_FEEDBACK), 10, "the confirmation on the row")
                self.assertEqual(session.execute(ROW_FEEDBACK)[1].strip(), "Path copied.")
                self.assertTrue(session.execute(ROW_EVENT, "Final Report.docx", "dblclick"))

                def opened_since_reveal():
                    with open(open_log) as recorded:
                        return recorded.read()[len(revealed):]
                wait_for(opened_since_reveal, 15, "the opener")
                self.assertEqual(opened_since_reveal(), f"open\n{report}\n")

                # Real right-clicks: the web view's own menu never shows, on the page or on a
                # row (where the page's menu shows instead).
                windows = visible_windows(desktop)
                right_click(desktop, session, "h1")
                time.sleep(1.5)
                self.assertEqual(visible_windows(desktop), windows, "a menu window appeared")
                right_click(desktop, session, ".results-body [role=row]")
                try:
                    wait_for(lambda: session.execute(MENU), 10, "the row menu after a right-click")
                except TimeoutError:
                    desktop.screenshot("^Corvina$", os.path.join(SCREENSHOTS, "window-row-menu-missing.png"))
                    raise
                time.sleep(1)
                self.assertEqual(visible_windows(desktop), windows, "a menu window appeared")
                desktop.screenshot("^Corvina$", os.path.join(SCREENSHOTS, "window-row-menu.png"))
                session.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")

                # Words written inside a document find it in a section of its own, the words
                # marked, the file's markup shown as text. The window reads documents in the
                # background after the folder is added: ask again until it has.
                self.assertTrue(session.execute(SET_KEYWORDS, "spalling pier"))

                def found_inside():
                    session.execute(CLICK, "Find best matches")
                    time.sleep(1)
                    return session.execute(INSIDE_ROWS)
                wait_for(found_inside, 60, "the diary to be found by its text")
                [[name, passage, marked, elements]] = session.execute(INSIDE_ROWS)
                self.assertEqual(name.strip(), "Site diary 14.txt")
                self.assertEqual(marked, ["spalling", "pier"])
                self.assertIn("<script>document.title = 'pwned'</script>", passage)
                self.assertEqual(elements, 0)
                self.assertNotEqual(session.execute("return document.title;"), "pwned")
                self.assertIn("Found inside documents", session.execute(BODY))
                desktop.screenshot("^Corvina$", os.path.join(SCREENSHOTS, "window-found-inside.png"))
                # Blank fields again: every file listed by name.
                self.assertTrue(session.execute(SET_KEYWORDS, ""))
                self.assertTrue(session.execute(CLICK, "Find best matches"))
                wait_for(lambda: "Site plan.pdf" in session.execute(BODY)
                         and "Found inside documents" not in session.execute(BODY), 30, "every file again")

                # The preview: real arrow keys in the list select rows; a PDF's first page and
                # an image show beside it, decoded; Escape closes it.
                desktop.press("^Corvina$", "Escape")  # the row menu, if still open
                session.execute("document.querySelector('.results-body [role=row]').focus();")
                for name, alt in (("Site plan.pdf", "First page of Site plan.pdf"),
                                  ("Site photo.png", "Picture of Site photo.png")):
                    desktop.press("^Corvina$", "Home")
                    for _ in range(8):
                        if session.execute(FOCUSED_ROW) == name:
                            break
                        desktop.press("^Corvina$", "Down")
                    self.assertEqual(session.execute(FOCUSED_ROW), name)
                    wait_for(lambda: (session.execute(PREVIEW) or [None, None, 0])[0] == f"Preview of {name}"
                             and session.execute(PREVIEW)[2] > 0, 30, f"the preview of {name}")
                    label, shown_alt, width, height = session.execute(PREVIEW)
                    self.assertEqual(shown_alt, alt)
                    self.assertLessEqual(max(width, height), 256)
                    desktop.screenshot("^Corvina$", os.path.join(
                        SCREENSHOTS, "window-preview-" + ("pdf" if name.endswith(".pdf") else "image") + ".png"))
                desktop.press("^Corvina$", "Escape")
                wait_for(lambda: session.execute(PREVIEW) is None, 10, "the preview to close")

                # A failure's kind crosses the bridge beside its unchanged message: no AI
                # service is configured here, so the bridge's Error carries "ai_unavailable"...
                failure = session.execute_async(INVOKE_FAILURE, "ai_interpret_search",
                                                {"description": "bridge deck"})
                self.assertEqual(failure, ["Error", "AI assistance is not available right now.",
                                           "ai_unavailable"])
                failure = session.execute_async(INVOKE_FAILURE, "Nope", {})
                self.assertEqual(failure, ["Error", "Command Nope not found", None])
                # ...and with no usable AI, Organize offers setting it up and the local rules,
                # which answer over the window's bridge without an error.
                self.assertTrue(session.execute(CLICK, "Organize"))
                self.assertFalse(session.execute(CLICK, "Generate suggestions"))
                wait_for(lambda: "Set up AI" in session.execute(BODY), 15, "the Set up AI button")
                self.assertTrue(session.execute(CLICK, "Use local rules"))
                wait_for(lambda: session.execute(LOCAL_RULES_ANSWERED), 30, "the local rules' answer")
                notice = session.execute(NOTICE)
                self.assertFalse(notice and "notice-error" in notice[0], notice)
            finally:
                session.close()


if __name__ == "__main__":
    EXECUTABLE = os.path.abspath(sys.argv[1])
    SCREENSHOTS = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
