// SPDX-License-Identifier: BSD-2-Clause-Patent
// Peers that call back into the firmware while the driver runs: a pass-thru
// protocol, a storage service or a ready-tag listener that disconnects the
// controller (also stopping the NVMe host controller driver, which frees the
// pass-thru protocol), one that stops a single child, a service that takes
// the record protocol off itself, and a Stop named for another controller's
// child. Handles are reused as the DXE core reuses them. Whatever the peer
// does, no released record is touched, nothing the driver published stays
// on a controller it no longer holds, and a later connect and disconnect
// leave exactly the expected records and then nothing.
#include <functional>
#include <string>
#include <vector>

#include "peers/protocol_listener.h"
#include "support/platform_fixture.h"

namespace {

using support::Baseline;
using support::Platform;
using support::PlatformConfig;
using support::Service;

UINT32 NamespaceOn(EFI_BOOT_SERVICES* Bs, EFI_HANDLE Child) {
  VOID* Record = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Record))) return 0;
  return static_cast<NVME_DEVICE_RECORD*>(Record)->NamespaceId;
}

// Where, while namespace 2 is being published, the controller is
// disconnected (DisconnectController(controller, NULL, NULL), once).
enum class Callout {
  GetNextNamespace,  // asked for the namespace after 1: namespace 2 is never identified
  PassThru,
  PassThruServiceRefusing,
  PassThruServiceAccepting,
  SecurityService
};

struct MidStartDisconnect {
  const char* Label;
  Callout Where;
  bool HostControllerDriver;  // the disconnect also stops it and frees the pass-thru protocol
};

// The last namespace the driver may identify, and the last it may install a
// record for, when the callout at Where disconnects: a disconnect from
// GetNextNamespace comes before namespace 2 is identified, one from PassThru
// before its record is installed, the others once it is.
UINT32 LastNamespaceIdentified(Callout Where) { return Where == Callout::GetNextNamespace ? 1 : 2; }
UINT32 LastNamespaceInstalled(Callout Where) {
  return Where == Callout::GetNextNamespace || Where == Callout::PassThru ? 1 : 2;
}
void PrintTo(const MidStartDisconnect& Case, std::ostream* Out) { *Out << Case.Label; }

class ControllerDisconnectedMidStart : public ::testing::TestWithParam<MidStartDisconnect> {};

TEST_P(ControllerDisconnectedMidStart, StartEndsAndLeavesNothingBehind) {
  const MidStartDisconnect& Case = GetParam();
  const bool Security = Case.Where == Callout::SecurityService;
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3},
                            .PassThru = Security ? Service::Absent : Service::Accepting,
                            .Security = Security ? Service::Accepting : Service::Absent,
                            .SataPorts = {0x0001, 0x0002, 0x0004},
                            .HostControllerDriver = Case.HostControllerDriver,
                            .ReuseHandles = true});
  Baseline Base = P.TakeBaseline();
  bool Fired = false;
  auto DisconnectOnce = [&] {
    if (Fired) return false;
    Fired = true;
    P.Fw.BootServices()->DisconnectController(P.Controller(), nullptr, nullptr);
    return true;
  };
  auto DisconnectAtNamespace2 = [&](NVME_DEVICE_RECORD* Record) {
    // After the disconnect the record may be gone: refuse without reading it.
    return !(UINT32{Record->NamespaceId} == 2 && DisconnectOnce());
  };
  switch (Case.Where) {
    case Callout::GetNextNamespace:
      P.Nvme->OnGetNextNamespace = [&](UINT32 After) {
        if (After == 1) DisconnectOnce();
      };
      break;
    case Callout::PassThru:
      P.Nvme->OnPassThru = [&](UINT32 NamespaceId) {
        if (NamespaceId == 2) DisconnectOnce();
      };
      break;
    case Callout::PassThruServiceRefusing:
      P.PassThruService->Behaviour.OnRegister = DisconnectAtNamespace2;
      break;
    case Callout::PassThruServiceAccepting:
      // Disconnects, then reports success without taking anything.
      P.PassThruService->Behaviour.OnRegister = DisconnectAtNamespace2;
      P.PassThruService->Behaviour.RefusalStatus = EFI_SUCCESS;
      break;
    case Callout::SecurityService:
      P.SecurityService->Behaviour.OnRegister = DisconnectAtNamespace2;
      break;
  }

  EXPECT_EQ(P.Start(), EFI_ABORTED);
  EXPECT_TRUE(Fired);
  EXPECT_TRUE(P.RecordHandles().empty());
  EXPECT_TRUE(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).empty());
  EXPECT_FALSE(P.PassThruOpenByDriver());
  EXPECT_TRUE(P.DriverChildren().empty());
  for (const peers::PassThruCall& Call : P.Nvme->PassThruCalls()) {
    EXPECT_LE(Call.NamespaceId, LastNamespaceIdentified(Case.Where))
        << "an Identify was sent after the controller was disconnected";
  }
  // No listener hears of a record on a controller the driver gave up.
  EXPECT_EQ(P.Fw.InstallCount(NVME_DEVICE_RECORD_PROTOCOL_GUID), LastNamespaceInstalled(Case.Where));
  P.ExpectWithdrawn(Base);

  // The controller works as new: every namespace, once.
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 2, 3}));
  EXPECT_EQ(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).size(), 3u);
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(
    Callouts, ControllerDisconnectedMidStart,
    ::testing::Values(MidStartDisconnect{"FromGetNextNamespace", Callout::GetNextNamespace, false},
                      MidStartDisconnect{"FromGetNextNamespaceFreeingIt", Callout::GetNextNamespace, true},
                      MidStartDisconnect{"FromPassThru", Callout::PassThru, false},
                      MidStartDisconnect{"FromPassThruFreeingIt", Callout::PassThru, true},
                      MidStartDisconnect{"FromRefusingService", Callout::PassThruServiceRefusing, false},
                      MidStartDisconnect{"FromRefusingServiceFreeingPassThru", Callout::PassThruServiceRefusing, true},
                      MidStartDisconnect{"FromServiceThatThenAccepts", Callout::PassThruServiceAccepting, false},
                      MidStartDisconnect{"FromSecurityService", Callout::SecurityService, true}),
    [](const ::testing::TestParamInfo<MidStartDisconnect>& Info) { return std::string(Info.param.Label); });

