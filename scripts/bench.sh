#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# What the driver costs at boot, as figures for docs/performance.md:
#  - the images (x64 and AArch64): file and loaded size, and each section's size;
#    each file's exact size against the size limit the image tests hold it
#    to (max_size and aarch64_max_size in tests/image/CMakeLists.txt), its
#    .text bytes used and in the file, and what it adds to its firmware's
#    compressed DXE volume (x64: Debian's OVMF_CODE_4M.fd, AArch64:
#    AAVMF_CODE.fd), by scripts/fv/driver_cost.py: fvtool writes the DXE
#    volume again with no file added and with the image added as a DRIVER
#    file, both compressed with the same LZMA settings, and the LZMA
#    section's sizes are compared (the firmware as shipped was compressed by
#    another encoder, so it is no baseline); beside it the DRIVER file's own
#    size and that file compressed on its own with the same settings;
#  - instructions per namespace of Start and of Stop, per function of the
#    driver's own code, counted by valgrind's callgrind (collection switched
#    on for the one Start or Stop call only) in the shipped code: the host
#    build of the driver's sources compiled as the image is (freestanding,
#    the image's calling convention and per-file flags from
#    cmake/driver-codegen.cmake, the image's own memset and memcpy;
#    tests/release/CMakeLists.txt), on the host
#    firmware model, for 1, 32 and 1,024 namespaces on the pass-thru service
#    path and 1 and 16 on the security service path (16: the most the SATA
#    port rule can match), with the floor beside them and all instructions
#    (the model's boot services included);
#  - boot-service calls per namespace (the driver's own, and all);
#  - those figures against their limits, in one table with a verdict each
#    (docs/performance.md): limits against a change in kind, not in degree.
#    On the pass-thru path at 1,024 namespaces, at most 1,500 instructions
#    of the driver's own per namespace for Start and 300 for Stop, each at
#    most 110 % of its figure at 32 namespaces (nothing that grows with the
#    number of namespaces), and at most 17 and 11 of its own boot-service
#    calls per namespace; each image file at most its limit in
#    tests/image/CMakeLists.txt (8,192 bytes, x64 and AArch64);
#  - in OVMF under QEMU, the wall time of a boot that loads the driver and
#    connects QEMU's NVMe controller (256 namespace IDs) against the same
#    boot without the driver (median of several boots each).
# Prints a Markdown section to stdout; exits 1 when a figure breaches its
# limit (after the boots, so that every figure is still printed), 2 on a
# bad argument.
#
# The floor is what the contract leaves no way around, per namespace:
#  - the zero fills, one 16-byte store per 16 bytes: the 91-byte record
#    takes 6 (the last overlapping), the 4,096-byte identify buffer 256;
#  - the 40 model characters widened and trimmed, 8 at a time: 5 loads, 5
#    widenings and 5 stores; from the end, one load and one compare per 8
#    characters until one is not a space, one bit scan for where it is, and
#    one 16-byte store per 8 trailing spaces cleared (the host model's name
#    is 20 characters and 20 spaces: 3 words looked at, 3 stores);
#  - for every call the contract makes (boot services, and the pass-thru
#    protocol's, the services' and the walk's own entry points): one
#    instruction per argument, one to fetch the function pointer, one for
#    the call, and a test and a branch when the driver acts on the status.
#    Start on the pass-thru path calls, per namespace: AllocatePool 5 times
#    (3 arguments, tested), SetMem 5 times and CopyMem twice (3, no status),
#    PassThru (4, tested), InstallMultipleProtocolInterfaces (4, tested),
#    OpenProtocol (6, tested), FreePool (1, not tested), RegisterDevice (2,
#    tested), HandleProtocol (3, tested), InstallProtocolInterface (4, not
#    tested) and GetNextNamespace (2, tested): 20 calls, 62 arguments, 11
#    tests, 124 instructions. Per Start: OpenProtocol (6), HandleProtocol
#    (3), LocateProtocol (3) and the last GetNextNamespace (2), all tested.
#    On the security path the pass-thru service's RegisterDevice gives way
#    to a failing LocateProtocol (3, tested) and the security service's
#    RegisterDevice (2, tested), which is located once per Start (3,
#    tested); the search adds OpenProtocolInformation (4,
#    tested), FreePool (1), the security interface's HandleProtocol (3,
#    tested) and, for every SATA child looked at before the match ((K+1)/2
#    on average over K namespaces), its attributes tested (3), its device
#    path fetched (HandleProtocol, 3, tested), its three nodes walked (2
#    each) and its port's bit length found and compared (3).
#    Stop per child: OpenProtocol of the record (6, tested), HandleProtocol
#    of the ready tag (3, tested), two test opens of the claim markers (6
#    each, tested), UninstallProtocolInterface of the tag (3, tested),
#    CloseProtocol (4), UnregisterDevice (2),
#    UninstallMultipleProtocolInterfaces (4, tested) and FreePool 4 times
#    (1): 74 instructions; per Stop pair, two test opens (6, tested), the
#    look that no child is left (OpenProtocolInformation, 4, tested, and
#    FreePool, 1) and a CloseProtocol (4, tested).
# Not counted: loads, the record's and the command's fields, and the loops'
# own counting.
#
# Usage: scripts/bench.sh [--boots N] [--build-dir DIR]    (--boots 0: no QEMU boots)
set -euo pipefail
me=bench.sh

