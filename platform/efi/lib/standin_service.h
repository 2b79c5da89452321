// SPDX-License-Identifier: BSD-2-Clause-Patent
// The interface the stand-in storage services install under the pass-thru
// and security device service GUIDs. The driver uses only the first two
// slots; the counters behind them are ours, so nvmerec can read how often
// each service was called and whether every call passed its checks.
#pragma once

#include "record/storage_services.h"

// "SVCCOUNT": marks an interface whose counters nvmerec may read.
constexpr UINT64 STANDIN_SERVICE_SIGNATURE = 0x544E554F43435653ULL;

// Why a call failed the service's checks (LastBadCall).
enum STANDIN_BAD_CALL : UINT32 {
  StandinCallGood = 0,
  StandinBadKind = 1,       // Kind is not 2
  StandinBadSignature = 2,  // the record does not start with "$KOV" or is not Initialized
  StandinNotInstalled = 3,  // the record is not the record protocol on its ChildHandle
  StandinBadSecurity = 4,   // StorageSecurity is not the namespace's SATA child interface
  StandinNotHeld = 5,       // unregistered a record this service does not hold
  StandinAlreadyHeld = 6,   // registered a record whose child already carries our claim marker
};

struct STANDIN_STORAGE_SERVICE {
  STORAGE_SERVICE_REGISTER_DEVICE RegisterDevice;
  STORAGE_SERVICE_UNREGISTER_DEVICE UnregisterDevice;
  UINT64 Signature;
  UINT32 Accepting;    // 1: RegisterDevice takes records; 0: it refuses them
  UINT32 LastBadCall;  // STANDIN_BAD_CALL of the latest failed check
  UINT64 Registers;    // RegisterDevice calls
  UINT64 Accepted;     // of those, records taken (claim marker installed)
  UINT64 Unregisters;  // UnregisterDevice calls
  UINT64 Held;         // records taken and not yet given back
  UINT64 BadCalls;     // calls that failed a check
};
static_assert(offsetof(STANDIN_STORAGE_SERVICE, RegisterDevice) == 0);
static_assert(offsetof(STANDIN_STORAGE_SERVICE, UnregisterDevice) == 8);
static_assert(offsetof(STANDIN_STORAGE_SERVICE, Signature) == 16);
static_assert(offsetof(STANDIN_STORAGE_SERVICE, Accepting) == 24);
static_assert(offsetof(STANDIN_STORAGE_SERVICE, LastBadCall) == 28);
static_assert(offsetof(STANDIN_STORAGE_SERVICE, Registers) == 32);
static_assert(offsetof(STANDIN_STORAGE_SERVICE, BadCalls) == 64);
static_assert(sizeof(STANDIN_STORAGE_SERVICE) == 72);

// The SATA stand-in's Storage Security Command instance: the protocol's two
// functions, then the HBA port of the child that carries it.
struct STANDIN_SECURITY_COMMAND {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL Protocol;
  UINT16 HbaPort;
};
static_assert(offsetof(STANDIN_SECURITY_COMMAND, HbaPort) == 16);

// Marker interface for the prerequisite and exclusion protocols: never
// dereferenced by the driver, but a distinct non-null pointer is easier to
// recognise in a handle dump.
struct STANDIN_MARKER {
  UINT64 Signature;
};
