// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware scenario table run on the host firmware model. Each row of
// scenarios.rows builds the platform the QEMU suite boots (the same stand-ins
// in the same modes, the same SATA ports, a controller that answers as
// QEMU's does under OVMF's NVMe driver), does what the row's nvmerec line
// does, and is judged by the same rules as scenarios.py judges the boot. A
// row that passes in OVMF and fails here shows where the model and OVMF part.
//
//   host_rows_test ROWS_FILE [ROW]   run every row, or the named one
#include <algorithm>
#include <bit>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nvme/identify.h"
#include "peers/identify_data.h"
#include "peers/nvme_host_driver.h"
#include "peers/ready_listener.h"
#include "scenario_rows.h"
#include "support/platform_fixture.h"

namespace {

using rows::ScenarioRow;
using support::Platform;

// What QEMU's emulated controller reports, and what OVMF's NVMe driver makes
// of it: NN is 256 however many namespaces are attached, GetNextNamespace
// yields every ID up to NN, and Identify Controller answers the same for each.
constexpr UINT32 kQemuNamespaceCount = 256;

peers::IdentifyData QemuIdentifyData(const std::string& Serial) {
  return peers::MakeIdentifyData({.VendorId = 0x1B36,
                                  .Serial = Serial,
                                  .Model = "QEMU NVMe Ctrl",
                                  .Oacs = 0x010A,
                                  .NamespaceCount = kQemuNamespaceCount});
}

support::Service ServiceMode(const std::string& Mode) {
  if (Mode == "accept") return support::Service::Accepting;
  if (Mode == "refuse") return support::Service::Refusing;
  return support::Service::Absent;
}

UINT16 LittleEndian16(const UINT8* Bytes) { return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8)); }

std::string AsciiField(const UINT8* Field, size_t Length) {
  while (Length > 0 && (Field[Length - 1] == ' ' || Field[Length - 1] == 0)) --Length;
  return std::string(reinterpret_cast<const char*>(Field), Length);
}

// --- What nvmerec learns on its own, through the pass-thru protocol ---------

struct ControllerView {
  EFI_STATUS IdentifyStatus = EFI_NOT_READY;
  alignas(64) peers::IdentifyData Identify{};  // the controller's IoAlign is met
  EFI_STATUS YieldEnd = EFI_NOT_READY;
  std::set<UINT32> Yielded;
};

EFI_STATUS IdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru, peers::IdentifyData& Page) {
  EFI_NVM_EXPRESS_COMMAND Command{};
  EFI_NVM_EXPRESS_COMPLETION Completion{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet{};
  Command.Cdw0.Value = NvmeCdw0(NVME_ADMIN_IDENTIFY_OPCODE, 0);
  Command.Flags = CDW10_VALID;
  Command.Cdw10 = NVME_IDENTIFY_CNS_CONTROLLER;
  Packet.CommandTimeout = NVME_IDENTIFY_TIMEOUT_100NS;
  Packet.TransferBuffer = Page.data();
  Packet.TransferLength = NVME_IDENTIFY_DATA_SIZE;
  Packet.QueueType = NVME_ADMIN_QUEUE;
  Packet.NvmeCmd = &Command;
  Packet.NvmeCompletion = &Completion;
  return PassThru->PassThru(PassThru, 0, &Packet, nullptr);
}

ControllerView InspectController(Platform& P) {
  ControllerView View;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru = P.Nvme->PassThru();
  View.IdentifyStatus = IdentifyController(PassThru, View.Identify);
  UINT32 NamespaceId = 0xFFFFFFFF;
  for (size_t Steps = 0; Steps < (1u << 16); ++Steps) {  // a walk that never ends is reported, not followed
    View.YieldEnd = PassThru->GetNextNamespace(PassThru, &NamespaceId);
    if (EFI_ERROR(View.YieldEnd)) break;
    View.Yielded.insert(NamespaceId);
  }
  return View;
}

// The counters nvmerec reads from the installed services, by its names.
using Counters = std::map<std::string, size_t>;

Counters ServiceCounters(const Platform& P) {
  Counters Out;
  const std::pair<const char*, const peers::StorageService*> Services[] = {{"pt", P.PassThruService.get()},
                                                                           {"sec", P.SecurityService.get()}};
  for (const auto& [Prefix, Service] : Services) {
    if (Service->Handle() == nullptr) continue;  // never installed: nvmerec shows it absent
    std::string Name = Prefix;
    Out[Name + "-reg"] = Service->RegisterCalls();
    Out[Name + "-acc"] = Service->Accepted();
    Out[Name + "-unreg"] = Service->UnregisterCalls();
    Out[Name + "-held"] = Service->Held().size();
    Out[Name + "-bad"] = Service->Violations().size();
  }
  return Out;
}

// One nvmerec step line: the status of the call and the counts after it.
struct Step {
  std::string Where;
  EFI_STATUS Status = EFI_SUCCESS;
  size_t Records = 0;
  size_t Tagged = 0;
  size_t Handles = 0;
  size_t StaleOpens = 0;
  bool Managed = false;
  bool PassThru = false;  // the controller carries a pass-thru protocol
  size_t AllRecords = 0;  // record handles anywhere, child or not
  size_t AllTagged = 0;   // ready-tagged handles anywhere
  Counters Services;
};

// As nvmerec counts: over the by-child opens of the controller's PCI I/O, a
// live child with a record, or a stale open (a dead child, or a driver child
// without its record).
Step TakeStep(const Platform& P, std::string Where, EFI_STATUS Status) {
  Step S;
  S.Where = std::move(Where);
  S.Status = Status;
  S.Handles = P.Fw.HandleCount();
  for (const host::OpenEntry& E : P.Fw.OpenEntries(P.Controller(), EFI_PCI_IO_PROTOCOL_GUID)) {
    if ((E.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) continue;
    if (!P.Fw.HandleExists(E.Controller)) {
      ++S.StaleOpens;
    } else if (P.Fw.HasProtocol(E.Controller, NVME_DEVICE_RECORD_PROTOCOL_GUID)) {
      ++S.Records;
      S.Tagged += P.Fw.HasProtocol(E.Controller, DEVICE_RECORD_READY_PROTOCOL_GUID) ? 1 : 0;
    } else if (E.Agent == P.DriverImage) {
      ++S.StaleOpens;
    }
  }
  S.Managed = P.PassThruOpenByDriver();
  S.PassThru = P.Fw.HasProtocol(P.Controller(), EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID);
  S.AllRecords = P.Fw.HandlesWith(NVME_DEVICE_RECORD_PROTOCOL_GUID).size();
  S.AllTagged = P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).size();
  S.Services = ServiceCounters(P);
  return S;
}

// nvmerec's listener line: what the listener was handed, beside every
// record handle there is now.
struct ListenerView {
  size_t Notified = 0;
  size_t Handles = 0;
  size_t Disconnects = 0;
  EFI_STATUS DisconnectStatus = EFI_NOT_STARTED;
  EFI_HANDLE Disconnected = nullptr;
  bool PassThruAfter = false;
  size_t Records = 0;
  size_t PerRecordMin = 0;
  size_t PerRecordMax = 0;
  size_t Foreign = 0;      // handles it was handed that carry no record now
  size_t NotifyCalls = 0;  // times its notify function ran
};

ListenerView ViewListener(const Platform& P, const peers::ReadyListener& L) {
  ListenerView V{L.Notified(),
                 L.Handles(),
                 L.Disconnects(),
                 L.DisconnectStatus(),
                 L.DisconnectedController(),
                 L.PassThruAfterDisconnect()};
  for (EFI_HANDLE Record : P.Fw.HandlesWith(NVME_DEVICE_RECORD_PROTOCOL_GUID)) {
    size_t Times = L.TimesNotified(Record);
    V.PerRecordMin = V.Records == 0 ? Times : std::min(V.PerRecordMin, Times);
    V.PerRecordMax = std::max(V.PerRecordMax, Times);
    ++V.Records;
  }
  for (EFI_HANDLE Seen : L.SeenHandles()) {
    V.Foreign += P.Fw.HasProtocol(Seen, NVME_DEVICE_RECORD_PROTOCOL_GUID) ? 0 : 1;
  }
  V.NotifyCalls = L.NotifyCalls();
  return V;
}

// One nvmerec record line.
struct RecordView {
  EFI_HANDLE Handle = nullptr;
  EFI_HANDLE Agent = nullptr;  // of the by-child open that makes it a child
  NVME_DEVICE_RECORD* Record = nullptr;
  UINT32 NamespaceId = 0;
  std::string Holder;
  bool Ready = false;
  std::optional<UINT16> SscPort;  // the SATA child whose interface the record carries
};

std::string HolderOf(const Platform& P, EFI_HANDLE Child) {
  bool PassThru = P.Fw.HasProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID);
  bool Security = P.Fw.HasProtocol(Child, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID);
  return PassThru && Security ? "both" : PassThru ? "passthru" : Security ? "security" : "none";
}

