// SPDX-License-Identifier: BSD-2-Clause-Patent
// nvmerec tree: one NVMe controller as the handle database holds it now.
// The controller handle with its pass-thru protocol, PCI I/O and device
// path, each with the agents that opened it and how; then its children (the
// handles that opened its PCI I/O or pass-thru protocol by child
// controller): the record driver's, each with its record's namespace, ready
// tag and claim marker; the SATA children with their Storage Security
// Command protocol; and any other driver's.
#include "platform/efi/nvmerec/nvmerec.h"

namespace {

constexpr UINTN kMaxChildren = 1024;
constexpr UINTN kMaxGroups = 16;

struct AttributeName {
  UINT32 Bit;
  const char* Name;
};
constexpr AttributeName kAttributeNames[] = {
    {EFI_OPEN_PROTOCOL_BY_DRIVER, "by-driver"},          {EFI_OPEN_PROTOCOL_EXCLUSIVE, "exclusive"},
    {EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, "by-child"}, {EFI_OPEN_PROTOCOL_GET_PROTOCOL, "get-protocol"},
    {EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, "by-handle"}, {EFI_OPEN_PROTOCOL_TEST_PROTOCOL, "test"},
};

TextLine& AppendAttributes(TextLine& Line, UINT32 Attributes) {
  bool Any = false;
  for (const AttributeName& A : kAttributeNames) {
    if ((Attributes & A.Bit) != 0) {
      Line.Str(Any ? "+" : "").Str(A.Name);
      Any = true;
    }
  }
  return Any ? Line : Line.Hex(Attributes);
}

TextLine& AppendAgent(TextLine& Line, EFI_HANDLE Agent, EFI_HANDLE DriverImage) {
  Line.Ptr(Agent).Char(' ');
  AppendAgentName(Line, Agent);
  return Agent == DriverImage ? Line.Str(" (the record driver)") : Line;
}

// One protocol on the controller handle and its open entries, one line per
// agent and way of opening, with how many entries that is.
VOID EmitProtocol(EFI_HANDLE Controller, const EFI_GUID& Guid, const char* Name, EFI_HANDLE DriverImage, UINTN& Lines) {
  VOID* Interface = nullptr;
  TextLine Head;
  if (EFI_ERROR(SupportBootServices->HandleProtocol(Controller, &Guid, &Interface))) {
    Head.Str("|- ").Str(Name).Str(": not installed").Emit();
    ++Lines;
    return;
  }
  Head.Str("|- ").Str(Name).Char(' ').Ptr(Interface);
  if (GuidEquals(Guid, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID)) {
    const auto* PassThru = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*>(Interface);
    if (PassThru->Mode != nullptr) {
      Head.Str(" (IoAlign ")
          .Dec(PassThru->Mode->IoAlign)
          .Str(", attributes ")
          .Hex(PassThru->Mode->Attributes)
          .Char(')');
    }
  } else if (GuidEquals(Guid, EFI_DEVICE_PATH_PROTOCOL_GUID)) {
    AppendDevicePath(Head.Char(' '), static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Interface));
  }
  Head.Emit();
  ++Lines;

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(SupportBootServices->OpenProtocolInformation(Controller, &Guid, &Entries, &Count))) {
    TextLine().Str("|  `- (open entries unknown)").Emit();
    ++Lines;
    return;
  }
  struct Group {
    EFI_HANDLE Agent;
    UINT32 Attributes;
    EFI_HANDLE FirstController;
    UINTN Entries;
  };
  Group Groups[kMaxGroups];
  UINTN GroupCount = 0;
  UINTN Overflow = 0;
  for (UINTN I = 0; I < Count; ++I) {
    UINTN G = 0;
    while (G < GroupCount &&
           (Groups[G].Agent != Entries[I].AgentHandle || Groups[G].Attributes != Entries[I].Attributes)) {
      ++G;
    }
    if (G == GroupCount) {
      if (GroupCount == kMaxGroups) {
        ++Overflow;
        continue;
      }
      Groups[GroupCount++] = {Entries[I].AgentHandle, Entries[I].Attributes, Entries[I].ControllerHandle, 0};
    }
    ++Groups[G].Entries;
  }
  (VOID) SupportBootServices->FreePool(Entries);
  if (GroupCount == 0) {
    TextLine().Str("|  `- (no open entries)").Emit();
    ++Lines;
  }
  for (UINTN G = 0; G < GroupCount; ++G) {
    TextLine L;
    L.Str(G + 1 == GroupCount && Overflow == 0 ? "|  `- " : "|  |- ");
    AppendAttributes(L, Groups[G].Attributes);
    if (Groups[G].Entries > 1) {
      L.Str(" x").Dec(Groups[G].Entries);
    }
    AppendAgent(L.Str(" by "), Groups[G].Agent, DriverImage);
    if (Groups[G].Entries == 1 && Groups[G].FirstController != nullptr && Groups[G].FirstController != Controller) {
      L.Str(" for ").Ptr(Groups[G].FirstController);
    }
    L.Emit();
    ++Lines;
  }
  if (Overflow != 0) {
    TextLine().Str("|  `- ... ").Counted(Overflow, "more entry", "more entries").Emit();
    ++Lines;
  }
}

