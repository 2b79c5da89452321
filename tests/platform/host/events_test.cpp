// SPDX-License-Identifier: BSD-2-Clause-Patent
// Events, protocol notifications and the TPL in the host firmware model: when
// a listener's notify function runs relative to the install that signalled
// it, what its registration hands out, and the parameter rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

class EventsTest : public ::testing::Test {
 protected:
  host::Firmware Fw;
  EFI_BOOT_SERVICES* BS = Fw.BootServices();
  std::vector<std::string> Log;
  int One = 1, Two = 2;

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

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationHandsOut,
    ::testing::Values(ComeAndGo{"NullInstalled", true, {'i'}, 1}, ComeAndGo{"NullGoneAgain", true, {'i', 'u'}, 0},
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

INSTANTIATE_TEST_SUITE_P(Cases, CreateEventRefuses,
                         ::testing::Values(BadEvent{"NoNotifyFunction", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false},
                                           BadEvent{"ApplicationTpl", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true},
                                           BadEvent{"BothNotifyTypes", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT,
                                                    TPL_CALLBACK, true},
                                           BadEvent{"UnknownType", 0x1, TPL_CALLBACK, true}),
                         [](const ::testing::TestParamInfo<BadEvent>& Info) { return std::string(Info.param.Label); });

}  // namespace
