// SPDX-License-Identifier: BSD-2-Clause-Patent
// Events, timers, protocol notifications and the task priority level, as the
// DXE core runs them: a notify function runs when its event is signalled and
// the TPL is below the event's notify TPL, otherwise as soon as the TPL drops
// below it. Every boot service drops back to its caller's TPL when it
// returns, so a TPL_CALLBACK listener on a protocol runs inside the very
// InstallProtocolInterface of a caller at TPL_APPLICATION, before that call
// returns to it.
//
// Timer events fire at a tick, the model's timer interrupt: time is not
// modelled, so every armed timer fires at every tick, whatever its trigger
// time. The interrupt's RestoreTPL runs what the interrupted code's TPL
// allows, so at TPL_APPLICATION a tick's notifies run between two calls of
// the interrupted code, and at TPL_CALLBACK they wait for its RestoreTPL.
#include <algorithm>
#include <cstdio>

#include "firmware_state.h"

namespace host {
namespace {

constexpr uint64_t EventSignature = 0x544E5645;         // "EVNT"
constexpr uint64_t RegistrationSignature = 0x59474552;  // "REGY"

bool ValidNotifyTpl(EFI_TPL Tpl) { return Tpl == TPL_CALLBACK || Tpl == TPL_NOTIFY; }

// Event types the standard defines that the model does not provide.
constexpr UINT32 EvtRuntime = 0x40000000;
constexpr UINT32 EvtSignalExitBootServices = 0x00000201;
constexpr UINT32 EvtSignalVirtualAddressChange = 0x60000202;

enum class TypeKind { Modelled, NotModelled, Invalid };

// CreateEvent's type is one of the standard's combinations: none, a timer,
// either notify type, a timer with either notify type, the exit-boot-services
// and virtual-address-change signals, and the runtime variants. A
// notify-signal and a notify-wait event at once is none of them.
TypeKind KindOf(UINT32 Type) {
  switch (Type) {
    case 0:
    case EVT_TIMER:
    case EVT_NOTIFY_SIGNAL:
    case EVT_NOTIFY_WAIT:
    case EVT_TIMER | EVT_NOTIFY_SIGNAL:
    case EVT_TIMER | EVT_NOTIFY_WAIT:
      return TypeKind::Modelled;
    case EvtSignalExitBootServices:
    case EvtSignalVirtualAddressChange:
      return TypeKind::NotModelled;
    default:
      break;
  }
  if ((Type & EvtRuntime) != 0 && KindOf(Type & ~EvtRuntime) == TypeKind::Modelled) return TypeKind::NotModelled;
  return TypeKind::Invalid;
}

std::string TypeText(UINT32 Type) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%08X", Type);
  return Text;
}

}  // namespace

EventObject* State::LookupEvent(EFI_EVENT Event) const {
  for (const auto& Object : Events) {
    if (Object.get() == Event) return Object->Open ? Object.get() : nullptr;
  }
  return nullptr;
}

