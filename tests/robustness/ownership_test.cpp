// SPDX-License-Identifier: BSD-2-Clause-Patent
// Whose a record is, and who finishes it: a child whose record another
// driver took away, a record Stop had to keep while Start was offering it,
// another driver's interface under the record GUID, look-ups that cannot
// say, warnings from a service, and the notes Stop leaves for calls further
// out than the innermost one. Each case names what goes wrong without the
// behaviour it pins.
#include <algorithm>
#include <string>
#include <vector>

#include "support/platform_fixture.h"

namespace {

using support::Baseline;
using support::Platform;
using support::PlatformConfig;
using support::Service;

bool Tagged(const Platform& P, EFI_HANDLE Child) { return P.Fw.HasProtocol(Child, DEVICE_RECORD_READY_PROTOCOL_GUID); }

// Another driver takes namespace 2's record protocol off its child while the
// claim marker and the ready tag keep the handle alive. The first disconnect
// fails at that child, as Stop must report, but lets go of it: no longer a
// child, and no tag on a handle without a record. The next disconnect
// withdraws the rest and gives the controller up. (Before, every disconnect
// failed at that child for ever and the controller stayed bound.)
TEST(Ownership, ChildWhoseRecordAnotherDriverTookIsLetGo) {
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3}});
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EFI_HANDLE Stranded = P.ChildOf(2);
  NVME_DEVICE_RECORD* Taken = P.RecordFor(2);
  ASSERT_EQ(P.Fw.RemoveProtocol(Stranded, NVME_DEVICE_RECORD_PROTOCOL_GUID), EFI_SUCCESS);
  ASSERT_TRUE(P.Fw.HandleExists(Stranded));

  EXPECT_TRUE(EFI_ERROR(P.Disconnect()));
  std::vector<EFI_HANDLE> Children = P.DriverChildren();
  EXPECT_EQ(std::find(Children.begin(), Children.end(), Stranded), Children.end()) << "still the driver's child";
  EXPECT_FALSE(Tagged(P, Stranded)) << "a ready tag on a handle without a record";
  EXPECT_TRUE(P.Fw.HasProtocol(Stranded, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID)) << "the service's marker is its own";
  EXPECT_EQ(P.Fw.DanglingOpenEntries(), 0u);

  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  EXPECT_TRUE(P.RecordHandles().empty());
  EXPECT_TRUE(P.DriverChildren().empty());
  EXPECT_FALSE(P.PassThruOpenByDriver());
  EXPECT_EQ(P.Fw.DanglingOpenEntries(), 0u);
  // The record the other driver took, and what it owns, are all that is left.
  EXPECT_EQ(P.Fw.PoolBytesOutstanding(), Base.PoolBytes + P.PoolOwnedBy(Taken));
}

// While offered namespace 2's record, a service has the firmware stop that
// child alone, and the firmware refuses the withdrawal's uninstall: Stop
// keeps the record, a child again, and hands it back to Start, which
// finishes it: tags it when the pass-thru service then takes it, or offers
// it to the security service when the pass-thru service refuses. (Before,
// Start left it untagged, or never offered it to the security service.)
struct KeptWhileOffered {
  const char* Label;
  bool PassThruTakesIt;
};
void PrintTo(const KeptWhileOffered& Case, std::ostream* Out) { *Out << Case.Label; }

class RecordKeptByANestedStop : public ::testing::TestWithParam<KeptWhileOffered> {};

TEST_P(RecordKeptByANestedStop, IsFinishedByStart) {
  const KeptWhileOffered& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3},
                            .PassThru = Service::Accepting,
                            .Security = Service::Accepting,
                            .SataPorts = {0x0001, 0x0002, 0x0004}});
  Baseline Base = P.TakeBaseline();
  bool Fired = false;
  P.PassThruService->Behaviour.OnRegister = [&](NVME_DEVICE_RECORD* Record) {
    if (Fired || UINT32{Record->NamespaceId} != 2) return true;
    Fired = true;
    P.Fw.FailDriverCall("UninstallMultipleProtocolInterfaces", 1, EFI_ACCESS_DENIED);
    EXPECT_TRUE(
        EFI_ERROR(P.Fw.BootServices()->DisconnectController(P.Controller(), P.DriverImage, Record->ChildHandle)));
    return Case.PassThruTakesIt;
  };
  EXPECT_EQ(P.Start(), EFI_SUCCESS);
  ASSERT_TRUE(Fired);
  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 2, 3}));
  NVME_DEVICE_RECORD* Kept = P.RecordFor(2);
  ASSERT_NE(Kept, nullptr);
  EXPECT_EQ(P.PassThruService->Holds(Kept), Case.PassThruTakesIt);
  EXPECT_EQ(P.SecurityService->Holds(Kept), !Case.PassThruTakesIt) << "the security service was not offered it";
  EXPECT_TRUE(Tagged(P, P.ChildOf(2))) << "a record a service holds left untagged";
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(Offers, RecordKeptByANestedStop,
                         ::testing::Values(KeptWhileOffered{"ThenTakenByThePassThruService", true},
                                           KeptWhileOffered{"ThenRefusedAndOfferedToTheSecurityService", false}),
                         [](const ::testing::TestParamInfo<KeptWhileOffered>& Info) {
                           return std::string(Info.param.Label);
                         });

