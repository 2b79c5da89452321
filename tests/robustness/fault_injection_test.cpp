// SPDX-License-Identifier: BSD-2-Clause-Patent
// Single-fault injection over whole connect/disconnect cycles, and the pair
// of faults that keeps a record Start discards.
//
// For each platform set-up, one clean connect and disconnect lists every call
// the driver makes: each boot service (the stand-ins' own calls are told
// apart and never failed), each pass-thru call and each storage-service call.
// Then, for every one of those calls and every failure it can really return,
// the same connect and disconnect runs again with that one call failing.
// After each run: the platform is consistent (pool owned only by published
// records, no open entry naming a destroyed handle, no ready tag without a
// record or on a record no service holds); Start failed exactly when a step
// that ends Start failed; and a clean disconnect, then a clean connect and
// disconnect, leave nothing behind.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/platform_fixture.h"

namespace {

using support::Baseline;
using support::Platform;
using support::PlatformConfig;
using support::Service;

// Failures a call can return when the driver's arguments are right and the
// state is what it is: the firmware ran out of pool for an open entry, a
// handle or an allocation; another driver holds the controller; a device or
// its driver failed. A status that would misstate the state (EFI_UNSUPPORTED
// for a protocol that is there, EFI_NOT_FOUND from CloseProtocol for an open
// that exists) is not a failure the firmware can return, so CloseProtocol
// and FreePool have none.
const std::map<std::string, std::vector<EFI_STATUS>> kBootServiceFailures = {
    {"AllocatePool", {EFI_OUT_OF_RESOURCES}},
    {"OpenProtocol", {EFI_OUT_OF_RESOURCES}},
    {"HandleProtocol", {EFI_OUT_OF_RESOURCES}},
    {"LocateProtocol", {EFI_NOT_FOUND}},
    {"OpenProtocolInformation", {EFI_OUT_OF_RESOURCES}},
    {"InstallProtocolInterface", {EFI_OUT_OF_RESOURCES}},
    {"InstallMultipleProtocolInterfaces", {EFI_OUT_OF_RESOURCES}},
    {"UninstallProtocolInterface", {EFI_ACCESS_DENIED}},
    {"UninstallMultipleProtocolInterfaces", {EFI_INVALID_PARAMETER}},
};
// A by-driver or exclusive open can also find the protocol taken.
const std::vector<EFI_STATUS> kContendedOpenFailures = {EFI_ACCESS_DENIED, EFI_ALREADY_STARTED};
bool IsContendedOpen(const host::CallRecord& Call) {
  return Call.Service == "OpenProtocol" &&
         (Call.Detail.ends_with("attr=10") || Call.Detail.ends_with("attr=20") || Call.Detail.ends_with("attr=30"));
}

const std::vector<EFI_STATUS> kGetNextNamespaceFailures = {EFI_DEVICE_ERROR};
const std::vector<EFI_STATUS> kPassThruFailures = {EFI_DEVICE_ERROR, EFI_TIMEOUT};
const std::vector<EFI_STATUS> kRegisterFailures = {EFI_OUT_OF_RESOURCES};
const std::vector<EFI_STATUS> kUnregisterFailures = {EFI_DEVICE_ERROR};

enum class Phase { None, Supported, Start, Stop };

// Which binding operation each boot-service call was made from, and what
// Start returned: the binding's slots are wrapped for the run.
struct BindingTrace {
  std::vector<Phase> CallPhase;  // parallel to the firmware's call log
  std::vector<EFI_STATUS> StartResults;
  Phase Current = Phase::None;
  host::Firmware* Fw = nullptr;

  void Mark() {
    while (CallPhase.size() < Fw->Calls().size()) CallPhase.push_back(Current);
  }
};
BindingTrace* Trace = nullptr;

template <Phase P, typename F, typename... Args>
EFI_STATUS Traced(F Operation, Args... A) {
  Trace->Mark();
  Trace->Current = P;
  EFI_STATUS Status = Operation(A...);
  Trace->Mark();
  Trace->Current = Phase::None;
  if (P == Phase::Start) Trace->StartResults.push_back(Status);
  return Status;
}
EFI_STATUS EFIAPI TracedSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE C, EFI_DEVICE_PATH_PROTOCOL* R) {
  return Traced<Phase::Supported>(Supported, This, C, R);
}
EFI_STATUS EFIAPI TracedStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE C, EFI_DEVICE_PATH_PROTOCOL* R) {
  return Traced<Phase::Start>(Start, This, C, R);
}
EFI_STATUS EFIAPI TracedStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE C, UINTN N, EFI_HANDLE* Children) {
  return Traced<Phase::Stop>(Stop, This, C, N, Children);
}

