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

// A service we never located cannot hold anything and is not called.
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

// What Stop tells the publications on ControllerHandle: it took over Child's
// record, or gave up the controller.
[[gnu::always_inline]] inline VOID NoteChildWithdrawn(EFI_HANDLE ControllerHandle, EFI_HANDLE Child) {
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

// Gives the record back unless the uninstall of its protocol failed and it
// is still installed on Child; then it stays a child of the controller (the
// by-child open is made again) so that a later Stop can try again.
[[gnu::always_inline]] inline bool ReleaseOrKeep(EFI_BOOT_SERVICES* Bs, EFI_STATUS UninstallStatus,
                                                 EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                                                 NVME_DEVICE_RECORD* Record) {
  if (EFI_ERROR(UninstallStatus) && !RecordGoneFrom(Child, Record)) {
    VOID* PciIo;
    (VOID) OpenForDriver(ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, &PciIo, Child,
                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return false;
  }
  FreeDeviceRecord(Bs, Record);
  return true;
}

// Takes one published record back: ready tag, by-child open, services, record
// protocol, memory. Returns false, the record left whole, when the firmware
// cannot say who holds it or its ready tag will not go, and false, the record
// left installed and a child of the controller, when its protocol cannot be
// uninstalled. Bs is DriverBootServices, fixed for the life of the image.
[[gnu::always_inline]] inline bool WithdrawRecord(EFI_BOOT_SERVICES* Bs, EFI_HANDLE ControllerHandle,
                                                  EFI_HANDLE Child, NVME_DEVICE_RECORD* Record) {
  // From here on the record is Stop's: a Start offering it when a callout
  // brought this Stop about leaves it alone.
  NoteChildWithdrawn(ControllerHandle, Child);

  // First find out who holds what, changing nothing: if the firmware cannot
  // say, the record stays fully published and a later Stop tries again,
  // rather than releasing memory a service may still read.
  EFI_STATUS Claim = TestProtocolVia(Bs, Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID, ControllerHandle);
  if (ClaimCannotSay(Claim)) return false;
  // Which services hold it: bit 0 the pass-thru service, bit 1 the security
  // service (one value for both, kept across the calls that follow).
  UINTN Holders = Claim == EFI_SUCCESS;
  Claim = TestProtocolVia(Bs, Child, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID, ControllerHandle);
  if (ClaimCannotSay(Claim)) return false;
  Holders |= UINTN{Claim == EFI_SUCCESS} << 1;

  // The tag goes first, so no listener ever finds it on a record that no
  // service holds; if it will not go, nothing else does either.
  VOID* Tag;
  EFI_STATUS Ready = Bs->HandleProtocol(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, &Tag);
  if (CannotSay(Ready) ||
      (Ready == EFI_SUCCESS &&
       EFI_ERROR(Bs->UninstallProtocolInterface(Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, Tag)))) {
    return false;
  }
  // The by-child open is closed before the services are called and before
  // the record goes: a service may take the record protocol off during
  // UnregisterDevice, which destroys the handle, and an open entry naming a
  // destroyed handle can never be closed again.
  (VOID) CloseForDriverVia(Bs, ControllerHandle, EFI_PCI_IO_PROTOCOL_GUID, Child);
  ReturnToService(Record, (Holders & 1) != 0, CachedPassThruService);
  ReturnToService(Record, (Holders & 2) != 0, CachedSecurityService);

  EFI_STATUS Uninstalled =
      Bs->UninstallMultipleProtocolInterfaces(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record, nullptr);
  return ReleaseOrKeep(Bs, Uninstalled, ControllerHandle, Child, Record);
}

// What a withdrawal loop reports, kept in the caller's memory rather than in
// registers: the loop makes eleven calls per child and needs its registers
// for the values that live across them.
struct WITHDRAWAL {
  const PUBLICATION* Publication;  // the failed Start's, or null for Stop
  EFI_STATUS Status;               // EFI_DEVICE_ERROR once a child was not withdrawn
};

// Withdraws the records on the Count handles at Children, in one loop so
// that a child costs no call of the driver's own. A handle without a record
// this driver published there for the controller (no record, or one that
// names another controller or another handle) ends Stop's call at once, the
// rest left alone; a failed Start goes on past it, and stops once a callout
// has stopped the controller, since that Stop took the rest.
[[gnu::noinline]] VOID WithdrawChildren(EFI_HANDLE ControllerHandle, EFI_HANDLE* Children, UINTN Count,
                                        WITHDRAWAL* Withdrawal) {
  EFI_BOOT_SERVICES* const Bs = DriverBootServices;
  for (EFI_HANDLE* At = Children; At != Children + Count; ++At) {
    EFI_HANDLE Child = *At;
    VOID* Found;
    if (EFI_ERROR(OpenForDriverVia(Bs, Child, NVME_DEVICE_RECORD_PROTOCOL_GUID, &Found, ControllerHandle,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        !RecordBelongsTo(static_cast<NVME_DEVICE_RECORD*>(Found), ControllerHandle, Child)) {
      Withdrawal->Status = EFI_DEVICE_ERROR;
      if (Withdrawal->Publication == nullptr) return;
    } else if (!WithdrawRecord(Bs, ControllerHandle, Child, static_cast<NVME_DEVICE_RECORD*>(Found))) {
      Withdrawal->Status = EFI_DEVICE_ERROR;
    }
    if (Withdrawal->Publication != nullptr && Withdrawal->Publication->ControllerStopped) return;
  }
}

}  // namespace

bool ReleaseUnlessInstalled(EFI_STATUS UninstallStatus, EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                            NVME_DEVICE_RECORD* Record) {
  return ReleaseOrKeep(DriverBootServices, UninstallStatus, ControllerHandle, Child, Record);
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
  // The children (this driver's by-child openers) are gathered at its front
  // as a handle array: each handle is written no further in than the entry
  // it was read from.
  auto* Children = reinterpret_cast<EFI_HANDLE*>(Entries);
  UINTN Found = 0;
  for (UINTN I = 0; I < Count; ++I) {
    if (Entries[I].AgentHandle == DriverBindingInstance.DriverBindingHandle &&
        (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
      Children[Found++] = Entries[I].ControllerHandle;
    }
  }
  bool None = Found == 0;
  if (!None && Publication != nullptr) {
    WITHDRAWAL Withdrawal = {Publication, EFI_SUCCESS};
    WithdrawChildren(ControllerHandle, Children, Found, &Withdrawal);
    None = Withdrawal.Status == EFI_SUCCESS;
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
  WITHDRAWAL Withdrawal = {nullptr, EFI_SUCCESS};
  WithdrawChildren(ControllerHandle, ChildHandleBuffer, NumberOfChildren, &Withdrawal);
  return Withdrawal.Status;
}
