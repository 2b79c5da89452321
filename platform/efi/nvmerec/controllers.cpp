// SPDX-License-Identifier: BSD-2-Clause-Patent
// What nvmerec learns from the firmware on its own: the record driver's
// image, each controller's binding state, and the controller's Identify data
// and namespaces, fetched through the pass-thru protocol by the tool itself.
#include "nvme/identify.h"
#include "platform/efi/lib/component_name.h"
#include "platform/efi/nvmerec/nvmerec.h"
#include "uefi/driver_binding.h"

namespace {

constexpr char kDriverFileName[] = "nvmerecorddxe.efi";
constexpr UINT8 kMediaFilePathSubType = 0x04;
constexpr UINT8 kMediaFvFileSubType = 0x06;  // a file of a firmware volume, named by its file GUID
// The driver's FILE_GUID (NvmeRecordDxe.inf): its file's name when the DXE
// dispatcher starts it from a firmware volume.
constexpr EFI_GUID kDriverFileGuid = {0xD92A296A, 0xEBEC, 0x48C8, {0x80, 0xDA, 0xE0, 0xF9, 0xAF, 0x9E, 0xAF, 0x71}};
constexpr UINTN kMaxNamespaceWalk = 1u << 16;  // a walk that never ends is reported, not followed
constexpr UINTN kActiveListEntries = NVME_IDENTIFY_DATA_SIZE / sizeof(UINT32);

char Lower(CHAR16 C) { return C >= u'A' && C <= u'Z' ? static_cast<char>(C - u'A' + 'a') : static_cast<char>(C); }

// True when a file-path node of Path names a file ending in kDriverFileName,
// or a firmware-volume file node names the driver's file GUID.
bool PathNamesDriver(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  constexpr UINTN NameLength = sizeof(kDriverFileName) - 1;
  while (Node != nullptr && !IsEndOfEntirePath(Node)) {
    UINT16 Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return false;
    }
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == kMediaFvFileSubType &&
        Length == sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID)) {
      EFI_GUID Name;
      SupportBootServices->CopyMem(&Name, reinterpret_cast<const UINT8*>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                                   sizeof(Name));
      if (GuidEquals(Name, kDriverFileGuid)) {
        return true;
      }
    }
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == kMediaFilePathSubType) {
      const UINT8* Text = reinterpret_cast<const UINT8*>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
      UINTN Chars = (Length - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / 2;
      while (Chars > 0 && (Text[(Chars - 1) * 2] | Text[(Chars - 1) * 2 + 1]) == 0) {
        --Chars;  // the name's NUL
      }
      if (Chars >= NameLength) {
        bool Same = true;
        for (UINTN I = 0; I < NameLength && Same; ++I) {
          const UINT8* Unit = Text + (Chars - NameLength + I) * 2;
          Same = Unit[1] == 0 && Lower(Unit[0]) == kDriverFileName[I];
        }
        if (Same) {
          return true;
        }
      }
    }
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + Length);
  }
  return false;
}

EFI_STATUS AllocatePage(UINT8*& Page) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Status = SupportBootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Address);
  Page = EFI_ERROR(Status) ? nullptr : reinterpret_cast<UINT8*>(Address);
  if (Page != nullptr) {
    SupportBootServices->SetMem(Page, NVME_IDENTIFY_DATA_SIZE, 0);
  }
  return Status;
}

