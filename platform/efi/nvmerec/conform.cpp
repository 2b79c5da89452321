// SPDX-License-Identifier: BSD-2-Clause-Patent
// nvmerec conform: the storage services' side of the record contract, read
// from the live handle database, for integrators to run against their own
// services. The driver offers each record to the pass-thru service first
// (StorageSecurity null) and, when that one does not take it, to the
// security service with the namespace's Storage Security Command interface;
// it tags a record ready only when a service took it. So a record's
// StorageSecurity says which service was asked last, and its ready tag
// whether that service took it:
//   - a tagged record carries exactly that service's claim marker;
//   - an untagged (refused) record carries no claim marker;
//   - after DisconnectController of the driver, none of its children, claim
//     markers, ready tags or open entries is left.
// The controller is left bound as it was found: a controller the driver did
// not manage is connected for the check and disconnected after it.
#include "platform/efi/nvmerec/nvmerec.h"

namespace {

constexpr UINTN kMaxChildren = 1024;

enum FaultKind : UINT8 {
  FaultNoClaim,
  FaultWrongClaim,
  FaultClaimOnRefused,
  FaultUntagged,
  FaultNotBound,
  FaultDisconnectFailed,
  FaultStillBound,
  FaultClaimLeft,
  FaultRecordLeft,
  FaultTagLeft,
  FaultChildLeft,
  FaultOpenLeft,
  FaultReconnectFailed,
  kFaultKinds
};

struct FaultInfo {
  const char* Key;
  const char* Text;
};
constexpr FaultInfo kFaults[kFaultKinds] = {
    {"no-claim", "a record tagged ready carries no claim marker of the service that took it"},
    {"wrong-claim", "a record carries the claim marker of a service that does not hold it"},
    {"claim-on-refused", "a refused record (no ready tag) carries a claim marker"},
    {"untagged", "the pass-thru service took a record (it stayed published) but it has no ready tag"},
    {"not-bound", "the driver does not bind the controller, so nothing could be checked"},
    {"disconnect-failed", "DisconnectController of the driver failed"},
    {"still-bound", "the driver still holds the pass-thru protocol after DisconnectController"},
    {"claim-left", "a claim marker stayed on a child handle after the disconnect (UnregisterDevice left it)"},
    {"record-left", "a record protocol stayed installed after the disconnect"},
    {"tag-left", "a ready tag stayed installed after the disconnect"},
    {"child-left", "a child handle of the driver's outlived the disconnect"},
    {"open-left", "the driver still has an open entry on the controller after the disconnect"},
    {"reconnect-failed", "the driver did not bind the controller again when it was reconnected"},
};

// One child the driver published, remembered across the disconnect.
struct Published {
  EFI_HANDLE Handle;
  UINT32 NamespaceId;
};

class Conformance {
 public:
  Conformance(EFI_HANDLE Controller, EFI_HANDLE DriverImage) : Controller(Controller), DriverImage(DriverImage) {
    for (UINTN& C : Counts) {
      C = 0;
    }
  }

  UINTN Faults() const {
    UINTN Sum = 0;
    for (UINTN C : Counts) {
      Sum += C;
    }
    return Sum;
  }
  UINTN Count(FaultKind Kind) const { return Counts[Kind]; }

  // A fault line: the kind, where, and what it is about. Extra is appended
  // as it stands (" key=value...").
  TextLine& Fault(FaultKind Kind, const char* Phase, EFI_HANDLE Handle, UINT64 NamespaceId) {
    ++Counts[Kind];
    Line.Str("NVMEREC conform-fault controller=")
        .Ptr(Controller)
        .Str(" phase=")
        .Str(Phase)
        .Str(" fault=")
        .Str(kFaults[Kind].Key);
    if (Handle != nullptr) {
      Line.Str(" handle=").Ptr(Handle);
    }
    if (NamespaceId != 0) {
      Line.Str(" nsid=").Dec(NamespaceId);
    }
    return Line;
  }