// Listeners on the record protocol and on the ready tag, at TPL_CALLBACK as
// such drivers register: Start runs at TPL_CALLBACK, so they hear of the
// records once Start has returned, each record once (the ready tag too when
// the service tagged it first), filled and taken, and never of a record
// withdrawn before Start returned (a service stops namespace 2's child while
// it is offered). A listener that then disconnects the controller, the NVMe
// host controller driver with it, leaves nothing behind.
struct ListenerCase {
  const char* Label;
  bool ReadyTag;        // else the record protocol
  bool ServicePretags;  // the service installs the ready tag itself while it registers
  bool StopsChild2;     // the service stops namespace 2's child while offered it
  bool Disconnects;     // the listener disconnects the controller at its first record
  bool HostControllerDriver;
};
void PrintTo(const ListenerCase& Case, std::ostream* Out) { *Out << Case.Label; }

class ListenerOnTheDriversProtocols : public ::testing::TestWithParam<ListenerCase> {};

TEST_P(ListenerOnTheDriversProtocols, HearsOfEachRecordOnceAfterStartReturns) {
  const ListenerCase& Case = GetParam();
  Platform P(
      PlatformConfig{.Namespaces = {1, 2, 3}, .HostControllerDriver = Case.HostControllerDriver, .ReuseHandles = true});
  EFI_BOOT_SERVICES* Bs = P.Fw.BootServices();
  Baseline Base = P.TakeBaseline();
  P.PassThruService->Behaviour.InstallReadyTagOnRegister = Case.ServicePretags;
  if (Case.StopsChild2) {
    P.PassThruService->Behaviour.OnRegister = [&](NVME_DEVICE_RECORD* Record) {
      if (UINT32{Record->NamespaceId} != 2) return true;
      EXPECT_EQ(Bs->DisconnectController(P.Controller(), P.DriverImage, Record->ChildHandle), EFI_SUCCESS);
      return false;
    };
  }
  bool GivenBack = false;  // a service was asked to give a record back
  bool Disconnected = false;
  std::vector<UINT32> Heard;
  peers::ProtocolListener Listening(
      Bs, Case.ReadyTag ? DEVICE_RECORD_READY_PROTOCOL_GUID : NVME_DEVICE_RECORD_PROTOCOL_GUID, [&](EFI_HANDLE Child) {
        EXPECT_TRUE(P.Fw.CurrentTpl() == TPL_CALLBACK);
        NVME_DEVICE_RECORD* Record = P.RecordOn(Child);
        ASSERT_NE(Record, nullptr) << "heard of a handle without a record";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(Record->Signature), 4), "$KOV")
            << "heard of a record before Start filled it";
        EXPECT_TRUE(P.Holds(Record)) << "heard of a record before a service took it";
        Heard.push_back(UINT32{Record->NamespaceId});
        if (Case.Disconnects && !Disconnected) {
          Disconnected = true;
          EXPECT_EQ(Bs->DisconnectController(P.Controller(), nullptr, nullptr), EFI_SUCCESS);
        }
      });
  P.PassThruService->Behaviour.OnUnregister = [&](NVME_DEVICE_RECORD*) { GivenBack = true; };
  // Start called at TPL_APPLICATION, as the shell's connect does: the
  // listener runs in Start's own RestoreTPL, after every namespace is done.
  EXPECT_EQ(P.Start(), EFI_SUCCESS);
  EXPECT_FALSE(GivenBack && !Case.Disconnects) << "a record was withdrawn";
  EXPECT_EQ(P.Nvme->PassThruCalls().size(), 3u) << "Start did not identify every namespace before the listener ran";
  std::vector<UINT32> Expected = Case.StopsChild2 ? std::vector<UINT32>{1, 3} : std::vector<UINT32>{1, 2, 3};
  if (Case.Disconnects) Expected.resize(1);
  EXPECT_EQ(Heard, Expected);
  P.ExpectInvariants(Base);
  if (Case.Disconnects) {
    P.ExpectWithdrawn(Base);
    ASSERT_EQ(Bs->ConnectController(P.Controller(), nullptr, nullptr, 0), EFI_SUCCESS);
  }
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ListenerOnTheDriversProtocols,
    ::testing::Values(ListenerCase{"RecordProtocol", false, false, false, false, false},
                      ListenerCase{"ReadyTag", true, false, false, false, false},
                      ListenerCase{"ReadyTagTheServiceTaggedFirst", true, true, false, false, false},
                      ListenerCase{"RecordProtocolChildStoppedInStart", false, false, true, false, false},
                      ListenerCase{"ReadyTagChildStoppedInStart", true, false, true, false, false},
                      ListenerCase{"RecordProtocolDisconnecting", false, false, false, true, false},
                      ListenerCase{"ReadyTagDisconnectingFreeingPassThru", true, false, false, true, true}),
    [](const ::testing::TestParamInfo<ListenerCase>& Info) { return std::string(Info.param.Label); });