// The binding instance is the driver's own global; the wrappers go in for a
// run and the real operations come back afterwards.
class TracedBinding {
 public:
  explicit TracedBinding(host::Firmware& Fw) {
    T.Fw = &Fw;
    Fw.ClearCalls();
    Trace = &T;
    DriverBindingInstance.Supported = TracedSupported;
    DriverBindingInstance.Start = TracedStart;
    DriverBindingInstance.Stop = TracedStop;
  }
  ~TracedBinding() {
    DriverBindingInstance.Supported = Supported;
    DriverBindingInstance.Start = Start;
    DriverBindingInstance.Stop = Stop;
    Trace = nullptr;
  }
  BindingTrace T;
};

enum class Target { BootService, GetNextNamespace, PassThru, Register, Unregister };

struct InjectionPoint {
  Target What;
  std::string Service;  // boot service name, or which storage service
  size_t Occurrence;    // 1-based among the driver's calls of that kind
  EFI_STATUS Status;
  Phase In = Phase::None;
  std::string Detail;
};

std::string Describe(const InjectionPoint& P) {
  static const char* Phases[] = {"outside the binding", "Supported", "Start", "Stop"};
  char Text[256];
  std::snprintf(Text, sizeof(Text), "%s #%zu (%s) in %s fails with 0x%llx", P.Service.c_str(), P.Occurrence,
                P.Detail.c_str(), Phases[static_cast<int>(P.In)], static_cast<unsigned long long>(P.Status));
  return Text;
}

// The steps whose failure ends Start: its by-driver open of the pass-thru
// protocol, the PCI I/O lookup, GetNextNamespace, and the record and
// identify-buffer allocations. Every other failure drops one namespace.
bool EndsStart(const InjectionPoint& P) {
  if (P.In != Phase::Start) return false;
  if (P.What == Target::GetNextNamespace) return true;
  if (P.What != Target::BootService) return false;
  const std::string PassThruByDriver = "52C78312 attr=10";
  const std::string PciIo = "4CF5B200";
  return (P.Service == "OpenProtocol" && P.Detail == PassThruByDriver) ||
         (P.Service == "HandleProtocol" && P.Detail == PciIo) ||
         (P.Service == "AllocatePool" && (P.Detail == "size=91" || P.Detail == "size=4096"));
}

struct PlatformSetup {
  const char* Label;
  PlatformConfig Config;
};
void PrintTo(const PlatformSetup& S, std::ostream* Out) { *Out << S.Label; }

// Handle values are reused in every set-up, as the DXE core reuses them, so
// an open entry left naming a destroyed child cannot pass for a live one.
const PlatformSetup kSetups[] = {
    {"PassThruPath", PlatformConfig{.Namespaces = {1, 2, 3}, .ReuseHandles = true}},
    // Port 4 is namespace 3; namespace 2 has no SATA child.
    {"SecurityPathUnmatchedNamespace", PlatformConfig{.Namespaces = {1, 2, 3},
                                                      .PassThru = Service::Absent,
                                                      .Security = Service::Accepting,
                                                      .SataPorts = {0x0001, 0x0004},
                                                      .ReuseHandles = true}},
    {"SecurityServiceRefusing", PlatformConfig{.Namespaces = {1, 2, 3},
                                               .PassThru = Service::Refusing,
                                               .Security = Service::Refusing,
                                               .SataPorts = {0x0001, 0x0002, 0x0004},
                                               .ReuseHandles = true}},
    // OVMF's arrangement: the NVMe host controller driver manages the
    // controller too, and each disconnect stops it and frees its pass-thru.
    {"PassThruPathUnderHostControllerDriver",
     PlatformConfig{.Namespaces = {1, 2, 3}, .HostControllerDriver = true, .ReuseHandles = true}},
};

peers::StorageService& ServiceNamed(Platform& P, const std::string& Name) {
  return Name == "PassThruService" ? *P.PassThruService : *P.SecurityService;
}

