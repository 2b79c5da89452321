#!/usr/bin/env bash
# Checks that a built image is one the firmware's PE/COFF loader accepts:
# x64 PE32+, the expected subsystem, no imports, base relocations present,
# sections aligned to 4 KiB and none both writable and executable.
# Usage: check_image.sh IMAGE SUBSYSTEM_NUMBER
set -euo pipefail
image=$1
want_subsystem=$2
readobj=$(command -v llvm-readobj-14 || command -v llvm-readobj)
fail() { echo "FAIL $image: $*" >&2; exit 1; }

headers=$("$readobj" --file-headers --sections "$image")
field() { awk -v k="$1:" '$1 == k { print $2; exit }' <<<"$headers"; }

grep -q 'Format: COFF-x86-64' <<<"$headers" || fail "not a COFF x86-64 image"
grep -q 'Magic: 0x20B' <<<"$headers" || fail "not PE32+ (optional header magic is not 0x20B)"
[[ $(field Machine) == IMAGE_FILE_MACHINE_AMD64 ]] || fail "machine is not 0x8664"
subsystem=$(awk '$1 == "Subsystem:" { gsub(/[()]/, "", $3); print $3; exit }' <<<"$headers")
(( subsystem == want_subsystem )) || fail "subsystem $subsystem, want $want_subsystem"

import_size=$(field ImportTableSize)
(( import_size == 0 )) || fail "has an import table ($import_size bytes)"
reloc_size=$(field BaseRelocationTableSize)
(( reloc_size > 0 )) || fail "no base relocations: the image could only load at its preferred base"
grep -q 'IMAGE_FILE_RELOCS_STRIPPED' <<<"$headers" && fail "relocations stripped"

(( $(field SectionAlignment) >= 4096 )) || fail "section alignment below 4 KiB"
# Every section's virtual address must sit on a 4 KiB boundary, and no
# section may be writable and executable at once.
sections=0
while read -r name va flags; do
  sections=$((sections + 1))
  (( va % 4096 == 0 )) || fail "section $name at $va is not 4 KiB aligned"
  (( (flags & 0x80000000) && (flags & 0x20000000) )) && fail "section $name is writable and executable"
done < <(awk '
  $1 == "Name:" { name = $2 }
  $1 == "VirtualAddress:" { va = $2 }
  $1 == "Characteristics" && name != "" && !done[name]++ { gsub(/[()]/, "", $3); print name, va, $3 }
' <<<"$headers")
(( sections > 0 )) || fail "no sections could be read"

echo "ok $image: PE32+ x64, subsystem $subsystem, relocations $reloc_size bytes, no imports"
