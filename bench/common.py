"""What every benchmark shares: a reproducible office tree to index, the way to run the
program and time it, and its figures beside a baseline.

The tree generator makes a civil-engineering office on disk: project jobs with the usual
sub-folders, revision variants of the same document ("Bridge Deck Design rev3.dwg"),
temporary and partial files, the common user folders, folders a file finder never walks
into (.git, node_modules, Library ...), and with `nasty` names that are not valid UTF-8,
odd characters, deep nesting, link loops, dangling links, unreadable folders and files dated
before 1970. The same arguments always give the same names, sizes and times (relative to
`now`); sizes are sparse, so large files take no disk space.

Every index a bench measures is filled by the program itself (`corvina index` over a
generated tree): no bench writes rows into the database.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

DAY = 86400


EXT_WEIGHTS = [
    ("pdf", 25), ("dwg", 12), ("dxf", 3), ("rvt", 2), ("xlsx", 8), ("xls", 2),
    ("docx", 10), ("doc", 2), ("csv", 3), ("jpg", 12), ("JPG", 3), ("png", 5),
    ("txt", 3), ("msg", 4), ("zip", 2), ("ifc", 1), ("pptx", 1), ("", 1),
]
SUBJECTS = [
    "Bridge Deck", "Retaining Wall", "Drainage", "Stormwater", "Culvert",
    "Pavement", "Site Grading", "Foundation", "Pile Layout", "Abutment",
    "Sewer Main", "Water Main", "Traffic Control", "Erosion Control",
    "Earthworks", "Rebar Schedule", "Steel Connection", "Geotech",
    "Survey", "Road Alignment", "Cross Sections", "Kerb and Channel",
    "Pump Station", "Detention Basin", "Footbridge", "Slab", "Column Grid",
    "Ramp", "Parking Lot", "Lighting", "Résumé", "Straße Entwurf",
    "Σχέδιο Γέφυρας", "Plan Général", "İzmir Köprü",
]
DOC_TYPES = [
    "Design", "Plan", "Report", "Calcs", "Estimate", "Datasheet",
    "Drawing", "Layout", "Details", "Schedule", "Memo", "Markup", "Review",
    "Inspection", "Minutes", "Quote", "Invoice", "Sketch", "Profile",
]
REVISION_SUFFIXES = [
    "", "", "", " rev2", " rev3", "_v2", " v 3", "_final", " final",
    " FINAL", " (copy)", " - Copy", " old", " new", " latest", "_rev_B",
    " (1)", " (2)", "-2024-05-01", " draft",
]
JOB_FOLDERS = [
    "01 Admin", "02 Correspondence", "03 Design/Drawings", "03 Design/Models",
    "04 Calcs", "05 Reports", "06 Site Photos", "07 Survey", "Archive",
    "Superseded", "Markups/From Client",
]
USER_FOLDERS = ["Downloads", "Desktop", "Documents", "Pictures", "Movies", "Music"]
PRUNED = [".git/objects/ab", "node_modules/left-pad", "Library/Caches",
          "AppData/Local/Temp", "target/debug", "$RECYCLE.BIN", ".cache/thumbs"]
TEMP_NAMES = ["~$Drainage Report.docx", "~$Estimate.xlsx", "setup.TMP",
              "render.temp", "survey.zip.crdownload", "video.mp4.part",
              "data.csv.download", "export.tmp"]
def pick_ext(rng):
    total = sum(w for _, w in EXT_WEIGHTS)
    r = rng.uniform(0, total)
    for ext, w in EXT_WEIGHTS:
        r -= w
        if r <= 0:
            return ext
    return "pdf"


def pick_size(rng, ext):
    base = {"dwg": 900_000, "rvt": 60_000_000, "pdf": 400_000, "jpg": 3_000_000,
            "JPG": 3_500_000, "png": 600_000, "zip": 20_000_000, "ifc": 30_000_000}.get(ext, 80_000)
    size = int(rng.lognormvariate(0, 1.1) * base)
    if rng.random() < 0.004:
        size = rng.choice([104_857_600, 104_857_599, 250_000_000, 2_000_000_000])
    return max(0, size)


def pick_mtime(rng, now):
    r = rng.random()
    if r < 0.03:
        return now - rng.randint(0, 20 * 3600)          # today-ish
    if r < 0.06:
        return now - DAY - rng.randint(0, DAY - 1)       # yesterday-ish
    if r < 0.15:
        return now - rng.randint(2 * DAY, 7 * DAY)       # last week
    if r < 0.35:
        return now - rng.randint(8 * DAY, 30 * DAY)      # last month
    return now - rng.randint(31 * DAY, 3 * 365 * DAY)    # older, many stale


def file_name(rng, ext):
    subject = rng.choice(SUBJECTS)
    kind = rng.choice(DOC_TYPES)
    sep = rng.choice([" ", " ", "_", "-"])
    stem = f"{subject}{sep}{kind}".replace(" ", sep) if sep != " " else f"{subject} {kind}"
    if rng.random() < 0.3:
        stem = stem.lower()
    stem += rng.choice(REVISION_SUFFIXES)
    if ext in ("jpg", "JPG") and rng.random() < 0.6:
        stem = f"IMG_{rng.randint(1000, 9999)}"
    return f"{stem}.{ext}" if ext else stem


def make_file(path, size, mtime):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        if size:
            os.ftruncate(fd, size)
    finally:
        os.close(fd)
    os.utime(path, (mtime, mtime))


def unique(path, taken):
    if path not in taken:
        taken.add(path)
        return path
    stem, dot, ext = path.rpartition(".")
    if not dot or "/" in ext:
        stem, ext = path, ""
    n = 2
    while True:
        cand = f"{stem} #{n}.{ext}" if ext else f"{stem} #{n}"
        if cand not in taken:
            taken.add(cand)
            return cand
        n += 1


def build(root, files, seed, now, nasty):
    rng = random.Random(seed)
    taken = set()
    counts = {"files": 0, "temp_files": 0, "pruned_files": 0, "large_files": 0,
              "folders": set(), "nasty": 0}
    jobs = [f"{2019 + i % 6}-{i:03d} {rng.choice(SUBJECTS)} {rng.choice(['Upgrade', 'Renewal', 'Project', 'Works', 'Study'])}"
            for i in range(max(4, files // 900))]
    made = 0
    while made < files:
        r = rng.random()
        if r < 0.72:
            folder = os.path.join("Projects", rng.choice(jobs), rng.choice(JOB_FOLDERS))
            if rng.random() < 0.15:
                folder = os.path.join(folder, f"{2022 + rng.randint(0, 3)}-{rng.randint(1, 12):02d}")
        elif r < 0.95:
            folder = rng.choice(USER_FOLDERS)
            if rng.random() < 0.3:
                folder = os.path.join(folder, rng.choice(jobs))
        elif r < 0.985:
            folder = rng.choice(PRUNED)
            counts["pruned_files"] += 1
        else:
            folder = os.path.join("Projects", rng.choice(jobs), "Temp")
        ext = pick_ext(rng)
        name = file_name(rng, ext)
        if rng.random() < 0.01:
            name = rng.choice(TEMP_NAMES)
            counts["temp_files"] += 1
        size = pick_size(rng, ext)
        if size >= 104_857_600:
            counts["large_files"] += 1
        path = unique(os.path.join(root, folder, name), taken)
        make_file(path, size, pick_mtime(rng, now))
        counts["folders"].add(os.path.dirname(path))
        made += 1
    # A few files directly in the root, and a hidden one.
    for name in ("Index of jobs.xlsx", "Phone list.docx", ".hidden-notes.txt"):
        make_file(os.path.join(root, name), 1234, now - 40 * DAY)
        made += 1
    if nasty:
        counts["nasty"] = add_nasty(root, rng, now)
    counts["files"] = made
    counts["folders"] = len(counts["folders"])
    counts["jobs"] = jobs
    return counts


def add_nasty(root, rng, now):
    base = os.path.join(root, "Nasty")
    os.makedirs(base, exist_ok=True)
    made = 0
    bad = [b"Invalid \xff\xfe name.pdf", b"Latin1 caf\xe9 plan.dwg", b"\xc3\x28 broken.txt"]
    for raw in bad:
        p = os.path.join(os.fsencode(base), raw)
        fd = os.open(p, os.O_WRONLY | os.O_CREAT, 0o644)
        os.close(fd)
        os.utime(p, (now - 3 * DAY, now - 3 * DAY))
        made += 1
    odd = ["line\nbreak plan.pdf", 'quote "double" plan.pdf', "-rf leading dash.pdf",
           "--help.pdf", "semi;colon $HOME `cmd`.pdf", "tab\tname.pdf", "name.", ".profile",
           "README", "archive.tar.gz", "UPPER.PDF", "emoji 📐 plan.pdf",
           ("L" * 240) + ".pdf", "space at end .pdf", " space at start.pdf"]
    for name in odd:
        make_file(os.path.join(base, name), 10, now - 2 * DAY)
        made += 1
    deep = base
    for i in range(60):
        deep = os.path.join(deep, f"level{i:02d}")
    make_file(os.path.join(deep, "deep drainage report.pdf"), 10, now - DAY)
    made += 1
    make_file(os.path.join(base, "old 1969.pdf"), 10, 0)
    os.utime(os.path.join(base, "old 1969.pdf"), (-86400 * 30, -86400 * 30))
    make_file(os.path.join(base, "future 2099.pdf"), 10, 4_070_908_800)
    made += 2
    loop = os.path.join(base, "loop")
    os.makedirs(loop, exist_ok=True)
    try:
        os.symlink("..", os.path.join(loop, "back-to-parent"))
        os.symlink(os.path.join(base, "missing-target.pdf"), os.path.join(base, "dangling link.pdf"))
        os.symlink(os.path.join(base, "UPPER.PDF"), os.path.join(base, "link to upper.pdf"))
    except OSError:
        pass
    locked = os.path.join(base, "No Access")
    make_file(os.path.join(locked, "secret plan.pdf"), 10, now - DAY)
    os.chmod(locked, 0)  # unreadable for non-root users
    made += 1
    return made


def make_tree(root, files, seed=7, now=None, nasty=False):
    """Builds the office tree in `root` unless it is already there; answers its counts (the
    number of files made and the job folder names among them)."""
    marker = os.path.join(os.path.dirname(os.path.abspath(root)),
                          f".{os.path.basename(root)}-{files}-{seed}.json")
    if os.path.isdir(root) and os.path.exists(marker):
        with open(marker) as source:
            return json.load(source)
    os.makedirs(root, exist_ok=True)
    if now is None:
        now = int(time.time()) // 3600 * 3600
    counts = build(os.path.abspath(root), files, seed, now, nasty)
    with open(marker, "w") as out:
        json.dump(counts, out)
    return counts


def bench_arguments(description, **defaults):
    """The arguments every bench script takes from bench/run: the program, the bench binary,
    `--small` for a short run that shows the bench works, and `--work` for kept data."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--corvina", default="build/corvina")
    parser.add_argument("--bench-binary", default=None)
    parser.add_argument("--small", action="store_true",
                        help="small sizes: a quick run that shows the bench works")
    parser.add_argument("--work", default=None,
                        help="folder for trees and data, kept between runs (default: temp)")
    return parser


