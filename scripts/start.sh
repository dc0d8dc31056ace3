#!/usr/bin/env bash
# Sets up, builds and starts Corvina.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/corvina "$@"
