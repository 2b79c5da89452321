// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "publish/publish.h"

STORAGE_DEVICE_SERVICE_PROTOCOL* LookUpService(const EFI_GUID& Guid, SERVICE_LOOKUP& Lookup) {
  VOID* Interface = nullptr;
  Lookup.Status = DriverBootServices->LocateProtocol(&Guid, nullptr, &Interface);
  Lookup.Interface = EFI_ERROR(Lookup.Status) ? nullptr : static_cast<STORAGE_DEVICE_SERVICE_PROTOCOL*>(Interface);
  ++Lookup.Asked;
  return Lookup.Interface;
}
