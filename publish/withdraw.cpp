// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "publish/withdraw.h"

namespace {

// Who holds a record is read from test opens of the claim markers, which
// change nothing. EFI_SUCCESS alone says a service holds it; EFI_UNSUPPORTED
// or a warning says the marker is not there; any other failure (no pool for
// the open entry, say) cannot say.
bool ClaimCannotSay(EFI_STATUS Status) { return EFI_ERROR(Status) && Status != EFI_UNSUPPORTED; }

// The record Child carries if the driver published it there for
// ControllerHandle, else null (no record, or one naming another controller
// or another handle). *LookUp is the look-up's status: EFI_UNSUPPORTED says
// the handle carries no record at all.
NVME_DEVICE_RECORD* OwnRecordOn(EFI_HANDLE ControllerHandle, EFI_HANDLE Child, EFI_STATUS* LookUp) {
  VOID* Found;
  *LookUp =
      OpenForDriver(Child, NVME_DEVICE_RECORD_PROTOCOL_GUID, &Found, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(*LookUp)) {
    return nullptr;
  }
  auto* Record = static_cast<NVME_DEVICE_RECORD*>(Found);
  EFI_HANDLE NamedController = Record->ControllerHandle;
  EFI_HANDLE NamedChild = Record->ChildHandle;
  return NamedController == ControllerHandle && NamedChild == Child ? Record : nullptr;
}

// Lets go of a child of the driver's that certainly carries no record any
// more (another driver took the record protocol off while a claim marker or
// the ready tag kept the handle alive): its by-child open is closed, so that
// DisconnectController no longer hands it to Stop, and then the ready tag
// goes, as no listener should find a tag on a handle without a record. Only
// a handle that was the driver's child loses a tag.
VOID LetGoOfStrandedChild(EFI_HANDLE ControllerHandle, EFI_HANDLE Child) {
  if (EFI_ERROR(CloseForDriver(ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, Child))) {
    return;
  }
  (VOID) RemoveReadyTag(Child);
}

// Hands Record back to Service if a claim marker said the service holds it
// and the service is installed (a service that is gone is not called).
VOID ReturnToService(NVME_DEVICE_RECORD* Record, bool Holds, STORAGE_DEVICE_SERVICE_PROTOCOL* Service) {
  if (Holds && Service != nullptr) {
    (VOID) Service->UnregisterDevice(Record, NVME_DEVICE_RECORD_KIND);
  }
}

// Takes one published record back: ready tag, by-child open, services,
// record protocol, memory. Returns false with the record left whole when the
// firmware cannot say who holds it or its ready tag will not go, and false
// with the record still installed and a child of the controller when its
// protocol will not come off.
bool WithdrawRecord(EFI_HANDLE ControllerHandle, EFI_HANDLE Child, NVME_DEVICE_RECORD* Record, CONTROLLER_CALL& Call) {
  // First find out who holds what, changing nothing: if the firmware cannot
  // say, the record stays fully published and a later Stop tries again,
  // rather than releasing memory a service may still read.
  EFI_STATUS PassThruClaim = TestProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID, ControllerHandle);
  if (ClaimCannotSay(PassThruClaim)) {
    return false;
  }
  EFI_STATUS SecurityClaim = TestProtocol(Child, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID, ControllerHandle);
  if (ClaimCannotSay(SecurityClaim)) {
    return false;
  }
  bool PassThruServiceHolds = PassThruClaim == EFI_SUCCESS;
  bool SecurityServiceHolds = SecurityClaim == EFI_SUCCESS;
  if ((PassThruServiceHolds && !ServicePresenceKnown(PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID, Call.PassThruService)) ||
      (SecurityServiceHolds && !ServicePresenceKnown(SECURITY_DEVICE_SERVICE_PROTOCOL_GUID, Call.SecurityService))) {
    return false;
  }

  // The tag goes first, so no listener ever finds it on a record that no
  // service holds; if it will not go, nothing else does either.
  if (EFI_ERROR(RemoveReadyTag(Child))) {
    return false;
  }

  // From here on the record is this call's: a Start offering it (a callout
  // of that Start brought this call about) leaves it alone. Until here the
  // record was left whole, and that Start still finishes it.
  NoteChildWithdrawn(Child, 0, Call.Serial);
  // The by-child open is closed before the services are called and before
  // the record goes: a service may take the record protocol off during
  // UnregisterDevice, which destroys the handle, and an open entry naming a
  // destroyed handle can never be closed again.
  (VOID) CloseForDriver(ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, Child);
  ReturnToService(Record, PassThruServiceHolds, Call.PassThruService.Interface);
  ReturnToService(Record, SecurityServiceHolds, Call.SecurityService.Interface);

  EFI_STATUS Uninstalled = DriverBootServices->UninstallMultipleProtocolInterfaces(
      Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record, nullptr);
  if (ReleaseUnlessInstalled(Uninstalled, ControllerHandle, Child, Record, Call)) {
    return true;
  }
  // Kept, and a child again: the Start offering it finishes it.
  NoteChildWithdrawn(Child, Call.Serial, 0);
  return false;
}

