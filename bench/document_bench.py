#!/usr/bin/env python3
"""Reading inside documents: Corvina against Debian's recoll on the same corpus, hostile files,
and the name search while documents are read.

    python3 bench/document_bench.py --corvina build/corvina [--documents 5000] [--mutated 2000]
                                    [--rows 200000] [--work DIR] [--small] [--only PARTS]

Needs what bench/setup.sh installs (the corpus writers, recoll, zzuf); says so when missing.
The corpus is written by bench/tools/document_corpus.py (seeded: the same documents each time)
and kept in --work between runs.

(a) throughput: `corvina index` (names first with --names-only, then the run that reads the
    documents, measured) against `recollindex -c` a private configuration over the same
    folder, in the same run: documents per second, MB of text per second (the text is what
    Corvina extracted: the same corpus for both), index size on disk, peak memory of each
    indexer's own process and of its helpers (polled from /proc). Goals: throughput at least
    1.5 times recollindex's, index no larger than recoll's (the text is kept Brotli-compressed
    beside FTS5's index, so the index holds it once and small), and Corvina's main process growing
    by at most 50 MB while it reads (its resident size when the reader first starts against its
    peak).
(b) hostile files (document_corpus.py hostile: zzuf's mutations, zip bombs, entity bombs, a
    PDF of 10,000 pages, nested OLE, a named pipe ...) plus a text file and a PDF rewritten
    all the while they are read: `corvina index` must end by itself with no crash; every file
    gets its outcome (text, or the reason it could not be read), read back from the index, and
    the reader restarts (kills at the deadline, crashes) are counted from those reasons.
(c) `find_files` through `corvina serve` on --rows names (an office tree of bench/common.py,
    whose documents are not read) plus the corpus: its median latency while the corpus is read
    in the background against the same requests once reading has ended (goal: 20 ms median).
Every Corvina run has a private XDG_DATA_HOME and XDG_CONFIG_HOME.
"""
import glob
import json
import os
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

from common import bench_arguments, make_tree, run, work_folder

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS_TOOL = os.path.join(HERE, "tools", "document_corpus.py")
# The corpus writers are Debian's Python packages: Debian's own interpreter runs them.
SYSTEM_PYTHON = "/usr/bin/python3"
APP_ID = "com.orrelin.corvina"
MB = 1_000_000


def missing_tools():
    missing = []
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import docx, openpyxl, reportlab, odf, ezdxf, gi; "
                            "gi.require_version('Gsf', '1'); from recoll import recoll"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        missing.append("the corpus writers or recoll's Python module")
    for tool in ("recollindex", "zzuf"):
        if shutil.which(tool) is None:
            missing.append(tool)
    return missing


def cached(root, marker_name, make):
    """`make()` once per marker: a corpus written before is used as it is."""
    marker = os.path.join(os.path.dirname(root), marker_name)
    if os.path.isdir(root) and os.path.exists(marker):
        with open(marker) as given:
            return json.load(given)
    shutil.rmtree(root, ignore_errors=True)
    made = make()
    with open(marker, "w") as out:
        json.dump(made, out)
    return made


class Private:
    """A private XDG home for one Corvina: its data folder and the environment to run it in."""

    def __init__(self, folder):
        shutil.rmtree(folder, ignore_errors=True)
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"),
                        XDG_CONFIG_HOME=os.path.join(folder, "config"))
        self.data_dir = os.path.join(folder, "data", APP_ID)
        os.makedirs(self.env["XDG_CONFIG_HOME"], exist_ok=True)

    def call(self, corvina, command, args=None):
        out = run([corvina, "call", command, json.dumps(args or {})], env=self.env)
        return json.loads(out) if out.strip() else None

    def database(self):
        return os.path.join(self.data_dir, "corvina.sqlite")

    def database_bytes(self):
        return sum(os.path.getsize(p) for p in glob.glob(self.database() + "*"))


