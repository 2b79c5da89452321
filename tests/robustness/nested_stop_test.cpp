// SPDX-License-Identifier: BSD-2-Clause-Patent
//
// A Stop that runs inside another Stop, or inside a Start that failed and is
// withdrawing its records: a storage service or the pass-thru protocol has
// the firmware stop one child, the whole controller, or the controller and
// connect it again, and the outer call must judge what is there now, not
// what it was given or saw before the callout. Also Stops and Starts on two
// controllers at once, and a Stop named with a handle that only looks like a
// child. Whatever happens, the controller ends either bound with each of its
// records exactly once or unbound with nothing left.
#include <algorithm>
#include <string>
#include <vector>

#include "peers/protocol_listener.h"
#include "support/platform_fixture.h"

namespace {

using support::Baseline;
using support::Platform;
using support::PlatformConfig;
using support::Service;

// The walk fails after namespaces 1 to 3 (the fourth GetNextNamespace), so
// Start withdraws the three records it published.
constexpr size_t kFailingWalkCall = 4;

// While the failed Start withdraws namespace 1's record, the service has the
// firmware stop another child alone, the last or one in the middle. The
// failed Start's own list of children still names that handle, now gone: it
// goes on past it, and since no record of the driver is left, the controller
// is given up.
class FailedStartChildStoppedByACallout : public ::testing::TestWithParam<UINT32> {};

TEST_P(FailedStartChildStoppedByACallout, GivesUpTheControllerWhenNothingIsLeft) {
  const UINT32 Stopped = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3, 4}, .ReuseHandles = true});
  Baseline Base = P.TakeBaseline();
  P.Nvme->FailGetNextNamespaceCall(kFailingWalkCall, EFI_DEVICE_ERROR);
  bool Fired = false;
  P.PassThruService->Behaviour.OnUnregister = [&](NVME_DEVICE_RECORD*) {
    if (Fired) return;
    Fired = true;
    EFI_HANDLE Child = P.ChildOf(Stopped);
    EXPECT_NE(Child, nullptr);
    EXPECT_EQ(P.Fw.BootServices()->DisconnectController(P.Controller(), P.DriverImage, Child), EFI_SUCCESS);
  };
  EXPECT_EQ(P.Start(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Fired);
  P.ExpectWithdrawn(Base);

  P.Nvme->ClearFaults();
  P.ExpectConnectsAsNew(Base, {1, 2, 3, 4});
}

INSTANTIATE_TEST_SUITE_P(Namespaces, FailedStartChildStoppedByACallout, ::testing::Values(2u, 3u),
                         [](const ::testing::TestParamInfo<UINT32>& Info) {
                           return "Namespace" + std::to_string(Info.param);
                         });

// A failed Start whose withdrawal of one record cannot uninstall it keeps
// that record a child and the controller bound, whichever record it is, so
// that a later disconnect still reaches it.
struct StuckRecord {
  const char* Label;
  size_t Uninstall;  // which of the failed Start's record uninstalls is refused (1 is namespace 1's)
};
void PrintTo(const StuckRecord& Case, std::ostream* Out) { *Out << Case.Label; }

class FailedStartWithStuckRecord : public ::testing::TestWithParam<StuckRecord> {};

TEST_P(FailedStartWithStuckRecord, KeepsTheControllerForIt) {
  const StuckRecord& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3, 4}});
  Baseline Base = P.TakeBaseline();
  P.Nvme->FailGetNextNamespaceCall(kFailingWalkCall, EFI_DEVICE_ERROR);
  P.Fw.FailDriverCall("UninstallMultipleProtocolInterfaces", Case.Uninstall, EFI_ACCESS_DENIED);
  EXPECT_EQ(P.Start(), EFI_DEVICE_ERROR);
  ASSERT_EQ(P.RecordHandles().size(), 1u);
  EXPECT_EQ(P.PublishedNamespaces(), std::vector<UINT32>{static_cast<UINT32>(Case.Uninstall)});
  EXPECT_EQ(P.DriverChildren(), P.RecordHandles());
  EXPECT_TRUE(P.PassThruOpenByDriver()) << "the controller was given up with a record still its child";
  P.ExpectInvariants(Base);

  P.Fw.ClearFaults();
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(Records, FailedStartWithStuckRecord,
                         ::testing::Values(StuckRecord{"First", 1}, StuckRecord{"Last", 3}),
                         [](const ::testing::TestParamInfo<StuckRecord>& Info) {
                           return std::string(Info.param.Label);
                         });

