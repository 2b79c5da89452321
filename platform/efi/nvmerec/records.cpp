// SPDX-License-Identifier: BSD-2-Clause-Patent
// The list and check verbs: every published record, shown beside what the
// controller itself reports, and compared with it field by field.
#include "nvme/identify.h"
#include "platform/efi/nvmerec/nvmerec.h"

namespace {

constexpr UINTN kMaxRecords = 1024;

struct RecordEntry {
  EFI_HANDLE Handle;
  NVME_DEVICE_RECORD* Record;
};

struct OacsName {
  UINT16 Bit;
  const char* Name;
};
constexpr OacsName kOacsNames[] = {
    {NVME_OACS_SECURITY_SEND_RECEIVE, "security"},    {NVME_OACS_FORMAT_NVM, "format"},
    {NVME_OACS_FIRMWARE_COMMIT_DOWNLOAD, "firmware"}, {NVME_OACS_NAMESPACE_MANAGEMENT, "ns-mgmt"},
    {NVME_OACS_DEVICE_SELF_TEST, "self-test"},        {NVME_OACS_DIRECTIVES, "directives"},
    {NVME_OACS_NVME_MI_SEND_RECEIVE, "nvme-mi"},      {NVME_OACS_VIRTUALIZATION_MANAGEMENT, "virt-mgmt"},
    {NVME_OACS_DOORBELL_BUFFER_CONFIG, "dbbuf"},      {NVME_OACS_GET_LBA_STATUS, "lba-status"},
    {NVME_OACS_COMMAND_FEATURE_LOCKDOWN, "lockdown"},
};

TextLine& AppendOacs(TextLine& Line, UINT16 Oacs) {
  bool Any = false;
  for (const OacsName& N : kOacsNames) {
    if ((Oacs & N.Bit) != 0) {
      Line.Str(Any ? "," : "").Str(N.Name);
      Any = true;
    }
  }
  UINT16 Unknown = static_cast<UINT16>(Oacs & ~0x07FFu);
  if (Unknown != 0) {
    Line.Str(Any ? "," : "").Str("other").Hex(Unknown);
    Any = true;
  }
  return Any ? Line : Line.Str("none");
}

// ASCII field of the Identify data with trailing spaces dropped.
TextLine& AppendAsciiField(TextLine& Line, const UINT8* Field, UINTN Length) {
  while (Length > 0 && (Field[Length - 1] == ' ' || Field[Length - 1] == 0)) {
    --Length;
  }
  for (UINTN I = 0; I < Length; ++I) {
    Line.Char(Field[I] >= 0x20 && Field[I] <= 0x7E && Field[I] != '"' ? static_cast<char>(Field[I]) : '?');
  }
  return Line;
}

}  // namespace

const char* Holder(EFI_HANDLE Child) {
  bool PassThru = HasProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID);
  bool Security = HasProtocol(Child, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID);
  return PassThru && Security ? "both" : PassThru ? "passthru" : Security ? "security" : "none";
}

namespace {

// The Storage Security Command interface a record for NamespaceId should
// carry on the security path: that of the controller's SATA child whose HBA
// port has NamespaceId bits. Found from the firmware's view, not the record.
VOID* ExpectedSecurityInterface(EFI_HANDLE Controller, UINT32 NamespaceId) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(
          SupportBootServices->OpenProtocolInformation(Controller, &EFI_PCI_IO_PROTOCOL_GUID, &Entries, &Count))) {
    return nullptr;
  }
  VOID* Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    VOID* Path = nullptr;
    if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0 ||
        EFI_ERROR(
            SupportBootServices->HandleProtocol(Entries[I].ControllerHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path))) {
      continue;
    }
    const SATA_DEVICE_PATH* Sata = FindSataNodeIn(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path));
    if (Sata != nullptr && BitLength(Sata->HBAPortNumber) == NamespaceId) {
      (VOID) SupportBootServices->HandleProtocol(Entries[I].ControllerHandle,
                                                 &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID, &Found);
    }
  }
  (VOID) SupportBootServices->FreePool(Entries);
  return Found;
}

// The records that are children of Controller (by-child openers of its PCI
// I/O carrying the record protocol), sorted by namespace ID.
UINTN CollectRecords(EFI_HANDLE Controller, RecordEntry* Out, UINTN Max) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(
          SupportBootServices->OpenProtocolInformation(Controller, &EFI_PCI_IO_PROTOCOL_GUID, &Entries, &Count))) {
    return 0;
  }
  UINTN Found = 0;
  for (UINTN I = 0; I < Count && Found < Max; ++I) {
    VOID* Record = nullptr;
    if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0 ||
        EFI_ERROR(SupportBootServices->HandleProtocol(Entries[I].ControllerHandle, &NVME_DEVICE_RECORD_PROTOCOL_GUID,
                                                      &Record))) {
      continue;
    }
    bool Duplicate = false;  // one handle may hold several open entries
    for (UINTN J = 0; J < Found; ++J) {
      Duplicate = Duplicate || Out[J].Handle == Entries[I].ControllerHandle;
    }
    if (!Duplicate) {
      Out[Found++] = {Entries[I].ControllerHandle, static_cast<NVME_DEVICE_RECORD*>(Record)};
    }
  }
  (VOID) SupportBootServices->FreePool(Entries);
  for (UINTN I = 1; I < Found; ++I) {
    RecordEntry Key = Out[I];
    UINTN J = I;
    for (; J > 0 && Out[J - 1].Record->NamespaceId > Key.Record->NamespaceId; --J) {
      Out[J] = Out[J - 1];
    }
    Out[J] = Key;
  }
  return Found;
}

