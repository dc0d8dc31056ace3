#!/usr/bin/env python3
"""The page's search at 200,000 watched files: from the click to the rows painted.

    python3 bench/page_search_bench.py --corvina build/corvina [--files 200000] [--small]

Builds an office tree (bench/common.py), fills the index with `corvina index --names-only`,
turns reading inside documents off (this bench times the name search), starts `corvina serve` on it and waits until the page says "Watching for changes"; then
clicks "Find best matches" for a few requests in headless chromium (ui/e2e/search_bench.mjs).
The baseline, in the same run and browser, is the same click with the core's answers handed
back at once: what the page itself costs. With every folder watched the page searches with no
walk before it; the run says how many clicks walked. Goal: median <= 150 ms.
"""
import os
import subprocess
import sys

from common import bench_arguments, index_tree, make_tree, work_folder


def main():
    parser = bench_arguments(__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=200_000)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    files = 5_000 if args.small else args.files
    runs = 3 if args.small else args.runs
    corvina = os.path.abspath(args.corvina)
    ui = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui")
    with work_folder(args, "corvina-page-search-") as work:
        tree = os.path.join(work, f"office-{files}")
        data_dir = os.path.join(work, f"data-{files}")
        make_tree(tree, files)
        if not os.path.exists(os.path.join(data_dir, "corvina.sqlite")):
            print(index_tree(corvina, data_dir, tree))
        # Reading inside 200,000 documents would keep the status on "Reading inside
        # documents…" for the whole run; this bench times the name search of a watched office.
        subprocess.check_call([corvina, "call", "--data-dir", data_dir, "save_settings",
                               '{"documents":{"read":false,"skipped_folders":[]}}'],
                              stdout=subprocess.DEVNULL)
        print(f"{files:,} files in the office")
        sys.stdout.flush()
        return subprocess.call(["node", "e2e/search_bench.mjs", "--corvina", corvina,
                                "--data", data_dir, "--runs", str(runs)], cwd=ui)


if __name__ == "__main__":
    sys.exit(main())