struct RecordChild {
  EFI_HANDLE Handle;
  UINT32 NamespaceId;
  bool Active;
  bool Tagged;
  const char* Claim;
  VOID* Security;  // the record's Storage Security Command interface
};

bool AlikeInactive(const RecordChild& A, const RecordChild& B) {
  return !A.Active && !B.Active && A.Tagged == B.Tagged && StringsEqual(A.Claim, B.Claim) && A.Security == nullptr &&
         B.Security == nullptr;
}

VOID EmitRecordChild(const RecordChild& C) {
  TextLine L;
  L.Str("|- record child ")
      .Ptr(C.Handle)
      .Str("  namespace ")
      .Dec(C.NamespaceId)
      .Str(C.Active ? " (active)" : " (inactive)")
      .Str("  ready tag: ")
      .Str(C.Tagged ? "yes" : "no")
      .Str("  claim: ")
      .Str(C.Claim)
      .Str("  ssc: ");
  if (C.Security == nullptr) {
    L.Char('-');
  } else {
    INT32 Port = -1;
    EFI_HANDLE Sata = FindStorageSecurityChild(C.Security, Port);
    L.Ptr(C.Security).Str(" of ").Ptr(Sata);
  }
  L.Emit();
}

}  // namespace

VOID EmitTree(EFI_HANDLE Controller, EFI_HANDLE DriverImage, bool EveryChild) {
  ControllerView View;
  bool Inspected = !EFI_ERROR(InspectController(Controller, DriverImage, View));
  EFI_HANDLE* Children = nullptr;
  RecordChild* Records = nullptr;
  VOID* Buffer = nullptr;
  if (EFI_ERROR(SupportBootServices->AllocatePool(
          EfiBootServicesData, kMaxChildren * (sizeof(EFI_HANDLE) * 2 + sizeof(RecordChild)), &Buffer))) {
    TextLine().Str("NVMEREC error verb=tree what=out-of-resources").Emit();
    ReleaseController(View);
    return;
  }
  Children = static_cast<EFI_HANDLE*>(Buffer);
  EFI_HANDLE* Agents = Children + kMaxChildren;
  Records = reinterpret_cast<RecordChild*>(Agents + kMaxChildren);
  UINTN ChildCount = CollectChildren(Controller, Children, Agents, kMaxChildren);

  // Record children, sorted by namespace ID as the driver published them.
  UINTN RecordCount = 0;
  UINTN SataCount = 0;
  for (UINTN I = 0; I < ChildCount; ++I) {
    VOID* Interface = nullptr;
    if (!EFI_ERROR(SupportBootServices->HandleProtocol(Children[I], &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Interface))) {
      const auto* R = static_cast<const NVME_DEVICE_RECORD*>(Interface);
      UINT32 Id = R->NamespaceId;
      RecordChild C = {Children[I],
                       Id,
                       Inspected && View.Active.Contains(Id),
                       HasProtocol(Children[I], DEVICE_RECORD_READY_PROTOCOL_GUID),
                       Holder(Children[I]),
                       R->StorageSecurity};
      UINTN J = RecordCount++;
      for (; J > 0 && Records[J - 1].NamespaceId > Id; --J) {
        Records[J] = Records[J - 1];
      }
      Records[J] = C;
    }
  }

  TextLine Begin;
  Begin.Str("NVMEREC tree-begin controller=")
      .Ptr(Controller)
      .Str(" children=")
      .Dec(ChildCount)
      .Str(" records=")
      .Dec(RecordCount)
      .Str(" managed=")
      .Str(Inspected && View.Managed ? "yes" : "no");
  Begin.Emit();
  UINTN Lines = 0;
  VOID* Path = nullptr;
  TextLine Head;
  Head.Str("NVMe controller ").Ptr(Controller).Str("  ");
  if (EFI_ERROR(SupportBootServices->HandleProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path))) {
    Head.Str("(no device path)");
  } else {
    AppendDevicePath(Head, static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path));
  }
  Head.Emit();
  ++Lines;
  EmitProtocol(Controller, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, "NVM Express pass-thru", DriverImage, Lines);
  EmitProtocol(Controller, EFI_PCI_IO_PROTOCOL_GUID, "PCI I/O", DriverImage, Lines);
  EmitProtocol(Controller, EFI_DEVICE_PATH_PROTOCOL_GUID, "device path", DriverImage, Lines);

  for (UINTN I = 0; I < RecordCount;) {
    UINTN RunEnd = I + 1;
    while (!EveryChild && RunEnd < RecordCount && AlikeInactive(Records[I], Records[RunEnd])) {
      ++RunEnd;
    }
    EmitRecordChild(Records[I]);
    ++Lines;
    if (RunEnd - I > 2) {
      TextLine()
          .Str("|- ... ")
          .Dec(RunEnd - I - 1)
          .Str(" more record children alike: namespaces ")
          .Dec(Records[I + 1].NamespaceId)
          .Char('-')
          .Dec(Records[RunEnd - 1].NamespaceId)
          .Str(" (inactive)  ready tag: ")
          .Str(Records[I].Tagged ? "yes" : "no")
          .Str("  claim: ")
          .Str(Records[I].Claim)
          .Emit();
      ++Lines;
      I = RunEnd;
    } else {
      ++I;
    }
  }

  // SATA children, then every other child.
  for (int Pass = 0; Pass < 2; ++Pass) {
    for (UINTN I = 0; I < ChildCount; ++I) {
      if (HasProtocol(Children[I], NVME_DEVICE_RECORD_PROTOCOL_GUID)) {
        continue;
      }
      VOID* ChildPath = nullptr;
      bool HasPath =
          !EFI_ERROR(SupportBootServices->HandleProtocol(Children[I], &EFI_DEVICE_PATH_PROTOCOL_GUID, &ChildPath));
      const SATA_DEVICE_PATH* Sata =
          HasPath ? FindSataNodeIn(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(ChildPath)) : nullptr;
      if ((Pass == 0) != (Sata != nullptr)) {
        continue;
      }
      TextLine L;
      if (Sata != nullptr) {
        ++SataCount;
        VOID* Security = nullptr;
        bool HasSecurity = !EFI_ERROR(
            SupportBootServices->HandleProtocol(Children[I], &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID, &Security));
        L.Str("|- SATA child ")
            .Ptr(Children[I])
            .Str("  port ")
            .Dec(Sata->HBAPortNumber)
            .Str(" (namespace ")
            .Dec(BitLength(Sata->HBAPortNumber))
            .Str(")  Storage Security Command: ");
        if (HasSecurity) {
          L.Ptr(Security);
        } else {
          L.Str("none");
        }
        AppendDevicePath(L.Str("  "), static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(ChildPath));
      } else {
        L.Str("|- other child ").Ptr(Children[I]).Str("  ");
        if (HasPath) {
          AppendDevicePath(L, static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(ChildPath));
        } else {
          L.Str("(no device path)");
        }
        if (!HandleExists(Children[I])) {
          L.Str("  (a dead handle: a stale open entry)");
        }
        AppendAgent(L.Str("  of "), Agents[I], DriverImage);
      }
      L.Emit();
      ++Lines;
    }
  }
  if (ChildCount == 0) {
    TextLine().Str("`- (no children)").Emit();
    ++Lines;
  }
  TextLine()
      .Str("NVMEREC tree-end controller=")
      .Ptr(Controller)
      .Str(" lines=")
      .Dec(Lines)
      .Str(" sata=")
      .Dec(SataCount)
      .Emit();
  (VOID) SupportBootServices->FreePool(Buffer);
  ReleaseController(View);
}
