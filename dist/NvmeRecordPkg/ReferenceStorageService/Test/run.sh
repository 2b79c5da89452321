#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The reference storage services' tests, from the kit alone with a C
# compiler: ReferenceStorageService.c and both modules' sources are
# compiled as EDK2 compiles them (C11, freestanding, every warning an error,
# <Uefi.h> forced in first) against the small MdePkg stand-ins in Include/,
# and linked with ReferenceServiceTest.c, which gives them a handle database
# and checks what they do with each record they are offered.
# Usage: run.sh [CC]   (default: cc; gcc and clang both work, on x64 and AArch64)
set -euo pipefail
(( $# <= 1 )) || { echo "usage: run.sh [CC]" >&2; exit 2; }
cc=${1:-${CC:-cc}}
here=$(cd "$(dirname "$0")" && pwd)
module=$(dirname "$here")
include=$(dirname "$module")/Include
command -v "$cc" >/dev/null || { echo "run.sh: compiler '$cc' not found (give one: run.sh gcc)" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
arch=()
case $(uname -m) in
  x86_64 | amd64) ;;
  aarch64 | arm64) arch=(-DSTANDIN_CPU_AARCH64) ;;
  *) echo "run.sh: the stand-ins know x64 and AArch64 only, not $(uname -m)" >&2; exit 2 ;;
esac
warnings=(-std=c11 -pedantic -Wall -Wextra -Werror)
objects=()
for src in ReferenceStorageService.c ReferencePassThruService.c ReferenceSecurityService.c; do
  "$cc" "${warnings[@]}" "${arch[@]}" -ffreestanding -fno-builtin -I"$here/Include" -I"$include" \
    -include Uefi.h -c "$module/$src" -o "$out/${src%.c}.o"
  objects+=("$out/${src%.c}.o")
done
"$cc" "${warnings[@]}" "${arch[@]}" -I"$here/Include" -I"$include" -include Uefi.h \
  -c "$here/AutoGenGuids.c" -o "$out/AutoGenGuids.o"
"$cc" "${warnings[@]}" "${arch[@]}" -I"$here/Include" -I"$include" -c "$here/ReferenceServiceTest.c" \
  -o "$out/ReferenceServiceTest.o"
"$cc" "${objects[@]}" "$out/AutoGenGuids.o" "$out/ReferenceServiceTest.o" -o "$out/ReferenceServiceTest"
"$out/ReferenceServiceTest"