EFI_STATUS State::CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, void* Context,
                              EFI_EVENT* Event) {
  TypeKind Kind = KindOf(Type);
  if (Kind == TypeKind::NotModelled) Fatal("CreateEvent: event type " + TypeText(Type) + " is not modelled");
  if (Event == nullptr || Kind == TypeKind::Invalid) return EFI_INVALID_PARAMETER;
  // A notify type needs a notify function and a TPL a notify function may
  // run at; without one, both are ignored.
  bool Notifies = (Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if (Notifies && (Notify == nullptr || !ValidNotifyTpl(NotifyTpl))) return EFI_INVALID_PARAMETER;
  auto Object = std::make_unique<EventObject>();
  Object->Signature = EventSignature;
  Object->Type = Type;
  Object->NotifyTpl = NotifyTpl;
  Object->Notify = Notify;
  Object->Context = Context;
  *Event = Object.get();
  Events.push_back(std::move(Object));
  return EFI_SUCCESS;
}

// CloseEvent also disarms its timer and ends the protocol notifications that
// signal the event. The object stays allocated (closed) so that a notify
// function may close its own event while it runs.
EFI_STATUS State::CloseEvent(EFI_EVENT Event) {
  EventObject* Object = LookupEvent(Event);
  if (Object == nullptr) return EFI_INVALID_PARAMETER;
  Object->Open = false;
  Object->Pending = false;
  Object->Signalled = false;
  Object->Timer = TimerCancel;
  for (auto& R : Registrations) {
    if (R->Event == Object) R->Active = false;
  }
  return EFI_SUCCESS;
}

EFI_STATUS State::SignalEvent(EFI_EVENT Event) {
  EventObject* Object = LookupEvent(Event);
  if (Object == nullptr) return EFI_INVALID_PARAMETER;
  Signal(*Object);
  return EFI_SUCCESS;
}

// A signal queues a notify-signal event's notify function once, however
// often it is signalled before the function runs.
void State::Signal(EventObject& Event) {
  Event.Signalled = true;
  if ((Event.Type & EVT_NOTIFY_SIGNAL) != 0) QueueNotify(Event);
}

void State::QueueNotify(EventObject& Event) {
  if (Event.Pending) return;
  Event.Pending = true;
  Event.PendingSerial = NextPendingSerial++;
}

// CheckEvent: a notify-wait event found unsignalled has its notify function
// queued, which runs at once unless the TPL holds it back and may signal the
// event. A signalled event is reset as it is reported.
EFI_STATUS State::CheckEvent(EFI_EVENT Event) {
  EventObject* Object = LookupEvent(Event);
  if (Object == nullptr || (Object->Type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  if (!Object->Signalled && (Object->Type & EVT_NOTIFY_WAIT) != 0) {
    QueueNotify(*Object);
    DispatchNotifies();
  }
  if (!Object->Signalled) return EFI_NOT_READY;
  Object->Signalled = false;
  return EFI_SUCCESS;
}

// WaitForEvent: only at TPL_APPLICATION, and never for a notify-signal
// event (its signal is consumed by its notify function, so waiting for it
// could not end). The whole list is checked for those first, so that such
// an event is refused wherever it stands (the DXE core refuses it only when
// no event before it is signalled, which hides the fault until a run where
// none is). Then the events are checked in
// order and the first signalled one is reported; with none, the firmware
// would idle until an interrupt, so the model ticks once and checks again,
// and a wait that still finds nothing would never end.
EFI_STATUS State::WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  if (CurrentTpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  if (NumberOfEvents == 0 || Event == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < NumberOfEvents; ++I) {
    EventObject* Object = LookupEvent(Event[I]);
    if (Object == nullptr || (Object->Type & EVT_NOTIFY_SIGNAL) != 0) {
      if (Index != nullptr) *Index = I;
      return EFI_INVALID_PARAMETER;
    }
  }
  for (int Pass = 0; Pass < 2; ++Pass) {
    if (Pass == 1) Tick();
    for (UINTN I = 0; I < NumberOfEvents; ++I) {
      // A notify function run by the check may have closed an event.
      EFI_STATUS Status = CheckEvent(Event[I]);
      if (Status == EFI_NOT_READY) continue;
      if (Index != nullptr) *Index = I;
      return Status;
    }
  }
  Fatal("WaitForEvent would wait for ever: none of its " + std::to_string(NumberOfEvents) +
        " events is signalled, even after a timer tick");
}

// SetTimer arms or disarms a timer event. Its TriggerTime is not looked at:
// an armed timer fires at the next tick, a periodic one at every tick.
// Arming again puts the timer last in the tick's firing order.
EFI_STATUS State::SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 /*TriggerTime*/) {
  EventObject* Object = LookupEvent(Event);
  if (Object == nullptr || (Object->Type & EVT_TIMER) == 0) return EFI_INVALID_PARAMETER;
  if (Type != TimerCancel && Type != TimerPeriodic && Type != TimerRelative) return EFI_INVALID_PARAMETER;
  Object->Timer = Type;
  Object->ArmSerial = NextArmSerial++;
  return EFI_SUCCESS;
}

// The timer interrupt: it signals the armed timer events, then its
// RestoreTPL back to the interrupted code's TPL runs what that TPL allows.
void State::Tick() {
  ++TicksRun;
  std::vector<EventObject*> Due;
  for (const auto& Object : Events) {
    if (Object->Open && Object->Timer != TimerCancel) Due.push_back(Object.get());
  }
  std::sort(Due.begin(), Due.end(),
            [](const EventObject* A, const EventObject* B) { return A->ArmSerial < B->ArmSerial; });
  for (EventObject* Object : Due) {
    if (Object->Timer == TimerRelative) Object->Timer = TimerCancel;
    Signal(*Object);
  }
  DispatchNotifies();
}

void State::TickAtReturnOf(size_t DriverCall) {
  if (DriverCall == 0) return;
  for (auto It = TicksAt.find(DriverCall); It != TicksAt.end(); It = TicksAt.find(DriverCall)) {
    TicksAt.erase(It);
    Tick();
  }
}

// Runs queued notify functions whose TPL is above the current one: the
// highest TPL first, in signal order within one TPL, each at its own TPL.
void State::DispatchNotifies() {
  for (;;) {
    EventObject* Next = nullptr;
    for (const auto& Object : Events) {
      if (!Object->Pending || Object->NotifyTpl <= CurrentTpl) continue;
      if (Next == nullptr || Object->NotifyTpl > Next->NotifyTpl ||
          (Object->NotifyTpl == Next->NotifyTpl && Object->PendingSerial < Next->PendingSerial)) {
        Next = Object.get();
      }
    }
    if (Next == nullptr) return;
    Next->Pending = false;
    // Notify-signal events are reset as their notify function runs; a
    // notify-wait event stays signalled until CheckEvent reports it.
    if ((Next->Type & EVT_NOTIFY_SIGNAL) != 0) Next->Signalled = false;
    EFI_TPL Caller = CurrentTpl;
    CurrentTpl = Next->NotifyTpl;
    ++NotifiesRun;
    {
      ForeignCode InListener(PeerDepth);
      Next->Notify(Next, Next->Context);
    }
    if (CurrentTpl != Next->NotifyTpl) Fatal("a notify function returned at another TPL than it ran at");
    CurrentTpl = Caller;
  }
}

// RegisterProtocolNotify: the event is signalled for every later install of
// the protocol; the registration key hands out those interfaces one by one.
EFI_STATUS State::RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, void** Registration) {
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  EventObject* Object = LookupEvent(Event);
  if (Object == nullptr) return EFI_INVALID_PARAMETER;
  auto R = std::make_unique<NotifyRegistration>();
  R->Signature = RegistrationSignature;
  R->Guid = Intern(*Protocol);
  R->Event = Object;
  *Registration = R.get();
  Registrations.push_back(std::move(R));
  return EFI_SUCCESS;
}

// Called by every install, the undo of a failed multiple uninstall
// included, as the DXE core notifies for each.
void State::NotifyInstalled(EFI_HANDLE Handle, const EFI_GUID& Protocol, uint64_t InstallSerial) {
  for (auto& R : Registrations) {
    if (!R->Active || !GuidEquals(*R->Guid, Protocol)) continue;
    R->Installed.push_back({Handle, InstallSerial});
    Signal(*R->Event);
  }
}

NotifyRegistration* State::LookupRegistration(void* Registration) const {
  for (const auto& R : Registrations) {
    if (R.get() == Registration) return R.get();
  }
  return nullptr;
}

// The next install the registration has not yet handed out whose interface
// instance is still installed there. As in the DXE core, each instance is
// handed out once: one uninstalled meanwhile is skipped, and one uninstalled
// and installed again is a new instance, handed out once, whatever its
// interface pointer (a tag's null is the same every time).
bool State::NextNotified(NotifyRegistration& R, EFI_HANDLE* Handle, void** Interface) {
  while (!R.Installed.empty()) {
    auto [H, Serial] = R.Installed.front();
    R.Installed.pop_front();
    ProtocolInterface* P = Find(H, *R.Guid);
    if (P != nullptr && P->InstallSerial == Serial) {
      *Handle = H;
      *Interface = P->Interface;
      return true;
    }
  }
  return false;
}

EFI_TPL State::RaiseTpl(EFI_TPL NewTpl) {
  if (NewTpl < CurrentTpl) Fatal("RaiseTPL to a lower TPL");
  EFI_TPL Old = CurrentTpl;
  CurrentTpl = NewTpl;
  return Old;
}

void State::RestoreTpl(EFI_TPL OldTpl) {
  if (OldTpl > CurrentTpl) Fatal("RestoreTPL to a higher TPL");
  CurrentTpl = OldTpl;
  DispatchNotifies();
}

}  // namespace host
