// SPDX-License-Identifier: BSD-2-Clause-Patent
// nvmerec: a UEFI shell tool that shows what the NVMe record driver has
// published, checks every record against the controller's own Identify
// data, and cycles the driver's binding. Every line goes to ConOut and to
// the debug console; lines that begin with "NVMEREC " are the stable
// key=value form that tests parse, and with -q they go to the debug console
// only.
#pragma once

#include "platform/efi/lib/standin_service.h"
#include "platform/efi/lib/support.h"

constexpr UINTN kMaxRanges = 64;

// A set of namespace IDs kept as ascending runs, as GetNextNamespace and the
// active namespace list yield them.
struct IdRanges {
  UINTN Count;
  UINT32 First[kMaxRanges];
  UINT32 Last[kMaxRanges];
  bool Overflow;  // more runs than fit; membership above the last run is unknown

  VOID Clear();
  VOID Add(UINT32 Id);  // ascending IDs only
  bool Contains(UINT32 Id) const;
  UINT64 Total() const;
};
TextLine& AppendRanges(TextLine& Line, const IdRanges& Ids);

// Why the record driver does not manage a controller, as far as the handle
// database tells: each flag is one reason that alone keeps the driver's
// Supported from accepting it. None set: the driver would take it and was
// not connected, or its Start gave the controller up again.
struct UnboundWhy {
  bool DriverNotLoaded;      // no driver binding belongs to the record driver's image
  bool NoPassThru;           // the controller carries no NVMe pass-thru protocol
  bool PrerequisiteMissing;  // LocateProtocol finds no prerequisite protocol
  bool Excluded;             // the controller carries the exclusion protocol
  EFI_HANDLE HeldBy;         // another agent opened the pass-thru BY_DRIVER (null: none)
};
// What the tool itself learns about one NVMe controller, without the driver.
struct ControllerView {
  EFI_HANDLE Handle;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru;
  VOID* PciIo;
  bool Managed;    // pass-thru open BY_DRIVER by the record driver's image
  bool Excluded;   // carries the controller exclusion protocol
  UnboundWhy Why;  // when not Managed: why not
  EFI_STATUS IdentifyStatus;
  UINT8* Identify;  // Identify Controller data, one page
  EFI_STATUS ActiveStatus;
  IdRanges Active;         // from the active namespace list (CNS 02h)
  EFI_STATUS YieldStatus;  // how the GetNextNamespace walk ended
  IdRanges Yielded;
};

// The record driver's image handle (its binding's agent), found by the file
// name it was loaded from; null when it is not loaded.
EFI_HANDLE FindDriverImage();

// ConnectController with the record driver listed first, and
// DisconnectController of the record driver alone (Child null: every child
// and the controller itself).
EFI_STATUS ConnectRecordDriver(EFI_HANDLE Controller, EFI_HANDLE DriverImage);
EFI_STATUS DisconnectRecordDriver(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child);

// Fills View for Controller: interfaces, binding state, Identify data, the
// active namespace list and the namespace IDs GetNextNamespace yields.
EFI_STATUS InspectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, ControllerView& View);
VOID ReleaseController(ControllerView& View);

UINT16 ReadLe16(const UINT8* Bytes);
UINT32 ReadLe32(const UINT8* Bytes);

// Counts on the handle database for one controller.
struct ControllerCounts {
  UINTN Records;     // record-protocol handles that are children of the controller
  UINTN Tagged;      // of those, carrying the ready tag
  UINTN StaleOpens;  // by-child opens of its PCI I/O naming a dead handle or a recordless driver child
  UINTN Handles;     // every handle in the system
};
ControllerCounts CountController(EFI_HANDLE Controller, EFI_HANDLE DriverImage);
// " records=R tagged=T handles=H stale-opens=S", as the summary and step lines carry them.
TextLine& AppendCounts(TextLine& Line, const ControllerCounts& Counts);

bool HandleAlive(EFI_HANDLE Handle, const EFI_HANDLE* All, UINTN Count);
bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID& Guid);
// Whether Handle is alive: one of the handles the firmware lists now.
bool HandleExists(EFI_HANDLE Handle);
bool IsChildOf(EFI_HANDLE Controller, EFI_HANDLE Child, EFI_HANDLE Agent);

