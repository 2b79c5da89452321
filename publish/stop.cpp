// SPDX-License-Identifier: BSD-2-Clause-Patent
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

// Looks up, for a record a claim marker says the service holds, the service
// that marker names: in this call, as the service may have been unloaded
// since the record was offered. A service that is not installed holds
// nothing and is not called; that takes two look-ups that agree, since a
// record released while its service is still there would be read after it
// was freed. False when the look-up cannot say.
bool LookUpHolder(const EFI_GUID& ServiceGuid, SERVICE_LOOKUP& Lookup) {
  while (Lookup.Asked == 0 || (Lookup.Status == EFI_NOT_FOUND && Lookup.Asked < 2)) {
    (VOID) LookUpService(ServiceGuid, Lookup);
  }
  return !EFI_ERROR(Lookup.Status) || Lookup.Status == EFI_NOT_FOUND;
}

// Whether this call knows if the service is there: inline for one it has
// found already, as Stop asks once per child.
[[gnu::always_inline]] inline bool HolderKnown(const EFI_GUID& ServiceGuid, SERVICE_LOOKUP& Lookup) {
  return Lookup.Interface != nullptr || LookUpHolder(ServiceGuid, Lookup);
}

// A service that is not installed is not called.
[[gnu::always_inline]] inline VOID ReturnToService(NVME_DEVICE_RECORD* Record, bool Holds,
                                                   STORAGE_DEVICE_SERVICE_PROTOCOL* Service) {
  if (Holds && Service != nullptr) {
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

// What Stop tells the calls in progress. It took over Child's record: a
// Start offering that record leaves it alone (a child handle carries one
// record, whose controller Stop has checked, so the child alone names the
// offer). It gave up ControllerHandle: every Start and Stop on that
// controller ends, and those on other controllers go on.
// The note of a record taken over names the call that took it (From 0, To
// that call's serial). A record that call then had to keep (its protocol
// would not come off) is the offering Start's again (From the serial, To
// 0), so that Start still tags it or offers it to the security device
// service. Only the Starts that call marked get it back: another Start
// offering a handle at the same address had its own record, which an
// earlier Stop took.
[[gnu::always_inline]] inline VOID NoteChildWithdrawn(EFI_HANDLE Child, UINTN From, UINTN To) {
  for (CONTROLLER_CALL* Call = StartsInProgress; Call != nullptr; Call = Call->Outer) {
    if (Call->Child == Child && Call->WithdrawnBy == From) Call->WithdrawnBy = To;
  }
}

VOID NoteStopped(CONTROLLER_CALL* InProgress, EFI_HANDLE ControllerHandle) {
  for (CONTROLLER_CALL* Call = InProgress; Call != nullptr; Call = Call->Outer) {
    if (Call->ControllerHandle == ControllerHandle) Call->ControllerStopped = true;
  }
}

VOID NoteControllerStopped(EFI_HANDLE ControllerHandle) {
  NoteStopped(StartsInProgress, ControllerHandle);
  NoteStopped(StopsInProgress, ControllerHandle);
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

// A callout had the firmware stop the controller while one of its records
// was no child (a Stop closes the by-child open for the services' calls; a
// Start has not made it yet when the record's install notifies listeners),
// so the firmware gave the controller up. A record that then has to stay is
// a child again, and the controller is bound again for it, so that a later
// DisconnectController still reaches it. A binding a callout made meanwhile
// holds the pass-thru protocol already, and the open changes nothing. With
// the pass-thru protocol gone (its host controller driver stopped too) the
// open fails, and the record waits, still a child, for the controller's next
// binding.
VOID KeepBoundFor(EFI_HANDLE ControllerHandle) {
  VOID* PassThru;
  (VOID) OpenForDriver(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &PassThru, ControllerHandle,
                       EFI_OPEN_PROTOCOL_BY_DRIVER);
}

// A refused uninstall asked again; out of line, as it is asked from two places.
[[gnu::noinline]] EFI_STATUS UninstallRecordProtocol(EFI_HANDLE Child, NVME_DEVICE_RECORD* Record) {
  return DriverBootServices->UninstallProtocolInterface(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record);
}

}  // namespace

bool ReleaseUnlessInstalled(EFI_STATUS UninstallStatus, EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                            NVME_DEVICE_RECORD* Record, const CONTROLLER_CALL& Call) {
  if (EFI_ERROR(UninstallStatus) && !RecordGoneFrom(Child, Record)) {
    // A record kept after a callout gave the controller up may have no
    // binding to come back to (the NVMe host controller driver may have
    // been stopped too, its pass-thru protocol gone), so the firmware is
    // asked once more first.
    if (!Call.ControllerStopped || EFI_ERROR(UninstallRecordProtocol(Child, Record))) {
      VOID* PciIo;
      if (!EFI_ERROR(OpenForDriver(ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, &PciIo, Child,
                                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER))) {
        if (Call.ControllerStopped) KeepBoundFor(ControllerHandle);
        return false;
      }
      // Not a child again (no pool for the open entry, say): no Stop would
      // ever find the record, so it is asked to come off once more.
      if (EFI_ERROR(UninstallRecordProtocol(Child, Record))) {
        return false;  // out of every driver's reach; still installed, so never freed
      }
    }
  }
  FreeDeviceRecord(DriverBootServices, Record);
  return true;
}

namespace {

// Takes one published record back: ready tag, by-child open, services, record
// protocol, memory. Returns false, the record left whole, when the firmware
// cannot say who holds it or its ready tag will not go, and false, the record
// left installed and a child of the controller, when its protocol cannot be
// uninstalled. Bs is DriverBootServices, fixed for the life of the image;
// Call is the caller's call in progress.
[[gnu::always_inline]] inline bool WithdrawRecord(EFI_BOOT_SERVICES* Bs, EFI_HANDLE ControllerHandle,
                                                  EFI_HANDLE Child, NVME_DEVICE_RECORD* Record,
                                                  CONTROLLER_CALL& Call) {
  // First find out who holds what, changing nothing: if the firmware cannot
  // say, the record stays fully published and a later Stop tries again,
  // rather than releasing memory a service may still read.
  EFI_STATUS PassThruClaim = TestProtocolVia(Bs, Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID, ControllerHandle);
  if (ClaimCannotSay(PassThruClaim)) return false;
  EFI_STATUS SecurityClaim = TestProtocolVia(Bs, Child, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID, ControllerHandle);
  if (ClaimCannotSay(SecurityClaim)) return false;
  bool PassThruServiceHolds = PassThruClaim == EFI_SUCCESS;
  bool SecurityServiceHolds = SecurityClaim == EFI_SUCCESS;
  if ((PassThruServiceHolds && !HolderKnown(PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID, Call.PassThruService)) ||
      (SecurityServiceHolds && !HolderKnown(SECURITY_DEVICE_SERVICE_PROTOCOL_GUID, Call.SecurityService))) {
    return false;
  }

  // The tag goes first, so no listener ever finds it on a record that no
  // service holds; if it will not go, nothing else does either.
  VOID* Tag;
  EFI_STATUS Ready = Bs->HandleProtocol(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, &Tag);
  if (CannotSay(Ready)) return false;
  if (Ready == EFI_SUCCESS &&
      EFI_ERROR(Bs->UninstallProtocolInterface(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, Tag))) {
    return false;
  }

  // From here on the record is Stop's: a Start offering it when a callout
  // brought this Stop about leaves it alone. Until here the record was left
  // whole, and that Start still finishes offering and tagging it.
  NoteChildWithdrawn(Child, 0, Call.Serial);
  // The by-child open is closed before the services are called and before
  // the record goes: a service may take the record protocol off during
  // UnregisterDevice, which destroys the handle, and an open entry naming a
  // destroyed handle can never be closed again.
  (VOID) CloseForDriverVia(Bs, ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, Child);
  ReturnToService(Record, PassThruServiceHolds, Call.PassThruService.Interface);
  ReturnToService(Record, SecurityServiceHolds, Call.SecurityService.Interface);

  EFI_STATUS Uninstalled =
      Bs->UninstallMultipleProtocolInterfaces(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record, nullptr);
  if (!EFI_ERROR(Uninstalled)) {
    FreeDeviceRecord(Bs, Record);
    return true;
  }
  // Out of line: only a refused uninstall gets here.
  if (ReleaseUnlessInstalled(Uninstalled, ControllerHandle, Child, Record, Call)) {
    return true;
  }
  // Kept, and a child again: the Start offering it finishes it.
  NoteChildWithdrawn(Child, Call.Serial, 0);
  return false;
}

// A child of the driver's that certainly carries no record any more
// (another driver took the record protocol off while a claim marker or the
// ready tag kept the handle alive) stops being a child: its by-child open
// is closed, so that DisconnectController no longer hands it to Stop, and
// then the driver's ready tag goes, since no listener should find a tag on a
// handle without a record. Only a handle that was the driver's child loses
// a tag.
VOID LetGoOfStrandedChild(EFI_BOOT_SERVICES* Bs, EFI_HANDLE ControllerHandle, EFI_HANDLE Child) {
  if (EFI_ERROR(CloseForDriverVia(Bs, ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, Child))) {
    return;
  }
  VOID* Tag;
  if (Bs->HandleProtocol(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, &Tag) == EFI_SUCCESS) {
    (VOID) Bs->UninstallProtocolInterface(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, Tag);
  }
}

// The record Child carries if this driver published it there for
// ControllerHandle, else null (no record, or one that names another
// controller or another handle). *LookUp is the status of the look-up:
// EFI_UNSUPPORTED says the handle carries no record at all.
[[gnu::always_inline]] inline NVME_DEVICE_RECORD* OwnRecordOn(EFI_BOOT_SERVICES* Bs, EFI_HANDLE ControllerHandle,
                                                              EFI_HANDLE Child, EFI_STATUS* LookUp) {
  VOID* Found;
  *LookUp = OpenForDriverVia(Bs, Child, NVME_DEVICE_RECORD_PROTOCOL_GUID, &Found, ControllerHandle,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(*LookUp)) {
    return nullptr;
  }
  auto* Record = static_cast<NVME_DEVICE_RECORD*>(Found);
  return RecordBelongsTo(Record, ControllerHandle, Child) ? Record : nullptr;
}

// How a withdrawal loop treats a handle without a record of the driver's for
// the controller: Stop's call ends there, the rest left alone, as the
// firmware named them; a failed Start, which gathered the handles itself,
// goes on past it.
enum class Stranger { EndsTheCall, IsSkipped };

// Withdraws the records on the Count handles at Children, in one loop so that
// a child costs no call of the driver's own; EFI_DEVICE_ERROR once a handle
// had no such record or one was not withdrawn. The loop ends once a callout
// has stopped the controller (Call, the caller's call in progress, is told):
// that Stop took the rest, and since then the handles left in the list may
// have been reused for the records of a new binding.
[[gnu::noinline]] EFI_STATUS WithdrawChildren(EFI_HANDLE ControllerHandle, const EFI_HANDLE* Children, UINTN Count,
                                              CONTROLLER_CALL& Call, Stranger Strangers) {
  EFI_BOOT_SERVICES* const Bs = DriverBootServices;
  UINTN NotWithdrawn = 0;
  for (const EFI_HANDLE* At = Children; At != Children + Count && !Call.ControllerStopped; ++At) {
    EFI_HANDLE Child = *At;
    EFI_STATUS LookUp;
    NVME_DEVICE_RECORD* Record = OwnRecordOn(Bs, ControllerHandle, Child, &LookUp);
    if (Record == nullptr) {
      if (LookUp == EFI_UNSUPPORTED) LetGoOfStrandedChild(Bs, ControllerHandle, Child);
      if (Strangers == Stranger::EndsTheCall) return EFI_DEVICE_ERROR;
      ++NotWithdrawn;
    } else if (!WithdrawRecord(Bs, ControllerHandle, Child, Record, Call)) {
      ++NotWithdrawn;
    }
  }
  return NotWithdrawn == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Whether an open entry of the controller's PCI I/O makes its controller
// handle a child of this driver's.
bool IsOwnChild(const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY& Entry) {
  return Entry.AgentHandle == DriverBindingInstance.DriverBindingHandle &&
         (Entry.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
}

// The driver's children of ControllerHandle as the firmware finds them (the
// controllers of its by-child opens of the PCI I/O), gathered at the front of
// *Entries as a handle array, their number in *Found. *Entries is a snapshot
// the caller frees, so withdrawing children while walking it is safe; each
// handle is written no further in than the entry it was read from.
EFI_STATUS GatherChildren(EFI_HANDLE ControllerHandle, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** Entries,
                          UINTN* Found) {
  UINTN Count;
  EFI_STATUS Status =
      DriverBootServices->OpenProtocolInformation(ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, Entries, &Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto* Children = reinterpret_cast<EFI_HANDLE*>(*Entries);
  UINTN Own = 0;
  for (UINTN I = 0; I < Count; ++I) {
    if (IsOwnChild((*Entries)[I])) Children[Own++] = (*Entries)[I].ControllerHandle;
  }
  *Found = Own;
  return EFI_SUCCESS;
}

// The controller is given up only in Stop's call with no children. The
// firmware makes that call once the children it knew of are stopped, but a
// callout during their Stop may have connected the controller again: then
// the records of that binding are children now, and the controller stays
// bound to them.
EFI_STATUS GiveUpController(EFI_HANDLE ControllerHandle) {
  if (!NoChildrenLeft(ControllerHandle)) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS Status = CloseForDriver(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, ControllerHandle);
  if (!EFI_ERROR(Status)) NoteControllerStopped(ControllerHandle);
  return Status;
}

}  // namespace

VOID WithdrawAllChildren(EFI_HANDLE ControllerHandle, CONTROLLER_CALL& Call) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries;
  UINTN Found;
  if (EFI_ERROR(GatherChildren(ControllerHandle, &Entries, &Found))) {
    return;  // nothing is withdrawn; the caller then finds the children still there
  }
  (VOID) WithdrawChildren(ControllerHandle, reinterpret_cast<EFI_HANDLE*>(Entries), Found, Call, Stranger::IsSkipped);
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

namespace {

// Stop's body, at TPL_CALLBACK (see Start).
EFI_STATUS StopAtCallback(EFI_HANDLE ControllerHandle, UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer) {
  if (EFI_ERROR(TestProtocol(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, ControllerHandle))) {
    return EFI_DEVICE_ERROR;
  }
  // A call that stops some children (DisconnectController with one child
  // handle) leaves the driver managing the controller and its other records.
  if (NumberOfChildren == 0) {
    return GiveUpController(ControllerHandle);
  }
  CONTROLLER_CALL Call = {};
  Call.ControllerHandle = ControllerHandle;
  BeginCall(StopsInProgress, Call);
  EFI_STATUS Status =
      WithdrawChildren(ControllerHandle, ChildHandleBuffer, NumberOfChildren, Call, Stranger::EndsTheCall);
  EndCall(StopsInProgress, Call);
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* /*This*/, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE* ChildHandleBuffer) {
  EFI_TPL Caller = DriverBootServices->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = StopAtCallback(ControllerHandle, NumberOfChildren, ChildHandleBuffer);
  DriverBootServices->RestoreTPL(Caller);
  return Status;
}
