#include "nvme/identify.h"
#include "publish/publish.h"

namespace {

// Model Number (bytes 24-63) widened byte for byte to UCS-2, with trailing
// spaces trimmed. Element 0 is never trimmed, so 40 spaces leave one space.
VOID ReadModelName(const UINT8* IdentifyData, CHAR16 (&Name)[NVME_MODEL_NAME_CHARS]) {
  DriverBootServices->SetMem(Name, sizeof(Name), 0);
  for (UINTN I = 0; I < NVME_IDCTRL_MN_LENGTH; ++I) {
    Name[I] = static_cast<CHAR16>(IdentifyData[NVME_IDCTRL_MN_OFFSET + I]);
  }
  Name[NVME_IDCTRL_MN_LENGTH] = 0;
  for (UINTN I = NVME_IDCTRL_MN_LENGTH - 1; I >= 1 && Name[I] == u' '; --I) {
    Name[I] = 0;
  }
}

}  // namespace

EFI_STATUS BuildControllerNameTable(NVME_DEVICE_RECORD* Record, const UINT8* IdentifyData) {
  CHAR16 Name[NVME_MODEL_NAME_CHARS];
  ReadModelName(IdentifyData, Name);

  VOID* Table = nullptr;
  EFI_STATUS Status = DriverBootServices->AllocatePool(EfiBootServicesData, NVME_NAME_TABLE_SIZE, &Table);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DriverBootServices->SetMem(Table, NVME_NAME_TABLE_SIZE, 0);

  VOID* Language = nullptr;
  Status = DriverBootServices->AllocatePool(EfiBootServicesData, sizeof(NVME_NAME_LANGUAGE), &Language);
  if (EFI_ERROR(Status)) {
    (VOID) DriverBootServices->FreePool(Table);
    return Status;
  }
  VOID* UnicodeString = nullptr;
  Status = DriverBootServices->AllocatePool(EfiBootServicesData, NVME_MODEL_NAME_SIZE, &UnicodeString);
  if (EFI_ERROR(Status)) {
    (VOID) DriverBootServices->FreePool(Language);
    (VOID) DriverBootServices->FreePool(Table);
    return Status;
  }

  DriverBootServices->CopyMem(Language, NVME_NAME_LANGUAGE, sizeof(NVME_NAME_LANGUAGE));
  DriverBootServices->CopyMem(UnicodeString, Name, NVME_MODEL_NAME_SIZE);

  auto* Entries = static_cast<EFI_UNICODE_STRING_TABLE*>(Table);
  Entries[0].Language = static_cast<CHAR8*>(Language);
  Entries[0].UnicodeString = static_cast<CHAR16*>(UnicodeString);
  Entries[1].Language = nullptr;
  Entries[1].UnicodeString = nullptr;

  // Stored only once complete, so a non-null table always has both strings.
  Record->ControllerNameTable = Entries;
  return EFI_SUCCESS;
}