struct RecordArray {
  RecordEntry* Entries;
  UINTN Count;
  RecordArray() : Entries(nullptr), Count(0) {}
  ~RecordArray() {
    if (Entries != nullptr) {
      (VOID) SupportBootServices->FreePool(Entries);
    }
  }
  bool Load(EFI_HANDLE Controller) {
    VOID* Buffer = nullptr;
    if (EFI_ERROR(SupportBootServices->AllocatePool(EfiBootServicesData, kMaxRecords * sizeof(RecordEntry), &Buffer))) {
      return false;
    }
    Entries = static_cast<RecordEntry*>(Buffer);
    Count = CollectRecords(Controller, Entries, kMaxRecords);
    return true;
  }
};

VOID EmitControllerLines(const ControllerView& View) {
  const UINT8* Id = View.Identify;
  bool HaveIdentify = !EFI_ERROR(View.IdentifyStatus);
  TextLine Human;
  Human.Str("NVMe controller ").Ptr(View.Handle);
  if (HaveIdentify) {
    Human.Str("  model \"");
    AppendAsciiField(Human, Id + NVME_IDCTRL_MN_OFFSET, NVME_IDCTRL_MN_LENGTH).Str("\"  serial \"");
    AppendAsciiField(Human, Id + NVME_IDCTRL_SN_OFFSET, NVME_IDCTRL_SN_LENGTH).Str("\"  NN ");
    Human.Dec(ReadLe32(Id + NVME_IDCTRL_NN_OFFSET));
  } else {
    Human.Str("  Identify Controller failed: ").Status(View.IdentifyStatus);
  }
  Human.Emit();
  if (HaveIdentify) {
    UINT16 Oacs = ReadLe16(Id + NVME_IDCTRL_OACS_OFFSET);
    Human.Str("  OACS ").Hex(Oacs, 4).Str(" (");
    AppendOacs(Human, Oacs).Str(")").Emit();
  }
  Human.Str("  record driver: ");
  if (View.Managed) {
    Human.Str("bound (pass-thru opened by driver)");
  } else {
    AppendWhyText(Human.Str("not bound: "), View.Why, false);
  }
  Human.Emit();
  Human.Str("  GetNextNamespace yields ");
  AppendRanges(Human, View.Yielded).Str(" (").Counted(View.Yielded.Total(), "ID", "IDs").Str("); active namespaces ");
  AppendRanges(Human, View.Active).Emit();

  TextLine Line;
  Line.Str("NVMEREC controller handle=")
      .Ptr(View.Handle)
      .Str(" managed=")
      .Str(View.Managed ? "yes" : "no")
      .Str(" excluded=")
      .Str(View.Excluded ? "yes" : "no");
  if (!View.Managed) {
    AppendWhyKeys(Line, View.Why, false);
  }
  Line.Str(" identify=").Status(View.IdentifyStatus);
  if (HaveIdentify) {
    Line.Str(" vid=").Hex(ReadLe16(Id + NVME_IDCTRL_VID_OFFSET), 4).Str(" sn=\"");
    AppendAsciiField(Line, Id + NVME_IDCTRL_SN_OFFSET, NVME_IDCTRL_SN_LENGTH).Str("\" mn=\"");
    AppendAsciiField(Line, Id + NVME_IDCTRL_MN_OFFSET, NVME_IDCTRL_MN_LENGTH).Str("\" oacs=");
    Line.Hex(ReadLe16(Id + NVME_IDCTRL_OACS_OFFSET), 4).Str(" nn=").Dec(ReadLe32(Id + NVME_IDCTRL_NN_OFFSET));
  }
  Line.Str(" yield-end=").Status(View.YieldStatus).Str(" yielded=");
  AppendRanges(Line, View.Yielded).Str(" active-list=").Status(View.ActiveStatus).Str(" active=");
  AppendRanges(Line, View.Active).Emit();
}

