#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds everything (host tests, host firmware model, UEFI images) and runs
# every test: host unit tests, image checks and the firmware scenarios; then
# the host tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# with the fuzz targets for a short fixed number of executions.
#
# Quiet: a line as each step starts and one per preset, each skipped test
# with its reason, the first failed tests with the end of their output, the
# start of a failed build's own messages, the names of the failed tests, and
# last one verdict line over both presets, "N passed, M failed". Full logs:
# build/<preset>/test-logs/ (failed/NAME.log: a failed test's whole output).
set -euo pipefail
cd "$(dirname "$0")/.."
me=test.sh

usage() {
  cat <<'USAGE'
Usage: scripts/test.sh
  Configures, builds and tests the host and asan presets in turn and ends
  with one verdict line; the status is 0 only when every test passed.
  Full logs: build/<preset>/test-logs/.
  -h, --help  print this
USAGE
}
# It takes no arguments but --help.
if (( $# )); then
  case $1 in
    -h|--help) usage; exit 0 ;;
    *) echo "$me: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
fi

source scripts/lib/steps.sh
# One test per core: the firmware scenarios each run a QEMU under TCG, and
# running more of them than there are cores only stretches their time limits.
jobs=$(nproc)
BUILD_LINES=30   # of a failed build's messages, from its first failure
NAMES_SHOWN=30   # failed tests named before the verdict

echo "checking the Debian packages ..."
scripts/install-deps.sh --test

# A failed build's messages: ninja's from its first failure on, less its
# progress lines, the first BUILD_LINES of them (the first error is the
# one to read); else the log's end.
build_failure() {
  local log=$1 lines
  if grep -q '^FAILED: ' "$log"; then
    lines=$(sed -n '/^FAILED: /,$p' "$log" | grep -v '^\[[0-9]*/[0-9]*\] ' || true)
  else
    lines=$(tail -n "$BUILD_LINES" "$log")
  fi
  sed -n "1,${BUILD_LINES}p" <<<"$lines" >&2
  local total
  total=$(wc -l <<<"$lines")
  (( total > BUILD_LINES )) && echo "... ($((total - BUILD_LINES)) more lines in $log)" >&2
  return 0
}

passed=0 failed=0 skipped=0 unbuilt=() failed_names=()
for preset in host asan; do
  logs=build/$preset/test-logs
  mkdir -p "$logs"
  rm -f "$logs/failed-tests.txt"
  started=$SECONDS
  echo "$preset: configuring ..."
  if ! run cmake --preset "$preset" >"$logs/configure.log" 2>&1; then
    tail -n "$BUILD_LINES" "$logs/configure.log" >&2
    echo "$me: $preset: the configure step failed (log: $logs/configure.log)" >&2
    unbuilt+=("$preset")
    continue
  fi
  echo "$preset: building ..."
  if ! run cmake --build --preset "$preset" >"$logs/build.log" 2>&1; then
    build_failure "$logs/build.log"
    echo "$me: $preset: the build failed (log: $logs/build.log)" >&2
    unbuilt+=("$preset")
    continue
  fi
  built=$SECONDS
  echo "$preset: built in $((built - started)) s; testing ($jobs at a time) ..."
  rm -f "$logs/ctest.xml"
  status=0
  run ctest --preset "$preset" -j "$jobs" --output-junit "$PWD/$logs/ctest.xml" >"$logs/ctest.log" 2>&1 || status=$?
  if [[ ! -s $logs/ctest.xml ]]; then
    tail -n "$BUILD_LINES" "$logs/ctest.log" >&2
    echo "$me: $preset: ctest ran no tests (status $status; log: $logs/ctest.log)" >&2
    unbuilt+=("$preset")
    continue
  fi
  summary=$(python3 scripts/lib/ctest_summary.py "$preset" "$logs/ctest.xml") || {
    echo "$me: $preset: cannot read ctest's results (log: $logs/ctest.log)" >&2
    unbuilt+=("$preset")
    continue
  }
  counts=${summary##*=}
  [[ $summary == *$'\n'* ]] && printf '%s\n' "${summary%$'\n'*}"
  read -r p f s <<<"$counts"
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  if [[ -s $logs/failed-tests.txt ]]; then
    while IFS= read -r name; do failed_names+=("$preset: $name"); done <"$logs/failed-tests.txt"
  fi
  echo "$preset: tested in $((SECONDS - built)) s:" \
       "$p passed, $f failed$( (( s )) && echo ", $s skipped")"
done

if (( ${#failed_names[@]} )); then
  echo "failed tests (${#failed_names[@]}):"
  for name in "${failed_names[@]:0:NAMES_SHOWN}"; do
    echo "  $name"
  done
  (( ${#failed_names[@]} > NAMES_SHOWN )) &&
    echo "  ... and $(( ${#failed_names[@]} - NAMES_SHOWN )) more (build/<preset>/test-logs/failed-tests.txt)"
fi
verdict="$passed passed, $failed failed"
(( skipped )) && verdict+=", $skipped skipped"
(( ${#unbuilt[@]} )) && verdict+="; not tested: ${unbuilt[*]} (see above)"
echo "$verdict"
(( failed == 0 && ${#unbuilt[@]} == 0 ))
