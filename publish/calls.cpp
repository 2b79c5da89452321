// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "publish/calls.h"

CONTROLLER_CALL* CallsInProgress;
UINTN CallsBegun;

VOID NoteChildWithdrawn(EFI_HANDLE Child, UINTN From, UINTN To) {
  for (CONTROLLER_CALL* Call = CallsInProgress; Call != nullptr; Call = Call->Outer) {
    if (Call->Child == Child && Call->WithdrawnBy == From) {
      Call->WithdrawnBy = To;
    }
  }
}

VOID NoteControllerStopped(EFI_HANDLE ControllerHandle) {
  for (CONTROLLER_CALL* Call = CallsInProgress; Call != nullptr; Call = Call->Outer) {
    if (Call->ControllerHandle == ControllerHandle) {
      Call->ControllerStopped = true;
    }
  }
}

namespace {

VOID AskFor(const EFI_GUID& Guid, SERVICE_LOOKUP& Lookup) {
  VOID* Interface = nullptr;
  Lookup.Status = DriverBootServices->LocateProtocol(InPointer(Guid), nullptr, &Interface);
  Lookup.Interface = EFI_ERROR(Lookup.Status) ? nullptr : static_cast<STORAGE_DEVICE_SERVICE_PROTOCOL*>(Interface);
  ++Lookup.Asked;
}

}  // namespace

STORAGE_DEVICE_SERVICE_PROTOCOL* LocateService(const EFI_GUID& Guid, SERVICE_LOOKUP& Lookup) {
  if (Lookup.Asked == 0) {
    AskFor(Guid, Lookup);
  }
  return Lookup.Interface;
}

bool ServicePresenceKnown(const EFI_GUID& Guid, SERVICE_LOOKUP& Lookup) {
  if (LocateService(Guid, Lookup) != nullptr) {
    return true;
  }
  if (Lookup.Status == EFI_NOT_FOUND && Lookup.Asked < 2) {
    AskFor(Guid, Lookup);
  }
  return !EFI_ERROR(Lookup.Status) || Lookup.Status == EFI_NOT_FOUND;
}
