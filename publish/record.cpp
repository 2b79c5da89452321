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
