// SPDX-License-Identifier: BSD-2-Clause-Patent
// Events, protocol notifications and the task priority level, as the DXE
// core runs them: a notify function runs when its event is signalled and the
// TPL is below the event's notify TPL, otherwise as soon as the TPL drops
// below it. Every boot service drops back to its caller's TPL when it
// returns, so a TPL_CALLBACK listener on a protocol runs inside the very
// InstallProtocolInterface of a caller at TPL_APPLICATION, before that call
// returns to it. Timer events are not modelled.
#include <algorithm>

#include "firmware_state.h"

namespace host {
namespace {

constexpr uint64_t EventSignature = 0x544E5645;         // "EVNT"
constexpr uint64_t RegistrationSignature = 0x59474552;  // "REGY"

bool ValidNotifyTpl(EFI_TPL Tpl) { return Tpl == TPL_CALLBACK || Tpl == TPL_NOTIFY; }

}  // namespace

EventObject* State::LookupEvent(EFI_EVENT Event) const {
  for (const auto& Object : Events) {
    if (Object.get() == Event) return Object->Open ? Object.get() : nullptr;
  }
  return nullptr;
}

EFI_STATUS State::CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, void* Context,
                              EFI_EVENT* Event) {
  if ((Type & EVT_TIMER) != 0) Fatal("CreateEvent: timer events are not modelled");
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  // A notify type needs a notify function and a TPL a notify function may
  // run at; the two notify types exclude each other.
  if (Type != 0 && Type != EVT_NOTIFY_SIGNAL && Type != EVT_NOTIFY_WAIT) return EFI_INVALID_PARAMETER;
  if (Type != 0 && (Notify == nullptr || !ValidNotifyTpl(NotifyTpl))) return EFI_INVALID_PARAMETER;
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

// CloseEvent also ends the protocol notifications that signal the event.
// The object stays allocated (closed) so that a notify function may close
// its own event while it runs.
EFI_STATUS State::CloseEvent(EFI_EVENT Event) {
  EventObject* Object = LookupEvent(Event);
  if (Object == nullptr) return EFI_INVALID_PARAMETER;
  Object->Open = false;
  Object->Pending = false;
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
  if (Event.Type == EVT_NOTIFY_SIGNAL && !Event.Pending) {
    Event.Pending = true;
    Event.PendingSerial = NextPendingSerial++;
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
    // Notify-signal events are reset as their notify function is queued to run.
    Next->Signalled = false;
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
