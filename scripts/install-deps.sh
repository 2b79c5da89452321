#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs the Debian packages the build, the tests and the demo need, only
# those that are missing, and says which: a line for the package lists and
# one as apt unpacks and sets up each package. Silent when nothing is
# missing; idempotent.
set -euo pipefail
me=install-deps.sh

usage() {
  cat <<'USAGE'
Usage: scripts/install-deps.sh
  Installs with apt-get the Debian packages the build, the tests and the demo
  need, only those that are missing (through sudo unless run as root).
  -h, --help  print this
USAGE
}
if (( $# )); then
  case $1 in
    -h|--help) usage; exit 0 ;;
    *) echo "$me: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
fi

packages=(
  cmake ninja-build clang clang-14 lld lld-14 llvm llvm-14 g++ python3
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev valgrind
  qemu-system-x86 ovmf qemu-system-arm qemu-efi-aarch64
  nasm acpica-tools uuid-dev make gcc xz-utils gcc-aarch64-linux-gnu linux-source-6.1
  openssl sbsigntool efitools
)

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