def work_folder(args, prefix):
    """The --work folder, or a temporary one removed at exit (a context manager)."""
    if args.work is not None:
        os.makedirs(args.work, exist_ok=True)
        return _Kept(args.work)
    return tempfile.TemporaryDirectory(prefix=prefix)


class _Kept:
    def __init__(self, path):
        self.path = path

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        return False


def corvina_call(corvina, data_dir, command, args=None):
    return [corvina, "call", "--data-dir", data_dir, command, json.dumps(args or {})]


def run(cmd, **kwargs):
    """Runs `cmd` to completion; exits with its output when it fails."""
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {' '.join(cmd[:5])}...\n"
                 f"{done.stdout.decode()[:500]}{done.stderr.decode()[:500]}")
    return done.stdout


def index_tree(corvina, data_dir, tree):
    """Adds `tree` as a scan root and fills the index with the program's complete index;
    answers its summary line."""
    run(corvina_call(corvina, data_dir, "add_scan_root", {"path": tree}))
    return run([corvina, "index", "--names-only", "--data-dir", data_dir]).decode().strip()


def timed(cmd, check=True):
    """Wall time and output of one run of `cmd` (a failing grep is not a failure)."""
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if check and done.returncode != 0 and os.path.basename(cmd[0]) != "grep":
        sys.exit(f"failed ({done.returncode}): {' '.join(cmd[:5])}...\n"
                 f"{done.stdout.decode()[:500]}{done.stderr.decode()[:500]}")
    return elapsed, done.stdout


