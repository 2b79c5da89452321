// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stand-in for a platform driver whose timer reconnects the NVMe controllers
// at any moment, as a hot-plug or a recovery poll would: at load it creates
// an EVT_TIMER | EVT_NOTIFY_SIGNAL event at TPL_CALLBACK and arms it. Each
// tick, for every handle that carries the NVMe pass-thru protocol then, does
// what the load option says:
//   disconnect  DisconnectController(controller, driver, NULL), where driver
//               is the one that holds the pass-thru protocol by driver (the
//               record driver): it stops that driver, every child with it
//   connect     ConnectController(controller, NULL, NULL, FALSE), when no
//               driver holds the pass-thru protocol by driver
//   both        the disconnect, then the connect
// Two limits keep the storm off OVMF's own NVMe driver, which it is not
// meant to test and which does not survive it (both seen under QEMU):
// - The disconnect names the driver rather than NULL. With NULL it stops the
//   NVMe host controller driver too, and a tick doing so inside that
//   driver's Supported or Start, which the shell's connect runs at
//   TPL_APPLICATION, ends in #GP at 0xAFAFAFAFAFAFAFAF with the return
//   address in "NVM Express Driver".
// - The connect is made only for a controller no driver holds. OVMF's NVMe
//   driver is started again by every connect of a controller it already
//   manages and walks all the namespaces with admin commands; a tick's
//   connect inside such a walk made at TPL_APPLICATION (by the shell's
//   connect, after the record driver's Start) interleaves two walks on one
//   admin queue and hangs in its command waits. The record driver holds the
//   controller during that walk, unless a tick has just disconnected it: a
//   script beside the storm that does both therefore only disconnects (and
//   beside the one that connects, so that each disconnect leaves the storm
//   a controller to connect).
// A notify function at TPL_CALLBACK runs whenever the TPL drops below it:
// inside any Start or Stop that runs at TPL_APPLICATION, between two of its
// instructions or in the RestoreTPL of any boot service it calls.
//
// period=N sets the time from the end of one tick's work to the next tick,
// in 100 ns units (20000, 2 ms, by default; the firmware's own timer
// interrupt comes every 10 ms under QEMU, so a tick lands on the first
// interrupt after the period). Each tick arms the next (TimerRelative)
// rather than a TimerPeriodic timer: a tick whose connect starts a driver on
// 256 namespaces takes longer than any short period, and a periodic event
// signalled again during its own notify function runs again at once, which
// would leave the shell no time at all.
//
// Cancelling, from the shell: start a second copy of this image with the
// option "stop" (launch.efi TimerStorm.efi stop). The first copy installs a
// small protocol on its own image handle; the second finds it, calls its
// Cancel (which cancels the timer and closes the event at TPL_CALLBACK, so no
// tick is left pending), prints what the storm did, and returns
// EFI_ALREADY_STARTED so that the firmware unloads the second copy at once.
// The first copy stays resident with its counters.
#include "platform/efi/lib/support.h"
#include "uefi/nvme_pass_thru.h"