// One clean connect and disconnect: every call the driver makes, as points.
std::vector<InjectionPoint> ListInjectionPoints(const PlatformConfig& Config) {
  Platform P(Config);
  std::vector<InjectionPoint> Points;
  {
    TracedBinding Binding(P.Fw);
    EXPECT_EQ(P.Connect(), EFI_SUCCESS);
    EXPECT_EQ(P.Disconnect(), EFI_SUCCESS);
    Binding.T.Mark();
    std::map<std::string, size_t> Seen;
    const std::vector<host::CallRecord>& Calls = P.Fw.Calls();
    for (size_t I = 0; I < Calls.size(); ++I) {
      if (Calls[I].ByPeer) continue;
      size_t Occurrence = ++Seen[Calls[I].Service];
      auto Listed = kBootServiceFailures.find(Calls[I].Service);
      if (Listed == kBootServiceFailures.end()) continue;
      std::vector<EFI_STATUS> Failures = Listed->second;
      if (IsContendedOpen(Calls[I])) {
        Failures.insert(Failures.end(), kContendedOpenFailures.begin(), kContendedOpenFailures.end());
      }
      for (EFI_STATUS Status : Failures) {
        Points.push_back(
            {Target::BootService, Calls[I].Service, Occurrence, Status, Binding.T.CallPhase[I], Calls[I].Detail});
      }
    }
  }
  // Pass-thru and service calls all happen inside Start or Stop.
  for (size_t K = 1; K <= P.Nvme->GetNextNamespaceCalls(); ++K) {
    for (EFI_STATUS Status : kGetNextNamespaceFailures) {
      Points.push_back({Target::GetNextNamespace, "GetNextNamespace", K, Status, Phase::Start, ""});
    }
  }
  for (size_t K = 1; K <= P.Nvme->PassThruCalls().size(); ++K) {
    for (EFI_STATUS Status : kPassThruFailures) {
      Points.push_back({Target::PassThru, "PassThru", K, Status, Phase::Start, ""});
    }
  }
  for (const char* Name : {"PassThruService", "SecurityService"}) {
    peers::StorageService& S = ServiceNamed(P, Name);
    for (size_t K = 1; K <= S.RegisterCalls(); ++K) {
      for (EFI_STATUS Status : kRegisterFailures) {
        Points.push_back({Target::Register, Name, K, Status, Phase::Start, "RegisterDevice"});
      }
    }
    for (size_t K = 1; K <= S.UnregisterCalls(); ++K) {
      for (EFI_STATUS Status : kUnregisterFailures) {
        Points.push_back({Target::Unregister, Name, K, Status, Phase::Stop, "UnregisterDevice"});
      }
    }
  }
  return Points;
}

void Arm(Platform& P, const InjectionPoint& Point) {
  switch (Point.What) {
    case Target::BootService:
      P.Fw.FailDriverCall(Point.Service, Point.Occurrence, Point.Status);
      break;
    case Target::GetNextNamespace:
      P.Nvme->FailGetNextNamespaceCall(Point.Occurrence, Point.Status);
      break;
    case Target::PassThru:
      P.Nvme->FailPassThruCall(Point.Occurrence, Point.Status);
      break;
    case Target::Register:
      ServiceNamed(P, Point.Service).FailRegisterCall(Point.Occurrence, Point.Status);
      break;
    case Target::Unregister:
      ServiceNamed(P, Point.Service).FailUnregisterCall(Point.Occurrence, Point.Status);
      break;
  }
}

// Runs one faulted cycle and everything that must hold after it. Returns
// whether the point held.
bool RunWithFault(const PlatformConfig& Config, const InjectionPoint& Point) {
  int FailuresBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  SCOPED_TRACE(Describe(Point));
  Platform P(Config);
  Baseline Base = P.TakeBaseline();
  {
    TracedBinding Binding(P.Fw);
    Arm(P, Point);
    P.Connect();
    P.ExpectInvariants(Base);
    if (Point.In == Phase::Start || Point.In == Phase::Stop) {
      EXPECT_EQ(Binding.T.StartResults.size(), 1u);
      if (Binding.T.StartResults.size() == 1) {
        EXPECT_EQ(EFI_ERROR(Binding.T.StartResults[0]), EndsStart(Point))
            << "Start returned 0x" << std::hex << Binding.T.StartResults[0];
      }
    }
    P.Disconnect();
    P.ExpectInvariants(Base);
  }
  P.Fw.ClearFaults();
  P.Nvme->ClearFaults();
  // Whatever the fault left bound, a clean disconnect takes back; then the
  // controller works as new.
  P.Disconnect();
  P.ExpectWithdrawn(Base);
  EXPECT_EQ(P.Connect(), EFI_SUCCESS);
  EXPECT_FALSE(P.RecordHandles().empty() && P.PassThruService->Behaviour.Accept)
      << "a clean connect after the fault published nothing";
  P.ExpectInvariants(Base);
  EXPECT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == FailuresBefore;
}

class SingleFault : public ::testing::TestWithParam<PlatformSetup> {};

