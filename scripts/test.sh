#!/usr/bin/env bash
# Builds everything (host tests, host firmware model, UEFI images) and runs
# every test: host unit tests, image checks and the firmware scenarios; then
# the host tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# with the fuzz targets for a short fixed number of executions.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host
ctest --preset host

cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan
