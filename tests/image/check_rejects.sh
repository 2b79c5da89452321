#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Proves that check_image.sh rejects images that break a hardening rule: each
# case patches one field of a copy of a good image (or appends a build path)
# and expects check_image.sh to fail naming that fault. The good image itself
# must pass first, so a checker that fails everything is caught too.
# The good image's debug directory must name <image>.pdb; patched copies
# break it one field at a time (entry count, type, RSDS signature, the
# name's directory part, terminator and spelling, the record's place).
# With the image's object folder, its linker map and the globals that must
# stay writable, more cases relink the objects with the toolchain's flags
# and one change each: .data (where lld also puts .bss) merged into .text
# (smaller, and it faults at the entry point's first write); no /pdbaltpath
# (the record names the PDB by its full build path); the read-only data,
# debug directory included, merged into the writable .data.
# A size limit set at the good image's own size must refuse the same image
# grown by one file-alignment block.
# With --machine arm64 the good image is an ARM64 one, and every case is
# judged (and relinked) for that processor.
# Usage: check_rejects.sh [--machine x64|arm64] CHECK_IMAGE_SH GOOD_IMAGE WORKDIR [OBJECT_DIR MAP WRITABLE_GLOBALS]
# The patch_ functions (and the helpers only they use) are called by name,
# "patch_$name", which shellcheck cannot follow.
# shellcheck disable=SC2317
set -euo pipefail
usage() { echo "usage: check_rejects.sh [--machine x64|arm64] CHECK GOOD WORKDIR [OBJECT_DIR MAP GLOBALS]" >&2; exit 2; }
machine=x64
if [[ ${1:-} == --machine ]]; then
  machine=${2:-}
  [[ $machine == x64 || $machine == arm64 ]] || usage
  shift 2
fi
(( $# == 3 || $# == 6 )) || usage
check_image=$1
check() { "$check_image" --machine "$machine" "$@"; }
good=$2
work=$3
objects=${4:-}
map_args=()
(( $# == 6 )) && map_args=(--map "$5" --writable "$6")
mkdir -p "$work"

pdb=$(basename "$good" .efi).pdb
check "${map_args[@]}" --pdb "$pdb" "$good" 11 "$work" >/dev/null ||
  { echo "FAIL: the good image is rejected" >&2; exit 1; }

u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
put16() { printf '%b' "$(printf '\\x%02x\\x%02x' $(($3 & 255)) $(($3 >> 8 & 255)))" |
  dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
put32() { put16 "$1" "$2" $(($3 & 0xFFFF)); put16 "$1" $(($2 + 2)) $(($3 >> 16 & 0xFFFF)); }
put64() { put32 "$1" "$2" $(($3 & 0xFFFFFFFF)); put32 "$1" $(($2 + 4)) $(($3 >> 32 & 0xFFFFFFFF)); }
putstr() { printf '%s' "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }

# PE32+ layout: e_lfanew at 0x3C; COFF header (20 bytes) after "PE\0\0",
# Characteristics +18;
# optional header: ImageBase +24, Subsystem +68, DllCharacteristics +70,
# data directories from +112 (8 bytes each: import 1, base relocation 5,
# debug 6); section headers follow the optional header, 40 bytes each,
# VirtualAddress +12, Characteristics +36. A debug directory entry: Type +12,
# SizeOfData +16, AddressOfRawData +20, PointerToRawData +24; an RSDS record:
# the signature, a 16-byte GUID, a 4-byte age, then the NUL-terminated name.
pe=$(u32 "$good" 60)
coff=$((pe + 4))
opt=$((coff + 20))
section_headers=$((opt + $(u16 "$good" $((coff + 16)))))
section_count=$(u16 "$good" $((coff + 2)))
rva_offset() {  # file offset of RVA $2 in image $1
  local i
  for ((i = 0; i < section_count; i++)); do
    local h=$((section_headers + i * 40)) va
    va=$(u32 "$1" $((h + 12)))
    (( $2 >= va && $2 < va + $(u32 "$1" $((h + 8))) )) && { echo $(( $(u32 "$1" $((h + 20))) + $2 - va )); return; }
  done
  echo "RVA $2 is in no section" >&2; exit 1
}
debug_entry() { rva_offset "$1" "$(u32 "$1" $((opt + 112 + 48)))"; }
rsds() { u32 "$1" $(( $(debug_entry "$1") + 24 )); }
section_with() {  # first section header whose Characteristics have all bits of $2
  local i
  for ((i = 0; i < section_count; i++)); do
    local h=$((section_headers + i * 40))
    (( ($(u32 "$1" $((h + 36))) & $2) == $2 )) && { echo "$h"; return; }
  done
  echo "no section with flags $2" >&2; exit 1
}

# The other processor's machine number: an image for the wrong processor.
patch_machine()    { put16 "$1" "$coff" "$( [[ $machine == x64 ]] && echo 0xAA64 || echo 0x8664 )"; }
patch_subsystem()  { put16 "$1" $((opt + 68)) 10; }
patch_nx()         { put16 "$1" $((opt + 70)) $(( $(u16 "$1" $((opt + 70))) & ~0x100 )); }
patch_imports()    { put32 "$1" $((opt + 112 + 8 + 4)) 40; }
patch_relocs()     { put16 "$1" $((coff + 18)) $(( $(u16 "$1" $((coff + 18))) | 0x0001 )); }
patch_base()       { put64 "$1" $((opt + 24)) 0x140000000; }
patch_debug_none() { :; }  # the good image, judged as one that may have no debug directory
patch_debug_entries()      { put32 "$1" $((opt + 112 + 48 + 4)) 56; }
patch_debug_type()         { put32 "$1" $(( $(debug_entry "$1") + 12 )) 1; }
patch_debug_signature()    { putstr "$1" "$(rsds "$1")" NB10; }
patch_debug_directory()    { putstr "$1" $(( $(rsds "$1") + 24 )) "C:\\"; }
patch_debug_name()         { putstr "$1" $(( $(rsds "$1") + 24 + ${#pdb} - 1 )) x; }
patch_debug_unterminated() { putstr "$1" $(( $(rsds "$1") + 24 + ${#pdb} )) x; }
patch_debug_outside()      { local h; h=$(section_with "$1" 0xC0000040); put32 "$1" $(( $(debug_entry "$1") + 20 )) "$(u32 "$1" $((h + 12)))"; }
patch_debug_offset()       { local e; e=$(debug_entry "$1"); put32 "$1" $((e + 24)) $(( $(u32 "$1" $((e + 24))) + 4 )); }
patch_wx()         { local h; h=$(section_with "$1" 0x80000000); put32 "$1" $((h + 36)) $(( $(u32 "$1" $((h + 36))) | 0x20000000 )); }
patch_misaligned() { local h; h=$(section_with "$1" 0x40000040); put32 "$1" $((h + 12)) $(( $(u32 "$1" $((h + 12))) + 0x200 )); }
patch_path()       { printf '%s/publish/start.cpp' "$work" >>"$1"; }

cases=(
  "machine|not a COFF $( [[ $machine == x64 ]] && echo x86-64 || echo ARM64 )"
  "subsystem|subsystem 10, want 11"
  "nx|NX_COMPAT not set"
  "imports|has an import table"
  "relocs|relocations stripped"
  "base|is 1 MiB or more"
  "debug_none|has a debug directory|none"
  "debug_entries|want one 28-byte entry"
  "debug_type|not CodeView"
  "debug_signature|not an RSDS record"
  "debug_directory|has a directory part"
  "debug_name|want '$pdb'"
  "debug_unterminated|not NUL-terminated"
  "debug_outside|CodeView data at RVA"
  "debug_offset|does not match its RVA"
  "wx|writable and executable"
  "misaligned|not 4 KiB aligned"
  "path|contains the build path"
)

failed=0
judge() {  # NAME WANT CHECK_ARGS...: the checker must refuse, naming WANT
  local name=$1 want=$2 out
  shift 2
  if out=$(check "$@" 2>&1); then
    echo "FAIL $name: check_image.sh accepted the bad image" >&2; failed=1
  elif ! grep -qF -- "$want" <<<"$out"; then
    echo "FAIL $name: rejected, but not for its fault: $out" >&2; failed=1
  else
    echo "ok $name: $out"
  fi
}
if [[ -n $objects ]]; then
  lld=$(command -v lld-link-14 || command -v lld-link)
  mapfile -t objs < <(find "$objects" -name '*.obj' | sort)
  relink() {  # NAME LINK_FLAGS...: the objects linked as cmake/efi-toolchain.cmake does, plus LINK_FLAGS
    local out=$work/bad-$1.efi
    shift
    "$lld" /nologo /nodefaultlib /machine:"$machine" /dynamicbase /nxcompat /base:0 /timestamp:0 /debug \
      /subsystem:efi_boot_service_driver /entry:DriverEntry /opt:ref "$@" "${objs[@]}" /out:"$out" /map:"$out.map" >/dev/null ||
      { echo "FAIL: could not relink the objects as $out" >&2; exit 1; }
  }
  relink data-in-text /pdbaltpath:%_PDB% /merge:.rdata=.text /merge:.data=.text
  judge data-in-text "which is not writable-and-not-executable" \
    --map "$work/bad-data-in-text.efi.map" --writable "$6" --pdb bad-data-in-text.pdb "$work/bad-data-in-text.efi" 11 "$work"
  relink full-pdb-path /merge:.rdata=.text
  judge full-pdb-path "has a directory part" --pdb bad-full-pdb-path.pdb "$work/bad-full-pdb-path.efi" 11
  relink debug-in-data /pdbaltpath:%_PDB% /merge:.rdata=.data
  judge debug-in-data "lies in writable section" --pdb bad-debug-in-data.pdb "$work/bad-debug-in-data.efi" 11 "$work"
fi
bad=$work/bad-grown.efi
cp "$good" "$bad"
head -c 512 /dev/zero >>"$bad"
judge grown "more than the $(stat -c %s "$good") allowed" --pdb "$pdb" --max-size "$(stat -c %s "$good")" "$bad" 11 "$work"
for c in "${cases[@]}"; do
  IFS='|' read -r name want mode <<<"$c"
  bad="$work/bad-$name.efi"
  cp "$good" "$bad"
  "patch_$name" "$bad"
  pdb_args=(--pdb "$pdb")
  [[ $mode == none ]] && pdb_args=()
  judge "$name" "$want" "${pdb_args[@]}" "$bad" 11 "$work"
done
exit "$failed"
