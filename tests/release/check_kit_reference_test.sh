#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The kit's own tests of its reference storage services, run as an
# integrator runs them: the kit copied to a folder of its own, away from
# the repository, and NvmeRecordPkg/ReferenceStorageService/Test/run.sh
# started there with each compiler given (one not installed is skipped,
# with the reason; at least one must run). Then the controls: copies of the
# kit whose ReferenceStorageService.c breaks the record contract the way a
# careless edit would must each fail those tests.
# Usage: check_kit_reference_test.sh KIT_DIR WORKDIR COMPILER...
set -euo pipefail
(( $# >= 3 )) || { echo "usage: check_kit_reference_test.sh KIT_DIR WORKDIR COMPILER..." >&2; exit 2; }
kit=$1
work=$2
shift 2
fail() { echo "FAIL: $*" >&2; exit 1; }
[[ -f $kit/NvmeRecordPkg/ReferenceStorageService/Test/run.sh ]] || fail "the kit has no Test/run.sh for its reference services"
rm -rf "$work"
mkdir -p "$work"
cp -r "$kit" "$work/kit"
tests=NvmeRecordPkg/ReferenceStorageService/Test/run.sh
compilers=()
for cc in "$@"; do
  if command -v "$cc" >/dev/null; then compilers+=("$cc"); else echo "skipped: $cc (not installed)"; fi
done
(( ${#compilers[@]} > 0 )) || fail "none of the compilers $* is installed"
for cc in "${compilers[@]}"; do
  (cd "$work" && "kit/$tests" "$cc") >"$work/$cc.log" 2>&1 || fail "$cc: the kit's tests fail: $(tail -5 "$work/$cc.log")"
  echo "ok: $cc: $(tail -1 "$work/$cc.log")"
done

# name|sed expression applied to a copy's ReferenceStorageService.c
breaks=(
  "no claim marker installed|s/Status = Service->BootServices->InstallProtocolInterface(&Child, Service->ClaimGuid, EFI_NATIVE_INTERFACE, Entry);/Status = EFI_SUCCESS;/"
  "marker left on UnregisterDevice|s/Status = Service->BootServices->UninstallProtocolInterface(Entry->ChildHandle, Service->ClaimGuid, Entry);/Status = EFI_SUCCESS;/"
  "Kind not checked|s/if (Record == NULL || Kind != NVME_RECORD_KIND) {\$/if (Record == NULL || Kind == 0) {/"
  "a copy of the record taken|s/Installed != (VOID \*)Record) {/Installed == NULL) {/"
  "entry freed although still installed|/pointing at freed pool/{n;s/^    return Status;\$/    (VOID) Service->BootServices->FreePool(Entry); return Status;/}"
)
refused=0
for b in "${breaks[@]}"; do
  IFS='|' read -r name expr <<<"$b"
  copy=$work/broken-$refused
  cp -r "$work/kit" "$copy"
  src=$copy/NvmeRecordPkg/ReferenceStorageService/ReferenceStorageService.c
  sed -i "$expr" "$src"
  ! cmp -s "$src" "$work/kit/NvmeRecordPkg/ReferenceStorageService/ReferenceStorageService.c" ||
    fail "control '$name': the edit did not apply (the source changed shape)"
  if (cd "$work" && "$copy/$tests" "${compilers[0]}") >"$copy.log" 2>&1; then
    fail "control '$name': the kit's tests pass on it"
  fi
  echo "ok: control '$name' refused: $(grep -m1 '^FAIL' "$copy.log" || tail -1 "$copy.log")"
  refused=$((refused + 1))
done
echo "ok: the kit's reference service tests pass from a copy of the kit (${compilers[*]}), $refused broken copies refused"