// Identify with the given CNS into a page-aligned 4096-byte buffer.
EFI_STATUS SendIdentify(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru, UINT32 NamespaceId, UINT32 Cns, UINT8* Page) {
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet;
  EFI_NVM_EXPRESS_COMMAND Command;
  EFI_NVM_EXPRESS_COMPLETION Completion;
  SupportBootServices->SetMem(&Packet, sizeof(Packet), 0);
  SupportBootServices->SetMem(&Command, sizeof(Command), 0);
  SupportBootServices->SetMem(&Completion, sizeof(Completion), 0);
  Command.Cdw0.Value = NvmeCdw0(NVME_ADMIN_IDENTIFY_OPCODE, 0);
  Command.Flags = CDW10_VALID;
  Command.Nsid = NamespaceId;
  Command.Cdw10 = Cns;
  Packet.CommandTimeout = NVME_IDENTIFY_TIMEOUT_100NS;
  Packet.TransferBuffer = Page;
  Packet.TransferLength = NVME_IDENTIFY_DATA_SIZE;
  Packet.QueueType = NVME_ADMIN_QUEUE;
  Packet.NvmeCmd = &Command;
  Packet.NvmeCompletion = &Completion;
  return PassThru->PassThru(PassThru, NamespaceId, &Packet, nullptr);
}

VOID WalkNamespaces(ControllerView& View) {
  View.Yielded.Clear();
  UINT32 NamespaceId = 0xFFFFFFFF;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Steps = 0; Steps < kMaxNamespaceWalk; ++Steps) {
    Status = View.PassThru->GetNextNamespace(View.PassThru, &NamespaceId);
    if (EFI_ERROR(Status)) {
      break;
    }
    View.Yielded.Add(NamespaceId);
  }
  View.YieldStatus = Status;
}

VOID ReadActiveNamespaces(ControllerView& View) {
  View.Active.Clear();
  UINT8* Page = nullptr;
  View.ActiveStatus = AllocatePage(Page);
  if (EFI_ERROR(View.ActiveStatus)) {
    return;
  }
  // NSID 0 asks for every active ID above 0, ascending, zero-terminated.
  View.ActiveStatus = SendIdentify(View.PassThru, 0, NVME_IDENTIFY_CNS_ACTIVE_NAMESPACE_LIST, Page);
  for (UINTN I = 0; !EFI_ERROR(View.ActiveStatus) && I < kActiveListEntries; ++I) {
    UINT32 Id = ReadLe32(Page + I * sizeof(UINT32));
    if (Id == 0) {
      break;
    }
    View.Active.Add(Id);
  }
  (VOID) SupportBootServices->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Page), 1);
}

// The head of the PCI I/O protocol, up to its configuration-space access:
// only Pci.Read is called, and only to read the class code.
enum PciIoWidth : UINT32 { PciIoWidthUint8 = 0, PciIoWidthUint16 = 1, PciIoWidthUint32 = 2 };
struct PciIoHead;
using PciIoConfigRead = EFI_STATUS(EFIAPI*)(PciIoHead* This, PciIoWidth Width, UINT32 Offset, UINTN Count,
                                            VOID* Buffer);
struct PciIoHead {
  VOID* PollMem;
  VOID* PollIo;
  VOID* MemRead;
  VOID* MemWrite;
  VOID* IoRead;
  VOID* IoWrite;
  PciIoConfigRead PciRead;
  VOID* PciWrite;
};
static_assert(offsetof(PciIoHead, PciRead) == 48);

// Configuration space: revision ID at 08h, then the class code (programming
// interface, subclass, base class) in the three bytes above it.
constexpr UINT32 kPciRevisionClassOffset = 0x08;
constexpr UINT32 kNvmeClassCode = 0x010802;  // mass storage, non-volatile memory, NVM Express

}  // namespace

bool IsNvmePciFunction(EFI_HANDLE Handle) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(SupportBootServices->HandleProtocol(Handle, &EFI_PCI_IO_PROTOCOL_GUID, &Interface))) {
    return false;
  }
  auto* PciIo = static_cast<PciIoHead*>(Interface);
  UINT32 RevisionClass = 0;
  return !EFI_ERROR(PciIo->PciRead(PciIo, PciIoWidthUint32, kPciRevisionClassOffset, 1, &RevisionClass)) &&
         (RevisionClass >> 8) == kNvmeClassCode;
}

UINT16 ReadLe16(const UINT8* Bytes) { return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8)); }
UINT32 ReadLe32(const UINT8* Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) | (static_cast<UINT32>(Bytes[2]) << 16) |
         (static_cast<UINT32>(Bytes[3]) << 24);
}

