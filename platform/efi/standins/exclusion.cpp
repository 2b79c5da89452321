// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stand-in for a platform driver that reserves NVMe controllers for itself:
// puts the controller exclusion protocol on every handle that carries the
// NVM Express pass-thru protocol at the time it is loaded.
#include "platform/efi/lib/standin_service.h"
#include "platform/efi/lib/support.h"

namespace {
STANDIN_MARKER Exclusion = {0x4E4F49534C435845ULL};  // "EXCLSION"
}

extern "C" EFI_STATUS EFIAPI StandinEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SupportInit(ImageHandle, SystemTable);
  EFI_STATUS Status = ForEachHandleWith(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, [](EFI_HANDLE Controller) {
    EFI_HANDLE Target = Controller;
    EFI_STATUS Installed = SupportBootServices->InstallProtocolInterface(&Target, &CONTROLLER_EXCLUSION_PROTOCOL_GUID,
                                                                         EFI_NATIVE_INTERFACE, &Exclusion);
    TextLine().Str("STANDIN exclusion controller=").Ptr(Controller).Str(" status=").Status(Installed).Emit();
  });
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Resident even with no controller found, so the marker interface stays valid.
  return EFI_SUCCESS;
}
