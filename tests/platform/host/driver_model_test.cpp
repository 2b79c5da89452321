// SPDX-License-Identifier: BSD-2-Clause-Patent
// ConnectController / DisconnectController and the uninstall and exclusive
// open rules that call into drivers, with a tiny bus driver written here: its
// Start opens the controller's protocol BY_DRIVER and makes children that
// open it BY_CHILD_CONTROLLER; its Stop undoes that.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "firmware.h"
#include "uefi/driver_binding.h"

namespace {

using ::testing::ElementsAre;

constexpr EFI_GUID Bus = {0xBBBB0001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID ChildTag = {0xBBBB0002, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

std::vector<std::string> Events;

struct FakeDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first: This is the FakeDriver
  std::string Name;
  EFI_STATUS SupportedStatus = EFI_SUCCESS;
  EFI_STATUS StartStatus = EFI_SUCCESS;
  EFI_STATUS StopChildrenStatus = EFI_SUCCESS;
  EFI_STATUS StopStatus = EFI_SUCCESS;
  size_t ChildrenToMake = 0;
  std::vector<EFI_HANDLE> Children;
  std::vector<EFI_HANDLE> LastStopChildren;
  int ChildTagValue = 0;
  std::function<void()> OnStop;  // runs in Stop with no children, before the close

  static FakeDriver& Of(EFI_DRIVER_BINDING_PROTOCOL* This) { return *reinterpret_cast<FakeDriver*>(This); }
  static EFI_BOOT_SERVICES* BS() { return host::Firmware::Current().BootServices(); }

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL*) {
    Events.push_back("Supported " + Of(This).Name);
    if (!host::Firmware::Current().HasProtocol(Controller, Bus)) return EFI_UNSUPPORTED;
    return Of(This).SupportedStatus;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
    FakeDriver& D = Of(This);
    Events.push_back("Start " + D.Name);
    if (EFI_ERROR(D.StartStatus)) return D.StartStatus;
    void* Interface = nullptr;
    EFI_STATUS Status = BS()->OpenProtocol(Controller, &Bus, &Interface, This->DriverBindingHandle, Controller,
                                           EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) return Status;
    for (size_t I = 0; I < D.ChildrenToMake; ++I) {
      EFI_HANDLE Child = nullptr;
      BS()->InstallProtocolInterface(&Child, &ChildTag, EFI_NATIVE_INTERFACE, &D.ChildTagValue);
      BS()->OpenProtocol(Controller, &Bus, &Interface, This->DriverBindingHandle, Child,
                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      D.Children.push_back(Child);
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN Count,
                                EFI_HANDLE* Children) {
    FakeDriver& D = Of(This);
    Events.push_back("Stop " + D.Name + " " + std::to_string(Count));
    if (Count == 0) {
      if (EFI_ERROR(D.StopStatus)) return D.StopStatus;
      if (D.OnStop) D.OnStop();
      return BS()->CloseProtocol(Controller, &Bus, This->DriverBindingHandle, Controller);
    }
    D.LastStopChildren.assign(Children, Children + Count);
    if (EFI_ERROR(D.StopChildrenStatus)) return D.StopChildrenStatus;
    for (UINTN I = 0; I < Count; ++I) {
      // A dead child's by-child open cannot be closed; firmware refuses it.
      BS()->CloseProtocol(Controller, &Bus, This->DriverBindingHandle, Children[I]);
      BS()->UninstallProtocolInterface(Children[I], &ChildTag, &D.ChildTagValue);
    }
    return EFI_SUCCESS;
  }

  FakeDriver(host::Firmware& Fw, std::string DriverName, UINT32 Version) : Name(std::move(DriverName)) {
    Binding = {Supported, Start, Stop, Version, nullptr, nullptr};
    EFI_HANDLE Image = Fw.CreateHandle(EFI_DRIVER_BINDING_PROTOCOL_GUID, &Binding);
    Binding.ImageHandle = Image;
    Binding.DriverBindingHandle = Image;
  }
  EFI_HANDLE Handle() const { return Binding.DriverBindingHandle; }
};

class DriverModelTest : public ::testing::Test {
 protected:
  DriverModelTest() { Events.clear(); }
  host::Firmware Fw;
  EFI_BOOT_SERVICES* BS = Fw.BootServices();
  int BusInterface = 0;
  EFI_HANDLE Controller = Fw.CreateHandle(Bus, &BusInterface);
};

TEST_F(DriverModelTest, ConnectRanksByVersionThenInstallOrder) {
  FakeDriver Old(Fw, "old", 1), NewA(Fw, "newA", 5), NewB(Fw, "newB", 5);
  Old.SupportedStatus = NewA.SupportedStatus = NewB.SupportedStatus = EFI_UNSUPPORTED;
  EXPECT_EQ(Fw.Connect(Controller), EFI_NOT_FOUND);
  EXPECT_THAT(Events, ElementsAre("Supported newA", "Supported newB", "Supported old"));
}

TEST_F(DriverModelTest, ConnectAsksTheRestAgainAfterEachStart) {
  FakeDriver A(Fw, "a", 2), B(Fw, "b", 1);
  A.SupportedStatus = EFI_UNSUPPORTED;
  EXPECT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  EXPECT_THAT(Events, ElementsAre("Supported a", "Supported b", "Start b", "Supported a"));
}

TEST_F(DriverModelTest, ConnectSucceedsEvenWhenTheOnlyStartFailed) {
  FakeDriver A(Fw, "a", 1);
  A.StartStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  EXPECT_EQ(BS->ConnectController(Controller, nullptr, nullptr, false), EFI_SUCCESS);
  EXPECT_THAT(Events, ElementsAre("Supported a", "Start a", "Supported a", "Start a"));
}

TEST_F(DriverModelTest, ConnectWithoutDriversOrController) {
  EXPECT_EQ(Fw.Connect(Controller), EFI_NOT_FOUND);
  EXPECT_EQ(Fw.Connect(nullptr), EFI_INVALID_PARAMETER);
}

// ConnectController and DisconnectController may be called at TPL_CALLBACK
// or below, so a TPL_CALLBACK listener may connect; above that the caller
// broke the rules, and the model aborts naming the TPL, also for a
// TPL_NOTIFY notify function that calls them.
TEST_F(DriverModelTest, ConnectAndDisconnectRunAtCallback) {
  FakeDriver A(Fw, "a", 1);
  EFI_TPL Old = BS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(BS->ConnectController(Controller, nullptr, nullptr, false), EFI_SUCCESS);
  EXPECT_EQ(BS->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  BS->RestoreTPL(Old);
  EXPECT_THAT(Events, ElementsAre("Supported a", "Start a", "Stop a 0"));
}

using DriverModelDeathTest = DriverModelTest;

EFI_HANDLE ConnectFromNotify;
VOID EFIAPI ConnectNotify(EFI_EVENT, VOID*) {
  (void)host::Firmware::Current().BootServices()->ConnectController(ConnectFromNotify, nullptr, nullptr, false);
}

TEST_F(DriverModelDeathTest, ConnectAndDisconnectAboveCallbackAbort) {
  FakeDriver A(Fw, "a", 1);
  ASSERT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  ConnectFromNotify = Controller;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ConnectNotify, nullptr, &Event), EFI_SUCCESS);
  EXPECT_DEATH(BS->SignalEvent(Event), "ConnectController called at TPL_NOTIFY \\(16\\)");
  EFI_TPL Old = BS->RaiseTPL(TPL_NOTIFY);
  EXPECT_DEATH(BS->ConnectController(Controller, nullptr, nullptr, false), "ConnectController called at TPL_NOTIFY");
  EXPECT_DEATH(BS->DisconnectController(Controller, nullptr, nullptr), "DisconnectController called at TPL_NOTIFY");
  EXPECT_DEATH(Fw.Connect(Controller), "ConnectController called at TPL_NOTIFY");
  EXPECT_DEATH(Fw.Disconnect(Controller), "DisconnectController called at TPL_NOTIFY");
  BS->RestoreTPL(Old);
  EXPECT_EQ(Fw.Disconnect(Controller), EFI_SUCCESS);  // the parent went on unharmed
}

TEST_F(DriverModelTest, DisconnectStopsChildrenThenTheDriver) {
  FakeDriver A(Fw, "a", 1);
  A.ChildrenToMake = 2;
  ASSERT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  Events.clear();
  EXPECT_EQ(Fw.Disconnect(Controller), EFI_SUCCESS);
  EXPECT_THAT(Events, ElementsAre("Stop a 2", "Stop a 0"));
  EXPECT_EQ(A.LastStopChildren, A.Children);
  EXPECT_TRUE(Fw.OpenEntries(Controller, Bus).empty());
  EXPECT_EQ(Fw.HandleCount(), 2u);  // the controller and the driver image
}

TEST_F(DriverModelTest, DisconnectOneChildStopsTheDriverOnlyWithTheLast) {
  FakeDriver A(Fw, "a", 1);
  A.ChildrenToMake = 2;
  ASSERT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  Events.clear();
  EXPECT_EQ(Fw.Disconnect(Controller, nullptr, A.Children[0]), EFI_SUCCESS);
  EXPECT_THAT(Events, ElementsAre("Stop a 1"));
  EXPECT_THAT(A.LastStopChildren, ElementsAre(A.Children[0]));
  EXPECT_EQ(Fw.Disconnect(Controller, A.Handle(), A.Children[1]), EFI_SUCCESS);
  EXPECT_THAT(Events, ElementsAre("Stop a 1", "Stop a 1", "Stop a 0"));
}

TEST_F(DriverModelTest, DisconnectHandsADeadChildToStop) {
  FakeDriver A(Fw, "a", 1);
  A.ChildrenToMake = 1;
  ASSERT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  EFI_HANDLE Child = A.Children[0];
  ASSERT_EQ(Fw.RemoveProtocol(Child, ChildTag), EFI_SUCCESS);  // someone else destroyed it
  ASSERT_EQ(Fw.DanglingOpenEntries(), 1u);
  Events.clear();
  EXPECT_EQ(Fw.Disconnect(Controller), EFI_SUCCESS);
  EXPECT_THAT(Events, ElementsAre("Stop a 1", "Stop a 0"));
  EXPECT_THAT(A.LastStopChildren, ElementsAre(Child));
  EXPECT_FALSE(Fw.HandleExists(Child));
  EXPECT_EQ(Fw.DanglingOpenEntries(), 1u);  // nobody could close it
}

TEST_F(DriverModelTest, FailedChildStopKeepsTheDriverRunning) {
  FakeDriver A(Fw, "a", 1);
  A.ChildrenToMake = 1;
  A.StopChildrenStatus = EFI_DEVICE_ERROR;
  ASSERT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  Events.clear();
  // No Stop succeeded: EFI_NOT_FOUND, whatever the Stop returned.
  EXPECT_EQ(Fw.Disconnect(Controller), EFI_NOT_FOUND);
  EXPECT_THAT(Events, ElementsAre("Stop a 1"));
  EXPECT_EQ(Fw.OpenEntries(Controller, Bus).size(), 2u);
}

TEST_F(DriverModelTest, DisconnectStatuses) {
  FakeDriver A(Fw, "a", 1);
  EFI_HANDLE Dead = Fw.CreateHandle(ChildTag, nullptr);
  ASSERT_EQ(Fw.RemoveProtocol(Dead, ChildTag), EFI_SUCCESS);
  EXPECT_EQ(Fw.Disconnect(Controller), EFI_SUCCESS);                // nothing manages it
  EXPECT_EQ(Fw.Disconnect(Controller, A.Handle()), EFI_NOT_FOUND);  // the named driver does not
  EXPECT_EQ(Fw.Disconnect(Dead), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.Disconnect(Controller, Dead), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.Disconnect(Controller, nullptr, Dead), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Events.empty());
}

// Uninstalling an interface a driver holds BY_DRIVER asks that driver to stop.
TEST_F(DriverModelTest, UninstallStopsTheDriverHoldingIt) {
  FakeDriver A(Fw, "a", 1);
  A.ChildrenToMake = 1;
  ASSERT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  Events.clear();
  EXPECT_EQ(BS->UninstallProtocolInterface(Controller, &Bus, &BusInterface), EFI_SUCCESS);
  EXPECT_THAT(Events, ElementsAre("Stop a 1", "Stop a 0"));
  EXPECT_FALSE(Fw.HandleExists(Controller));
}

TEST_F(DriverModelTest, UninstallRefusedWhenTheDriverWillNotStop) {
  FakeDriver A(Fw, "a", 1);
  A.StopStatus = EFI_DEVICE_ERROR;
  ASSERT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  Events.clear();
  EXPECT_EQ(BS->UninstallProtocolInterface(Controller, &Bus, &BusInterface), EFI_ACCESS_DENIED);
  // The controller is connected again although no driver was stopped (this
  // fake's Start then finds the bus already open by itself).
  EXPECT_THAT(Events, ElementsAre("Stop a 0", "Supported a", "Start a"));
  EXPECT_EQ(Fw.InterfaceOf(Controller, Bus), &BusInterface);
}

TEST_F(DriverModelTest, UninstallReconnectsWhenSomethingElseStillBlocks) {
  FakeDriver A(Fw, "a", 1);
  ASSERT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  EFI_HANDLE Other = Fw.CreateHandle(ChildTag, nullptr);
  void* Got = nullptr;
  ASSERT_EQ(BS->OpenProtocol(Controller, &Bus, &Got, Other, Other, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
  Events.clear();
  EXPECT_EQ(BS->UninstallProtocolInterface(Controller, &Bus, &BusInterface), EFI_ACCESS_DENIED);
  // The reconnect is recursive: the BY_CHILD_CONTROLLER opener is offered too.
  EXPECT_THAT(Events, ElementsAre("Stop a 0", "Supported a", "Start a", "Supported a"));
}

TEST_F(DriverModelTest, ExclusiveOpenStopsTheDriverHoldingIt) {
  FakeDriver A(Fw, "a", 1);
  ASSERT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  EFI_HANDLE Tool = Fw.CreateHandle(ChildTag, nullptr);
  void* Got = nullptr;
  Events.clear();
  EXPECT_EQ(BS->OpenProtocol(Controller, &Bus, &Got, Tool, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(Got, &BusInterface);
  EXPECT_THAT(Events, ElementsAre("Stop a 0"));
  // While it is held exclusively, no driver gets it.
  EXPECT_EQ(Fw.Connect(Controller), EFI_SUCCESS);  // Start was called, and failed
  EXPECT_EQ(Fw.OpenEntries(Controller, Bus).size(), 1u);
}

TEST_F(DriverModelTest, ExclusiveOpenDeniedWhenTheDriverWillNotStop) {
  FakeDriver A(Fw, "a", 1);
  A.StopStatus = EFI_DEVICE_ERROR;
  ASSERT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  EFI_HANDLE Tool = Fw.CreateHandle(ChildTag, nullptr);
  void* Got = nullptr;
  EXPECT_EQ(BS->OpenProtocol(Controller, &Bus, &Got, Tool, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(Got, nullptr);
}

}  // namespace

namespace {

// A BY_DRIVER opener that carries no driver binding cannot be asked to stop:
// the DXE core answers EFI_INVALID_PARAMETER, and the drivers already
// stopped stay stopped.
TEST_F(DriverModelTest, DisconnectGivesUpAtAnOpenerWithoutABinding) {
  FakeDriver A(Fw, "a", 1);
  ASSERT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  int NotADriver = 0;
  EFI_HANDLE Agent = Fw.CreateHandle(ChildTag, &NotADriver);
  int Second = 0;
  constexpr EFI_GUID Extra = {0xBBBB0003, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(Fw.AddProtocol(Controller, Extra, &Second), EFI_SUCCESS);
  void* Interface = nullptr;
  ASSERT_EQ(BS->OpenProtocol(Controller, &Extra, &Interface, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  Events.clear();
  EXPECT_EQ(Fw.Disconnect(Controller), EFI_INVALID_PARAMETER);
  EXPECT_THAT(Events, ElementsAre("Stop a 0"));
  EXPECT_EQ(Fw.OpenEntries(Controller, Bus).size(), 0u);
}

}  // namespace

namespace {

// A driver that stopped managing the controller while an earlier driver's
// Stop ran (here that Stop closes the other driver's BY_DRIVER open) is not
// asked to stop when the firmware comes to it.
TEST_F(DriverModelTest, DisconnectSkipsADriverThatNoLongerManagesTheController) {
  FakeDriver A(Fw, "a", 2), B(Fw, "b", 1);
  constexpr EFI_GUID Second = {0xBBBB0004, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  int SecondInterface = 0;
  ASSERT_EQ(Fw.AddProtocol(Controller, Second, &SecondInterface), EFI_SUCCESS);
  ASSERT_EQ(Fw.Connect(Controller), EFI_SUCCESS);
  void* Interface = nullptr;
  ASSERT_EQ(BS->OpenProtocol(Controller, &Second, &Interface, B.Handle(), Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  A.OnStop = [&] { EXPECT_EQ(BS->CloseProtocol(Controller, &Second, B.Handle(), Controller), EFI_SUCCESS); };
  Events.clear();
  EXPECT_EQ(Fw.Disconnect(Controller), EFI_SUCCESS);
  EXPECT_THAT(Events, ElementsAre("Stop a 0"));
}

}  // namespace
