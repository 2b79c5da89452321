// SPDX-License-Identifier: BSD-2-Clause-Patent
// RecordRemover.efi nsid=N: a shell application standing in for another
// driver that takes the device record protocol off one namespace's child
// handle, which UninstallProtocolInterface lets anyone do when nothing has
// the protocol open. The handle lives on: the service's claim marker and the
// ready tag are still on it, and the record driver's by-child open of the
// controller's PCI I/O still names it as a child. For every record whose
// NamespaceId is N (one per controller), one line says what was left on the
// handle and the status of the uninstall.
//
// Exit status: EFI_SUCCESS when at least one record was taken off and every
// uninstall succeeded, EFI_NOT_FOUND when there was no such record,
// EFI_INVALID_PARAMETER for a bad argument, or the first failed uninstall's.
#include "platform/efi/lib/support.h"
#include "record/storage_services.h"

namespace {

bool Carries(EFI_HANDLE Handle, const EFI_GUID& Guid) {
  VOID* Interface = nullptr;
  return !EFI_ERROR(SupportBootServices->HandleProtocol(Handle, &Guid, &Interface));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandinEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SupportInit(ImageHandle, SystemTable);
  LoadOptions Options;
  (VOID) ReadLoadOptions(Options);
  UINT64 NamespaceId = 0;
  const char* Text = Options.Value("nsid");
  if (Options.Count != 2 || Text == nullptr || !ParseNumber(Text, NamespaceId) || NamespaceId == 0 ||
      NamespaceId > 0xFFFFFFFE) {
    TextLine().Str("usage: RecordRemover.efi nsid=N  (N: a namespace ID, 1 to 0xFFFFFFFE)").Emit();
    return EFI_INVALID_PARAMETER;
  }
  UINTN Removed = 0;
  EFI_STATUS Result = EFI_SUCCESS;
  // The handles are gathered first: each uninstall changes what a walk of
  // the record protocol's handles would find.
  EFI_STATUS Walk = ForEachHandleWith(&NVME_DEVICE_RECORD_PROTOCOL_GUID, [&](EFI_HANDLE Child) {
    VOID* Interface = nullptr;
    if (EFI_ERROR(SupportBootServices->HandleProtocol(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Interface)) ||
        static_cast<NVME_DEVICE_RECORD*>(Interface)->NamespaceId != NamespaceId) {
      return;
    }
    EFI_HANDLE Controller = static_cast<NVME_DEVICE_RECORD*>(Interface)->ControllerHandle;
    EFI_STATUS Status =
        SupportBootServices->UninstallProtocolInterface(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Interface);
    if (EFI_ERROR(Status) && !EFI_ERROR(Result)) {
      Result = Status;
    }
    Removed += EFI_ERROR(Status) ? 0 : 1;
    bool PassThruClaim = Carries(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID);
    bool SecurityClaim = Carries(Child, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID);
    TextLine()
        .Str("STANDIN record-remover nsid=")
        .Dec(NamespaceId)
        .Str(" controller=")
        .Ptr(Controller)
        .Str(" handle=")
        .Ptr(Child)
        .Str(" status=")
        .Status(Status)
        .Str(" claim=")
        .Str(PassThruClaim && SecurityClaim ? "both"
             : PassThruClaim                ? "passthru"
             : SecurityClaim                ? "security"
                                            : "none")
        .Str(" ready=")
        .Str(Carries(Child, DEVICE_RECORD_READY_PROTOCOL_GUID) ? "yes" : "no")
        .Str(" record=")
        .Str(Carries(Child, NVME_DEVICE_RECORD_PROTOCOL_GUID) ? "yes" : "no")
        .Emit();
  });
  if (EFI_ERROR(Walk)) {
    return Walk;
  }
  if (Removed == 0 && !EFI_ERROR(Result)) {
    TextLine().Str("STANDIN record-remover nsid=").Dec(NamespaceId).Str(" status=").Status(EFI_NOT_FOUND).Emit();
    return EFI_NOT_FOUND;
  }
  return Result;
}