// Whether any driver installed the service protocol under Guid.
bool ServiceInstalled(const EFI_GUID& Guid);
// The stand-in service interface under Guid, or null when absent or not ours.
STANDIN_STORAGE_SERVICE* LocateStandinService(const EFI_GUID& Guid);
TextLine& AppendServiceCounters(TextLine& Line);

// True for a PCI function whose class code says NVM Express (01h/08h/02h),
// whether or not a host controller driver has put a pass-thru protocol on it.
bool IsNvmePciFunction(EFI_HANDLE Handle);

UnboundWhy ExplainUnbound(EFI_HANDLE Controller, EFI_HANDLE DriverImage);
// True when any flag of Why is set: the driver's Supported would refuse the
// controller. None set: a connect would bind it.
bool AnyReason(const UnboundWhy& Why);
// " why=a,b[ held-by=0x...]"; AfterConnect names an empty set start-declined
// (a connect was made and did not bind), otherwise not-connected.
TextLine& AppendWhyKeys(TextLine& Line, const UnboundWhy& Why, bool AfterConnect);
// The same in words, for people.
TextLine& AppendWhyText(TextLine& Line, const UnboundWhy& Why, bool AfterConnect);
// True when the record driver's image opened Protocol on Controller BY_DRIVER.
bool OpenedByDriver(EFI_HANDLE Controller, const EFI_GUID& Protocol, EFI_HANDLE Agent);
// A driver by the name it gives itself through Component Name 2 or
// Component Name, in quotes; for one that gives none, the file its image was
// loaded from: the last file-path node's name, a firmware-volume file's
// GUID, or "?".
TextLine& AppendAgentName(TextLine& Line, EFI_HANDLE Agent);
// A device path as text: PciRoot, Pci, Sata and NVMe nodes by name, any
// other node as its type, subtype and length.
TextLine& AppendDevicePath(TextLine& Line, const EFI_DEVICE_PATH_PROTOCOL* Path);

// What a step did, for the verb that judges it.
struct StepView {
  EFI_STATUS Status;
  bool Managed;
  bool HasPassThru;
  UINTN Records;
};

// Verbs. Each that can fail returns its status; the tool's exit status is
// the first failure's.
EFI_STATUS ReportListener();  // the ready-tag listener stand-in's counts, beside the records published now
EFI_STATUS ResetListener();
VOID ListRecords(EFI_HANDLE DriverImage, bool EveryRow);
// nvmerec check. Fails on mismatches, and on nothing to compare: no record
// published while a controller is one the driver manages or would bind.
struct CheckResult {
  UINTN Records;  // records compared
  UINTN Mismatches;
  bool NoRecords;  // none published although a controller is bound or bindable
  bool NotBound;   // none published, and the driver can bind no controller (why= on the error line)
};
CheckResult CheckRecords(EFI_HANDLE DriverImage);
// The children `disconnect-child` took away alone, kept between runs of the
// tool (marks.cpp): list names such a namespace's missing record
// reason=disconnected; the verbs that disconnect or connect whole
// controllers forget them.
VOID MarkChildDisconnected(EFI_HANDLE Controller, UINT64 NamespaceId);
bool ChildMarkedDisconnected(EFI_HANDLE Controller, UINT64 NamespaceId);
VOID ForgetDisconnectedChildren();
// One step line. CountKey names Count ("cycle" for cycles, "nsid" for the
// namespace whose child a disconnect-child names).
StepView ReportStep(const char* Verb, const char* CountKey, UINT64 Count, EFI_STATUS Status, EFI_HANDLE Controller,
                    EFI_HANDLE DriverImage);
// nvmerec conform: the storage services' side of the record contract.
// Returns the faults found.
UINTN ConformController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, bool& Bound);
// For help: "fault=:" and every kind conform names, from its own table.
VOID EmitFaultKinds();
// nvmerec tree: one controller's handles, protocols and open entries.
VOID EmitTree(EFI_HANDLE Controller, EFI_HANDLE DriverImage, bool EveryChild);

// The children of Controller: distinct handles that opened its PCI I/O or
// its pass-thru protocol by child controller, in the order found. Returns
// the count stored; Agents (may be null) gets the agent of each first entry.
UINTN CollectChildren(EFI_HANDLE Controller, EFI_HANDLE* Out, EFI_HANDLE* Agents, UINTN Max);
// Which claim markers a handle carries: "passthru", "security", "both", "none".
const char* Holder(EFI_HANDLE Child);
