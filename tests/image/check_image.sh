#!/usr/bin/env bash
# Checks that a built image is one the firmware's PE/COFF loader accepts and
# that meets the memory-protection rules current firmware enforces:
# x64 PE32+, the expected subsystem, NX-compatible, no imports, base
# relocations present, sections aligned to 4 KiB and none both writable and
# executable, no debug directory, and none of the given build paths in its
# bytes (a path would make the image depend on where it was built).
# Usage: check_image.sh IMAGE SUBSYSTEM_NUMBER [FORBIDDEN_PATH...]
set -euo pipefail
image=$1
want_subsystem=$2
shift 2
readobj=$(command -v llvm-readobj-14 || command -v llvm-readobj)
fail() { echo "FAIL $image: $*" >&2; exit 1; }

headers=$("$readobj" --file-headers --sections "$image") || fail "not a PE/COFF image"
field() { awk -v k="$1:" '$1 == k { print $2; exit }' <<<"$headers"; }

grep -q 'Format: COFF-x86-64' <<<"$headers" || fail "not a COFF x86-64 image"
grep -q 'Magic: 0x20B' <<<"$headers" || fail "not PE32+ (optional header magic is not 0x20B)"
[[ $(field Machine) == IMAGE_FILE_MACHINE_AMD64 ]] || fail "machine is not 0x8664"
subsystem=$(awk '$1 == "Subsystem:" { gsub(/[()]/, "", $3); print $3; exit }' <<<"$headers")
subsystem=$((subsystem))
(( subsystem == want_subsystem )) || fail "subsystem $subsystem, want $want_subsystem"

# DllCharacteristics: the Characteristics line inside the optional header.
dll_flags=$(awk '/^ImageOptionalHeader/ { in_opt = 1 }
  in_opt && $1 == "Characteristics" { gsub(/[()]/, "", $3); print $3; exit }' <<<"$headers")
(( dll_flags & 0x0100 )) || fail "NX_COMPAT not set (DllCharacteristics $dll_flags)"
(( dll_flags & 0x0040 )) || fail "DYNAMIC_BASE not set (DllCharacteristics $dll_flags)"

import_size=$(field ImportTableSize)
(( import_size == 0 )) || fail "has an import table ($import_size bytes)"
debug_size=$(field DebugSize)
(( debug_size == 0 )) || fail "has a debug directory ($debug_size bytes)"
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

for path in "$@"; do
  [[ -n $path ]] || continue
  grep -qaF -- "$path" "$image" && fail "contains the build path $path"
done

file_size=$(stat -c %s "$image")
loaded_size=$(( $(field SizeOfImage) ))
echo "ok $image: PE32+ x64, subsystem $subsystem, NX, relocations $reloc_size bytes, no imports, no debug data;" \
  "file $file_size bytes, loaded $loaded_size bytes"
