#!/usr/bin/env python3
"""Moves and reverts that survive interruption: the long run.

Kills `corvina call execute_cleanup_suggestion` and `revert_organization_action` with SIGKILL
at random moments during a stash of 200 files, on one volume and across volumes (tmpfs volumes
the run mounts, so it needs root), and after each kill audits the files against a manifest of
their contents, then checks that a second revert brings every file back. It runs the
interruption tests of the test binary with more kills than CI does and prints their figures:
kills tried, files lost, replaced, unrecorded, and actions a second revert could not finish
(each of the last four must be 0; the baseline is 0).
"""
import argparse
import os
import re
import subprocess
import sys
import time

LINE = re.compile(r"^(one volume|across volumes): kills tried .*$")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--corvina", default="build/corvina")
    parser.add_argument("--bench-binary", default=None)
    parser.add_argument("--small", action="store_true", help="a few kills: shows the bench works")
    parser.add_argument("--tests", default=None, help="the test binary (default: beside corvina)")
    parser.add_argument("--execute-kills", type=int, default=100,
                        help="kills during executes, per volume (two volumes: 200 in all)")
    parser.add_argument("--revert-kills", type=int, default=50,
                        help="kills during reverts, per volume (two volumes: 100 in all)")
    options = parser.parse_args()
    if options.small:
        options.execute_kills, options.revert_kills = 5, 3
    tests = options.tests or os.path.join(os.path.dirname(options.corvina), "corvina_tests")

    environment = dict(os.environ)
    environment["CORVINA_EXECUTE_KILLS"] = str(options.execute_kills)
    environment["CORVINA_REVERT_KILLS"] = str(options.revert_kills)
    start = time.monotonic()
    # The two volumes run side by side: each round mostly waits on process start-up.
    runs = [subprocess.Popen([tests, f"--gtest_filter=Interruption.{name}"], env=environment,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            for name in ("KilledStashesAndRevertsOnOneVolume",
                         "KilledStashesAndRevertsAcrossVolumes")]
    outputs = [run.communicate()[0] for run in runs]
    elapsed = time.monotonic() - start
    failed = any(run.returncode != 0 for run in runs)

    lines = [line.strip() for output in outputs for line in output.splitlines()]
    figures = [line for line in lines if LINE.match(line)]
    for line in lines:
        if "seed" in line or "NOT RUN" in line or "cannot mount" in line:
            print(line)
    for line in figures:
        print(line)
    totals = [0] * 6
    for line in figures:
        numbers = [int(n) for n in re.findall(r"\b(\d+)\b", line.split(":", 1)[1])]
        totals = [a + b for a, b in zip(totals, numbers)]
    print("total: kills tried {}, files lost {}, replaced {}, unrecorded {}, actions a second "
          "revert could not finish {}, partial copies left {} (baseline 0 for all but kills)"
          .format(*totals))
    print(f"elapsed {elapsed:.0f} s; test binary failed: {failed}")
    if failed:
        for output in outputs:
            print(output[-4000:])
    return 0 if not failed and len(figures) == 2 else 1


if __name__ == "__main__":
    sys.exit(main())
