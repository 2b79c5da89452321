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
  EFI_HANDLE* Controllers = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = HandlesWith(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, Controllers, Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN I = 0; I < Count; ++I) {
    EFI_HANDLE Controller = Controllers[I];
    Status = SupportBootServices->InstallProtocolInterface(&Controller, &CONTROLLER_EXCLUSION_PROTOCOL_GUID,
                                                          EFI_NATIVE_INTERFACE, &Exclusion);
    TextLine().Str("STANDIN exclusion controller=").Ptr(Controllers[I]).Str(" status=").Status(Status).Emit();
  }
  if (Controllers != nullptr) {
    (VOID) SupportBootServices->FreePool(Controllers);
  }
  // Resident even with no controller found, so the marker interface stays valid.
  return EFI_SUCCESS;
}
