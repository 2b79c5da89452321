// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "driver/driver.h"

// Accepts a controller whose NVMe pass-thru protocol is free to open by
// driver, that carries no exclusion protocol, on a platform that provides the
// prerequisite protocol.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* /*This*/, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL* /*RemainingDevicePath*/) {
  VOID* PassThru;
  EFI_STATUS Status = OpenForDriver(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &PassThru,
                                    ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    // Absent, or already held by driver (by us: already started; by another
    // driver: access denied). Reported unchanged.
    return Status;
  }
  // The test open is given back at once; its result changes nothing.
  (VOID) CloseForDriver(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, ControllerHandle);

  // Any non-error answer, warnings included, means the exclusion protocol is there.
  Status = TestProtocol(ControllerHandle, CONTROLLER_EXCLUSION_PROTOCOL_GUID, ControllerHandle);
  if (!EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }

  VOID* Prerequisite;
  Status = DriverBootServices->LocateProtocol(InPointer(PREREQUISITE_PROTOCOL_GUID), nullptr, &Prerequisite);
  return EFI_ERROR(Status) ? EFI_UNSUPPORTED : EFI_SUCCESS;
}