namespace {

constexpr EFI_GUID STANDIN_TIMER_STORM_PROTOCOL_GUID = {
    0xAD53DA59, 0x9521, 0x4B63, {0x83, 0x35, 0x3F, 0x12, 0xEB, 0xA5, 0x58, 0xAF}};
// "STORMTMR": marks an interface of this image's.
constexpr UINT64 kStormSignature = 0x524D544D524F5453ULL;
constexpr UINT64 kDefaultPeriod = 20000;  // 2 ms in 100 ns units

enum StormMode : UINT32 { StormDisconnect = 1, StormConnect = 2, StormBoth = 3 };

struct STANDIN_TIMER_STORM;
using STANDIN_STORM_CANCEL = EFI_STATUS(EFIAPI*)(STANDIN_TIMER_STORM* This);

struct STANDIN_TIMER_STORM {
  UINT64 Signature;
  UINT32 Mode;         // StormMode: bit 0 disconnect, bit 1 connect
  UINT32 Cancelled;    // 1 once Cancel has run
  UINT64 Period;       // 100 ns units from one tick's end to the next tick
  UINT64 Ticks;        // notify calls
  UINT64 Controllers;  // handles with the pass-thru protocol found, over every tick
  UINT64 Disconnects;  // DisconnectController calls (none when no driver holds the pass-thru)
  UINT64 Connects;     // ConnectController calls (none while a driver holds the pass-thru)
  UINT64 Failures;     // of those, calls that returned an error
  STANDIN_STORM_CANCEL Cancel;
};

EFI_STATUS EFIAPI CancelStorm(STANDIN_TIMER_STORM* This);

STANDIN_TIMER_STORM Storm = {kStormSignature, 0, 0, kDefaultPeriod, 0, 0, 0, 0, 0, CancelStorm};
EFI_EVENT TickEvent;

VOID NoteFailure(EFI_STATUS Status) {
  if (EFI_ERROR(Status)) {
    ++Storm.Failures;
  }
}

// The agent that opened the controller's pass-thru protocol by driver (the
// driver managing the controller through it), or null.
EFI_HANDLE PassThruHolder(EFI_HANDLE Controller) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(SupportBootServices->OpenProtocolInformation(Controller, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID,
                                                             &Entries, &Count))) {
    return nullptr;
  }
  EFI_HANDLE Holder = nullptr;
  for (UINTN I = 0; I < Count; ++I) {
    if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && Entries[I].ControllerHandle == Controller) {
      Holder = Entries[I].AgentHandle;
    }
  }
  (VOID) SupportBootServices->FreePool(Entries);
  return Holder;
}

VOID EFIAPI OnTick(EFI_EVENT Event, VOID* /*Context*/) {
  ++Storm.Ticks;
  // The handles are looked up at each tick: after a full disconnect the
  // controller carries no pass-thru protocol until something connects it.
  (VOID) ForEachHandleWith(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, [](EFI_HANDLE Controller) {
    ++Storm.Controllers;
    EFI_HANDLE Driver = PassThruHolder(Controller);
    if ((Storm.Mode & StormDisconnect) != 0 && Driver != nullptr) {
      ++Storm.Disconnects;
      NoteFailure(SupportBootServices->DisconnectController(Controller, Driver, nullptr));
    }
    if ((Storm.Mode & StormConnect) != 0 && PassThruHolder(Controller) == nullptr) {
      ++Storm.Connects;
      NoteFailure(SupportBootServices->ConnectController(Controller, nullptr, nullptr, 0));
    }
  });
  // The next tick comes one period after this one's work, however long it took.
  (VOID) SupportBootServices->SetTimer(Event, TimerRelative, Storm.Period);
}

// Runs at TPL_CALLBACK, so no tick runs in the middle of it, and CloseEvent
// takes a tick that is signalled and not yet run off the queue.
EFI_STATUS EFIAPI CancelStorm(STANDIN_TIMER_STORM* This) {
  if (This != &Storm) {
    return EFI_INVALID_PARAMETER;
  }
  if (Storm.Cancelled != 0) {
    return EFI_NOT_STARTED;
  }
  EFI_TPL Old = SupportBootServices->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = SupportBootServices->SetTimer(TickEvent, TimerCancel, 0);
  EFI_STATUS Closed = SupportBootServices->CloseEvent(TickEvent);
  Storm.Cancelled = 1;
  SupportBootServices->RestoreTPL(Old);
  return EFI_ERROR(Status) ? Status : Closed;
}

const char* ModeName(UINT32 Mode) {
  return Mode == StormDisconnect ? "disconnect" : Mode == StormConnect ? "connect" : "both";
}

