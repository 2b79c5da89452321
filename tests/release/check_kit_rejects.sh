#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# check_kit.sh must refuse a kit that breaks its rules: each case copies the
# assembled kit, breaks one thing the way a careless edit would, and expects
# check_kit.sh to fail on the copy (and to pass on the untouched kit first).
# Then each architecture's image swapped for the other's, checked against
# built images swapped the same way; the X64-only kit (assemble_kit.sh
# without an AArch64 image) passed as such and refused where the AArch64
# image is expected, and the full kit refused as an X64-only one. Last, the
# untouched kit against a release version it was not assembled for.
# Usage: check_kit_rejects.sh CHECK_KIT KIT_DIR BUILT_IMAGE VERSION_FILE BUILT_AARCH64_IMAGE WORKDIR
set -euo pipefail
(( $# == 6 )) ||
  { echo "usage: check_kit_rejects.sh CHECK_KIT KIT_DIR BUILT_IMAGE VERSION_FILE BUILT_AARCH64_IMAGE WORKDIR" >&2; exit 2; }
check=$1
kit=$2
built=$3
version=$4
built_aarch64=$5
work=$6
rm -rf "$work"
mkdir -p "$work"
"$check" "$kit" "$built" "$version" "$built_aarch64" >/dev/null ||
  { echo "FAIL: check_kit.sh refuses the untouched kit" >&2; exit 1; }

inf=NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.inf
arm=NvmeRecordPkg/NvmeRecordDxe/AARCH64/NvmeRecordDxe.efi
header=NvmeRecordPkg/Include/NvmeDeviceRecord.h
ref=NvmeRecordPkg/ReferenceStorageService
src_inf=NvmeRecordPkg/NvmeRecordDxeSource/NvmeRecordDxe.inf
# name|shell command run inside the copy
cases=(
  "DXE_DRIVER module type|sed -i 's/= UEFI_DRIVER$/= DXE_DRIVER/' $inf"
  "[Depex] section|printf '\n[Depex]\n  TRUE\n' >>$inf"
  "lower-case arch-qualified depex section|printf '\n[depex.X64.UEFI_DRIVER]\n  TRUE\n' >>$inf"
  "DXE_DEPEX binary|sed -i 's/^  PE32|NvmeRecordDxe.efi|\*$/&\n  DXE_DEPEX|NvmeRecordDxe.depex|*/' $inf && printf '\006\010' >NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.depex"
  "stray depex file|printf '\006\010' >NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.depex"
  "second PE32 binary|sed -i 's/^  PE32|NvmeRecordDxe.efi|\*$/&\n  PE32|Other.efi|*/' $inf && cp NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.efi NvmeRecordPkg/NvmeRecordDxe/Other.efi"
  "image not the built one|printf 'x' >>NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.efi"
  "AArch64 image missing|rm $arm"
  "AArch64 image not the built one|printf 'x' >>$arm"
  "AArch64 section dropped|sed -i '/^\[Binaries\.AARCH64\]$/,/^$/d' $inf"
  "AArch64 entry naming the x64 image|sed -i 's#^  PE32|AARCH64/NvmeRecordDxe.efi|\*\$#  PE32|NvmeRecordDxe.efi|*#' $inf"
  "architecture-neutral binaries|printf '\n[Binaries]\n  PE32|NvmeRecordDxe.efi|*\n' >>$inf"
  "binary section naming a missing file|printf '\n[Binaries.IA32]\n  PE32|IA32/NvmeRecordDxe.efi|*\n' >>$inf"
  "VALID_ARCHITECTURES without AArch64|sed -i 's/^\(#  VALID_ARCHITECTURES = X64\) AARCH64$/\1/' $inf"
  "GUID variable not declared|sed -i '/^extern EFI_GUID gNvmeDeviceRecordReadyProtocolGuid;$/d' $header"
  "guide names an INF not in the kit|sed -i 's|NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.inf|NvmeRecordPkg/NvmeRecordDxe.inf|' INTEGRATION.md"
  "guide without the binary rule|sed -i 's/\[Rule\.Common\.UEFI_DRIVER\.BINARY\]/[Rule.Common.DXE_DRIVER.BINARY]/' INTEGRATION.md"
  "INF version not the release|sed -i 's/^\(  VERSION_STRING *= *\).*/\11.0/' $inf"
  "DEC version not the release|sed -i 's/^\(  PACKAGE_VERSION *= *\).*/\10.9/' NvmeRecordPkg/NvmeRecordPkg.dec"
  "fvtool without the release|sed -i 's/^VERSION = .*/VERSION = \"0.9.0\"/' tools/fvtool.py"
  "version placeholder left|sed -i 's/^\(  VERSION_STRING *= *\).*/\1@VERSION@/' $ref/ReferenceSecurityService.inf"
  "no LICENSE|rm LICENSE"
  "stand-in missing|rm standins/SataStorage.efi"
  "tool not the built one|printf 'x' >>tools/nvmerec.efi"
  "AArch64 stand-in missing|rm standins/AARCH64/SataStorage.efi"
  "x64 tool among the AArch64 ones|cp tools/nvmerec.efi tools/AARCH64/nvmerec.efi"
  "tools for an architecture not shipped|mkdir tools/RISCV64 && cp tools/nvmerec.efi tools/RISCV64/"
  "fvtool needing the repository|sed -i 's/^import sys$/&\nimport fvlib_from_the_repository/' tools/fvtool.py"
  "bcfg option data as ASCII|printf 'PassThruService.efi accept pretag' >standins/PassThruService.opt"
  "guide names a tool not in the kit|printf '\nRun \x60tools/nvmerec-old.efi\x60.\n' >>INTEGRATION.md"
  "guide's volume row stale|sed -i 's/^| with \x60NvmeRecordDxe.efi\x60 | [0-9,]*/| with \x60NvmeRecordDxe.efi\x60 | 1,000,000/' INTEGRATION.md"
  "guide's driver size stale|sed -i 's/the driver image ([0-9,]*/the driver image (5,632/' INTEGRATION.md"
  "guide figure left unfilled|printf '\nIt is @SIZE:tools/nvmerec.efi@ bytes.\n' >>INTEGRATION.md"
  "guide points into the repository|printf '\nSee scripts/demo.sh for a demonstration.\n' >>INTEGRATION.md"
  "image the guide does not name|cp standins/Exclusion.efi standins/Unnamed.efi"
  "reference source missing|rm $ref/ReferenceSecurityService.c"
  "reference protocol undeclared|sed -i 's/gNvmeDeviceRecordProtocolGuid/gNvmeDeviceRecordsProtocolGuid/' $ref/ReferencePassThruService.inf"
  "source INF missing a driver source|sed -i '/^  publish\/withdraw.cpp\r\?$/d' $src_inf"
  "source INF listing an extra source|sed -i 's/^  publish\/withdraw.cpp\r\?$/&\n  publish\/extra.cpp/' $src_inf && printf '// extra\n' >${src_inf%/*}/publish/extra.cpp"
)
failed=0
for c in "${cases[@]}"; do
  name=${c%%|*}
  dir="$work/${name//[^A-Za-z0-9_]/-}"
  cp -r "$kit" "$dir"
  if ! (cd "$dir" && eval "${c#*|}"); then
    echo "FAIL $name: the edit itself failed" >&2; failed=1
  elif diff -rq "$kit" "$dir" >/dev/null; then
    echo "FAIL $name: the edit changed nothing" >&2; failed=1
  elif "$check" "$dir" "$built" "$version" "$built_aarch64" >/dev/null 2>"$dir.err"; then
    echo "FAIL $name: check_kit.sh accepted it" >&2; failed=1
  else
    echo "ok $name: refused ($(head -1 "$dir.err"))"
  fi
done

# A machine check the image comparison cannot stand in for: the kit's and the
# "built" images both of the other architecture.
# name|the kit's image replaced|by|built x64|built AArch64
swaps=(
  "AArch64 image in the X64 place|NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.efi|$built_aarch64|$built_aarch64|$built_aarch64"
  "x64 image in the AArch64 place|$arm|$built|$built|$built"
)
for c in "${swaps[@]}"; do
  IFS='|' read -r name file by x64 a64 <<<"$c"
  dir="$work/${name//[^A-Za-z0-9_]/-}"
  cp -r "$kit" "$dir"
  cp "$by" "$dir/$file"
  if "$check" "$dir" "$x64" "$version" "$a64" >/dev/null 2>"$dir.err"; then
    echo "FAIL $name: check_kit.sh accepted it" >&2; failed=1
  elif ! grep -q 'PE machine' "$dir.err"; then
    echo "FAIL $name: refused for another reason ($(head -1 "$dir.err"))" >&2; failed=1
  else
    echo "ok $name: refused ($(head -1 "$dir.err"))"
  fi
done

# The same for the AArch64 tools and stand-ins: a "built" AArch64 folder
# holding the AArch64 driver beside x64 tools, and the kit's AARCH64/ tools
# and stand-ins those x64 images.
name="x64 tools in the AArch64 places"
dir="$work/${name// /-}"
fake="$dir.built-aarch64"
cp -r "$kit" "$dir"
mkdir -p "$fake"
cp "$built_aarch64" "$fake/"
for f in "$kit"/tools/AARCH64/*.efi "$kit"/standins/AARCH64/*.efi; do
  rel=${f#"$kit"/}
  cp "$(dirname "$built")/$(basename "$f")" "$fake/"
  cp "$(dirname "$built")/$(basename "$f")" "$dir/$rel"
done
if "$check" "$dir" "$built" "$version" "$fake/$(basename "$built_aarch64")" >/dev/null 2>"$dir.err"; then
  echo "FAIL $name: check_kit.sh accepted it" >&2; failed=1
elif ! grep -q 'PE machine' "$dir.err"; then
  echo "FAIL $name: refused for another reason ($(head -1 "$dir.err"))" >&2; failed=1
else
  echo "ok $name: refused ($(head -1 "$dir.err"))"
fi

# The X64-only kit, as the efi preset assembles it.
assemble=$(cd "$(dirname "$check")/../.." && pwd)/dist/assemble_kit.sh
x64kit=$work/x64-only
if ! "$assemble" "$x64kit" "$built" "$(head -1 "$version")" >/dev/null; then
  echo "FAIL X64-only kit: assemble_kit.sh failed" >&2; failed=1
else
  if "$check" "$x64kit" "$built" "$version" >/dev/null 2>"$x64kit.err"; then
    echo "ok X64-only kit: accepted as X64 only"
  else
    echo "FAIL X64-only kit: refused ($(head -1 "$x64kit.err"))" >&2; failed=1
  fi
  if "$check" "$x64kit" "$built" "$version" "$built_aarch64" >/dev/null 2>"$x64kit.err"; then
    echo "FAIL X64-only kit: accepted where the AArch64 image is expected" >&2; failed=1
  else
    echo "ok X64-only kit where the AArch64 image is expected: refused ($(head -1 "$x64kit.err"))"
  fi
fi
if "$check" "$kit" "$built" "$version" >/dev/null 2>"$work/x64-claimed.err"; then
  echo "FAIL full kit as X64 only: check_kit.sh accepted it" >&2; failed=1
else
  echo "ok full kit as X64 only: refused ($(head -1 "$work/x64-claimed.err"))"
fi

echo 2.0.0 >"$work/VERSION"
if "$check" "$kit" "$built" "$work/VERSION" "$built_aarch64" >/dev/null 2>"$work/version.err"; then
  echo "FAIL release version moved on: check_kit.sh accepted a kit of $(head -1 "$version") for 2.0.0" >&2; failed=1
else
  echo "ok release version moved on: refused ($(head -1 "$work/version.err"))"
fi
exit "$failed"