// While offered record R on child C, the service disconnects the
// controller (R released, C destroyed, the controller given up), connects it
// again (a new record R' on a new child at C's address, handles being
// reused) and stops that child with the withdrawal's uninstall refused, so
// R' is kept. Only the Start whose offer that Stop took over gets a kept
// record back: the outer Start, whose R an earlier Stop took, must neither
// discard R again nor tag C, whatever the service then answers. (Handed back
// by the handle value alone, the outer Start wrote into and freed R a second
// time, or tagged R', which no service held.)
class KeptRecordAtAReusedAddress : public ::testing::TestWithParam<bool> {};

TEST_P(KeptRecordAtAReusedAddress, IsNotHandedToAnotherStart) {
  const bool ServiceReportsSuccess = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1}, .ReuseHandles = true});
  EFI_BOOT_SERVICES* Bs = P.Fw.BootServices();
  Baseline Base = P.TakeBaseline();
  bool Fired = false;
  P.PassThruService->Behaviour.OnRegister = [&](NVME_DEVICE_RECORD* Record) {
    if (Fired) return true;
    Fired = true;
    EFI_HANDLE Child = Record->ChildHandle;
    (VOID) Bs->DisconnectController(P.Controller(), nullptr, nullptr);
    EXPECT_EQ(Bs->ConnectController(P.Controller(), nullptr, nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(P.ChildOf(1), Child) << "the new record's child did not take the old one's address";
    P.Fw.FailDriverCall("UninstallMultipleProtocolInterfaces", 1, EFI_ACCESS_DENIED);
    (VOID) Bs->DisconnectController(P.Controller(), P.DriverImage, Child);
    P.Fw.ClearFaults();
    return false;  // answers without reading the released record
  };
  P.PassThruService->Behaviour.RefusalStatus = ServiceReportsSuccess ? EFI_SUCCESS : EFI_UNSUPPORTED;
  EXPECT_EQ(P.Start(), EFI_ABORTED);
  ASSERT_TRUE(Fired);
  // The kept record is the nested binding's: still published, a child.
  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1}));
  EXPECT_TRUE(P.PassThruOpenByDriver());
  P.ExpectInvariants(Base);
  P.PassThruService->Behaviour.OnRegister = nullptr;
  P.PassThruService->Behaviour.RefusalStatus = EFI_UNSUPPORTED;
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(Offers, KeptRecordAtAReusedAddress, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return std::string(Info.param ? "ServiceThenReportsSuccess" : "ServiceThenRefuses");
                         });

// A warning from RegisterDevice is success: the record is taken, tagged, and
// (on the pass-thru path) never offered to the security service.
struct WarningCase {
  const char* Label;
  bool SecurityPath;
};
void PrintTo(const WarningCase& Case, std::ostream* Out) { *Out << Case.Label; }

class ServiceWarning : public ::testing::TestWithParam<WarningCase> {};

TEST_P(ServiceWarning, CountsAsTaken) {
  const WarningCase& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2},
                            .PassThru = Case.SecurityPath ? Service::Absent : Service::Accepting,
                            .Security = Service::Accepting,
                            .SataPorts = {0x0001, 0x0002}});
  Baseline Base = P.TakeBaseline();
  peers::StorageService& Taker = Case.SecurityPath ? *P.SecurityService : *P.PassThruService;
  Taker.Behaviour.AcceptStatus = EFI_WARN_STALE_DATA;
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EXPECT_EQ(Taker.Held().size(), 2u);
  for (EFI_HANDLE Child : P.RecordHandles()) EXPECT_TRUE(Tagged(P, Child)) << "a warning read as a refusal";
  if (!Case.SecurityPath) EXPECT_EQ(P.SecurityService->RegisterCalls(), 0u);
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(Services, ServiceWarning,
                         ::testing::Values(WarningCase{"PassThruService", false}, WarningCase{"SecurityService", true}),
                         [](const ::testing::TestParamInfo<WarningCase>& Info) {
                           return std::string(Info.param.Label);
                         });

