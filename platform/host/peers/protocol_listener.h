// SPDX-License-Identifier: BSD-2-Clause-Patent
// A platform driver's listener on one protocol: an EVT_NOTIFY_SIGNAL event,
// at TPL_CALLBACK unless told otherwise, registered with
// RegisterProtocolNotify, whose notify function takes every handle the
// registration hands out and passes it on. The firmware runs it inside the
// install that signalled it when the installer's TPL is below the
// listener's, so what the callback does then re-enters that installer; an
// installer at or above the listener's TPL hears from it once the TPL drops.
#pragma once

#include <functional>

#include "uefi/boot_services.h"

namespace peers {

class ProtocolListener {
 public:
  // Aborts if the firmware refuses the event or the registration.
  ProtocolListener(EFI_BOOT_SERVICES* Bs, const EFI_GUID& Protocol, std::function<void(EFI_HANDLE)> OnInstalled,
                   EFI_TPL NotifyTpl = TPL_CALLBACK);
  ~ProtocolListener();  // closes the event, which ends the registration
  ProtocolListener(const ProtocolListener&) = delete;
  ProtocolListener& operator=(const ProtocolListener&) = delete;

 private:
  static VOID EFIAPI Notify(EFI_EVENT Event, VOID* Context);

  EFI_BOOT_SERVICES* Bs_;
  std::function<void(EFI_HANDLE)> OnInstalled_;
  EFI_EVENT Event_ = nullptr;
  VOID* Registration_ = nullptr;
};

}  // namespace peers
