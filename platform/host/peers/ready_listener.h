// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stand-in for a platform driver that waits for device records to become
// ready, as ReadyListener.efi does in firmware: it registers for notification
// of every install of the ready tag protocol at TPL_CALLBACK, and its notify
// function takes every handle the registration hands out and counts them, in
// total and distinct. In Disconnect mode the first notification also calls
// DisconnectController(record's controller, NULL, NULL), which stops every
// driver managing the controller -- the record driver in the middle of the
// install that tagged the record.
#pragma once

#include <map>
#include <vector>

#include "uefi/boot_services.h"

namespace peers {

enum class ListenerMode { Count, Disconnect };

class ReadyListener {
 public:
  // Creates the event and registers it, as the image does at load; aborts if
  // the firmware refuses either.
  ReadyListener(EFI_BOOT_SERVICES* Bs, ListenerMode Mode);
  ~ReadyListener();  // closes the event, which ends the registration
  ReadyListener(const ReadyListener&) = delete;
  ReadyListener& operator=(const ReadyListener&) = delete;

  ListenerMode Mode() const { return Mode_; }
  size_t Notified() const { return Notified_; }     // handles handed out, in total
  size_t Handles() const { return Order_.size(); }  // distinct handles among them
  size_t NotifyCalls() const { return NotifyCalls_; }
  size_t TimesNotified(EFI_HANDLE Handle) const;
  const std::vector<EFI_HANDLE>& SeenHandles() const { return Order_; }  // in the order first handed out

  size_t Disconnects() const { return Disconnects_; }
  EFI_STATUS DisconnectStatus() const { return DisconnectStatus_; }  // EFI_NOT_STARTED until one was made
  EFI_HANDLE DisconnectedController() const { return DisconnectedController_; }
  // Whether the controller still carried a pass-thru protocol when
  // DisconnectController returned; false also when none was made.
  bool PassThruAfterDisconnect() const { return PassThruAfter_; }

  // Forgets the counts so far; the first notification's disconnect stays done.
  void Reset();

 private:
  static VOID EFIAPI OnReadyTag(EFI_EVENT Event, VOID* Context);
  void Drain();
  void DisconnectRecordController(EFI_HANDLE Notified);

  EFI_BOOT_SERVICES* Bs_;
  ListenerMode Mode_;
  EFI_EVENT Event_ = nullptr;
  VOID* Registration_ = nullptr;
  size_t Notified_ = 0;
  size_t NotifyCalls_ = 0;
  std::map<EFI_HANDLE, size_t> Times_;
  std::vector<EFI_HANDLE> Order_;
  bool DisconnectDone_ = false;
  size_t Disconnects_ = 0;
  EFI_STATUS DisconnectStatus_ = EFI_NOT_STARTED;
  EFI_HANDLE DisconnectedController_ = nullptr;
  bool PassThruAfter_ = false;
};

}  // namespace peers
