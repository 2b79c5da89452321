// SPDX-License-Identifier: BSD-2-Clause-Patent
// The interface the ready-tag listener stand-in (ReadyListener.efi) installs
// under its own GUID, so that nvmerec can read what the listener was told:
// every handle its registration on the ready tag handed out, how often, and
// the controller disconnect it made from its first notification.
#pragma once

#include "record/storage_services.h"
#include "uefi/boot_services.h"

inline constexpr EFI_GUID STANDIN_READY_LISTENER_PROTOCOL_GUID = {
    0x573CFFC5, 0x0BD2, 0x4A3A, {0xA6, 0x92, 0xF5, 0xCB, 0x92, 0x2A, 0x57, 0x77}};

// "LISTENER": marks an interface whose counters nvmerec may read.
constexpr UINT64 STANDIN_LISTENER_SIGNATURE = 0x52454E455453494CULL;

enum STANDIN_LISTENER_MODE : UINT32 {
  StandinListenerCount = 0,       // only counts
  StandinListenerDisconnect = 1,  // also disconnects the record's controller on the first notification
};

struct STANDIN_READY_LISTENER;
// Forgets every handle and notification counted so far. The disconnect the
// first notification made stays done: a later notification never makes one.
using STANDIN_LISTENER_RESET = VOID(EFIAPI*)(STANDIN_READY_LISTENER* This);

struct STANDIN_READY_LISTENER {
  UINT64 Signature;
  UINT32 Mode;                        // STANDIN_LISTENER_MODE
  UINT32 Overflow;                    // 1: more distinct handles than Seen holds; Handles stops at SeenCapacity
  UINT64 Notified;                    // handles handed out by the registration, in total
  UINT64 Handles;                     // of those, distinct handles
  UINT64 NotifyCalls;                 // times the notify function ran
  UINT64 Disconnects;                 // DisconnectController calls made (at most one)
  EFI_STATUS DisconnectStatus;        // EFI_NOT_STARTED until one was made
  EFI_HANDLE DisconnectedController;  // the ControllerHandle of the first notified record
  // Whether the controller still carried an NVMe pass-thru protocol when
  // DisconnectController returned: 0 no (its host controller driver was
  // stopped too), 1 yes, 2 no disconnect made.
  UINT64 PassThruAfterDisconnect;
  EFI_HANDLE* Seen;    // distinct handles, in the order first handed out
  UINT32* SeenCounts;  // times each was handed out
  UINT64 SeenCapacity;
  STANDIN_LISTENER_RESET Reset;
};
static_assert(offsetof(STANDIN_READY_LISTENER, Signature) == 0);
static_assert(offsetof(STANDIN_READY_LISTENER, Notified) == 16);
static_assert(offsetof(STANDIN_READY_LISTENER, DisconnectStatus) == 48);
static_assert(offsetof(STANDIN_READY_LISTENER, PassThruAfterDisconnect) == 64);
static_assert(offsetof(STANDIN_READY_LISTENER, Seen) == 72);
static_assert(offsetof(STANDIN_READY_LISTENER, Reset) == 96);
static_assert(sizeof(STANDIN_READY_LISTENER) == 104);