// The records that are children of the controller, by namespace ID.
std::vector<RecordView> ListRecords(const Platform& P) {
  std::vector<RecordView> Out;
  for (const host::OpenEntry& E : P.Fw.OpenEntries(P.Controller(), EFI_PCI_IO_PROTOCOL_GUID)) {
    if ((E.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) continue;
    NVME_DEVICE_RECORD* Record = P.RecordOn(E.Controller);
    if (Record == nullptr) continue;
    RecordView V{E.Controller,
                 E.Agent,
                 Record,
                 Record->NamespaceId,
                 HolderOf(P, E.Controller),
                 P.Fw.HasProtocol(E.Controller, DEVICE_RECORD_READY_PROTOCOL_GUID),
                 std::nullopt};
    if (const peers::SataChild* Sata = P.Sata->ChildOf(Record->StorageSecurity)) V.SscPort = Sata->Port;
    Out.push_back(V);
  }
  std::stable_sort(Out.begin(), Out.end(),
                   [](const RecordView& A, const RecordView& B) { return A.NamespaceId < B.NamespaceId; });
  return Out;
}

// --- The judge: scenarios.py's rules, line for line -------------------------

struct Expected {
  std::string Holder;
  bool Ready;
  std::optional<UINT16> SscPort;
};

class Judge {
 public:
  Judge(const ScenarioRow& Row, Platform& P, const support::Baseline& Base, const ControllerView& View,
        peers::ReadyListener* Listener)
      : Row(Row), P(P), Base(Base), View(View), Listener(Listener) {}

  void Run() {
    CheckController();
    ExpectedRecords = ExpectRecords();
    ExpectedCounters = ExpectCounters();
    size_t Tagged = TaggedCount(ExpectedRecords);
    Before = TakeStep(P, "status", EFI_SUCCESS);
    if (Row.Listener == "disconnect") {
      RunListenerDisconnect();
      return;
    }
    if (StartFails()) {
      RunFailedStart();
      return;
    }
    // ConnectController's status says nothing about Start: it is not judged.
    Connect = TakeStep(P, "after connect", P.Fw.Connect(P.Controller()));
    // A service that breaks the claim-marker contract breaks the platform's
    // invariants with it; the conformance check is what judges that row.
    if (Row.Breach == "none") P.ExpectInvariants(Base);
    EXPECT_EQ(Connect.Records, ExpectedRecords.size()) << "records after connect";
    EXPECT_EQ(Connect.Tagged, Tagged) << "tagged after connect";
    EXPECT_EQ(Connect.StaleOpens, 0u) << "stale opens after connect";
    EXPECT_EQ(Connect.Handles, Before.Handles + ExpectedRecords.size()) << "connect adds one handle per record";
    if (Row.Breach == "none") CheckCounters(Connect, ExpectedCounters);
    EXPECT_EQ(Connect.Managed, Supported()) << "whether the driver manages the controller";
    if (Row.Test == "publish") RunPublish();
    if (Row.Test == "conform") RunConform();
    if (Row.Test == "child") RunChild();
    if (Row.Test == "cycle") RunCycle();
    if (Row.Listener == "count") CheckListenerCounts();
  }

 private:
  bool Supported() const { return Row.Driver && Row.Prerequisite && !Row.Exclusion; }
  // The walk fails where it would yield an ID the controller has.
  bool WalkFails() const { return Row.WalkFailsAt != 0 && Row.WalkFailsAt <= kQemuNamespaceCount; }
  bool StartFails() const { return Supported() && WalkFails(); }

  static size_t TaggedCount(const std::map<UINT32, Expected>& Records) {
    return std::count_if(Records.begin(), Records.end(), [](const auto& E) { return E.second.Ready; });
  }

  void CheckController() {
    EXPECT_EQ(View.IdentifyStatus, EFI_SUCCESS) << "the tool's own Identify Controller";
    EXPECT_EQ(AsciiField(View.Identify.data() + NVME_IDCTRL_SN_OFFSET, NVME_IDCTRL_SN_LENGTH),
              rows::SerialFor(Row.Name))
        << "serial number is not the row's";
    EXPECT_EQ(View.YieldEnd, WalkFails() ? EFI_DEVICE_ERROR : EFI_NOT_FOUND) << "how the GetNextNamespace walk ended";
  }

  // What the row and the controller's own data say must be published: every
  // namespace GetNextNamespace yields goes to the pass-thru service if it
  // accepts; otherwise to the security service, for a namespace with a SATA
  // child whose port number has that many bits.
  std::map<UINT32, Expected> ExpectRecords() const {
    std::map<UINT32, Expected> Out;
    if (!Supported()) return Out;
    for (UINT32 NamespaceId : View.Yielded) {
      if (Row.PassThru == "accept") {
        Out[NamespaceId] = {"passthru", true, std::nullopt};
        continue;
      }
      if (Row.Security == "absent") continue;
      auto Port = std::find_if(Row.SataPorts.begin(), Row.SataPorts.end(),
                               [&](uint32_t Port) { return std::bit_width(Port) == NamespaceId; });
      if (Port == Row.SataPorts.end()) continue;
      bool Accepted = Row.Security == "accept";
      Out[NamespaceId] = {Accepted ? "security" : "none", Accepted, static_cast<UINT16>(*Port)};
    }
    return Out;
  }

  Counters ExpectCounters() const {
    size_t OfferedPassThru = Supported() && Row.PassThru != "absent" ? View.Yielded.size() : 0;
    size_t AcceptedPassThru = Row.PassThru == "accept" ? OfferedPassThru : 0;
    size_t OfferedSecurity = Row.PassThru == "accept" || Row.Security == "absent" ? 0 : ExpectedRecords.size();
    size_t AcceptedSecurity = Row.Security == "accept" ? OfferedSecurity : 0;
    Counters Out;
    if (Row.PassThru != "absent") {
      Out.insert(
          {{"pt-reg", OfferedPassThru}, {"pt-acc", AcceptedPassThru}, {"pt-held", AcceptedPassThru}, {"pt-bad", 0}});
    }
    if (Row.Security != "absent") {
      Out.insert({{"sec-reg", OfferedSecurity},
                  {"sec-acc", AcceptedSecurity},
                  {"sec-held", AcceptedSecurity},
                  {"sec-bad", 0}});
    }
    return Out;
  }

  void CheckCounters(const Step& S, const Counters& Want) {
    for (const auto& [Key, Value] : Want) {
      auto Got = S.Services.find(Key);
      if (Got == S.Services.end()) {
        ADD_FAILURE() << S.Where << ": no counter " << Key;
      } else {
        EXPECT_EQ(Got->second, Value) << S.Where << ": " << Key;
      }
    }
  }

  void CheckRecords(const std::vector<RecordView>& Records, const std::map<UINT32, Expected>& Want,
                    const std::string& Where) {
    std::map<UINT32, const RecordView*> Got;
    for (const RecordView& R : Records) Got[R.NamespaceId] = &R;
    EXPECT_EQ(Got.size(), Records.size()) << Where << ": two records for one namespace";
    for (const auto& [NamespaceId, E] : Want) {
      auto It = Got.find(NamespaceId);
      if (It == Got.end()) {
        ADD_FAILURE() << Where << ": no record for namespace " << NamespaceId;
        continue;
      }
      const RecordView& R = *It->second;
      EXPECT_EQ(R.Holder, E.Holder) << Where << ": holder of namespace " << NamespaceId;
      EXPECT_EQ(R.Ready, E.Ready) << Where << ": ready tag of namespace " << NamespaceId;
      EXPECT_EQ(R.SscPort, E.SscPort) << Where << ": SATA port of namespace " << NamespaceId << "'s interface";
    }
    for (const auto& [NamespaceId, R] : Got) {
      EXPECT_TRUE(Want.count(NamespaceId)) << Where << ": unexpected record for namespace " << NamespaceId;
    }
  }

  // nvmerec's check verb: each record field by field against the firmware's
  // own view, one record per namespace, no stale open, no record left on a
  // controller the driver does not manage.
  void CheckVerdict(const std::string& Where) {
    std::vector<std::string> Mismatches;
    std::vector<RecordView> Records = ListRecords(P);
    for (size_t I = 0; I < Records.size(); ++I) {
      CheckRecord(Records[I], Mismatches);
      if (I > 0 && Records[I].NamespaceId == Records[I - 1].NamespaceId) {
        Mismatches.push_back("namespace " + std::to_string(Records[I].NamespaceId) + ": duplicate");
      }
    }
    Step Now = TakeStep(P, Where, EFI_SUCCESS);
    if (Now.StaleOpens != 0) Mismatches.push_back("stale-opens");
    if (!Records.empty() && !Now.Managed) Mismatches.push_back("unmanaged-records");
    for (const std::string& M : Mismatches) ADD_FAILURE() << Where << ": check mismatch " << M;
  }

  void CheckRecord(const RecordView& V, std::vector<std::string>& Mismatches) {
    const NVME_DEVICE_RECORD* R = V.Record;
    const auto* Bytes = reinterpret_cast<const UINT8*>(R);
    auto Expect = [&](bool Good, const char* Field) {
      if (!Good) Mismatches.push_back("namespace " + std::to_string(V.NamespaceId) + ": " + Field);
    };
    auto Zero = [&](size_t Offset, size_t Length) {
      return std::all_of(Bytes + Offset, Bytes + Offset + Length, [](UINT8 B) { return B == 0; });
    };
    const UINT8* Id = View.Identify.data();
    Expect(std::equal(Bytes, Bytes + 4, NVME_DEVICE_RECORD_SIGNATURE), "signature");
    Expect(R->PciIo == P.Nvme->PciIo(), "pciio");
    Expect(R->NvmePassThru == P.Nvme->PassThru(), "passthru");
    Expect(R->AdminCommandSupport == LittleEndian16(Id + NVME_IDCTRL_OACS_OFFSET), "oacs");
    Expect(Zero(offsetof(NVME_DEVICE_RECORD, Reserved1), sizeof(R->Reserved1)), "reserved30");
    Expect(Zero(offsetof(NVME_DEVICE_RECORD, Reserved2), sizeof(R->Reserved2)), "reserved83");
    Expect(View.Yielded.count(V.NamespaceId) == 1, "nsid");
    Expect(R->Initialized == 1, "initialized");
    Expect(R->ControllerHandle == P.Controller(), "controller");
    Expect(R->ChildHandle == V.Handle, "child");
    Expect(V.Agent == P.DriverImage, "child-open");

    const EFI_UNICODE_STRING_TABLE* Names = R->ControllerNameTable;
    bool TableGood = Names != nullptr && Names[0].Language != nullptr && Names[0].UnicodeString != nullptr &&
                     Names[1].Language == nullptr && Names[1].UnicodeString == nullptr;
    Expect(TableGood, "name-table");
    if (TableGood) {
      Expect(std::string(Names[0].Language) == NVME_NAME_LANGUAGE, "language");
      // Model Number widened byte for byte, trailing spaces cut.
      std::u16string Want;
      std::string Model = AsciiField(Id + NVME_IDCTRL_MN_OFFSET, NVME_IDCTRL_MN_LENGTH);
      for (char C : Model) Want.push_back(static_cast<unsigned char>(C));
      Expect(std::u16string(reinterpret_cast<const char16_t*>(Names[0].UnicodeString)) == Want, "model");
    }

    // The pass-thru path never fills StorageSecurity; the security path
    // carries the interface of the namespace's own SATA child.
    Expect(V.Ready == (V.Holder != "none"), "ready-tag");
    if (V.Holder == "passthru") {
      Expect(R->StorageSecurity == nullptr, "ssc");
    } else {
      const EFI_STORAGE_SECURITY_COMMAND_PROTOCOL* Want = nullptr;
      for (const auto& Child : P.Sata->Children()) {
        if (Want == nullptr && std::bit_width(UINT32{Child->Port}) == V.NamespaceId) Want = &Child->Security;
      }
      Expect(Want != nullptr && R->StorageSecurity == Want, "ssc");
    }
  }

  // After a full disconnect: nothing published, nothing held, no stale
  // open, and exactly one handle fewer per withdrawn record.
  void CheckWithdrawn(const Step& S, size_t HandlesBefore, size_t Gone, const Counters& Want) {
    EXPECT_EQ(S.Status, EFI_SUCCESS) << S.Where << ": status";
    EXPECT_EQ(S.Records, 0u) << S.Where << ": records";
    EXPECT_EQ(S.Tagged, 0u) << S.Where << ": tagged";
    EXPECT_EQ(S.StaleOpens, 0u) << S.Where << ": stale opens";
    EXPECT_FALSE(S.Managed) << S.Where << ": still managed";
    EXPECT_EQ(S.Handles, HandlesBefore - Gone) << S.Where << ": handles";
    for (const std::string Prefix : {"pt", "sec"}) {
      if (Want.count(Prefix + "-acc") == 0) continue;
      Counters Got = S.Services;
      EXPECT_EQ(Got[Prefix + "-held"], 0u) << S.Where << ": " << Prefix << "-held";
      EXPECT_EQ(Got[Prefix + "-unreg"], Got[Prefix + "-acc"]) << S.Where << ": " << Prefix << " unregisters";
      EXPECT_EQ(Got[Prefix + "-bad"], 0u) << S.Where << ": " << Prefix << "-bad";
    }
  }

  Step FullDisconnect(const std::string& Where) {
    Step S = TakeStep(P, Where, P.Fw.Disconnect(P.Controller(), P.DriverImage));
    P.ExpectWithdrawn(Base);
    return S;
  }

  void RunPublish() {
    CheckRecords(ListRecords(P), ExpectedRecords, "list");
    CheckVerdict("check");
    if (Listener != nullptr) AfterConnect = ViewListener(P, *Listener);
    Step Down = FullDisconnect("after disconnect");
    if (Supported()) CheckWithdrawn(Down, Connect.Handles, ExpectedRecords.size(), ExpectedCounters);
  }

  // Start publishes and offers a record for every namespace the walk yields
  // before it fails, then meets the error: it withdraws every one (each
  // given back to the pass-thru service) and gives the controller up.
  void RunFailedStart() {
    Connect = TakeStep(P, "after the failed Start", P.Fw.Connect(P.Controller()));
    P.ExpectWithdrawn(Base);
    size_t Offered = View.Yielded.size();
    EXPECT_EQ(Connect.Records, 0u) << Connect.Where << ": records";
    EXPECT_EQ(Connect.AllRecords, 0u) << Connect.Where << ": record handles anywhere";
    EXPECT_EQ(Connect.AllTagged, 0u) << Connect.Where << ": ready tags anywhere";
    EXPECT_EQ(Connect.StaleOpens, 0u) << Connect.Where << ": stale opens";
    EXPECT_FALSE(Connect.Managed) << Connect.Where << ": the driver kept the controller";
    EXPECT_TRUE(Connect.PassThru) << Connect.Where << ": the pass-thru protocol is gone";
    EXPECT_EQ(Connect.Handles, Before.Handles) << Connect.Where << ": handles";
    CheckCounters(Connect,
                  {{"pt-reg", Offered}, {"pt-acc", Offered}, {"pt-unreg", Offered}, {"pt-held", 0}, {"pt-bad", 0}});
    EXPECT_TRUE(ListRecords(P).empty()) << "records listed after the failed Start";
    Step Down = TakeStep(P, "disconnect after the failed Start", P.Fw.Disconnect(P.Controller(), P.DriverImage));
    EXPECT_EQ(Down.Handles, Before.Handles) << Down.Where << ": handles";
    EXPECT_FALSE(Down.Managed) << Down.Where << ": managed";
  }

  void RunChild() {
    CheckRecords(ListRecords(P), ExpectedRecords, "first list");
    EFI_HANDLE Child = nullptr;
    for (const RecordView& R : ListRecords(P)) {
      if (R.NamespaceId == Row.ChildNsid) Child = R.Handle;
    }
    ASSERT_NE(Child, nullptr) << "no record child for namespace " << Row.ChildNsid;
    Step S = TakeStep(P, "after disconnect-child", P.Fw.Disconnect(P.Controller(), P.DriverImage, Child));
    P.ExpectInvariants(Base);
    std::map<UINT32, Expected> Remaining = ExpectedRecords;
    Remaining.erase(Row.ChildNsid);
    EXPECT_EQ(S.Status, EFI_SUCCESS) << S.Where << ": status";
    EXPECT_TRUE(S.Managed) << "the driver let go of the controller for one child";
    EXPECT_EQ(S.Records, Remaining.size()) << S.Where << ": records";
    EXPECT_EQ(S.StaleOpens, 0u) << S.Where << ": stale opens";
    EXPECT_EQ(S.Handles, Connect.Handles - 1) << "disconnect-child removes one handle";
    // The one child's record is given back by the service that held it.
    auto Gone = ExpectedRecords.find(Row.ChildNsid);
    std::string Holder = Gone == ExpectedRecords.end() ? "none" : Gone->second.Holder;
    for (const std::string Prefix : {"pt", "sec"}) {
      if (ExpectedCounters.count(Prefix + "-acc") == 0) continue;
      bool Held = (Prefix == "pt" && Holder == "passthru") || (Prefix == "sec" && Holder == "security");
      EXPECT_EQ(S.Services[Prefix + "-unreg"], Held ? 1u : 0u) << S.Where << ": " << Prefix << "-unreg";
    }
    CheckRecords(ListRecords(P), Remaining, "second list");
    CheckVerdict("check");
    Step Down = FullDisconnect("after the whole disconnect");
    CheckWithdrawn(Down, Connect.Handles, ExpectedRecords.size(), ExpectedCounters);
  }

  void RunCycle() {
    Counters PerConnect;
    for (const auto& [Key, Value] : ExpectedCounters) {
      if (Key.ends_with("-reg") || Key.ends_with("-acc")) PerConnect[Key] = Value;
    }
    auto Times = [&](size_t N) {
      Counters Out;
      for (const auto& [Key, Value] : PerConnect) Out[Key] = Value * N;
      return Out;
    };
    for (size_t I = 1; I <= Row.Cycles; ++I) {
      std::string Cycle = "cycle " + std::to_string(I);
      Step Down = FullDisconnect(Cycle + " disconnect");
      CheckWithdrawn(Down, Before.Handles, 0, Times(I));
      Step Up = TakeStep(P, Cycle + " connect", P.Fw.Connect(P.Controller()));
      P.ExpectInvariants(Base);
      EXPECT_EQ(Up.Status, EFI_SUCCESS) << Up.Where << ": status";
      EXPECT_EQ(Up.Records, ExpectedRecords.size()) << Up.Where << ": records";
      EXPECT_EQ(Up.Tagged, TaggedCount(ExpectedRecords)) << Up.Where << ": tagged";
      EXPECT_EQ(Up.Handles, Connect.Handles) << Up.Where << ": handles";
      EXPECT_EQ(Up.StaleOpens, 0u) << Up.Where << ": stale opens";
      EXPECT_TRUE(Up.Managed) << Up.Where << ": not managed";
      CheckCounters(Up, Times(I + 1));
      if (::testing::Test::HasFailure()) break;  // one failing cycle says enough
    }
    CheckVerdict("check");
  }

  // --- nvmerec conform: the services' side of the record contract ---

  using FaultCounts = std::map<std::string, size_t>;

  // Which service a record was offered to last decides which claim marker
  // it must carry: the pass-thru service's when StorageSecurity is null, the
  // security service's otherwise; the ready tag says whether it took it.
  FaultCounts PublishedFaults(const std::vector<RecordView>& Records, size_t& Accepted) {
    FaultCounts Faults;
    Accepted = 0;
    for (const RecordView& R : Records) {
      bool SecurityPath = support::Packed(R.Record->StorageSecurity) != nullptr;
      bool PassThruClaim = P.Fw.HasProtocol(R.Handle, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID);
      bool SecurityClaim = P.Fw.HasProtocol(R.Handle, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID);
      bool Own = SecurityPath ? SecurityClaim : PassThruClaim;
      bool Other = SecurityPath ? PassThruClaim : SecurityClaim;
      if (R.Ready) {
        ++Accepted;
        if (!Own) ++Faults["no-claim"];
        if (Other) ++Faults["wrong-claim"];
        continue;
      }
      if (PassThruClaim || SecurityClaim) ++Faults["claim-on-refused"];
      if (!SecurityPath) ++Faults["untagged"];
    }
    return Faults;
  }

  // After the driver's disconnect: any child still alive names what keeps
  // it, and no record, open entry of the driver's is left on the controller.
  FaultCounts WithdrawnFaults(const std::vector<EFI_HANDLE>& Children, size_t& Left) {
    FaultCounts Faults;
    Left = 0;
    for (EFI_HANDLE Child : Children) {
      if (!P.Fw.HandleExists(Child)) continue;
      ++Left;
      bool Claimed = P.Fw.HasProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID) ||
                     P.Fw.HasProtocol(Child, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID);
      bool Record = P.Fw.HasProtocol(Child, NVME_DEVICE_RECORD_PROTOCOL_GUID);
      bool Tag = P.Fw.HasProtocol(Child, DEVICE_RECORD_READY_PROTOCOL_GUID);
      ++Faults[Claimed ? "claim-left" : Record ? "record-left" : Tag ? "tag-left" : "child-left"];
    }
    for (EFI_HANDLE Handle : P.RecordHandles()) {
      bool Ours = support::Packed(P.RecordOn(Handle)->ControllerHandle) == P.Controller();
      if (Ours && std::find(Children.begin(), Children.end(), Handle) == Children.end()) ++Faults["record-left"];
    }
    for (const EFI_GUID* Guid :
         {&EFI_PCI_IO_PROTOCOL_GUID, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &EFI_DEVICE_PATH_PROTOCOL_GUID}) {
      for (const host::OpenEntry& E : P.Fw.OpenEntries(P.Controller(), *Guid)) {
        if (E.Agent == P.DriverImage) ++Faults["open-left"];
      }
    }
    return Faults;
  }

  // nvmerec conform's rules on the host model, for the same rows: services
  // that keep the contract give no fault on either path, taking or refusing;
  // one that breaks it gives one fault per record it took, of its kind.
  void RunConform() {
    std::vector<RecordView> Records = ListRecords(P);
    if (Row.Breach == "none") CheckRecords(Records, ExpectedRecords, "list");
    size_t Accepted = 0;
    FaultCounts Faults = PublishedFaults(Records, Accepted);
    EXPECT_EQ(Records.size(), ExpectedRecords.size()) << "records checked";
    EXPECT_EQ(Accepted, TaggedCount(ExpectedRecords)) << "records a service took";
    std::vector<EFI_HANDLE> Children;
    for (const RecordView& R : Records) Children.push_back(R.Handle);

    Step Down = TakeStep(P, "conform's disconnect", P.Fw.Disconnect(P.Controller(), P.DriverImage));
    EXPECT_EQ(Down.Status, EFI_SUCCESS) << Down.Where << ": status";
    EXPECT_FALSE(Down.Managed) << Down.Where << ": still managed";
    EXPECT_EQ(Down.Records, 0u) << Down.Where << ": records";
    size_t Left = 0;
    for (const auto& [Kind, Count] : WithdrawnFaults(Children, Left)) Faults[Kind] += Count;

    FaultCounts Want;
    if (Row.Breach == "keep-claim") Want["claim-left"] = Accepted;
    if (Row.Breach == "no-claim") Want["no-claim"] = Accepted;
    EXPECT_EQ(Faults, Want) << "conformance faults";
    EXPECT_EQ(Left, Row.Breach == "keep-claim" ? Accepted : 0u) << "children left after the disconnect";

    Step Up = TakeStep(P, "conform's reconnect", P.Fw.Connect(P.Controller()));
    EXPECT_TRUE(Up.Managed) << Up.Where << ": not managed";
    EXPECT_EQ(Up.Records, ExpectedRecords.size()) << Up.Where << ": records";
    EXPECT_EQ(Up.Tagged, TaggedCount(ExpectedRecords)) << Up.Where << ": tagged";
    if (Row.Breach == "none") {
      Step Final = FullDisconnect("after the final disconnect");
      CheckWithdrawn(Final, Up.Handles, ExpectedRecords.size(), ExpectedCounters);
    }
  }

  // --- The ready-tag listener ---

  void CheckListener(const ListenerView& V, const ListenerView& Want, const std::string& Where) {
    EXPECT_EQ(V.Notified, Want.Notified) << Where << ": listener notified";
    EXPECT_EQ(V.Handles, Want.Handles) << Where << ": listener distinct handles";
    EXPECT_EQ(V.Disconnects, Want.Disconnects) << Where << ": listener disconnects";
    EXPECT_EQ(V.Records, Want.Records) << Where << ": records beside the listener";
    EXPECT_EQ(V.PerRecordMin, Want.PerRecordMin) << Where << ": fewest notifications of one record";
    EXPECT_EQ(V.PerRecordMax, Want.PerRecordMax) << Where << ": most notifications of one record";
    EXPECT_EQ(V.Foreign, Want.Foreign) << Where << ": notified handles without a record now";
    EXPECT_EQ(V.NotifyCalls, Want.NotifyCalls) << Where << ": listener notify calls";
  }

  // Every tagged record's handle was handed to the listener once, in a
  // single notification: Start holds TPL_CALLBACK, so the listener's notify
  // runs once Start has returned, and by then a tag the service put on while
  // registering has been installed afresh by the driver; each installed tag
  // is handed out once.
  void CheckListenerCounts() {
    ASSERT_NE(Listener, nullptr);
    size_t Tagged = TaggedCount(ExpectedRecords);
    size_t Calls = Tagged != 0 ? 1 : 0;
    CheckListener(AfterConnect,
                  {Tagged, Tagged, 0, EFI_NOT_STARTED, nullptr, false, ExpectedRecords.size(),
                   !ExpectedRecords.empty() && Tagged == ExpectedRecords.size() ? 1u : 0u, Calls, 0, Calls},
                  "listener after connect");
  }

  // Start holds TPL_CALLBACK, so the listener's first notification comes
  // once Start has published, offered and tagged every record: it is handed
  // every tagged record at once and disconnects every driver from the
  // controller, which withdraws them all and leaves nothing behind. A full
  // disconnect and connect afterwards publishes every namespace the
  // controller yields, each accepted and tagged once.
  void RunListenerDisconnect() {
    ASSERT_NE(Listener, nullptr);
    size_t Accepted = ExpectedRecords.size();  // passthru=accept: every namespace yielded
    const Counters Whole = {
        {"pt-reg", Accepted}, {"pt-acc", Accepted}, {"pt-unreg", Accepted}, {"pt-held", 0}, {"pt-bad", 0}};
    auto ExpectNothing = [&](const Step& S) {
      EXPECT_EQ(S.Status, EFI_SUCCESS) << S.Where << ": status";
      EXPECT_EQ(S.Records, 0u) << S.Where << ": records";
      EXPECT_EQ(S.Tagged, 0u) << S.Where << ": tagged";
      EXPECT_EQ(S.AllRecords, 0u) << S.Where << ": records anywhere";
      EXPECT_EQ(S.AllTagged, 0u) << S.Where << ": ready tags anywhere";
      EXPECT_EQ(S.StaleOpens, 0u) << S.Where << ": stale opens";
      EXPECT_FALSE(S.Managed) << S.Where << ": still managed";
      CheckCounters(S, Whole);
    };

    Step First = TakeStep(P, "after the connect the listener disconnected", P.Fw.Connect(P.Controller()));
    P.ExpectWithdrawn(Base);
    ExpectNothing(First);
    // The same connect goes on to the other drivers once the record
    // driver's Start returns: the host controller driver is started again.
    EXPECT_TRUE(First.PassThru) << First.Where << ": pass-thru protocol";
    EXPECT_EQ(First.Handles, Before.Handles) << First.Where << ": handles";
    ListenerView L1 = ViewListener(P, *Listener);
    CheckListener(L1, {Accepted, Accepted, 1, EFI_SUCCESS, P.Controller(), false, 0, 0, 0, Accepted, 1},
                  "listener after the connect");
    EXPECT_EQ(L1.DisconnectStatus, EFI_SUCCESS) << "the listener's DisconnectController";
    EXPECT_EQ(L1.Disconnected, P.Controller()) << "the controller the listener disconnected";
    EXPECT_FALSE(L1.PassThruAfter) << "the host controller driver kept its pass-thru protocol";

    Step Down = TakeStep(P, "after disconnect-all", P.Fw.Disconnect(P.Controller(), nullptr, nullptr));
    P.ExpectWithdrawn(Base);
    ExpectNothing(Down);
    EXPECT_FALSE(Down.PassThru) << Down.Where << ": pass-thru protocol";

    Listener->Reset();
    Step Up = TakeStep(P, "after connect-all", P.Fw.Connect(P.Controller()));
    P.ExpectInvariants(Base);
    EXPECT_EQ(Up.Status, EFI_SUCCESS) << Up.Where << ": status";
    EXPECT_EQ(Up.Records, Accepted) << Up.Where << ": records";
    EXPECT_EQ(Up.Tagged, Accepted) << Up.Where << ": tagged";
    EXPECT_EQ(Up.AllRecords, Accepted) << Up.Where << ": records anywhere";
    EXPECT_EQ(Up.AllTagged, Accepted) << Up.Where << ": ready tags anywhere";
    EXPECT_EQ(Up.StaleOpens, 0u) << Up.Where << ": stale opens";
    EXPECT_TRUE(Up.Managed) << Up.Where << ": not managed";
    EXPECT_TRUE(Up.PassThru) << Up.Where << ": pass-thru protocol";
    EXPECT_EQ(Up.Handles, Before.Handles + Accepted) << Up.Where << ": handles";
    CheckCounters(Up, {{"pt-reg", 2 * Accepted},
                       {"pt-acc", 2 * Accepted},
                       {"pt-unreg", Accepted},
                       {"pt-held", Accepted},
                       {"pt-bad", 0}});
    CheckRecords(ListRecords(P), ExpectedRecords, "list");
    CheckVerdict("check");
    CheckListener(ViewListener(P, *Listener),
                  {Accepted, Accepted, 1, EFI_SUCCESS, nullptr, false, Accepted, 1, 1, 0, 1},
                  "listener after connect-all");

    Step Final = FullDisconnect("after the final disconnect");
    CheckWithdrawn(Final, Up.Handles, Accepted, ExpectedCounters);
  }

  const ScenarioRow& Row;
  Platform& P;
  const support::Baseline& Base;
  const ControllerView& View;
  peers::ReadyListener* Listener;
  ListenerView AfterConnect;  // nvmerec's listener line in the publish sequence
  std::map<UINT32, Expected> ExpectedRecords;
  Counters ExpectedCounters;
  Step Before;
  Step Connect;
};

