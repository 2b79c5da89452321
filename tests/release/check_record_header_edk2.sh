#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The consumers' C header in an EDK2 build: with EDK2's base types present it
# must use them and include no C library header. Each compiler compiles
# record_header_consumer.c freestanding (-nostdinc, so neither the C library's
# headers nor the compiler's own stddef.h and stdint.h can be found), as C99,
# C11, C++11 and C++20, after one of three preludes forced in ahead of the
# first line, as EDK2's build forces in AutoGen.h:
#   uefi   Uefi/UefiBaseType.h  (what Uefi.h, PiDxe.h and PiPei.h include)
#   base   Base.h only          (the header must include Uefi/UefiBaseType.h)
#   base-aarch64  the same Base.h as on AArch64 (MDE_CPU_AARCH64)
#   optin  OwnTypes.h and -DNVME_RECORD_USE_EDK2_TYPES (no EDK2 guard at all)
# The preludes are the stand-ins for MdePkg's headers that the kit's
# reference service tests use (dist/NvmeRecordPkg/ReferenceStorageService/
# Test/Include/), and edk2_standin/OwnTypes.h, written for this test.
# Then the controls: without a prelude the header must fail to compile
# freestanding (so -nostdinc really bites), and each drift case alters a copy
# of the header the way a careless edit would and must be refused.
# Usage: check_record_header_edk2.sh SOURCE_DIR WORKDIR COMPILER...
set -euo pipefail
src=$1
work=$2
shift 2
compilers=("$@")
here=$src/tests/release
standin=$src/dist/NvmeRecordPkg/ReferenceStorageService/Test/Include
own=$here/edk2_standin
consumer=$here/record_header_consumer.c
header=$src/dist/NvmeRecordPkg/Include/NvmeDeviceRecord.h
mkdir -p "$work"
(( ${#compilers[@]} > 0 )) || { echo "FAIL: no compiler given" >&2; exit 1; }
for cc in "${compilers[@]}"; do
  command -v "$cc" >/dev/null || { echo "FAIL: compiler $cc not found" >&2; exit 1; }
done

declare -A prelude=(
  [uefi]="-include Uefi/UefiBaseType.h"
  [base]="-include Base.h"
  [base-aarch64]="-DSTANDIN_CPU_AARCH64 -include Base.h"
  [optin]="-include OwnTypes.h -DNVME_RECORD_USE_EDK2_TYPES"
)
languages=("c c99" "c c11" "c++ c++11" "c++ c++20")

# freestanding CC LANG STD PRELUDE HEADER_DIR: compile the consumer.
freestanding() {
  local cc=$1 lang=$2 std=$3 pre=$4 dir=$5
  # shellcheck disable=SC2086  # the prelude is several words on purpose
  "$cc" -x "$lang" -std="$std" -nostdinc -pedantic -Wall -Wextra -Werror -fsyntax-only \
    -I"$standin" -I"$own" -I"$dir" ${prelude[$pre]} "$consumer"
}

failed=0
compiled=0
for cc in "${compilers[@]}"; do
  for l in "${languages[@]}"; do
    read -r lang std <<<"$l"
    for pre in uefi base base-aarch64 optin; do
      if freestanding "$cc" "$lang" "$std" "$pre" "$(dirname "$header")"; then
        compiled=$((compiled + 1))
      else
        echo "FAIL: $cc -x $lang -std=$std, prelude $pre: the header does not compile freestanding" >&2
        failed=1
      fi
    done
  done
done
(( failed == 0 )) && echo "ok: $compiled freestanding compiles (${compilers[*]}; C99, C11, C++11, C++20; uefi, base, base-aarch64, optin)"

# Control: no base types, so the header takes the C library's, which are not there.
for cc in "${compilers[@]}"; do
  if "$cc" -x c -std=c11 -nostdinc -fsyntax-only "$header" 2>"$work/control.err"; then
    echo "FAIL: $cc compiled the header with -nostdinc and no base types: the freestanding compiles prove nothing" >&2
    failed=1
  elif ! grep -q 'stddef.h' "$work/control.err"; then
    echo "FAIL: $cc refused the header without base types, but not for want of stddef.h:" >&2
    cat "$work/control.err" >&2
    failed=1
  fi
done
(( failed == 0 )) && echo "ok control: without base types the header needs stddef.h"

# name|prelude|sed expression applied to a copy of the header
drifts=(
  "C library header for EDK2's types|uefi|s/^#define NVME_RECORD_U8 UINT8$/#include <stdint.h>\n#define NVME_RECORD_U8 UINT8/"
  "C type among EDK2's|uefi|s/^#define NVME_RECORD_U32 UINT32$/#define NVME_RECORD_U32 uint32_t/"
  "MDE_CPU_X64 not looked for|base|s/ || defined(MDE_CPU_X64)//"
  "MDE_CPU_AARCH64 not looked for|base-aarch64|s/ || defined(MDE_CPU_AARCH64)//"
  "Base.h alone not completed|base|/^#include <Uefi\/UefiBaseType.h>$/d"
  "opt-in ignored|optin|s/^#if defined(NVME_RECORD_USE_EDK2_TYPES)$/#if 0/"
  "GUID variable missing|uefi|/^extern EFI_GUID gNvmePrerequisiteProtocolGuid;$/d"
)
for d in "${drifts[@]}"; do
  IFS='|' read -r name pre expr <<<"$d"
  dir="$work/${name//[^A-Za-z0-9_]/-}"
  mkdir -p "$dir"
  sed -e "$expr" "$header" >"$dir/NvmeDeviceRecord.h"
  if cmp -s "$header" "$dir/NvmeDeviceRecord.h"; then
    echo "FAIL $name: the drift edit changed nothing" >&2; failed=1; continue
  fi
  accepted=()
  for cc in "${compilers[@]}"; do
    for l in "c c11" "c++ c++20"; do
      read -r lang std <<<"$l"
      if freestanding "$cc" "$lang" "$std" "$pre" "$dir" 2>/dev/null; then accepted+=("$cc/$std"); fi
    done
  done
  if (( ${#accepted[@]} > 0 )); then
    echo "FAIL $name: accepted by ${accepted[*]}" >&2; failed=1
  else
    echo "ok $name: refused"
  fi
done
exit "$failed"
