#include "publish/publish.h"

namespace {

// Who holds a record is read from the statuses of the look-ups, changing
// nothing: only EFI_SUCCESS says a protocol is there and EFI_UNSUPPORTED that
// it is not; any other failure (the open entry could not be allocated, say)
// cannot say.
bool CannotSay(EFI_STATUS Status) {
  return Status != EFI_SUCCESS && Status != EFI_UNSUPPORTED;
}

// A claim marker on the child handle says that service holds the record, but
// only an exact EFI_SUCCESS counts as holding it: a warning from the test
// open says the marker is not there.
bool ClaimCannotSay(EFI_STATUS Status) {
  return EFI_ERROR(Status) && CannotSay(Status);
}

VOID ReturnToService(NVME_DEVICE_RECORD* Record, EFI_STATUS Claim, STORAGE_DEVICE_SERVICE_PROTOCOL* Service) {
  // A service we never located cannot hold anything and is not called.
  if (Claim == EFI_SUCCESS && Service != nullptr) {
    (VOID) Service->UnregisterDevice(Record, NVME_DEVICE_RECORD_KIND);
  }
}

// Whether Record, found on Child, is one this driver published there for
// ControllerHandle.
bool RecordBelongsTo(const NVME_DEVICE_RECORD* Record, EFI_HANDLE ControllerHandle, EFI_HANDLE Child) {
  EFI_HANDLE NamedController = Record->ControllerHandle;
  EFI_HANDLE NamedChild = Record->ChildHandle;
  return NamedController == ControllerHandle && NamedChild == Child;
}

// The record this driver published on Child for ControllerHandle, or null
// when Child carries no record, or one that names another controller or
// another handle.
NVME_DEVICE_RECORD* OwnRecordOn(EFI_HANDLE ControllerHandle, EFI_HANDLE Child) {
  VOID* Record;
  if (EFI_ERROR(OpenForDriver(Child, NVME_DEVICE_RECORD_PROTOCOL_GUID, &Record, ControllerHandle,
                              EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      !RecordBelongsTo(static_cast<NVME_DEVICE_RECORD*>(Record), ControllerHandle, Child)) {
    return nullptr;
  }
  return static_cast<NVME_DEVICE_RECORD*>(Record);
}

// What Stop tells the publications on ControllerHandle: it took over Child's
// record, or gave up the controller.
VOID NoteChildWithdrawn(EFI_HANDLE ControllerHandle, EFI_HANDLE Child) {
  for (PUBLICATION* P = ActivePublications; P != nullptr; P = P->Outer) {
    if (P->ControllerHandle == ControllerHandle && P->Child == Child) P->ChildWithdrawn = true;
  }
}

VOID NoteControllerStopped(EFI_HANDLE ControllerHandle) {
  for (PUBLICATION* P = ActivePublications; P != nullptr; P = P->Outer) {
    if (P->ControllerHandle == ControllerHandle) P->ControllerStopped = true;
  }
}

// True only when the firmware says Record is not installed on Child (the
// handle is gone, or carries no such interface, or another one): after
// another driver took it off, nothing can reach the record any more.
// The look-up is asked a second time when the first cannot say: by then the
// handle may be gone with the record, and a record kept on a guess would be
// lost for good, while one released on a guess could still be reached.
bool RecordGoneFrom(EFI_HANDLE Child, NVME_DEVICE_RECORD* Record) {
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    VOID* Installed;
    EFI_STATUS Status = DriverBootServices->HandleProtocol(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Installed);
    if (Status == EFI_SUCCESS) {
      return Installed != Record;
    }
    // EFI_UNSUPPORTED: the handle carries no record; EFI_INVALID_PARAMETER:
    // the handle is gone. Anything else (no pool for the open entry) cannot say.
    if (Status == EFI_UNSUPPORTED || Status == EFI_INVALID_PARAMETER) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReleaseUnlessInstalled(EFI_STATUS UninstallStatus, EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                            NVME_DEVICE_RECORD* Record) {
  if (EFI_ERROR(UninstallStatus) && !RecordGoneFrom(Child, Record)) {
    VOID* PciIo;
    (VOID) OpenForDriver(ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, &PciIo, Child,
                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return false;
  }
  ReleaseDeviceRecord(Record);
  return true;
}

bool WithdrawRecord(EFI_HANDLE ControllerHandle, EFI_HANDLE Child, NVME_DEVICE_RECORD* Record) {
  // From here on the record is Stop's: a Start offering it when a callout
  // brought this Stop about leaves it alone.
  NoteChildWithdrawn(ControllerHandle, Child);

  // First find out who holds what, changing nothing: if the firmware cannot
  // say, the record stays fully published and a later Stop tries again,
  // rather than releasing memory a service may still read.
  EFI_BOOT_SERVICES* Bs = DriverBootServices;
  VOID* Tag;
  EFI_STATUS Ready = Bs->HandleProtocol(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, &Tag);
  EFI_STATUS PassThruClaim = TestProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID, ControllerHandle);
  EFI_STATUS SecurityClaim = TestProtocol(Child, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID, ControllerHandle);
  if (CannotSay(Ready) || ClaimCannotSay(PassThruClaim) || ClaimCannotSay(SecurityClaim)) {
    return false;
  }

  // The tag goes first, so no listener ever finds it on a record that no
  // service holds; if it will not go, nothing else does either.
  if (Ready == EFI_SUCCESS &&
      EFI_ERROR(Bs->UninstallProtocolInterface(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, Tag))) {
    return false;
  }
  // The by-child open is closed before the services are called and before
  // the record goes: a service may take the record protocol off during
  // UnregisterDevice, which destroys the handle, and an open entry naming a
  // destroyed handle can never be closed again.
  (VOID) CloseForDriver(ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, Child);
  ReturnToService(Record, PassThruClaim, CachedPassThruService);
  ReturnToService(Record, SecurityClaim, CachedSecurityService);

  return ReleaseUnlessInstalled(
      Bs->UninstallMultipleProtocolInterfaces(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record, nullptr),
      ControllerHandle, Child, Record);
}

bool NoChildrenLeft(EFI_HANDLE ControllerHandle, const PUBLICATION* Publication) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries;
  UINTN Count;
  EFI_STATUS Status =
      DriverBootServices->OpenProtocolInformation(ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, &Entries, &Count);
  if (EFI_ERROR(Status)) {
    return Status == EFI_NOT_FOUND;  // no PCI I/O on the controller: nothing was published
  }

  // Entries is a snapshot, so withdrawing children while walking it is safe.
  bool None = true;
  for (UINTN I = 0; I < Count; ++I) {
    if (Entries[I].AgentHandle != DriverBindingInstance.DriverBindingHandle ||
        (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) {
      continue;
    }
    if (Publication == nullptr) {
      None = false;
      break;
    }
    EFI_HANDLE Child = Entries[I].ControllerHandle;
    NVME_DEVICE_RECORD* Record = OwnRecordOn(ControllerHandle, Child);
    if (Record == nullptr || !WithdrawRecord(ControllerHandle, Child, Record)) {
      None = false;
    }
    // A service's callout stopped the controller: that Stop took the rest.
    if (Publication->ControllerStopped) break;
  }
  (VOID) DriverBootServices->FreePool(Entries);
  return None;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* /*This*/, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE* ChildHandleBuffer) {
  if (EFI_ERROR(TestProtocol(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, ControllerHandle))) {
    return EFI_DEVICE_ERROR;
  }

  // The controller is given up only in the call with no children: a call
  // that stops some children (DisconnectController with one child handle)
  // must leave the driver managing the controller and its other records.
  if (NumberOfChildren == 0) {
    // The firmware makes this call once the children it knew of are stopped,
    // but a callout during their Stop may have connected the controller
    // again: then the records of that binding are children now, and the
    // controller stays bound to them.
    if (!NoChildrenLeft(ControllerHandle, nullptr)) {
      return EFI_DEVICE_ERROR;
    }
    EFI_STATUS Status = CloseForDriver(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, ControllerHandle);
    if (!EFI_ERROR(Status)) NoteControllerStopped(ControllerHandle);
    return Status;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN I = 0; I < NumberOfChildren; ++I) {
    EFI_HANDLE Child = ChildHandleBuffer[I];
    // Not one of our children (no record, or a record that names another
    // controller or another handle): the rest are left alone.
    NVME_DEVICE_RECORD* Record = OwnRecordOn(ControllerHandle, Child);
    if (Record == nullptr) {
      return EFI_DEVICE_ERROR;
    }
    if (!WithdrawRecord(ControllerHandle, Child, Record)) {
      Status = EFI_DEVICE_ERROR;
    }
  }
  return Status;
}
