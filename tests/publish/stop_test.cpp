// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stop as DisconnectController drives it: each record taken back from the
// service whose claim marker is on its child, the child handle destroyed, the
// controller given up only in the call with no children; and what a bad child
// or a record that will not uninstall leaves.
#include <algorithm>

#include "support/platform_fixture.h"

namespace {

using support::Baseline;
using support::Platform;
using support::PlatformConfig;
using support::Service;

PlatformConfig SecurityPath(Service PassThru) {
  return PlatformConfig{.Namespaces = {1, 2, 3, 4},
                        .PassThru = PassThru,
                        .Security = Service::Accepting,
                        .SataPorts = {0x0001, 0x0002, 0x0004, 0x0008}};
}

TEST(Stop, AfterStartThatPublishedNothingClosesThePassThru) {
  Platform P(PlatformConfig{.Namespaces = {}});
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  ASSERT_TRUE(P.PassThruOpenByDriver());
  EXPECT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// Every child handle is destroyed (ready tag, claim marker, record and
// by-child open all gone), so the next disconnect finds no stale children.
TEST(Stop, DisconnectDestroysEveryChildHandle) {
  Platform P;
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Children = P.RecordHandles();
  ASSERT_EQ(Children.size(), 4u);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  for (EFI_HANDLE Child : Children) EXPECT_FALSE(P.Fw.HandleExists(Child));
  EXPECT_EQ(P.PassThruService->UnregisterCalls(), 4u);
  P.ExpectWithdrawn(Base);
  for (int Round = 0; Round < 2; ++Round) {
    ASSERT_EQ(P.Connect(), EFI_SUCCESS);
    ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
    P.ExpectWithdrawn(Base);
  }
}

// The pass-thru service located and refusing, the security service holding
// every record: only the security service is asked to give them back.
TEST(Stop, OnlySecurityClaimMarkerCallsOnlySecurityService) {
  Platform P(SecurityPath(Service::Refusing));
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  ASSERT_EQ(P.SecurityService->Held().size(), 4u);
  ASSERT_EQ(P.PassThruService->RegisterCalls(), 4u);  // so it is cached
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(P.SecurityService->UnregisterCalls(), 4u);
  EXPECT_EQ(P.PassThruService->UnregisterCalls(), 0u);
  P.ExpectWithdrawn(Base);
}

// A claim marker whose service is not installed (never was, or was
// unloaded after it took the records) holds nothing: Stop looks the service
// up, finds none, calls nothing (a call through the unloaded service's old
// interface fails the test) and still withdraws every record. The markers
// left behind keep their handles alive.
struct AbsentHolder {
  const char* Label;
  bool Unloaded;  // the service took the records, then its image was unloaded
};
void PrintTo(const AbsentHolder& Case, std::ostream* Out) { *Out << Case.Label; }

class ClaimMarkerOfAnAbsentService : public ::testing::TestWithParam<AbsentHolder> {};

TEST_P(ClaimMarkerOfAnAbsentService, CallsNothingAndStillWithdraws) {
  const AbsentHolder& Case = GetParam();
  Platform P(Case.Unloaded ? PlatformConfig{} : SecurityPath(Service::Absent));
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Children = P.RecordHandles();
  ASSERT_EQ(Children.size(), 4u);
  static UINT8 StrayClaim;
  if (Case.Unloaded) {
    P.PassThruService->Uninstall();
  } else {
    for (EFI_HANDLE Child : Children) {
      ASSERT_EQ(P.Fw.AddProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID, &StrayClaim), EFI_SUCCESS);
    }
  }

  P.Fw.ClearCalls();
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  // A record is released without its service's call only once two
  // look-ups agree that the service is gone.
  EXPECT_GE(P.Fw.CallCount("LocateProtocol"), 2u);
  EXPECT_EQ(P.PassThruService->UnregisterCalls(), 0u);
  EXPECT_EQ(P.SecurityService->UnregisterCalls(), Case.Unloaded ? 0u : 4u);
  EXPECT_TRUE(P.RecordHandles().empty());
  EXPECT_FALSE(P.PassThruOpenByDriver());
  EXPECT_TRUE(P.DriverChildren().empty());
  EXPECT_TRUE(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).empty());
  EXPECT_EQ(P.Fw.PoolBytesOutstanding(), Base.PoolBytes);

