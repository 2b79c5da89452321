#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Checks the assembled integration kit: the INF is a binary UEFI_DRIVER
# module (MODULE_TYPE UEFI_DRIVER, no [Depex] section, no dependency
# expression among its binaries or in the kit, a PE32 image and nothing else
# in [Binaries.X64] and, given BUILT_AARCH64_IMAGE, in [Binaries.AARCH64],
# no other [Binaries] section), every file any [Binaries.*] section names is
# there, each image is the one the build produced for its architecture (PE
# machine AMD64, ARM64) and VALID_ARCHITECTURES names exactly the
# architectures the INF has binaries for; without BUILT_AARCH64_IMAGE the
# kit is X64 only. Every protocol an INF in the kit lists
# is declared (ours in the package DEC, the standard ones by their usual
# names), the DEC's GUID values are the C header's (which
# record_header_check.cpp ties to include/) and the header declares each DEC
# name as an EFI_GUID variable, and every package path the guide's DSC and
# FDF lines name is in the kit. The version: every INF's VERSION_STRING is
# the release's (VERSION), no placeholder is left, and the driver image's
# PE image version and the DEC's PACKAGE_VERSION are its major and minor,
# and the kit's fvtool.py says the release. The rest of the kit: LICENSE, the
# tools and stand-ins, each the image the build made beside the driver (and
# with BUILT_AARCH64_IMAGE the AArch64 ones in tools/AARCH64 and
# standins/AARCH64, each the image made beside that driver, machine ARM64);
# every kit file the guide names is in the kit, every image in the kit is
# named in the guide, and the guide points at nothing outside the kit
# (scripts/, tests/); each reference service INF's sources are there.
# Usage: check_kit.sh KIT_DIR BUILT_IMAGE VERSION_FILE [BUILT_AARCH64_IMAGE]
set -euo pipefail
(( $# == 3 || $# == 4 )) ||
  { echo "usage: check_kit.sh KIT_DIR BUILT_IMAGE VERSION_FILE [BUILT_AARCH64_IMAGE]" >&2; exit 2; }
kit=$1
built=$2
version=$(head -1 "$3")
built_aarch64=${4:-}
pkg=$kit/NvmeRecordPkg
inf=$pkg/NvmeRecordDxe/NvmeRecordDxe.inf
dec=$pkg/NvmeRecordPkg.dec
header=$pkg/Include/NvmeDeviceRecord.h
fail() { echo "FAIL: $*" >&2; exit 1; }

section() {  # lines of INI-style section $2 of file $1, comments and blanks dropped
  awk -v s="[$2]" '/^\[/ { on = ($0 == s) ; next } on' "$1" | sed 's/#.*//; s/^[ \t]*//; s/[ \t]*$//' | grep -v '^$'
}

for key in INF_VERSION BASE_NAME FILE_GUID MODULE_TYPE VERSION_STRING; do
  section "$inf" Defines | grep -q "^$key *= *[^ ]" || fail "INF [Defines] lacks $key"
done
section "$inf" Defines | grep -qE '^FILE_GUID *= *[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}$' ||
  fail "FILE_GUID is not in registry format"
section "$inf" Defines | grep -q '^MODULE_TYPE *= *UEFI_DRIVER$' || fail "MODULE_TYPE is not UEFI_DRIVER"

# A UEFI_DRIVER may not have a [Depex] section ([Depex], [Depex.X64],
# [Depex.common.UEFI_DRIVER], ... in any case), nor ship a dependency
# expression: the build would refuse the one, and the other has no place.
! grep -qiE '^[[:space:]]*\[[[:space:]]*depex([.,][^]]*)?[[:space:]]*\]' "$inf" || fail "the INF has a [Depex] section"
! grep -qiE '^[[:space:]]*[^#]*\b(DXE|PEI|SMM)_DEPEX[[:space:]]*\|' "$inf" || fail "the INF lists a dependency expression"
depex=$(find "$kit" -iname '*.depex' -o -iname '*.dpx')
[[ -z $depex ]] || fail "the kit ships a dependency expression: $depex"

# Every file of every [Binaries.*] section is there; then each architecture
# has exactly its one PE32 entry, the image the build made for it.
sections=$(grep -oiE '^[[:space:]]*\[[[:space:]]*binaries[^]]*\]' "$inf" | tr -d ' \t[]' || true)
for s in $sections; do
  while IFS='|' read -r kind file _; do
    [[ -f $pkg/NvmeRecordDxe/$file ]] || fail "[$s] names $file ($kind), missing from the kit"
  done < <(section "$inf" "$s")
done
want="Binaries.X64"
arches="X64"
[[ -n $built_aarch64 ]] && want+=" Binaries.AARCH64" && arches+=" AARCH64"
joined=$(paste -sd' ' <<<"$sections")
[[ $joined == "$want" ]] || fail "the INF's binary sections are '$joined', not '$want'"
valid=$(sed -n 's/^#  VALID_ARCHITECTURES *= *//p' "$inf" | sed 's/[ \t]*$//')
[[ $valid == "$arches" ]] || fail "VALID_ARCHITECTURES is '$valid', the INF has binaries for $arches"
[[ -n $built_aarch64 || ! -e $pkg/NvmeRecordDxe/AARCH64 ]] || fail "an X64-only kit has an AARCH64 folder"
u16() { od -An -t u2 -j "$2" -N 2 "$1" | tr -d ' '; }
u32() { od -An -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
machine() {  # the COFF header's machine, after the PE signature
  local pe
  pe=$(u32 "$1" 60)
  [[ $(od -An -c -j "$pe" -N 4 "$1" | tr -d ' ') == 'PE\0\0' ]] || { echo none; return; }
  printf '0x%04X\n' "$(u16 "$1" $((pe + 4)))"
}
# arch|entry|the kit's image|the built image|PE machine
checks=("X64|PE32|NvmeRecordDxe.efi|*|NvmeRecordDxe.efi|$built|0x8664")
[[ -n $built_aarch64 ]] &&
  checks+=("AARCH64|PE32|AARCH64/NvmeRecordDxe.efi|*|AARCH64/NvmeRecordDxe.efi|$built_aarch64|0xAA64")
for c in "${checks[@]}"; do
  IFS='|' read -r arch kind file target image from mach <<<"$c"
  entry="$kind|$file|$target"
  binaries=$(section "$inf" "Binaries.$arch")
  [[ $binaries == "$entry" ]] || fail "[Binaries.$arch] is not the one PE32 entry $entry: $binaries"
  cmp -s "$pkg/NvmeRecordDxe/$image" "$from" || fail "the kit's $arch image is not the built image $from"
  m=$(machine "$pkg/NvmeRecordDxe/$image")
  [[ $m == "$mach" ]] || fail "the kit's $arch image has PE machine $m, not $mach"
done

standard="gEfiDriverBindingProtocolGuid gEfiNvmExpressPassThruProtocolGuid gEfiPciIoProtocolGuid
gEfiDevicePathProtocolGuid gEfiStorageSecurityCommandProtocolGuid"
declared=$(section "$dec" Protocols | awk '{ print $1 }')
infs=$(find "$pkg" -name '*.inf' | sort)
for i in $infs; do
  while read -r name _; do
    grep -qw -- "$name" <<<"$standard $declared" || fail "${i#"$kit"/}: protocol $name is declared nowhere"
  done < <(section "$i" Protocols)
done

# The one version, in every INF and in the image's PE header.
[[ $version =~ ^([0-9]+)\.([0-9]+)\.[0-9]+$ ]] || fail "VERSION holds '$version', not MAJOR.MINOR.PATCH"
major=${BASH_REMATCH[1]}
minor=${BASH_REMATCH[2]}
for i in $infs; do
  v=$(section "$i" Defines | sed -n 's/^VERSION_STRING *= *//p')
  [[ $v == "$version" ]] || fail "${i#"$kit"/}: VERSION_STRING is '$v', the release is $version"
done
package_version=$(section "$dec" Defines | sed -n 's/^PACKAGE_VERSION *= *//p')
[[ $package_version == "$major.$minor" ]] ||
  fail "NvmeRecordPkg.dec: PACKAGE_VERSION is '$package_version', the release's MAJOR.MINOR $major.$minor"
left=$(grep -rlE '@[A-Z_]*VERSION@' "$kit" || true)
[[ -z $left ]] || fail "a version placeholder is left in: $left"
for img in "$built" $built_aarch64; do
  opt=$(( $(u32 "$img" 60) + 24 ))
  image_version="$(u16 "$img" $((opt + 44))).$(u16 "$img" $((opt + 46)))"
  [[ $image_version == "$major.$minor" ]] ||
    fail "$img: the PE image version is $image_version, the release $major.$minor"
done

# gNvmeFooBarProtocolGuid -> NVME_FOO_BAR_PROTOCOL_GUID_INIT; values compared
# as lower-case hex with all spacing removed.
normalise() { tr -d ' \t\\{}' | tr 'A-F' 'a-f' | sed 's/0x0*\([0-9a-f]\)/0x\1/g'; }
checked=0
while read -r name _ value; do
  macro=$(sed 's/^g//; s/Guid$//; s/\([a-z]\)\([A-Z]\)/\1_\2/g' <<<"$name" | tr '[:lower:]' '[:upper:]')_GUID_INIT
  theirs=$(awk -v m="$macro" '$1 == "#define" && $2 == m { getline; print; exit }' "$header" | normalise)
  [[ -n $theirs ]] || fail "$name has no $macro in the C header"
  [[ $(normalise <<<"$value") == "$theirs" ]] || fail "$name differs between the DEC and the C header"
  grep -qE "^extern EFI_GUID $name;" "$header" || fail "the C header does not declare extern EFI_GUID $name"
  checked=$((checked + 1))
done < <(section "$dec" Protocols)
(( checked == 8 )) || fail "expected 8 protocols in the DEC, found $checked"

# The guide's paste-ready lines: every package path they name, in the kit.
guide=$kit/INTEGRATION.md
[[ -f $guide ]] || fail "INTEGRATION.md is not in the kit"
paths=$(grep -oE 'NvmeRecordPkg/[A-Za-z0-9_/]+\.(inf|dec)' "$guide" | sort -u)
[[ -n $paths ]] || fail "INTEGRATION.md names no package file"
for p in $paths; do
  [[ -f $kit/$p ]] || fail "INTEGRATION.md names $p, not in the kit"
done
grep -qE '^[[:space:]]*\[Rule\.Common\.UEFI_DRIVER\.BINARY\][[:space:]]*$' "$guide" || fail "INTEGRATION.md gives no UEFI_DRIVER.BINARY rule"

# The rest of the kit, each image the one the build made beside the driver.
[[ -f $kit/LICENSE ]] || fail "LICENSE is not in the kit"
images=$(dirname "$built")
shipped=0
# kit folder|the build's folder|PE machine
places=("tools standins|$images|0x8664")
[[ -n $built_aarch64 ]] && places+=("tools/AARCH64 standins/AARCH64|$(dirname "$built_aarch64")|0xAA64")
for p in "${places[@]}"; do
  IFS='|' read -r dirs from mach <<<"$p"
  read -r tools_dir standins_dir <<<"$dirs"
  for f in "$tools_dir"/nvmerec.efi "$tools_dir"/launch.efi "$tools_dir"/loadopt.efi "$standins_dir"/Prerequisite.efi \
           "$standins_dir"/PassThruService.efi "$standins_dir"/SecurityService.efi "$standins_dir"/SataStorage.efi \
           "$standins_dir"/ReadyListener.efi "$standins_dir"/Exclusion.efi; do
    [[ -f $kit/$f ]] || fail "$f is not in the kit"
    cmp -s "$kit/$f" "$from/$(basename "$f")" || fail "the kit's $f is not the built image"
    m=$(machine "$kit/$f")
    [[ $m == "$mach" ]] || fail "the kit's $f has PE machine $m, not $mach"
    shipped=$((shipped + 1))
  done
done
if [[ -z $built_aarch64 ]]; then
  [[ ! -e $kit/tools/AARCH64 && ! -e $kit/standins/AARCH64 ]] || fail "an X64-only kit has AArch64 tools or stand-ins"
fi
extra=$(find "$kit/tools" "$kit/standins" -mindepth 1 -maxdepth 1 -type d ! -name AARCH64)
[[ -z $extra ]] || fail "the kit has tool or stand-in folders for no architecture it ships: $extra"
[[ -f $kit/tools/fvtool.py ]] || fail "tools/fvtool.py is not in the kit"
python3 "$kit/tools/fvtool.py" --help >/dev/null 2>&1 || fail "tools/fvtool.py does not run from the kit alone"
fv_version=$(python3 "$kit/tools/fvtool.py" --version 2>&1) || true
[[ $fv_version == "fvtool $version" ]] || fail "tools/fvtool.py --version says '$fv_version', the release is $version"
# bcfg's option data: UCS-2 "PassThruService.efi accept pretag" and a NUL.
opt_text=$(iconv -f UTF-16LE -t ASCII "$kit/standins/PassThruService.opt" 2>/dev/null | tr '\0' '|') ||
  fail "standins/PassThruService.opt is not UCS-2 text"
[[ $opt_text == 'PassThruService.efi accept pretag|' ]] || fail "standins/PassThruService.opt holds '$opt_text'"

# Every reference service INF's sources are beside it.
for i in $infs; do
  while read -r src; do
    [[ -f $(dirname "$i")/$src ]] || fail "${i#"$kit"/} names source $src, not in the kit"
  done < <(section "$i" Sources)
done

# The source module lists exactly the sources the driver's image is built
# from (CMakeLists.txt's DRIVER_SOURCES; driver/runtime.cpp, the images' own
# memset and memcpy, is not one: EDK2 platforms bring theirs), each beside
# it (checked above), with the headers they include.
source_inf=$pkg/NvmeRecordDxeSource/NvmeRecordDxe.inf
[[ -f $source_inf ]] || fail "the source module's INF is not in the kit"
section "$source_inf" Defines | grep -q '^MODULE_TYPE *= *UEFI_DRIVER$' || fail "the source INF is not a UEFI_DRIVER"
section "$source_inf" Defines | grep -q '^ENTRY_POINT *= *DriverEntry$' || fail "the source INF's entry point is not DriverEntry"
cmake_lists=$(cd "$(dirname "$0")/../.." && pwd)/CMakeLists.txt
image_sources=$(awk '/^set\(DRIVER_SOURCES/ { on = 1; sub(/^set\(DRIVER_SOURCES/, "") }
                     on { n = split($0, w, /[ \t]+/); for (i = 1; i <= n; i++) { if (w[i] ~ /^\)/) exit; if (w[i] != "") print w[i] }
                          if ($0 ~ /\)/) exit }' "$cmake_lists" | tr -d ')' | sort)
listed=$(section "$source_inf" Sources | sort)
[[ -n $image_sources ]] || fail "no DRIVER_SOURCES list in $cmake_lists"
[[ $listed == "$image_sources" ]] ||
  fail "the source INF's [Sources] differ from DRIVER_SOURCES: $(diff <(echo "$listed") <(echo "$image_sources") | grep '^[<>]' | paste -sd' ')"
for h in $(cd "$(dirname "$cmake_lists")" && ls driver/*.h publish/*.h include/*/*.h); do
  [[ -f $pkg/NvmeRecordDxeSource/${h#include/} ]] || fail "the source module lacks the header $h"
done

# The guide and the kit agree: each file it names is in the kit (a path
# exactly, a bare name somewhere), each image and INF in the kit is named in
# it, and it points at nothing outside the kit. A few names are EDK2's or the
# platform's, not the kit's.
theirs=(MdePkg/MdePkg.dec MdeModulePkg/Bus/Pci/NvmExpressDxe/NvmExpressDxe.inf
        CryptoPkg/Library/BaseCryptLibNull/BaseCryptLibNull.inf Base.h Uefi.h PiDxe.h PiPei.h
        AutoGen.h AutoGen.c ProcessorBind.h Uefi/UefiBaseType.h stddef.h stdint.h)
# An X64-only kit lacks the AArch64 image the guide names (it says so).
[[ -n $built_aarch64 ]] || theirs+=(NvmeRecordPkg/NvmeRecordDxe/AARCH64/NvmeRecordDxe.efi)
not_ours=" ${theirs[*]} "
named=0
while read -r f; do
  [[ $not_ours == *" $f "* ]] && continue
  if [[ $f == */* ]]; then
    [[ -e $kit/$f ]] || fail "INTEGRATION.md names $f, not in the kit"
  else
    [[ -n $(find "$kit" -name "$f" -print -quit) ]] || fail "INTEGRATION.md names $f, not in the kit"
  fi
  named=$((named + 1))
done < <(grep -oE '[A-Za-z0-9_][A-Za-z0-9_./-]*\.(efi|py|opt|inf|dec|h|c)\b' "$guide" | sort -u)
while read -r f; do
  grep -qF "$(basename "$f")" "$guide" || fail "INTEGRATION.md does not name ${f#"$kit"/}"
done < <(find "$kit" -name '*.efi' -o -name '*.inf' -o -name '*.opt' -o -name '*.py')
outside=$(grep -noE '(^|[^A-Za-z0-9_])(scripts|tests)/[A-Za-z0-9_./-]+' "$guide" || true)
[[ -z $outside ]] || fail "INTEGRATION.md points outside the kit: $outside"

# The guide's figures are this kit's: no placeholder left, the driver's size
# as its image has it, and (with Debian's OVMF here) the volume row for the
# driver as the kit's fvtool.py measures it now.
left=$(grep -noE '@(SIZE|FFS|FV)[A-Za-z0-9_:./-]*@' "$guide" || true)
[[ -z $left ]] || fail "INTEGRATION.md has figures left to fill: $left"
grouped() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }  # 6144 -> 6,144
size=$(grouped "$(stat -c %s "$pkg/NvmeRecordDxe/NvmeRecordDxe.efi")")
grep -qF "the driver image ($size" "$guide" || fail "INTEGRATION.md does not give the driver image's size, $size bytes"
ovmf=/usr/share/OVMF/OVMF_CODE_4M.fd
if [[ -f $ovmf ]]; then
  out=$(mktemp)
  figures=$(python3 "$kit/tools/fvtool.py" "$ovmf" -o "$out" --add "$pkg/NvmeRecordDxe/NvmeRecordDxe.efi" --figures) ||
    { rm -f "$out"; fail "the kit's fvtool.py cannot add the driver to $ovmf"; }
  rm -f "$out"
  row="| with \`NvmeRecordDxe.efi\` |"
  for k in outer-free-after dxe-free-after compressed-after; do
    v=$(tr ' ' '\n' <<<"$figures" | sed -n "s/^$k=0x//p")
    row+=" $(grouped "$((16#$v))") |"
  done
  grep -qF "${row% |}" "$guide" || fail "INTEGRATION.md's volume row for the driver is not '${row% |}'"
fi
echo "ok: kit complete ($arches), UEFI_DRIVER without [Depex], $checked GUIDs agree, version $version, $shipped images" \
  "beside the driver, $named kit files named in the guide"
