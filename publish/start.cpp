// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "nvme/identify.h"
#include "publish/publish.h"

CONTROLLER_CALL* StartsInProgress;
CONTROLLER_CALL* StopsInProgress;
UINTN CallsBegun;

namespace {

constexpr UINT32 kFirstNamespaceQuery = 0xFFFFFFFF;
// AllocatePool hands out 8-byte aligned memory.
constexpr UINT32 kPoolAlignment = 8;

// Removes a record that is not to stay published and that no service holds.
// The by-child open goes first: the firmware never cleans an open entry that
// names a destroyed handle, and DisconnectController would later hand that
// dead handle to Stop. If the record protocol will not go, the record stays
// installed as a child of the controller, so a later Stop withdraws it; if
// another driver took it off meanwhile, nothing refers to it any more. Stop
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
      DriverBootServices->UninstallProtocolInterface(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record),
      ControllerHandle, Child, Record, Publication);
}

// Installs the ready tag afresh so that drivers waiting on it are notified,
// even when the service already put one on the handle during RegisterDevice.
VOID AnnounceRecord(EFI_HANDLE Child) {
  EFI_BOOT_SERVICES* Bs = DriverBootServices;
  VOID* Existing;
  if (!EFI_ERROR(Bs->HandleProtocol(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, &Existing))) {
    (VOID) Bs->UninstallProtocolInterface(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, Existing);
  }
  (VOID) Bs->InstallProtocolInterface(&Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, nullptr);
}

VOID FillRecord(NVME_DEVICE_RECORD* Record, const PUBLICATION& Publication, EFI_HANDLE Child, UINT32 NamespaceId,
                const UINT8* IdentifyData) {
  __builtin_memcpy(Record->Signature, NVME_DEVICE_RECORD_SIGNATURE, sizeof(Record->Signature));
  Record->Initialized = 1;
  Record->ControllerHandle = Publication.ControllerHandle;
  Record->ChildHandle = Child;
  Record->PciIo = Publication.PciIo;
  Record->NvmePassThru = Publication.PassThru;
  Record->NamespaceId = NamespaceId;
  Record->AdminCommandSupport = static_cast<UINT16>(IdentifyData[NVME_IDCTRL_OACS_OFFSET] |
                                                    (IdentifyData[NVME_IDCTRL_OACS_OFFSET + 1] << 8));
}

// How one namespace ends for the walk: EFI_ABORTED ends it once a callout
// has stopped the controller (a record Stop took over is Stop's, possibly
// released, and is not touched again; Stop gives up the controller only once
// none of its records is a child any more); otherwise the walk goes on.
EFI_STATUS NamespaceDone(const PUBLICATION& Publication) {
  return Publication.ControllerStopped ? EFI_ABORTED : EFI_SUCCESS;
}

// Offers a filled, installed record (on Publication.Child) to the pass-thru
// device service and, failing that, to the security device service with the
// namespace's Storage Security Command interface. A service may re-enter the
// firmware, so after each call the record is looked at only if Stop has not
// taken it over (WithdrawnBy). A Stop that gave up the controller has
// taken it over too: it does so only once no record is a child of the
// controller, and this one is, until a Stop withdraws it.
EFI_STATUS OfferToServices(NVME_DEVICE_RECORD* Record, UINT32 NamespaceId, PUBLICATION& Publication) {
  EFI_STATUS Registered = EFI_NOT_FOUND;
  STORAGE_DEVICE_SERVICE_PROTOCOL* PassThruService =
      LocateService(PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID, Publication.PassThruService);
  if (PassThruService != nullptr) {
    Registered = PassThruService->RegisterDevice(Record, NVME_DEVICE_RECORD_KIND);
  }
  if (Publication.WithdrawnBy == 0 && EFI_ERROR(Registered)) {
    STORAGE_DEVICE_SERVICE_PROTOCOL* SecurityService =
        LocateService(SECURITY_DEVICE_SERVICE_PROTOCOL_GUID, Publication.SecurityService);
    if (SecurityService == nullptr ||
        EFI_ERROR(FindSecurityCommandInterface(Publication.ControllerHandle, NamespaceId, Record)) ||
        Record->StorageSecurity == nullptr) {
      DiscardRecord(Publication, Publication.Child, Record, true);
      return NamespaceDone(Publication);
    }
    Registered = SecurityService->RegisterDevice(Record, NVME_DEVICE_RECORD_KIND);
  }
  // Refused by the service that was asked last: the record stays installed
  // and filled, untagged, and Stop withdraws it like any other. A warning
  // counts as taken.
  if (Publication.WithdrawnBy == 0 && !EFI_ERROR(Registered)) {
    AnnounceRecord(Publication.Child);
  }
  return NamespaceDone(Publication);
}