VOID EmitRecordRow(const ControllerView& View, const RecordEntry& E) {
  const NVME_DEVICE_RECORD* R = E.Record;
  INT32 Port = -1;
  EFI_HANDLE SecurityChild = FindStorageSecurityChild(R->StorageSecurity, Port);
  const EFI_UNICODE_STRING_TABLE* Names = R->ControllerNameTable;
  TextLine Row;
  Row.Str("  ")
      .Ptr(E.Handle)
      .Pad(16)
      .Dec(R->NamespaceId)
      .Pad(23)
      .Str(View.Active.Contains(R->NamespaceId) ? "yes" : "no")
      .Pad(30)
      .Str(Names != nullptr ? "" : "(no name)");
  if (Names != nullptr) {
    Row.Str16(Names[0].UnicodeString, NVME_MODEL_NAME_CHARS);
  }
  Row.Pad(52).Hex(R->AdminCommandSupport, 4).Char(' ');
  AppendOacs(Row, R->AdminCommandSupport)
      .Pad(84)
      .Str(Holder(E.Handle))
      .Pad(94)
      .Str(HasProtocol(E.Handle, DEVICE_RECORD_READY_PROTOCOL_GUID) ? "yes" : "no")
      .Pad(100);
  if (SecurityChild != nullptr) {
    Row.Ptr(SecurityChild).Str(" port ").Dec(static_cast<UINT64>(Port < 0 ? 0 : Port));
  } else {
    Row.Str(R->StorageSecurity == nullptr ? "-" : "unknown interface");
  }
  Row.Emit();
}

VOID EmitRecordLine(const ControllerView& View, const RecordEntry& E) {
  const NVME_DEVICE_RECORD* R = E.Record;
  INT32 Port = -1;
  EFI_HANDLE SecurityChild = FindStorageSecurityChild(R->StorageSecurity, Port);
  const EFI_UNICODE_STRING_TABLE* Names = R->ControllerNameTable;
  TextLine Line;
  Line.Str("NVMEREC record handle=")
      .Ptr(E.Handle)
      .Str(" controller=")
      .Ptr(View.Handle)
      .Str(" nsid=")
      .Dec(R->NamespaceId)
      .Str(" active=")
      .Str(View.Active.Contains(R->NamespaceId) ? "yes" : "no")
      .Str(" model=\"");
  if (Names != nullptr) {
    Line.Str16(Names[0].UnicodeString, NVME_MODEL_NAME_CHARS);
  }
  Line.Str("\" oacs=").Hex(R->AdminCommandSupport, 4).Str(" caps=");
  AppendOacs(Line, R->AdminCommandSupport)
      .Str(" holder=")
      .Str(Holder(E.Handle))
      .Str(" ready=")
      .Str(HasProtocol(E.Handle, DEVICE_RECORD_READY_PROTOCOL_GUID) ? "yes" : "no")
      .Str(" ssc=")
      .Ptr(R->StorageSecurity)
      .Str(" ssc-child=")
      .Ptr(SecurityChild)
      .Str(" ssc-port=");
  if (Port < 0) {
    Line.Str("none");
  } else {
    Line.Dec(static_cast<UINT64>(Port));
  }
  Line.Emit();
}

// Consecutive records whose namespaces are inactive and that look alike
// (same holder and tag) are shown to people as one row.
bool SameInactiveRow(const ControllerView& View, const RecordEntry& A, const RecordEntry& B) {
  return !View.Active.Contains(A.Record->NamespaceId) && !View.Active.Contains(B.Record->NamespaceId) &&
         StringsEqual(Holder(A.Handle), Holder(B.Handle)) &&
         HasProtocol(A.Handle, DEVICE_RECORD_READY_PROTOCOL_GUID) ==
             HasProtocol(B.Handle, DEVICE_RECORD_READY_PROTOCOL_GUID) &&
         A.Record->StorageSecurity == nullptr && B.Record->StorageSecurity == nullptr;
}

VOID EmitTable(const ControllerView& View, const RecordArray& Records, bool EveryRow) {
  TextLine Head;
  Head.Str("  Handle")
      .Pad(16)
      .Str("NSID")
      .Pad(23)
      .Str("Active")
      .Pad(30)
      .Str("Model")
      .Pad(52)
      .Str("OACS")
      .Pad(84)
      .Str("Holder")
      .Pad(94)
      .Str("Ready")
      .Pad(100)
      .Str("Security child")
      .Emit();
  for (UINTN I = 0; I < Records.Count;) {
    UINTN RunEnd = I + 1;
    while (!EveryRow && RunEnd < Records.Count && SameInactiveRow(View, Records.Entries[I], Records.Entries[RunEnd])) {
      ++RunEnd;
    }
    EmitRecordRow(View, Records.Entries[I]);
    if (RunEnd - I > 2) {
      TextLine()
          .Str("  ... ")
          .Dec(RunEnd - I - 1)
          .Str(" more alike, namespaces ")
          .Dec(Records.Entries[I + 1].Record->NamespaceId)
          .Char('-')
          .Dec(Records.Entries[RunEnd - 1].Record->NamespaceId)
          .Str(" (inactive)")
          .Emit();
      I = RunEnd;
    } else {
      ++I;
    }
  }
  if (Records.Count == 0) {
    TextLine().Str("  (no records)").Emit();
  }
}