// Stop's notes reach every call in progress, not only the innermost: while
// Start of controller A offers namespace 2's record, the service connects
// controller B, and while B's Start offers its first record the service
// stops A's offered child, or the whole of A. Start of A, further out, must
// leave the withdrawn record alone (it is released), or end once A is given
// up. (With the note given to the innermost call alone, A's Start discards a
// released record or calls through A's freed pass-thru protocol.)
struct NestedNote {
  const char* Label;
  bool WholeController;
};
void PrintTo(const NestedNote& Case, std::ostream* Out) { *Out << Case.Label; }

class StopInsideAnotherControllersStart : public ::testing::TestWithParam<NestedNote> {};

TEST_P(StopInsideAnotherControllersStart, TellsTheOuterStart) {
  const NestedNote& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3}, .HostControllerDriver = Case.WholeController});
  EFI_BOOT_SERVICES* Bs = P.Fw.BootServices();
  peers::NvmeController B(Bs, {1, 2}, 4, /*PciDevice=*/4);
  Baseline Base = P.TakeBaseline();
  EFI_HANDLE AChild = nullptr;
  bool Fired = false;
  P.PassThruService->Behaviour.OnRegister = [&](NVME_DEVICE_RECORD* Record) {
    EFI_HANDLE Controller = Record->ControllerHandle;
    if (Controller == P.Controller() && UINT32{Record->NamespaceId} == 2 && !Fired) {
      Fired = true;
      AChild = Record->ChildHandle;
      EXPECT_EQ(Bs->ConnectController(B.Handle(), nullptr, nullptr, 0), EFI_SUCCESS);
      return false;  // refuses without reading the record, which may be gone
    }
    if (Controller == B.Handle() && AChild != nullptr) {
      EFI_HANDLE Child = AChild;
      AChild = nullptr;
      if (Case.WholeController) {
        Bs->DisconnectController(P.Controller(), nullptr, nullptr);
      } else {
        EXPECT_EQ(Bs->DisconnectController(P.Controller(), P.DriverImage, Child), EFI_SUCCESS);
      }
    }
    return true;
  };
  EFI_STATUS Started = P.Start();
  ASSERT_TRUE(Fired);
  std::vector<UINT32> OnA;
  for (NVME_DEVICE_RECORD* Record : P.Records()) {
    if (Record->ControllerHandle == P.Controller()) OnA.push_back(UINT32{Record->NamespaceId});
  }
  if (Case.WholeController) {
    EXPECT_EQ(Started, EFI_ABORTED);
    EXPECT_TRUE(OnA.empty());
    EXPECT_FALSE(P.PassThruOpenByDriver());
  } else {
    EXPECT_EQ(Started, EFI_SUCCESS);
    EXPECT_EQ(OnA, (std::vector<UINT32>{1, 3}));
  }
  EXPECT_EQ(P.Fw.DanglingOpenEntries(), 0u);
  ASSERT_EQ(P.Fw.Disconnect(B.Handle()), EFI_SUCCESS);
  if (!Case.WholeController) ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(Notes, StopInsideAnotherControllersStart,
                         ::testing::Values(NestedNote{"OfferedChildStopped", false},
                                           NestedNote{"ControllerGivenUp", true}),
                         [](const ::testing::TestParamInfo<NestedNote>& Info) {
                           return std::string(Info.param.Label);
                         });