def median_of(cmd, runs):
    """Median wall time of `runs` warm runs (after one to warm up) and the last output."""
    timed(cmd)
    times, out = [], b""
    for _ in range(runs):
        elapsed, out = timed(cmd)
        times.append(elapsed)
    return statistics.median(times), out


def best_of(cmd, runs):
    """Best wall time of `runs` runs and the last output."""
    best, out = None, b""
    for _ in range(runs):
        elapsed, out = timed(cmd)
        best = elapsed if best is None else min(best, elapsed)
    return best, out


def peak_memory_kb(cmd):
    """Peak resident size of one run of `cmd`, measured by /usr/bin/time (the rusage of a
    child of this Python process would count the parent's pages); 0 without it."""
    if not os.path.exists("/usr/bin/time"):
        return 0
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return int(report.read().split()[-1])
        except (ValueError, IndexError):
            return 0


def ratio_line(label, figure, baseline_label, baseline, target=None):
    """One figure beside its baseline: both in ms, their ratio, and the target when given;
    answers whether the target is met."""
    ratio = figure / baseline if baseline > 0 else float("inf")
    ok = target is None or ratio <= target
    goal = "" if target is None else f" {'<=' if ok else '>'}{target:.2f}x"
    print(f"{label:<58} {figure * 1000:>8.1f}ms {baseline * 1000:>8.1f}ms {ratio:>6.2f}x"
          f"{goal}  {baseline_label}")
    return ok