// A service's UnregisterDevice has the firmware stop the whole controller
// while the record it gives back is being withdrawn, in a Stop or in a failed
// Start. The firmware gave the controller up while the record was no child
// (its by-child open is closed for the services' calls), so once the
// record's protocol will not go, nothing would reach the record again: the
// driver asks the firmware once more to take it off, and if that too is
// refused, keeps it a child and binds the controller again, so that a clean
// disconnect takes it back. With the NVMe host controller driver stopped
// too, the pass-thru protocol is gone and there is nothing to bind.
struct StuckAfterStop {
  const char* Label;
  bool InFailedStart;
  bool HostDriver;   // an NVMe host controller driver, which the callout's disconnect stops too
  size_t Refusals;   // how many of the record's uninstalls after the callout fail
  EFI_STATUS Outer;  // the outer DisconnectController (its Stop failed: EFI_NOT_FOUND), or the failed Start
};
void PrintTo(const StuckAfterStop& Case, std::ostream* Out) { *Out << Case.Label; }

class ControllerStoppedWhileARecordIsStuck : public ::testing::TestWithParam<StuckAfterStop> {};

TEST_P(ControllerStoppedWhileARecordIsStuck, WithdrawsItOrKeepsItWithinReach) {
  const StuckAfterStop& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1}, .HostControllerDriver = Case.HostDriver});
  Baseline Base = P.TakeBaseline();
  if (Case.InFailedStart) {
    P.Nvme->FailGetNextNamespaceCall(2, EFI_DEVICE_ERROR);  // after namespace 1
  } else {
    ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  }
  bool Fired = false;
  P.PassThruService->Behaviour.OnUnregister = [&](NVME_DEVICE_RECORD*) {
    if (Fired) return;
    Fired = true;
    // No child is left to stop, so the firmware gives the controller up.
    EXPECT_EQ(P.Fw.BootServices()->DisconnectController(P.Controller(), nullptr, nullptr), EFI_SUCCESS);
    EXPECT_FALSE(P.PassThruOpenByDriver());
    EXPECT_EQ(P.Fw.HasProtocol(P.Controller(), EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID), !Case.HostDriver);
    // The withdrawal's uninstall, then the one the driver asks again.
    P.Fw.FailDriverCall("UninstallMultipleProtocolInterfaces", 1, EFI_ACCESS_DENIED);
    if (Case.Refusals > 1) P.Fw.FailDriverCall("UninstallProtocolInterface", 1, EFI_ACCESS_DENIED);
  };
  EXPECT_EQ(Case.InFailedStart ? P.Start() : P.Disconnect(), Case.Outer);
  EXPECT_TRUE(Fired);
  P.ExpectInvariants(Base);
  bool Kept = Case.Refusals > 1;
  if (!Kept) {
    P.ExpectWithdrawn(Base);
  } else {
    EXPECT_EQ(P.PublishedNamespaces(), std::vector<UINT32>{1});
    EXPECT_EQ(P.DriverChildren(), P.RecordHandles());
    EXPECT_EQ(P.PassThruOpenByDriver(), !Case.HostDriver) << "the controller was not bound again for the record";
  }

  // A clean disconnect and connect cycle (which starts the host controller
  // driver again first, and with it the binding) takes every record back.
  P.Fw.ClearFaults();
  P.Nvme->ClearFaults();
  if (Case.HostDriver && Kept) ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(
    Callouts, ControllerStoppedWhileARecordIsStuck,
    ::testing::Values(StuckAfterStop{"InStopRefusedOnce", false, false, 1, EFI_SUCCESS},
                      StuckAfterStop{"InStopRefusedTwice", false, false, 2, EFI_NOT_FOUND},
                      StuckAfterStop{"InAFailedStartRefusedOnce", true, false, 1, EFI_DEVICE_ERROR},
                      StuckAfterStop{"InAFailedStartRefusedTwice", true, false, 2, EFI_DEVICE_ERROR},
                      StuckAfterStop{"InStopWithTheHostDriverRefusedOnce", false, true, 1, EFI_NOT_FOUND},
                      StuckAfterStop{"InStopWithTheHostDriverRefusedTwice", false, true, 2, EFI_NOT_FOUND}),
    [](const ::testing::TestParamInfo<StuckAfterStop>& Info) { return std::string(Info.param.Label); });

