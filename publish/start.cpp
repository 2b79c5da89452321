// SPDX-License-Identifier: BSD-2-Clause-Patent
// Start: publishes a record for each namespace of the controller and offers
// it to the storage services.
#include "nvme/identify.h"
#include "publish/publish.h"
#include "publish/withdraw.h"

namespace {

constexpr UINT32 kFirstNamespaceQuery = 0xFFFFFFFF;
// AllocatePool hands out 8-byte aligned memory.
constexpr UINT32 kPoolAlignment = 8;

UINT32 IdentifySlackFor(UINT32 IoAlign);
EFI_STATUS PublishNamespaces(PUBLICATION& Publication);
EFI_STATUS PublishNamespace(UINT32 NamespaceId, PUBLICATION& Publication);
VOID GiveBackAfterFailure(PUBLICATION& Publication);

}  // namespace

// Publishes the controller's namespaces, at TPL_CALLBACK (CallbackTplScope).
// The call is on the list before the pass-thru protocol is opened, so that a
// Stop from any later callout finds it. A failed Start leaves the controller
// as it found it.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* /*This*/, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL* /*RemainingDevicePath*/) {
  CallbackTplScope AtCallback;
  // Cleared by the driver's own loop: for AArch64, GCC makes an "= {}" of
  // this size a call to memset, which a platform need not provide.
  PUBLICATION Publication;
  ZeroFill(&Publication, sizeof(Publication));
  Publication.ControllerHandle = ControllerHandle;
  CallInProgress OnTheList(Publication);
  VOID* PassThru;
  EFI_STATUS Status = OpenForDriver(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &PassThru,
                                    ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Publication.PassThru = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*>(PassThru);
  Publication.IdentifySlack = IdentifySlackFor(Publication.PassThru->Mode->IoAlign);
  Status = PublishNamespaces(Publication);
  if (EFI_ERROR(Status)) {
    GiveBackAfterFailure(Publication);
  }
  return Status;
}