// The platform a row boots: the fixture's platform with the row's stand-ins,
// and a controller answering as QEMU's does under OVMF.
void RunRow(const ScenarioRow& Row) {
  if (Row.Arch != "x64") {
    GTEST_SKIP() << "the host model is the same for every architecture; the row's x64 twin runs it here (qemu."
                 << Row.Name << " boots it in AAVMF)";
  }
  if (Row.Test == "exit-status") {
    GTEST_SKIP() << "nvmerec's exit statuses are what the UEFI shell shows as %lasterror%; the host model runs no "
                    "shell and no nvmerec (qemu."
                 << Row.Name << " judges them)";
  }
  if (Row.Test == "tool") {
    GTEST_SKIP() << "nvmerec's version, help, quiet option and driver names are the UEFI image's own output on "
                    "OVMF's console; the host model runs no nvmerec (qemu."
                 << Row.Name << " judges them)";
  }
  if (Row.Test == "storm") {
    GTEST_SKIP() << "the storm is a timer interrupt's notify, run between any two instructions of code at "
                    "TPL_APPLICATION; the host model has no timer interrupt, and its sweep of a tick at every "
                    "boot-service return is tests/robustness/tpl_sweep_test (qemu."
                 << Row.Name << " judges it)";
  }
  if (Row.Test == "unload") {
    GTEST_SKIP() << "the service is unloaded through UnloadImage, its image's pages freed; the host model "
                    "loads no images, and its twin is Start.LooksTheServicesUpInEveryStart in tests/publish (qemu."
                 << Row.Name << " judges it)";
  }
  if (Row.Test == "strand") {
    GTEST_SKIP() << "RecordRemover.efi takes the record off from the UEFI shell between nvmerec runs; the host "
                    "model's twin is Ownership.ChildWhoseRecordAnotherDriverTookIsLetGo in tests/robustness (qemu."
                 << Row.Name << " judges it)";
  }
  if (Row.Loader == "firmware" || Row.Loader == "firmware-driver") {
    GTEST_SKIP() << "the DXE dispatcher starts the images from the firmware's DXE volume before the boot manager "
                    "connects; the host model has neither (qemu."
                 << Row.Name << " judges them)";
  }
  if (Row.Loader != "shell") {
    GTEST_SKIP() << "Driver#### options live in the firmware's variable store and are loaded by its boot manager "
                    "after a reset; the host model has neither (qemu."
                 << Row.Name << " judges them)";
  }
  support::PlatformConfig Config;
  Config.Namespaces.assign(Row.Namespaces.begin(), Row.Namespaces.end());
  Config.PassThru = ServiceMode(Row.PassThru);
  Config.Security = ServiceMode(Row.Security);
  Config.Prerequisite = Row.Prerequisite;
  for (uint32_t Port : Row.SataPorts) {
    ASSERT_LE(Port, 0xFFFFu) << "an HBA port number is 16 bits";
    Config.SataPorts.push_back(static_cast<UINT16>(Port));
  }
  Platform P(Config);
  P.Nvme->YieldEveryIdUpTo(kQemuNamespaceCount);
  P.Nvme->SetIdentifyData(QemuIdentifyData(rows::SerialFor(Row.Name)));
  if (Row.Exclusion) ASSERT_EQ(peers::InstallExclusion(P.Fw.BootServices(), P.Controller()), EFI_SUCCESS);
  P.PassThruService->Behaviour.InstallReadyTagOnRegister = Row.PreTag;
  P.SecurityService->Behaviour.InstallReadyTagOnRegister = Row.PreTag;
  for (peers::StorageService* Service : {P.PassThruService.get(), P.SecurityService.get()}) {
    if (!Service->Behaviour.Accept) continue;  // a refusing service takes nothing to mark
    Service->Behaviour.KeepClaimOnUnregister = Row.Breach == "keep-claim";
    if (Row.Breach == "no-claim") {
      // Answers success without taking the record, so no marker goes on:
      // the host service's hook declines the record before reading it, and
      // reports the refusal as EFI_SUCCESS.
      Service->Behaviour.OnRegister = [](NVME_DEVICE_RECORD*) { return false; };
      Service->Behaviour.RefusalStatus = EFI_SUCCESS;
    }
  }
  // As in OVMF, the pass-thru protocol belongs to a host controller driver
  // that a full disconnect stops (and the next connect starts again), and
  // the listener is loaded before the driver connects.
  std::unique_ptr<peers::NvmeHostDriver> HostDriver;
  std::unique_ptr<peers::ReadyListener> Listener;
  if (Row.Listener != "none") {
    HostDriver = std::make_unique<peers::NvmeHostDriver>(P.Fw.BootServices(), *P.Nvme);
    Listener = std::make_unique<peers::ReadyListener>(P.Fw.BootServices(), Row.Listener == "disconnect"
                                                                               ? peers::ListenerMode::Disconnect
                                                                               : peers::ListenerMode::Count);
  }
  support::Baseline Base = P.TakeBaseline();
  if (Row.WalkFailsAt != 0) P.Nvme->FailGetNextNamespaceAt(Row.WalkFailsAt, EFI_DEVICE_ERROR);
  ControllerView View = InspectController(P);
  // The walk the driver will see is OVMF's (up to the fault), or the row is
  // not the QEMU one.
  UINT32 Yields = Row.WalkFailsAt != 0 ? std::min(Row.WalkFailsAt - 1, kQemuNamespaceCount) : kQemuNamespaceCount;
  ASSERT_EQ(View.Yielded.size(), Yields);
  if (Yields != 0) ASSERT_EQ(*View.Yielded.rbegin(), Yields);
  Judge(Row, P, Base, View, Listener.get()).Run();
}

class HostRow : public ::testing::Test {
 public:
  explicit HostRow(ScenarioRow Row) : Row(std::move(Row)) {}
  void TestBody() override { RunRow(Row); }

 private:
  ScenarioRow Row;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: host_rows_test ROWS_FILE [ROW]\n";
    return 2;
  }
  std::vector<ScenarioRow> Rows;
  try {
    Rows = rows::ReadScenarioRows(argv[1]);
  } catch (const std::exception& E) {
    std::cerr << E.what() << "\n";
    return 2;
  }
  std::string Only = argc == 3 ? argv[2] : "";
  size_t Registered = 0;
  for (const ScenarioRow& Row : Rows) {
    if (!Only.empty() && Row.Name != Only) continue;
    ::testing::RegisterTest("HostRows", Row.Name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [Row]() -> ::testing::Test* { return new HostRow(Row); });
    ++Registered;
  }
  if (Registered == 0) {
    std::cerr << "no row " << Only << " in " << argv[1] << "\n";
    return 2;
  }
  return RUN_ALL_TESTS();
}