  // Phase 1: every record child as the services left it.
  UINTN CheckPublished(Published* Out, UINTN Max) {
    EFI_HANDLE Children[kMaxChildren];
    UINTN Count = CollectChildren(Controller, Children, nullptr, kMaxChildren);
    UINTN Found = 0;
    UINTN Accepted = 0;
    UINTN Refused = 0;
    for (UINTN I = 0; I < Count && Found < Max; ++I) {
      VOID* Interface = nullptr;
      if (EFI_ERROR(SupportBootServices->HandleProtocol(Children[I], &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Interface))) {
        continue;
      }
      const auto* Record = static_cast<const NVME_DEVICE_RECORD*>(Interface);
      UINT32 NamespaceId = Record->NamespaceId;
      EFI_HANDLE Child = Children[I];
      Out[Found++] = {Child, NamespaceId};
      bool Tagged = HasProtocol(Child, DEVICE_RECORD_READY_PROTOCOL_GUID);
      bool PassThruClaim = HasProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID);
      bool SecurityClaim = HasProtocol(Child, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID);
      // The service the record was offered to last.
      bool SecurityPath = Record->StorageSecurity != nullptr;
      const char* Asked = SecurityPath ? "security" : "passthru";
      bool OwnClaim = SecurityPath ? SecurityClaim : PassThruClaim;
      bool OtherClaim = SecurityPath ? PassThruClaim : SecurityClaim;
      if (Tagged) {
        ++Accepted;
        if (!OwnClaim) {
          Fault(FaultNoClaim, "published", Child, NamespaceId).Str(" service=").Str(Asked).Emit();
        }
        if (OtherClaim) {
          Fault(FaultWrongClaim, "published", Child, NamespaceId)
              .Str(" claim=")
              .Str(SecurityPath ? "passthru" : "security")
              .Str(" service=")
              .Str(Asked)
              .Emit();
        }
        continue;
      }
      ++Refused;
      if (PassThruClaim || SecurityClaim) {
        Fault(FaultClaimOnRefused, "published", Child, NamespaceId)
            .Str(" claim=")
            .Str(Holder(Child))
            .Str(" service=")
            .Str(Asked)
            .Emit();
      }
      if (!SecurityPath) {
        // Only a record the pass-thru service took stays published on that path.
        Fault(FaultUntagged, "published", Child, NamespaceId).Str(" service=passthru").Emit();
      }
    }
    TextLine()
        .Str("NVMEREC conform-phase controller=")
        .Ptr(Controller)
        .Str(" phase=published records=")
        .Dec(Found)
        .Str(" accepted=")
        .Dec(Accepted)
        .Str(" refused=")
        .Dec(Refused)
        .Str(" faults=")
        .Dec(Faults())
        .Emit();
    return Found;
  }

  // Phase 2: after DisconnectController, nothing of the driver's is left.
  VOID CheckWithdrawn(const Published* Children, UINTN Count) {
    UINTN Before = Faults();
    UINTN Left = 0;
    for (UINTN I = 0; I < Count; ++I) {
      EFI_HANDLE Child = Children[I].Handle;
      if (!HandleExists(Child)) {
        continue;
      }
      ++Left;
      bool Record = HasProtocol(Child, NVME_DEVICE_RECORD_PROTOCOL_GUID);
      bool Tag = HasProtocol(Child, DEVICE_RECORD_READY_PROTOCOL_GUID);
      const char* Claim = Holder(Child);
      bool Claimed = !StringsEqual(Claim, "none");
      // The handle outlives the disconnect because something is still on
      // it; the most telling of those names the fault.
      FaultKind Kind = Claimed ? FaultClaimLeft : Record ? FaultRecordLeft : Tag ? FaultTagLeft : FaultChildLeft;
      TextLine& L = Fault(Kind, "withdrawn", Child, Children[I].NamespaceId).Str(" carries=");
      bool Any = false;
      auto Carry = [&](bool Present, const char* What) {
        if (Present) {
          L.Str(Any ? "," : "").Str(What);
          Any = true;
        }
      };
      Carry(Record, "record");
      Carry(Tag, "ready-tag");
      Carry(HasProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID), "passthru-claim");
      Carry(HasProtocol(Child, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID), "security-claim");
      Carry(!Any, "other");
      if (Claimed) {
        L.Str(" claim=").Str(Claim);
      }
      L.Emit();
    }
    // A record naming this controller on a handle that was no child of it.
    (VOID) ForEachHandleWith(&NVME_DEVICE_RECORD_PROTOCOL_GUID, [&](EFI_HANDLE Handle) {
      VOID* Interface = nullptr;
      if (EFI_ERROR(SupportBootServices->HandleProtocol(Handle, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Interface)) ||
          static_cast<NVME_DEVICE_RECORD*>(Interface)->ControllerHandle != Controller) {
        return;
      }
      for (UINTN I = 0; I < Count; ++I) {
        if (Children[I].Handle == Handle) {
          return;  // reported above
        }
      }
      Fault(FaultRecordLeft, "withdrawn", Handle, static_cast<NVME_DEVICE_RECORD*>(Interface)->NamespaceId)
          .Str(" carries=record")
          .Emit();
    });
    struct Named {
      const EFI_GUID* Guid;
      const char* Name;
    };
    const Named Protocols[] = {{&EFI_PCI_IO_PROTOCOL_GUID, "pci-io"},
                               {&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, "passthru"},
                               {&EFI_DEVICE_PATH_PROTOCOL_GUID, "device-path"}};
    for (const Named& P : Protocols) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
      UINTN Entered = 0;
      if (EFI_ERROR(SupportBootServices->OpenProtocolInformation(Controller, P.Guid, &Entries, &Entered))) {
        continue;
      }
      for (UINTN I = 0; I < Entered; ++I) {
        if (Entries[I].AgentHandle == DriverImage) {
          Fault(FaultOpenLeft, "withdrawn", Entries[I].ControllerHandle, 0)
              .Str(" protocol=")
              .Str(P.Name)
              .Str(" attributes=")
              .Hex(Entries[I].Attributes)
              .Emit();
        }
      }
      (VOID) SupportBootServices->FreePool(Entries);
    }
    TextLine()
        .Str("NVMEREC conform-phase controller=")
        .Ptr(Controller)
        .Str(" phase=withdrawn children-left=")
        .Dec(Left)
        .Str(" faults=")
        .Dec(Faults() - Before)
        .Emit();
  }

  // The human account: one line for each kind of fault found.
  VOID EmitKinds(TextLine& Keys) const {
    bool Any = false;
    for (UINTN K = 0; K < kFaultKinds; ++K) {
      if (Counts[K] == 0) {
        continue;
      }
      Keys.Str(Any ? "," : "").Str(kFaults[K].Key).Char(':').Dec(Counts[K]);
      Any = true;
    }
    if (!Any) {
      Keys.Str("none");
    }
  }

  VOID EmitHumanKinds() const {
    for (UINTN K = 0; K < kFaultKinds; ++K) {
      if (Counts[K] != 0) {
        TextLine().Str("  FAULT ").Str(kFaults[K].Key).Str(" (").Dec(Counts[K]).Str("x): ").Str(kFaults[K].Text).Emit();
      }
    }
  }

  EFI_HANDLE Controller;
  EFI_HANDLE DriverImage;

 private:
  UINTN Counts[kFaultKinds];
  TextLine Line;
};

}  // namespace

