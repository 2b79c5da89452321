// SPDX-License-Identifier: BSD-2-Clause-Patent
// Start as the firmware drives it through ConnectController: which namespaces
// end up published, on which service path, with which Storage Security
// Command interface, and what a failure part-way leaves behind (nothing).
#include <string>

#include "support/platform_fixture.h"

namespace {

using support::Baseline;
using support::Platform;
using support::PlatformConfig;
using support::Service;

const PlatformConfig kSecurityOnly{.PassThru = Service::Absent, .Security = Service::Accepting};

PlatformConfig SecurityOnly(std::vector<UINT32> Namespaces, std::vector<UINT16> Ports) {
  PlatformConfig Config = kSecurityOnly;
  Config.Namespaces = std::move(Namespaces);
  Config.SataPorts = std::move(Ports);
  return Config;
}

TEST(Start, NoNamespacesPublishesNothingAndKeepsTheController) {
  Platform P(PlatformConfig{.Namespaces = {}});
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EXPECT_TRUE(P.RecordHandles().empty());
  EXPECT_TRUE(P.PassThruOpenByDriver());
  EXPECT_EQ(P.Fw.HandleCount(), Base.Handles);
  P.ExpectInvariants(Base);
}

// A GetNextNamespace error other than EFI_NOT_FOUND ends Start with that
// error, the pass-thru protocol given back and nothing left published, also
// when records were already out; the controller can then be connected anew.
struct EnumerationFailure {
  const char* Label;
  size_t FailingCall;
  EFI_STATUS Status;
};
void PrintTo(const EnumerationFailure& Case, std::ostream* Out) { *Out << Case.Label; }

class StartEnumerationFailure : public ::testing::TestWithParam<EnumerationFailure> {};

TEST_P(StartEnumerationFailure, ReturnsErrorAndLeavesControllerAsFound) {
  Platform P;
  Baseline Base = P.TakeBaseline();
  P.Nvme->FailGetNextNamespaceCall(GetParam().FailingCall, GetParam().Status);
  EXPECT_EQ(P.Start(), GetParam().Status);
  EXPECT_EQ(P.PassThruService->Accepted(), GetParam().FailingCall - 1);
  P.ExpectWithdrawn(Base);
  EXPECT_EQ(P.PassThruService->UnregisterCalls(), P.PassThruService->Accepted());

  P.Nvme->ClearFaults();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 2, 3, 4}));
  P.ExpectInvariants(Base);
}

INSTANTIATE_TEST_SUITE_P(FirstOrLaterCall, StartEnumerationFailure,
                         ::testing::Values(EnumerationFailure{"FirstCallDeviceError", 1, EFI_DEVICE_ERROR},
                                           EnumerationFailure{"FirstCallInvalidParameter", 1, EFI_INVALID_PARAMETER},
                                           EnumerationFailure{"ThirdCallAfterTwoPublished", 3, EFI_DEVICE_ERROR}),
                         [](const auto& Info) { return std::string(Info.param.Label); });

// Identify failing drops that namespace alone: no record, no handle, no pool.
struct IdentifyFailure {
  const char* Label;
  std::vector<UINT32> Namespaces;
  UINT32 Failing;
  std::vector<UINT32> Published;
};
void PrintTo(const IdentifyFailure& Case, std::ostream* Out) { *Out << Case.Label; }

class StartIdentifyFailure : public ::testing::TestWithParam<IdentifyFailure> {};

TEST_P(StartIdentifyFailure, DropsOnlyThatNamespace) {
  const IdentifyFailure& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = Case.Namespaces});
  Baseline Base = P.TakeBaseline();
  P.Nvme->FailPassThruForNamespace(Case.Failing, EFI_DEVICE_ERROR);
  EXPECT_EQ(P.Start(), EFI_SUCCESS);
  EXPECT_EQ(P.PublishedNamespaces(), Case.Published);
  EXPECT_EQ(P.Fw.HandleCount(), Base.Handles + Case.Published.size());
  EXPECT_TRUE(P.PassThruOpenByDriver());
  P.ExpectInvariants(Base);
}

