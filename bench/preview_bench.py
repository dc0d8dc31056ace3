"""The preview's pictures through serve mode: `get_file_preview` round trips for A4 PDFs and
photos made fresh (the sandboxed reader draws them), then from the process's memory, then
from the shared thumbnail cache in a new process (as after a restart, or when a file manager
made them), beside the same pictures made by Debian's own tools (pdftoppm, and
gdk-pixbuf-thumbnailer) and beside a command that does no work (`dashboard_stats`).

Goals: a fresh A4 first page <= 150 ms median, a cached picture <= 10 ms median.
"""
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from common import bench_arguments, run, timed, work_folder, corvina_call  # noqa: E402

A4 = (595, 842)
WORDS = ("culvert headwall scour outlet pavement drainage pit kerb channel abutment pier "
         "bearing deck slab pile cap geotech borehole groundwater levels survey chainage").split()


def make_pdf(path, number):
    """An A4 report page: a title block, 45 lines of text and a framed sketch of lines."""
    def esc(text):
        return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
    title = f"Inspection report {number:03d} (C-{100 + number})"
    ops = ["0.2 0.4 0.6 rg 40 770 515 40 re f",
           f"BT /F1 18 Tf 1 1 1 rg 52 784 Td ({esc(title)}) Tj ET"]
    for line in range(45):
        words = " ".join(WORDS[(number + line * 7 + k) % len(WORDS)] for k in range(12))
        ops.append(f"BT /F1 10 Tf 0 0 0 rg 52 {750 - 12 * line} Td ({esc(words)}) Tj ET")
    ops.append("0 0 0 RG 1 w 52 60 491 130 re S")
    for k in range(20):
        ops.append(f"{60 + 24 * k} 70 m {70 + 22 * k} 180 l S")
    content = "\n".join(ops)
    objects = [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {A4[0]} {A4[1]}] "
        "/Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
        f"<< /Length {len(content)} >>\nstream\n{content}\nendstream",
        f"<< /Title ({esc(title)}) /Author (J. Engineer) >>",
    ]
    pdf = "%PDF-1.4\n"
    offsets = []
    for index, body in enumerate(objects):
        offsets.append(len(pdf))
        pdf += f"{index + 1} 0 obj\n{body}\nendobj\n"
    xref = len(pdf)
    pdf += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n"
    pdf += "".join(f"{offset:010d} 00000 n \n" for offset in offsets)
    pdf += (f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R /Info {len(objects)} 0 R >>\n"
            f"startxref\n{xref}\n%%EOF\n")
    with open(path, "w", encoding="latin-1") as out:
        out.write(pdf)


