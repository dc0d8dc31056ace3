#!/usr/bin/env python3
"""How fast a search finds documents by the words written in them, through serve mode.

    python3 bench/text_search_bench.py --corvina build/corvina [--documents 5000] [--small]

Writes an office of documents with ordinary engineering prose (bench/tools/text_documents.py:
PDF reports, CSV calcs, e-mails, DXF drawings) plus a few documents that hold rare words, lets
`corvina index` read them all, starts `corvina serve` and sends ten shapes of request to
`find_files` (one word, a rare word, several words, a sentence, a typo, a drawing number, a
kind of file with words, nonsense, ...), each 15 times. For each it prints the median and the
worst time beside the baseline measured in the same run: the same words as one bare FTS5 query
on the same index file (Python's sqlite3: `MATCH` ordered by rank, first 50 rows), the floor
any text search on this index pays. Goals: median <= 50 ms and worst <= 150 ms at 5,000
documents; median <= 100 ms at 50,000 (`--documents 50000`).
"""
import os
import sqlite3
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "tools"))
import common  # noqa: E402
import text_documents  # noqa: E402
from watch_bench import Serve  # noqa: E402

# (shape, request fields, the bare FTS5 query of the baseline)
SHAPES = [
    ("one common word", {"keywords": "drainage"}, "drainage*"),
    ("one rare word", {"keywords": "zanzibarite"}, "zanzibarite*"),
    ("two words", {"keywords": "concrete cover"}, "concrete* AND cover*"),
    ("four words", {"keywords": "temporary works contractor designed"},
     "temporary* AND works* AND contractor* AND designed*"),
    ("a sentence", {"description": "the report where the subgrade CBR was assumed for heavy vehicles"},
     "subgrade* OR cbr OR assumed* OR heavy* OR vehicles*"),
    ("a typo", {"keywords": "galvanisd steelwork"}, "galvanised* AND steelwork*"),
    ("a drawing number", {"keywords": "C-107"}, "\"c 107\""),
    ("a kind of file and words", {"description": "the email about the shop drawings"},
     "shop* AND drawings*"),
    ("words and a time", {"keywords": "kerb inlet last month"}, "kerb* AND inlet*"),
    ("nonsense", {"keywords": "qwxzv flurble"}, "qwxzv* AND flurble*"),
]
RUNS = 15


def main():
    parser = common.bench_arguments(__doc__.splitlines()[0])
    parser.add_argument("--documents", type=int, default=5000)
    args, _ = parser.parse_known_args()
    documents = 400 if args.small else args.documents
    corvina = os.path.abspath(args.corvina)
    with common.work_folder(args, "corvina-text-search-") as work:
        root = os.path.join(work, "office")
        data_dir = os.path.join(work, "data")
        now = int(time.time())
        if not os.path.isdir(root):
            text_documents.noise_documents(root, documents, 31, now)
            text_documents.write_pdf(os.path.join(root, "Projects/Rare/Assay.pdf"),
                                     [["The zanzibarite assay came back clean."]], "Assay")
        common.run(common.corvina_call(corvina, data_dir, "add_scan_root", {"path": root}))
        started = time.perf_counter()
        common.run([corvina, "index", "--data-dir", data_dir])
        read_seconds = time.perf_counter() - started
        serve = Serve(corvina, data_dir)
        try:
            client = serve.client()
            database = sqlite3.connect(os.path.join(data_dir, "corvina.sqlite"))
            counts = dict(database.execute(
                "SELECT status, count(*) FROM document_texts GROUP BY status").fetchall())
            print(f"{documents:,} documents (+1), read by `corvina index` in {read_seconds:.1f} s; "
                  f"{counts.get('read', 0):,} read, {counts.get('could not be read', 0):,} not readable")
            print(f"{'shape':<28} {'median':>9} {'worst':>9} {'FTS5 median':>12} {'ratio':>7}  found")
            medians, worsts = [], []
            for shape, fields, bare in SHAPES:
                request = {"keywords": "", "description": "", "extensions": [], "folder_path": "",
                           "rough_time": "", "limit": 120, **fields}
                times = []
                answer = None
                client.call("find_files", {"request": request})  # warm
                for _ in range(RUNS):
                    start = time.perf_counter()
                    answer = client.call("find_files", {"request": request})
                    times.append(time.perf_counter() - start)
                base = []
                for _ in range(RUNS):
                    start = time.perf_counter()
                    database.execute("SELECT rowid FROM document_text_index WHERE "
                                     "document_text_index MATCH ? ORDER BY rank LIMIT 50",
                                     (bare,)).fetchall()
                    base.append(time.perf_counter() - start)
                median, worst, floor = statistics.median(times), max(times), statistics.median(base)
                medians.append(median)
                worsts.append(worst)
                found = f"{answer['match']}: {len(answer['files'])} by name, {len(answer['inside'])} inside"
                print(f"{shape:<28} {median * 1000:>7.1f}ms {worst * 1000:>7.1f}ms "
                      f"{floor * 1000:>10.1f}ms {median / floor if floor else 0:>6.1f}x  {found}")
            overall = statistics.median(medians)
            limit_median, limit_worst = (100, None) if documents >= 50000 else (50, 150)
            met = overall * 1000 <= limit_median and (limit_worst is None or max(worsts) * 1000 <= limit_worst)
            print(f"median of the shapes' medians {overall * 1000:.1f} ms, worst {max(worsts) * 1000:.1f} ms; "
                  f"goal median <= {limit_median} ms"
                  + (f", worst <= {limit_worst} ms" if limit_worst else "") + ": "
                  + ("met" if met else "MISSED"))
        finally:
            serve.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