def proc_status(pid):
    """VmRSS and VmHWM of `pid` in kB, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
        return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])
    except (OSError, KeyError, ValueError):
        return None


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as children:
                kids = [int(k) for k in children.read().split()]
        except OSError:
            kids = []
        found += kids
        todo += kids
    return found


class Watched:
    """A process run to its end while its memory and its helpers' memory are polled."""

    def __init__(self, cmd, env=None, timeout=None, poll=0.02):
        self.cmd, self.env, self.timeout, self.poll = cmd, env, timeout, poll
        self.peak_kb = 0             # the process's own high-water mark
        self.rss_before_helpers = None  # its resident size when its first helper appeared
        self.helpers_peak_kb = 0     # the most its helpers held at once
        self.seconds = 0.0
        self.timed_out = False

    def run(self):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        proc = subprocess.Popen(self.cmd, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        last_rss = 0
        out_parts, err_parts = [], []
        readers = [threading.Thread(target=lambda: out_parts.append(proc.stdout.read())),
                   threading.Thread(target=lambda: err_parts.append(proc.stderr.read()))]
        for reader in readers:
            reader.start()
        while proc.poll() is None:
            own = proc_status(proc.pid)
            if own:
                last_rss = own[0]
                self.peak_kb = max(self.peak_kb, own[1])
            helpers = [proc_status(k) for k in descendants(proc.pid)]
            helpers = [h for h in helpers if h]
            if helpers and self.rss_before_helpers is None:
                self.rss_before_helpers = last_rss
            self.helpers_peak_kb = max(self.helpers_peak_kb, sum(h[0] for h in helpers))
            if self.timeout and time.perf_counter() - start > self.timeout:
                self.timed_out = True
                proc.kill()
                break
            time.sleep(self.poll)
        proc.wait()
        for reader in readers:
            reader.join()
        self.seconds = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        # Processor time of the process and of every helper it waited for.
        self.cpu_seconds = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        self.returncode = proc.returncode
        self.stdout, self.stderr = "".join(out_parts), "".join(err_parts)
        return self


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(folder) for f in files)


def text_totals(database):
    connection = sqlite3.connect(f"file:{database}?mode=ro", uri=True)
    try:
        read, unreadable, text, stored = connection.execute(
            "SELECT sum(status = 'read'), sum(status != 'read'), coalesce(sum(text_bytes), 0), "
            "coalesce(sum(length(body)), 0) FROM document_texts").fetchone()
        return read or 0, unreadable or 0, text, stored
    finally:
        connection.close()


def corvina_reads(corvina, private, folder, timeout=None, while_running=None):
    """Names first, then the measured run that reads the documents."""
    private.call(corvina, "add_scan_root", {"path": folder})
    run([corvina, "index", "--names-only"], env=private.env)
    names_bytes = private.database_bytes()
    if while_running:
        stop = threading.Event()
        helper = threading.Thread(target=while_running, args=(stop,))
        helper.start()
    try:
        watched = Watched([corvina, "index"], env=private.env, timeout=timeout).run()
    finally:
        if while_running:
            stop.set()
            helper.join()
    return watched, names_bytes