bool OpenedByDriver(EFI_HANDLE Controller, const EFI_GUID& Protocol, EFI_HANDLE Agent) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  if (Agent == nullptr ||
      EFI_ERROR(SupportBootServices->OpenProtocolInformation(Controller, &Protocol, &Entries, &Count))) {
    return false;
  }
  bool Found = false;
  for (UINTN I = 0; I < Count; ++I) {
    Found = Found || (Entries[I].AgentHandle == Agent && (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0);
  }
  (VOID) SupportBootServices->FreePool(Entries);
  return Found;
}

VOID IdRanges::Clear() {
  Count = 0;
  Overflow = false;
}

VOID IdRanges::Add(UINT32 Id) {
  if (Count > 0 && Last[Count - 1] + 1 == Id) {
    Last[Count - 1] = Id;
  } else if (Count < kMaxRanges) {
    First[Count] = Id;
    Last[Count] = Id;
    ++Count;
  } else {
    Overflow = true;
  }
}

bool IdRanges::Contains(UINT32 Id) const {
  for (UINTN I = 0; I < Count; ++I) {
    if (Id >= First[I] && Id <= Last[I]) {
      return true;
    }
  }
  return false;
}

UINT64 IdRanges::Total() const {
  UINT64 Sum = 0;
  for (UINTN I = 0; I < Count; ++I) {
    Sum += static_cast<UINT64>(Last[I]) - First[I] + 1;
  }
  return Sum;
}

TextLine& AppendRanges(TextLine& Line, const IdRanges& Ids) {
  if (Ids.Count == 0) {
    return Line.Str("none");
  }
  for (UINTN I = 0; I < Ids.Count; ++I) {
    if (I > 0) {
      Line.Char(',');
    }
    Line.Dec(Ids.First[I]);
    if (Ids.Last[I] != Ids.First[I]) {
      Line.Char('-').Dec(Ids.Last[I]);
    }
  }
  return Ids.Overflow ? Line.Str(",...") : Line;
}

EFI_HANDLE FindDriverImage() {
  EFI_HANDLE Agent = nullptr;
  (VOID) FirstHandleWith(&EFI_DRIVER_BINDING_PROTOCOL_GUID, [&](EFI_HANDLE, VOID* Interface) {
    auto* Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(Interface);
    VOID* Image = nullptr;
    if (EFI_ERROR(SupportBootServices->HandleProtocol(Binding->ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Image)) ||
        !PathNamesDriver(static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Image)->FilePath)) {
      return false;
    }
    // The binding's own handle is the agent of every open the driver makes.
    Agent = Binding->DriverBindingHandle;
    return true;
  });
  return Agent;
}

// The record driver is tried first: ConnectController tries the listed
// drivers before any other. OVMF then goes on to every other driver as well,
// so a controller whose host controller driver was stopped under the record
// driver's Start has it started again by the same call.
EFI_STATUS ConnectRecordDriver(EFI_HANDLE Controller, EFI_HANDLE DriverImage) {
  EFI_HANDLE Drivers[2] = {DriverImage, nullptr};
  return SupportBootServices->ConnectController(Controller, Drivers, nullptr, 0);
}

// Only the record driver is disconnected; the NVMe host controller driver
// keeps the controller and its pass-thru protocol.
EFI_STATUS DisconnectRecordDriver(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child) {
  return SupportBootServices->DisconnectController(Controller, DriverImage, Child);
}