VOID EmitSummary(EFI_HANDLE Controller, EFI_HANDLE DriverImage) {
  ControllerCounts Counts = CountController(Controller, DriverImage);
  TextLine Line;
  Line.Str("NVMEREC summary controller=").Ptr(Controller);
  AppendServiceCounters(AppendCounts(Line, Counts)).Emit();
}

// --- Namespaces that got no record --------------------------------------------
//
// The driver offers each record to the pass-thru service first. One it does
// not take (or every one, when there is no pass-thru service) goes to the
// security service together with the Storage Security Command interface of
// the controller's SATA child whose HBA port number has as many bits as the
// namespace ID (ports 2^(n-1) to 2^n - 1 for namespace n); without such an
// interface, or without a security service, the record is dropped.

enum NoRecordReason : UINT8 {
  ChildDisconnected,  // nvmerec disconnect-child took its child away, and nothing connected it since
  NoService,
  PassThruDeclined,
  NoSataChild,
  NoSecurityInterface,
  Unexplained
};

constexpr UINTN kMaxSataChildren = 64;
// HBA port numbers are 16 bits: no port has more bits than this.
constexpr UINT32 kMaxPortBits = 16;

struct SataChild {
  EFI_HANDLE Handle;
  UINT16 Port;
  bool HasSecurity;  // carries the Storage Security Command protocol
};

// The SATA children of Controller (by-child openers of its PCI I/O whose
// device path carries a SATA node), found once for every namespace.
UINTN CollectSataChildren(EFI_HANDLE Controller, SataChild* Out, UINTN Max) {
  EFI_HANDLE Children[kMaxRecords];
  UINTN Count = CollectChildren(Controller, Children, nullptr, kMaxRecords);
  UINTN Found = 0;
  for (UINTN I = 0; I < Count && Found < Max; ++I) {
    VOID* Path = nullptr;
    if (EFI_ERROR(SupportBootServices->HandleProtocol(Children[I], &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path))) {
      continue;
    }
    const SATA_DEVICE_PATH* Sata = FindSataNodeIn(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path));
    if (Sata != nullptr) {
      Out[Found++] = {Children[I], Sata->HBAPortNumber,
                      HasProtocol(Children[I], EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID)};
    }
  }
  return Found;
}

struct NoRecordWhy {
  NoRecordReason Reason;
  const SataChild* Child;  // NoSecurityInterface: the SATA child without the interface
};

NoRecordWhy ExplainNoRecord(EFI_HANDLE Controller, UINT32 NamespaceId, bool PassThruService, bool SecurityService,
                            const SataChild* Sata, UINTN SataCount) {
  // Published and then taken away alone: the services had nothing to do with it.
  if (ChildMarkedDisconnected(Controller, NamespaceId)) {
    return {ChildDisconnected, nullptr};
  }
  if (!SecurityService) {
    return {PassThruService ? PassThruDeclined : NoService, nullptr};
  }
  const SataChild* Bare = nullptr;
  for (UINTN I = 0; I < SataCount; ++I) {
    if (BitLength(Sata[I].Port) != NamespaceId) {
      continue;
    }
    if (Sata[I].HasSecurity) {
      return {Unexplained, &Sata[I]};  // the driver had what it needed
    }
    Bare = Bare == nullptr ? &Sata[I] : Bare;
  }
  return {Bare != nullptr ? NoSecurityInterface : NoSataChild, Bare};
}

bool SameNoRecordLine(const NoRecordWhy& A, UINT32 IdA, const NoRecordWhy& B, UINT32 IdB) {
  if (A.Reason != B.Reason) {
    return false;
  }
  // Each namespace up to 16 bits has ports of its own, so only those beyond
  // share a line.
  if (A.Reason == NoSataChild) {
    return IdA > kMaxPortBits && IdB > kMaxPortBits;
  }
  return A.Reason != NoSecurityInterface && A.Reason != Unexplained;
}