  // The markers are all that kept the handles alive.
  for (EFI_HANDLE Child : Children) {
    ASSERT_EQ(P.Fw.RemoveProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID), EFI_SUCCESS);
    EXPECT_FALSE(P.Fw.HandleExists(Child));
  }
  EXPECT_EQ(P.Fw.DanglingOpenEntries(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Services, ClaimMarkerOfAnAbsentService,
                         ::testing::Values(AbsentHolder{"NeverInstalled", false},
                                           AbsentHolder{"UnloadedAfterItTookThem", true}),
                         [](const ::testing::TestParamInfo<AbsentHolder>& Info) {
                           return std::string(Info.param.Label);
                         });

// A look-up of the holding service that cannot say (the firmware out of
// pool, say) leaves that record whole, and the next Stop withdraws it.
TEST(Stop, ServiceLookUpThatCannotSayLeavesTheRecordWhole) {
  Platform P(PlatformConfig{.Namespaces = {1, 2}});
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  P.Fw.FailDriverCall("LocateProtocol", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P.Stop(P.DriverChildren()), EFI_DEVICE_ERROR);
  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 2}));
  EXPECT_EQ(P.PassThruService->Held().size(), 2u);
  EXPECT_EQ(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).size(), 2u);
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// A handle without a record in the middle of the children: EFI_DEVICE_ERROR
// at once, the children before it withdrawn, those after it untouched, the
// controller still bound; a later disconnect takes the rest.
TEST(Stop, ChildWithoutRecordInTheMiddleStopsThere) {
  Platform P;
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Children = P.RecordHandles();
  static UINT8 Other;
  EFI_HANDLE Stranger = P.Fw.CreateHandle(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID, &Other);
  NVME_DEVICE_RECORD* Later = P.RecordOn(Children[1]);

  EXPECT_EQ(P.Stop({Children[0], Stranger, Children[1]}), EFI_DEVICE_ERROR);
  EXPECT_FALSE(P.Fw.HandleExists(Children[0]));
  EXPECT_EQ(P.RecordOn(Children[1]), Later);
  EXPECT_TRUE(P.PassThruService->Holds(Later));
  EXPECT_TRUE(P.Fw.HasProtocol(Children[1], DEVICE_RECORD_READY_PROTOCOL_GUID));
  EXPECT_EQ(P.PassThruService->UnregisterCalls(), 1u);
  EXPECT_TRUE(P.PassThruOpenByDriver());
  EXPECT_TRUE(P.Fw.HandleExists(Stranger));
  P.ExpectInvariants(Base);

  ASSERT_EQ(P.Fw.RemoveProtocol(Stranger, EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID), EFI_SUCCESS);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// DisconnectController for one child, as the shell's disconnect can ask: that
// child alone is withdrawn and the driver keeps the controller with its other
// records, so a connect publishes nothing twice.
TEST(Stop, OneChildAloneKeepsControllerAndOtherRecords) {
  Platform P;
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Children = P.RecordHandles();
  ASSERT_EQ(Children.size(), 4u);

  ASSERT_EQ(P.Fw.Disconnect(P.Controller(), P.DriverImage, Children[1]), EFI_SUCCESS);
  EXPECT_FALSE(P.Fw.HandleExists(Children[1]));
  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 3, 4}));
  EXPECT_TRUE(P.PassThruOpenByDriver());
  EXPECT_EQ(P.PassThruService->Held().size(), 3u);
  P.ExpectInvariants(Base);

  // Supported refuses a controller already started, so no driver starts.
  EXPECT_EQ(P.Connect(), EFI_NOT_FOUND);
  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 3, 4}));

  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// Stop called with children and then without, directly: the first call
