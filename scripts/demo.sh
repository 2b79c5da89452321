#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The driver's main job, seen in real firmware: builds the UEFI images, boots
# OVMF under QEMU (TCG) with an emulated NVMe controller and a FAT drive
# holding the images and a startup script that loads the platform stand-ins
# and the driver, connects it, runs nvmerec and powers off, then shows the
# record table nvmerec printed. A hard time limit ends QEMU by its PID.
# With --in-firmware the driver, the prerequisite and the pass-thru service
# are DRIVER files in the firmware's DXE volume instead (scripts/fv/fvtool.py
# builds the code image, OVMF's or AAVMF's): the DXE dispatcher starts them,
# the boot manager's connect publishes the records, and nvmerec only lists
# and checks them.
# With --shell the boot stays at the UEFI shell prompt after the table,
# the terminal as its serial console; --service-mode sets how the stand-in
# storage services behave, for nvmerec conform to find; --keep writes
# boot-again.sh into the kept folder. --arch aarch64 builds the AArch64
# images and boots them in AAVMF on QEMU's virt machine, nvmerec's lines read
# from the serial console (AArch64 has no debug console).
#
# Every option is checked before anything is built. Each step runs in a
# process group of its own and dies with this script; INT, TERM and HUP end
# the step under way (QEMU included) and wait for it.
set -euo pipefail
cd "$(dirname "$0")/.."
me=demo.sh
# A reader that goes away (demo.sh | head) ends nothing half-way: the lines
# it would have had go nowhere, and the work folder is still taken away.
trap '' PIPE
say() { printf '%s\n' "$*" 2>/dev/null || true; }

usage() {
  cat <<'EOF'
Usage: scripts/demo.sh [--namespaces 1,2,3] [--services passthru|security|both|none]
                       [--service-mode MODE] [--sata-ports 1,2,4]
                       [--build-dir DIR | --efi-dir DIR] [--keep] [--in-firmware]
                       [--shell] [--arch x64|aarch64] [--version]
  --namespaces   IDs of the attached namespaces, 1 to 256, each once (default 1,2,3)
  --services     which storage services are loaded (default passthru); with
                 security and no --sata-ports, one SATA child per namespace
  --service-mode how the loaded services behave: accept (default), refuse
                 (every record), pretag (accept and put the ready tag on
                 themselves), keep-claim or no-claim (accept, but break the
                 claim-marker contract, for nvmerec conform to find)
  --sata-ports   HBA ports of the SATA stand-in's children, 0 to 65535
                 (the security service's; not with passthru or none)
  --build-dir    build the images there instead of the efi preset's folder
  --efi-dir      boot the images already built in DIR; build nothing
  --keep         keep the work folder (logs, FAT drive), print its path and
                 write boot-again.sh there, which boots the same machine again
  --in-firmware  boot OVMF (AAVMF with --arch aarch64) built with the driver
                 and the stand-ins in its DXE volume (they get no load options
                 there: not with --sata-ports, --service-mode other than
                 accept, nor the security service)
  --shell        after the table, stay at the UEFI shell prompt, this terminal
                 its console; end it with the shell's reset -s or Ctrl-A X
  --arch         x64 (default: OVMF) or aarch64 (the AArch64 images in AAVMF,
                 QEMU's virt machine)
  --version      print the version
EOF
}

fail_usage() { echo "$me: $* (see --help)" >&2; exit 2; }

# check_numbers OPTION TEXT LOW HIGH NOUN UNIQUE: comma-separated decimal
# numbers from LOW to HIGH, no empty item; UNIQUE=1: none twice. The same
# rules and words as boot.py's.
check_numbers() {
  local option=$1 text=$2 low=$3 high=$4 noun=$5 unique=$6 item value
  local -A seen=()
  [[ -z $text ]] && return 0
  [[ $text =~ (^|,)(,|$) ]] && fail_usage "$option $text: an empty item"
  local -a items
  IFS=, read -ra items <<<"$text"
  for item in "${items[@]}"; do
    [[ $item =~ ^[0-9]+$ ]] || fail_usage "$option $text: $item is not a number"
    value=$(( ${#item} > 9 ? high + 1 : 10#$item ))
    (( value >= low && value <= high )) || fail_usage "$option $text: $item is not a $noun from $low to $high"
    if (( unique )); then
      [[ -n ${seen[$value]:-} ]] && fail_usage "$option $text: $noun $item twice"
      seen[$value]=1
    fi
  done
}

namespaces=1,2,3 services=passthru mode=accept ports="" build_dir="" efi_dir="" keep=0 in_firmware=0 shell=0 arch=x64
while (( $# )); do
  case $1 in
    --namespaces|--services|--service-mode|--sata-ports|--build-dir|--efi-dir|--arch)
      (( $# >= 2 )) && [[ -n $2 && $2 != --* ]] || fail_usage "$1 needs a value"
      case $1 in
        --namespaces) namespaces=$2 ;;
        --services) services=$2 ;;
        --service-mode) mode=$2 ;;
        --sata-ports) ports=$2 ;;
        --build-dir) build_dir=$2 ;;
        --efi-dir) efi_dir=$2 ;;
        --arch) arch=$2 ;;
      esac
      shift 2 ;;
    --keep) keep=1; shift ;;
    --in-firmware) in_firmware=1; shift ;;
    --shell) shell=1; shift ;;
    -h|--help) usage; exit 0 ;;
    --version) say "$me $(<VERSION)"; exit 0 ;;
    *) fail_usage "unknown option $1" ;;
  esac