VOID EmitNoRecordRun(EFI_HANDLE Controller, UINT32 First, UINT32 Last, const NoRecordWhy& Why) {
  TextLine Line;
  TextLine Human;
  Line.Str("NVMEREC no-record controller=").Ptr(Controller).Str(" nsids=").Dec(First);
  Human.Str(First == Last ? "  namespace " : "  namespaces ").Dec(First);
  if (Last != First) {
    Line.Char('-').Dec(Last);
    Human.Char('-').Dec(Last);
  }
  Human.Str(": no record: ");
  switch (Why.Reason) {
    case ChildDisconnected:
      Line.Str(" reason=disconnected");
      Human.Str("its child was disconnected alone (nvmerec disconnect-child); disconnect and connect publish it again");
      break;
    case NoService:
      Line.Str(" reason=no-service");
      Human.Str("neither storage service is installed");
      break;
    case PassThruDeclined:
      Line.Str(" reason=passthru-declined");
      Human.Str("the pass-thru service did not take it and there is no security service");
      break;
    case NoSataChild:
      Line.Str(" reason=no-sata-child ports=");
      if (First > kMaxPortBits) {
        Line.Str("beyond-16-bit");
        Human.Str("no SATA child can match for the security service (HBA port numbers have 16 bits)");
      } else {
        UINT64 Low = 1ULL << (First - 1);
        Line.Dec(Low).Char('-').Dec(2 * Low - 1);
        Human.Str("no SATA child on HBA ports ").Dec(Low).Str(" to ").Dec(2 * Low - 1).Str(" for the security service");
      }
      break;
    case NoSecurityInterface:
      Line.Str(" reason=no-ssc sata-child=").Ptr(Why.Child->Handle).Str(" port=").Dec(Why.Child->Port);
      Human.Str("SATA child ")
          .Ptr(Why.Child->Handle)
          .Str(" on HBA port ")
          .Dec(Why.Child->Port)
          .Str(" has no Storage Security Command interface");
      break;
    case Unexplained:
      Line.Str(" reason=unexplained sata-child=").Ptr(Why.Child->Handle).Str(" port=").Dec(Why.Child->Port);
      Human.Str("SATA child ")
          .Ptr(Why.Child->Handle)
          .Str(" on HBA port ")
          .Dec(Why.Child->Port)
          .Str(" has the interface; the security service refused it or Identify failed");
      break;
  }
  Line.Emit();
  Human.Emit();
}

// Every namespace GetNextNamespace yields that has no record, with why, in
// runs of one reason. Returns how many namespaces that is.
UINT64 EmitNoRecordReasons(const ControllerView& View, const RecordArray& Records) {
  bool PassThruService = ServiceInstalled(PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID);
  bool SecurityService = ServiceInstalled(SECURITY_DEVICE_SERVICE_PROTOCOL_GUID);
  SataChild Sata[kMaxSataChildren];
  UINTN SataCount = CollectSataChildren(View.Handle, Sata, kMaxSataChildren);
  UINT64 Missing = 0;
  UINTN Next = 0;  // records are sorted by namespace ID
  bool Open = false;
  UINT32 RunFirst = 0;
  UINT32 RunLast = 0;
  NoRecordWhy RunWhy = {NoService, nullptr};
  for (UINTN R = 0; R < View.Yielded.Count; ++R) {
    for (UINT64 Id = View.Yielded.First[R]; Id <= View.Yielded.Last[R]; ++Id) {
      while (Next < Records.Count && Records.Entries[Next].Record->NamespaceId < Id) {
        ++Next;
      }
      if (Next < Records.Count && Records.Entries[Next].Record->NamespaceId == Id) {
        continue;
      }
      ++Missing;
      UINT32 Nsid = static_cast<UINT32>(Id);
      NoRecordWhy Why = ExplainNoRecord(View.Handle, Nsid, PassThruService, SecurityService, Sata, SataCount);
      if (Open && RunLast + 1 == Nsid && SameNoRecordLine(RunWhy, RunLast, Why, Nsid)) {
        RunLast = Nsid;
        continue;
      }
      if (Open) {
        EmitNoRecordRun(View.Handle, RunFirst, RunLast, RunWhy);
      }
      Open = true;
      RunFirst = RunLast = Nsid;
      RunWhy = Why;
    }
  }
  if (Open) {
    EmitNoRecordRun(View.Handle, RunFirst, RunLast, RunWhy);
  }
  return Missing;
}

// What `list` adds up over every controller for its last line.
struct ListTotals {
  UINT64 Controllers;
  UINT64 Bound;
  UINT64 Active;
  UINT64 Records;
  UINT64 PassThru;
  UINT64 Security;
  UINT64 Both;
  UINT64 None;
  UINT64 Tagged;
  UINT64 NoRecord;
};

VOID AddToTotals(ListTotals& T, const ControllerView& View, const RecordArray& Records, UINT64 NoRecord) {
  ++T.Controllers;
  T.Bound += View.Managed ? 1 : 0;
  T.Active += View.Active.Total();
  T.Records += Records.Count;
  T.NoRecord += NoRecord;
  for (UINTN I = 0; I < Records.Count; ++I) {
    const char* H = Holder(Records.Entries[I].Handle);
    UINT64& Bucket = StringsEqual(H, "passthru")   ? T.PassThru
                     : StringsEqual(H, "security") ? T.Security
                     : StringsEqual(H, "both")     ? T.Both
                                                   : T.None;
    ++Bucket;
    T.Tagged += HasProtocol(Records.Entries[I].Handle, DEVICE_RECORD_READY_PROTOCOL_GUID) ? 1 : 0;
  }
}