// A service that, while it is offered namespace 2's record, has the firmware
// stop one child alone: the offered one (and then refuses without reading
// the record), or namespace 1's (and then takes namespace 2's). Stop takes
// that record, Start goes on with the next namespace, and every record a
// service took, before and after, carries the ready tag.
struct ChildStoppedMidOffer {
  const char* Label;
  UINT32 Stopped;  // the namespace whose child the service has stopped
};
void PrintTo(const ChildStoppedMidOffer& Case, std::ostream* Out) { *Out << Case.Label; }

class ChildStoppedWhileOffered : public ::testing::TestWithParam<ChildStoppedMidOffer> {};

TEST_P(ChildStoppedWhileOffered, LeavesTheRestPublishedAndTagged) {
  const ChildStoppedMidOffer& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3}, .ReuseHandles = true});
  Baseline Base = P.TakeBaseline();
  P.PassThruService->Behaviour.OnRegister = [&](NVME_DEVICE_RECORD* Record) {
    if (UINT32{Record->NamespaceId} != 2) return true;
    EFI_HANDLE Child = P.RecordFor(Case.Stopped)->ChildHandle;
    EXPECT_EQ(P.Fw.BootServices()->DisconnectController(P.Controller(), P.DriverImage, Child), EFI_SUCCESS);
    return Case.Stopped != 2;
  };
  EXPECT_EQ(P.Start(), EFI_SUCCESS);
  std::vector<UINT32> Expected;
  for (UINT32 Id : {1u, 2u, 3u}) {
    if (Id != Case.Stopped) Expected.push_back(Id);
  }
  EXPECT_EQ(P.PublishedNamespaces(), Expected);
  for (EFI_HANDLE Child : P.RecordHandles()) {
    EXPECT_TRUE(P.PassThruService->Holds(P.RecordOn(Child)));
    EXPECT_TRUE(P.Fw.HasProtocol(Child, DEVICE_RECORD_READY_PROTOCOL_GUID))
        << "namespace " << NamespaceOn(P.Fw.BootServices(), Child) << " taken but never tagged";
  }
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(Children, ChildStoppedWhileOffered,
                         ::testing::Values(ChildStoppedMidOffer{"TheOfferedOne", 2},
                                           ChildStoppedMidOffer{"AnEarlierOne", 1}),
                         [](const ::testing::TestParamInfo<ChildStoppedMidOffer>& Info) {
                           return std::string(Info.param.Label);
                         });

