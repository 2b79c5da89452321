#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The reference storage services build as EDK2 would build them, from the
# package alone: each INF's [Sources] are compiled with clang as C11,
# freestanding (-nostdinc: no C library header, none of the compiler's own),
# with -Wall -Wextra -Werror -pedantic, against the stand-ins for MdePkg's
# headers the kit's ReferenceStorageService/Test/Include/ holds and the
# package's Include/, with <Uefi.h> forced
# in ahead of the first line as EDK2's AutoGen.h brings it in. The objects
# and the GUID definitions AutoGen.c would make are linked with lld-link
# into a PE32+ EFI boot service driver whose entry point is the INF's
# ENTRY_POINT; the image is checked (PE32+, x64, subsystem 11, no imports).
# Controls: a source that reaches for a C library header must not compile,
# and an INF naming a source that is not there must be refused.
# Usage: check_reference_service.sh PACKAGE_DIR WORKDIR CLANG LLD_LINK
set -euo pipefail
(( $# == 4 )) || { echo "usage: check_reference_service.sh PACKAGE_DIR WORKDIR CLANG LLD_LINK" >&2; exit 2; }
pkg=$1
work=$2
cc=$3
lld=$4
standin=$pkg/ReferenceStorageService/Test/Include
module=$pkg/ReferenceStorageService
for tool in "$cc" "$lld"; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found" >&2; exit 1; }
done
[[ -d $module ]] || { echo "FAIL: no ReferenceStorageService in $pkg" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

cflags=(-x c -std=c11 --target=x86_64-unknown-windows -nostdinc -ffreestanding -fno-builtin -fno-stack-protector
        -mno-red-zone -fshort-wchar -O2 -pedantic -Wall -Wextra -Werror -I"$standin" -I"$pkg/Include"
        -include Uefi.h)
# compile SOURCE OBJECT [extra flags...]
compile() { local s=$1 o=$2; shift 2; "$cc" "${cflags[@]}" "$@" -c "$s" -o "$o"; }

section() {  # lines of INI-style section $2 of file $1, comments and blanks dropped
  awk -v s="[$2]" '/^\[/ { on = ($0 == s) ; next } on' "$1" | sed 's/#.*//; s/^[ \t]*//; s/[ \t]*$//' | grep -v '^$' || true
}
define() { section "$1" Defines | sed -n "s/^$2 *= *//p"; }

# build INF OUTDIR: compile the INF's sources and link them; prints the image path.
build() {
  local inf=$1 out=$2 dir name entry objs=() s
  dir=$(dirname "$inf")
  name=$(define "$inf" BASE_NAME)
  entry=$(define "$inf" ENTRY_POINT)
  [[ -n $name && -n $entry ]] || { echo "FAIL: $inf lacks BASE_NAME or ENTRY_POINT" >&2; return 1; }
  [[ $(define "$inf" MODULE_TYPE) == UEFI_DRIVER ]] || { echo "FAIL: $inf is not a UEFI_DRIVER" >&2; return 1; }
  mkdir -p "$out"
  while read -r s; do
    [[ -f $dir/$s ]] || { echo "FAIL: $inf names $s, not there" >&2; return 1; }
    [[ $s == *.c ]] || continue
    compile "$dir/$s" "$out/${s%.c}.obj" || { echo "FAIL: $name: $s does not compile" >&2; return 1; }
    objs+=("$out/${s%.c}.obj")
  done < <(section "$inf" Sources)
  (( ${#objs[@]} > 0 )) || { echo "FAIL: $inf lists no C source" >&2; return 1; }
  compile "$pkg/ReferenceStorageService/Test/AutoGenGuids.c" "$out/AutoGenGuids.obj"
  "$lld" /nologo /nodefaultlib /machine:x64 /dynamicbase /nxcompat /subsystem:efi_boot_service_driver \
    "/entry:$entry" "${objs[@]}" "$out/AutoGenGuids.obj" "/out:$out/$name.efi" >"$out/link.log" 2>&1 ||
    { echo "FAIL: $name does not link:" >&2; cat "$out/link.log" >&2; return 1; }
  echo "$out/$name.efi"
}

# pe_check IMAGE: PE32+, x64, EFI boot service driver, no import table.
pe_check() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
def fail(why):
    print(f"FAIL: {sys.argv[1]}: {why}", file=sys.stderr)
    sys.exit(1)
if data[:2] != b"MZ":
    fail("no MZ header")
pe = struct.unpack_from("<I", data, 0x3C)[0]
if data[pe:pe + 4] != b"PE\0\0":
    fail("no PE signature")
machine = struct.unpack_from("<H", data, pe + 4)[0]
opt = pe + 24
magic, = struct.unpack_from("<H", data, opt)
subsystem, = struct.unpack_from("<H", data, opt + 68)
import_rva, import_size = struct.unpack_from("<II", data, opt + 112 + 8)
if machine != 0x8664: fail(f"machine 0x{machine:x}, not x64")
if magic != 0x20B: fail(f"optional header magic 0x{magic:x}, not PE32+")
if subsystem != 11: fail(f"subsystem {subsystem}, not EFI boot service driver (11)")
if import_rva or import_size: fail("the image imports something")
PY
}

failed=0
built=0
for inf in "$module"/*.inf; do
  name=$(basename "$inf" .inf)
  if image=$(build "$inf" "$work/$name") && pe_check "$image"; then
    echo "ok $name: compiles freestanding (-Wall -Wextra -Werror), links to $image"
    built=$((built + 1))
  else
    failed=1
  fi
done
(( built == 2 )) || { echo "FAIL: expected the two reference services, built $built" >&2; failed=1; }

# Controls: they must be refused, or the builds above prove nothing.
control=$work/control
mkdir -p "$control"
cp "$module"/*.[ch] "$module"/*.inf "$control/"
sed -i 's|^#include <Uefi.h>$|#include <stdint.h>\n#include <Uefi.h>|' "$control/ReferenceStorageService.h"
if ! grep -q '<stdint.h>' "$control/ReferenceStorageService.h"; then
  echo "FAIL control: the edit changed nothing" >&2; failed=1
elif compile "$control/ReferenceStorageService.c" "$control/x.obj" 2>"$control/stdint.err"; then
  echo "FAIL control: a source including <stdint.h> compiled: -nostdinc does not bite" >&2; failed=1
elif ! grep -q "'stdint.h' file not found" "$control/stdint.err"; then
  echo "FAIL control: the source with <stdint.h> failed, but not for want of it:" >&2
  cat "$control/stdint.err" >&2; failed=1
else
  echo "ok control: a C library header is refused"
fi
sed -i 's/^  ReferenceStorageService.c$/  ReferenceStorageServiceGone.c/' "$control/ReferencePassThruService.inf"
if build "$control/ReferencePassThruService.inf" "$control/gone" >/dev/null 2>&1; then
  echo "FAIL control: an INF naming a missing source was built" >&2; failed=1
else
  echo "ok control: an INF naming a missing source is refused"
fi
exit "$failed"
