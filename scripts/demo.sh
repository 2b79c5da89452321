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
# Every option is checked before anything is built, and an --efi-dir's
# images (every one there, each for --arch's machine) and a build folder
# (writable) before anything is booted or built. Relative paths are the
# caller's. Each step runs in a process group of its own and dies with this
# script; INT, TERM and HUP end the step under way (QEMU included) and wait
# for it.
#
# Status: 0 the boot finished and nvmerec's check passed (with --shell: the
# session ended); 1 the boot did not finish, or a build or tool failed; 2 a
# bad option; 3 the boot finished and nvmerec's check failed (a line on
# stderr names what differed); 128+N ended by signal N.
set -euo pipefail
caller=$PWD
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
Status: 0 the boot finished and the check passed, 1 the boot did not finish,
2 a bad option, 3 the boot finished and the check failed (the line says what
differed: the modes refuse and no-claim and --services none show this)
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
      if (( $# < 2 )) || [[ -z $2 || $2 == --* ]]; then
        fail_usage "$1 needs a value"
      fi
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
# Paths as the caller gave them, from the caller's folder.
[[ -n $efi_dir && $efi_dir != /* ]] && efi_dir=$caller/$efi_dir
[[ -n $build_dir && $build_dir != /* ]] && build_dir=$caller/$build_dir
if [[ $arch == aarch64 ]]; then
  preset=efi-aarch64
else
  preset=efi
fi

# writable FOLDER: FOLDER made if need be, and a file can be written there;
# else one line saying why not.
writable() {
  local folder=$1 probe why
  if ! why=$(mkdir -p -- "$folder" 2>&1) || ! probe=$(mktemp -p "$folder" .nvmerec-probe.XXXXXX 2>&1); then
    why=${why:-$probe}
    echo "$me: cannot write the build folder $folder (${why##*: }): give --build-dir a folder you can write, or --efi-dir images built before" >&2
    exit 1
  fi
  rm -f -- "$probe"
}
if [[ -n $efi_dir ]]; then
  [[ -d $efi_dir ]] || { echo "$me: --efi-dir $efi_dir: no such folder" >&2; exit 1; }
else
  writable "${build_dir:-$PWD/build/$preset}"
fi

# demo_py QUESTION ARGS...: what demo.sh asks of the images and of a boot's
# logs, answered with tests/qemu/boot.py's own lists and log reader. Status
# 0 and one line: the answer; status 1 and one line: what is wrong.
#   images FOLDER ARCH  every image a boot copies is in FOLDER, each a PE
#                       image for ARCH's machine
#   failed WORK ARCH    the last nvmerec check of the boot in WORK failed:
#                       what it found (status 1: it did not fail, or no
#                       check ran)
demo_py() {
  python3 - "$@" <<'PY'
import os
import sys
sys.path[:0] = ["tests/qemu", "scripts/fv"]
import boot  # noqa: E402
import fvtool  # noqa: E402
import nvmerec_lines  # noqa: E402

question, folder, arch = sys.argv[1:]
if question == "images":
    machines = {"x64": 0x8664, "aarch64": 0xAA64}
    missing = [image for image in boot.IMAGES if not os.path.isfile(os.path.join(folder, image))]
    if missing:
        sys.exit(f"--efi-dir {folder}: {len(missing)} of the {len(boot.IMAGES)} images a boot loads (the driver, "
                 f"the stand-ins, the tools) missing: {', '.join(missing)} (cmake --build --preset "
                 f"{'efi-aarch64' if arch == 'aarch64' else 'efi'} builds them all)")
    for image in boot.IMAGES:
        with open(os.path.join(folder, image), "rb") as f:
            machine = fvtool.pe32_machine(f.read(4096))
        if machine is None:
            sys.exit(f"--efi-dir {folder}: {image} is not a PE image")
        if machine != machines[arch]:
            other = next((a for a, m in machines.items() if m == machine), None)
            hint = f"give --arch {other}, or" if other else "give"
            sys.exit(f"--efi-dir {folder}: {image} is an image for {fvtool.machine_name(machine)}, and --arch {arch} "
                     f"boots {fvtool.machine_name(machines[arch])} images: {hint} the {arch} images' folder")
    sys.exit(0)
log = boot.read_logs(folder, boot.Setup(arch=arch))[0]
lines = [nvmerec_lines.parse_line(line) for line in log.splitlines() if line.startswith("NVMEREC ")]
runs = [n for n, line in enumerate(lines) if line["kind"] == "begin"]
lines = lines[runs[-1]:] if runs else lines
verdict = next((line for line in reversed(lines) if line["kind"] == "verdict"), None)
if verdict is None or verdict.get("result") != "fail":
    sys.exit(1)
if verdict.get("why") == "no-records":
    reasons = [f"namespaces {line.get('nsids')}: {line.get('reason')}" for line in lines if line["kind"] == "no-record"]
    print("no record to compare" + (f" ({'; '.join(reasons)})" if reasons else ""))
    sys.exit(0)
fields = []
for line in lines:
    if line["kind"] == "check" and line.get("result") == "mismatch":
        fields += [f for f in line.get("fields", "").split(",") if f and f not in fields]
print(f"{verdict.get('records')} records compared, {verdict.get('mismatches')} mismatches, "
      f"in the fields {','.join(fields) or '(none named)'}")
PY
}

source scripts/lib/steps.sh

work=""
finished=0 interrupted=0
# shellcheck disable=SC2317  # run by the EXIT trap, which shellcheck does not follow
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
# shellcheck disable=SC2317  # run by steps.sh's signal traps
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

scripts/install-deps.sh --demo --arch "$arch"
if [[ $arch == aarch64 ]]; then
  qemu=qemu-system-aarch64 qemu_package=qemu-system-arm firmware=AAVMF toolchain=efi-toolchain-aarch64.cmake
  for file in /usr/share/AAVMF/AAVMF_CODE.fd /usr/share/AAVMF/AAVMF_VARS.fd; do
    [[ -f $file ]] || { echo "$me: $file: not installed; scripts/install-deps.sh --demo --arch aarch64 installs it" >&2; exit 1; }
  done
else
  qemu=qemu-system-x86_64 qemu_package=qemu-system-x86 firmware=OVMF toolchain=efi-toolchain.cmake
fi
if ! command -v "$qemu" >/dev/null; then
  # install-deps.sh installs a missing package; an installed one whose
  # program is not on PATH is PATH's business.
  installed=$(dpkg-query -L "$qemu_package" 2>/dev/null | grep -m1 "/$qemu\$" || true)
  if [[ -n $installed ]]; then
    echo "$me: $qemu: not found on PATH ($PATH), though $qemu_package is installed: it is $installed, so add ${installed%/*} to PATH" >&2
  else
    echo "$me: $qemu: not found on PATH ($PATH); scripts/install-deps.sh --demo --arch $arch installs it" >&2
  fi
  exit 1
fi
if [[ -n $efi_dir ]]; then
  why=$(demo_py images "$efi_dir" "$arch" 2>&1) || { echo "$me: $why" >&2; exit 1; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/nvmerec-demo.XXXXXX")
if [[ -n $efi_dir ]]; then
  :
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
elif (( ! shell )) && found=$(demo_py failed "$work/boot" "$arch" 2>/dev/null); then
  # What a failing mode is there to show: the boot went to its end.
  finished=1 status=3
  echo "$me: the boot finished; nvmerec check failed with services: $described: $found" >&2
else
  echo "$me: the boot did not finish cleanly" >&2
fi
exit "$status"