// The second copy: cancels the first's timer and says what the storm did.
EFI_STATUS StopResident() {
  STANDIN_TIMER_STORM* Resident = nullptr;
  EFI_HANDLE Image = FirstHandleWith(&STANDIN_TIMER_STORM_PROTOCOL_GUID, [&](EFI_HANDLE, VOID* Interface) {
    Resident = static_cast<STANDIN_TIMER_STORM*>(Interface);
    return Resident->Signature == kStormSignature;
  });
  if (Image == nullptr) {
    TextLine().Str("STANDIN storm stopped=no status=").Status(EFI_NOT_FOUND).Emit();
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = Resident->Cancel(Resident);
  TextLine()
      .Str("STANDIN storm stopped=yes mode=")
      .Str(ModeName(Resident->Mode))
      .Str(" period=")
      .Dec(Resident->Period)
      .Str(" ticks=")
      .Dec(Resident->Ticks)
      .Str(" controllers=")
      .Dec(Resident->Controllers)
      .Str(" disconnects=")
      .Dec(Resident->Disconnects)
      .Str(" connects=")
      .Dec(Resident->Connects)
      .Str(" failures=")
      .Dec(Resident->Failures)
      .Str(" status=")
      .Status(Status)
      .Emit();
  return EFI_ERROR(Status) ? Status : EFI_ALREADY_STARTED;  // either way this copy is unloaded again
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandinEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SupportInit(ImageHandle, SystemTable);
  LoadOptions Options;
  (VOID) ReadLoadOptions(Options);
  UINT32 Mode = 0;
  bool Stop = false;
  bool Bad = false;
  for (UINTN I = 1; I < Options.Count; ++I) {
    const char* W = Options.Word(I);
    UINT32 Named = StringsEqual(W, "disconnect") ? StormDisconnect
                   : StringsEqual(W, "connect")  ? StormConnect
                   : StringsEqual(W, "both")     ? StormBoth
                                                 : 0;
    if (Named != 0 && Mode == 0) {
      Mode = Named;
    } else if (StringsEqual(W, "stop")) {
      Stop = true;
    } else if (const char* Text = ValueIn(W, "period")) {
      UINT64 Period = 0;
      Bad = Bad || !ParseNumber(Text, Period) || Period == 0;
      Storm.Period = Period;
    } else {
      Bad = true;
    }
  }
  if (Bad || (Stop ? Mode != 0 : Mode == 0)) {
    TextLine().Str("usage: TimerStorm.efi disconnect|connect|both [period=100NS]  or  TimerStorm.efi stop").Emit();
    return EFI_INVALID_PARAMETER;  // the image is unloaded again
  }
  if (Stop) {
    return StopResident();
  }
  Storm.Mode = Mode;
  EFI_STATUS Status =
      SupportBootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTick, nullptr, &TickEvent);
  EFI_HANDLE Handle = ImageHandle;
  if (!EFI_ERROR(Status)) {
    Status = SupportBootServices->InstallProtocolInterface(&Handle, &STANDIN_TIMER_STORM_PROTOCOL_GUID,
                                                           EFI_NATIVE_INTERFACE, &Storm);
    if (!EFI_ERROR(Status)) {
      Status = SupportBootServices->SetTimer(TickEvent, TimerRelative, Storm.Period);
      if (EFI_ERROR(Status)) {
        (VOID) SupportBootServices->UninstallProtocolInterface(Handle, &STANDIN_TIMER_STORM_PROTOCOL_GUID, &Storm);
      }
    }
    if (EFI_ERROR(Status)) {
      (VOID) SupportBootServices->CloseEvent(TickEvent);  // nothing points into the image when it is unloaded
    }
  }
  TextLine()
      .Str("STANDIN storm mode=")
      .Str(ModeName(Mode))
      .Str(" period=")
      .Dec(Storm.Period)
      .Str(" handle=")
      .Ptr(Handle)
      .Str(" interface=")
      .Ptr(&Storm)
      .Str(" status=")
      .Status(Status)
      .Emit();
  // Success keeps the image resident, so its notify function stays valid.
  return Status;
}