EFI_STATUS InspectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, ControllerView& View) {
  View.Handle = Controller;
  View.Identify = nullptr;
  View.Active.Clear();
  View.Yielded.Clear();
  VOID* PassThru = nullptr;
  EFI_STATUS Status =
      SupportBootServices->HandleProtocol(Controller, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &PassThru);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  View.PassThru = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*>(PassThru);
  View.PciIo = nullptr;
  (VOID) SupportBootServices->HandleProtocol(Controller, &EFI_PCI_IO_PROTOCOL_GUID, &View.PciIo);  // null if absent
  View.Managed = OpenedByDriver(Controller, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, DriverImage);
  View.Excluded = HasProtocol(Controller, CONTROLLER_EXCLUSION_PROTOCOL_GUID);
  View.Why = ExplainUnbound(Controller, DriverImage);

  View.IdentifyStatus = AllocatePage(View.Identify);
  if (!EFI_ERROR(View.IdentifyStatus)) {
    View.IdentifyStatus = SendIdentify(View.PassThru, 0, NVME_IDENTIFY_CNS_CONTROLLER, View.Identify);
  }
  ReadActiveNamespaces(View);
  WalkNamespaces(View);
  return EFI_SUCCESS;
}

VOID ReleaseController(ControllerView& View) {
  if (View.Identify != nullptr) {
    (VOID) SupportBootServices->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(View.Identify), 1);
    View.Identify = nullptr;
  }
}

bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID& Guid) {
  VOID* Interface = nullptr;
  return !EFI_ERROR(SupportBootServices->HandleProtocol(Handle, &Guid, &Interface));
}

bool HandleAlive(EFI_HANDLE Handle, const EFI_HANDLE* All, UINTN Count) {
  for (UINTN I = 0; I < Count; ++I) {
    if (All[I] == Handle) {
      return true;
    }
  }
  return false;
}

bool IsChildOf(EFI_HANDLE Controller, EFI_HANDLE Child, EFI_HANDLE Agent) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(
          SupportBootServices->OpenProtocolInformation(Controller, &EFI_PCI_IO_PROTOCOL_GUID, &Entries, &Count))) {
    return false;
  }
  bool Found = false;
  for (UINTN I = 0; I < Count; ++I) {
    Found = Found || (Entries[I].ControllerHandle == Child && (Agent == nullptr || Entries[I].AgentHandle == Agent) &&
                      (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0);
  }
  (VOID) SupportBootServices->FreePool(Entries);
  return Found;
}

ControllerCounts CountController(EFI_HANDLE Controller, EFI_HANDLE DriverImage) {
  ControllerCounts Counts = {0, 0, 0, 0};
  EFI_HANDLE* All = nullptr;
  UINTN AllCount = 0;
  if (EFI_ERROR(HandlesWith(nullptr, All, AllCount))) {
    return Counts;
  }
  Counts.Handles = AllCount;

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  if (!EFI_ERROR(
          SupportBootServices->OpenProtocolInformation(Controller, &EFI_PCI_IO_PROTOCOL_GUID, &Entries, &Count))) {
    for (UINTN I = 0; I < Count; ++I) {
      if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) {
        continue;
      }
      EFI_HANDLE Child = Entries[I].ControllerHandle;
      if (!HandleAlive(Child, All, AllCount)) {
        ++Counts.StaleOpens;
      } else if (HasProtocol(Child, NVME_DEVICE_RECORD_PROTOCOL_GUID)) {
        ++Counts.Records;
        Counts.Tagged += HasProtocol(Child, DEVICE_RECORD_READY_PROTOCOL_GUID) ? 1 : 0;
      } else if (DriverImage != nullptr && Entries[I].AgentHandle == DriverImage) {
        ++Counts.StaleOpens;  // a driver child that lost its record but not its open
      }
    }
    (VOID) SupportBootServices->FreePool(Entries);
  }
  (VOID) SupportBootServices->FreePool(All);
  return Counts;
}

bool ServiceInstalled(const EFI_GUID& Guid) {
  VOID* Interface = nullptr;
  return !EFI_ERROR(SupportBootServices->LocateProtocol(&Guid, nullptr, &Interface));
}

STANDIN_STORAGE_SERVICE* LocateStandinService(const EFI_GUID& Guid) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(SupportBootServices->LocateProtocol(&Guid, nullptr, &Interface))) {
    return nullptr;
  }
  auto* Service = static_cast<STANDIN_STORAGE_SERVICE*>(Interface);
  return Service->Signature == STANDIN_SERVICE_SIGNATURE ? Service : nullptr;
}

