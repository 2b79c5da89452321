// SPDX-License-Identifier: BSD-2-Clause-Patent
// The record's model-name table, built from the Identify Controller data.
#include "nvme/identify.h"
#include "publish/publish.h"

namespace {

// Model Number (bytes 24-63) widened byte for byte to UCS-2, with trailing
// spaces trimmed. Element 0 is never trimmed, so 40 spaces leave one space.
// Every element is written, the NUL in Name[40] included, one byte read at a
// time, so the identify buffer may sit at any alignment.
VOID ReadModelName(const UINT8* IdentifyData, CHAR16 (&Name)[NVME_MODEL_NAME_CHARS]) {
  const UINT8* Model = IdentifyData + NVME_IDCTRL_MN_OFFSET;
  UINTN Kept = NVME_IDCTRL_MN_LENGTH;
  while (Kept > 1 && Model[Kept - 1] == ' ') {
    --Kept;
  }
  for (UINTN I = 0; I < NVME_MODEL_NAME_CHARS; ++I) {
    Name[I] = I < Kept ? static_cast<CHAR16>(Model[I]) : CHAR16{0};
  }
}

}  // namespace

EFI_STATUS BuildControllerNameTable(NVME_DEVICE_RECORD* Record, const UINT8* IdentifyData) {
  CHAR16 Name[NVME_MODEL_NAME_CHARS];
  ReadModelName(IdentifyData, Name);

  // Each allocation that fails gives back the ones before it.
  EFI_BOOT_SERVICES* Bs = DriverBootServices;
  VOID* Table;
  EFI_STATUS Status = Bs->AllocatePool(EfiBootServicesData, NVME_NAME_TABLE_SIZE, &Table);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Entry 1, the end of the table, stays all zero.
  Bs->SetMem(Table, NVME_NAME_TABLE_SIZE, 0);

  VOID* Language;
  Status = Bs->AllocatePool(EfiBootServicesData, sizeof(NVME_NAME_LANGUAGE), &Language);
  if (!EFI_ERROR(Status)) {
    VOID* UnicodeString;
    Status = Bs->AllocatePool(EfiBootServicesData, NVME_MODEL_NAME_SIZE, &UnicodeString);
    if (!EFI_ERROR(Status)) {
      Bs->CopyMem(Language, InPointer(NVME_NAME_LANGUAGE), sizeof(NVME_NAME_LANGUAGE));
      Bs->CopyMem(UnicodeString, Name, NVME_MODEL_NAME_SIZE);

      auto* Entries = static_cast<EFI_UNICODE_STRING_TABLE*>(Table);
      Entries[0].Language = static_cast<CHAR8*>(Language);
      Entries[0].UnicodeString = static_cast<CHAR16*>(UnicodeString);

      // Stored only once complete, so a non-null table always has both strings.
      Record->ControllerNameTable = Entries;
      return EFI_SUCCESS;
    }
    (VOID) Bs->FreePool(Language);
  }
  (VOID) Bs->FreePool(Table);
  return Status;
}
