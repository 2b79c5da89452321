#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Assembles the integration kit in KIT_DIR:
#   INTEGRATION.md (its sizes and volume figures written by kit_figures.py
#                    from this kit's images), LICENSE
#   NvmeRecordPkg/   the package: DEC, C header, the driver's binary INF with
#                    the prebuilt X64 image beside it and the AArch64 one in
#                    AARCH64/ (VERSION_STRING set from VERSION), the driver's
#                    source INF with its sources and headers, and the
#                    reference storage services' sources
#   tools/           nvmerec.efi, launch.efi, loadopt.efi (UEFI shell tools)
#                    and fvtool.py; the AArch64 shell tools in tools/AARCH64/
#   standins/        the stand-in drivers for the platform's own, and
#                    PassThruService.opt (load options for bcfg); the
#                    AArch64 stand-ins in standins/AARCH64/
# Each architecture's tools and stand-ins are taken from the folder its
# driver image is in (the build puts them all there). Without an AArch64
# driver image the INF loses its [Binaries.AARCH64] section and lists X64
# alone, and there are no AARCH64/ folders. The module is a binary UEFI_DRIVER, so there is no dependency
# expression to ship.
# Usage: assemble_kit.sh KIT_DIR IMAGE VERSION [AARCH64_IMAGE]
set -euo pipefail
usage() { echo "usage: assemble_kit.sh KIT_DIR IMAGE VERSION [AARCH64_IMAGE]" >&2; exit 2; }
(( $# == 3 || $# == 4 )) || usage
kit=$1
image=$2
version=$3
aarch64=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# The PE machine type (COFF header, after the "PE\0\0" the DOS header points at).
machine() {
  local pe
  pe=$(od -An -t u4 -j 60 -N 4 "$1" | tr -d ' ')
  [[ $(od -An -c -j "$pe" -N 2 "$1" | tr -d ' ') == PE ]] || { echo none; return; }
  printf '0x%04X\n' "$(od -An -t u2 -j $((pe + 4)) -N 2 "$1" | tr -d ' ')"
}
[[ -f $image ]] || { echo "assemble_kit.sh: no image at $image" >&2; exit 1; }
[[ $(machine "$image") == 0x8664 ]] || { echo "assemble_kit.sh: $image is not an x64 PE image" >&2; exit 1; }
if [[ -n $aarch64 ]]; then
  [[ -f $aarch64 ]] || { echo "assemble_kit.sh: no AArch64 image at $aarch64" >&2; exit 1; }
  [[ $(machine "$aarch64") == 0xAA64 ]] || { echo "assemble_kit.sh: $aarch64 is not an AArch64 PE image" >&2; exit 1; }
fi
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "assemble_kit.sh: version '$version' is not MAJOR.MINOR.PATCH" >&2; exit 1; }
images=$(dirname "$image")
tools=(nvmerec.efi launch.efi loadopt.efi)
standins=(Prerequisite.efi PassThruService.efi SecurityService.efi SataStorage.efi ReadyListener.efi Exclusion.efi)
for dir in "$images" ${aarch64:+"$(dirname "$aarch64")"}; do
  for f in "${tools[@]}" "${standins[@]}"; do
    [[ -f $dir/$f ]] || { echo "assemble_kit.sh: no $f beside the driver image in $dir" >&2; exit 1; }
  done
done

rm -rf "$kit"
mkdir -p "$kit/tools" "$kit/standins"
cp -r "$here/NvmeRecordPkg" "$kit/"
# The one version: each source INF holds a placeholder, the kit's the release.
while IFS= read -r inf; do
  grep -qE '^  VERSION_STRING += @VERSION@$' "$inf" ||
    { echo "assemble_kit.sh: ${inf#"$kit"/} has no VERSION_STRING placeholder" >&2; exit 1; }
  sed -i -E "s/^(  VERSION_STRING += )@VERSION@$/\1$version/" "$inf"
done < <(find "$kit/NvmeRecordPkg" -name '*.inf')
# The DEC's PACKAGE_VERSION has one dot: the release's MAJOR.MINOR, as the
# images' PE image version.
dec=$kit/NvmeRecordPkg/NvmeRecordPkg.dec
grep -qE '^  PACKAGE_VERSION += @PACKAGE_VERSION@$' "$dec" ||
  { echo "assemble_kit.sh: NvmeRecordPkg.dec has no PACKAGE_VERSION placeholder" >&2; exit 1; }
sed -i -E "s/^(  PACKAGE_VERSION += )@PACKAGE_VERSION@$/\1${version%.*}/" "$dec"
cp "$image" "$kit/NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.efi"
# The source module: each source its INF lists, from the repository, and
# every header of driver/, publish/ and include/, laid out beside the INF as
# the sources' includes name them (EDK2 puts the module's folder on the
# include path).
source_module=$kit/NvmeRecordPkg/NvmeRecordDxeSource
while read -r f; do
  mkdir -p "$source_module/$(dirname "$f")"
  cp "$root/$f" "$source_module/$f"
done < <(awk '/^\[/ { on = ($0 == "[Sources]"); next } on && NF && $1 !~ /^#/ { print $1 }' \
           "$source_module/NvmeRecordDxe.inf")
cp "$root"/driver/*.h "$source_module/driver/"
cp "$root"/publish/*.h "$source_module/publish/"
cp -r "$root"/include/* "$source_module/"
driver_inf=$kit/NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.inf
if [[ -n $aarch64 ]]; then
  mkdir -p "$kit/NvmeRecordPkg/NvmeRecordDxe/AARCH64"
  cp "$aarch64" "$kit/NvmeRecordPkg/NvmeRecordDxe/AARCH64/NvmeRecordDxe.efi"
else
  # X64 only: drop the section (and the blank line before it), and say so.
  if ! grep -q '^\[Binaries\.AARCH64\]$' "$driver_inf" ||
     ! grep -q '^#  VALID_ARCHITECTURES = X64 AARCH64$' "$driver_inf"; then
    echo "assemble_kit.sh: NvmeRecordDxe.inf has no [Binaries.AARCH64] section to drop" >&2
    exit 1
  fi
  awk '/^\[/ { skip = ($0 == "[Binaries.AARCH64]") }
       skip { next }
       /^$/ { blank++; next }
       { while (blank > 0) { print ""; blank-- } print }
       END { while (blank > 0) { print ""; blank-- } }' "$driver_inf" >"$driver_inf.new"
  sed -i 's/^#  VALID_ARCHITECTURES = X64 AARCH64$/#  VALID_ARCHITECTURES = X64/' "$driver_inf.new"
  mv "$driver_inf.new" "$driver_inf"
fi
cp "$here/INTEGRATION.md" "$root/LICENSE" "$kit/"
for f in "${tools[@]}"; do cp "$images/$f" "$kit/tools/"; done
# fvtool's copy carries the release (in the repository it reads VERSION).
grep -q '^VERSION = "@VERSION@"$' "$root/scripts/fv/fvtool.py" ||
  { echo "assemble_kit.sh: fvtool.py has no VERSION placeholder" >&2; exit 1; }
sed "s/^VERSION = \"@VERSION@\"$/VERSION = \"$version\"/" "$root/scripts/fv/fvtool.py" >"$kit/tools/fvtool.py"
chmod +x "$kit/tools/fvtool.py"
for f in "${standins[@]}"; do cp "$images/$f" "$kit/standins/"; done
if [[ -n $aarch64 ]]; then
  mkdir -p "$kit/tools/AARCH64" "$kit/standins/AARCH64"
  for f in "${tools[@]}"; do cp "$(dirname "$aarch64")/$f" "$kit/tools/AARCH64/"; done
  for f in "${standins[@]}"; do cp "$(dirname "$aarch64")/$f" "$kit/standins/AARCH64/"; done
fi
# The guide's sizes and volume figures, from this kit's images (and from
# Debian's OVMF when it is installed; kept beside the kit between builds).
python3 "$here/kit_figures.py" "$kit" "${NVMEREC_OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}" \
  --cache "$kit.figures" || { echo "assemble_kit.sh: the guide's figures could not be written" >&2; exit 1; }
# bcfg driver -opt stores a file's bytes as the option's load options: the
# UCS-2 command line the stand-in reads, image name first, NUL-terminated.
printf 'PassThruService.efi accept pretag\0' | iconv -f ASCII -t UTF-16LE >"$kit/standins/PassThruService.opt"
arches="X64 and AArch64 driver images"
[[ -n $aarch64 ]] || arches="X64 driver image only"
echo "kit assembled in $kit (version $version, $arches)"