def make_png(path, width, height, number):
    """A photo-sized RGB PNG (sky, field, a road), a little different for each number."""
    rows = []
    for y in range(height):
        if y < height // 2:
            shade = bytes((110 + (y * 90) // height + number % 20, 170, 230))
            rows.append(b"\0" + shade * width)
        else:
            half = int((y - height / 2) * 0.4)
            left = width // 2 - half
            rows.append(b"\0" + bytes((70, 150, 60)) * left + bytes((90, 90, 95)) * (2 * half)
                        + bytes((70, 150, 60)) * (width - left - 2 * half))
    raw = zlib.compress(b"".join(rows), 6)

    def chunk(kind, data):
        body = kind + data
        return len(data).to_bytes(4, "big") + body + zlib.crc32(body).to_bytes(4, "big")
    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes((8, 2, 0, 0, 0))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


class Serve:
    """`corvina serve` on a free port with its own thumbnail cache; one kept-alive connection."""

    def __init__(self, corvina, data_dir, cache_home):
        env = dict(os.environ, XDG_CACHE_HOME=cache_home)
        self.proc = subprocess.Popen([corvina, "serve", "--port", "0", "--data-dir", data_dir],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        url = self.proc.stdout.readline().strip().rsplit(" ", 1)[-1]
        self.port = int(url.split(":")[2].split("/")[0])
        self.token = url.split("#token=")[1]
        self.connection = http.client.HTTPConnection("127.0.0.1", self.port)

    def call(self, command, args):
        start = time.perf_counter()
        self.connection.request("POST", f"/api/{command}", body=json.dumps(args), headers={
            "X-Corvina-Token": self.token, "Content-Type": "application/json",
            "Host": f"127.0.0.1:{self.port}"})
        response = self.connection.getresponse()
        body = response.read()
        elapsed = time.perf_counter() - start
        if response.status != 200:
            sys.exit(f"serve: {command} answered {response.status}: {body[:300]!r}")
        return elapsed, json.loads(body)

    def close(self):
        self.connection.close()
        self.proc.terminate()
        self.proc.wait()


def previews(serve, paths):
    times, answers = [], []
    for path in paths:
        elapsed, answer = serve.call("get_file_preview", {"path": path})
        times.append(elapsed)
        answers.append(answer)
    return times, answers


def tool_times(commands):
    return [timed(command)[0] for command in commands]


def line(label, times, baseline_label, baseline, goal_ms=None):
    median = statistics.median(times)
    ok = goal_ms is None or median * 1000 <= goal_ms
    goal = "" if goal_ms is None else f"{'<=' if ok else '>'} {goal_ms:.0f} ms"
    ratio = median / baseline if baseline > 0 else float("inf")
    print(f"{label:<46} {median * 1000:>8.1f} {max(times) * 1000:>8.1f} {baseline * 1000:>8.1f} "
          f"{ratio:>7.2f}x  {goal:<10} {baseline_label}")
    return ok


def main():
    args = bench_arguments(__doc__).parse_args()
    count = 6 if args.small else 40
    with work_folder(args, "corvina-preview-bench-") as work:
        tree = os.path.join(work, "Office", "Job 21045")
        os.makedirs(tree, exist_ok=True)
        pdfs = [os.path.join(tree, f"Inspection report {n:03d}.pdf") for n in range(count)]
        photos = [os.path.join(tree, f"Site photo {n:03d}.png") for n in range(count)]
        for n, path in enumerate(pdfs):
            make_pdf(path, n)
        for n, path in enumerate(photos):
            make_png(path, 1600, 1200, n)
        data_dir = os.path.join(work, "data")
        shutil.rmtree(data_dir, ignore_errors=True)
        run(corvina_call(args.corvina, data_dir, "add_scan_root", {"path": os.path.join(work, "Office")}))
        run([args.corvina, "index", "--names-only", "--data-dir", data_dir])
        cache_home = os.path.join(work, "cache")
        shutil.rmtree(cache_home, ignore_errors=True)
        os.makedirs(cache_home)

        serve = Serve(args.corvina, data_dir, cache_home)
        try:
            idle = [serve.call("dashboard_stats", {})[0] for _ in range(count + 1)][1:]
            fresh_pdf, answers = previews(serve, pdfs)
            missing = [a["path"] for a in answers if not a.get("thumbnail")]
            if missing:
                sys.exit(f"no picture for {missing[:3]}: {answers[0].get('thumbnail_reason')}")
            fresh_photo, _ = previews(serve, photos)
            memory_pdf, _ = previews(serve, pdfs)
        finally:
            serve.close()
        # A new process: nothing in memory, every picture in the shared cache.
        serve = Serve(args.corvina, data_dir, cache_home)
        try:
            serve.call("dashboard_stats", {})
            cached_pdf, answers = previews(serve, pdfs)
            cached_photo, _ = previews(serve, photos)
        finally:
            serve.close()
        stored = len(os.listdir(os.path.join(cache_home, "thumbnails", "large")))

        out = os.path.join(work, "tool-out")
        os.makedirs(out, exist_ok=True)
        pdftoppm = tool_times([["pdftoppm", "-png", "-singlefile", "-f", "1", "-l", "1",
                                "-scale-to", "256", path, os.path.join(out, "p")] for path in pdfs])
        pixbuf = tool_times([["gdk-pixbuf-thumbnailer", "-s", "256", path, os.path.join(out, "i.png")]
                             for path in photos])

        base_idle = statistics.median(idle)
        print(f"{count} A4 PDFs and {count} 1600x1200 PNG photos through corvina serve "
              f"(one kept-alive connection); {stored} pictures stored in the shared cache")
        print(f"{'preview':<46} {'median':>8} {'worst':>8} {'baseline':>8} {'ratio':>8}  {'goal':<10} baseline")
        print(f"{'':<46} {'ms':>8} {'ms':>8} {'ms':>8}")
        ok = line("PDF first page, made fresh (reader, A4)", fresh_pdf, "pdftoppm -scale-to 256, per file",
                  statistics.median(pdftoppm), 150)
        line("photo, made fresh (reader, 1600x1200)", fresh_photo, "gdk-pixbuf-thumbnailer -s 256, per file",
             statistics.median(pixbuf))
        ok &= line("PDF again, same process (memory)", memory_pdf, "dashboard_stats round trip", base_idle, 10)
        ok &= line("PDF, new process (shared thumbnail cache)", cached_pdf, "dashboard_stats round trip",
                   base_idle, 10)
        ok &= line("photo, new process (shared thumbnail cache)", cached_photo, "dashboard_stats round trip",
                   base_idle, 10)
        print(f"first fresh PDF (starts the reader): {fresh_pdf[0] * 1000:.1f} ms")
        sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
