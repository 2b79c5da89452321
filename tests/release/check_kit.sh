#!/usr/bin/env bash
# Checks the assembled integration kit: every file the INF's [Binaries]
# names is there, the image is the one the build produced, the dependency
# expression is TRUE, every protocol the INF lists is declared (ours in the
# package DEC, the standard ones by their usual names), and the DEC's GUID
# values are the C header's (which record_header_check.cpp ties to include/).
# Usage: check_kit.sh KIT_DIR BUILT_IMAGE
set -euo pipefail
kit=$1
built=$2
pkg=$kit/NvmeRecordPkg
inf=$pkg/NvmeRecordDxe/NvmeRecordDxe.inf
dec=$pkg/NvmeRecordPkg.dec
header=$pkg/Include/NvmeDeviceRecord.h
fail() { echo "FAIL: $*" >&2; exit 1; }

section() {  # lines of INI-style section $2 of file $1, comments and blanks dropped
  awk -v s="[$2]" '/^\[/ { on = ($0 == s) ; next } on' "$1" | sed 's/#.*//; s/^[ \t]*//; s/[ \t]*$//' | grep -v '^$'
}

for key in INF_VERSION BASE_NAME FILE_GUID MODULE_TYPE VERSION_STRING; do
  section "$inf" Defines | grep -q "^$key *= *[^ ]" || fail "INF [Defines] lacks $key"
done
section "$inf" Defines | grep -qE '^FILE_GUID *= *[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}$' ||
  fail "FILE_GUID is not in registry format"
section "$inf" Defines | grep -q '^MODULE_TYPE *= *DXE_DRIVER$' || fail "MODULE_TYPE is not DXE_DRIVER"

binaries=$(section "$inf" Binaries.X64)
grep -q '^PE32|' <<<"$binaries" || fail "no PE32 entry in [Binaries.X64]"
while IFS='|' read -r kind file _; do
  [[ -f $pkg/NvmeRecordDxe/$file ]] || fail "[Binaries.X64] names $file ($kind), missing from the kit"
done <<<"$binaries"
cmp -s "$pkg/NvmeRecordDxe/NvmeRecordDxe.efi" "$built" || fail "the kit's image is not the built image"
# DXE dependency expression opcodes: TRUE (0x06), END (0x08).
[[ $(od -An -tx1 "$pkg/NvmeRecordDxe/NvmeRecordDxe.depex" | tr -d ' \n') == 0608 ]] ||
  fail "the depex is not TRUE END"

standard="gEfiDriverBindingProtocolGuid gEfiNvmExpressPassThruProtocolGuid gEfiPciIoProtocolGuid
gEfiDevicePathProtocolGuid gEfiStorageSecurityCommandProtocolGuid"
declared=$(section "$dec" Protocols | awk '{ print $1 }')
while read -r name _; do
  grep -qw -- "$name" <<<"$standard $declared" || fail "INF protocol $name is declared nowhere"
done < <(section "$inf" Protocols)

# gNvmeFooBarProtocolGuid -> NVME_FOO_BAR_PROTOCOL_GUID_INIT; values compared
# as lower-case hex with all spacing removed.
normalise() { tr -d ' \t\\{}' | tr 'A-F' 'a-f' | sed 's/0x0*\([0-9a-f]\)/0x\1/g'; }
checked=0
while read -r name _ value; do
  macro=$(sed 's/^g//; s/Guid$//; s/\([a-z]\)\([A-Z]\)/\1_\2/g' <<<"$name" | tr a-z A-Z)_GUID_INIT
  theirs=$(awk -v m="$macro" '$1 == "#define" && $2 == m { getline; print; exit }' "$header" | normalise)
  [[ -n $theirs ]] || fail "$name has no $macro in the C header"
  [[ $(normalise <<<"$value") == "$theirs" ]] || fail "$name differs between the DEC and the C header"
  checked=$((checked + 1))
done < <(section "$dec" Protocols)
(( checked == 8 )) || fail "expected 8 protocols in the DEC, found $checked"
echo "ok: kit complete, $checked GUIDs agree"