TEST_P(SingleFault, EveryCallFailingAloneLeavesTheSystemSound) {
  const PlatformSetup& S = GetParam();
  std::vector<InjectionPoint> Points = ListInjectionPoints(S.Config);
  ASSERT_GT(Points.size(), 50u) << "the clean run listed too few calls to be a real connect and disconnect";
  size_t Held = 0;
  for (const InjectionPoint& Point : Points) {
    if (RunWithFault(S.Config, Point)) ++Held;
  }
  std::printf("[ fault injection ] %s: %zu injection points tried, %zu held\n", S.Label, Points.size(), Held);
  EXPECT_EQ(Held, Points.size());
}

INSTANTIATE_TEST_SUITE_P(Setups, SingleFault, ::testing::ValuesIn(kSetups),
                         [](const ::testing::TestParamInfo<PlatformSetup>& Info) {
                           return std::string(Info.param.Label);
                         });

// The ordinals, among the driver's OpenProtocol calls from the start of Act
// on, of its by-child opens of the controller's PCI I/O.
std::vector<size_t> ChildOpenOrdinals(Platform& P, const std::function<void()>& Act) {
  P.Fw.ClearCalls();
  Act();
  std::vector<size_t> Out;
  size_t Ordinal = 0;
  for (const host::CallRecord& Call : P.Fw.Calls()) {
    if (Call.ByPeer || Call.Service != "OpenProtocol") continue;
    ++Ordinal;
    if (Call.Detail.ends_with("attr=08")) Out.push_back(Ordinal);
  }
  return Out;
}

const PlatformConfig kFourNamespaces{.Namespaces = {1, 2, 3, 4}};

// A namespace whose child handle cannot be made a child (the by-child open
// runs out of pool) is discarded before its record is filled; when the
// firmware then refuses to uninstall that record, it stays installed and a
// child after all. Stop must still know it for the driver's own and withdraw
// it, whichever namespace it is. If making it a child again fails too, the
// record is asked to come off once more.
TEST(TwoFaults, ARecordKeptUnfilledAfterAFailedChildOpenIsWithdrawnByStop) {
  std::vector<size_t> Opens;
  {
    Platform Dry(kFourNamespaces);
    Opens = ChildOpenOrdinals(Dry, [&] { EXPECT_EQ(Dry.Connect(), EFI_SUCCESS); });
  }
  ASSERT_EQ(Opens.size(), 4u);
  for (bool ReopenFails : {false, true}) {
    for (size_t Namespace = 1; Namespace <= Opens.size(); ++Namespace) {
      SCOPED_TRACE("namespace " + std::to_string(Namespace) + (ReopenFails ? ", the open made again failing" : ""));
      Platform P(kFourNamespaces);
      Baseline Base = P.TakeBaseline();
      P.Fw.FailDriverCall("OpenProtocol", Opens[Namespace - 1], EFI_OUT_OF_RESOURCES);
      // The next open of the driver's is the by-child open made again.
      if (ReopenFails) P.Fw.FailDriverCall("OpenProtocol", Opens[Namespace - 1] + 1, EFI_OUT_OF_RESOURCES);
      P.Fw.FailDriverCall("UninstallProtocolInterface", 1, EFI_ACCESS_DENIED);
      ASSERT_EQ(P.Connect(), EFI_SUCCESS);
      EXPECT_EQ(P.RecordHandles().size(), ReopenFails ? 3u : 4u);
      EXPECT_EQ(P.PassThruService->Accepted(), 3u);
      P.ExpectInvariants(Base);

      P.Fw.ClearFaults();
      EXPECT_EQ(P.Disconnect(), EFI_SUCCESS);
      P.ExpectWithdrawn(Base);
    }
  }
}

// Stop's uninstall of a record is refused, so the record stays a child: its
// by-child open is made again. When that open fails (no pool for the entry),
// the record would be out of every Stop's reach, so it is asked to come off
// once more, and goes.
TEST(TwoFaults, ARecordWhoseChildOpenCannotBeMadeAgainIsAskedOnceMore) {
  std::vector<size_t> Reopens;
  {
    Platform Dry(kFourNamespaces);
    ASSERT_EQ(Dry.Connect(), EFI_SUCCESS);
    Dry.Fw.FailDriverCall("UninstallMultipleProtocolInterfaces", 1, EFI_INVALID_PARAMETER);
    Reopens = ChildOpenOrdinals(Dry, [&] { Dry.Disconnect(); });
  }
  ASSERT_EQ(Reopens.size(), 1u) << "the refused record's by-child open was not made again";
  Platform P(kFourNamespaces);
  Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  P.Fw.FailDriverCall("UninstallMultipleProtocolInterfaces", 1, EFI_INVALID_PARAMETER);
  P.Fw.FailDriverCall("OpenProtocol", Reopens[0], EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

}  // namespace
