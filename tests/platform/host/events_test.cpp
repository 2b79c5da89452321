// SPDX-License-Identifier: BSD-2-Clause-Patent
// Events, timers, protocol notifications and the TPL in the host firmware
// model: when a listener's notify function runs relative to the install that
// signalled it, what its registration hands out, where a timer tick lands
// and what it runs, WaitForEvent and CheckEvent, and the parameter rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "firmware.h"

namespace {

using ::testing::ElementsAre;

constexpr EFI_GUID Tag = {0xCCCC0001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID Other = {0xCCCC0002, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

// A listener on Tag that notes, each time it runs, the TPL it runs at and
// every interface its registration hands out.
struct Listener {
  EFI_EVENT Event = nullptr;
  void* Registration = nullptr;
  std::vector<std::string>* Log = nullptr;
  std::string Name;

  static VOID EFIAPI Notify(EFI_EVENT, VOID* Context) {
    auto* L = static_cast<Listener*>(Context);
    EFI_BOOT_SERVICES* BS = host::Firmware::Current().BootServices();
    std::string Line = L->Name + "@" + std::to_string(host::Firmware::Current().CurrentTpl());
    void* Interface = nullptr;
    while (BS->LocateProtocol(&Tag, L->Registration, &Interface) == EFI_SUCCESS) {
      Line += " " + std::to_string(*static_cast<int*>(Interface));
    }
    L->Log->push_back(Line);
  }
};

// An event whose notify function only notes its name and the TPL it runs
// at: it makes no boot-service call, so it leaves the driver-call count alone.
struct Noter {
  EFI_EVENT Event = nullptr;
  std::vector<std::string>* Log = nullptr;
  std::string Name;

  static VOID EFIAPI Notify(EFI_EVENT, VOID* Context) {
    auto* N = static_cast<Noter*>(Context);
    N->Log->push_back(N->Name + "@" + std::to_string(host::Firmware::Current().CurrentTpl()));
  }
};

std::string Joined(const std::vector<std::string>& Lines) {
  return std::accumulate(Lines.begin(), Lines.end(), std::string(),
                         [](const std::string& A, const std::string& B) { return A.empty() ? B : A + " " + B; });
}

class EventsTest : public ::testing::Test {
 protected:
  host::Firmware Fw;
  EFI_BOOT_SERVICES* BS = Fw.BootServices();
  std::vector<std::string> Log;
  int One = 1, Two = 2;

  // A timer event with a notify function, armed as Type says. The trigger
  // time is a real one (100 ms); the model fires at the next tick anyway.
  void ArmTimer(Noter& T, EFI_TPL Tpl, EFI_TIMER_DELAY Type, const char* Name = "timer") {
    T.Log = &Log;
    T.Name = Name;
    ASSERT_EQ(BS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, Tpl, Noter::Notify, &T, &T.Event), EFI_SUCCESS);
    ASSERT_EQ(BS->SetTimer(T.Event, Type, 1000 * 1000), EFI_SUCCESS);
  }
  EFI_EVENT PlainEvent(UINT32 Type = 0) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(BS->CreateEvent(Type, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
    return Event;
  }

  void Listen(Listener& L, const char* Name, EFI_TPL Tpl, const EFI_GUID& On = Tag) {
    L.Log = &Log;
    L.Name = Name;
    ASSERT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, Listener::Notify, &L, &L.Event), EFI_SUCCESS);
    ASSERT_EQ(BS->RegisterProtocolNotify(&On, L.Event, &L.Registration), EFI_SUCCESS);
  }
  EFI_HANDLE Install(int* Interface, const EFI_GUID& Guid = Tag) {
    EFI_HANDLE H = nullptr;
    EXPECT_EQ(BS->InstallProtocolInterface(&H, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return H;
  }
};

TEST_F(EventsTest, CallbackListenerRunsInsideTheInstallOfAnApplicationLevelCaller) {
  Listener L;
  Listen(L, "L", TPL_CALLBACK);
  Install(&One);
  // Already run when InstallProtocolInterface returned, at its own TPL, and
  // the caller is back at TPL_APPLICATION.
  EXPECT_THAT(Log, ElementsAre("L@8 1"));
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
  Install(&One, Other);
  EXPECT_EQ(Log.size(), 1u) << "an install of another protocol signalled the listener";
}

TEST_F(EventsTest, CallerAtCallbackSeesTheNotifyOnlyWhenItRestoresTheTpl) {
  Listener L;
  Listen(L, "L", TPL_CALLBACK);
  EFI_TPL Old = BS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(Old, TPL_APPLICATION);
  Install(&One);
  Install(&Two);
  EXPECT_TRUE(Log.empty());
  BS->RestoreTPL(Old);
  // Two installs, one signal pending: one run that finds both interfaces.
  EXPECT_THAT(Log, ElementsAre("L@8 1 2"));
}

TEST_F(EventsTest, HigherTplRunsFirstThenSignalOrder) {
  Listener A, B, C;
  Listen(A, "A", TPL_CALLBACK);
  Listen(B, "B", TPL_NOTIFY);
  Listen(C, "C", TPL_CALLBACK);
  Install(&One);
  EXPECT_THAT(Log, ElementsAre("B@16 1", "A@8 1", "C@8 1"));
}

TEST_F(EventsTest, InterfaceUninstalledBeforeTheListenerLooksIsNotHandedOut) {
  Listener L;
  Listen(L, "L", TPL_CALLBACK);
  EFI_TPL Old = BS->RaiseTPL(TPL_NOTIFY);
  EFI_HANDLE Gone = Install(&One);
  Install(&Two);
  ASSERT_EQ(BS->UninstallProtocolInterface(Gone, &Tag, &One), EFI_SUCCESS);
  BS->RestoreTPL(Old);
  EXPECT_THAT(Log, ElementsAre("L@8 2"));
}

TEST_F(EventsTest, LocateHandleByRegisterNotifyHandsOutOneHandleAtATime) {
  Listener L;
  Listen(L, "L", TPL_CALLBACK);
  BS->RaiseTPL(TPL_NOTIFY);  // keep the notify function from draining the registration
  EFI_HANDLE H1 = Install(&One);
  EFI_HANDLE H2 = Install(&Two);
  EFI_HANDLE Got = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(BS->LocateHandle(ByRegisterNotify, nullptr, L.Registration, &Size, &Got), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  EXPECT_EQ(BS->LocateHandle(ByRegisterNotify, nullptr, L.Registration, &Size, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, H1);
  EXPECT_EQ(BS->LocateHandle(ByRegisterNotify, nullptr, L.Registration, &Size, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, H2);
  EXPECT_EQ(BS->LocateHandle(ByRegisterNotify, nullptr, L.Registration, &Size, &Got), EFI_NOT_FOUND);
  BS->RestoreTPL(TPL_APPLICATION);
  EXPECT_THAT(Log, ElementsAre("L@8"));  // signalled, but nothing left to hand out
}

// What a registration hands out when a protocol comes and goes on one handle
// before the listener runs: each interface instance still installed, once.
// A reinstall is a new instance even with the same interface pointer (a
// tag's null), and the instance it replaced is gone.
struct ComeAndGo {
  const char* Label;
  bool NullInterface;
  std::vector<char> Steps;  // 'i' installs the tag on the handle, 'u' uninstalls it
  size_t HandedOut;         // times the handle is handed out
};
void PrintTo(const ComeAndGo& Case, std::ostream* Out) { *Out << Case.Label; }

class RegistrationHandsOut : public EventsTest, public ::testing::WithParamInterface<ComeAndGo> {};

TEST_P(RegistrationHandsOut, EachInstalledInstanceOnce) {
  const ComeAndGo& Case = GetParam();
  struct HandleListener {
    void* Registration = nullptr;
    std::vector<EFI_HANDLE> Seen;
    static VOID EFIAPI Notify(EFI_EVENT, VOID* Context) {
      auto* L = static_cast<HandleListener*>(Context);
      EFI_BOOT_SERVICES* BS = host::Firmware::Current().BootServices();
      EFI_HANDLE Got = nullptr;
      UINTN Size = sizeof(Got);
      while (BS->LocateHandle(ByRegisterNotify, nullptr, L->Registration, &Size, &Got) == EFI_SUCCESS) {
        L->Seen.push_back(Got);
      }
    }
  } L;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, HandleListener::Notify, &L, &Event), EFI_SUCCESS);
  ASSERT_EQ(BS->RegisterProtocolNotify(&Tag, Event, &L.Registration), EFI_SUCCESS);
  EFI_HANDLE H = Install(&Two, Other);  // keeps the handle alive between the tag's visits
  int* Interface = Case.NullInterface ? nullptr : &One;
  EFI_TPL Old = BS->RaiseTPL(TPL_NOTIFY);
  for (char Step : Case.Steps) {
    if (Step == 'i') {
      ASSERT_EQ(BS->InstallProtocolInterface(&H, &Tag, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    } else {
      ASSERT_EQ(BS->UninstallProtocolInterface(H, &Tag, Interface), EFI_SUCCESS);
    }
  }
  BS->RestoreTPL(Old);
  EXPECT_EQ(L.Seen, std::vector<EFI_HANDLE>(Case.HandedOut, H));
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrationHandsOut,
                         ::testing::Values(ComeAndGo{"NullInstalled", true, {'i'}, 1},
                                           ComeAndGo{"NullGoneAgain", true, {'i', 'u'}, 0},
                                           ComeAndGo{"NullReinstalled", true, {'i', 'u', 'i'}, 1},
                                           ComeAndGo{"NullReinstalledTwice", true, {'i', 'u', 'i', 'u', 'i'}, 1},
                                           ComeAndGo{"SamePointerReinstalled", false, {'i', 'u', 'i'}, 1}),
                         [](const ::testing::TestParamInfo<ComeAndGo>& Info) { return std::string(Info.param.Label); });

TEST_F(EventsTest, ClosedEventIsNoLongerSignalledNorValid) {
  Listener L;
  Listen(L, "L", TPL_CALLBACK);
  ASSERT_EQ(BS->CloseEvent(L.Event), EFI_SUCCESS);
  Install(&One);
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(BS->CloseEvent(L.Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS->SignalEvent(L.Event), EFI_INVALID_PARAMETER);
  void* Registration = nullptr;
  EXPECT_EQ(BS->RegisterProtocolNotify(&Tag, L.Event, &Registration), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, SignalEventQueuesTheNotifyOnce) {
  Listener L;
  Listen(L, "L", TPL_CALLBACK);
  EFI_TPL Old = BS->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(BS->SignalEvent(L.Event), EFI_SUCCESS);
  ASSERT_EQ(BS->SignalEvent(L.Event), EFI_SUCCESS);
  BS->RestoreTPL(Old);
  EXPECT_THAT(Log, ElementsAre("L@8"));
  EXPECT_EQ(Fw.NotifiesRun(), 1u);
}

// --- Timers and ticks ---------------------------------------------------------

// A tick runs a timer's notify function when the interrupted code's TPL is
// below the notify's TPL; otherwise the notify waits for that code's
// RestoreTPL, and runs there at its own TPL.
struct TickCase {
  const char* Label;
  EFI_TPL TickTpl;
  EFI_TPL NotifyTpl;
  bool RunsAtTheTick;
};
void PrintTo(const TickCase& Case, std::ostream* Out) { *Out << Case.Label; }

class TimerNotifyAtATick : public EventsTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(TimerNotifyAtATick, RunsWhenTheTplAllowsElseAtRestoreTpl) {
  const TickCase& Case = GetParam();
  Noter T;
  ArmTimer(T, Case.NotifyTpl, TimerRelative);
  EFI_TPL Old = BS->RaiseTPL(Case.TickTpl);
  Fw.Tick();
  const std::vector<std::string> Ran = {"timer@" + std::to_string(Case.NotifyTpl)};
  EXPECT_EQ(Log, Case.RunsAtTheTick ? Ran : std::vector<std::string>{});
  BS->RestoreTPL(Old);
  EXPECT_EQ(Log, Ran);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerNotifyAtATick,
                         ::testing::Values(TickCase{"CallbackNotifyAtApplication", TPL_APPLICATION, TPL_CALLBACK, true},
                                           TickCase{"CallbackNotifyAtCallback", TPL_CALLBACK, TPL_CALLBACK, false},
                                           TickCase{"NotifyNotifyAtCallback", TPL_CALLBACK, TPL_NOTIFY, true},
                                           TickCase{"NotifyNotifyAtNotify", TPL_NOTIFY, TPL_NOTIFY, false},
                                           TickCase{"CallbackNotifyAtNotify", TPL_NOTIFY, TPL_CALLBACK, false}),
                         [](const ::testing::TestParamInfo<TickCase>& Info) { return std::string(Info.param.Label); });

// A relative timer fires once, a periodic one at every tick until cancelled
// or closed; a relative one armed again fires again. What happens to the
// timer happens after the first of three ticks.
struct TimerLife {
  const char* Label;
  EFI_TIMER_DELAY Type;
  enum { Left, Cancelled, Closed, ArmedAgain } Then;
  size_t Runs;
};
void PrintTo(const TimerLife& Case, std::ostream* Out) { *Out << Case.Label; }

class TimerOverThreeTicks : public EventsTest, public ::testing::WithParamInterface<TimerLife> {};

TEST_P(TimerOverThreeTicks, FiresAsArmed) {
  const TimerLife& Case = GetParam();
  Noter T;
  ArmTimer(T, TPL_CALLBACK, Case.Type);
  Fw.Tick();
  ASSERT_EQ(Log.size(), 1u);
  switch (Case.Then) {
    case TimerLife::Left:
      break;
    case TimerLife::Cancelled:
      ASSERT_EQ(BS->SetTimer(T.Event, TimerCancel, 0), EFI_SUCCESS);
      break;
    case TimerLife::Closed:
      ASSERT_EQ(BS->CloseEvent(T.Event), EFI_SUCCESS);
      break;
    case TimerLife::ArmedAgain:
      ASSERT_EQ(BS->SetTimer(T.Event, TimerRelative, 0), EFI_SUCCESS);
      break;
  }
  Fw.Tick();
  Fw.Tick();
  EXPECT_EQ(Log.size(), Case.Runs);
  EXPECT_EQ(Fw.TicksSoFar(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerOverThreeTicks,
                         ::testing::Values(TimerLife{"Relative", TimerRelative, TimerLife::Left, 1},
                                           TimerLife{"RelativeArmedAgain", TimerRelative, TimerLife::ArmedAgain, 2},
                                           TimerLife{"Periodic", TimerPeriodic, TimerLife::Left, 3},
                                           TimerLife{"PeriodicCancelled", TimerPeriodic, TimerLife::Cancelled, 1},
                                           TimerLife{"PeriodicClosed", TimerPeriodic, TimerLife::Closed, 1}),
                         [](const ::testing::TestParamInfo<TimerLife>& Info) { return std::string(Info.param.Label); });

TEST_F(EventsTest, TimerWithoutNotifyIsSignalledByATick) {
  EFI_EVENT Timer = PlainEvent(EVT_TIMER);
  ASSERT_EQ(BS->SetTimer(Timer, TimerRelative, 0), EFI_SUCCESS);
  EXPECT_EQ(BS->CheckEvent(Timer), EFI_NOT_READY);
  Fw.Tick();
  EXPECT_EQ(BS->CheckEvent(Timer), EFI_SUCCESS);
  EXPECT_EQ(BS->CheckEvent(Timer), EFI_NOT_READY);  // reset as it was reported
}

TEST_F(EventsTest, SetTimerRefusesWhatIsNoArmableTimer) {
  EFI_EVENT NoTimer = PlainEvent();
  EXPECT_EQ(BS->SetTimer(NoTimer, TimerRelative, 0), EFI_INVALID_PARAMETER);
  EFI_EVENT Timer = PlainEvent(EVT_TIMER);
  EXPECT_EQ(BS->SetTimer(Timer, static_cast<EFI_TIMER_DELAY>(3), 0), EFI_INVALID_PARAMETER);
  ASSERT_EQ(BS->CloseEvent(Timer), EFI_SUCCESS);
  EXPECT_EQ(BS->SetTimer(Timer, TimerCancel, 0), EFI_INVALID_PARAMETER);
}

// Where TickAtDriverReturn lands. The "driver" makes six calls (c1 ... c6),
// one of each kind that matters: a status service, an install whose
// TPL_CALLBACK listener runs inside it, RaiseTPL, SetMem, RestoreTPL. A
// peer's call between c1 and c2 does not count. A periodic timer notes
// every tick it fires at.
struct TickLanding {
  const char* Label;
  std::vector<size_t> At;  // driver calls, counted from the arming
  EFI_TPL TimerTpl;
  const char* Expected;
};
void PrintTo(const TickLanding& Case, std::ostream* Out) { *Out << Case.Label; }

class TickAtDriverReturn : public EventsTest, public ::testing::WithParamInterface<TickLanding> {};

TEST_P(TickAtDriverReturn, LandsRightAfterThatCallReturned) {
  const TickLanding& Case = GetParam();
  Noter Timer, Listener;
  ArmTimer(Timer, Case.TimerTpl, TimerPeriodic);
  Listener.Log = &Log;
  Listener.Name = "listener";
  ASSERT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Noter::Notify, &Listener, &Listener.Event), EFI_SUCCESS);
  void* Registration = nullptr;
  ASSERT_EQ(BS->RegisterProtocolNotify(&Tag, Listener.Event, &Registration), EFI_SUCCESS);
  for (size_t At : Case.At) Fw.TickAtDriverReturn(At);
  size_t CallsBefore = Fw.DriverCallsSoFar();

  void* Block = nullptr;
  Log.push_back("c1");
  ASSERT_EQ(BS->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
  {
    host::PeerCalls Peer;
    Log.push_back("peer");
    UINT32 Crc = 0;
    ASSERT_EQ(BS->CalculateCrc32(&One, sizeof(One), &Crc), EFI_SUCCESS);
  }
  Log.push_back("c2");
  Install(&One);
  Log.push_back("c3");
  EFI_TPL Old = BS->RaiseTPL(TPL_CALLBACK);
  Log.push_back("c4");
  BS->SetMem(Block, 8, 0);
  Log.push_back("c5");
  BS->RestoreTPL(Old);
  Log.push_back("c6");
  ASSERT_EQ(BS->FreePool(Block), EFI_SUCCESS);

  EXPECT_EQ(Fw.DriverCallsSoFar() - CallsBefore, 6u);
  EXPECT_EQ(Fw.TicksSoFar(), Case.At.size());
  std::string TimerRan = "timer@" + std::to_string(Case.TimerTpl);
  std::string Got = Joined(Log);
  for (size_t Pos = Got.find(TimerRan); Pos != std::string::npos; Pos = Got.find(TimerRan)) {
    Got.replace(Pos, TimerRan.size(), "TIMER");
  }
  EXPECT_EQ(Got, Case.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TickAtDriverReturn,
    ::testing::Values(
        TickLanding{"AfterTheFirst", {1}, TPL_CALLBACK, "c1 TIMER peer c2 listener@8 c3 c4 c5 c6"},
        // Not after the peer's call; and after the install's own listener,
        // though the timer's notify TPL is higher.
        TickLanding{"AfterTheInstallsListener", {2}, TPL_NOTIFY, "c1 peer c2 listener@8 TIMER c3 c4 c5 c6"},
        // After RaiseTPL the driver is at TPL_CALLBACK: the notify waits.
        TickLanding{"AtCallbackWaitsForRestore", {3}, TPL_CALLBACK, "c1 peer c2 listener@8 c3 c4 c5 TIMER c6"},
        TickLanding{"AfterRaiseTpl", {3}, TPL_NOTIFY, "c1 peer c2 listener@8 c3 TIMER c4 c5 c6"},
        TickLanding{"AfterSetMem", {4}, TPL_NOTIFY, "c1 peer c2 listener@8 c3 c4 TIMER c5 c6"},
        TickLanding{"AfterRestoreTpl", {5}, TPL_NOTIFY, "c1 peer c2 listener@8 c3 c4 c5 TIMER c6"},
        TickLanding{"AfterTheLast", {6}, TPL_CALLBACK, "c1 peer c2 listener@8 c3 c4 c5 c6 TIMER"},
        TickLanding{"TwoArmed", {6, 1}, TPL_CALLBACK, "c1 TIMER peer c2 listener@8 c3 c4 c5 c6 TIMER"},
        TickLanding{"TwoAtOneCall", {2, 2}, TPL_CALLBACK, "c1 peer c2 listener@8 TIMER TIMER c3 c4 c5 c6"}),
    [](const ::testing::TestParamInfo<TickLanding>& Info) { return std::string(Info.param.Label); });

TEST_F(EventsTest, ClearFaultsDisarmsTheTicks) {
  Noter T;
  ArmTimer(T, TPL_CALLBACK, TimerPeriodic);
  Fw.TickAtDriverReturn(1);
  Fw.ClearFaults();
  BS->SetMem(&One, sizeof(One), 0);
  EXPECT_EQ(Fw.TicksSoFar(), 0u);
  EXPECT_TRUE(Log.empty());
}

// --- WaitForEvent and CheckEvent ---------------------------------------------

class WaitForEventAbove : public EventsTest, public ::testing::WithParamInterface<EFI_TPL> {};

TEST_P(WaitForEventAbove, ApplicationIsUnsupported) {
  EFI_EVENT Ready = PlainEvent();
  ASSERT_EQ(BS->SignalEvent(Ready), EFI_SUCCESS);
  EFI_TPL Old = BS->RaiseTPL(GetParam());
  UINTN Index = 7;
  EXPECT_EQ(BS->WaitForEvent(1, &Ready, &Index), EFI_UNSUPPORTED);
  EXPECT_EQ(Index, 7u);
  BS->RestoreTPL(Old);
  EXPECT_EQ(BS->CheckEvent(Ready), EFI_SUCCESS) << "the refused wait consumed the signal";
}

INSTANTIATE_TEST_SUITE_P(Tpls, WaitForEventAbove, ::testing::Values(TPL_CALLBACK, TPL_NOTIFY));

TEST_F(EventsTest, WaitForEventReportsTheFirstSignalledAndResetsIt) {
  EFI_EVENT Events[3] = {PlainEvent(), PlainEvent(), PlainEvent()};
  ASSERT_EQ(BS->SignalEvent(Events[2]), EFI_SUCCESS);
  ASSERT_EQ(BS->SignalEvent(Events[1]), EFI_SUCCESS);
  UINTN Index = 0;
  EXPECT_EQ(BS->WaitForEvent(3, Events, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  EXPECT_EQ(BS->CheckEvent(Events[1]), EFI_NOT_READY);
  EXPECT_EQ(BS->WaitForEvent(3, Events, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 2u);
  EXPECT_EQ(Fw.TicksSoFar(), 0u);  // something was signalled each time: no wait
}

TEST_F(EventsTest, WaitForEventWithNothingSignalledWaitsForATimer) {
  Noter Periodic;
  ArmTimer(Periodic, TPL_CALLBACK, TimerPeriodic);
  EFI_EVENT Events[2] = {PlainEvent(), PlainEvent(EVT_TIMER)};
  ASSERT_EQ(BS->SetTimer(Events[1], TimerRelative, 0), EFI_SUCCESS);
  UINTN Index = 0;
  EXPECT_EQ(BS->WaitForEvent(2, Events, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  EXPECT_EQ(Fw.TicksSoFar(), 1u);
  EXPECT_THAT(Log, ElementsAre("timer@8"));  // the same tick ran the other timer's notify
}

TEST_F(EventsTest, WaitForEventRefusesANotifySignalEventWherever) {
  Listener L;
  Listen(L, "L", TPL_CALLBACK);
  EFI_EVENT Events[2] = {PlainEvent(), L.Event};
  ASSERT_EQ(BS->SignalEvent(Events[0]), EFI_SUCCESS);
  UINTN Index = 0;
  EXPECT_EQ(BS->WaitForEvent(2, Events, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Index, 1u);
  EXPECT_EQ(BS->CheckEvent(L.Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS->WaitForEvent(0, Events, &Index), EFI_INVALID_PARAMETER);
  ASSERT_EQ(BS->CloseEvent(Events[0]), EFI_SUCCESS);
  EXPECT_EQ(BS->WaitForEvent(1, Events, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Index, 0u);
}

// A notify-wait event's notify function runs each time the event is checked
// unsignalled, when the TPL allows, and may signal it; the check after that
// reports it.
struct SignalsOnSecondRun {
  EFI_EVENT Event = nullptr;
  std::vector<std::string>* Log = nullptr;
  static VOID EFIAPI Notify(EFI_EVENT Event, VOID* Context) {
    auto* S = static_cast<SignalsOnSecondRun*>(Context);
    S->Log->push_back("wait@" + std::to_string(host::Firmware::Current().CurrentTpl()));
    if (S->Log->size() == 2) host::Firmware::Current().BootServices()->SignalEvent(Event);
  }
};

TEST_F(EventsTest, WaitEventNotifyRunsAtEachUnsignalledCheck) {
  SignalsOnSecondRun W;
  W.Log = &Log;
  ASSERT_EQ(BS->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, SignalsOnSecondRun::Notify, &W, &W.Event), EFI_SUCCESS);
  EXPECT_EQ(BS->CheckEvent(W.Event), EFI_NOT_READY);
  EXPECT_THAT(Log, ElementsAre("wait@8"));
  // At TPL_CALLBACK the check queues the notify; it runs at RestoreTPL.
  EFI_TPL Old = BS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(BS->CheckEvent(W.Event), EFI_NOT_READY);
  EXPECT_EQ(Log.size(), 1u);
  BS->RestoreTPL(Old);
  EXPECT_THAT(Log, ElementsAre("wait@8", "wait@8"));
  UINTN Index = 1;
  EXPECT_EQ(BS->WaitForEvent(1, &W.Event, &Index), EFI_SUCCESS);  // signalled by its second run
  EXPECT_EQ(Index, 0u);
  EXPECT_EQ(Fw.TicksSoFar(), 0u);
}

using EventsDeathTest = EventsTest;

TEST_F(EventsDeathTest, WaitForEventThatNothingCanEndAborts) {
  EFI_EVENT Never = PlainEvent(EVT_TIMER);  // a timer never armed
  UINTN Index = 0;
  EXPECT_DEATH(BS->WaitForEvent(1, &Never, &Index), "WaitForEvent would wait for ever");
}

TEST_F(EventsDeathTest, UnmodelledTypesAndATickAtCallZeroAbort) {
  EFI_EVENT Event = nullptr;
  EXPECT_DEATH(BS->CreateEvent(0x00000201, TPL_CALLBACK, Noter::Notify, nullptr, &Event), "0x00000201 is not modelled");
  EXPECT_DEATH(BS->CreateEvent(0x40000000 | EVT_TIMER, 0, nullptr, nullptr, &Event), "is not modelled");
  EXPECT_DEATH(Fw.TickAtDriverReturn(0), "count from 1");
}

TEST_F(EventsTest, CreateEventTakesTimersAloneOrWithANotify) {
  const UINT32 Types[] = {EVT_TIMER, EVT_TIMER | EVT_NOTIFY_SIGNAL, EVT_TIMER | EVT_NOTIFY_WAIT, EVT_NOTIFY_WAIT};
  for (UINT32 Type : Types) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(BS->CreateEvent(Type, TPL_CALLBACK, Noter::Notify, nullptr, &Event), EFI_SUCCESS) << Type;
  }
  // Without a notify type, the notify function and TPL are not looked at.
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(BS->CreateEvent(EVT_TIMER, TPL_APPLICATION, nullptr, nullptr, &Event), EFI_SUCCESS);
}

struct BadEvent {
  const char* Label;
  UINT32 Type;
  EFI_TPL Tpl;
  bool WithNotify;
};
void PrintTo(const BadEvent& Case, std::ostream* Out) { *Out << Case.Label; }

class CreateEventRefuses : public EventsTest, public ::testing::WithParamInterface<BadEvent> {};

TEST_P(CreateEventRefuses, WithInvalidParameter) {
  const BadEvent& Case = GetParam();
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(BS->CreateEvent(Case.Type, Case.Tpl, Case.WithNotify ? Listener::Notify : nullptr, nullptr, &Event),
            EFI_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateEventRefuses,
    ::testing::Values(BadEvent{"NoNotifyFunction", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false},
                      BadEvent{"ApplicationTpl", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true},
                      BadEvent{"BothNotifyTypes", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true},
                      BadEvent{"UnknownType", 0x1, TPL_CALLBACK, true},
                      BadEvent{"TimerNoNotifyFunction", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false},
                      BadEvent{"TimerApplicationTpl", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true},
                      BadEvent{"TimerBothNotifyTypes", EVT_TIMER | EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK,
                               true},
                      BadEvent{"TimerUnknownBit", EVT_TIMER | 0x1, TPL_CALLBACK, true}),
    [](const ::testing::TestParamInfo<BadEvent>& Info) { return std::string(Info.param.Label); });

}  // namespace