VOID EmitTotals(const ListTotals& T) {
  TextLine()
      .Str("NVMEREC totals controllers=")
      .Dec(T.Controllers)
      .Str(" bound=")
      .Dec(T.Bound)
      .Str(" active=")
      .Dec(T.Active)
      .Str(" records=")
      .Dec(T.Records)
      .Str(" passthru=")
      .Dec(T.PassThru)
      .Str(" security=")
      .Dec(T.Security)
      .Str(" both=")
      .Dec(T.Both)
      .Str(" none=")
      .Dec(T.None)
      .Str(" tagged=")
      .Dec(T.Tagged)
      .Str(" no-record=")
      .Dec(T.NoRecord)
      .Emit();
  TextLine()
      .Str("Summary: ")
      .Counted(T.Controllers, "controller", "controllers")
      .Str(" (")
      .Dec(T.Bound)
      .Str(" bound), ")
      .Counted(T.Active, "active namespace", "active namespaces")
      .Str(", ")
      .Counted(T.Records, "record", "records")
      .Str(": ")
      .Dec(T.PassThru)
      .Str(" held by the pass-thru service, ")
      .Dec(T.Security)
      .Str(" by the security service, ")
      .Dec(T.Both)
      .Str(" by both, ")
      .Dec(T.None)
      .Str(" by none; ")
      .Dec(T.Tagged)
      .Str(" tagged ready; ")
      .Counted(T.NoRecord, "namespace", "namespaces")
      .Str(" without a record")
      .Emit();
}

template <typename Visit>
VOID ForEachController(EFI_HANDLE DriverImage, Visit&& Fn) {
  (VOID) ForEachHandleWith(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, [&](EFI_HANDLE Controller) {
    ControllerView View;
    if (!EFI_ERROR(InspectController(Controller, DriverImage, View))) {
      Fn(View);
    }
    ReleaseController(View);
  });
}

// Field-by-field comparison of one record with the firmware's own view.
class RecordCheck {
 public:
  RecordCheck(const ControllerView& View, const RecordEntry& Entry) : View(View), Entry(Entry), Failures(0) {
    Line.Str("NVMEREC check record=").Ptr(Entry.Handle).Str(" nsid=").Dec(Entry.Record->NamespaceId);
  }
  VOID Expect(bool Good, const char* Field) {
    if (!Good) {
      Line.Str(Failures == 0 ? " result=mismatch fields=" : ",").Str(Field);
      ++Failures;
    }
  }
  UINTN Finish() {
    if (Failures == 0) {
      Line.Str(" result=ok");
    }
    Line.Emit();
    return Failures;
  }
  const ControllerView& View;
  const RecordEntry& Entry;

 private:
  TextLine Line;
  UINTN Failures;
};

bool BytesZero(const UINT8* Bytes, UINTN Length) {
  for (UINTN I = 0; I < Length; ++I) {
    if (Bytes[I] != 0) {
      return false;
    }
  }
  return true;
}

// The model-name entry the record should carry: Model Number widened byte
// for byte, trailing spaces cut, the first character always kept.
bool NameMatches(const CHAR16* Name, const UINT8* Identify) {
  CHAR16 Expected[NVME_MODEL_NAME_CHARS];
  for (UINTN I = 0; I < NVME_IDCTRL_MN_LENGTH; ++I) {
    Expected[I] = Identify[NVME_IDCTRL_MN_OFFSET + I];
  }
  Expected[NVME_IDCTRL_MN_LENGTH] = 0;
  for (UINTN I = NVME_IDCTRL_MN_LENGTH - 1; I >= 1 && Expected[I] == u' '; --I) {
    Expected[I] = 0;
  }
  for (UINTN I = 0; I < NVME_MODEL_NAME_CHARS; ++I) {
    if (Name[I] != Expected[I]) {
      return false;
    }
  }
  return true;
}