UINTN ConformController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, bool& Bound) {
  Conformance C(Controller, DriverImage);
  TextLine().Str("Conformance of the storage services on controller ").Ptr(Controller).Emit();
  bool WasBound = OpenedByDriver(Controller, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, DriverImage);
  Bound = true;
  if (!WasBound) {
    StepView Up = ReportStep("conform-connect", "cycle", 0, ConnectRecordDriver(Controller, DriverImage), Controller,
                             DriverImage);
    if (!Up.Managed) {
      Bound = false;
      AppendWhyKeys(C.Fault(FaultNotBound, "connect", nullptr, 0), ExplainUnbound(Controller, DriverImage), true)
          .Emit();
      TextLine Human;
      AppendWhyText(Human.Str("  not bound: "), ExplainUnbound(Controller, DriverImage), true).Emit();
    }
  }
  UINTN PublishedCount = 0;
  VOID* Buffer = nullptr;
  if (Bound) {
    if (EFI_ERROR(SupportBootServices->AllocatePool(EfiBootServicesData, kMaxChildren * sizeof(Published), &Buffer))) {
      TextLine().Str("NVMEREC error verb=conform what=out-of-resources").Emit();
      return 1;
    }
    auto* Children = static_cast<Published*>(Buffer);
    PublishedCount = C.CheckPublished(Children, kMaxChildren);
    StepView Down = ReportStep("conform-disconnect", "cycle", 0,
                               DisconnectRecordDriver(Controller, DriverImage, nullptr), Controller, DriverImage);
    if (EFI_ERROR(Down.Status)) {
      C.Fault(FaultDisconnectFailed, "withdrawn", nullptr, 0).Str(" status=").Status(Down.Status).Emit();
    }
    if (Down.Managed) {
      C.Fault(FaultStillBound, "withdrawn", nullptr, 0).Emit();
    }
    C.CheckWithdrawn(Children, PublishedCount);
    (VOID) SupportBootServices->FreePool(Buffer);
    if (WasBound) {
      StepView Again = ReportStep("conform-reconnect", "cycle", 0, ConnectRecordDriver(Controller, DriverImage),
                                  Controller, DriverImage);
      if (!Again.Managed) {
        AppendWhyKeys(C.Fault(FaultReconnectFailed, "reconnect", nullptr, 0), ExplainUnbound(Controller, DriverImage),
                      true)
            .Emit();
      }
    }
  }
  TextLine Verdict;
  Verdict.Str("NVMEREC conform-controller controller=")
      .Ptr(Controller)
      .Str(" result=")
      .Str(C.Faults() == 0 ? "pass" : "fail")
      .Str(" records=")
      .Dec(PublishedCount)
      .Str(" faults=")
      .Dec(C.Faults())
      .Str(" kinds=");
  C.EmitKinds(Verdict);
  Verdict.Emit();
  C.EmitHumanKinds();
  return C.Faults();
}

VOID EmitFaultKinds() {
  // Help's lines stay within 79 columns.
  constexpr UINTN kWidth = 79;
  constexpr UINTN kIndent = 8;
  TextLine Line;
  Line.Str("  fault=: conform's kinds (its FAULT summary lines say each in words):");
  Line.Emit();
  TextLine Kinds;
  UINTN Column = kIndent;
  Kinds.Pad(kIndent);
  for (UINTN I = 0; I < kFaultKinds; ++I) {
    UINTN Length = 0;
    while (kFaults[I].Key[Length] != '\0') {
      ++Length;
    }
    bool Last = I + 1 == kFaultKinds;
    if (Column + Length + 1 > kWidth) {
      Kinds.Emit();
      Kinds = TextLine();
      Kinds.Pad(kIndent);
      Column = kIndent;
    }
    Kinds.Str(kFaults[I].Key).Str(Last ? "" : ",");
    Column += Length + 1;
    if (!Last) {
      Kinds.Char(' ');
      ++Column;
    }
  }
  Kinds.Emit();
}
