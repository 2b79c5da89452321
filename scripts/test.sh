#!/usr/bin/env bash
# Builds everything (host tests, host firmware model, UEFI images) and runs
# every test: host unit tests, image checks and the firmware scenarios; then
# the host tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# with the fuzz targets for a short fixed number of executions.
set -euo pipefail
cd "$(dirname "$0")/.."
# One test per core: the firmware scenarios each run a QEMU under TCG, and
# running more of them than there are cores only stretches their time limits.
jobs=$(nproc)

scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host
ctest --preset host -j "$jobs"

cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan -j "$jobs"