UINTN CheckRecord(const ControllerView& View, const RecordEntry& Entry, EFI_HANDLE DriverImage) {
  RecordCheck C(View, Entry);
  const NVME_DEVICE_RECORD* R = Entry.Record;
  const UINT8* Bytes = reinterpret_cast<const UINT8*>(R);
  bool HaveIdentify = !EFI_ERROR(View.IdentifyStatus);

  bool SignatureGood = true;
  for (UINTN I = 0; I < 4; ++I) {
    SignatureGood = SignatureGood && Bytes[I] == NVME_DEVICE_RECORD_SIGNATURE[I];
  }
  C.Expect(SignatureGood, "signature");
  C.Expect(R->PciIo == View.PciIo, "pciio");
  C.Expect(R->NvmePassThru == View.PassThru, "passthru");
  C.Expect(HaveIdentify && R->AdminCommandSupport == ReadLe16(View.Identify + NVME_IDCTRL_OACS_OFFSET), "oacs");
  C.Expect(BytesZero(Bytes + 30, 24), "reserved30");
  C.Expect(BytesZero(Bytes + 83, 8), "reserved83");
  C.Expect(View.Yielded.Contains(R->NamespaceId), "nsid");
  C.Expect(R->Initialized == 1, "initialized");
  C.Expect(R->ControllerHandle == View.Handle, "controller");
  C.Expect(R->ChildHandle == Entry.Handle, "child");
  C.Expect(IsChildOf(View.Handle, Entry.Handle, DriverImage), "child-open");

  const EFI_UNICODE_STRING_TABLE* Names = R->ControllerNameTable;
  bool TableGood = Names != nullptr && Names[0].Language != nullptr && Names[0].UnicodeString != nullptr &&
                   Names[1].Language == nullptr && Names[1].UnicodeString == nullptr;
  C.Expect(TableGood, "name-table");
  if (TableGood) {
    bool LanguageGood = true;
    for (UINTN I = 0; I < sizeof(NVME_NAME_LANGUAGE); ++I) {
      LanguageGood = LanguageGood && Names[0].Language[I] == NVME_NAME_LANGUAGE[I];
    }
    C.Expect(LanguageGood, "language");
    C.Expect(HaveIdentify && NameMatches(Names[0].UnicodeString, View.Identify), "model");
  }

  // Who holds it decides what StorageSecurity must be: the pass-thru path
  // never fills it; the security path always carries the namespace's own.
  const char* Held = Holder(Entry.Handle);
  bool Ready = HasProtocol(Entry.Handle, DEVICE_RECORD_READY_PROTOCOL_GUID);
  C.Expect(Ready == !StringsEqual(Held, "none"), "ready-tag");
  if (StringsEqual(Held, "passthru")) {
    C.Expect(R->StorageSecurity == nullptr, "ssc");
  } else {
    VOID* Expected = ExpectedSecurityInterface(View.Handle, R->NamespaceId);
    C.Expect(Expected != nullptr && R->StorageSecurity == Expected, "ssc");
  }
  return C.Finish();
}

}  // namespace

VOID ListRecords(EFI_HANDLE DriverImage, bool EveryRow) {
  ListTotals Totals = {};
  TextLine().Str("NVMEREC driver image=").Ptr(DriverImage).Str(" loaded=").Str(DriverImage ? "yes" : "no").Emit();
  ForEachController(DriverImage, [&](ControllerView& View) {
    EmitControllerLines(View);
    RecordArray Records;
    if (!Records.Load(View.Handle)) {
      TextLine().Str("NVMEREC error what=out-of-resources").Emit();
      return;
    }
    EmitTable(View, Records, EveryRow);
    for (UINTN I = 0; I < Records.Count; ++I) {
      EmitRecordLine(View, Records.Entries[I]);
    }
    // Reasons are the driver's own walk retold, so only while it manages
    // the controller; otherwise the controller line says why not.
    UINT64 NoRecord = View.Managed ? EmitNoRecordReasons(View, Records) : 0;
    EmitSummary(View.Handle, DriverImage);
    AddToTotals(Totals, View, Records, NoRecord);
  });
  EmitTotals(Totals);
}