// A listener at TPL_NOTIFY (which runs inside the driver's install even at
// TPL_CALLBACK) takes namespace 2's record off its new handle: the handle
// goes with it, or lives on with another protocol of the listener's, or
// carries another driver's interface under the record GUID. The driver never
// makes that handle its child nor offers the record anywhere, gives the
// record back, and publishes the other namespaces as ever.
enum class TakenOff { HandleGone, HandleLivesOn, AnotherInterfaceThere };
struct RecordTakenOff {
  const char* Label;
  TakenOff How;
};
void PrintTo(const RecordTakenOff& Case, std::ostream* Out) { *Out << Case.Label; }

class RecordTakenOffInsideItsInstall : public ::testing::TestWithParam<RecordTakenOff> {};

TEST_P(RecordTakenOffInsideItsInstall, IsNeverMadeAChildNorOffered) {
  const RecordTakenOff& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3}, .ReuseHandles = true});
  EFI_BOOT_SERVICES* Bs = P.Fw.BootServices();
  Baseline Base = P.TakeBaseline();
  static const EFI_GUID kListenersOwn = {0x5e1a7c11, 0x0b5e, 0x4d2a, {0x9f, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  NVME_DEVICE_RECORD Foreign{};
  EFI_HANDLE TakenFrom = nullptr;
  size_t Installs = 0;
  peers::ProtocolListener Listening(
      Bs, NVME_DEVICE_RECORD_PROTOCOL_GUID,
      [&](EFI_HANDLE Child) {
        if (++Installs != 2) return;
        TakenFrom = Child;
        VOID* Record = nullptr;
        ASSERT_EQ(Bs->HandleProtocol(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Record), EFI_SUCCESS);
        if (Case.How != TakenOff::HandleGone) {
          ASSERT_EQ(Bs->InstallProtocolInterface(&Child, &kListenersOwn, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
        }
        ASSERT_EQ(Bs->UninstallProtocolInterface(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record), EFI_SUCCESS);
        if (Case.How == TakenOff::AnotherInterfaceThere) {
          ASSERT_EQ(
              Bs->InstallProtocolInterface(&Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Foreign),
              EFI_SUCCESS);
        }
      },
      TPL_NOTIFY);

  EXPECT_EQ(P.Start(), EFI_SUCCESS);
  ASSERT_NE(TakenFrom, nullptr);
  EXPECT_EQ(P.PassThruService->RegisterCalls(), 2u) << "the record taken off was offered";
  std::vector<EFI_HANDLE> Children = P.DriverChildren();
  EXPECT_EQ(Children.size(), 2u);
  // A handle that went is reused by namespace 3's record: only one that
  // lived on is known to be the one taken from.
  if (Case.How != TakenOff::HandleGone) {
    EXPECT_EQ(std::find(Children.begin(), Children.end(), TakenFrom), Children.end())
        << "a handle without the driver's record was made a child";
    EXPECT_FALSE(P.Fw.HasProtocol(TakenFrom, DEVICE_RECORD_READY_PROTOCOL_GUID));
  }
  // What the listener left there is its own.
  if (Case.How == TakenOff::AnotherInterfaceThere) {
    EXPECT_EQ(P.Fw.InterfaceOf(TakenFrom, NVME_DEVICE_RECORD_PROTOCOL_GUID), &Foreign);
    ASSERT_EQ(P.Fw.RemoveProtocol(TakenFrom, NVME_DEVICE_RECORD_PROTOCOL_GUID), EFI_SUCCESS);
  }
  if (Case.How != TakenOff::HandleGone) {
    ASSERT_EQ(P.Fw.RemoveProtocol(TakenFrom, kListenersOwn), EFI_SUCCESS);
  }
  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 3}));
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(Listeners, RecordTakenOffInsideItsInstall,
                         ::testing::Values(RecordTakenOff{"HandleGone", TakenOff::HandleGone},
                                           RecordTakenOff{"HandleLivesOn", TakenOff::HandleLivesOn},
                                           RecordTakenOff{"AnotherInterfaceThere", TakenOff::AnotherInterfaceThere}),
                         [](const ::testing::TestParamInfo<RecordTakenOff>& Info) {
                           return std::string(Info.param.Label);
                         });

// A callout that disconnects the controller and connects it again: the
// nested Start binds it afresh, with every namespace the controller has by
// then. The outer Start (or the failed Start's withdrawal) must leave that
// binding alone: neither withdraw its records nor close its open.
enum class ReconnectAt {
  Offer,              // the service, offered namespace 2's record; the outer Start then aborts
  FailedStartRecall,  // the service, asked by a failed Start to give back namespace 1's record
};

struct Reconnect {
  const char* Label;
  ReconnectAt Where;
  std::vector<UINT32> NamespacesThen;  // what the controller has when it is connected again
  EFI_STATUS OuterStart;
};
void PrintTo(const Reconnect& Case, std::ostream* Out) { *Out << Case.Label; }

class ReconnectedByACallout : public ::testing::TestWithParam<Reconnect> {};

TEST_P(ReconnectedByACallout, LeavesTheNewBindingWhole) {
  const Reconnect& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3, 4}, .ReuseHandles = true});
  Baseline Base = P.TakeBaseline();
  bool Fired = false;
  auto ReconnectOnce = [&] {
    Fired = true;
    EFI_BOOT_SERVICES* Bs = P.Fw.BootServices();
    EXPECT_EQ(Bs->DisconnectController(P.Controller(), nullptr, nullptr), EFI_SUCCESS);
    P.Nvme->SetNamespaces(Case.NamespacesThen);
    EXPECT_EQ(Bs->ConnectController(P.Controller(), nullptr, nullptr, 0), EFI_SUCCESS);
  };
  if (Case.Where == ReconnectAt::Offer) {
    P.PassThruService->Behaviour.OnRegister = [&](NVME_DEVICE_RECORD* Record) {
      if (Fired || UINT32{Record->NamespaceId} != 2) return true;
      ReconnectOnce();
      return false;  // refuses without reading the released record
    };
  } else {
    P.Nvme->FailGetNextNamespaceCall(kFailingWalkCall, EFI_DEVICE_ERROR);
    P.PassThruService->Behaviour.OnUnregister = [&](NVME_DEVICE_RECORD*) {
      if (!Fired) ReconnectOnce();
    };
  }

  EXPECT_EQ(P.Start(), Case.OuterStart);
  EXPECT_TRUE(Fired);
  EXPECT_EQ(P.PublishedNamespaces(), Case.NamespacesThen);
  EXPECT_EQ(P.DriverChildren().size(), Case.NamespacesThen.size());
  EXPECT_EQ(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).size(), Case.NamespacesThen.size());
  EXPECT_TRUE(P.PassThruOpenByDriver()) << "the new binding's open was closed";
  P.ExpectInvariants(Base);

  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(
    Callouts, ReconnectedByACallout,
    ::testing::Values(
        Reconnect{"WhileOffering", ReconnectAt::Offer, {1, 2, 3, 4}, EFI_ABORTED},
        Reconnect{"WhileAFailedStartWithdraws", ReconnectAt::FailedStartRecall, {1, 2}, EFI_DEVICE_ERROR},
        Reconnect{"WhileAFailedStartWithdrawsToNoNamespaces", ReconnectAt::FailedStartRecall, {}, EFI_DEVICE_ERROR}),
    [](const ::testing::TestParamInfo<Reconnect>& Info) { return std::string(Info.param.Label); });

