// SPDX-License-Identifier: BSD-2-Clause-Patent
// A peer may run at any moment, not only when the driver calls it: the
// firmware runs a signalled TPL_CALLBACK notify (a timer's, a listener's) as
// soon as the TPL drops below TPL_CALLBACK, at the return of any boot
// service and in the timer interrupt, between two instructions. This sweep
// lands a timer tick at the return of every boot-service call the driver
// makes in one Start or Stop, and has a peer the driver calls out to (the
// pass-thru protocol, a storage service) act inside each callout; the
// notify or the callout then disconnects the controller, connects it, does
// both, stops one child, uninstalls the pass-thru protocol as its driver
// would, or takes a record off its child. Afterwards the controller is bound
// with each of its records exactly once, every record a service holds is
// tagged, or it is unbound with nothing left; no pool of the driver's is
// left behind or freed twice (the model aborts on that), no call goes
// through an interface no longer installed (poisoned), and no open entry
// names a dead handle. Then pairs of such events.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/platform_fixture.h"

namespace {

using support::Platform;
using support::PlatformConfig;
using support::Service;

enum class Action { Disconnect, Connect, DisconnectAndConnect, StopOneChild, UninstallPassThru, TakeRecordOff };
constexpr Action kActions[] = {Action::Disconnect,   Action::Connect,           Action::DisconnectAndConnect,
                               Action::StopOneChild, Action::UninstallPassThru, Action::TakeRecordOff};
const char* Name(Action A) {
  switch (A) {
    case Action::Disconnect:
      return "disconnect";
    case Action::Connect:
      return "connect";
    case Action::DisconnectAndConnect:
      return "disconnect+connect";
    case Action::StopOneChild:
      return "stop-one-child";
    case Action::UninstallPassThru:
      return "uninstall-pass-thru";
    case Action::TakeRecordOff:
      return "take-record-off";
  }
  return "?";
}

// A protocol of the other driver's that takes records off.
constexpr EFI_GUID kOtherDriversOwn = {0x3f0c9a52, 0x71d4, 0x4e0b, {0xa6, 0x2e, 0x18, 0x5d, 0x93, 0xc7, 0x40, 0xb1}};

// What the driver is asked to do.
enum class Operation { Start, FailedStart, StopChildren, StopNoChildren };

struct Scenario {
  std::string Label;
  Operation What;
  bool SecurityPath;
  std::vector<UINT32> Namespaces;
  bool HostControllerDriver;
};

// Where an event happens: at the return of the Index-th boot-service call
// the driver makes (a timer tick), or inside the Index-th callout.
enum class Where { Tick, Callout };
struct Event {
  Where At;
  size_t Index;
  Action Does;
};

std::string Describe(const Scenario& S, const std::vector<Event>& Events) {
  std::string Out = S.Label;
  for (const Event& E : Events) {
    Out += std::string(E.At == Where::Tick ? " | tick after driver call " : " | in callout ") +
           std::to_string(E.Index) + ": " + Name(E.Does);
  }
  return Out;
}

// One run of a scenario on a fresh platform, with the events armed.
class Run {
 public:
  Run(const Scenario& S, std::vector<Event> Events) : S_(S), Events_(std::move(Events)) {
    P_ = std::make_unique<Platform>(PlatformConfig{.Namespaces = S.Namespaces,
                                                   .PassThru = S.SecurityPath ? Service::Absent : Service::Accepting,
                                                   .Security = S.SecurityPath ? Service::Accepting : Service::Absent,
                                                   .SataPorts = {0x0001, 0x0002, 0x0004},
                                                   .HostControllerDriver = S.HostControllerDriver,
                                                   .ReuseHandles = true});
    Base_ = P_->TakeBaseline();
    if (S.What == Operation::StopChildren || S.What == Operation::StopNoChildren) {
      EXPECT_EQ(P_->Connect(), EFI_SUCCESS);
      Children_ = P_->DriverChildren();
      if (S.What == Operation::StopNoChildren) {
        EXPECT_EQ(P_->Stop(Children_), EFI_SUCCESS);
        Children_.clear();
      }
    }
    if (S.What == Operation::FailedStart) {
      P_->Nvme->FailGetNextNamespaceCall(S.Namespaces.size() + 1, EFI_DEVICE_ERROR);
    }
    HookCallouts();
    EFI_BOOT_SERVICES* Bs = P_->Fw.BootServices();
    host::PeerCalls Own;
    EXPECT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TimerNotify, this, &Timer_), EFI_SUCCESS);
  }

  ~Run() {
    host::PeerCalls Own;
    (VOID) P_->Fw.BootServices()->CloseEvent(Timer_);
  }

  // Runs the operation; the count of the driver's boot-service calls and
  // callouts it made.
  void Operate() {
    for (const Event& E : Events_) {
      if (E.At == Where::Tick) P_->Fw.TickAtDriverReturn(E.Index);
    }
    {
      host::PeerCalls Own;
      EXPECT_EQ(P_->Fw.BootServices()->SetTimer(Timer_, TimerPeriodic, 1), EFI_SUCCESS);
    }
    CallsBefore_ = P_->Fw.DriverCallsSoFar();
    Armed_ = true;
    switch (S_.What) {
      case Operation::Start:
      case Operation::FailedStart:
        (VOID) P_->Start();
        break;
      case Operation::StopChildren:
      case Operation::StopNoChildren:
        (VOID) P_->Stop(Children_);
        break;
    }
    DriverCalls_ = P_->Fw.DriverCallsSoFar() - CallsBefore_;
    {
      host::PeerCalls Own;
      EXPECT_EQ(P_->Fw.BootServices()->SetTimer(Timer_, TimerCancel, 0), EFI_SUCCESS);
    }
    Armed_ = false;
    P_->Fw.ClearFaults();
    P_->Nvme->ClearFaults();
  }

  size_t DriverCalls() const { return DriverCalls_; }
  size_t Callouts() const { return Callouts_; }
  size_t EventsRun() const { return EventsRun_; }

  // The state right after the operation, then a clean disconnect.
  void Judge() {
    Platform& P = *P_;
    size_t Taken = TakenBytes();
    P.ExpectInvariants(Base_, {}, Taken_);
    P.ExpectHeldRecordsTagged();
    std::set<UINT32> Namespaces;
    for (NVME_DEVICE_RECORD* Record : P.Records()) {
      EXPECT_TRUE(Namespaces.insert(UINT32{Record->NamespaceId}).second)
          << "namespace " << UINT32{Record->NamespaceId} << " published twice";
    }
    if (!P.PassThruOpenByDriver()) {
      EXPECT_TRUE(P.RecordHandles().empty()) << "records on a controller the driver does not hold";
      EXPECT_TRUE(P.DriverChildren().empty());
    }

    // A clean disconnect (two, where a child without a record cost the
    // first) leaves nothing but what another driver took away.
    for (int Attempt = 0; Attempt < 2 && P.PassThruOpenByDriver(); ++Attempt) (VOID) P.Disconnect();
    EXPECT_FALSE(P.PassThruOpenByDriver());
    EXPECT_TRUE(P.RecordHandles().empty());
    EXPECT_TRUE(P.DriverChildren().empty());
    EXPECT_EQ(P.Fw.DanglingOpenEntries(), 0u);
    EXPECT_EQ(P.Fw.PoolBytesOutstanding(), Base_.PoolBytes + Taken);
    EXPECT_TRUE(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).empty()) << "a ready tag outlived its record";
  }

 private:
  // One notify run may stand for several ticks: at TPL_CALLBACK a second
  // tick finds the notify still pending. It does every tick's event whose
  // tick has come.
  static VOID EFIAPI TimerNotify(EFI_EVENT, VOID* Context) {
    auto* Self = static_cast<Run*>(Context);
    host::PeerCalls Own;
    if (!Self->Armed_) return;
    size_t CallsSoFar = Self->P_->Fw.DriverCallsSoFar() - Self->CallsBefore_;
    for (size_t I = 0; I < Self->Events_.size(); ++I) {
      const Event& E = Self->Events_[I];
      if (E.At != Where::Tick || E.Index > CallsSoFar || Self->Fired_.count(I) != 0) continue;
      Self->Fired_.insert(I);
      Self->Do(E.Does);
    }
  }

  void HookCallouts() {
    Platform& P = *P_;
    P.Nvme->OnGetNextNamespace = [this](UINT32) { Callout(); };
    P.Nvme->OnPassThru = [this](UINT32) { Callout(); };
    auto OnRegister = [this](NVME_DEVICE_RECORD* Record) {
      Callout();
      // The record may be gone now: taken only if it is still published.
      return P_->Fw.PoolSizeOf(Record) == sizeof(NVME_DEVICE_RECORD) && P_->RecordOn(Record->ChildHandle) == Record;
    };
    P.PassThruService->Behaviour.OnRegister = OnRegister;
    P.SecurityService->Behaviour.OnRegister = OnRegister;
    P.PassThruService->Behaviour.OnUnregister = [this](NVME_DEVICE_RECORD*) { Callout(); };
    P.SecurityService->Behaviour.OnUnregister = [this](NVME_DEVICE_RECORD*) { Callout(); };
  }

  void Callout() {
    if (!Armed_) return;
    ++Callouts_;
    for (const Event& E : Events_) {
      if (E.At == Where::Callout && E.Index == Callouts_) Do(E.Does);
    }
  }

  EFI_HANDLE AnyChild() const {
    std::vector<EFI_HANDLE> Children = P_->DriverChildren();
    return Children.empty() ? nullptr : Children.front();
  }

  void Do(Action A) {
    ++EventsRun_;
    Platform& P = *P_;
    EFI_BOOT_SERVICES* Bs = P.Fw.BootServices();
    EFI_HANDLE Controller = P.Controller();
    switch (A) {
      case Action::Disconnect:
        (VOID) Bs->DisconnectController(Controller, nullptr, nullptr);
        break;
      case Action::Connect:
        (VOID) Bs->ConnectController(Controller, nullptr, nullptr, 0);
        break;
      case Action::DisconnectAndConnect:
        (VOID) Bs->DisconnectController(Controller, nullptr, nullptr);
        (VOID) Bs->ConnectController(Controller, nullptr, nullptr, 0);
        break;
      case Action::StopOneChild:
        if (EFI_HANDLE Child = AnyChild()) (VOID) Bs->DisconnectController(Controller, P.DriverImage, Child);
        break;
      case Action::UninstallPassThru:
        if (P.HostDriver) {
          (VOID) Bs->DisconnectController(Controller, P.HostDriver->ImageHandle(), nullptr);
        } else if (!PassThruGone_ &&
                   Bs->UninstallProtocolInterface(Controller, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID,
                                                  P.Nvme->PassThru()) == EFI_SUCCESS) {
          PassThruGone_ = true;
          P.Nvme->PoisonProtocol();
        }
        break;
      case Action::TakeRecordOff:
        // Another driver keeps the handle alive with a protocol of its own:
        // an open entry naming a destroyed handle could never be closed, by
        // any driver.
        if (EFI_HANDLE Child = AnyChild()) {
          VOID* Record = nullptr;
          EFI_HANDLE Keep = Child;
          if (Bs->HandleProtocol(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Record) == EFI_SUCCESS &&
              Bs->InstallProtocolInterface(&Keep, &kOtherDriversOwn, EFI_NATIVE_INTERFACE, nullptr) == EFI_SUCCESS &&
              Bs->UninstallProtocolInterface(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record) == EFI_SUCCESS) {
            Taken_.Records.push_back(static_cast<NVME_DEVICE_RECORD*>(Record));
            Taken_.Children.push_back(Child);
          }
        }
        break;
    }
  }

  // Pool of the records another driver took away that are still live.
  size_t TakenBytes() const {
    size_t Bytes = 0;
    for (NVME_DEVICE_RECORD* Record : Taken_.Records) {
      if (P_->IsLiveRecord(Record)) Bytes += P_->PoolOwnedBy(Record);
    }
    return Bytes;
  }

  const Scenario& S_;
  std::vector<Event> Events_;
  std::unique_ptr<Platform> P_;
  support::Baseline Base_;
  std::vector<EFI_HANDLE> Children_;
  EFI_EVENT Timer_ = nullptr;
  bool Armed_ = false;  // events happen during the operation only
  bool PassThruGone_ = false;
  size_t CallsBefore_ = 0;
  std::set<size_t> Fired_;
  size_t DriverCalls_ = 0;
  size_t Callouts_ = 0;
  size_t EventsRun_ = 0;
  support::TakenAway Taken_;  // what another driver took off the driver's children
};

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> Out;
  for (bool Security : {false, true}) {
    for (bool Hcd : {false, true}) {
      for (std::vector<UINT32> Ids : {std::vector<UINT32>{1}, std::vector<UINT32>{1, 2, 3}}) {
        std::string Label = std::string("Start ") + (Security ? "security" : "pass-thru") + " path, " +
                            std::to_string(Ids.size()) + " namespace(s)" + (Hcd ? ", host controller driver" : "");
        Out.push_back({Label, Operation::Start, Security, Ids, Hcd});
      }
    }
  }
  Out.push_back({"Stop with children", Operation::StopChildren, false, {1, 2, 3}, false});
  Out.push_back({"Stop with children, host controller driver", Operation::StopChildren, false, {1, 2, 3}, true});
  Out.push_back({"Stop with children, security path", Operation::StopChildren, true, {1, 2, 3}, false});
  Out.push_back({"Stop with no children", Operation::StopNoChildren, false, {1, 2, 3}, true});
  Out.push_back({"failed Start", Operation::FailedStart, false, {1, 2, 3}, false});
  Out.push_back({"failed Start, host controller driver", Operation::FailedStart, false, {1, 2, 3}, true});
  return Out;
}