CheckResult CheckRecords(EFI_HANDLE DriverImage) {
  UINTN Mismatches = 0;
  UINTN Checked = 0;
  UINTN Bindable = 0;  // controllers the driver manages or a connect would bind
  UINTN Unbindable = 0;
  EFI_HANDLE FirstUnbindable = nullptr;
  UnboundWhy FirstWhy = {};
  ForEachController(DriverImage, [&](ControllerView& View) {
    bool CanBind = View.Managed || !AnyReason(View.Why);
    Bindable += CanBind ? 1 : 0;
    if (!CanBind && Unbindable++ == 0) {
      FirstUnbindable = View.Handle;
      FirstWhy = View.Why;
    }
    RecordArray Records;
    if (!Records.Load(View.Handle)) {
      ++Mismatches;
      return;
    }
    if (EFI_ERROR(View.IdentifyStatus)) {
      TextLine().Str("NVMEREC check controller=").Ptr(View.Handle).Str(" result=mismatch fields=identify").Emit();
      ++Mismatches;
    }
    for (UINTN I = 0; I < Records.Count; ++I) {
      Mismatches += CheckRecord(View, Records.Entries[I], DriverImage);
      // One record per namespace: a second one for the same ID is a fault.
      if (I > 0 && Records.Entries[I].Record->NamespaceId == Records.Entries[I - 1].Record->NamespaceId) {
        TextLine()
            .Str("NVMEREC check record=")
            .Ptr(Records.Entries[I].Handle)
            .Str(" result=mismatch fields=duplicate")
            .Emit();
        ++Mismatches;
      }
    }
    Checked += Records.Count;
    ControllerCounts Counts = CountController(View.Handle, DriverImage);
    if (Counts.StaleOpens != 0 || (Records.Count > 0 && !View.Managed)) {
      TextLine()
          .Str("NVMEREC check controller=")
          .Ptr(View.Handle)
          .Str(" result=mismatch fields=")
          .Str(Counts.StaleOpens != 0 ? "stale-opens" : "unmanaged-records")
          .Emit();
      ++Mismatches;
    }
  });
  // Nothing compared is no pass: with a controller the driver could bind,
  // no record means it was never connected, or its Start published none.
  // And nothing to compare because the driver can bind no controller at all
  // (the prerequisite missing, every controller excluded, ...) is no pass
  // either: a platform gate on check must not pass a driver that binds nothing.
  bool NoRecords = Checked == 0 && Bindable != 0;
  bool NotBound = Checked == 0 && Bindable == 0 && Unbindable != 0;
  bool Pass = Mismatches == 0 && !NoRecords && !NotBound;
  TextLine Verdict;
  Verdict.Str("NVMEREC verdict result=")
      .Str(Pass ? "pass" : "fail")
      .Str(" records=")
      .Dec(Checked)
      .Str(" mismatches=")
      .Dec(Mismatches);
  if (!Pass) {
    Verdict.Str(" why=").Str(Mismatches != 0 ? "mismatches" : NoRecords ? "no-records" : "not-bound");
  }
  Verdict.Emit();
  if (Mismatches == 0 && NotBound) {
    TextLine Line;
    Line.Str("NVMEREC error verb=check what=not-bound controller=")
        .Ptr(FirstUnbindable)
        .Str(" status=")
        .Status(EFI_UNSUPPORTED);
    AppendWhyKeys(Line, FirstWhy, false).Emit();
    TextLine Human;
    Human.Str("Check FAILED: the record driver can bind none of ")
        .Counted(Unbindable, "controller", "controllers")
        .Str(", so there is no record to compare; controller ")
        .Ptr(FirstUnbindable)
        .Str(": ");
    AppendWhyText(Human, FirstWhy, false).Emit();
  } else if (Mismatches == 0 && NoRecords) {
    TextLine()
        .Str("Check FAILED: no record to compare on ")
        .Counted(Bindable, "controller", "controllers")
        .Str(" the driver binds or could bind (connect; list says why a namespace got none)")
        .Emit();
  } else {
    TextLine()
        .Str(Pass ? "Check passed: " : "Check FAILED: ")
        .Counted(Checked, "record", "records")
        .Str(" compared with the controller's Identify data, ")
        .Counted(Mismatches, "mismatch", "mismatches")
        .Emit();
  }
  return {Checked, Mismatches, NoRecords, NotBound};
}

StepView ReportStep(const char* Verb, const char* CountKey, UINT64 Count, EFI_STATUS Status, EFI_HANDLE Controller,
                    EFI_HANDLE DriverImage) {
  ControllerCounts Counts = CountController(Controller, DriverImage);
  bool HasPassThru = HasProtocol(Controller, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID);
  bool Managed = HasPassThru && OpenedByDriver(Controller, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, DriverImage);
  // Records and tags anywhere in the system, not only on the controller's
  // children: after the controller was stopped under a Start, nothing that
  // Start published may be left over, child or not.
  UINT64 AllRecords = 0;
  UINT64 AllTagged = 0;
  (VOID) ForEachHandleWith(&NVME_DEVICE_RECORD_PROTOCOL_GUID, [&](EFI_HANDLE) { ++AllRecords; });
  (VOID) ForEachHandleWith(&DEVICE_RECORD_READY_PROTOCOL_GUID, [&](EFI_HANDLE) { ++AllTagged; });
  TextLine Line;
  Line.Str("NVMEREC step verb=")
      .Str(Verb)
      .Char(' ')
      .Str(CountKey)
      .Char('=')
      .Dec(Count)
      .Str(" controller=")
      .Ptr(Controller)
      .Str(" status=")
      .Status(Status);
  AppendCounts(Line, Counts)
      .Str(" managed=")
      .Str(Managed ? "yes" : "no")
      .Str(" passthru=")
      .Str(HasPassThru ? "yes" : "no")
      .Str(" all-records=")
      .Dec(AllRecords)
      .Str(" all-tagged=")
      .Dec(AllTagged);
  AppendServiceCounters(Line);
  if (!Managed) {
    // After a connect an empty set of reasons means Start gave it up.
    bool AfterConnect = StringsEqual(Verb, "connect") || StringsEqual(Verb, "connect-all") ||
                        StringsEqual(Verb, "conform-connect") || StringsEqual(Verb, "conform-reconnect");
    AppendWhyKeys(Line, ExplainUnbound(Controller, DriverImage), AfterConnect);
  }
  Line.Emit();
  return {Status, Managed, HasPassThru, Counts.Records};
}
