#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs the Debian packages a set of tasks needs, only those that are
# missing, and says which: a line for the package lists and one as apt
# unpacks and sets up each package. Silent when nothing is missing;
# idempotent. Two sets: the demo's (--demo: the UEFI images' build and one
# architecture's QEMU and firmware) and the tests' (--test, the default:
# everything scripts/test.sh builds and runs, the demo's set for both
# architectures included).
set -euo pipefail
me=install-deps.sh

usage() {
  cat <<'USAGE'
Usage: scripts/install-deps.sh [--demo [--arch x64|aarch64] | --test]
  Installs with apt-get the Debian packages that are missing (through sudo
  unless run as root).
  --demo      what scripts/demo.sh needs: CMake, Ninja, clang, lld and llvm
              for the UEFI images, Python, and QEMU with its firmware for
              --arch (x64, the default: OVMF; aarch64: AAVMF)
  --test      what scripts/test.sh needs (the default): the demo's packages
              for both architectures, the host tests' libraries, valgrind,
              shellcheck, clang-format, and what the EDK2 and Secure Boot
              tests build with
  -h, --help  print this
USAGE
}
fail_usage() { echo "$me: $* (see --help)" >&2; exit 2; }

# The UEFI images' build: cmake/efi-toolchain*.cmake finds clang++-14,
# lld-link-14 and llvm-ar-14; boot.py and fvtool.py are Python.
build_packages=(cmake ninja-build clang-14 lld-14 llvm-14 python3)
x64_packages=(qemu-system-x86 ovmf)
aarch64_packages=(qemu-system-arm qemu-efi-aarch64)
# The rest of scripts/test.sh: the host build and its tests, the script
# checks, the EDK2 builds (nasm, acpica-tools, uuid-dev, make, gcc, the
# AArch64 cross compiler), the Linux source the header test compiles
# against, and the signing tools of the Secure Boot rows.
test_packages=(
  clang lld llvm g++ libgtest-dev libgmock-dev libclang-rt-14-dev valgrind
  shellcheck clang-format
  nasm acpica-tools uuid-dev make gcc xz-utils gcc-aarch64-linux-gnu g++-aarch64-linux-gnu linux-source-6.1
  openssl sbsigntool efitools
)

set_name="test" arch=""
while (( $# )); do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --demo) set_name="demo"; shift ;;
    --test) set_name="test"; shift ;;
    --arch)
      if (( $# < 2 )) || [[ -z $2 || $2 == --* ]]; then
        fail_usage "--arch needs a value"
      fi
      case $2 in
        x64|aarch64) arch=$2 ;;
        *) fail_usage "--arch $2: want x64 or aarch64" ;;
      esac
      shift 2 ;;
    *) fail_usage "unknown option $1" ;;
  esac
done
if [[ $set_name == test ]]; then
  [[ -n $arch ]] && fail_usage "--arch without --demo: the tests' set holds both architectures"
  packages=("${build_packages[@]}" "${x64_packages[@]}" "${aarch64_packages[@]}" "${test_packages[@]}")
elif [[ $arch == aarch64 ]]; then
  packages=("${build_packages[@]}" "${aarch64_packages[@]}")
else
  packages=("${build_packages[@]}" "${x64_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
(( ${#missing[@]} == 0 )) && exit 0

echo "$me: installing ${#missing[@]} missing packages (and what they need): ${missing[*]}"
sudo=""
(( EUID == 0 )) || sudo=sudo
log=$(mktemp "${TMPDIR:-/tmp}/install-deps.XXXXXX")
trap 'rm -f "$log"' EXIT

# apt's own lines go to the log; a line per package, as it goes, to the
# terminal; the log's end when a step fails.
apt_step() {
  local what=$1; shift
  local status=0
  "$@" >"$log" 2>&1 </dev/null || status=$?
  if (( status )); then
    tail -n 20 "$log" >&2
    echo "$me: $what failed (status $status)" >&2
    exit 1
  fi
}
echo "  updating the package lists ..."
apt_step "apt-get update" $sudo apt-get update -q
status=0
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null 2>&1 |
  tee "$log" | sed -un -e 's/^Get:[0-9]* [^ ]* [^ ]* [^ ]* \([^ ]*\) .*/  fetching \1/p' \
                      -e 's/^Setting up \([^ ]*\) .*/  setting up \1/p' || status=$?
if (( status )); then
  tail -n 20 "$log" >&2
  echo "$me: apt-get install failed (status $status)" >&2
  exit 1
fi
echo "$me: installed: ${missing[*]}"
