#include "nvme/identify.h"
#include "publish/publish.h"

namespace {

constexpr UINT32 kFirstNamespaceQuery = 0xFFFFFFFF;

// Removes a record that is not to stay published and that no service holds.
// The by-child open goes first: the firmware never cleans an open entry that
// names a destroyed handle, and DisconnectController would later hand that
// dead handle to Stop. If the record protocol will not go, the record stays
// installed as a child of the controller, so a later Stop withdraws it.
VOID DiscardRecord(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                   NVME_DEVICE_RECORD* Record, bool ChildOpenMade) {
  if (ChildOpenMade) {
    (VOID) DriverBootServices->CloseProtocol(ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, This->DriverBindingHandle,
                                             Child);
  }
  EFI_STATUS Status = DriverBootServices->UninstallProtocolInterface(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record);
  if (EFI_ERROR(Status)) {
    VOID* PciIo = nullptr;
    (VOID) DriverBootServices->OpenProtocol(ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, &PciIo,
                                            This->DriverBindingHandle, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return;
  }
  ReleaseDeviceRecord(Record);
}

// Installs the ready tag afresh so that drivers waiting on it are notified,
// even when the service already put one on the handle during RegisterDevice.
VOID AnnounceRecord(EFI_HANDLE Child) {
  VOID* Existing = nullptr;
  if (!EFI_ERROR(DriverBootServices->HandleProtocol(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, &Existing))) {
    (VOID) DriverBootServices->UninstallProtocolInterface(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, Existing);
  }
  (VOID) DriverBootServices->InstallProtocolInterface(&Child, &DEVICE_RECORD_READY_PROTOCOL_GUID,
                                                      EFI_NATIVE_INTERFACE, nullptr);
}

VOID FillRecord(NVME_DEVICE_RECORD* Record, EFI_HANDLE ControllerHandle, EFI_HANDLE Child, EFI_PCI_IO_PROTOCOL* PciIo,
                EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru, UINT32 NamespaceId, const UINT8* IdentifyData) {
  for (UINTN I = 0; I < sizeof(Record->Signature); ++I) {
    Record->Signature[I] = NVME_DEVICE_RECORD_SIGNATURE[I];
  }
  Record->Initialized = 1;
  Record->ControllerHandle = ControllerHandle;
  Record->ChildHandle = Child;
  Record->PciIo = PciIo;
  Record->NvmePassThru = PassThru;
  Record->NamespaceId = NamespaceId;
  Record->AdminCommandSupport = static_cast<UINT16>(IdentifyData[NVME_IDCTRL_OACS_OFFSET] |
                                                    (IdentifyData[NVME_IDCTRL_OACS_OFFSET + 1] << 8));
}

bool LocateService(const EFI_GUID& Guid, STORAGE_DEVICE_SERVICE_PROTOCOL*& Cached) {
  if (Cached == nullptr) {
    VOID* Interface = nullptr;
    if (!EFI_ERROR(DriverBootServices->LocateProtocol(&Guid, nullptr, &Interface))) {
      Cached = static_cast<STORAGE_DEVICE_SERVICE_PROTOCOL*>(Interface);
    }
  }
  return Cached != nullptr;
}

// Offers a filled, installed record to the pass-thru device service and,
// failing that, to the security device service with the namespace's Storage
// Security Command interface.
VOID OfferRecord(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                 NVME_DEVICE_RECORD* Record, UINT32 NamespaceId) {
  if (LocateService(PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID, CachedPassThruService) &&
      !EFI_ERROR(CachedPassThruService->RegisterDevice(Record, NVME_DEVICE_RECORD_KIND))) {
    AnnounceRecord(Child);
    return;
  }
  if (!LocateService(SECURITY_DEVICE_SERVICE_PROTOCOL_GUID, CachedSecurityService) ||
      EFI_ERROR(FindSecurityCommandInterface(ControllerHandle, NamespaceId, Record)) ||
      Record->StorageSecurity == nullptr) {
    DiscardRecord(This, ControllerHandle, Child, Record, true);
    return;
  }
  if (EFI_ERROR(CachedSecurityService->RegisterDevice(Record, NVME_DEVICE_RECORD_KIND))) {
    // Refused: the record stays installed and filled, untagged, and Stop
    // withdraws it like any other.
    return;
  }
  AnnounceRecord(Child);
}

// Publishes one namespace. Only the two allocation failures are reported:
// they end the walk. Every other failure drops this namespace alone.
EFI_STATUS PublishNamespace(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                            EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru, EFI_PCI_IO_PROTOCOL* PciIo,
                            UINT32 NamespaceId) {
  VOID* RecordBuffer = nullptr;
  EFI_STATUS Status = DriverBootServices->AllocatePool(EfiBootServicesData, sizeof(NVME_DEVICE_RECORD), &RecordBuffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto* Record = static_cast<NVME_DEVICE_RECORD*>(ZeroFill(RecordBuffer, sizeof(NVME_DEVICE_RECORD)));

  VOID* Identify = nullptr;
  Status = DriverBootServices->AllocatePool(EfiBootServicesData, NVME_IDENTIFY_DATA_SIZE, &Identify);
  if (EFI_ERROR(Status)) {
    (VOID) DriverBootServices->FreePool(Record);
    return Status;
  }
  ZeroFill(Identify, NVME_IDENTIFY_DATA_SIZE);

  if (EFI_ERROR(IdentifyController(PassThru, NamespaceId, Identify))) {
    (VOID) DriverBootServices->FreePool(Identify);
    (VOID) DriverBootServices->FreePool(Record);
    return EFI_SUCCESS;
  }

  // The record goes in while still all zero; this creates the child handle.
  EFI_HANDLE Child = nullptr;
  if (EFI_ERROR(DriverBootServices->InstallMultipleProtocolInterfaces(&Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID,
                                                                      Record, nullptr))) {
    (VOID) DriverBootServices->FreePool(Identify);
    (VOID) DriverBootServices->FreePool(Record);
    return EFI_SUCCESS;
  }

  // Makes the new handle a child of the controller for the firmware, which is
  // how DisconnectController later finds it.
  VOID* ChildPciIo = nullptr;
  if (EFI_ERROR(DriverBootServices->OpenProtocol(ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, &ChildPciIo,
                                                 This->DriverBindingHandle, Child,
                                                 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER))) {
    (VOID) DriverBootServices->FreePool(Identify);
    DiscardRecord(This, ControllerHandle, Child, Record, false);
    return EFI_SUCCESS;
  }

  const auto* IdentifyData = static_cast<const UINT8*>(Identify);
  FillRecord(Record, ControllerHandle, Child, PciIo, PassThru, NamespaceId, IdentifyData);
  // Without its name table the record is still published; no consumer needs
  // the name to reach the namespace.
  (VOID) BuildControllerNameTable(Record, IdentifyData);
  (VOID) DriverBootServices->FreePool(Identify);

  OfferRecord(This, ControllerHandle, Child, Record, NamespaceId);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS PublishNamespaces(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                             EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru) {
  VOID* PciIo = nullptr;
  EFI_STATUS Status = DriverBootServices->HandleProtocol(ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, &PciIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT32 NamespaceId = kFirstNamespaceQuery;
  Status = PassThru->GetNextNamespace(PassThru, &NamespaceId);
  while (!EFI_ERROR(Status)) {
    Status = PublishNamespace(This, ControllerHandle, PassThru, static_cast<EFI_PCI_IO_PROTOCOL*>(PciIo), NamespaceId);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = PassThru->GetNextNamespace(PassThru, &NamespaceId);
  }
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL* /*RemainingDevicePath*/) {
  VOID* PassThru = nullptr;
  EFI_STATUS Status =
      DriverBootServices->OpenProtocol(ControllerHandle, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &PassThru,
                                       This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Status = PublishNamespaces(This, ControllerHandle, static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*>(PassThru));
  if (EFI_ERROR(Status)) {
    // A failed Start leaves the controller as it found it: once the pass-thru
    // protocol is given back no Stop reaches this controller's children, so
    // they are withdrawn now. If some cannot be, the controller stays bound
    // so that DisconnectController can still reach them through Stop.
    if (!EFI_ERROR(WithdrawAllChildren(This, ControllerHandle))) {
      (VOID) DriverBootServices->CloseProtocol(ControllerHandle, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID,
                                               This->DriverBindingHandle, ControllerHandle);
    }
  }
  return Status;
}