TextLine& AppendCounts(TextLine& Line, const ControllerCounts& Counts) {
  return Line.Str(" records=")
      .Dec(Counts.Records)
      .Str(" tagged=")
      .Dec(Counts.Tagged)
      .Str(" handles=")
      .Dec(Counts.Handles)
      .Str(" stale-opens=")
      .Dec(Counts.StaleOpens);
}

TextLine& AppendServiceCounters(TextLine& Line) {
  struct Named {
    const char* Prefix;
    const EFI_GUID* Guid;
  };
  const Named Services[] = {{"pt", &PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID},
                            {"sec", &SECURITY_DEVICE_SERVICE_PROTOCOL_GUID}};
  for (const Named& S : Services) {
    STANDIN_STORAGE_SERVICE* Service = LocateStandinService(*S.Guid);
    if (Service == nullptr) {
      // Only the stand-ins count their calls; a platform's own service (the
      // reference one, say) is there all the same.
      Line.Char(' ').Str(S.Prefix).Str(ServiceInstalled(*S.Guid) ? "=installed" : "=absent");
      continue;
    }
    Line.Char(' ').Str(S.Prefix).Str("-reg=").Dec(Service->Registers);
    Line.Char(' ').Str(S.Prefix).Str("-acc=").Dec(Service->Accepted);
    Line.Char(' ').Str(S.Prefix).Str("-unreg=").Dec(Service->Unregisters);
    Line.Char(' ').Str(S.Prefix).Str("-held=").Dec(Service->Held);
    Line.Char(' ').Str(S.Prefix).Str("-bad=").Dec(Service->BadCalls);
  }
  return Line;
}

bool HandleExists(EFI_HANDLE Handle) {
  EFI_HANDLE* All = nullptr;
  UINTN Count = 0;
  if (Handle == nullptr || EFI_ERROR(HandlesWith(nullptr, All, Count))) {
    return false;
  }
  bool Alive = HandleAlive(Handle, All, Count);
  if (All != nullptr) {
    (VOID) SupportBootServices->FreePool(All);
  }
  return Alive;
}

UnboundWhy ExplainUnbound(EFI_HANDLE Controller, EFI_HANDLE DriverImage) {
  UnboundWhy Why = {DriverImage == nullptr, false, false, false, nullptr};
  VOID* Prerequisite = nullptr;
  Why.PrerequisiteMissing =
      EFI_ERROR(SupportBootServices->LocateProtocol(&PREREQUISITE_PROTOCOL_GUID, nullptr, &Prerequisite));
  Why.Excluded = HasProtocol(Controller, CONTROLLER_EXCLUSION_PROTOCOL_GUID);
  Why.NoPassThru = !HasProtocol(Controller, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID);
  // A BY_DRIVER open is exclusive to one agent: while another holds it, the
  // record driver's own BY_DRIVER test open in Supported is refused.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  if (!Why.NoPassThru && !EFI_ERROR(SupportBootServices->OpenProtocolInformation(
                             Controller, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &Entries, &Count))) {
    for (UINTN I = 0; I < Count && Why.HeldBy == nullptr; ++I) {
      if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
          (DriverImage == nullptr || Entries[I].AgentHandle != DriverImage)) {
        Why.HeldBy = Entries[I].AgentHandle;
      }
    }
    (VOID) SupportBootServices->FreePool(Entries);
  }
  return Why;
}

namespace {

struct WhyName {
  bool UnboundWhy::*Flag;
  const char* Key;
  const char* Text;
};
constexpr WhyName kWhyNames[] = {
    {&UnboundWhy::DriverNotLoaded, "driver-not-loaded",
     "the record driver is not loaded (no driver binding of its image)"},
    {&UnboundWhy::NoPassThru, "no-passthru", "the controller carries no NVMe pass-thru protocol"},
    {&UnboundWhy::PrerequisiteMissing, "prerequisite-missing", "the prerequisite protocol is not installed"},
    {&UnboundWhy::Excluded, "excluded", "the controller carries the exclusion protocol"},
};

}  // namespace

