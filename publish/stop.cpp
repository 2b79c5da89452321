#include "publish/publish.h"

namespace {

// A claim marker on the child handle says that service holds the record. Only
// an exact EFI_SUCCESS counts, and a service we never located is not called.
VOID ReturnToService(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                     NVME_DEVICE_RECORD* Record, const EFI_GUID& ClaimMarker,
                     STORAGE_DEVICE_SERVICE_PROTOCOL* Service) {
  EFI_STATUS Status = DriverBootServices->OpenProtocol(Child, &ClaimMarker, nullptr, This->DriverBindingHandle,
                                                       ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (Status == EFI_SUCCESS && Service != nullptr) {
    (VOID) Service->UnregisterDevice(Record, NVME_DEVICE_RECORD_KIND);
  }
}

VOID RemoveReadyTag(EFI_HANDLE Child) {
  VOID* Tag = nullptr;
  if (!EFI_ERROR(DriverBootServices->HandleProtocol(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, &Tag))) {
    (VOID) DriverBootServices->UninstallProtocolInterface(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, Tag);
  }
}

}  // namespace

EFI_STATUS WithdrawRecord(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                          NVME_DEVICE_RECORD* Record) {
  // The tag goes first, so no listener ever finds it on a record that no
  // service holds.
  RemoveReadyTag(Child);
  ReturnToService(This, ControllerHandle, Child, Record, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID,
                  CachedPassThruService);
  ReturnToService(This, ControllerHandle, Child, Record, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID,
                  CachedSecurityService);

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
