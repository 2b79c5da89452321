#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The kit as the efi preset builds it on its own (the x64 images, and the
# AArch64 driver from the nested AArch64 build): configured and built in a
# fresh folder, then held to the same rules as the host build's kit, with
# the host build's AArch64 image as the one it must carry (the build is
# reproducible, so the two are the same bytes).
#
#   efi_preset_kit.sh SOURCE_DIR WORK_DIR AARCH64_IMAGE
set -euo pipefail
if [[ $# -ne 3 ]]; then
  echo "usage: efi_preset_kit.sh SOURCE_DIR WORK_DIR AARCH64_IMAGE" >&2
  exit 2
fi
source_dir=$1 work=$2 aarch64_image=$3
here=$(cd "$(dirname "$0")" && pwd)
[[ -f $aarch64_image ]] || { echo "efi_preset_kit.sh: no AArch64 image $aarch64_image" >&2; exit 2; }
rm -rf "$work"
echo "configuring the efi toolchain build in $work"
cmake -S "$source_dir" -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/efi-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release > "$work.configure.log" 2>&1 ||
  { echo "efi_preset_kit.sh: configure failed (log: $work.configure.log)" >&2; exit 1; }
echo "building the kit target"
cmake --build "$work" --target kit > "$work.build.log" 2>&1 ||
  { echo "efi_preset_kit.sh: the kit target failed (log: $work.build.log)" >&2; exit 1; }
"$here/check_kit.sh" "$work/kit" "$work/NvmeRecordDxe.efi" "$source_dir/VERSION" "$aarch64_image"
