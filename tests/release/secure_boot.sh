#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Secure Boot in OVMF: makes a throwaway PK/KEK/db key set, enrols it into a
# private copy of OVMF's variable store (which starts in setup mode), signs
# the driver with the db key, and boots with Secure Boot enforced. The signed
# driver must load, run where the firmware loaded it (its binding's Supported
# pointer inside its loaded .text) and publish
# records; the unsigned driver and a signed driver with one byte changed must
# be refused by the firmware.
# Usage: secure_boot.sh SOURCE_DIR DRIVER_IMAGE WORKDIR [STAND_IN_IMAGE...]
# Stand-in images (prerequisite protocol, storage services) are loaded, signed,
# before the driver; with them the driver must publish valid records.
set -euo pipefail
src=$1
driver=$2
work=$3
shift 3
standins=("$@")

code=/usr/share/OVMF/OVMF_CODE_4M.secboot.fd
vars_template=/usr/share/OVMF/OVMF_VARS_4M.fd
boot_limit=${NVMEREC_QEMU_LIMIT:-180}
readobj=$(command -v llvm-readobj-14 || command -v llvm-readobj)
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/keys"

# --- keys: self-signed PK, KEK and db; signature lists signed down the chain.
owner=8a3b6e1c-5f0d-4c39-9a57-6d2e4b1f0c81  # signature owner GUID of our lists
(
  cd "$work/keys"
  for k in PK KEK db; do
    openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj "/CN=NvmeRecordDxe test $k/" \
      -keyout $k.key -out $k.crt 2>/dev/null
    cert-to-efi-sig-list -g $owner $k.crt $k.esl >/dev/null
  done
  sign-efi-sig-list -g $owner -k PK.key -c PK.crt PK PK.esl PK.auth >/dev/null
  sign-efi-sig-list -g $owner -k PK.key -c PK.crt KEK KEK.esl KEK.auth >/dev/null
  sign-efi-sig-list -g $owner -k KEK.key -c KEK.crt db db.esl db.auth >/dev/null
)

# --- the scenario's own EFI tools (the enrolment tool embeds the .auth files).
cmake -S "$src/tests/release/efi" -B "$work/tools" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/efi-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DNVMEREC_AUTH_DIR="$work/keys" >"$work/tools.log" 2>&1 || { cat "$work/tools.log"; exit 1; }
cmake --build "$work/tools" >>"$work/tools.log" 2>&1 || { cat "$work/tools.log"; exit 1; }

# --- the images: signed, unsigned, signed then one byte of code changed.
sign() { sbsign --key "$work/keys/db.key" --cert "$work/keys/db.crt" --output "$2" "$1" >/dev/null 2>&1; }
esp=$work/esp
# The probe loads \load\1.efi, \load\2.efi, ... in order: the stand-ins
# (signed), then the unsigned, the tampered and the signed driver.
mkdir -p "$esp/load" "$esp/EFI/BOOT"
i=0
for s in "${standins[@]}"; do i=$((i + 1)); sign "$s" "$esp/load/$i.efi"; done
unsigned_slot=$esp/load/$((i + 1)).efi
tampered_slot=$esp/load/$((i + 2)).efi
signed_slot=$esp/load/$((i + 3)).efi
cp "$driver" "$unsigned_slot"
sign "$driver" "$signed_slot"
cp "$signed_slot" "$tampered_slot"
text_offset=$("$readobj" --sections "$driver" | awk '$1 == "Name:" { n = $2 } n == ".text" && $1 == "PointerToRawData:" { print $2; exit }')
flip_at=$((text_offset + 16))
byte=$(od -An -tu1 -j "$flip_at" -N1 "$driver" | tr -d ' ')
printf '%b' "$(printf '\\x%02x' $((byte ^ 0xFF)))" | dd of="$tampered_slot" bs=1 seek="$flip_at" conv=notrunc status=none
sbverify --cert "$work/keys/db.crt" "$signed_slot" >/dev/null 2>&1 || fail "sbsign output does not verify"
sbverify --cert "$work/keys/db.crt" "$tampered_slot" >/dev/null 2>&1 && fail "tampered image still verifies"
sign "$work/tools/secure_boot_probe.efi" "$esp/EFI/BOOT/BOOTX64.EFI"

# --- one boot of OVMF with Secure Boot support (SMM and a secure flash).
# shellcheck source=SCRIPTDIR/ovmf_boot.sh
source "$src/tests/release/ovmf_boot.sh"
cp "$vars_template" "$work/vars.fd"
boot() {  # $1: FAT folder, $2: debug console log
  ovmf_boot "$code" "$work/vars.fd" "$1" "$2" "$boot_limit" -global driver=cfi.pflash01,property=secure,value=on ||
    fail "boot failed"
}

