#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The kit's header outside EDK2 (C library types, the header's own EFIAPI),
# with the compilers a consumer uses: x64 and AArch64, GCC and clang, each
# compiling record_header_plain_consumer.c as C11 with -Wall -Wextra
# -Werror. A compiler that is not installed is skipped with the reason; at
# least one of each architecture must run. The control: a copy of the
# header whose EFIAPI is ms_abi on every target (as 1.0.0's was) must fail
# for each AArch64 compiler that ran, and one whose EFIAPI is empty must
# fail for each x64 compiler, so the compile really judges the convention.
# Usage: check_record_header_compilers.sh SOURCE_DIR WORKDIR
set -euo pipefail
(( $# == 2 )) || { echo "usage: check_record_header_compilers.sh SOURCE_DIR WORKDIR" >&2; exit 2; }
src=$1
work=$2
consumer=$src/tests/release/record_header_plain_consumer.c
header=$src/dist/NvmeRecordPkg/Include/NvmeDeviceRecord.h
mkdir -p "$work/ms_abi_everywhere" "$work/no_ms_abi"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The controls' headers: the x64 test of the fallback taken away one way or the other.
grep -q '^#if defined(__x86_64__) && !defined(_MSC_VER)$' "$header" || fail "the header's EFIAPI fallback has changed shape"
sed 's/^#if defined(__x86_64__) \&\& !defined(_MSC_VER)$/#if 1/' "$header" >"$work/ms_abi_everywhere/NvmeDeviceRecord.h"
sed 's/^#if defined(__x86_64__) \&\& !defined(_MSC_VER)$/#if 0/' "$header" >"$work/no_ms_abi/NvmeDeviceRecord.h"

# name|architecture|compiler and target flags
compilers=("gcc|x64|x86_64-linux-gnu-gcc"
           "clang|x64|clang --target=x86_64-linux-gnu"
           "gcc|aarch64|aarch64-linux-gnu-gcc"
           "clang|aarch64|clang --target=aarch64-linux-gnu")
declare -A ran=([x64]=0 [aarch64]=0)
compile() {  # $1: compiler words, $2: header folder
  local -a cc
  read -r -a cc <<<"$1"
  "${cc[@]}" -x c -std=c11 -Wall -Wextra -Werror -pedantic -fsyntax-only -I"$2" "$consumer" 2>"$work/last.err"
}
for c in "${compilers[@]}"; do
  IFS='|' read -r name arch words <<<"$c"
  exe=${words%% *}
  if ! command -v "$exe" >/dev/null; then
    echo "skipped: $name for $arch ($exe is not installed)"
    continue
  fi
  compile "$words" "$(dirname "$header")" || fail "$words: the header does not compile: $(head -3 "$work/last.err")"
  control=no_ms_abi
  [[ $arch == aarch64 ]] && control=ms_abi_everywhere
  ! compile "$words" "$work/$control" || fail "$words: the $control control compiled, so the check cannot see EFIAPI"
  echo "ok: $name for $arch ($words), and its $control control refused"
  ran[$arch]=$((ran[$arch] + 1))
done
(( ran[x64] > 0 )) || fail "no x64 compiler ran"
(( ran[aarch64] > 0 )) || fail "no AArch64 compiler ran"
echo "ok: the header's fallback compiles with ${ran[x64]} x64 and ${ran[aarch64]} AArch64 compilers"