// A service that has the firmware stop the child it is offered and then
// reports success without taking the record: the child handle is gone, and a
// stranger's new handle has its address. The ready tag goes on neither.
TEST(Reentry, ReadyTagNeverGoesOnAStrangerAtAWithdrawnChildsAddress) {
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3}, .ReuseHandles = true});
  Baseline Base = P.TakeBaseline();
  static UINT8 StrangerInterface;
  EFI_HANDLE Stranger = nullptr;
  P.PassThruService->Behaviour.RefusalStatus = EFI_SUCCESS;
  P.PassThruService->Behaviour.OnRegister = [&](NVME_DEVICE_RECORD* Record) {
    if (UINT32{Record->NamespaceId} != 2) return true;
    EFI_HANDLE Child = Record->ChildHandle;
    EXPECT_EQ(P.Fw.BootServices()->DisconnectController(P.Controller(), P.DriverImage, Child), EFI_SUCCESS);
    Stranger = P.Fw.CreateHandle(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID, &StrangerInterface);
    EXPECT_EQ(Stranger, Child) << "the stranger did not take the withdrawn child's address";
    return false;  // "refuses" with EFI_SUCCESS, without reading the released record
  };
  EXPECT_EQ(P.Start(), EFI_SUCCESS);
  ASSERT_NE(Stranger, nullptr);
  EXPECT_FALSE(P.Fw.HasProtocol(Stranger, DEVICE_RECORD_READY_PROTOCOL_GUID));
  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 3}));
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Fw.RemoveProtocol(Stranger, EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID), EFI_SUCCESS);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// A service that uninstalls the record protocol itself while it lets go of a
// record: the driver's own uninstall then fails, the record is released all
// the same, and no open entry is left naming the destroyed child handle.
TEST(Reentry, ServiceThatTakesTheRecordProtocolOffLeavesNoLeakNorStuckController) {
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3}, .ReuseHandles = true});
  Baseline Base = P.TakeBaseline();
  P.PassThruService->Behaviour.OnUnregister = [&](NVME_DEVICE_RECORD* Record) {
    EFI_HANDLE Child = Record->ChildHandle;
    EXPECT_EQ(P.Fw.BootServices()->UninstallProtocolInterface(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record),
              EFI_SUCCESS);
  };
  for (int Cycle = 0; Cycle < 2; ++Cycle) {
    ASSERT_EQ(P.Connect(), EFI_SUCCESS);
    ASSERT_EQ(P.RecordHandles().size(), 3u);
    EXPECT_EQ(P.Disconnect(), EFI_SUCCESS);
    P.ExpectWithdrawn(Base);
  }
}

// A service whose UnregisterDevice, while Stop withdraws the first child,
// has the firmware disconnect the whole controller (also stopping the host
// controller driver), or disconnect it and connect it again: then a nested
// Start publishes afresh, with handle values the nested Stop freed. The outer
// Stop must not go on through the children it was given (their handles may
// now be the new records'), and the outer disconnect's Stop with no
// children, which the firmware still makes, must not give up the controller
// under the new records. Either way no record is left without the binding,
// a disconnect that leaves the driver bound says so, and the controller then
// works as new.
struct StopCallout {
  const char* Label;
  bool Reconnect;
  bool HostControllerDriver;
  bool EndsBound;  // the new binding outlasts the outer disconnect
};
void PrintTo(const StopCallout& Case, std::ostream* Out) { *Out << Case.Label; }

class ControllerDisconnectedMidStop : public ::testing::TestWithParam<StopCallout> {};

