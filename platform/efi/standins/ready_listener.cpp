// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stand-in for a platform driver that waits for device records to become
// ready: at load it registers for notification of every install of the ready
// tag protocol, at TPL_CALLBACK as such drivers do. Its notify function takes
// every handle the registration has to hand out and counts them, in total and
// distinct. Load option "disconnect" (the default is "count") also makes the
// first notification disconnect every driver from the notified record's
// controller -- the NVMe host controller driver included, which takes its
// pass-thru protocol away. A driver whose Start runs at TPL_APPLICATION is
// then still in the middle of the install that tagged the record; the
// record driver holds TPL_CALLBACK in Start, so there the notification
// comes once Start has tagged every record, just before it returns.
//
// Tags installed before this image is loaded are not counted: a protocol
// notification reports only installs made after the registration.
#include "platform/efi/lib/standin_listener.h"
#include "platform/efi/lib/support.h"

namespace {

constexpr UINTN kSeenCapacity = 1024;
// A registration hands out each install once; a drain that does not end is
// a firmware fault, reported by the counts rather than followed for ever.
constexpr UINTN kMaxDrainPerNotify = 1u << 16;

EFI_HANDLE SeenHandles[kSeenCapacity];
UINT32 SeenCounts[kSeenCapacity];
VOID* Registration;
EFI_EVENT ReadyEvent;
bool DisconnectDone;

VOID EFIAPI ResetCounts(STANDIN_READY_LISTENER* This);

STANDIN_READY_LISTENER Listener = {
    STANDIN_LISTENER_SIGNATURE,
    StandinListenerCount,
    0,
    0,
    0,
    0,
    0,
    EFI_NOT_STARTED,
    nullptr,
    2,
    SeenHandles,
    SeenCounts,
    kSeenCapacity,
    ResetCounts,
};

VOID EFIAPI ResetCounts(STANDIN_READY_LISTENER* This) {
  for (UINTN I = 0; I < kSeenCapacity; ++I) {
    SeenHandles[I] = nullptr;
    SeenCounts[I] = 0;
  }
  This->Overflow = 0;
  This->Notified = 0;
  This->Handles = 0;
  This->NotifyCalls = 0;
}

VOID Count(EFI_HANDLE Handle) {
  ++Listener.Notified;
  UINTN Stored = Listener.Handles < kSeenCapacity ? static_cast<UINTN>(Listener.Handles) : kSeenCapacity;
  for (UINTN I = 0; I < Stored; ++I) {
    if (SeenHandles[I] == Handle) {
      ++SeenCounts[I];
      return;
    }
  }
  if (Listener.Overflow != 0) {
    return;  // distinct or not can no longer be told
  }
  if (Stored == kSeenCapacity) {
    Listener.Overflow = 1;
    return;
  }
  SeenHandles[Stored] = Handle;
  SeenCounts[Stored] = 1;
  ++Listener.Handles;
}

// One line to the debug console only: a notify function runs at
// TPL_CALLBACK, inside another driver's install, where the console output
// stack is best left alone. On AArch64, which has no debug port, the line is
// dropped; the listener verb of nvmerec still reports what the listener saw.
VOID DebugLine(const char* Text, EFI_HANDLE Controller, EFI_STATUS Status, bool WithStatus) {
  char Line[160];
  UINTN Length = 0;
  auto Put = [&](char C) {
    if (Length < sizeof(Line) - 1) Line[Length++] = C;
  };
  auto Hex = [&](UINT64 Value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    Put('0');
    Put('x');
    int Shift = 60;
    while (Shift > 0 && ((Value >> Shift) & 0xF) == 0) Shift -= 4;
    for (; Shift >= 0; Shift -= 4) Put(kDigits[(Value >> Shift) & 0xF]);
  };
  for (const char* P = Text; *P != '\0'; ++P) Put(*P);
  Hex(reinterpret_cast<UINT64>(Controller));
  if (WithStatus) {
    for (const char* P = " status="; *P != '\0'; ++P) Put(*P);
    Hex(Status);
  }
  Put('\n');
  DebugPortWrite(Line, Length);
}

// The first notification's disconnect: the controller is the one the
// notified handle's record names.
VOID DisconnectRecordController(EFI_HANDLE Notified) {
  DisconnectDone = true;
  VOID* Interface = nullptr;
  EFI_STATUS Status = SupportBootServices->HandleProtocol(Notified, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) {
    Listener.DisconnectStatus = Status;  // a tag without a record: nothing to disconnect
    return;
  }
  EFI_HANDLE Controller = static_cast<NVME_DEVICE_RECORD*>(Interface)->ControllerHandle;
  Listener.DisconnectedController = Controller;
  DebugLine("STANDIN listener disconnecting controller=", Controller, 0, false);
  ++Listener.Disconnects;
  Listener.DisconnectStatus = SupportBootServices->DisconnectController(Controller, nullptr, nullptr);
  VOID* PassThru = nullptr;
  Listener.PassThruAfterDisconnect =
      EFI_ERROR(SupportBootServices->HandleProtocol(Controller, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &PassThru))
          ? 0
          : 1;
  DebugLine("STANDIN listener disconnected controller=", Controller, Listener.DisconnectStatus, true);
}

VOID EFIAPI OnReadyTag(EFI_EVENT /*Event*/, VOID* /*Context*/) {
  ++Listener.NotifyCalls;
  EFI_HANDLE First = nullptr;
  for (UINTN I = 0; I < kMaxDrainPerNotify; ++I) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(SupportBootServices->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Handle))) {
      break;
    }
    Count(Handle);
    if (First == nullptr) {
      First = Handle;
    }
  }
  if (Listener.Mode == StandinListenerDisconnect && !DisconnectDone && First != nullptr) {
    DisconnectRecordController(First);
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandinEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SupportInit(ImageHandle, SystemTable);
  LoadOptions Options;
  (VOID) ReadLoadOptions(Options);  // no options: count
  for (UINTN I = 1; I < Options.Count; ++I) {
    if (!StringsEqual(Options.Word(I), "count") && !StringsEqual(Options.Word(I), "disconnect")) {
      TextLine()
          .Str("usage: ReadyListener.efi [count|disconnect]  (unknown option ")
          .Str(Options.Word(I))
          .Str(")")
          .Emit();
      return EFI_INVALID_PARAMETER;  // the image is unloaded again
    }
  }
  Listener.Mode = Options.Has("disconnect") ? StandinListenerDisconnect : StandinListenerCount;

  EFI_STATUS Status =
      SupportBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyTag, nullptr, &ReadyEvent);
  if (!EFI_ERROR(Status)) {
    Status = SupportBootServices->RegisterProtocolNotify(&DEVICE_RECORD_READY_PROTOCOL_GUID, ReadyEvent, &Registration);
  }
  EFI_HANDLE Handle = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = SupportBootServices->InstallProtocolInterface(&Handle, &STANDIN_READY_LISTENER_PROTOCOL_GUID,
                                                           EFI_NATIVE_INTERFACE, &Listener);
  }
  if (EFI_ERROR(Status) && ReadyEvent != nullptr) {
    (VOID) SupportBootServices->CloseEvent(ReadyEvent);  // also ends the registration
  }
  TextLine()
      .Str("STANDIN listener mode=")
      .Str(Listener.Mode == StandinListenerDisconnect ? "disconnect" : "count")
      .Str(" handle=")
      .Ptr(Handle)
      .Str(" interface=")
      .Ptr(&Listener)
      .Str(" status=")
      .Status(Status)
      .Emit();
  // Success keeps the image resident, so its notify function stays valid.
  return Status;
}