INSTANTIATE_TEST_SUITE_P(OneNamespace, StartIdentifyFailure,
                         ::testing::Values(IdentifyFailure{"FirstOfTwo", {1, 2}, 1, {2}},
                                           IdentifyFailure{"Middle", {1, 2, 3}, 2, {1, 3}},
                                           IdentifyFailure{"Only", {4}, 4, {}}),
                         [](const auto& Info) { return std::string(Info.param.Label); });

// With the pass-thru device service accepting, the security service is never
// offered a record and the open-information scan never runs, even with SATA
// children that would match.
TEST(Start, PassThruServiceAcceptingTakesEveryRecordWithoutSecurityScan) {
  PlatformConfig Config{.Security = Service::Accepting, .SataPorts = {1, 2, 4, 8}};
  Platform P(Config);
  Baseline Base = P.TakeBaseline();
  P.Fw.ClearCalls();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);

  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 2, 3, 4}));
  EXPECT_EQ(P.Fw.CallCount("OpenProtocolInformation"), 0u);
  EXPECT_EQ(P.SecurityService->RegisterCalls(), 0u);
  EXPECT_EQ(P.PassThruService->Accepted(), 4u);
  for (EFI_HANDLE Child : P.RecordHandles()) {
    EXPECT_EQ(support::Packed(P.RecordOn(Child)->StorageSecurity), nullptr);
    EXPECT_TRUE(P.Fw.HasProtocol(Child, DEVICE_RECORD_READY_PROTOCOL_GUID));
    EXPECT_TRUE(P.Fw.HasProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID));
  }
  EXPECT_EQ(P.Fw.InstallCount(DEVICE_RECORD_READY_PROTOCOL_GUID), 4u);
  P.ExpectInvariants(Base);
}