def recoll_reads(work, corpus):
    config = os.path.join(work, "recoll-config")
    shutil.rmtree(config, ignore_errors=True)
    os.makedirs(config)
    with open(os.path.join(config, "recoll.conf"), "w") as out:
        # The spelling dictionary recoll builds after indexing is left out: Corvina has none.
        out.write(f"topdirs = {corpus}\nnoaspell = 1\n")
    # Debian's interpreter first: recoll's helpers are Python scripts that need Debian's modules
    # (a python3 earlier on PATH, such as a pyenv shim, would lack them and start slowly).
    env = dict(os.environ, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
    watched = Watched(["recollindex", "-c", config], env=env).run()
    if watched.returncode != 0:
        sys.exit(f"recollindex failed ({watched.returncode}): {watched.stderr[-800:]}")
    # Its own count of what it indexed (documents inside emails and archives included).
    with open(os.path.join(config, "idxstatus.txt")) as status:
        fields = dict(line.split(" = ", 1) for line in status if " = " in line)
    count = fields.get("dbtotdocs", "0").strip()
    return watched, int(count), folder_bytes(os.path.join(config, "xapiandb"))


def goal(met):
    return "met" if met else "NOT MET"


def throughput(args, corvina, work, corpus, corpus_counts):
    documents = corpus_counts["documents"]
    print(f"load average before: {open('/proc/loadavg').read().split()[0]} (2 cores, shared)")
    print(f"(a) {documents:,} documents, {folder_bytes(corpus) / MB:.0f} MB on disk: "
          + ", ".join(f"{kind} {n}" for kind, (n, _) in sorted(corpus_counts["kinds"].items())))
    private = Private(os.path.join(work, "corvina-throughput"))
    mine, names_bytes = corvina_reads(corvina, private, corpus)
    if mine.returncode != 0:
        sys.exit(f"corvina index failed ({mine.returncode}): {mine.stderr[-800:]}")
    read, unreadable, text, stored = text_totals(private.database())
    theirs, recoll_docs, recoll_bytes = recoll_reads(work, corpus)
    index_bytes = private.database_bytes()
    growth_mb = (mine.peak_kb - (mine.rss_before_helpers or mine.peak_kb)) / 1000
    mine_rate, theirs_rate = documents / mine.seconds, documents / theirs.seconds
    print(f"    corvina: {mine.stdout.strip().splitlines()[-1]}  ({read} read, {unreadable} not, "
          f"{text / MB:.1f} MB of text)")
    print(f"    recoll: {recoll_docs} documents in its index (folders and email attachments count)")
    print(f"{'':<36}{'corvina':>14}{'recollindex':>14}{'ratio':>9}  goal")
    print(f"{'seconds':<36}{mine.seconds:>14.1f}{theirs.seconds:>14.1f}")
    print(f"{'documents per second':<36}{mine_rate:>14.1f}{theirs_rate:>14.1f}"
          f"{mine_rate / theirs_rate:>8.2f}x  >= 1.5x: {goal(mine_rate >= 1.5 * theirs_rate)}")
    print(f"{'processor seconds (with helpers)':<36}{mine.cpu_seconds:>14.1f}{theirs.cpu_seconds:>14.1f}")
    print(f"{'documents per processor second':<36}{documents / mine.cpu_seconds:>14.1f}"
          f"{documents / theirs.cpu_seconds:>14.1f}"
          f"{theirs.cpu_seconds / mine.cpu_seconds:>8.2f}x")
    print(f"{'MB of text per second':<36}{text / MB / mine.seconds:>14.2f}"
          f"{text / MB / theirs.seconds:>14.2f}{mine_rate / theirs_rate:>8.2f}x  (same text for both)")
    print(f"{'index on disk (MB)':<36}{index_bytes / MB:>14.1f}{recoll_bytes / MB:>14.1f}"
          f"{index_bytes / recoll_bytes:>8.2f}x  <= 1.0x: {goal(index_bytes <= recoll_bytes)}")
    print(f"{'  of it the text (MB; names: ' + f'{names_bytes / MB:.1f})':<36}"
          f"{(index_bytes - names_bytes) / MB:>14.1f}{'':>14}{(index_bytes - names_bytes) / max(text, 1):>8.2f}x"
          f"  of the text")
    print(f"{'  of it the text kept, compressed (MB)':<36}{stored / MB:>14.1f}{'':>14}"
          f"{stored / max(text, 1):>8.2f}x  of the text")
    print(f"{'peak memory, own process (MB)':<36}{mine.peak_kb / 1000:>14.1f}{theirs.peak_kb / 1000:>14.1f}")
    print(f"{'peak memory, helpers (MB)':<36}{mine.helpers_peak_kb / 1000:>14.1f}"
          f"{theirs.helpers_peak_kb / 1000:>14.1f}")
    print(f"{'main process growth reading (MB)':<36}{growth_mb:>14.1f}{'':>14}{'':>9}  <= 50 MB: "
          f"{goal(growth_mb <= 50)}")
    return (mine_rate >= 1.5 * theirs_rate and index_bytes <= recoll_bytes and growth_mb <= 50)


def change_while_read(folder, source_pdfs):
    """Answers the work of a thread that rewrites two files until told to stop: a text file
    that grows and is cut back, and a PDF overwritten in place by one PDF then another."""
    text_path = os.path.join(folder, "live log.txt")
    pdf_path = os.path.join(folder, "live report.pdf")
    pdfs = [open(p, "rb").read() for p in source_pdfs]

    def work(stop):
        n = 0
        while not stop.is_set():
            with open(text_path, "ab" if n % 50 else "wb") as out:
                out.write(b"Groundwater reading %d at BH%d\n" % (n, n % 24) * 2000)
            with open(pdf_path, "r+b" if os.path.exists(pdf_path) else "wb") as out:
                out.truncate(0)
                data = pdfs[n % len(pdfs)]
                for at in range(0, len(data), 4096):
                    out.write(data[at:at + 4096])
                    out.flush()
            n += 1
            time.sleep(0.01)
    return work, [text_path, pdf_path]


RESTART_WORDS = ("took longer than", "crashed", "killed", "sandbox", "stopped", "gave up",
                 "processor time", "nonsense", "too long")


def hostile(args, corvina, work, corpus, mutated):
    folder = os.path.join(work, f"doc-hostile-{mutated}")
    made = cached(folder, f".doc-hostile-{mutated}.json", lambda: json.loads(run(
        [SYSTEM_PYTHON, CORPUS_TOOL, "hostile", folder, "--from", corpus, "--mutated", str(mutated)])))
    with open(os.path.join(folder, "hostile.json")) as given:
        manifest = {entry["path"]: entry["what"] for entry in json.load(given)}
    live = os.path.join(folder, "live")
    shutil.rmtree(live, ignore_errors=True)
    os.makedirs(live)
    pdfs = sorted(glob.glob(os.path.join(corpus, "**", "*.pdf"), recursive=True))[:2]
    work_fn, live_paths = change_while_read(live, pdfs)
    # Seed the live files so the names pass lists them.
    for path, data in ((live_paths[0], b"first line\n"), (live_paths[1], open(pdfs[0], "rb").read())):
        with open(path, "wb") as out:
            out.write(data)
    for path in live_paths:
        manifest[path] = "rewritten all the while it is read"
    ceiling = max(900, 6 * len(manifest))
    private = Private(os.path.join(work, "corvina-hostile"))
    watched, _ = corvina_reads(corvina, private, folder, timeout=ceiling, while_running=work_fn)
    crashed = watched.returncode < 0 or (watched.returncode != 0 and not watched.timed_out)
    connection = sqlite3.connect(f"file:{private.database()}?mode=ro", uri=True)
    outcomes = {path: (status, reason) for path, status, reason in connection.execute(
        "SELECT f.path, d.status, d.reason FROM files f LEFT JOIN document_texts d ON d.file_id = f.id")}
    connection.close()
    read = sum(1 for s, _ in outcomes.values() if s == "read")
    reasons = {}
    for status, reason in outcomes.values():
        if status and status != "read":
            reasons[reason] = reasons.get(reason, 0) + 1
    # A file that changed while it was read is not written and waits for the next pass: only
    # the others must each have an outcome.
    unrecorded = [p for p in manifest if p in outcomes and outcomes[p][0] is None and p not in live_paths]
    not_listed = [p for p in manifest if p not in outcomes]
    restarts = sum(n for reason, n in reasons.items() if any(w in reason for w in RESTART_WORDS))
    print(f"(b) {len(manifest):,} hostile files ({mutated:,} mutated by zzuf); `corvina index` "
          f"{watched.seconds:.1f} s, exit {watched.returncode}"
          f"{' (killed at the ceiling: a hang)' if watched.timed_out else ''}; "
          f"main process peak {watched.peak_kb / 1000:.1f} MB, growth while reading "
          f"{(watched.peak_kb - (watched.rss_before_helpers or watched.peak_kb)) / 1000:.1f} MB")
    print(f"    crashes of corvina: {int(crashed)}, hangs: {int(watched.timed_out)}  (goal 0: "
          f"{goal(not crashed and not watched.timed_out)})")
    print(f"    read: {read}; could not be read, with a reason: {sum(reasons.values())}; "
          f"left waiting (no outcome): {len(unrecorded)}; not listed by the names pass: {len(not_listed)}")
    print(f"    reader restarts (kills and crashes, from the reasons): {restarts}")
    print("    reasons, most frequent first:")
    for reason, n in sorted(reasons.items(), key=lambda item: -item[1])[:14]:
        print(f"      {n:>5}  {reason[:110]}")
    print("    the named hostile files:")
    for path, what in manifest.items():
        if "/zzuf/" in path:
            continue
        status, reason = outcomes.get(path, ("not listed", None))
        print(f"      {what[:58]:<58} {status or 'waiting'}{': ' + reason[:70] if reason else ''}")
    for path in unrecorded:
        if "/zzuf/" in path:
            print(f"      left waiting: {os.path.basename(path)}")
    return not crashed and not watched.timed_out and not unrecorded


def find_requests():
    return [{"request": {"keywords": words, "limit": 120}} for words in
            ("drainage report", "retaining wall calcs", "culvert", "pile layout 2024",
             "drainge reprot", "bridge deck design rev3")]


def name_search(args, corvina, work, corpus, rows):
    sys.path.insert(0, HERE)
    from watch_bench import Serve
    tree = os.path.realpath(os.path.join(work, f"find-tree-{rows}"))
    make_tree(tree, rows)
    template = os.path.join(work, f"doc-search-template-{rows}")
    private = Private(os.path.join(work, "corvina-search"))
    if os.path.exists(os.path.join(template, "corvina.sqlite")):
        shutil.copytree(template, private.data_dir)
    else:
        for root in (tree, corpus):
            private.call(corvina, "add_scan_root", {"path": root})
        private.call(corvina, "save_settings", {"documents": {"read": True, "skipped_folders": [tree]}})
        run([corvina, "index", "--names-only"], env=private.env)
        shutil.copytree(private.data_dir, template)
    serve = Serve(corvina, env=private.env)
    client = serve.client()
    requests = find_requests()
    during, idle, seen_reading = [], [], False
    try:
        deadline = time.monotonic() + 1800
        n = 0
        while time.monotonic() < deadline:
            # The status before each request says whether documents are being read (a pass
            # has begun and some still wait).
            status = client.call("index_status")
            reading = bool(status.get("reading_documents")) or (
                not status.get("running") and status.get("documents_waiting", 0) > 0
                and status.get("documents_read", 0) > 0)
            if reading:
                seen_reading = True
            elif seen_reading or (not status.get("running") and status.get("documents_waiting", 1) == 0
                                  and n > 200):
                break
            start = time.perf_counter()
            client.call("find_files", requests[n % len(requests)])
            if reading:
                during.append(time.perf_counter() - start)
            n += 1
            time.sleep(0.02)
        for k in range(150):
            start = time.perf_counter()
            client.call("find_files", requests[k % len(requests)])
            idle.append(time.perf_counter() - start)
            time.sleep(0.02)
        final = client.call("index_status")
    finally:
        serve.stop()
    rows_indexed = rows + len(glob.glob(os.path.join(corpus, "**", "*.*"), recursive=True))
    idle_ms = statistics.median(idle) * 1000
    print(f"(c) find_files through serve mode at about {rows_indexed:,} rows; documents read "
          f"{final.get('documents_read')}, waiting {final.get('documents_waiting')}")
    if not during:
        print(f"    reading was never seen going on; idle median {idle_ms:.1f} ms")
        return False
    during_ms = statistics.median(during) * 1000
    print(f"{'':<36}{'median':>10}{'p90':>10}{'worst':>10}{'samples':>9}")
    for label, times in (("while documents are read", during), ("idle (reading ended)", idle)):
        ordered = sorted(times)
        print(f"{label:<36}{statistics.median(ordered) * 1000:>8.1f}ms"
              f"{ordered[int(len(ordered) * 0.9)] * 1000:>8.1f}ms{ordered[-1] * 1000:>8.1f}ms"
              f"{len(ordered):>9}")
    print(f"    during / idle {during_ms / idle_ms:.2f}x; goal 20 ms median while reading: "
          f"{goal(during_ms <= 20)}{'' if rows >= 1_000_000 else f' (at {rows:,} rows, not 1M)'}")
    return during_ms <= 20


def main():
    parser = bench_arguments(__doc__)
    parser.add_argument("--documents", type=int, default=None)
    parser.add_argument("--mutated", type=int, default=None)
    parser.add_argument("--rows", type=int, default=None)
    parser.add_argument("--only", default="abc", help="which parts to run: a, b, c")
    args = parser.parse_args()
    documents = args.documents or (300 if args.small else 5000)
    mutated = args.mutated or (100 if args.small else 2000)
    rows = args.rows or (20000 if args.small else 200000)
    missing = missing_tools()
    if missing:
        sys.exit("document bench: missing " + ", ".join(missing) + ": run bench/setup.sh")
    corvina = os.path.abspath(args.corvina)
    ok = True
    with work_folder(args, "corvina-document-bench-") as work:
        corpus = os.path.join(work, f"doc-corpus-{documents}")
        counts = cached(corpus, f".doc-corpus-{documents}.json", lambda: json.loads(run(
            [SYSTEM_PYTHON, CORPUS_TOOL, "corpus", corpus, "--documents", str(documents),
             "--jobs", "2"])))
        if "a" in args.only:
            ok = throughput(args, corvina, work, corpus, counts) and ok
        if "b" in args.only:
            ok = hostile(args, corvina, work, corpus, mutated) and ok
        if "c" in args.only:
            ok = name_search(args, corvina, work, corpus, rows) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