# --- boot 1: enrol the keys while the store is in setup mode. Both boots run
# their tool as the removable-media boot program: under Secure Boot this
# firmware refuses to start its built-in shell.
mkdir -p "$work/enrol/EFI/BOOT"
cp "$work/tools/enrol_keys.efi" "$work/enrol/EFI/BOOT/BOOTX64.EFI"
boot "$work/enrol" "$work/enrol.log"
for v in db KEK PK; do
  grep -q "^enrol $v status=0x0000000000000000$" "$work/enrol.log" || fail "enrolling $v failed: $(cat "$work/enrol.log")"
done
grep -q '^enrol setup-mode=0x0000000000000001$' "$work/enrol.log" || fail "the store was not in setup mode"
grep -q '^enrol done setup-mode=0x0000000000000000$' "$work/enrol.log" || fail "setup mode did not end after PK"

# --- boot 2: Secure Boot enforced.
boot "$esp" "$work/boot.log"
log=$work/boot.log
grep -q 'probe done' "$log" || fail "the signed probe did not run: $(cat "$log")"
grep -q '^probe secure-boot=0x0000000000000001$' "$log" || fail "SecureBoot is not 1"

result() {  # the status line $2 that follows "image $1"
  IMG="image $1" WHAT=$2 awk 'BEGIN { img = ENVIRON["IMG"]; what = ENVIRON["WHAT"] } $0 == img { on = 1; next } /^image / { on = 0 } on && $1 == what { print $2; exit }' "$log"
}
refused='^status=0x80000000000000(1a|0f)$'  # security violation or access denied
name_of() { echo "\\load\\$(basename "$1")"; }
for variant in unsigned tampered; do
  slot_var=${variant}_slot
  status=$(result "$(name_of "${!slot_var}")" load)
  [[ $status =~ $refused ]] || fail "the $variant driver was not refused: load ${status:-missing}"
done
[[ $(result "$(name_of "$signed_slot")" load) == status=0x0000000000000000 ]] || fail "the signed driver did not load"
[[ $(result "$(name_of "$signed_slot")" start) == status=0x0000000000000000 ]] || fail "the signed driver did not start"
for ((i = 1; i <= ${#standins[@]}; i++)); do
  [[ $(result "\\load\\$i.efi" start) == status=0x0000000000000000 ]] || fail "stand-in ${standins[i - 1]} did not start"
done

# Loaded anywhere: the driver's preferred base is 0, where no image is ever
# loaded, so it always runs away from it; what shows that it runs where it
# was loaded is its binding's Supported pointer (stored by the entry point,
# which holds no absolute address), which points into its own .text there.
read -r base _ supported < <(sed -n 's/^binding base=\(0x[0-9a-f]*\) size=\(0x[0-9a-f]*\) supported=\(0x[0-9a-f]*\)$/\1 \2 \3/p' "$log" | tail -1)
[[ -n ${base:-} ]] || fail "no binding report for the signed driver"
preferred=$("$readobj" --file-headers "$driver" | awk '$1 == "ImageBase:" { print $2 }')
read -r text_va text_size < <("$readobj" --sections "$driver" |
  awk '$1 == "Name:" { n = $2 } n == ".text" && $1 == "VirtualSize:" { s = $2 } n == ".text" && $1 == "VirtualAddress:" { print $2, s; exit }')
rva=$((supported - base))
(( rva >= text_va && rva < text_va + text_size )) ||
  fail "Supported at $supported is outside the loaded .text ($base + $text_va): the image did not run where it was loaded"

read -r records valid ready < <(sed -n 's/^records count=\(0x[0-9a-f]*\) valid=\(0x[0-9a-f]*\) ready=\(0x[0-9a-f]*\)$/\1 \2 \3/p' "$log")
[[ -n ${records:-} ]] || fail "no record report"
if (( ${#standins[@]} > 0 )); then
  (( records > 0 )) || fail "the signed driver published no records"
  (( records == valid )) || fail "$((records)) records, only $((valid)) valid"
  (( ready == records )) || fail "$((records)) records, $((ready)) announced ready"
fi
printf 'ok: Secure Boot enforced; unsigned and tampered driver refused; signed driver loaded at %s (preferred %s), %d records\n' \
  "$base" "$preferred" "$((records))"
