#include "publish/publish.h"

VOID ReleaseDeviceRecord(NVME_DEVICE_RECORD* Record) {
  EFI_UNICODE_STRING_TABLE* Table = Record->ControllerNameTable;
  if (Table != nullptr) {
    // A stored table always has both buffers of entry 0.
    (VOID) DriverBootServices->FreePool(Table[0].Language);
    (VOID) DriverBootServices->FreePool(Table[0].UnicodeString);
    (VOID) DriverBootServices->FreePool(Table);
  }
  (VOID) DriverBootServices->FreePool(Record);
}