namespace {

// How many bytes more than the identify buffer to allocate so that it can
// meet the controller's IoAlign (0 and 1: any address): none when pool's own
// 8-byte alignment is enough.
UINT32 IdentifySlackFor(UINT32 IoAlign) { return (IoAlign > 1 && kPoolAlignment % IoAlign != 0) ? IoAlign : 0; }

// Publishes every namespace the pass-thru protocol names. Returns the first
// allocation failure, EFI_ABORTED once a callout has stopped the controller,
// or the namespace walk's own failure; EFI_SUCCESS when the walk ends.
EFI_STATUS PublishNamespaces(PUBLICATION& Publication) {
  VOID* PciIo;
  EFI_STATUS Status =
      DriverBootServices->HandleProtocol(Publication.ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, &PciIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Publication.PciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(PciIo);
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru = Publication.PassThru;

  // The pass-thru protocol walks namespace IDs upwards. An ID that is not
  // above the one before (a repeat, a restart, 0, or the all-ones value that
  // would start the walk again) comes from a walk that would never end: it
  // ends here, as if the namespaces had run out.
  UINT32 Previous = 0;
  UINT32 NamespaceId = kFirstNamespaceQuery;
  Status = PassThru->GetNextNamespace(PassThru, &NamespaceId);
  while (!EFI_ERROR(Status) && !TakenOver(Publication)) {
    if (NamespaceId <= Previous || NamespaceId == kFirstNamespaceQuery) {
      return EFI_SUCCESS;
    }
    Previous = NamespaceId;
    Status = PublishNamespace(NamespaceId, Publication);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = PassThru->GetNextNamespace(PassThru, &NamespaceId);
  }
  // Once a callout stopped the controller, its pass-thru protocol may be gone
  // with it: nothing calls through it any more.
  if (TakenOver(Publication)) {
    return EFI_ABORTED;
  }
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

// The identify buffer meets the controller's IoAlign: with slack it is
// carved from a larger block, which is what gets freed.
struct IdentifyBuffer {
  VOID* Block;
  UINT8* Data;
};

EFI_STATUS AllocateIdentifyBuffer(const PUBLICATION& Publication, IdentifyBuffer* Buffer) {
  UINTN Slack = Publication.IdentifySlack;
  EFI_STATUS Status =
      DriverBootServices->AllocatePool(EfiBootServicesData, NVME_IDENTIFY_DATA_SIZE + Slack, &Buffer->Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Address = reinterpret_cast<UINTN>(Buffer->Block);
  UINTN Skip = Slack == 0 ? 0 : (Slack - Address % Slack) % Slack;
  Buffer->Data = static_cast<UINT8*>(Buffer->Block) + Skip;
  ZeroFill(Buffer->Data, NVME_IDENTIFY_DATA_SIZE);
  return EFI_SUCCESS;
}

// How one namespace ends for the walk: EFI_ABORTED once a callout has
// stopped the controller, else EFI_SUCCESS (the walk goes on).
EFI_STATUS NamespaceDone(const PUBLICATION& Publication) {
  return Publication.ControllerStopped ? EFI_ABORTED : EFI_SUCCESS;
}

// Whether Record is still the record protocol's interface on Child.
bool RecordStillOn(EFI_HANDLE Child, NVME_DEVICE_RECORD* Record) {
  VOID* Installed;
  return DriverBootServices->HandleProtocol(Child, InPointer(NVME_DEVICE_RECORD_PROTOCOL_GUID), &Installed) ==
             EFI_SUCCESS &&
         Installed == Record;
}

VOID FillRecord(NVME_DEVICE_RECORD* Record, const PUBLICATION& Publication, EFI_HANDLE Child, UINT32 NamespaceId,
                const UINT8* IdentifyData) {
  for (UINTN I = 0; I < sizeof(Record->Signature); ++I) {
    Record->Signature[I] = NVME_DEVICE_RECORD_SIGNATURE[I];
  }
  Record->Initialized = 1;
  Record->ControllerHandle = Publication.ControllerHandle;
  Record->ChildHandle = Child;
  Record->PciIo = Publication.PciIo;
  Record->NvmePassThru = Publication.PassThru;
  Record->NamespaceId = NamespaceId;
  Record->AdminCommandSupport =
      static_cast<UINT16>(IdentifyData[NVME_IDCTRL_OACS_OFFSET] | (IdentifyData[NVME_IDCTRL_OACS_OFFSET + 1] << 8));
}

// Removes a record that is not to stay published and that no service holds.
// The by-child open goes first: the firmware never cleans an open entry that
// names a destroyed handle, and DisconnectController would later hand that
// dead handle to Stop. If the record protocol will not go, the record stays
// installed as a child of the controller, so a later Stop withdraws it. Stop
// knows a record for its own by the controller and child it names, so the
// record names them even when it is discarded before it was filled.
VOID DiscardRecord(const PUBLICATION& Publication, EFI_HANDLE Child, NVME_DEVICE_RECORD* Record, bool ChildOpenMade) {
  EFI_HANDLE ControllerHandle = Publication.ControllerHandle;
  if (ChildOpenMade) {
    (VOID) CloseForDriver(ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, Child);
  }
  Record->ControllerHandle = ControllerHandle;
  Record->ChildHandle = Child;
  (VOID) ReleaseUnlessInstalled(
      DriverBootServices->UninstallProtocolInterface(Child, InPointer(NVME_DEVICE_RECORD_PROTOCOL_GUID), Record),
      ControllerHandle, Child, Record, Publication);
}

// Installs the ready tag afresh so that drivers waiting on it are notified,
// even when the service already put one on the handle during RegisterDevice.
VOID AnnounceRecord(EFI_HANDLE Child) {
  (VOID) RemoveReadyTag(Child);
  (VOID) DriverBootServices->InstallProtocolInterface(&Child, InPointer(DEVICE_RECORD_READY_PROTOCOL_GUID),
                                                      EFI_NATIVE_INTERFACE, nullptr);
}

// Offers a filled, installed record on Child to the pass-thru device service
// and, failing that, to the security device service with the namespace's
// Storage Security Command interface; tags it once a service took it. A
// service may re-enter the firmware, so after each call the record is
// touched only if no Stop has taken it over. Refused by the service asked
// last, the record stays installed, untagged, and Stop withdraws it like any
// other; a warning counts as taken.
EFI_STATUS OfferRecord(EFI_HANDLE Child, NVME_DEVICE_RECORD* Record, UINT32 NamespaceId, PUBLICATION& Publication) {
  Publication.Child = Child;
  Publication.WithdrawnBy = 0;
  EFI_STATUS Registered = EFI_NOT_FOUND;
  STORAGE_DEVICE_SERVICE_PROTOCOL* PassThruService =
      LocateService(PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID, Publication.PassThruService);
  if (PassThruService != nullptr) {
    Registered = PassThruService->RegisterDevice(Record, NVME_DEVICE_RECORD_KIND);
  }
  if (!TakenOver(Publication) && EFI_ERROR(Registered)) {
    STORAGE_DEVICE_SERVICE_PROTOCOL* SecurityService =
        LocateService(SECURITY_DEVICE_SERVICE_PROTOCOL_GUID, Publication.SecurityService);
    if (SecurityService != nullptr &&
        !EFI_ERROR(FindSecurityCommandInterface(Publication.ControllerHandle, NamespaceId, Record)) &&
        Record->StorageSecurity != nullptr) {
      Registered = SecurityService->RegisterDevice(Record, NVME_DEVICE_RECORD_KIND);
    } else {
      DiscardRecord(Publication, Child, Record, true);
    }
  }
  if (!TakenOver(Publication) && !EFI_ERROR(Registered)) {
    AnnounceRecord(Child);
  }
  Publication.Child = nullptr;
  Publication.WithdrawnBy = 0;
  return NamespaceDone(Publication);
}

// Gives back both buffers of a namespace whose record was never installed.
EFI_STATUS DropNamespace(const IdentifyBuffer& Identify, NVME_DEVICE_RECORD* Record, const PUBLICATION& Publication) {
  (VOID) DriverBootServices->FreePool(Identify.Block);
  (VOID) DriverBootServices->FreePool(Record);
  return NamespaceDone(Publication);
}

// Publishes one namespace. The two allocation failures end the walk, and so
// does EFI_ABORTED once a callout has stopped the controller; every other
// failure drops this namespace alone.
EFI_STATUS PublishNamespace(UINT32 NamespaceId, PUBLICATION& Publication) {
  EFI_BOOT_SERVICES* Bs = DriverBootServices;
  VOID* RecordBuffer;
  EFI_STATUS Status = Bs->AllocatePool(EfiBootServicesData, sizeof(NVME_DEVICE_RECORD), &RecordBuffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto* Record = static_cast<NVME_DEVICE_RECORD*>(ZeroFill(RecordBuffer, sizeof(NVME_DEVICE_RECORD)));

  IdentifyBuffer Identify;
  Status = AllocateIdentifyBuffer(Publication, &Identify);
  if (EFI_ERROR(Status)) {
    (VOID) Bs->FreePool(Record);
    return Status;
  }

  // The pass-thru protocol may have stopped the controller while it ran:
  // then nothing is installed for it.
  if (EFI_ERROR(IdentifyController(Publication.PassThru, NamespaceId, Identify.Data)) || TakenOver(Publication)) {
    return DropNamespace(Identify, Record, Publication);
  }
  // The record goes in while still all zero; this creates the child handle.
  // A failed install notifies no one, so the controller is still held.
  EFI_HANDLE Child = nullptr;
  if (EFI_ERROR(Bs->InstallMultipleProtocolInterfaces(&Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record, nullptr))) {
    return DropNamespace(Identify, Record, Publication);
  }

  // Makes the new handle a child of the controller for the firmware, which is
  // how DisconnectController later finds it. A listener notified of the
  // install (at TPL_NOTIFY, the only listeners that run inside it) may have
  // stopped the controller before the handle is its child, out of Stop's
  // reach, or taken the record off again (the handle gone, or another
  // interface there now): then it is discarded here, never made a child nor
  // offered.
  VOID* ChildPciIo;
  if (TakenOver(Publication) || !RecordStillOn(Child, Record) ||
      EFI_ERROR(OpenForDriver(Publication.ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, &ChildPciIo, Child,
                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER))) {
    (VOID) Bs->FreePool(Identify.Block);
    DiscardRecord(Publication, Child, Record, false);
    return NamespaceDone(Publication);
  }

  FillRecord(Record, Publication, Child, NamespaceId, Identify.Data);
  // Without its name table the record is still published; no consumer needs
  // the name to reach the namespace.
  (VOID) BuildControllerNameTable(Record, Identify.Data);
  (VOID) Bs->FreePool(Identify.Block);

  return OfferRecord(Child, Record, NamespaceId, Publication);
}

// A failed Start leaves the controller as it found it: once the pass-thru
// protocol is given back no Stop reaches this controller's children, so they
// are withdrawn now. If a record is still a child afterwards, the controller
// stays bound so that DisconnectController can still reach it through Stop.
// If a callout stopped the controller, that Stop gave it up and took the
// rest, and what is there now is another Start's: nothing more is done.
VOID GiveBackAfterFailure(PUBLICATION& Publication) {
  // The services are looked up again: a callout since this Start found them
  // may have unloaded one.
  Publication.PassThruService = {};
  Publication.SecurityService = {};
  EFI_HANDLE ControllerHandle = Publication.ControllerHandle;
  WithdrawAllChildren(ControllerHandle, Publication);
  if (!TakenOver(Publication) && NoChildrenLeft(ControllerHandle)) {
    (VOID) CloseForDriver(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, ControllerHandle);
  }
}

}  // namespace
