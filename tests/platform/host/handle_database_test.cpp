// SPDX-License-Identifier: BSD-2-Clause-Patent
// Handle lifetime, install and uninstall, the all-or-nothing multiple
// services, and the locate services of the host firmware model.
#include <gtest/gtest.h>

#include "firmware.h"

namespace {

constexpr EFI_GUID P1 = {0xAAAA0001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID P2 = {0xAAAA0002, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID P3 = {0xAAAA0003, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

class HandleDatabaseTest : public ::testing::Test {
 protected:
  host::Firmware Fw;
  EFI_BOOT_SERVICES* BS = Fw.BootServices();
  int I1 = 1, I2 = 2, I3 = 3;
};

TEST_F(HandleDatabaseTest, HandleLivesFromFirstProtocolToLast) {
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(BS->InstallProtocolInterface(&H, &P1, EFI_NATIVE_INTERFACE, &I1), EFI_SUCCESS);
  ASSERT_NE(H, nullptr);
  EXPECT_TRUE(Fw.HandleExists(H));
  EFI_HANDLE Same = H;
  ASSERT_EQ(BS->InstallProtocolInterface(&Same, &P2, EFI_NATIVE_INTERFACE, &I2), EFI_SUCCESS);
  EXPECT_EQ(Same, H);
  EXPECT_EQ(Fw.HandleCount(), 1u);

  ASSERT_EQ(BS->UninstallProtocolInterface(H, &P1, &I1), EFI_SUCCESS);
  EXPECT_TRUE(Fw.HandleExists(H));
  ASSERT_EQ(BS->UninstallProtocolInterface(H, &P2, &I2), EFI_SUCCESS);
  EXPECT_FALSE(Fw.HandleExists(H));
  EXPECT_EQ(Fw.HandleCount(), 0u);

  // A dead handle takes nothing more, and its value is never handed out again.
  EFI_HANDLE Stale = H;
  EXPECT_EQ(BS->InstallProtocolInterface(&Stale, &P1, EFI_NATIVE_INTERFACE, &I1), EFI_INVALID_PARAMETER);
  for (int I = 0; I < 64; ++I) {
    EFI_HANDLE Fresh = Fw.CreateHandle(P3, nullptr);
    ASSERT_NE(Fresh, H);
  }
}

TEST_F(HandleDatabaseTest, InstallAndUninstallStatuses) {
  EFI_HANDLE H = Fw.CreateHandle(P1, &I1);
  EFI_HANDLE Same = H;
  EXPECT_EQ(BS->InstallProtocolInterface(&Same, &P1, EFI_NATIVE_INTERFACE, &I2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS->InstallProtocolInterface(nullptr, &P2, EFI_NATIVE_INTERFACE, &I2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS->UninstallProtocolInterface(H, &P1, &I2), EFI_NOT_FOUND);  // another interface
  EXPECT_EQ(BS->UninstallProtocolInterface(H, &P2, &I2), EFI_NOT_FOUND);
  EXPECT_EQ(Fw.InterfaceOf(H, P1), &I1);
  // A null interface is an interface like any other (tags and markers).
  ASSERT_EQ(BS->InstallProtocolInterface(&Same, &P2, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Fw.HasProtocol(H, P2));
  EXPECT_EQ(Fw.InstallCount(P2), 1u);
  EXPECT_EQ(BS->UninstallProtocolInterface(H, &P2, nullptr), EFI_SUCCESS);
}

TEST_F(HandleDatabaseTest, DestroyedHandleLeavesDanglingEntriesElsewhere) {
  EFI_HANDLE Controller = Fw.CreateHandle(P1, &I1);
  EFI_HANDLE Agent = Fw.CreateHandle(P2, &I2);
  EFI_HANDLE Child = Fw.CreateHandle(P3, &I3);
  void* Got = nullptr;
  ASSERT_EQ(BS->OpenProtocol(Controller, &P1, &Got, Agent, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
  EXPECT_EQ(Fw.DanglingOpenEntries(), 0u);

  ASSERT_EQ(Fw.RemoveProtocol(Child, P3), EFI_SUCCESS);
  ASSERT_FALSE(Fw.HandleExists(Child));
  auto Entries = Fw.OpenEntries(Controller, P1);
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(Entries[0].Controller, Child);
  EXPECT_EQ(Fw.DanglingOpenEntries(), 1u);
  // Closing it needs the dead controller handle, which firmware refuses.
  EXPECT_EQ(BS->CloseProtocol(Controller, &P1, Agent, Child), EFI_INVALID_PARAMETER);

  // The same when the agent goes.
  ASSERT_EQ(BS->OpenProtocol(Controller, &P1, &Got, Agent, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  ASSERT_EQ(Fw.RemoveProtocol(Agent, P2), EFI_SUCCESS);
  EXPECT_EQ(Fw.DanglingOpenEntries(), 2u);
}

TEST_F(HandleDatabaseTest, UninstallDropsGetTestAndByHandleOpens) {
  EFI_HANDLE H = Fw.CreateHandle(P1, &I1);
  EFI_HANDLE Agent = Fw.CreateHandle(P2, &I2);
  void* Got = nullptr;
  ASSERT_EQ(BS->OpenProtocol(H, &P1, &Got, Agent, H, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  ASSERT_EQ(BS->OpenProtocol(H, &P1, nullptr, Agent, H, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  ASSERT_EQ(BS->HandleProtocol(H, &P1, &Got), EFI_SUCCESS);
  EXPECT_EQ(BS->UninstallProtocolInterface(H, &P1, &I1), EFI_SUCCESS);
  EXPECT_FALSE(Fw.HandleExists(H));
}

TEST_F(HandleDatabaseTest, UninstallRefusedWhileOpenByChildOrExclusive) {
  const UINT32 Blocking[] = {EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, EFI_OPEN_PROTOCOL_EXCLUSIVE};
  for (UINT32 Attributes : Blocking) {
    SCOPED_TRACE(Attributes);
    EFI_HANDLE H = Fw.CreateHandle(P1, &I1);
    EFI_HANDLE Agent = Fw.CreateHandle(P2, &I2);
    EFI_HANDLE Child = Fw.CreateHandle(P3, &I3);
    void* Got = nullptr;
    ASSERT_EQ(BS->OpenProtocol(H, &P1, &Got, Agent, Child, Attributes), EFI_SUCCESS);
    ASSERT_EQ(BS->OpenProtocol(H, &P1, &Got, Agent, H, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
    EXPECT_EQ(BS->UninstallProtocolInterface(H, &P1, &I1), EFI_ACCESS_DENIED);
    EXPECT_EQ(Fw.InterfaceOf(H, P1), &I1);
    ASSERT_EQ(BS->CloseProtocol(H, &P1, Agent, Child), EFI_SUCCESS);
    EXPECT_EQ(BS->UninstallProtocolInterface(H, &P1, &I1), EFI_SUCCESS);
  }
}

// InstallMultipleProtocolInterfaces: all or nothing, and a call that would
// have made a handle makes none when it fails.
struct MultipleInstallCase {
  const char* Name;
  bool OnExistingHandle;  // the handle already carries P3
  std::vector<const EFI_GUID*> Guids;
  EFI_STATUS Expected;
};

const MultipleInstallCase MultipleInstallTable[] = {
    {"NewHandle", false, {&P1, &P2}, EFI_SUCCESS},
    {"NewHandleDuplicateGuid", false, {&P1, &P2, &P1}, EFI_INVALID_PARAMETER},
    {"ExistingHandle", true, {&P1, &P2}, EFI_SUCCESS},
    {"ExistingHandleAlreadyCarriesOne", true, {&P1, &P3}, EFI_INVALID_PARAMETER},
    {"ExistingHandleDuplicateGuid", true, {&P2, &P2}, EFI_INVALID_PARAMETER},
    {"NothingToInstall", true, {}, EFI_SUCCESS},
};

void PrintTo(const MultipleInstallCase& Case, std::ostream* Out) { *Out << Case.Name; }

class MultipleInstall : public HandleDatabaseTest, public ::testing::WithParamInterface<MultipleInstallCase> {};

TEST_P(MultipleInstall, AllOrNothing) {
  const MultipleInstallCase& C = GetParam();
  EFI_HANDLE Existing = C.OnExistingHandle ? Fw.CreateHandle(P3, &I3) : nullptr;
  size_t HandlesBefore = Fw.HandleCount();
  EFI_HANDLE H = Existing;
  int Interfaces[3] = {};
  const EFI_GUID* G[3] = {};
  for (size_t I = 0; I < C.Guids.size(); ++I) G[I] = C.Guids[I];
  EFI_STATUS Status = BS->InstallMultipleProtocolInterfaces(&H, G[0], &Interfaces[0], G[1], &Interfaces[1], G[2],
                                                            &Interfaces[2], nullptr);
  ASSERT_EQ(Status, C.Expected);
  if (EFI_ERROR(Status)) {
    EXPECT_EQ(Fw.HandleCount(), HandlesBefore);
    EXPECT_EQ(H, Existing);
    EXPECT_TRUE(Fw.HandlesWith(P1).empty());
    EXPECT_TRUE(Fw.HandlesWith(P2).empty());
    EXPECT_EQ(Fw.InstallCount(P1) + Fw.InstallCount(P2), 0u);
  } else {
    ASSERT_TRUE(Fw.HandleExists(H));
    if (Existing != nullptr) EXPECT_EQ(H, Existing);
    for (size_t I = 0; I < C.Guids.size(); ++I) EXPECT_EQ(Fw.InterfaceOf(H, *C.Guids[I]), &Interfaces[I]);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MultipleInstall, ::testing::ValuesIn(MultipleInstallTable),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(HandleDatabaseTest, MultipleInstallOnDeadHandleFails) {
  EFI_HANDLE H = Fw.CreateHandle(P1, &I1);
  ASSERT_EQ(Fw.RemoveProtocol(H, P1), EFI_SUCCESS);
  EXPECT_EQ(BS->InstallMultipleProtocolInterfaces(&H, &P2, &I2, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.HandleCount(), 0u);
}

// UninstallMultipleProtocolInterfaces: a failing pair puts back what the call
// removed, on the same handle, and the call reports EFI_INVALID_PARAMETER.
TEST_F(HandleDatabaseTest, MultipleUninstallUndoesOnFailure) {
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(BS->InstallMultipleProtocolInterfaces(&H, &P1, &I1, &P2, &I2, nullptr), EFI_SUCCESS);
  // The last pair names the wrong interface: P1 must come back.
  EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(H, &P1, &I1, &P2, &I3, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Fw.HandleExists(H));
  EXPECT_EQ(Fw.InterfaceOf(H, P1), &I1);
  EXPECT_EQ(Fw.InterfaceOf(H, P2), &I2);

  // Removing both then failing on a third: the handle survives the moment it
  // had no protocols, and gets both back.
  EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(H, &P2, &I2, &P1, &I1, &P3, &I3, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Fw.HandleExists(H));
  EXPECT_EQ(Fw.InterfaceOf(H, P1), &I1);
  EXPECT_EQ(Fw.InterfaceOf(H, P2), &I2);
  EXPECT_EQ(Fw.InstallCount(P1), 1u);  // the undo is not a fresh install

  // A pair blocked by an open child is a failure like any other.
  EFI_HANDLE Agent = Fw.CreateHandle(P3, &I3);
  EFI_HANDLE Child = Fw.CreateHandle(P3, &I3);
  void* Got = nullptr;
  ASSERT_EQ(BS->OpenProtocol(H, &P2, &Got, Agent, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
  EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(H, &P1, &I1, &P2, &I2, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.InterfaceOf(H, P1), &I1);

  ASSERT_EQ(BS->CloseProtocol(H, &P2, Agent, Child), EFI_SUCCESS);
  EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(H, &P1, &I1, &P2, &I2, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Fw.HandleExists(H));
  EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(H, &P1, &I1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabaseTest, LocateProtocolFindsTheFirstInstalled) {
  void* Got = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(BS->LocateProtocol(&P1, nullptr, &Got), EFI_NOT_FOUND);
  EXPECT_EQ(Got, nullptr);
  EFI_HANDLE Late = Fw.CreateHandle(P2, &I2);
  Fw.CreateHandle(P1, &I1);
  ASSERT_EQ(Fw.AddProtocol(Late, P1, &I3), EFI_SUCCESS);  // older handle, younger interface
  ASSERT_EQ(BS->LocateProtocol(&P1, nullptr, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, &I1);
}

TEST_F(HandleDatabaseTest, LocateHandleBufferAndProtocolsPerHandle) {
  EFI_HANDLE A = Fw.CreateHandle(P1, &I1);
  EFI_HANDLE B = Fw.CreateHandle(P2, &I2);
  ASSERT_EQ(Fw.AddProtocol(A, P2, &I2), EFI_SUCCESS);

  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  ASSERT_EQ(BS->LocateHandleBuffer(ByProtocol, &P2, nullptr, &Count, &Handles), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Handles[0], B);  // P2 went on B first
  EXPECT_EQ(Handles[1], A);
  EXPECT_EQ(BS->FreePool(Handles), EFI_SUCCESS);
  ASSERT_EQ(BS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Handles[0], A);
  EXPECT_EQ(BS->FreePool(Handles), EFI_SUCCESS);
  EXPECT_EQ(BS->LocateHandleBuffer(ByProtocol, &P3, nullptr, &Count, &Handles), EFI_NOT_FOUND);
  EXPECT_EQ(Count, 0u);

  EFI_GUID** Guids = nullptr;
  ASSERT_EQ(BS->ProtocolsPerHandle(A, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_TRUE(GuidEquals(*Guids[0], P1));
  EXPECT_TRUE(GuidEquals(*Guids[1], P2));
  EXPECT_EQ(BS->FreePool(Guids), EFI_SUCCESS);
  EXPECT_EQ(Fw.PoolBlocksOutstanding(), 0u);
}

}  // namespace

namespace {

// With reuse on, the next handle takes the address of the one destroyed last,
// as the DXE core's pool hands it out again; an open entry made for the dead
// handle still counts as dangling, while one made for the new handle does not.
TEST_F(HandleDatabaseTest, ReusedHandleAddressIsANewHandle) {
  Fw.ReuseHandleAddresses(true);
  EFI_HANDLE Agent = Fw.CreateHandle(P1, &I1);
  EFI_HANDLE Target = Fw.CreateHandle(P2, &I2);
  EFI_HANDLE Old = Fw.CreateHandle(P3, &I3);
  uint64_t OldGeneration = Fw.HandleGeneration(Old);
  void* Interface = nullptr;
  ASSERT_EQ(BS->OpenProtocol(Target, &P2, &Interface, Agent, Old, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
  ASSERT_EQ(Fw.RemoveProtocol(Old, P3), EFI_SUCCESS);
  EXPECT_EQ(Fw.HandleGeneration(Old), 0u);
  EXPECT_EQ(Fw.DanglingOpenEntries(), 1u);

  EFI_HANDLE New = Fw.CreateHandle(P3, &I3);
  EXPECT_EQ(New, Old);
  EXPECT_GT(Fw.HandleGeneration(New), OldGeneration);
  EXPECT_EQ(Fw.DanglingOpenEntries(), 1u) << "the entry for the dead handle passed for one of the new handle";

  // The DXE core matches an open by address: the same open for the new
  // handle counts up the old entry, which stays dangling.
  ASSERT_EQ(BS->OpenProtocol(Target, &P2, &Interface, Agent, New, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
  ASSERT_EQ(Fw.OpenEntries(Target, P2).size(), 1u);
  EXPECT_EQ(Fw.OpenEntries(Target, P2)[0].OpenCount, 2u);
  EXPECT_EQ(Fw.DanglingOpenEntries(), 1u);

  // An entry made for the new handle alone is live.
  ASSERT_EQ(BS->CloseProtocol(Target, &P2, Agent, New), EFI_SUCCESS);
  ASSERT_EQ(BS->OpenProtocol(Target, &P2, &Interface, Agent, New, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
  EXPECT_EQ(Fw.DanglingOpenEntries(), 0u);
}

TEST_F(HandleDatabaseTest, WithoutReuseADeadHandleAddressNeverComesBack) {
  EFI_HANDLE Old = Fw.CreateHandle(P1, &I1);
  ASSERT_EQ(Fw.RemoveProtocol(Old, P1), EFI_SUCCESS);
  for (int I = 0; I < 16; ++I) EXPECT_NE(Fw.CreateHandle(P2, nullptr), Old);
}

}  // namespace
