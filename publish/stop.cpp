#include "publish/publish.h"

namespace {

enum class Presence { Present, Absent, Unknown };

// Absent only when the firmware says the protocol is not there; any other
// failure (the open entry could not be allocated, say) leaves it unknown.
Presence Classify(EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) return Presence::Present;
  return Status == EFI_UNSUPPORTED ? Presence::Absent : Presence::Unknown;
}

// A claim marker on the child handle says that service holds the record.
Presence ClaimMarker(EFI_HANDLE ControllerHandle, EFI_HANDLE Child, const EFI_GUID& Marker) {
  EFI_STATUS Status = TestProtocol(Child, Marker, ControllerHandle);
  // Only an exact EFI_SUCCESS counts as the service holding the record.
  return EFI_ERROR(Status) || Status == EFI_SUCCESS ? Classify(Status) : Presence::Absent;
}

VOID ReturnToService(NVME_DEVICE_RECORD* Record, Presence Claim, STORAGE_DEVICE_SERVICE_PROTOCOL* Service) {
  // A service we never located cannot hold anything and is not called.
  if (Claim == Presence::Present && Service != nullptr) {
    (VOID) Service->UnregisterDevice(Record, NVME_DEVICE_RECORD_KIND);
  }
}

// The record this driver published on Child for ControllerHandle, or null
// when Child carries no record, or one that names another controller or
// another handle.
NVME_DEVICE_RECORD* OwnRecordOn(EFI_HANDLE ControllerHandle, EFI_HANDLE Child) {
  VOID* Record = nullptr;
  if (EFI_ERROR(OpenForDriver(Child, NVME_DEVICE_RECORD_PROTOCOL_GUID, &Record, ControllerHandle,
                              EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      !RecordBelongsTo(static_cast<NVME_DEVICE_RECORD*>(Record), ControllerHandle, Child)) {
    return nullptr;
  }
  return static_cast<NVME_DEVICE_RECORD*>(Record);
}

}  // namespace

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

bool RecordGoneFrom(EFI_HANDLE Child, NVME_DEVICE_RECORD* Record) {
  VOID* Installed = nullptr;
  EFI_STATUS Status = DriverBootServices->HandleProtocol(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Installed);
  if (Status == EFI_SUCCESS) {
    return Installed != Record;
  }
  // EFI_UNSUPPORTED: the handle carries no record; EFI_INVALID_PARAMETER: the
  // handle is gone. Anything else (no pool for the open entry) cannot say.
  return Status == EFI_UNSUPPORTED || Status == EFI_INVALID_PARAMETER;
}

bool RecordBelongsTo(const NVME_DEVICE_RECORD* Record, EFI_HANDLE ControllerHandle, EFI_HANDLE Child) {
  EFI_HANDLE NamedController = Record->ControllerHandle;
  EFI_HANDLE NamedChild = Record->ChildHandle;
  return NamedController == ControllerHandle && NamedChild == Child;
}

bool ReleaseUnlessInstalled(EFI_STATUS UninstallStatus, EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                            NVME_DEVICE_RECORD* Record) {
  if (EFI_ERROR(UninstallStatus) && !RecordGoneFrom(Child, Record)) {
    VOID* PciIo = nullptr;
    (VOID) OpenForDriver(ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, &PciIo, Child,
                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return false;
  }
  ReleaseDeviceRecord(Record);
  return true;
}

EFI_STATUS WithdrawRecord(EFI_HANDLE ControllerHandle, EFI_HANDLE Child, NVME_DEVICE_RECORD* Record) {
  // From here on the record is Stop's: a Start offering it when a callout
  // brought this Stop about leaves it alone.
  NoteChildWithdrawn(ControllerHandle, Child);

  // First find out who holds what, changing nothing: if the firmware cannot
  // say, the record stays fully published and a later Stop tries again,
  // rather than releasing memory a service may still read.
  EFI_BOOT_SERVICES* Bs = DriverBootServices;
  VOID* Tag = nullptr;
  Presence Ready = Classify(Bs->HandleProtocol(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, &Tag));
  Presence PassThruClaim = ClaimMarker(ControllerHandle, Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID);
  Presence SecurityClaim = ClaimMarker(ControllerHandle, Child, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID);
  if (Ready == Presence::Unknown || PassThruClaim == Presence::Unknown || SecurityClaim == Presence::Unknown) {
    return EFI_DEVICE_ERROR;
  }

  // The tag goes first, so no listener ever finds it on a record that no
  // service holds; if it will not go, nothing else does either.
  if (Ready == Presence::Present &&
      EFI_ERROR(Bs->UninstallProtocolInterface(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, Tag))) {
    return EFI_DEVICE_ERROR;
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
             ControllerHandle, Child, Record)
             ? EFI_SUCCESS
             : EFI_DEVICE_ERROR;
}

EFI_STATUS WithdrawAllChildren(const PUBLICATION& Publication) {
  EFI_HANDLE ControllerHandle = Publication.ControllerHandle;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status =
      DriverBootServices->OpenProtocolInformation(ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, &Entries, &Count);
  if (Status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;  // no PCI I/O on the controller: nothing was published
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Entries is a snapshot, so withdrawing children while walking it is safe.
  Status = EFI_SUCCESS;
  for (UINTN I = 0; I < Count; ++I) {
    if (Entries[I].AgentHandle != DriverBindingInstance.DriverBindingHandle ||
        (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) {
      continue;
    }
    EFI_HANDLE Child = Entries[I].ControllerHandle;
    NVME_DEVICE_RECORD* Record = OwnRecordOn(ControllerHandle, Child);
    if (Record == nullptr || EFI_ERROR(WithdrawRecord(ControllerHandle, Child, Record))) {
      Status = EFI_DEVICE_ERROR;
    }
    // A service's callout stopped the controller: that Stop took the rest.
    if (Publication.ControllerStopped) break;
  }
  (VOID) DriverBootServices->FreePool(Entries);
  return Status;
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
    if (EFI_ERROR(WithdrawRecord(ControllerHandle, Child, Record))) {
      Status = EFI_DEVICE_ERROR;
    }
  }
  return Status;
}