bool AnyReason(const UnboundWhy& Why) {
  for (const WhyName& N : kWhyNames) {
    if (Why.*N.Flag) {
      return true;
    }
  }
  return Why.HeldBy != nullptr;
}

TextLine& AppendWhyKeys(TextLine& Line, const UnboundWhy& Why, bool AfterConnect) {
  Line.Str(" why=");
  if (!AnyReason(Why)) {
    return Line.Str(AfterConnect ? "start-declined" : "not-connected");
  }
  bool First = true;
  for (const WhyName& N : kWhyNames) {
    if (Why.*N.Flag) {
      Line.Str(First ? "" : ",").Str(N.Key);
      First = false;
    }
  }
  if (Why.HeldBy != nullptr) {
    Line.Str(First ? "" : ",").Str("passthru-held").Str(" held-by=").Ptr(Why.HeldBy);
  }
  return Line;
}

TextLine& AppendWhyText(TextLine& Line, const UnboundWhy& Why, bool AfterConnect) {
  if (!AnyReason(Why)) {
    return Line.Str(AfterConnect ? "the driver's Start did not keep the controller"
                                 : "not connected (the driver would take it: nvmerec connect)");
  }
  bool First = true;
  for (const WhyName& N : kWhyNames) {
    if (Why.*N.Flag) {
      Line.Str(First ? "" : "; ").Str(N.Text);
      First = false;
    }
  }
  if (Why.HeldBy != nullptr) {
    Line.Str(First ? "" : "; ").Str("the pass-thru protocol is held BY_DRIVER by ").Ptr(Why.HeldBy).Str(" (");
    AppendAgentName(Line, Why.HeldBy).Str(")");
  }
  return Line;
}

namespace {

constexpr UINT8 kAcpiDpSubType = 0x01;
constexpr UINT8 kMediaFirmwareFileSubType = 0x06;
// EISA IDs of the PCI and PCI Express root bridges ("PNP0A03", "PNP0A08").
constexpr UINT32 kPciRootHid = 0x0A0341D0;
constexpr UINT32 kPcieRootHid = 0x0A0841D0;

UINT64 ReadLe(const UINT8* Bytes, UINTN Length) {
  UINT64 Value = 0;
  for (UINTN I = Length; I > 0; --I) {
    Value = (Value << 8) | Bytes[I - 1];
  }
  return Value;
}

VOID AppendGuidBytes(TextLine& Line, const UINT8* Bytes) {
  EFI_GUID Guid;
  SupportBootServices->CopyMem(&Guid, const_cast<UINT8*>(Bytes), sizeof(Guid));
  Line.Guid(Guid);
}

// The text of a file-path node, byte by byte (it need not be aligned).
VOID AppendFileNodeText(TextLine& Line, const UINT8* Text, UINTN Chars) {
  for (UINTN I = 0; I < Chars; ++I) {
    UINT16 Unit = static_cast<UINT16>(Text[I * 2] | (Text[I * 2 + 1] << 8));
    if (Unit == 0) {
      break;
    }
    Line.Char(Unit >= 0x20 && Unit <= 0x7E ? static_cast<char>(Unit) : '?');
  }
}

}  // namespace

