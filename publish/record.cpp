// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "publish/publish.h"

VOID FreeDeviceRecord(NVME_DEVICE_RECORD* Record) {
  EFI_BOOT_SERVICES* Bs = DriverBootServices;
  EFI_UNICODE_STRING_TABLE* Table = Record->ControllerNameTable;
  if (Table != nullptr) {
    // A stored table always has both buffers of entry 0.
    (VOID) Bs->FreePool(Table[0].Language);
    (VOID) Bs->FreePool(Table[0].UnicodeString);
    (VOID) Bs->FreePool(Table);
  }
  (VOID) Bs->FreePool(Record);
}

EFI_STATUS RemoveReadyTag(EFI_HANDLE Child) {
  EFI_BOOT_SERVICES* Bs = DriverBootServices;
  VOID* Tag;
  EFI_STATUS Found = Bs->HandleProtocol(Child, InPointer(DEVICE_RECORD_READY_PROTOCOL_GUID), &Tag);
  if (Found == EFI_UNSUPPORTED) {
    return EFI_SUCCESS;  // no tag
  }
  if (Found != EFI_SUCCESS) {
    return EFI_ERROR(Found) ? Found : EFI_DEVICE_ERROR;
  }
  return Bs->UninstallProtocolInterface(Child, InPointer(DEVICE_RECORD_READY_PROTOCOL_GUID), Tag);
}