// withdraws both and keeps the pass-thru open, the second closes it. A third
// finds nothing of ours open and leaves nothing open either (its own test
// open is what its close takes back).
TEST(Stop, ChildrenThenNoneThenNoneAgain) {
  Platform P(PlatformConfig{.Namespaces = {1, 2}});
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EXPECT_EQ(P.Stop(P.RecordHandles()), EFI_SUCCESS);
  EXPECT_TRUE(P.RecordHandles().empty());
  EXPECT_TRUE(P.PassThruOpenByDriver());
  EXPECT_EQ(P.Stop({}), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
  (VOID) P.Stop({});
  for (const host::OpenEntry& Entry : P.Fw.OpenEntries(P.Controller(), EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID)) {
    EXPECT_NE(Entry.Agent, P.DriverImage);
  }
}

TEST(Stop, ControllerWithoutPassThruIsDeviceError) {
  Platform P;
  static UINT8 Other;
  EFI_HANDLE NotNvme = P.Fw.CreateHandle(EFI_PCI_IO_PROTOCOL_GUID, &Other);
  EXPECT_EQ(DriverBindingInstance.Stop(&DriverBindingInstance, NotNvme, 0, nullptr), EFI_DEVICE_ERROR);
}

// One record's protocol will not uninstall: it is not released, stays
// installed as a child of the controller (untagged, no longer held), the
// other children are still withdrawn, the controller stays bound and the
// disconnect fails. Once the fault is gone, a disconnect takes it.
TEST(Stop, RecordThatWillNotUninstallStaysAsChildAndControllerStaysBound) {
  Platform P;
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  P.Fw.FailCall("UninstallMultipleProtocolInterfaces", 2, EFI_ACCESS_DENIED);

  EXPECT_TRUE(EFI_ERROR(P.Disconnect()));
  ASSERT_EQ(P.RecordHandles().size(), 1u);
  EFI_HANDLE Stuck = P.RecordHandles()[0];
  NVME_DEVICE_RECORD* Record = P.RecordOn(Stuck);
  EXPECT_EQ(P.Fw.PoolSizeOf(Record), sizeof(NVME_DEVICE_RECORD));
  EXPECT_EQ(P.DriverChildren(), std::vector<EFI_HANDLE>{Stuck});
  EXPECT_FALSE(P.Fw.HasProtocol(Stuck, DEVICE_RECORD_READY_PROTOCOL_GUID));
  EXPECT_TRUE(P.PassThruOpenByDriver());
  P.ExpectInvariants(Base);

  P.Fw.ClearFaults();
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// A service that leaves its claim marker behind keeps the child handle alive,
// but the handle is no child of the controller any more: later disconnects
// never see it and keep succeeding.
TEST(Stop, ServiceKeepingItsClaimDoesNotBreakLaterDisconnects) {
  Platform P;
  P.PassThruService->Behaviour.KeepClaimOnUnregister = true;
  Baseline Base = P.TakeBaseline();
  for (int Round = 0; Round < 3; ++Round) {
    ASSERT_EQ(P.Connect(), EFI_SUCCESS);
    ASSERT_EQ(P.RecordHandles().size(), 4u);
    ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
    EXPECT_TRUE(P.RecordHandles().empty());
    EXPECT_TRUE(P.DriverChildren().empty());
    EXPECT_EQ(P.Fw.HandlesWith(PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID).size(), 4u * (Round + 1));
    EXPECT_TRUE(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).empty());
    EXPECT_EQ(P.Fw.PoolBytesOutstanding(), Base.PoolBytes);
    EXPECT_EQ(P.Fw.DanglingOpenEntries(), 0u);
  }
}

// Before it takes anything away, Stop asks who holds the record: the ready
// tag and each claim marker. When the firmware cannot answer (no pool for the
// open entry) or the tag will not go, the record stays whole: installed,
// tagged, held by its service and a child of the controller, so a later
// disconnect finishes the job. Releasing it instead would leave a service
// reading freed memory, or a ready tag on a handle without a record.
struct UnanswerableLookUp {
  const char* Label;
  const char* Service;  // the driver's call that fails during the disconnect
  size_t Occurrence;
  EFI_STATUS Status;
};
void PrintTo(const UnanswerableLookUp& Case, std::ostream* Out) { *Out << Case.Label; }

class StopKeepsRecordWhole : public ::testing::TestWithParam<UnanswerableLookUp> {};

TEST_P(StopKeepsRecordWhole, WhenTheFirmwareCannotSayWhoHoldsIt) {
  const UnanswerableLookUp& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1}});
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  ASSERT_EQ(P.RecordHandles().size(), 1u);
  EFI_HANDLE Child = P.RecordHandles()[0];
  NVME_DEVICE_RECORD* Record = P.RecordOn(Child);

  P.Fw.FailDriverCall(Case.Service, Case.Occurrence, Case.Status);
  // The only Stop failed, so the firmware reports EFI_NOT_FOUND.
  EXPECT_EQ(P.Disconnect(), EFI_NOT_FOUND);
  EXPECT_EQ(P.RecordOn(Child), Record);
  EXPECT_TRUE(P.PassThruService->Holds(Record));
  EXPECT_TRUE(P.Fw.HasProtocol(Child, DEVICE_RECORD_READY_PROTOCOL_GUID));
  EXPECT_EQ(P.DriverChildren(), std::vector<EFI_HANDLE>{Child});
  EXPECT_TRUE(P.PassThruOpenByDriver());
  EXPECT_EQ(P.PassThruService->UnregisterCalls(), 0u);
  P.ExpectInvariants(Base);

  P.Fw.ClearFaults();
  EXPECT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// In Stop the driver's HandleProtocol calls start with the ready-tag look-up;
// its OpenProtocol calls are the pass-thru test, the record, then the
// pass-thru service's claim marker.
INSTANTIATE_TEST_SUITE_P(
    LookUps, StopKeepsRecordWhole,
    ::testing::Values(UnanswerableLookUp{"ReadyTagLookUpOutOfPool", "HandleProtocol", 1, EFI_OUT_OF_RESOURCES},
                      UnanswerableLookUp{"ClaimMarkerTestOutOfPool", "OpenProtocol", 3, EFI_OUT_OF_RESOURCES},
                      UnanswerableLookUp{"ReadyTagWillNotGo", "UninstallProtocolInterface", 1, EFI_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<UnanswerableLookUp>& Info) { return std::string(Info.param.Label); });

}  // namespace
