#!/usr/bin/env python3
"""The page's benchmark: built sizes, first paint, 500-row render and re-sort (ui/e2e/bench.mjs)."""
import argparse
import os
import subprocess
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--corvina", default="build/corvina")
parser.add_argument("--bench-binary", default=None)  # accepted like every bench script; unused
parser.add_argument("--runs", default="7")
parser.add_argument("--small", action="store_true", help="two runs: shows the bench works")
args = parser.parse_args()
if args.small:
    args.runs = "2"
ui = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui")
sys.exit(subprocess.call(["node", "e2e/bench.mjs", "--corvina", os.path.abspath(args.corvina), "--runs", args.runs], cwd=ui))