TextLine& AppendDevicePath(TextLine& Line, const EFI_DEVICE_PATH_PROTOCOL* Node) {
  if (Node == nullptr) {
    return Line.Str("(none)");
  }
  bool First = true;
  for (UINTN Nodes = 0; !IsEndOfEntirePath(Node) && Nodes < 32; ++Nodes) {
    UINT16 Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return Line.Str(First ? "" : "/").Str("(malformed node)");
    }
    const UINT8* Body = reinterpret_cast<const UINT8*>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    UINTN BodyLength = Length - sizeof(EFI_DEVICE_PATH_PROTOCOL);
    Line.Str(First ? "" : "/");
    First = false;
    if (Node->Type == ACPI_DEVICE_PATH && Node->SubType == kAcpiDpSubType && BodyLength >= 8 &&
        (ReadLe(Body, 4) == kPciRootHid || ReadLe(Body, 4) == kPcieRootHid)) {
      Line.Str("PciRoot(").Hex(ReadLe(Body + 4, 4)).Char(')');
    } else if (Node->Type == HARDWARE_DEVICE_PATH && Node->SubType == HW_PCI_DP && BodyLength >= 2) {
      Line.Str("Pci(").Hex(Body[1]).Char(',').Hex(Body[0]).Char(')');  // device, then function
    } else if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_SATA_DP && BodyLength >= 6) {
      Line.Str("Sata(")
          .Hex(ReadLe(Body, 2))
          .Char(',')
          .Hex(ReadLe(Body + 2, 2))
          .Char(',')
          .Hex(ReadLe(Body + 4, 2))
          .Char(')');
    } else if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_NVME_NAMESPACE_DP && BodyLength >= 12) {
      Line.Str("NVMe(").Hex(ReadLe(Body, 4)).Char(',').Hex(ReadLe(Body + 4, 8), 16).Char(')');
    } else if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == kMediaFilePathSubType) {
      AppendFileNodeText(Line, Body, BodyLength / 2);
    } else if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == kMediaFirmwareFileSubType && BodyLength >= 16) {
      Line.Str("FvFile(");
      AppendGuidBytes(Line, Body);
      Line.Char(')');
    } else {
      Line.Str("Path(").Dec(Node->Type).Char(',').Dec(Node->SubType).Char(',').Dec(Length).Char(')');
    }
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + Length);
  }
  return Line;
}

namespace {

constexpr UINTN kMaxDriverNameChars = 64;
constexpr UINTN kMaxLanguageChars = 15;

// The first language of a SupportedLanguages list: up to the first ';' for
// Component Name 2's RFC 4646 tags, the first three letters for the older
// protocol's ISO 639-2 codes.
VOID FirstLanguage(const CHAR8* Supported, bool Rfc4646, CHAR8 (&Out)[kMaxLanguageChars + 1]) {
  UINTN Length = 0;
  UINTN Max = Rfc4646 ? kMaxLanguageChars : 3;
  while (Supported != nullptr && Length < Max && Supported[Length] != '\0' && Supported[Length] != ';') {
    Out[Length] = Supported[Length];
    ++Length;
  }
  Out[Length] = '\0';
}

// Asks Names for its driver name in Preferred, then in its first supported
// language. Both Component Name protocols have this layout.
template <typename NameProtocol>
const CHAR16* DriverNameFrom(NameProtocol* Names, const char* Preferred, bool Rfc4646) {
  CHAR8 Language[kMaxLanguageChars + 1] = {};
  for (UINTN I = 0; I < kMaxLanguageChars && Preferred[I] != '\0'; ++I) {
    Language[I] = Preferred[I];
    Language[I + 1] = '\0';
  }
  CHAR16* Name = nullptr;
  if (!EFI_ERROR(Names->GetDriverName(Names, Language, &Name)) && Name != nullptr && Name[0] != 0) {
    return Name;
  }
  FirstLanguage(Names->SupportedLanguages, Rfc4646, Language);
  Name = nullptr;
  if (Language[0] != '\0' && !EFI_ERROR(Names->GetDriverName(Names, Language, &Name)) && Name != nullptr &&
      Name[0] != 0) {
    return Name;
  }
  return nullptr;
}

// The name the driver on Handle gives itself: Component Name 2 in English,
// else the older Component Name; null when neither names it.
const CHAR16* ComponentDriverName(EFI_HANDLE Handle) {
  VOID* Interface = nullptr;
  const CHAR16* Name = nullptr;
  if (!EFI_ERROR(SupportBootServices->HandleProtocol(Handle, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &Interface))) {
    Name = DriverNameFrom(static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(Interface), "en", true);
  }
  if (Name == nullptr &&
      !EFI_ERROR(SupportBootServices->HandleProtocol(Handle, &EFI_COMPONENT_NAME_PROTOCOL_GUID, &Interface))) {
    Name = DriverNameFrom(static_cast<EFI_COMPONENT_NAME_PROTOCOL*>(Interface), "eng", false);
  }
  return Name;
}

}  // namespace