// How many driver calls and callouts a scenario makes undisturbed.
struct Points {
  size_t Ticks;
  size_t Callouts;
};
Points CountPoints(const Scenario& S) {
  Run Clean(S, {});
  Clean.Operate();
  return {Clean.DriverCalls(), Clean.Callouts()};
}

// Runs one case in a child process, so that a case the model aborts on (a
// pool block freed twice, a call through a freed interface) counts as one
// failed case instead of ending the sweep; true when it held. Quiet keeps
// the child's report off the log.
bool RunCase(const Scenario& S, const std::vector<Event>& Events, bool Quiet) {
  std::fflush(nullptr);
  pid_t Child = fork();
  if (Child < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  if (Child == 0) {
    if (Quiet) {
      int Null = open("/dev/null", O_WRONLY);
      dup2(Null, 1);
      dup2(Null, 2);
    }
    SCOPED_TRACE(Describe(S, Events));
    {
      Run R(S, Events);
      R.Operate();
      R.Judge();
    }
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0) {
  }
  if (!Quiet && WIFSIGNALED(Status)) std::printf("the case ended on signal %d\n", WTERMSIG(Status));
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

// Runs the cases, counts the failures, and shows the first few in full.
struct Tally {
  size_t Cases = 0;
  size_t Failed = 0;
  std::vector<std::string> FirstFailures;

  void Add(const Scenario& S, const std::vector<Event>& Events) {
    ++Cases;
    if (RunCase(S, Events, true)) return;
    ++Failed;
    if (FirstFailures.size() < 5) {
      FirstFailures.push_back(Describe(S, Events));
      (VOID) RunCase(S, Events, false);
    }
  }
  std::string Report() const {
    std::string Out;
    for (const std::string& Line : FirstFailures) Out += "  " + Line + "\n";
    return Out;
  }
};

std::vector<Event> EventsAt(const Points& N) {
  std::vector<Event> Out;
  for (Action A : kActions) {
    for (size_t K = 1; K <= N.Ticks; ++K) Out.push_back({Where::Tick, K, A});
    for (size_t K = 1; K <= N.Callouts; ++K) Out.push_back({Where::Callout, K, A});
  }
  return Out;
}

TEST(TplSweep, EveryReturnAndCalloutOneEvent) {
  Tally T;
  size_t TickPoints = 0, CalloutPoints = 0;
  std::vector<Scenario> All = Scenarios();
  for (const Scenario& S : All) {
    Points N = CountPoints(S);
    TickPoints += N.Ticks;
    CalloutPoints += N.Callouts;
    for (const Event& E : EventsAt(N)) T.Add(S, {E});
  }
  std::printf("depth one: %zu scenarios, %zu boot-service returns and %zu callouts, %zu cases, %zu failed\n",
              All.size(), TickPoints, CalloutPoints, T.Cases, T.Failed);
  EXPECT_EQ(T.Failed, 0u) << "first failing cases:\n" << T.Report();
}

// Pairs of events at two points, the second no earlier than the first. A
// fixed stride over the pairs keeps the run within about a minute (wider
// under the sanitizers, whose forks cost more); every scenario and every
// action is still in it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NVMEREC_SWEEP_SANITIZED 1
#endif
#endif
#ifdef NVMEREC_SWEEP_SANITIZED
constexpr size_t kStride = 151;
#else
constexpr size_t kStride = 17;
#endif

TEST(TplSweep, PairsOfEvents) {
  Tally T;
  size_t Pairs = 0;
  for (const Scenario& S : Scenarios()) {
    std::vector<Event> All = EventsAt(CountPoints(S));
    for (size_t I = 0; I < All.size(); ++I) {
      for (size_t J = 0; J < All.size(); ++J) {
        const Event& First = All[I];
        const Event& Second = All[J];
        if (First.At == Second.At && First.Index >= Second.Index) continue;
        if (Pairs++ % kStride != 0) continue;
        T.Add(S, {First, Second});
      }
    }
  }
  std::printf("depth two: %zu pairs, %zu cases run (every %zuth), %zu failed\n", Pairs, T.Cases, kStride, T.Failed);
  EXPECT_EQ(T.Failed, 0u) << "first failing cases:\n" << T.Report();
}

}  // namespace