EFI_STATUS OfferRecord(EFI_HANDLE Child, NVME_DEVICE_RECORD* Record, UINT32 NamespaceId, PUBLICATION& Publication) {
  Publication.Child = Child;
  Publication.WithdrawnBy = 0;
  EFI_STATUS Status = OfferToServices(Record, NamespaceId, Publication);
  Publication.Child = nullptr;
  return Status;
}

// Whether Record is still the record protocol's interface on Child.
bool RecordStillOn(EFI_HANDLE Child, NVME_DEVICE_RECORD* Record) {
  VOID* Installed;
  return DriverBootServices->HandleProtocol(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Installed) == EFI_SUCCESS &&
         Installed == Record;
}

// The identify buffer meets the controller's IoAlign: with slack (see
// IdentifySlackFor) it is carved from a larger block, which is what gets
// freed.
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

// How many bytes more than the identify buffer to allocate so that it can
// meet the controller's IoAlign (0 and 1: any address): none when pool's own
// 8-byte alignment is enough.
UINT32 IdentifySlackFor(UINT32 IoAlign) {
  return (IoAlign > 1 && kPoolAlignment % IoAlign != 0) ? IoAlign : 0;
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
  if (EFI_ERROR(IdentifyController(Publication.PassThru, NamespaceId, Identify.Data)) ||
      Publication.ControllerStopped) {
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
  if (Publication.ControllerStopped || !RecordStillOn(Child, Record) ||
      EFI_ERROR(OpenForDriverVia(Bs, Publication.ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, &ChildPciIo, Child,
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
// are withdrawn now, and what the firmware holds afterwards decides. A
// callout may have stopped some children itself; if a record is still a
// child, the controller stays bound so that DisconnectController can still
// reach it through Stop. A callout may also have stopped the controller,
// before or during the withdrawal: then that Stop gave it up and took the
// rest, and if the callout connected it again, what is there now is another
// Start's, so nothing more is withdrawn or closed.
VOID GiveBackAfterFailure(EFI_HANDLE ControllerHandle, PUBLICATION& Publication) {
  // The services are looked up again for the withdrawal: a callout since
  // this Start found them may have unloaded one.
  Publication.PassThruService = {};
  Publication.SecurityService = {};
  WithdrawAllChildren(ControllerHandle, Publication);
  if (!Publication.ControllerStopped && NoChildrenLeft(ControllerHandle)) {
    (VOID) CloseForDriver(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, ControllerHandle);
  }
}

}  // namespace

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
  while (!EFI_ERROR(Status) && !Publication.ControllerStopped) {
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
  // Once a callout stopped the controller, its pass-thru protocol may be
  // gone with it: nothing calls through it any more.
  if (Publication.ControllerStopped) {
    return EFI_ABORTED;
  }
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

namespace {

// Start's body, at TPL_CALLBACK. The call is on the list before the
// pass-thru protocol is opened, so that a Stop from any later callout
// finds it.
EFI_STATUS StartAtCallback(EFI_HANDLE ControllerHandle) {
  PUBLICATION Publication = {};
  Publication.ControllerHandle = ControllerHandle;
  BeginCall(StartsInProgress, Publication);
  VOID* PassThru;
  EFI_STATUS Status = OpenForDriver(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &PassThru,
                                    ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    Publication.PassThru = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*>(PassThru);
    Publication.IdentifySlack = IdentifySlackFor(Publication.PassThru->Mode->IoAlign);
    Status = PublishNamespaces(Publication);
    if (EFI_ERROR(Status)) {
      GiveBackAfterFailure(ControllerHandle, Publication);
    }
  }
  EndCall(StartsInProgress, Publication);
  return Status;
}

}  // namespace

// Start and Stop run at TPL_CALLBACK from entry to return. The firmware
// runs a signalled TPL_CALLBACK notify function (a timer's, a protocol
// listener's) whenever the TPL drops below TPL_CALLBACK, also between two
// instructions of code at TPL_APPLICATION, where the shell and the boot
// manager call ConnectController; such a notify may connect or disconnect
// the controller. Held at TPL_CALLBACK, those notifies run once Start or
// Stop has returned, and only what the driver calls out to can re-enter.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* /*This*/, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL* /*RemainingDevicePath*/) {
  EFI_TPL Caller = DriverBootServices->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = StartAtCallback(ControllerHandle);
  DriverBootServices->RestoreTPL(Caller);
  return Status;
}
