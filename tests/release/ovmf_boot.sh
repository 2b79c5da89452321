# SPDX-License-Identifier: BSD-2-Clause-Patent
# shellcheck shell=bash
# Sourced by the release scenarios and scripts/bench.sh: one boot of OVMF
# under QEMU (TCG; KVM does not work here) with a FAT drive, QEMU's NVMe
# controller with one 16 MiB namespace, and the debug console (port 0xE9)
# logged to a file. The boot has a hard time limit and is ended by its PID.
#
#   ovmf_boot CODE_FD VARS_FD FAT_DIR DEBUG_LOG LIMIT_SECONDS [QEMU_ARGS...]
# Returns 0 once QEMU has powered off, 1 if it failed or hit the limit.
# OVMF_BOOT_SECONDS holds the boot's wall time afterwards.
ovmf_boot() {
  local code=$1 vars=$2 fat=$3 log=$4 limit=$5
  shift 5
  local namespace=$log.namespace.img
  truncate -s 16M "$namespace"
  local started
  started=$(date +%s.%N)
  qemu-system-x86_64 -machine q35,smm=on,accel=tcg -m 256 -nodefaults -display none -no-reboot -net none \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
    -drive if=pflash,format=raw,unit=1,file="$vars" \
    -drive file=fat:rw:"$fat",format=raw,if=none,id=esp -device virtio-blk-pci,drive=esp \
    -drive file="$namespace",format=raw,if=none,id=ns1 \
    -device nvme,serial=NVMEREC-REL,id=nvme0 -device nvme-ns,drive=ns1,bus=nvme0,nsid=1 \
    -chardev file,id=dbg,path="$log" -device isa-debugcon,iobase=0xe9,chardev=dbg \
    -serial file:"$log.serial" "$@" &
  local pid=$! status=0
  local deadline=$(( $(date +%s) + limit ))
  while kill -0 "$pid" 2>/dev/null; do
    if (( $(date +%s) > deadline )); then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      echo "QEMU did not power off within $limit s (log $log)" >&2
      return 1
    fi
    sleep 0.1
  done
  wait "$pid" || status=$?
  # shellcheck disable=SC2034  # read by the sourcing script
  OVMF_BOOT_SECONDS=$(awk -v from="$started" -v to="$(date +%s.%N)" 'BEGIN { printf "%.2f", to - from }')
  rm -f "$namespace"
  (( status == 0 )) || { echo "QEMU failed with status $status (log $log)" >&2; return 1; }
}
