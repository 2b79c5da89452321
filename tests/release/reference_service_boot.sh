#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The reference storage services' images (as check_reference_service.sh
# links them) in OVMF under QEMU, with the kit's driver, prerequisite
# stand-in, SATA stand-in and nvmerec: one boot of an emulated NVMe
# controller with two namespaces (OVMF yields 256 IDs). First the security
# service alone, with SATA children on ports 1 and 2: nvmerec conform must
# pass with the two records it took; then the pass-thru service is loaded,
# the driver reconnected, and conform must pass with all 256 records on the
# pass-thru path. Each run's status line reports the services that are
# installed (pt=installed, sec=installed: services that are not nvmerec's
# stand-ins) and no others. The startup script's lines go to the debug
# console.
# Usage: reference_service_boot.sh KIT_DIR REFERENCE_IMAGE_DIR WORKDIR [LIMIT_SECONDS]
set -euo pipefail
(( $# == 3 || $# == 4 )) ||
  { echo "usage: reference_service_boot.sh KIT_DIR REFERENCE_IMAGE_DIR WORKDIR [LIMIT_SECONDS]" >&2; exit 2; }
kit=$1
refs=$2
work=$3
limit=${4:-150}
[[ $limit =~ ^[1-9][0-9]*$ ]] || { echo "reference_service_boot.sh: LIMIT_SECONDS '$limit' is not a whole number of seconds" >&2; exit 2; }
code=/usr/share/OVMF/OVMF_CODE_4M.fd
vars=/usr/share/OVMF/OVMF_VARS_4M.fd
fail() { echo "FAIL: $*" >&2; exit 1; }
for f in "$code" "$vars" "$kit/NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.efi" "$kit/standins/Prerequisite.efi" \
         "$kit/standins/SataStorage.efi" "$kit/tools/nvmerec.efi" "$kit/tools/launch.efi" \
         "$refs/ReferencePassThruService/ReferencePassThruService.efi" \
         "$refs/ReferenceSecurityService/ReferenceSecurityService.efi"; do
  [[ -f $f ]] || fail "missing $f"
done
command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 not found"

rm -rf "$work"
mkdir -p "$work/fat"
cp "$kit/NvmeRecordPkg/NvmeRecordDxe/NvmeRecordDxe.efi" "$kit/standins/Prerequisite.efi" \
   "$kit/standins/SataStorage.efi" "$kit/tools/nvmerec.efi" "$kit/tools/launch.efi" \
   "$refs/ReferencePassThruService/ReferencePassThruService.efi" \
   "$refs/ReferenceSecurityService/ReferenceSecurityService.efi" "$work/fat/"
echo "reference service boot volume" >"$work/fat/refboot.vol"
# The FAT drive is usually fs0:, but the NVMe namespaces may be mapped first.
{
  printf '@echo -off\r\n'
  for n in 0 1 2 3 4 5; do printf 'if exist fs%s:\\refboot.vol then\r\n  fs%s:\r\nendif\r\n' "$n" "$n"; done
  printf 'load Prerequisite.efi\r\n'
  printf 'load ReferenceSecurityService.efi\r\n'
  printf 'launch.efi SataStorage.efi ports=1,2\r\n'
  printf 'load -nc NvmeRecordDxe.efi\r\n'
  printf 'nvmerec.efi note security-path\r\n'
  printf 'nvmerec.efi status connect conform\r\n'
  printf 'load ReferencePassThruService.efi\r\n'
  printf 'nvmerec.efi note passthru-path\r\n'
  printf 'nvmerec.efi status disconnect connect conform\r\n'
  printf 'reset -s\r\n'
} >"$work/fat/startup.nsh"
cp "$vars" "$work/vars.fd"
truncate -s 1M "$work/ns1.img" "$work/ns2.img"

echo "booting OVMF under TCG (limit ${limit} s) ..."
qemu=
# QEMU never outlives this script: ended by PID on any exit or signal.
stop_qemu() { if [[ -n $qemu ]]; then kill "$qemu" 2>/dev/null || true; wait "$qemu" 2>/dev/null || true; qemu=; fi; }
trap stop_qemu EXIT
trap 'stop_qemu; echo "FAIL: interrupted" >&2; exit 130' INT TERM HUP
qemu-system-x86_64 -machine q35,accel=tcg -m 256 -nodefaults -display none -no-reboot \
  -serial "file:$work/serial.log" \
  -drive "if=pflash,format=raw,unit=0,readonly=on,file=$code" -drive "if=pflash,format=raw,unit=1,file=$work/vars.fd" \
  -chardev "file,id=dbg,path=$work/debugcon.log" -device isa-debugcon,iobase=0xe9,chardev=dbg \
  -drive "file=fat:rw:$work/fat,format=raw,if=none,id=esp" -device virtio-blk-pci,drive=esp \
  -device nvme,serial=REFSVC01,id=nvme0 \
  -drive "file=$work/ns1.img,if=none,id=ns1,format=raw" -device nvme-ns,drive=ns1,bus=nvme0,nsid=1 \
  -drive "file=$work/ns2.img,if=none,id=ns2,format=raw" -device nvme-ns,drive=ns2,bus=nvme0,nsid=2 \
  2>"$work/qemu.err" &
qemu=$!
waited=0
while kill -0 "$qemu" 2>/dev/null; do
  (( waited < limit )) || { kill "$qemu" 2>/dev/null; wait "$qemu" 2>/dev/null || true; qemu=; fail "the boot took over $limit s (see $work/debugcon.log)"; }
  sleep 1
  waited=$((waited + 1))
done
status=0
wait "$qemu" || status=$?
qemu=
(( status == 0 )) || fail "QEMU exited with status $status: $(head -3 "$work/qemu.err")"
echo "booted in about ${waited} s"
tr -d '\r' <"$work/debugcon.log" | grep -q '^NVMEREC note passthru-path$' ||
  fail "the startup script did not run to its end (see $work/debugcon.log)"

log=$work/debugcon.log
# verdict LABEL RECORDS PRESENCE: the conform run after note LABEL passed
# with RECORDS records, and its status line reported PRESENCE.
verdict() {
  local block
  block=$(tr -d '\r' <"$log" | awk -v l="NVMEREC note $1" '$0 == l { on = 1; next } /^NVMEREC note / { on = 0 } on')
  [[ -n $block ]] || fail "$1: no output after its note"
  grep -q "^NVMEREC conform-controller .* result=pass records=$2 faults=0 kinds=none" <<<"$block" ||
    fail "$1: conform did not pass with $2 records: $(grep -m3 'conform-fault\|conform-controller' <<<"$block")"
  grep -q '^NVMEREC conform-verdict result=pass controllers=1 unbound=0 faults=0' <<<"$block" || fail "$1: no passing verdict"
  grep -qE "^NVMEREC step verb=status .* $3( why=[a-z,-]+)?\$" <<<"$block" ||
    fail "$1: the status line does not report '$3': $(grep -m1 '^NVMEREC step verb=status' <<<"$block")"
  echo "ok $1: conform passed, $2 records, $3"
}
verdict security-path 2 "pt=absent sec=installed"
verdict passthru-path 256 "pt=installed sec=installed"
grep -q '^NVMEREC end status=EFI_SUCCESS failed=0' <(tr -d '\r' <"$log") || fail "an nvmerec run failed"