done
check_numbers --namespaces "$namespaces" 1 256 "namespace ID" 1
check_numbers --sata-ports "$ports" 0 65535 port 0
case $services in
  passthru|security|both|none) ;;
  *) fail_usage "--services $services: want passthru, security, both or none" ;;
esac
case $mode in
  accept|refuse|pretag|keep-claim|no-claim) ;;
  *) fail_usage "--service-mode $mode: want accept, refuse, pretag, keep-claim or no-claim" ;;
esac
[[ -n $build_dir && -n $efi_dir ]] && fail_usage "--build-dir and --efi-dir together: give one"
case $arch in
  x64|aarch64) ;;
  *) fail_usage "--arch $arch: want x64 or aarch64" ;;
esac
if (( in_firmware )); then
  [[ -n $ports ]] && fail_usage "--sata-ports and --in-firmware together: an image in the firmware gets no load options"
  [[ $services == security || $services == both ]] &&
    fail_usage "--services $services and --in-firmware together: the security service needs SATA children, which the SATA stand-in makes only from load options"
  [[ $mode != accept ]] &&
    fail_usage "--service-mode $mode and --in-firmware together: an image in the firmware gets no load options"
fi
[[ -n $ports && ( $services == passthru || $services == none ) ]] &&
  fail_usage "--sata-ports and --services $services together: only the security service uses SATA children"
[[ $mode != accept && $services == none ]] &&
  fail_usage "--service-mode $mode and --services none together: no service is loaded"

source scripts/lib/steps.sh

work=""
finished=0 interrupted=0
cleanup() {
  [[ -z $work || ! -d $work ]] && return
  if (( keep )); then
    say "work folder kept: $work" >&"$step_out"
    [[ -f $work/boot/boot-again.sh ]] && say "boot it again: $work/boot/boot-again.sh" >&"$step_out"
    return
  fi
  if (( ! finished && ! interrupted )); then
    # A boot that did not finish keeps the logs it wrote, and says which.
    local logs=() file
    for file in "$work"/boot/*; do
      if [[ $file == *.log && -s $file ]]; then
        logs+=("$file")
      else
        rm -rf "$file"
      fi
    done
    if (( ${#logs[@]} )); then
      rm -f "$work/build.log"
      echo "$me: logs kept: ${logs[*]}" >&"$step_err"
      return
    fi
  fi
  rm -rf "$work"
}
on_signal_hook() { interrupted=1; }
trap cleanup EXIT

# Quiet unless it fails; then its output (ninja writes the compiler's
# messages to stdout: from its first failure on, less its progress lines)
# and a non-zero status.
quietly() {
  if ! run "$@" >"$work/build.log" 2>&1; then
    if grep -q '^FAILED: ' "$work/build.log"; then
      sed -n '/^FAILED: /,$p' "$work/build.log" | grep -v '^\[[0-9]*/[0-9]*\] ' >&2
    else
      cat "$work/build.log" >&2
    fi
    echo "$me: this step failed: $*" >&2
    exit 1
  fi
}

scripts/install-deps.sh
if [[ $arch == aarch64 ]]; then
  qemu=qemu-system-aarch64 firmware=AAVMF preset=efi-aarch64 toolchain=efi-toolchain-aarch64.cmake
  for file in /usr/share/AAVMF/AAVMF_CODE.fd /usr/share/AAVMF/AAVMF_VARS.fd; do
    [[ -f $file ]] || { echo "$me: $file: not installed; scripts/install-deps.sh installs it" >&2; exit 1; }
  done
else
  qemu=qemu-system-x86_64 firmware=OVMF preset=efi toolchain=efi-toolchain.cmake
fi
if ! command -v "$qemu" >/dev/null; then
  echo "$me: $qemu: not found on PATH ($PATH); scripts/install-deps.sh installs it" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/nvmerec-demo.XXXXXX")
if [[ -n $efi_dir ]]; then
  [[ -f $efi_dir/NvmeRecordDxe.efi ]] || { echo "$me: no NvmeRecordDxe.efi in $efi_dir" >&2; exit 1; }
elif [[ -z $build_dir ]]; then
  say "Building the UEFI images in build/$preset ..."
  quietly cmake --preset "$preset"
  quietly ninja -C "build/$preset"
  efi_dir=build/$preset
else
  say "Building the UEFI images in $build_dir ..."
  quietly cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$toolchain" \
          -DCMAKE_BUILD_TYPE=Release
  quietly ninja -C "$build_dir"
  efi_dir=$build_dir
fi
rm -f "$work/build.log"

boot_args=(--nvmerec "connect list check")
if (( in_firmware )); then
  # The boot manager has connected the controller before the shell starts.
  boot_args=(--in-firmware --nvmerec "list check")
  say "Building $firmware with the driver, the prerequisite and the services in its DXE volume ..."
fi
starter=run
if (( shell )); then
  boot_args+=(--shell)
  starter=run_with_input  # the terminal is the shell's console
fi
described=$services
[[ $mode != accept ]] && described+=" ($mode)"
say "Booting $firmware with an NVMe controller (namespaces $namespaces, services: $described) ..."
status=0
$starter python3 tests/qemu/boot.py --efi-dir "$efi_dir" --work "$work/boot" --namespaces "$namespaces" \
  --services "$services" --service-mode "$mode" --sata-ports "$ports" --arch "$arch" "${boot_args[@]}" \
  --limit 50 || status=$?
if (( status == 0 )); then
  finished=1
elif (( status > 128 )); then
  echo "$me: the boot was ended by signal $((status - 128))" >&2
else
  echo "$me: the boot did not finish cleanly" >&2
fi
exit "$status"
