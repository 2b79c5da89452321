#!/usr/bin/env bash
# The driver's main job, seen in real firmware: builds the UEFI images, boots
# OVMF under QEMU (TCG) with an emulated NVMe controller and a FAT drive
# holding the images and a startup script that loads the platform stand-ins
# and the driver, connects it, runs nvmerec and powers off, then shows the
# record table nvmerec printed. A hard time limit ends QEMU by its PID.
#
# Usage: scripts/demo.sh [--namespaces 1,2,3] [--services passthru|security|both|none]
#                        [--sata-ports 1,2,4] [--build-dir DIR] [--keep]
#   --namespaces  IDs of the attached namespaces (default 1,2,3)
#   --services    which storage services are loaded (default passthru); with
#                 security and no --sata-ports, one SATA child per namespace
#   --build-dir   build the images there instead of the efi preset's folder
#   --keep        keep the work folder (logs, FAT drive) and print its path
set -euo pipefail
cd "$(dirname "$0")/.."

namespaces=1,2,3 services=passthru ports="" build_dir="" keep=0
while (( $# )); do
  case $1 in
    --namespaces) namespaces=$2; shift 2 ;;
    --services) services=$2; shift 2 ;;
    --sata-ports) ports=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
if [[ -z $build_dir ]]; then
  cmake --preset efi >/dev/null
  cmake --build --preset efi >/dev/null
  build_dir=build/efi
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/efi-toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/nvmerec-demo.XXXXXX")
cleanup() { (( keep )) && echo "work folder kept: $work" || rm -rf "$work"; }
trap cleanup EXIT

echo "Booting OVMF with an NVMe controller (namespaces $namespaces, services: $services) ..."
status=0
python3 tests/qemu/boot.py --efi-dir "$build_dir" --work "$work/boot" --namespaces "$namespaces" \
  --services "$services" --sata-ports "$ports" --nvmerec "connect list check" --limit 50 || status=$?
if (( status != 0 )); then
  keep=1
  echo "the boot did not finish cleanly; serial log: $work/boot/serial.log" >&2
fi
exit $status
