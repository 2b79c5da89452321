// nvmerec: a UEFI shell tool that shows what the NVMe record driver has
// published, checks every record against the controller's own Identify
// data, and cycles the driver's binding. Every line goes to ConOut and to
// the debug console; lines that begin with "NVMEREC " are the stable
// key=value form that tests parse.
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

// What the tool itself learns about one NVMe controller, without the driver.
struct ControllerView {
  EFI_HANDLE Handle;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru;
  VOID* PciIo;
  bool Managed;   // pass-thru open BY_DRIVER by the record driver's image
  bool Excluded;  // carries the controller exclusion protocol
  EFI_STATUS IdentifyStatus;
  UINT8* Identify;  // Identify Controller data, one page
  EFI_STATUS ActiveStatus;
  IdRanges Active;  // from the active namespace list (CNS 02h)
  EFI_STATUS YieldStatus;  // how the GetNextNamespace walk ended
  IdRanges Yielded;
};

// The record driver's image handle (its binding's agent), found by the file
// name it was loaded from; null when it is not loaded.
EFI_HANDLE FindDriverImage();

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

bool HandleAlive(EFI_HANDLE Handle, const EFI_HANDLE* All, UINTN Count);
bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID& Guid);
bool IsChildOf(EFI_HANDLE Controller, EFI_HANDLE Child, EFI_HANDLE Agent);

// The stand-in service interface under Guid, or null when absent or not ours.
STANDIN_STORAGE_SERVICE* LocateStandinService(const EFI_GUID& Guid);
TextLine& AppendServiceCounters(TextLine& Line);

// True for a PCI function whose class code says NVM Express (01h/08h/02h),
// whether or not a host controller driver has put a pass-thru protocol on it.
bool IsNvmePciFunction(EFI_HANDLE Handle);

// Verbs.
VOID ReportListener();  // the ready-tag listener stand-in's counts, beside the records published now
VOID ResetListener();
VOID ListRecords(EFI_HANDLE DriverImage, bool EveryRow);
UINTN CheckRecords(EFI_HANDLE DriverImage);  // returns mismatches
VOID ReportStep(const char* Verb, UINT64 Cycle, EFI_STATUS Status, EFI_HANDLE Controller, EFI_HANDLE DriverImage);