// The offered child is stopped alone from inside RegisterDevice, but that
// Stop cannot find out who holds the record (a look-up runs out of pool) and
// leaves it whole. The record is still Start's: the service that took it
// gets it tagged, and one that refused it is followed by the security
// service, as for any record.
struct UnwithdrawnOffer {
  const char* Label;
  bool PassThruAccepts;
  const char* FailedLookUp;  // the nested Stop's driver call that runs out of pool
  size_t Occurrence;
};
void PrintTo(const UnwithdrawnOffer& Case, std::ostream* Out) { *Out << Case.Label; }

class OfferedChildStopFails : public ::testing::TestWithParam<UnwithdrawnOffer> {};

TEST_P(OfferedChildStopFails, LeavesTheRecordToStart) {
  const UnwithdrawnOffer& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3},
                            .PassThru = Case.PassThruAccepts ? Service::Accepting : Service::Refusing,
                            .Security = Service::Accepting,
                            .SataPorts = {0x0001, 0x0002, 0x0004},
                            .ReuseHandles = true});
  Baseline Base = P.TakeBaseline();
  bool Fired = false;
  P.PassThruService->Behaviour.OnRegister = [&](NVME_DEVICE_RECORD* Record) {
    if (Fired || UINT32{Record->NamespaceId} != 2) return true;
    Fired = true;
    P.Fw.FailDriverCall(Case.FailedLookUp, Case.Occurrence, EFI_OUT_OF_RESOURCES);
    EFI_HANDLE Child = Record->ChildHandle;
    // The Stop failed and the driver still has other children: the firmware
    // reports EFI_NOT_FOUND.
    EXPECT_EQ(P.Fw.BootServices()->DisconnectController(P.Controller(), P.DriverImage, Child), EFI_NOT_FOUND);
    P.Fw.ClearFaults();
    return Case.PassThruAccepts;
  };
  EXPECT_EQ(P.Start(), EFI_SUCCESS);
  EXPECT_TRUE(Fired);
  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 2, 3}));
  NVME_DEVICE_RECORD* Second = P.RecordFor(2);
  ASSERT_NE(Second, nullptr);
  const peers::StorageService& Taker = Case.PassThruAccepts ? *P.PassThruService : *P.SecurityService;
  EXPECT_TRUE(Taker.Holds(Second));
  EXPECT_TRUE(P.Fw.HasProtocol(P.ChildOf(2), DEVICE_RECORD_READY_PROTOCOL_GUID));
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// The nested Stop's driver calls: OpenProtocol for the pass-thru test, the
// record, then the pass-thru service's claim marker; HandleProtocol first
// for the ready tag.
INSTANTIATE_TEST_SUITE_P(
    LookUps, OfferedChildStopFails,
    ::testing::Values(UnwithdrawnOffer{"AcceptedClaimMarkerTestOutOfPool", true, "OpenProtocol", 3},
                      UnwithdrawnOffer{"AcceptedReadyTagLookUpOutOfPool", true, "HandleProtocol", 1},
                      UnwithdrawnOffer{"RefusedClaimMarkerTestOutOfPool", false, "OpenProtocol", 3}),
    [](const ::testing::TestParamInfo<UnwithdrawnOffer>& Info) { return std::string(Info.param.Label); });