TEST_P(ControllerDisconnectedMidStop, LeavesNoRecordWithoutTheBinding) {
  const StopCallout& Case = GetParam();
  Platform P(
      PlatformConfig{.Namespaces = {1, 2, 3}, .HostControllerDriver = Case.HostControllerDriver, .ReuseHandles = true});
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  bool Fired = false;
  P.PassThruService->Behaviour.OnUnregister = [&](NVME_DEVICE_RECORD*) {
    if (Fired) return;
    Fired = true;
    EFI_BOOT_SERVICES* Bs = P.Fw.BootServices();
    Bs->DisconnectController(P.Controller(), nullptr, nullptr);
    if (Case.Reconnect) Bs->ConnectController(P.Controller(), nullptr, nullptr, 0);
  };
  EFI_STATUS Outer = P.Disconnect();
  EXPECT_TRUE(Fired);
  P.ExpectInvariants(Base);
  if (Case.EndsBound) {
    // The outer Stop leaves the new binding's records alone, although they
    // may sit at the addresses of the handles it was given.
    EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 2, 3}));
    EXPECT_TRUE(P.PassThruOpenByDriver()) << "records left on a controller the driver gave up";
    EXPECT_TRUE(EFI_ERROR(Outer)) << "the disconnect left the driver bound and reported success";
  } else {
    P.ExpectWithdrawn(Base);
  }
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
  P.ExpectConnectsAsNew(Base, {1, 2, 3});
}

INSTANTIATE_TEST_SUITE_P(Callouts, ControllerDisconnectedMidStop,
                         // The outer disconnect of the last case is the host
                         // controller driver's Stop uninstalling the pass-thru
                         // protocol: it goes on to take away the one the
                         // reconnect installed again, and with it the new
                         // binding.
                         ::testing::Values(StopCallout{"DisconnectFreeingPassThru", false, true, false},
                                           StopCallout{"DisconnectAndReconnect", true, false, true},
                                           StopCallout{"DisconnectFreeingPassThruAndReconnect", true, true, false}),
                         [](const ::testing::TestParamInfo<StopCallout>& Info) {
                           return std::string(Info.param.Label);
                         });

// Stop for controller A named with a child that carries controller B's
// record: that child is not A's, so it is left alone.
TEST(Reentry, StopNamedForAnotherControllersChildLeavesItAlone) {
  Platform P(PlatformConfig{.Namespaces = {1, 2}});
  peers::NvmeController B(P.Fw.BootServices(), {1, 2}, 4, /*PciDevice=*/4);
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  ASSERT_EQ(P.Fw.Connect(B.Handle()), EFI_SUCCESS);
  std::vector<EFI_HANDLE> BChildren;
  for (EFI_HANDLE Child : P.RecordHandles()) {
    if (P.RecordOn(Child)->ControllerHandle == B.Handle()) BChildren.push_back(Child);
  }
  ASSERT_EQ(BChildren.size(), 2u);

  EXPECT_EQ(P.Stop({BChildren[0]}), EFI_DEVICE_ERROR);
  EXPECT_EQ(P.RecordHandles().size(), 4u);
  EXPECT_NE(P.RecordOn(BChildren[0]), nullptr);
  EXPECT_EQ(P.Fw.DanglingOpenEntries(), 0u);

  EXPECT_EQ(P.Fw.Disconnect(B.Handle()), EFI_SUCCESS);
  EXPECT_EQ(P.RecordHandles().size(), 2u);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

}  // namespace

namespace {

// A service takes the record protocol off during UnregisterDevice (the
// child handle goes with it), and the driver's look-up of whether its record
// is still installed runs out of pool once: the look-up is asked again, and
// the record is released, not lost.
TEST(Reentry, RecordTakenOffWhileTheLookUpRunsOutOfPoolOnceIsStillReleased) {
  Platform P(PlatformConfig{.Namespaces = {1}, .ReuseHandles = true});
  Baseline Base = P.TakeBaseline();
  P.PassThruService->Behaviour.OnUnregister = [&](NVME_DEVICE_RECORD* Record) {
    EFI_HANDLE Child = Record->ChildHandle;
    EXPECT_EQ(P.Fw.BootServices()->UninstallProtocolInterface(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record),
              EFI_SUCCESS);
  };
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  // The withdrawal's first HandleProtocol is the ready-tag look-up; the
  // second asks whether the record is still installed.
  P.Fw.FailDriverCall("HandleProtocol", 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

}  // namespace
