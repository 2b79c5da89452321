#!/usr/bin/env bash
# Builds everything (host tests, host firmware model, UEFI images) and runs
# every test: host unit tests, image checks and the firmware scenarios.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host
ctest --preset host