// Another driver's interface under the record GUID on one of the driver's
// children is not the driver's record: Stop reports the child and leaves the
// interface alone (it is no pool of the driver's to free). And when the
// record's own uninstall is refused and the child then carries another
// interface, the driver's record is gone from it and is released.
TEST(Ownership, AnotherInterfaceUnderTheRecordGuidIsNotTheDriversRecord) {
  Platform P(PlatformConfig{.Namespaces = {1, 2}});
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EFI_HANDLE Child = P.ChildOf(1);
  NVME_DEVICE_RECORD* Ours = P.RecordFor(1);
  static NVME_DEVICE_RECORD Foreign;  // another driver's, all zero
  static const EFI_GUID kKeeper = {0x6b0d2e91, 0x3c4f, 0x4a7e, {0x8d, 0x21, 0x5a, 0x6b, 0x7c, 0x8d, 0x9e, 0xaf}};

  // Stop's withdrawal is refused; meanwhile another driver swapped its own
  // interface in (keeping the handle alive with a protocol of its own). The
  // driver's record is no longer on the child: released.
  P.PassThruService->Behaviour.OnUnregister = [&](NVME_DEVICE_RECORD* Record) {
    if (Record != Ours) return;
    P.Fw.FailDriverCall("UninstallMultipleProtocolInterfaces", 1, EFI_ACCESS_DENIED);
    host::PeerCalls Theirs;
    EFI_BOOT_SERVICES* Bs = P.Fw.BootServices();
    EFI_HANDLE Handle = Child;
    EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &kKeeper, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Bs->UninstallProtocolInterface(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Ours), EFI_SUCCESS);
    EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &NVME_DEVICE_RECORD_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Foreign),
              EFI_SUCCESS);
  };
  EXPECT_EQ(P.Stop({Child}), EFI_SUCCESS);
  EXPECT_EQ(P.Fw.PoolSizeOf(Ours), 0u) << "the driver's record, gone from its child, was kept";
  EXPECT_EQ(P.Fw.InterfaceOf(Child, NVME_DEVICE_RECORD_PROTOCOL_GUID), &Foreign);

  // A later Stop named with that handle leaves the foreign interface alone,
  // and says the handle carried no record of the driver's.
  P.PassThruService->Behaviour.OnUnregister = nullptr;
  EXPECT_EQ(P.Stop({Child}), EFI_DEVICE_ERROR);
  EXPECT_EQ(P.Fw.InterfaceOf(Child, NVME_DEVICE_RECORD_PROTOCOL_GUID), &Foreign);
  ASSERT_EQ(P.Fw.RemoveProtocol(Child, NVME_DEVICE_RECORD_PROTOCOL_GUID), EFI_SUCCESS);
  ASSERT_EQ(P.Fw.RemoveProtocol(Child, kKeeper), EFI_SUCCESS);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// Stop with one child whose record's uninstall is refused, and then the
// look-up of whether it is still installed cannot say twice (out of pool):
// the record may still be installed, so it is kept, a child again, and the
// Stop says it did not withdraw it. A later disconnect takes it back.
struct RefusedCase {
  const char* Label;
  size_t LookUpsFailing;  // HandleProtocol calls after the refusal that run out of pool
};
void PrintTo(const RefusedCase& Case, std::ostream* Out) { *Out << Case.Label; }

class OneChildStopRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(OneChildStopRefused, KeepsTheRecordAndSaysSo) {
  const RefusedCase& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2}});
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EFI_HANDLE Child = P.ChildOf(1);
  P.Fw.FailDriverCall("UninstallMultipleProtocolInterfaces", 1, EFI_ACCESS_DENIED);
  // The withdrawal's first HandleProtocol is the ready tag's; those after the
  // refusal ask whether the record is still installed.
  for (size_t K = 0; K < Case.LookUpsFailing; ++K) {
    P.Fw.FailDriverCall("HandleProtocol", 2 + K, EFI_OUT_OF_RESOURCES);
  }
  EXPECT_EQ(P.Stop({Child}), EFI_DEVICE_ERROR) << "a kept record reported as withdrawn";
  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 2}));
  std::vector<EFI_HANDLE> Children = P.DriverChildren();
  EXPECT_NE(std::find(Children.begin(), Children.end(), Child), Children.end());
  P.ExpectInvariants(Base);
  P.Fw.ClearFaults();
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(LookUps, OneChildStopRefused,
                         ::testing::Values(RefusedCase{"LookUpSaysInstalled", 0},
                                           RefusedCase{"LookUpCannotSayTwice", 2}),
                         [](const ::testing::TestParamInfo<RefusedCase>& Info) {
                           return std::string(Info.param.Label);
                         });

// A record whose uninstall succeeded is released at once: the firmware is
// not asked again whether it is installed (with handle values reused, that
// answer would be about another handle).
TEST(Ownership, WithdrawnRecordIsReleasedWithoutAskingAgain) {
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3}});
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  P.Fw.ClearCalls();
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  for (const host::CallRecord& Call : P.Fw.Calls()) {
    EXPECT_FALSE(!Call.ByPeer && Call.Service == "HandleProtocol" && Call.Detail == "8F91B30F")
        << "the record was looked up after its uninstall";
  }
  P.ExpectWithdrawn(Base);
}

// A failed Start whose look-up of what is left cannot say (out of pool)
// keeps the controller bound: a record may still be its child, and only a
// binding lets DisconnectController reach it. The next disconnect gives it
// up.
TEST(Ownership, FailedStartThatCannotSayWhatIsLeftKeepsTheController) {
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3, 4}});
  Baseline Base = P.TakeBaseline();
  P.Nvme->FailGetNextNamespaceCall(4, EFI_DEVICE_ERROR);
  // The withdrawal gathers the children (the first look-up); the second asks
  // whether any is left.
  P.Fw.FailDriverCall("OpenProtocolInformation", 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P.Start(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(P.RecordHandles().empty());
  EXPECT_TRUE(P.PassThruOpenByDriver()) << "the controller was given up on a look-up that could not say";
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

}  // namespace
