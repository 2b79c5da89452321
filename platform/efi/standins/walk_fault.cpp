// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stand-in for a failing NVMe host controller: makes the namespace walk of
// every controller present at load time fail with EFI_DEVICE_ERROR where
// GetNextNamespace would yield namespace "at=N" (3 by default), for every
// caller. The namespaces before N are yielded as usual, so a driver's Start
// publishes them and then meets the error: the failed Start, on real
// firmware.
//
// The GetNextNamespace slot of each controller's pass-thru protocol is
// rewritten in place, not the protocol reinstalled: the host controller
// driver finds its own data from the interface address, so the interface
// must stay the one it installed. The image stays resident, since the slots
// point into it.
#include "platform/efi/lib/support.h"
#include "uefi/nvme_pass_thru.h"

namespace {

using GetNextNamespaceFn = EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE;

struct Patched {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* Interface;
  GetNextNamespaceFn Original;
};

constexpr UINTN kMaxControllers = 16;
Patched Controllers[kMaxControllers];
UINTN ControllerCount = 0;
UINT32 FailAt = 3;

EFI_STATUS EFIAPI FailingGetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32* NamespaceId) {
  GetNextNamespaceFn Original = nullptr;
  for (UINTN I = 0; I < ControllerCount; ++I) {
    if (Controllers[I].Interface == This) {
      Original = Controllers[I].Original;
    }
  }
  if (Original == nullptr) {
    return EFI_INVALID_PARAMETER;  // not an interface this image patched
  }
  UINT32 Before = NamespaceId != nullptr ? *NamespaceId : 0;
  EFI_STATUS Status = Original(This, NamespaceId);
  if (!EFI_ERROR(Status) && NamespaceId != nullptr && *NamespaceId == FailAt) {
    *NamespaceId = Before;  // a failed call hands back nothing
    return EFI_DEVICE_ERROR;
  }
  return Status;
}

EFI_STATUS Patch(EFI_HANDLE Controller) {
  VOID* Interface = nullptr;
  EFI_STATUS Status =
      SupportBootServices->HandleProtocol(Controller, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto* PassThru = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*>(Interface);
  if (PassThru->GetNextNamespace == FailingGetNextNamespace) {
    return EFI_ALREADY_STARTED;
  }
  if (ControllerCount == kMaxControllers) {
    return EFI_OUT_OF_RESOURCES;
  }
  Controllers[ControllerCount++] = {PassThru, PassThru->GetNextNamespace};
  PassThru->GetNextNamespace = FailingGetNextNamespace;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandinEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SupportInit(ImageHandle, SystemTable);
  LoadOptions Options;
  (VOID) ReadLoadOptions(Options);
  if (const char* At = Options.Value("at")) {
    UINT64 Value = 0;
    if (!ParseNumber(At, Value) || Value == 0 || Value >= 0xFFFFFFFF) {
      TextLine().Str("usage: WalkFault.efi [at=NSID]  (bad namespace ID ").Str(At).Str(")").Emit();
      return EFI_INVALID_PARAMETER;
    }
    FailAt = static_cast<UINT32>(Value);
  }
  UINTN Done = 0;
  EFI_STATUS Status = ForEachHandleWith(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, [&](EFI_HANDLE Controller) {
    EFI_STATUS Patching = Patch(Controller);
    Done += EFI_ERROR(Patching) ? 0 : 1;
    TextLine()
        .Str("STANDIN walk-fault controller=")
        .Ptr(Controller)
        .Str(" at=")
        .Dec(FailAt)
        .Str(" status=")
        .Status(Patching)
        .Emit();
  });
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Nothing patched: nothing points into the image, so it may be unloaded.
  return Done == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}
