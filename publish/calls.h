// SPDX-License-Identifier: BSD-2-Clause-Patent
// The Starts and Stops in progress, and what a Stop tells them.
//
// Start and Stop run at TPL_CALLBACK, so no TPL_CALLBACK notify runs inside
// them; but what they call out to (the pass-thru protocol, a storage service,
// a TPL_NOTIFY listener inside one of the driver's installs) may connect or
// disconnect a controller, so calls nest. A Stop marks the calls it
// overtakes, and each call, after every callout, asks TakenOver() and leaves
// alone whatever a Stop has taken.
#pragma once

#include "driver/driver.h"

// A storage service as one call found it. Each call looks the services up
// afresh: between two calls a service's driver may have been unloaded, and
// an interface kept from an earlier call may be freed memory.
struct SERVICE_LOOKUP {
  STORAGE_DEVICE_SERVICE_PROTOCOL* Interface;  // null unless found
  UINT8 Asked;                                 // LocateProtocol calls made
  EFI_STATUS Status;                           // the last one's, once Asked
};

// One Start or Stop in progress on a controller.
struct CONTROLLER_CALL {
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE Child;        // a Start's: the child whose record it is offering, or null
  bool ControllerStopped;  // a Stop gave up the controller's pass-thru protocol
  // The call that took over Child's record, by its Serial; 0 for none. Only
  // that call may hand the record back.
  UINTN WithdrawnBy;
  UINTN Serial;  // unique among the calls of the image's life
  CONTROLLER_CALL* Outer;
  SERVICE_LOOKUP PassThruService;
  SERVICE_LOOKUP SecurityService;
};

// The calls in progress, innermost first, and the number of calls begun.
extern CONTROLLER_CALL* CallsInProgress;
extern UINTN CallsBegun;

// Puts Call on the list for the life of the scope, with a fresh Serial.
class CallInProgress {
 public:
  explicit CallInProgress(CONTROLLER_CALL& Call) : Call(Call) {
    Call.Serial = ++CallsBegun;
    Call.Outer = CallsInProgress;
    CallsInProgress = &Call;
  }
  ~CallInProgress() { CallsInProgress = Call.Outer; }
  CallInProgress(const CallInProgress&) = delete;
  CallInProgress& operator=(const CallInProgress&) = delete;

 private:
  CONTROLLER_CALL& Call;
};

// The question a call asks after each callout: has a Stop taken this over,
// either the record being offered or the whole controller? Either way,
// what was taken is that Stop's (and possibly freed) and is not touched.
inline bool TakenOver(const CONTROLLER_CALL& Call) { return Call.ControllerStopped || Call.WithdrawnBy != 0; }

// A Stop's notes to every call in progress.
//
// NoteChildWithdrawn(Child, 0, Serial): the call Serial took over Child's
// record, so a Start offering it leaves it alone (a child handle carries one
// record, so the child alone names the offer). NoteChildWithdrawn(Child,
// Serial, 0): that call had to keep the record (its protocol would not come
// off), so the offering Start finishes it; only the Start that call marked
// gets it back, not another offering a handle at the same address.
VOID NoteChildWithdrawn(EFI_HANDLE Child, UINTN From, UINTN To);
// ControllerHandle was given up: every call on it ends, calls on other
// controllers go on.
VOID NoteControllerStopped(EFI_HANDLE ControllerHandle);

// The service whose protocol is Guid, looked up at this call's first need
// and kept for the rest of the call; null when LocateProtocol found none
// (Lookup.Status then says why).
STORAGE_DEVICE_SERVICE_PROTOCOL* LocateService(const EFI_GUID& Guid, SERVICE_LOOKUP& Lookup);
// Whether this call knows if the service is installed: it was found, or two
// look-ups agree it is not (EFI_NOT_FOUND twice). False when a look-up
// cannot say. A record is released without its service's call only when
// the service is certainly gone, since a live service may still read it.
bool ServicePresenceKnown(const EFI_GUID& Guid, SERVICE_LOOKUP& Lookup);
