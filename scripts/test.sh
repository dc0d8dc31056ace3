#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
# Builds the .deb, installs it as an administrator would, checks it and removes it. Needs root;
# otherwise it says NOT RUN and the run fails rather than pass without it.
status=0
tests/package_test.sh deb build || status=$?
if [ "$status" -eq 77 ]; then
  echo "scripts/test.sh: the package test did NOT RUN; run scripts/test.sh as root" >&2
  exit 1
fi
exit "$status"