// True only when the firmware says Record is not installed on Child (the
// handle is gone, or carries no such interface, or another one): after
// another driver took it off, nothing can reach the record any more. The
// look-up is asked a second time when the first cannot say: a record kept
// on a guess would be lost for good, while one released on a guess could
// still be reached.
bool RecordGoneFrom(EFI_HANDLE Child, NVME_DEVICE_RECORD* Record) {
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    VOID* Installed;
    EFI_STATUS Status =
        DriverBootServices->HandleProtocol(Child, InPointer(NVME_DEVICE_RECORD_PROTOCOL_GUID), &Installed);
    if (Status == EFI_SUCCESS) {
      return Installed != Record;
    }
    // EFI_UNSUPPORTED: the handle carries no record; EFI_INVALID_PARAMETER:
    // the handle is gone.
    if (Status == EFI_UNSUPPORTED || Status == EFI_INVALID_PARAMETER) {
      return true;
    }
  }
  return false;
}

EFI_STATUS UninstallRecordProtocol(EFI_HANDLE Child, NVME_DEVICE_RECORD* Record) {
  return DriverBootServices->UninstallProtocolInterface(Child, InPointer(NVME_DEVICE_RECORD_PROTOCOL_GUID), Record);
}

bool IsOwnChild(const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY& Entry) {
  return Entry.AgentHandle == DriverBindingInstance.DriverBindingHandle &&
         (Entry.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
}

// The driver's children of ControllerHandle as the firmware finds them (the
// controllers of its by-child opens of the PCI I/O), gathered at the front of
// *Entries as a handle array, their number in *Found. *Entries is a snapshot
// the caller frees, so withdrawing children while walking it is safe; each
// handle is written no further in than the entry it was read from.
EFI_STATUS GatherChildren(EFI_HANDLE ControllerHandle, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** Entries, UINTN* Found) {
  UINTN Count;
  EFI_STATUS Status =
      DriverBootServices->OpenProtocolInformation(ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, Entries, &Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto* Children = reinterpret_cast<EFI_HANDLE*>(*Entries);
  UINTN Own = 0;
  for (UINTN I = 0; I < Count; ++I) {
    if (IsOwnChild((*Entries)[I])) {
      Children[Own++] = (*Entries)[I].ControllerHandle;
    }
  }
  *Found = Own;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS WithdrawChildren(EFI_HANDLE ControllerHandle, const EFI_HANDLE* Children, UINTN Count, CONTROLLER_CALL& Call,
                            bool EndAtStranger) {
  UINTN NotWithdrawn = 0;
  // Once a callout has stopped the controller, that Stop took the rest, and
  // the handles left in the list may have been reused by a new binding.
  for (UINTN I = 0; I < Count && !TakenOver(Call); ++I) {
    EFI_HANDLE Child = Children[I];
    EFI_STATUS LookUp;
    NVME_DEVICE_RECORD* Record = OwnRecordOn(ControllerHandle, Child, &LookUp);
    if (Record == nullptr) {
      if (LookUp == EFI_UNSUPPORTED) {
        LetGoOfStrandedChild(ControllerHandle, Child);
      }
      if (EndAtStranger) {
        return EFI_DEVICE_ERROR;
      }
      ++NotWithdrawn;
    } else if (!WithdrawRecord(ControllerHandle, Child, Record, Call)) {
      ++NotWithdrawn;
    }
  }
  return NotWithdrawn == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

VOID WithdrawAllChildren(EFI_HANDLE ControllerHandle, CONTROLLER_CALL& Call) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries;
  UINTN Found;
  if (EFI_ERROR(GatherChildren(ControllerHandle, &Entries, &Found))) {
    return;  // nothing is withdrawn; the caller then finds the children still there
  }
  (VOID) WithdrawChildren(ControllerHandle, reinterpret_cast<EFI_HANDLE*>(Entries), Found, Call, false);
  (VOID) DriverBootServices->FreePool(Entries);
}

bool NoChildrenLeft(EFI_HANDLE ControllerHandle) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries;
  UINTN Found;
  EFI_STATUS Status = GatherChildren(ControllerHandle, &Entries, &Found);
  if (EFI_ERROR(Status)) {
    return Status == EFI_NOT_FOUND;  // no PCI I/O on the controller: nothing was published
  }
  (VOID) DriverBootServices->FreePool(Entries);
  return Found == 0;
}

bool ReleaseUnlessInstalled(EFI_STATUS UninstallStatus, EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                            NVME_DEVICE_RECORD* Record, const CONTROLLER_CALL& Call) {
  if (EFI_ERROR(UninstallStatus) && !RecordGoneFrom(Child, Record)) {
    // After a callout gave the controller up there may be no binding to come
    // back to (the NVMe host controller driver may have been stopped too), so
    // the firmware is asked once more first.
    if (!Call.ControllerStopped || EFI_ERROR(UninstallRecordProtocol(Child, Record))) {
      VOID* PciIo;
      if (!EFI_ERROR(OpenForDriver(ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, &PciIo, Child,
                                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER))) {
        // A callout gave the controller up: it is bound again for the record,
        // so that a later DisconnectController still reaches it. A binding
        // made meanwhile holds the pass-thru protocol already and the open
        // changes nothing; with the protocol gone the record waits, still a
        // child, for the controller's next binding.
        VOID* PassThru;
        if (Call.ControllerStopped) {
          (VOID) OpenForDriver(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &PassThru, ControllerHandle,
                               EFI_OPEN_PROTOCOL_BY_DRIVER);
        }
        return false;
      }
      // Not a child again (no pool for the open entry, say): no Stop would
      // ever find the record, so it is asked to come off once more.
      if (EFI_ERROR(UninstallRecordProtocol(Child, Record))) {
        return false;  // out of every driver's reach; still installed, so never freed
      }
    }
  }
  FreeDeviceRecord(Record);
  return true;
}