usage() {
  cat <<'USAGE'
Usage: scripts/bench.sh [--boots N] [--build-dir DIR]
  Builds the driver and prints the figures of docs/performance.md as Markdown
  on stdout: the images' sizes against their limit and what each adds to its
  firmware's compressed DXE volume, instructions and boot-service calls per
  namespace of Start and Stop, a table of those against their limits, and
  boot times in OVMF under QEMU. Exits 1 when a figure is over its limit.
  --boots N        QEMU boots with and without the driver, each (default 3;
                   0: none)
  --build-dir DIR  the build directory (default build/bench)
  -h, --help       print this; the script's opening comment says how each
                   figure is measured
USAGE
}
bad_usage() { echo "$me: $* (see --help)" >&2; exit 2; }

boots=3
build=""
while (( $# )); do
  case $1 in
    --boots|--build-dir)
      (( $# >= 2 )) || bad_usage "$1 needs a value"
      [[ -n $2 ]] || bad_usage "$1 needs a value, not an empty one"
      if [[ $1 == --boots ]]; then
        [[ $2 =~ ^[0-9]+$ ]] || bad_usage "--boots takes a number of boots, not '$2'"
        boots=$2
      else
        build=$(realpath -m -- "$2")
      fi
      shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) bad_usage "unknown option $1" ;;
  esac
done

cd "$(dirname "$0")/.."
root=$PWD
[[ -n $build ]] || build=$root/build/bench

scripts/install-deps.sh >&2
# DWARF 4: valgrind 3.19 cannot read clang 14's default DWARF 5.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-gdwarf-4 >/dev/null
cmake --build "$build" --target start_stop_counts efi_images efi_images_aarch64 >/dev/null
efi=$build/efi
counts=$build/tests/release/start_stop_counts
work=$build/bench-work
rm -rf "$work"
mkdir -p "$work"

# --- callgrind: instructions of one Start or Stop call, per function.
# Writes "function instructions" lines to $work/<toggle>.<n>.<path> for the
# driver's own functions, and "ALL total". The driver's own are the functions
# the shipped code's archive defines (whichever file their code comes from,
# a header's out-of-line inline functions included), with the code inlined
# into them.
nm_tool=$(command -v llvm-nm-14 || command -v llvm-nm || command -v nm)
"$nm_tool" -C --defined-only "$build/tests/release/libnvmerec_shipped.a" |
  awk '$2 ~ /^[tTwW]$/ { sub(/^[0-9a-f]+ [tTwW] /, ""); print }' >"$work/own-functions"
[[ -s $work/own-functions ]] || { echo "bench.sh: no functions found in the shipped code's archive" >&2; exit 1; }
instructions() {  # $1: namespaces, $2: passthru | security, $3: MeasuredStart | MeasuredStop
  local out=$work/callgrind.$3.$1.$2
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="$3" "$counts" "$1" "$2" >/dev/null 2>&1
  callgrind_annotate --auto=no --threshold=100 "$out" 2>/dev/null | awk -v own_list="$work/own-functions" '
    BEGIN { while ((getline name < own_list) > 0) shipped[name] = 1 }
    /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1; next }
    /^ *[0-9,]+ \(/ {
      cost = $1; gsub(",", "", cost)
      line = $0; sub(/^ *[0-9,]+ \( *[0-9.]+%\)  /, "", line); sub(/ \[[^]]*\]$/, "", line)
      i = index(line, ":"); fn = substr(line, i + 1)
      sum[fn] += cost
      if (fn in shipped) own[fn] = 1
    }
    END {
      for (fn in own) { name = fn; sub(/\(anonymous namespace\)::/, "", name); sub(/\(.*$/, "", name); print name, sum[fn] }
      print "ALL", total + 0
    }' >"$work/$3.$1.$2"
}

runs=("1 passthru" "32 passthru" "1024 passthru" "1 security" "16 security")
for run in "${runs[@]}"; do
  read -r n path <<<"$run"
  instructions "$n" "$path" MeasuredStart
  instructions "$n" "$path" MeasuredStop
done

# The floor (see the top of this script) for one run: $1 namespaces, $2 path, $3 Start | Stop.
floor() {
  awk -v n="$1" -v path="$2" -v which="$3" 'BEGIN {
    if (which == "Stop") { printf "%.0f", 74 + ((6 + 4) * 2 + (4 + 4) + (1 + 2) + (4 + 4)) / n; exit }
    fills = 6 + 256; name = 15 + 3 * 2 + 1 + 3
    calls = 124; per_start = (6 + 4) + (3 + 4) + (3 + 4) + (2 + 4)
    if (path == "security") {
      per_start += 3 + 4  # the security service located once
      calls += -(2 + 4) + (3 + 4) + (2 + 4) + (4 + 4) + (1 + 2) + (3 + 4) + (n + 1) / 2 * (3 + (3 + 4) + 3 * 2 + 3)
    }
    printf "%.0f", fills + name + calls + per_start / n
  }'
}

# A table of one call (Start or Stop): a row per function, a column per run.
table() {  # $1: Start | Stop
  local toggle=Measured$1 run n path header="| $1, per namespace |" rule="|---|" shown=""
  for run in "${runs[@]}"; do
    read -r n path <<<"$run"
    header+=" $path, $n |"; rule+="---:|"
  done
  echo "$header"
  echo "$rule"
  # Rows in the order of the largest run's cost.
  local order
  order=$(grep -v '^ALL ' "$work/$toggle.1024.passthru" | sort -k2,2nr | awk '{ print $1 }')
  local fn
  for fn in $order $(cat "$work"/"$toggle".*.* | awk '$1 != "ALL" { print $1 }' | sort -u); do
    [[ " $shown " == *" $fn "* ]] && continue
    shown+=" $fn"
    local line="| \`$fn\` |"
    for run in "${runs[@]}"; do
      read -r n path <<<"$run"
      line+=" $(awk -v f="$fn" -v n="$n" '$1 == f { c = $2 } END { printf "%.1f", c / n }' "$work/$toggle.$n.$path") |"
    done
    echo "$line"
  done
  local own="| **driver's own** |" fl="| floor |" all="| all (the host model's too) |"
  for run in "${runs[@]}"; do
    read -r n path <<<"$run"
    own+=" **$(awk -v n="$n" '$1 != "ALL" { c += $2 } END { printf "%.0f", c / n }' "$work/$toggle.$n.$path")** |"
    fl+=" $(floor "$n" "$path" "$1") |"
    all+=" $(awk -v n="$n" '$1 == "ALL" { printf "%.0f", $2 / n }' "$work/$toggle.$n.$path") |"
  done
  echo "$own"
  echo "$fl"
  echo "$all"
}

echo "## Figures"
echo
echo "Measured by \`scripts/bench.sh\` on $(date -u +%Y-%m-%d) ($(uname -m), $(clang++ --version | head -1 | sed 's/ (.*//'), $(valgrind --version))."

# --- the images, x64 and AArch64.
readobj=$(command -v llvm-readobj-14 || command -v llvm-readobj)
image_line() {  # $1: the image, $2: its architecture
  local file_size loaded_size sections
  file_size=$(stat -c %s "$1")
  loaded_size=$(( $("$readobj" --file-headers "$1" | awk '$1 == "SizeOfImage:" { print $2 }') ))
  sections=$("$readobj" --sections "$1" | awk '
    $1 == "Name:" { name = $2 } $1 == "VirtualSize:" { v = $2 } $1 == "RawDataSize:" { printf "%s %d/%d, ", name, v, $2 }' |
    sed 's/, $//')
  echo "Image ($2): \`NvmeRecordDxe.efi\` $file_size bytes on disk, $loaded_size bytes loaded (SizeOfImage); sections (bytes used/bytes in the file): $sections."
}
echo
image_line "$efi/NvmeRecordDxe.efi" x64
echo
image_line "$build/efi-aarch64/NvmeRecordDxe.efi" AArch64

# --- the images' sizes against their limit, and what each adds to its
# firmware's compressed DXE volume.
limit_of() {  # $1: the variable in tests/image/CMakeLists.txt
  local limit
  limit=$(sed -n "s/^ *set($1 \([0-9][0-9]*\))\$/\1/p" tests/image/CMakeLists.txt)
  [[ -n $limit ]] || { echo "$me: no set($1 N) in tests/image/CMakeLists.txt" >&2; exit 1; }
  echo "$limit"
}
file_guid=$(awk '$1 == "FILE_GUID" { print $3 }' dist/NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.inf)
[[ -n $file_guid ]] || { echo "$me: no FILE_GUID in dist/NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.inf" >&2; exit 1; }
size_row() {  # $1: the image, $2: its architecture, $3: its limit's variable, $4: its firmware's code image
  local file_size limit text cost
  file_size=$(stat -c %s "$1")
  limit=$(limit_of "$3")
  text=$("$readobj" --sections "$1" | awk '
    $1 == "Name:" { name = $2 } $1 == "VirtualSize:" { v = $2 } $1 == "RawDataSize:" && name == ".text" { printf "%d / %d", v, $2 }')
  [[ -n $text ]] || { echo "$me: $1 has no .text section" >&2; exit 1; }
  [[ -f $4 ]] || { echo "$me: no $4 (scripts/install-deps.sh installs it)" >&2; exit 1; }
  cost=$(scripts/fv/driver_cost.py "$4" "$file_guid=$1") || { echo "$me: cannot measure $1 in $4" >&2; exit 1; }
  figure() { sed -n "s/.*\<$1=\([0-9]*\).*/\1/p" <<<"$cost"; }
  echo "| $2 | $file_size | $limit | $(( limit - file_size )) | $text | $(basename "$4") | $(figure ffs-file) |" \
    "$(figure compressed-added) ($(figure compressed-none) → $(figure compressed-with)) | $(figure alone) |"
}
echo
echo "Image sizes in bytes, the limit the image tests hold each file to, and what each image adds to its firmware's compressed DXE volume as a DRIVER file:"
echo
echo "| image | file | limit | under the limit | \`.text\` used / in the file | firmware | DRIVER file in the DXE volume | added to the LZMA section (without → with) | the DRIVER file compressed alone |"
echo "|---|---:|---:|---:|---:|---|---:|---:|---:|"
size_row "$efi/NvmeRecordDxe.efi" x64 max_size /usr/share/OVMF/OVMF_CODE_4M.fd
size_row "$build/efi-aarch64/NvmeRecordDxe.efi" AArch64 aarch64_max_size /usr/share/AAVMF/AAVMF_CODE.fd
echo
echo "The LZMA section holds the firmware's PEI and DXE volumes; \`scripts/fv/driver_cost.py\` has fvtool write it again with no file added and with the image added (file GUID from the INF, user-interface name NvmeRecordDxe, no dependency section), both compressed alike (raw LZMA, lc=3 lp=0 pb=2, preset 9, the dictionary as large as the data up to 16 MiB), and takes the difference: the bytes the image costs in the firmware's flash. The DRIVER file is the image with its FFS file header, PE32 section header and user-interface section, before the volume's 8-byte alignment. AAVMF's DXE volume has no free space, so fvtool grows it for the file. Added to the section, the file can cost more or less than compressed alone: LZMA finds matches in the data before it, and its adaptive model carries on from that data."

echo
echo "Instructions per namespace of the shipped code (the driver compiled as the image is) on the host firmware model, per function of the driver's own; columns are the service path and the number of namespaces:"
echo
table Start
echo
table Stop
echo
echo "A function missing from a run cost nothing there; functions the compiler inlined count in their callers. The host build of the shipped code uses the image's calling convention (Microsoft x64 for every function) in ELF objects; only the object format differs from the image's."

echo
echo "Boot-service calls per namespace on the pass-thru service path (the driver's own in brackets; all include those the storage-service stand-in makes while it takes a record, installing its claim marker):"
echo
echo "| namespaces | Start | Stop |"
echo "|---:|---:|---:|"
per1() { awk -v a="$1" -v n="$2" 'BEGIN { printf "%.1f", a / n }'; }
for n in 1 32 1024; do
  line=$("$counts" "$n" passthru)
  calls() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$line"; }
  printf '| %d | %s (%s) | %s (%s) |\n' "$n" \
    "$(per1 "$(calls start_calls)" "$n")" "$(per1 "$(calls start_driver_calls)" "$n")" \
    "$(per1 "$(calls stop_calls)" "$n")" "$(per1 "$(calls stop_driver_calls)" "$n")"
done

# --- the figures against their limits, one row each: limits against a change
# in kind, not in degree (see the top of this script). Each figure is judged
# as printed.
start_limit=1500 stop_limit=300 growth_limit=110 start_calls_limit=17 stop_calls_limit=11
breaches=()
limit_row() {  # $1: what, $2: the figure as printed, $3: its value, $4: its limit as printed, $5: the limit
  local verdict=pass
  awk -v v="$3" -v l="$5" 'BEGIN { exit !(v + 0 <= l + 0) }' || { verdict=FAIL; breaches+=("$1"); }
  echo "| $1 | $2 | $4 | $verdict |"
}
own_per_namespace() {  # $1: MeasuredStart | MeasuredStop, $2: namespaces
  awk -v n="$2" '$1 != "ALL" { c += $2 } END { printf "%.0f", c / n }' "$work/$1.$2.passthru"
}
growth_row() {  # $1: Start | Stop
  local at32 at1024 percent
  at32=$(own_per_namespace "Measured$1" 32)
  at1024=$(own_per_namespace "Measured$1" 1024)
  percent=$(awk -v a="$at1024" -v b="$at32" 'BEGIN { printf "%.1f", 100 * a / b }')
  limit_row "$1: the driver's own instructions per namespace at 1,024 namespaces against 32" \
    "$at1024 / $at32 = $percent %" "$percent" "at most $growth_limit %" "$growth_limit"
}
line=$("$counts" 1024 passthru)
start_calls=$(per1 "$(calls start_driver_calls)" 1024)
stop_calls=$(per1 "$(calls stop_driver_calls)" 1024)
x64_size=$(stat -c %s "$efi/NvmeRecordDxe.efi")
aarch64_size=$(stat -c %s "$build/efi-aarch64/NvmeRecordDxe.efi")
x64_limit=$(limit_of max_size)
aarch64_limit=$(limit_of aarch64_max_size)
echo
echo "The limits (the pass-thru path at 1,024 namespaces; the image files as built):"
echo
echo "| what | figure | limit | verdict |"
echo "|---|---:|---:|---|"
figure=$(own_per_namespace MeasuredStart 1024)
limit_row "Start: the driver's own instructions per namespace" "$figure" "$figure" "at most $start_limit" "$start_limit"
figure=$(own_per_namespace MeasuredStop 1024)
limit_row "Stop: the driver's own instructions per namespace" "$figure" "$figure" "at most $stop_limit" "$stop_limit"
growth_row Start
growth_row Stop
limit_row "Start: the driver's own boot-service calls per namespace" "$start_calls" "$start_calls" \
  "at most $start_calls_limit" "$start_calls_limit"
limit_row "Stop: the driver's own boot-service calls per namespace" "$stop_calls" "$stop_calls" \
  "at most $stop_calls_limit" "$stop_calls_limit"
limit_row "x64 image file, bytes" "$x64_size" "$x64_size" "at most $x64_limit" "$x64_limit"
limit_row "AArch64 image file, bytes" "$aarch64_size" "$aarch64_size" "at most $aarch64_limit" "$aarch64_limit"
# After the boots, or now when there are none: the status says whether every
# limit was met.
verdict() {
  (( ${#breaches[@]} == 0 )) && exit 0
  local what
  for what in "${breaches[@]}"; do echo "$me: over its limit: $what" >&2; done
  exit 1
}

(( boots > 0 )) || verdict

# --- QEMU: boots with and without the driver, alternating.
cmake -S tests/release/efi -B "$build/release-tools" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/efi-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/release-tools" >/dev/null
# shellcheck source=SCRIPTDIR/../tests/release/ovmf_boot.sh
source tests/release/ovmf_boot.sh
fat() {  # $1: folder, $2: with | without
  mkdir -p "$1/EFI/BOOT" "$1/load"
  cp "$build/release-tools/secure_boot_probe.efi" "$1/EFI/BOOT/BOOTX64.EFI"
  cp "$efi/Prerequisite.efi" "$1/load/1.efi"
  cp "$efi/PassThruService.efi" "$1/load/2.efi"
  [[ $2 == with ]] && cp "$efi/NvmeRecordDxe.efi" "$1/load/3.efi"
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
verdict
