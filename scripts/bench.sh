#!/usr/bin/env bash
# What the driver costs at boot, as figures for the README:
#  - instructions per namespace of Start and of Stop on the host firmware
#    model, counted by valgrind's callgrind (collection switched on for the
#    one Start or Stop call only), for 1, 32 and 1024 namespaces: all
#    instructions (the model's boot services included) and the driver's own
#    (code from driver/ and publish/);
#  - boot-service calls per namespace (the driver's own, and all);
#  - the image's file size and loaded size;
#  - in OVMF under QEMU, the wall time of a boot that loads the driver and
#    connects QEMU's NVMe controller (256 namespace IDs) against the same
#    boot without the driver (median of several boots each).
# Measures, asserts nothing; prints a Markdown section to stdout.
#
# Usage: scripts/bench.sh [--boots N] [--build-dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

boots=3
build=$root/build/bench
while (( $# )); do
  case $1 in
    --boots) boots=$2; shift 2 ;;
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh >&2
# DWARF 4: valgrind 3.19 cannot read clang 14's default DWARF 5.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-gdwarf-4 >/dev/null
cmake --build "$build" --target start_stop_counts efi_images >/dev/null
efi=$build/efi
counts=$build/tests/release/start_stop_counts
work=$build/bench-work
rm -rf "$work"
mkdir -p "$work"

# --- callgrind: instructions of one Start or Stop call.
instructions() {  # $1: namespaces, $2: MeasuredStart | MeasuredStop -> "total driver"
  local out=$work/callgrind.$2.$1
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="$2" "$counts" "$1" >/dev/null 2>&1
  callgrind_annotate --auto=no --threshold=100 "$out" 2>/dev/null | awk -v root="$root" '
    /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
    { file = ""; for (i = 1; i < NF; i++) if ($i ~ /%\)$/) { file = $(i + 1); break }
      sub("^" root "/", "", file); sub("^\\./", "", file) }
    file ~ /^(driver|publish)\/[a-z_]+\.cpp:/ { gsub(",", "", $1); own += $1 }
    END { print total, own + 0 }'
}
per() { awk -v a="$1" -v n="$2" 'BEGIN { printf "%.0f", a / n }'; }
per1() { awk -v a="$1" -v n="$2" 'BEGIN { printf "%.1f", a / n }'; }

echo "## Figures"
echo
echo "Measured by \`scripts/bench.sh\` on $(date -u +%Y-%m-%d) ($(uname -m), $(clang++ --version | head -1 | sed 's/ (.*//'), $(valgrind --version))."
echo
echo "Per namespace, one controller on the pass-thru service path, host firmware model (\`-O2\` host build):"
echo
echo "| namespaces | Start: instructions (driver's own) | Stop: instructions (driver's own) | Start: boot-service calls (driver's own) | Stop: boot-service calls (driver's own) |"
echo "|---:|---:|---:|---:|---:|"
for n in 1 32 1024; do
  read -r start_all start_own < <(instructions "$n" MeasuredStart)
  read -r stop_all stop_own < <(instructions "$n" MeasuredStop)
  line=$("$counts" "$n")
  calls() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$line"; }
  printf '| %d | %s (%s) | %s (%s) | %s (%s) | %s (%s) |\n' "$n" \
    "$(per "$start_all" "$n")" "$(per "$start_own" "$n")" "$(per "$stop_all" "$n")" "$(per "$stop_own" "$n")" \
    "$(per1 "$(calls start_calls)" "$n")" "$(per1 "$(calls start_driver_calls)" "$n")" \
    "$(per1 "$(calls stop_calls)" "$n")" "$(per1 "$(calls stop_driver_calls)" "$n")"
done
echo
echo "\"All\" instructions include the host model's boot services (handle database, call log); the"
echo "driver's own are those in \`driver/\` and \`publish/\`. Calls include those the storage-service"
echo "stand-in makes while it takes a record (installing its claim marker)."

# --- the image.
readobj=$(command -v llvm-readobj-14 || command -v llvm-readobj)
image=$efi/NvmeRecordDxe.efi
file_size=$(stat -c %s "$image")
loaded_size=$(( $("$readobj" --file-headers "$image" | awk '$1 == "SizeOfImage:" { print $2 }') ))
echo
echo "Image: \`NvmeRecordDxe.efi\` $file_size bytes on disk, $loaded_size bytes loaded (SizeOfImage)."

# --- QEMU: boots with and without the driver, alternating.
cmake -S tests/release/efi -B "$build/release-tools" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/efi-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/release-tools" >/dev/null
# shellcheck source=../tests/release/ovmf_boot.sh
source tests/release/ovmf_boot.sh
fat() {  # $1: folder, $2: with | without
  mkdir -p "$1/EFI/BOOT" "$1/load"
  cp "$build/release-tools/secure_boot_probe.efi" "$1/EFI/BOOT/BOOTX64.EFI"
  cp "$efi/Prerequisite.efi" "$1/load/1.efi"
  cp "$efi/PassThruService.efi" "$1/load/2.efi"
  [[ $2 == with ]] && cp "$image" "$1/load/3.efi"
  return 0
}
fat "$work/with" with
fat "$work/without" without
declare -A seconds=([with]="" [without]="")
declare -A records=()
for ((i = 1; i <= boots; i++)); do
  for variant in without with; do
    cp /usr/share/OVMF/OVMF_VARS_4M.fd "$work/vars.fd"
    ovmf_boot /usr/share/OVMF/OVMF_CODE_4M.fd "$work/vars.fd" "$work/$variant" "$work/$variant.$i.log" 180
    records[$variant]=$(( $(sed -n 's/^records count=\(0x[0-9a-f]*\).*/\1/p' "$work/$variant.$i.log") ))
    seconds[$variant]+="$OVMF_BOOT_SECONDS "
  done
done
(( records[with] == 256 && records[without] == 0 )) ||
  { echo "unexpected record counts: with ${records[with]}, without ${records[without]}" >&2; exit 1; }
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
with=$(median "${seconds[with]}")
without=$(median "${seconds[without]}")
echo
echo "Boot in OVMF under QEMU (TCG, q35, 256 MiB), from QEMU's start to power-off, median of $boots:"
echo "stand-ins loaded and every controller connected, $without s without the driver, $with s with it"
echo "(256 records published), ratio $(awk -v a="$with" -v b="$without" 'BEGIN { printf "%.3f", a / b }')."