// Each Start looks the services up afresh: a service installed after
// one connect takes the records of the next, and one uninstalled between two
// connects (its image unloaded, its interface freed) is never called again.
TEST(Start, LooksTheServicesUpInEveryStart) {
  Platform P(PlatformConfig{.Namespaces = {1, 2}, .PassThru = Service::Absent});
  Baseline Base = P.TakeBaseline();
  P.PassThruService->Behaviour.Accept = true;
  // With no service at all, no record stays published.
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EXPECT_TRUE(P.RecordHandles().empty());
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);

  P.PassThruService->Install();
  P.Fw.ClearCalls();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EXPECT_EQ(P.PassThruService->Accepted(), 2u);
  EXPECT_EQ(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).size(), 2u);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);

  // Unloaded: its old interface is poisoned, and a call through it fails
  // the test. Nothing takes the records now.
  P.PassThruService->Uninstall();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EXPECT_EQ(P.PassThruService->RegisterCalls(), 2u);
  EXPECT_TRUE(P.RecordHandles().empty());
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);

  // Loaded again, with a new interface: that one takes the records.
  P.PassThruService->Install();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EXPECT_EQ(P.PassThruService->RegisterCalls(), 4u);
  EXPECT_EQ(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).size(), 2u);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  ASSERT_EQ(P.PassThruService->Uninstall(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// The security path on one controller: SATA children at ports 0x0004, 0x0003,
// 0x8000 and 0; namespaces 2, 3, 5 and 16. Port 4 (bit length 3) belongs to
// namespace 3, port 3 to namespace 2, 0x8000 to namespace 16, port 0 to none;
// namespace 5 has no child and is discarded without a trace.
TEST(StartSecurityPath, EachRecordGetsItsOwnPortsInterfaceAndUnmatchedLeavesNothing) {
  Platform P(SecurityOnly({2, 3, 5, 16}, {0x0004, 0x0003, 0x8000, 0x0000}));
  Baseline Base = P.TakeBaseline();
  auto ByChildOpens = [&P] {
    size_t Count = 0;
    for (const host::OpenEntry& Entry : P.Fw.OpenEntries(P.Controller(), EFI_PCI_IO_PROTOCOL_GUID)) {
      Count += (Entry.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
    }
    return Count;
  };
  size_t OpensBefore = ByChildOpens();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);

  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{2, 3, 16}));
  const std::pair<UINT32, UINT16> Expected[] = {{2, 0x0003}, {3, 0x0004}, {16, 0x8000}};
  for (auto [NamespaceId, Port] : Expected) {
    NVME_DEVICE_RECORD* Record = P.RecordFor(NamespaceId);
    ASSERT_NE(Record, nullptr);
    EXPECT_EQ(support::Packed(Record->StorageSecurity), &P.Sata->ChildAtPort(Port)->Security)
        << "namespace " << NamespaceId;
    EXPECT_TRUE(P.SecurityService->Holds(Record));
    EXPECT_TRUE(P.Fw.HasProtocol(Record->ChildHandle, DEVICE_RECORD_READY_PROTOCOL_GUID));
    EXPECT_TRUE(P.Fw.HasProtocol(Record->ChildHandle, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID));
  }
  // Namespace 5: no handle, no open entry, no pool.
  EXPECT_EQ(P.Fw.HandleCount(), Base.Handles + 3);
  EXPECT_EQ(ByChildOpens(), OpensBefore + 3);
  EXPECT_EQ(P.DriverChildren().size(), 3u);
  EXPECT_EQ(P.SecurityService->RegisterCalls(), 3u);
  P.ExpectInvariants(Base);
  // The discarded record's by-child open is gone, so nothing stale reaches
  // Stop: the controller disconnects, and does so again after a reconnect.
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// One SATA child at a time among namespaces 1-16: the port's bit length is
// the namespace it belongs to.
struct PortCase {
  UINT16 Port;
  UINT32 NamespaceId;  // 0: none
};
void PrintTo(const PortCase& Case, std::ostream* Out) { *Out << "port " << Case.Port; }

class SecurityPortMatch : public ::testing::TestWithParam<PortCase> {};

TEST_P(SecurityPortMatch, PortBitLengthNamesTheNamespace) {
  std::vector<UINT32> All;
  for (UINT32 N = 1; N <= 16; ++N) All.push_back(N);
  Platform P(SecurityOnly(All, {GetParam().Port}));
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  if (GetParam().NamespaceId == 0) {
    EXPECT_TRUE(P.RecordHandles().empty());
  } else {
    EXPECT_EQ(P.PublishedNamespaces(), std::vector<UINT32>{GetParam().NamespaceId});
  }
  P.ExpectInvariants(Base);
}

INSTANTIATE_TEST_SUITE_P(Ports, SecurityPortMatch,
                         ::testing::Values(PortCase{0x0000, 0}, PortCase{0x0001, 1}, PortCase{0x0002, 2},
                                           PortCase{0x0003, 2}, PortCase{0x0004, 3}, PortCase{0x0007, 3},
                                           PortCase{0x0100, 9}, PortCase{0x8000, 16}, PortCase{0xFFFF, 16}),
                         [](const auto& Info) { return "Port" + std::to_string(Info.param.Port); });

// Which opener of the controller's PCI I/O a record gets when several could:
// only BY_CHILD_CONTROLLER openers count, the first match in open order wins,
// and a match without the Storage Security Command protocol is passed over.
TEST(StartSecurityPath, OnlyByChildOpenersCountAndFirstUsableMatchWins) {
  Platform P(SecurityOnly({3}, {}));
  P.Sata->AddPortOpenedAs(0x0004, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  peers::SataChild& NoSecurity = P.Sata->AddPort(0x0005);
  ASSERT_EQ(P.Fw.RemoveProtocol(NoSecurity.Handle, EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID), EFI_SUCCESS);
  peers::SataChild& First = P.Sata->AddPort(0x0006);
  P.Sata->AddPort(0x0007);
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  ASSERT_NE(P.RecordFor(3), nullptr);
  EXPECT_EQ(support::Packed(P.RecordFor(3)->StorageSecurity), &First.Security);
}

// A security service that refuses: the record stays installed and filled,
// with its interface, but without ready tag or claim, and Stop withdraws it.
TEST(StartSecurityPath, RefusedRecordStaysInstalledFilledAndUntagged) {
  PlatformConfig Config = SecurityOnly({3}, {0x0004});
  Config.PassThru = Service::Refusing;
  Config.Security = Service::Refusing;
  Platform P(Config);
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);

  ASSERT_EQ(P.PublishedNamespaces(), std::vector<UINT32>{3});
  NVME_DEVICE_RECORD* Record = P.RecordFor(3);
  EXPECT_EQ(Record->Initialized, 1);
  EXPECT_EQ(support::Packed(Record->ControllerHandle), P.Controller());
  EXPECT_NE(support::Packed(Record->ControllerNameTable), nullptr);
  EXPECT_EQ(support::Packed(Record->StorageSecurity), &P.Sata->ChildAtPort(0x0004)->Security);
  EXPECT_FALSE(P.Fw.HasProtocol(Record->ChildHandle, DEVICE_RECORD_READY_PROTOCOL_GUID));
  EXPECT_FALSE(P.Fw.HasProtocol(Record->ChildHandle, SECURITY_SERVICE_CLAIM_PROTOCOL_GUID));
  EXPECT_EQ(P.PassThruService->RegisterCalls(), 1u);
  EXPECT_EQ(P.SecurityService->RegisterCalls(), 1u);
  P.ExpectInvariants(Base);

  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(P.SecurityService->UnregisterCalls(), 0u);
  P.ExpectWithdrawn(Base);
}

// A service that tags the record itself while registering: the driver's tag
// must still be a fresh installation, so listeners are notified.
TEST(Start, ReadyTagAlreadyPresentIsInstalledAfresh) {
  Platform P;
  P.PassThruService->Behaviour.InstallReadyTagOnRegister = true;
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  ASSERT_EQ(P.RecordHandles().size(), 4u);
  // One install by the service and one by the driver for each record.
  EXPECT_EQ(P.Fw.InstallCount(DEVICE_RECORD_READY_PROTOCOL_GUID), 8u);
  EXPECT_EQ(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID), P.RecordHandles());
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// An allocation failure at the third namespace: Start returns the error,
// gives back the pass-thru protocol, and withdraws the two records it had
// already published, services told, so the controller is as it was found.
struct AllocationFailure {
  const char* Label;
  PlatformConfig Config;
  size_t Occurrence;  // AllocatePool calls per namespace times two, plus one or two
};
void PrintTo(const AllocationFailure& Case, std::ostream* Out) { *Out << Case.Label; }

class StartAllocationFailure : public ::testing::TestWithParam<AllocationFailure> {};

TEST_P(StartAllocationFailure, AtThirdNamespaceLeavesNothingPublished) {
  Platform P(GetParam().Config);
  Baseline Base = P.TakeBaseline();
  P.Fw.FailCall("AllocatePool", GetParam().Occurrence, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P.Start(), EFI_OUT_OF_RESOURCES);

  peers::StorageService& Taker =
      GetParam().Config.PassThru == Service::Accepting ? *P.PassThruService : *P.SecurityService;
  EXPECT_EQ(Taker.Accepted(), 2u);  // the failure did come at the third namespace
  EXPECT_EQ(Taker.UnregisterCalls(), 2u);
  EXPECT_FALSE(P.PassThruOpenByDriver());
  P.ExpectWithdrawn(Base);

  // Connected again, it publishes every namespace exactly once.
  P.Fw.ClearFaults();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EXPECT_EQ(P.RecordHandles().size(), 4u);
  P.ExpectInvariants(Base);
}

// Per namespace: record, identify buffer, name table, its two strings; on the
// security path also the open-information buffer.
INSTANTIATE_TEST_SUITE_P(
    RecordOrIdentifyBuffer, StartAllocationFailure,
    ::testing::Values(AllocationFailure{"PassThruRecord", {}, 11}, AllocationFailure{"PassThruIdentifyBuffer", {}, 12},
                      AllocationFailure{"SecurityRecord", SecurityOnly({1, 2, 3, 4}, {1, 2, 4, 8}), 13},
                      AllocationFailure{"SecurityIdentifyBuffer", SecurityOnly({1, 2, 3, 4}, {1, 2, 4, 8}), 14}),
    [](const auto& Info) { return std::string(Info.param.Label); });

// A discarded record whose protocol will not uninstall must not be released:
// it stays installed, a child of the controller, and a later Stop takes it.
TEST(StartSecurityPath, DiscardThatCannotUninstallStaysForStop) {
  Platform P(SecurityOnly({3, 5}, {0x0004}));
  Baseline Base = P.TakeBaseline();
  // Namespace 3 is accepted (no uninstall); namespace 5 has no SATA child and
  // its discard is the first UninstallProtocolInterface.
  P.Fw.FailCall("UninstallProtocolInterface", 1, EFI_ACCESS_DENIED);
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);

  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{3, 5}));
  NVME_DEVICE_RECORD* Kept = P.RecordFor(5);
  ASSERT_NE(Kept, nullptr);
  EXPECT_EQ(support::Packed(Kept->StorageSecurity), nullptr);
  EXPECT_FALSE(P.Holds(Kept));
  EXPECT_FALSE(P.Fw.HasProtocol(Kept->ChildHandle, DEVICE_RECORD_READY_PROTOCOL_GUID));
  P.ExpectInvariants(Base);  // includes: still a child of the controller

  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// Device paths another driver built badly: a node whose Length is below the
