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
Presence ClaimMarker(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                     const EFI_GUID& Marker) {
  EFI_STATUS Status = DriverBootServices->OpenProtocol(Child, &Marker, nullptr, This->DriverBindingHandle,
                                                       ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  // Only an exact EFI_SUCCESS counts as the service holding the record.
  return EFI_ERROR(Status) || Status == EFI_SUCCESS ? Classify(Status) : Presence::Absent;
}

VOID ReturnToService(NVME_DEVICE_RECORD* Record, Presence Claim, STORAGE_DEVICE_SERVICE_PROTOCOL* Service) {
  // A service we never located cannot hold anything and is not called.
  if (Claim == Presence::Present && Service != nullptr) {
    (VOID) Service->UnregisterDevice(Record, NVME_DEVICE_RECORD_KIND);
  }
}

}  // namespace

EFI_STATUS WithdrawRecord(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                          NVME_DEVICE_RECORD* Record) {
  // First find out who holds what, changing nothing: if the firmware cannot
  // say, the record stays fully published and a later Stop tries again,
  // rather than releasing memory a service may still read.
  VOID* Tag = nullptr;
  Presence Ready = Classify(DriverBootServices->HandleProtocol(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, &Tag));
  Presence PassThruClaim = ClaimMarker(This, ControllerHandle, Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID);
  Presence SecurityClaim = ClaimMarker(This, ControllerHandle, Child, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID);
  if (Ready == Presence::Unknown || PassThruClaim == Presence::Unknown || SecurityClaim == Presence::Unknown) {
    return EFI_DEVICE_ERROR;
  }

  // The tag goes first, so no listener ever finds it on a record that no
  // service holds; if it will not go, nothing else does either.
  if (Ready == Presence::Present &&
      EFI_ERROR(DriverBootServices->UninstallProtocolInterface(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, Tag))) {
    return EFI_DEVICE_ERROR;
  }
  ReturnToService(Record, PassThruClaim, CachedPassThruService);
  ReturnToService(Record, SecurityClaim, CachedSecurityService);

  // Closing the by-child open before the record goes lets the child handle be
  // destroyed with its last protocol and leaves no entry naming it.
  (VOID) DriverBootServices->CloseProtocol(ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, This->DriverBindingHandle,
                                           Child);
  EFI_STATUS Status =
      DriverBootServices->UninstallMultipleProtocolInterfaces(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record, nullptr);
  if (EFI_ERROR(Status)) {
    // Still installed, so it must not be released. It stays a child of the
    // controller so that a later Stop can try again.
    VOID* PciIo = nullptr;
    (VOID) DriverBootServices->OpenProtocol(ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, &PciIo,
                                            This->DriverBindingHandle, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return EFI_DEVICE_ERROR;
  }
  ReleaseDeviceRecord(Record);
  return EFI_SUCCESS;
}

EFI_STATUS WithdrawAllChildren(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle) {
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
    if (Entries[I].AgentHandle != This->DriverBindingHandle ||
        (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) {
      continue;
    }
    EFI_HANDLE Child = Entries[I].ControllerHandle;
    VOID* Record = nullptr;
    if (EFI_ERROR(DriverBootServices->OpenProtocol(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Record,
                                                   This->DriverBindingHandle, ControllerHandle,
                                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        EFI_ERROR(WithdrawRecord(This, ControllerHandle, Child, static_cast<NVME_DEVICE_RECORD*>(Record)))) {
      Status = EFI_DEVICE_ERROR;
    }
  }
  (VOID) DriverBootServices->FreePool(Entries);
  return Status;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE* ChildHandleBuffer) {
  if (EFI_ERROR(DriverBootServices->OpenProtocol(ControllerHandle, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, nullptr,
                                                 This->DriverBindingHandle, ControllerHandle,
                                                 EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_DEVICE_ERROR;
  }

  // The controller is given up only in the call with no children: a call
  // that stops some children (DisconnectController with one child handle)
  // must leave the driver managing the controller and its other records.
  if (NumberOfChildren == 0) {
    return DriverBootServices->CloseProtocol(ControllerHandle, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID,
                                             This->DriverBindingHandle, ControllerHandle);
  }

  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN I = 0; I < NumberOfChildren; ++I) {
    EFI_HANDLE Child = ChildHandleBuffer[I];
    VOID* Record = nullptr;
    if (EFI_ERROR(DriverBootServices->OpenProtocol(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Record,
                                                   This->DriverBindingHandle, ControllerHandle,
                                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      // Not one of our children: the rest are left alone.
      return EFI_DEVICE_ERROR;
    }
    if (EFI_ERROR(WithdrawRecord(This, ControllerHandle, Child, static_cast<NVME_DEVICE_RECORD*>(Record)))) {
      Status = EFI_DEVICE_ERROR;
    }
  }
  return Status;
}
