#!/usr/bin/env bash
# The driver's main job: build the image and show it. (Booting it in OVMF
# under QEMU is added by the firmware harness.)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset efi >/dev/null
cmake --build --preset efi >/dev/null
image=build/efi/NvmeRecordDxe.efi
echo "$image"
tests/image/check_image.sh "$image" 11
