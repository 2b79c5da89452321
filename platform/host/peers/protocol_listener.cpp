// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "peers/protocol_listener.h"

#include <cstdio>
#include <cstdlib>

#include "firmware/firmware.h"

namespace peers {

ProtocolListener::ProtocolListener(EFI_BOOT_SERVICES* Bs, const EFI_GUID& Protocol,
                                   std::function<void(EFI_HANDLE)> OnInstalled, EFI_TPL NotifyTpl)
    : Bs_(Bs), OnInstalled_(std::move(OnInstalled)) {
  host::PeerCalls OwnCalls;
  if (EFI_ERROR(Bs_->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, Notify, this, &Event_)) ||
      EFI_ERROR(Bs_->RegisterProtocolNotify(&Protocol, Event_, &Registration_))) {
    std::fprintf(stderr, "ProtocolListener: the firmware refused the event or its registration\n");
    std::abort();
  }
}

ProtocolListener::~ProtocolListener() {
  host::PeerCalls OwnCalls;
  (VOID) Bs_->CloseEvent(Event_);
}

VOID EFIAPI ProtocolListener::Notify(EFI_EVENT, VOID* Context) {
  auto* Self = static_cast<ProtocolListener*>(Context);
  host::PeerCalls OwnCalls;
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (Self->Bs_->LocateHandle(ByRegisterNotify, nullptr, Self->Registration_, &Size, &Handle) != EFI_SUCCESS) {
      return;
    }
    Self->OnInstalled_(Handle);
  }
}

}  // namespace peers