// Stop named with a handle that carries the record protocol with a copy of a
// published record's pointer: the record names another handle, so it is not
// that handle's record, and is neither withdrawn nor released.
TEST(Stop, HandleCarryingACopyOfARecordPointerLeavesTheRecordAlone) {
  Platform P(PlatformConfig{.Namespaces = {1, 2}});
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  NVME_DEVICE_RECORD* First = P.RecordFor(1);
  ASSERT_NE(First, nullptr);
  EFI_HANDLE Copy = P.Fw.CreateHandle(NVME_DEVICE_RECORD_PROTOCOL_GUID, First);

  EXPECT_EQ(P.Stop({Copy}), EFI_DEVICE_ERROR);
  ASSERT_EQ(P.Fw.PoolSizeOf(First), sizeof(NVME_DEVICE_RECORD)) << "the record was released";
  EXPECT_EQ(P.RecordOn(P.ChildOf(1)), First);
  EXPECT_EQ(P.RecordOn(Copy), First);
  EXPECT_TRUE(P.PassThruService->Holds(First));
  EXPECT_EQ(P.PassThruService->UnregisterCalls(), 0u);

  ASSERT_EQ(P.Fw.RemoveProtocol(Copy, NVME_DEVICE_RECORD_PROTOCOL_GUID), EFI_SUCCESS);
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// Two controllers, A and B. While A's Start offers namespace 2, the service
// has the firmware connect or disconnect B, and perhaps disconnect A. Each
// Start and Stop notes only its own controller: A's Start ends once A is
// disconnected, even after B's Start came and went in between, and goes on
// when only B was.
struct OtherController {
  const char* Label;
  bool BConnectedBefore;
  bool ConnectB;     // from the callout
  bool DisconnectB;  // from the callout, after that
  bool DisconnectA;  // from the callout, last
};
void PrintTo(const OtherController& Case, std::ostream* Out) { *Out << Case.Label; }

class TwoControllers : public ::testing::TestWithParam<OtherController> {};

TEST_P(TwoControllers, EachCallNotesOnlyItsOwnController) {
  const OtherController& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3}, .ReuseHandles = true});
  peers::NvmeController B(P.Fw.BootServices(), {1, 2}, 4, /*PciDevice=*/4);
  Baseline Base = P.TakeBaseline();
  if (Case.BConnectedBefore) ASSERT_EQ(P.Fw.Connect(B.Handle()), EFI_SUCCESS);
  bool Fired = false;
  P.PassThruService->Behaviour.OnRegister = [&](NVME_DEVICE_RECORD* Record) {
    EFI_HANDLE Controller = Record->ControllerHandle;
    if (Fired || Controller != P.Controller() || UINT32{Record->NamespaceId} != 2) return true;
    Fired = true;
    EFI_BOOT_SERVICES* Bs = P.Fw.BootServices();
    if (Case.ConnectB) EXPECT_EQ(Bs->ConnectController(B.Handle(), nullptr, nullptr, 0), EFI_SUCCESS);
    if (Case.DisconnectB) EXPECT_EQ(Bs->DisconnectController(B.Handle(), nullptr, nullptr), EFI_SUCCESS);
    if (Case.DisconnectA) {
      EXPECT_EQ(Bs->DisconnectController(P.Controller(), nullptr, nullptr), EFI_SUCCESS);
      return false;  // refuses without reading the released record
    }
    return true;
  };

  EXPECT_EQ(P.Start(), Case.DisconnectA ? EFI_ABORTED : EFI_SUCCESS);
  EXPECT_TRUE(Fired);
  size_t OnA = 0;
  size_t OnB = 0;
  for (NVME_DEVICE_RECORD* Record : P.Records()) {
    EFI_HANDLE Controller = Record->ControllerHandle;
    ++(Controller == B.Handle() ? OnB : OnA);
  }
  EXPECT_EQ(OnA, Case.DisconnectA ? 0u : 3u);
  bool BBound = (Case.BConnectedBefore || Case.ConnectB) && !Case.DisconnectB;
  EXPECT_EQ(OnB, BBound ? 2u : 0u);
  EXPECT_EQ(P.PassThruOpenByDriver(), !Case.DisconnectA);
  for (const peers::PassThruCall& Call : P.Nvme->PassThruCalls()) {
    if (Case.DisconnectA) EXPECT_LE(Call.NamespaceId, 2u) << "A was identified after it was disconnected";
  }
  EXPECT_EQ(P.Fw.DanglingOpenEntries(), 0u);

  EXPECT_EQ(P.Fw.Disconnect(B.Handle()), EFI_SUCCESS);
  EXPECT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(
    Callouts, TwoControllers,
    ::testing::Values(OtherController{"ConnectBThenDisconnectA", false, true, false, true},
                      OtherController{"ConnectAndDisconnectBThenDisconnectA", false, true, true, true},
                      OtherController{"DisconnectB", true, false, true, false},
                      OtherController{"ConnectB", false, true, false, false}),
    [](const ::testing::TestParamInfo<OtherController>& Info) { return std::string(Info.param.Label); });

}  // namespace
