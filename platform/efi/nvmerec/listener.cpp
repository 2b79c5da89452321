// SPDX-License-Identifier: BSD-2-Clause-Patent
// The listener verbs: what the ready-tag listener stand-in was told, set
// beside the records that are published now, and a reset of its counts.
#include "platform/efi/lib/standin_listener.h"
#include "platform/efi/nvmerec/nvmerec.h"

namespace {

STANDIN_READY_LISTENER* LocateListener() {
  VOID* Interface = nullptr;
  if (EFI_ERROR(SupportBootServices->LocateProtocol(&STANDIN_READY_LISTENER_PROTOCOL_GUID, nullptr, &Interface))) {
    return nullptr;
  }
  auto* Listener = static_cast<STANDIN_READY_LISTENER*>(Interface);
  return Listener->Signature == STANDIN_LISTENER_SIGNATURE ? Listener : nullptr;
}

UINT64 StoredHandles(const STANDIN_READY_LISTENER& L) {
  return L.Handles < L.SeenCapacity ? L.Handles : L.SeenCapacity;
}

// Times the listener was handed Handle (0: never).
UINT64 TimesNotified(const STANDIN_READY_LISTENER& L, EFI_HANDLE Handle) {
  for (UINT64 I = 0; I < StoredHandles(L); ++I) {
    if (L.Seen[I] == Handle) {
      return L.SeenCounts[I];
    }
  }
  return 0;
}

}  // namespace

EFI_STATUS ReportListener() {
  STANDIN_READY_LISTENER* L = LocateListener();
  if (L == nullptr) {
    TextLine().Str("NVMEREC listener present=no").Emit();
    TextLine().Str("nvmerec: listener: the ready-tag listener stand-in (ReadyListener.efi) is not loaded").Emit();
    return EFI_NOT_FOUND;
  }
  // Over every record handle in the system, whoever's child it is: how
  // often the listener was handed each.
  UINT64 Records = 0;
  UINT64 Least = 0;
  UINT64 Most = 0;
  (VOID) ForEachHandleWith(&NVME_DEVICE_RECORD_PROTOCOL_GUID, [&](EFI_HANDLE Handle) {
    UINT64 Times = TimesNotified(*L, Handle);
    Least = Records == 0 || Times < Least ? Times : Least;
    Most = Times > Most ? Times : Most;
    ++Records;
  });
  // Handles it was handed that carry no record now.
  UINT64 Foreign = 0;
  for (UINT64 I = 0; I < StoredHandles(*L); ++I) {
    Foreign += HasProtocol(L->Seen[I], NVME_DEVICE_RECORD_PROTOCOL_GUID) ? 0 : 1;
  }
  TextLine()
      .Str("NVMEREC listener present=yes mode=")
      .Str(L->Mode == StandinListenerDisconnect ? "disconnect" : "count")
      .Str(" notified=")
      .Dec(L->Notified)
      .Str(" handles=")
      .Dec(L->Handles)
      .Str(" notify-calls=")
      .Dec(L->NotifyCalls)
      .Str(" disconnects=")
      .Dec(L->Disconnects)
      .Str(" disconnect-status=")
      .Status(L->DisconnectStatus)
      .Str(" disconnected=")
      .Ptr(L->DisconnectedController)
      .Str(" passthru-after=")
      .Str(L->PassThruAfterDisconnect == 2   ? "none"
           : L->PassThruAfterDisconnect != 0 ? "yes"
                                             : "no")
      .Str(" overflow=")
      .Str(L->Overflow != 0 ? "yes" : "no")
      .Str(" records=")
      .Dec(Records)
      .Str(" per-record-min=")
      .Dec(Least)
      .Str(" per-record-max=")
      .Dec(Most)
      .Str(" foreign=")
      .Dec(Foreign)
      .Emit();
  return EFI_SUCCESS;
}

EFI_STATUS ResetListener() {
  STANDIN_READY_LISTENER* L = LocateListener();
  if (L != nullptr) {
    L->Reset(L);
  }
  TextLine().Str("NVMEREC listener-reset present=").Str(L != nullptr ? "yes" : "no").Emit();
  return L != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}
