// SPDX-License-Identifier: BSD-2-Clause-Patent
// Namespace publishing: identification, the record's name table, publication
// (Start) and withdrawal (Stop).
#pragma once

#include "driver/driver.h"
#include "nvme/identify.h"
#include "record/device_record.h"

// A storage service as one Start or Stop found it. Each call looks the
// services up afresh, at its first need: between two calls a service's
// driver may have been unloaded or its protocol reinstalled with another
// interface, and an interface kept from an earlier call may be freed memory.
struct SERVICE_LOOKUP {
  STORAGE_DEVICE_SERVICE_PROTOCOL* Interface;  // null unless found
  UINT8 Asked;                                 // LocateProtocol calls made
  EFI_STATUS Status;                           // the last one's, once Asked
};

// One Start or Stop in progress on a controller. Both run at TPL_CALLBACK,
// so no TPL_CALLBACK notify (a timer's, a protocol listener's) runs inside
// them; what they call out to directly (the pass-thru protocol, a storage
// service, a TPL_NOTIFY listener inside one of the driver's installs) may
// still disconnect the controller, so Stop marks the calls it overtakes,
// and each, after every callout, leaves alone whatever Stop has taken over.
// Calls nest when a callout connects or disconnects a controller.
struct CONTROLLER_CALL {
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE Child;        // Start: child of the record being offered, or null
  bool ControllerStopped;  // Stop gave up the controller's pass-thru protocol
  // The call (a Stop, or a failed Start's withdrawal) that took over Child's
  // record, by its Serial; 0 for none. Only that call may hand it back.
  UINTN WithdrawnBy;
  UINTN Serial;  // unique among the calls of the image's life, from BeginCall
  CONTROLLER_CALL* Outer;
  SERVICE_LOOKUP PassThruService;
  SERVICE_LOOKUP SecurityService;
};
// The calls in progress, innermost first: Starts, which Stop tells of a
// withdrawn child and of a controller given up, and Stops with children,
// which it tells only of a controller given up (a Stop's own list of
// children is no longer to be trusted then). Two lists, so that the note of
// each withdrawn child walks the Starts alone.
extern CONTROLLER_CALL* StartsInProgress;
extern CONTROLLER_CALL* StopsInProgress;

extern UINTN CallsBegun;

[[gnu::always_inline]] inline VOID BeginCall(CONTROLLER_CALL*& InProgress, CONTROLLER_CALL& Call) {
  Call.Serial = ++CallsBegun;
  Call.Outer = InProgress;
  InProgress = &Call;
}
[[gnu::always_inline]] inline VOID EndCall(CONTROLLER_CALL*& InProgress, const CONTROLLER_CALL& Call) {
  InProgress = Call.Outer;
}

// Looks up the service whose protocol is Guid now, into Lookup: its
// interface is null when LocateProtocol found none, and Status tells a
// service that is not installed (EFI_NOT_FOUND) from a look-up that could
// not say.
STORAGE_DEVICE_SERVICE_PROTOCOL* LookUpService(const EFI_GUID& Guid, SERVICE_LOOKUP& Lookup);
// The same at the call's first need only, then kept for the rest of the
// call. Inline: Start and Stop ask once per namespace.
[[gnu::always_inline]] inline STORAGE_DEVICE_SERVICE_PROTOCOL* LocateService(const EFI_GUID& Guid,
                                                                              SERVICE_LOOKUP& Lookup) {
  return Lookup.Asked != 0 ? Lookup.Interface : LookUpService(Guid, Lookup);
}

// A Start's call, with the controller's protocols that every record of this
// Start is published with.
struct PUBLICATION : CONTROLLER_CALL {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru;  // opened by driver in Start
  EFI_PCI_IO_PROTOCOL* PciIo;                    // the controller's, once found
  UINT32 IdentifySlack;  // bytes allocated beyond an identify buffer to meet the pass-thru's IoAlign
};