// 4-byte header ends the walk, as does a SATA node too short for its fields.
// Each malformed path leads to a SATA node for port 4 that a walk which did
// not stop could reach; the well-formed port-4 child behind it is the one
// namespace 3 must get, and Start must end.
struct MalformedPath {
  const char* Label;
  UINT8 Type;
  UINT8 SubType;
  UINT16 Length;
  bool Matches;  // the malformed child itself is a legitimate match
};
void PrintTo(const MalformedPath& Case, std::ostream* Out) { *Out << Case.Label; }

class StartMalformedPath : public ::testing::TestWithParam<MalformedPath> {};

TEST_P(StartMalformedPath, WalkEndsAndEntryIsSkipped) {
  const MalformedPath& Case = GetParam();
  Platform P(SecurityOnly({3}, {}));
  peers::DevicePathBytes Path =
      peers::WithoutEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(P.Nvme->DevicePath().data()));
  if (Case.Type == MESSAGING_DEVICE_PATH && Case.SubType == MSG_SATA_DP) {
    // A short SATA node still followed by the port bytes, port 4.
    peers::AppendRawNode(Path, Case.Type, Case.SubType, Case.Length, {0x04, 0x00, 0xFF, 0xFF, 0x00, 0x00});
  } else {
    peers::AppendRawNode(Path, Case.Type, Case.SubType, Case.Length, {});
  }
  peers::AppendSata(Path, 0x0004, 0xFFFF, 0);
  peers::AppendEnd(Path);
  peers::SataChild& Malformed = P.Sata->AddRawChild(Path, 0x0004);
  peers::SataChild& WellFormed = P.Sata->AddPort(0x0004);

  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  ASSERT_NE(P.RecordFor(3), nullptr);
  EXPECT_EQ(support::Packed(P.RecordFor(3)->StorageSecurity),
            Case.Matches ? &Malformed.Security : &WellFormed.Security);
  P.ExpectInvariants(Base);
}

INSTANTIATE_TEST_SUITE_P(NodeLengths, StartMalformedPath,
                         ::testing::Values(MalformedPath{"Length0", HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, false},
                                           MalformedPath{"Length1", HARDWARE_DEVICE_PATH, HW_PCI_DP, 1, false},
                                           MalformedPath{"Length2", HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, false},
                                           MalformedPath{"Length3", HARDWARE_DEVICE_PATH, HW_PCI_DP, 3, false},
                                           MalformedPath{"SataLength0", MESSAGING_DEVICE_PATH, MSG_SATA_DP, 0, false},
                                           MalformedPath{"SataLength3", MESSAGING_DEVICE_PATH, MSG_SATA_DP, 3, false},
                                           MalformedPath{"SataLength9", MESSAGING_DEVICE_PATH, MSG_SATA_DP, 9, false},
                                           // Well-formed but unusual: an end-of-instance node is
                                           // stepped over, so the SATA node behind it counts.
                                           MalformedPath{"EndOfInstanceSteppedOver", END_DEVICE_PATH_TYPE,
                                                         END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, true}),
                         [](const auto& Info) { return std::string(Info.param.Label); });

}  // namespace