TextLine& AppendAgentName(TextLine& Line, EFI_HANDLE Agent) {
  VOID* Interface = nullptr;
  EFI_HANDLE Image = Agent;
  // A driver names itself on the handle of its driver binding, which is the
  // agent of every open it makes.
  if (Agent != nullptr) {
    if (const CHAR16* Name = ComponentDriverName(Agent)) {
      return Line.Char('"').Str16(Name, kMaxDriverNameChars).Char('"');
    }
  }
  // An agent is a driver binding's handle, usually its image handle; a
  // binding on a handle of its own names its image.
  if (EFI_ERROR(SupportBootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface)) &&
      !EFI_ERROR(SupportBootServices->HandleProtocol(Agent, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &Interface))) {
    Image = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(Interface)->ImageHandle;
  }
  if (EFI_ERROR(SupportBootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface))) {
    return Line.Str("?");
  }
  const EFI_DEVICE_PATH_PROTOCOL* Node = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface)->FilePath;
  const EFI_DEVICE_PATH_PROTOCOL* Last = nullptr;
  for (UINTN Nodes = 0; Node != nullptr && !IsEndOfEntirePath(Node) && Nodes < 32; ++Nodes) {
    UINT16 Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      break;
    }
    if (Node->Type == MEDIA_DEVICE_PATH &&
        (Node->SubType == kMediaFilePathSubType || Node->SubType == kMediaFirmwareFileSubType)) {
      Last = Node;
    }
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + Length);
  }
  if (Last == nullptr) {
    return Line.Str("?");
  }
  const UINT8* Body = reinterpret_cast<const UINT8*>(Last) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  UINTN BodyLength = DevicePathNodeLength(Last) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  if (Last->SubType == kMediaFirmwareFileSubType) {
    if (BodyLength < 16) {
      return Line.Str("?");
    }
    Line.Str("FvFile(");
    AppendGuidBytes(Line, Body);
    return Line.Char(')');
  }
  // Only the file's own name, after its last backslash.
  UINTN Chars = BodyLength / 2;
  UINTN Start = 0;
  for (UINTN I = 0; I < Chars; ++I) {
    if (Body[I * 2] == '\\' && Body[I * 2 + 1] == 0) {
      Start = I + 1;
    }
  }
  AppendFileNodeText(Line, Body + Start * 2, Chars - Start);
  return Line;
}

UINTN CollectChildren(EFI_HANDLE Controller, EFI_HANDLE* Out, EFI_HANDLE* Agents, UINTN Max) {
  UINTN Found = 0;
  const EFI_GUID* Parents[] = {&EFI_PCI_IO_PROTOCOL_GUID, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID};
  for (const EFI_GUID* Parent : Parents) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
    UINTN Count = 0;
    if (EFI_ERROR(SupportBootServices->OpenProtocolInformation(Controller, Parent, &Entries, &Count))) {
      continue;
    }
    for (UINTN I = 0; I < Count && Found < Max; ++I) {
      if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) {
        continue;
      }
      bool Seen = false;
      for (UINTN J = 0; J < Found && !Seen; ++J) {
        Seen = Out[J] == Entries[I].ControllerHandle;
      }
      if (!Seen) {
        if (Agents != nullptr) {
          Agents[Found] = Entries[I].AgentHandle;
        }
        Out[Found++] = Entries[I].ControllerHandle;
      }
    }
    (VOID) SupportBootServices->FreePool(Entries);
  }
  return Found;
}