// Gives back the record's name table (Language, then UnicodeString, then the
// table) and the record itself. Only for a record no longer installed.
VOID ReleaseDeviceRecord(NVME_DEVICE_RECORD* Record);
// The same through Bs (DriverBootServices), inline: Stop's loop runs it once
// per child.
[[gnu::always_inline]] inline VOID FreeDeviceRecord(EFI_BOOT_SERVICES* Bs, NVME_DEVICE_RECORD* Record) {
  EFI_UNICODE_STRING_TABLE* Table = Record->ControllerNameTable;
  if (Table != nullptr) {
    // A stored table always has both buffers of entry 0.
    (VOID) Bs->FreePool(Table[0].Language);
    (VOID) Bs->FreePool(Table[0].UnicodeString);
    (VOID) Bs->FreePool(Table);
  }
  (VOID) Bs->FreePool(Record);
}

// Sends Identify Controller (CNS 01h) for NamespaceId into the caller's
// zero-filled 4096-byte Buffer; returns the pass-thru status unchanged.
// Inline: Start sends one per namespace.
[[gnu::always_inline]] inline EFI_STATUS IdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru,
                                                            UINT32 NamespaceId, VOID* Buffer) {
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet;
  EFI_NVM_EXPRESS_COMMAND Command;
  EFI_NVM_EXPRESS_COMPLETION Completion;
  ZeroFill(&Packet, sizeof(Packet));
  ZeroFill(&Command, sizeof(Command));
  ZeroFill(&Completion, sizeof(Completion));

  Command.Cdw0.Value = NvmeCdw0(NVME_ADMIN_IDENTIFY_OPCODE, 0);
  Command.Flags = CDW10_VALID;
  // Identify Controller ignores NSID, but the namespace's own ID is sent so
  // the command is addressed the way the record will be.
  Command.Nsid = NamespaceId;
  Command.Cdw10 = NVME_IDENTIFY_CNS_CONTROLLER;

  // The clear left the packet without metadata (null buffer, length 0) and
  // addressed to the admin queue.
  static_assert(NVME_ADMIN_QUEUE == 0);
  Packet.CommandTimeout = NVME_IDENTIFY_TIMEOUT_100NS;
  Packet.TransferBuffer = Buffer;
  Packet.TransferLength = NVME_IDENTIFY_DATA_SIZE;
  Packet.NvmeCmd = &Command;
  Packet.NvmeCompletion = &Completion;

  // Blocking call (no event); its status is the only verdict, the completion
  // entry is not examined.
  return PassThru->PassThru(PassThru, NamespaceId, &Packet, nullptr);
}

// Builds the English model-name table from the Identify Controller data and
// stores it in the record once complete.
EFI_STATUS BuildControllerNameTable(NVME_DEVICE_RECORD* Record, const UINT8* IdentifyData);

// The body of Start, for the Start whose Publication it is.
EFI_STATUS PublishNamespaces(PUBLICATION& Publication);

// Finds, among the controller's by-child PCI I/O openers, the Storage
// Security Command interface whose SATA port matches the namespace, and
// stores it in Record->StorageSecurity.
EFI_STATUS FindSecurityCommandInterface(EFI_HANDLE ControllerHandle, UINT32 NamespaceId, NVME_DEVICE_RECORD* Record);

// The SATA node of a device path, or null when the path ends (or is malformed)
// before one. Exposed for the device-path tests and fuzzing.
const SATA_DEVICE_PATH* FindSataNode(const EFI_DEVICE_PATH_PROTOCOL* Path);

// Called with the status of an uninstall of Record's protocol from Child,
// made in Call (a Start or Stop in progress on ControllerHandle): gives the
// record back (ReleaseDeviceRecord) unless it is still installed there. A
// record that is still installed must not be released; it stays a child of
// the controller (the by-child open is made again) so that a later Stop can
// try again, and false is returned. The uninstall is asked once more where
// the record would otherwise be out of reach: when a callout has stopped
// the controller (which is then bound again for a record that stays), and
// when the by-child open cannot be made.
bool ReleaseUnlessInstalled(EFI_STATUS UninstallStatus, EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                            NVME_DEVICE_RECORD* Record, const CONTROLLER_CALL& Call);

// Withdraws, for a Start that failed, every record this driver has on the
// controller (its children through by-child opens of the controller's PCI
// I/O), until a callout stops the controller.
VOID WithdrawAllChildren(EFI_HANDLE ControllerHandle, CONTROLLER_CALL& Call);

// Whether none of this driver's records is a child of the controller now,
// found through its by-child opens of the controller's PCI I/O (true also
// when none was ever published).
bool NoChildrenLeft(EFI_HANDLE ControllerHandle);
