// SPDX-License-Identifier: BSD-2-Clause-Patent
// OpenProtocol / CloseProtocol / OpenProtocolInformation statuses, called
// through the boot services table as a driver calls them.
#include <gtest/gtest.h>

#include <vector>

#include "firmware.h"

namespace {

constexpr EFI_GUID ProtocolP = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID ProtocolQ = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr EFI_GUID Marker = {0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

constexpr UINT32 GET = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
constexpr UINT32 TEST = EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
constexpr UINT32 BY_HANDLE = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL;
constexpr UINT32 CHILD = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
constexpr UINT32 DRIVER = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 EXCL = EFI_OPEN_PROTOCOL_EXCLUSIVE;

// Who takes part in an open: the controller H carrying ProtocolP, two
// agents, a second controller, a handle that has been destroyed, and none.
enum class Who { None, H, Agent1, Agent2, Other, Dead };

struct Open {
  Who Handle;
  Who Agent;
  Who Controller;
  UINT32 Attributes;
  bool NullInterface = false;
  const EFI_GUID* Protocol = &ProtocolP;
};

class OpenProtocolTest : public ::testing::Test {
 protected:
  host::Firmware Fw;
  EFI_BOOT_SERVICES* BS = Fw.BootServices();
  int Interface = 0;
  EFI_HANDLE H = Fw.CreateHandle(ProtocolP, &Interface);
  EFI_HANDLE Agent1 = Fw.CreateHandle(Marker, nullptr);
  EFI_HANDLE Agent2 = Fw.CreateHandle(Marker, nullptr);
  EFI_HANDLE Other = Fw.CreateHandle(Marker, nullptr);
  EFI_HANDLE Dead = MakeDead();

  EFI_HANDLE MakeDead() {
    EFI_HANDLE D = Fw.CreateHandle(Marker, nullptr);
    EXPECT_EQ(Fw.RemoveProtocol(D, Marker), EFI_SUCCESS);
    return D;
  }
  EFI_HANDLE Resolve(Who W) {
    switch (W) {
      case Who::None:
        return nullptr;
      case Who::H:
        return H;
      case Who::Agent1:
        return Agent1;
      case Who::Agent2:
        return Agent2;
      case Who::Other:
        return Other;
      case Who::Dead:
        return Dead;
    }
    return nullptr;
  }
  EFI_STATUS Do(const Open& O, void** Got) {
    return BS->OpenProtocol(Resolve(O.Handle), O.Protocol, O.NullInterface ? nullptr : Got, Resolve(O.Agent),
                            Resolve(O.Controller), O.Attributes);
  }
};

struct OpenCase {
  const char* Name;
  std::vector<Open> Before;  // each must succeed
  Open Test;
  EFI_STATUS Expected;
  bool InterfaceReturned;  // *Interface points at the interface afterwards
  size_t EntriesAfter;     // open entries on H's ProtocolP afterwards
};

const OpenCase OpenTable[] = {
    // Parameter checks.
    {"DeadHandle", {}, {Who::Dead, Who::Agent1, Who::H, GET}, EFI_INVALID_PARAMETER, false, 0},
    {"NullHandle", {}, {Who::None, Who::Agent1, Who::H, GET}, EFI_INVALID_PARAMETER, false, 0},
    {"NullInterfaceForGet", {}, {Who::H, Who::Agent1, Who::H, GET, true}, EFI_INVALID_PARAMETER, false, 0},
    {"NullInterfaceForDriver", {}, {Who::H, Who::Agent1, Who::H, DRIVER, true}, EFI_INVALID_PARAMETER, false, 0},
    {"NullInterfaceForTestIsFine", {}, {Who::H, Who::Agent1, Who::H, TEST, true}, EFI_SUCCESS, false, 1},
    {"DriverWithoutAgent", {}, {Who::H, Who::None, Who::H, DRIVER}, EFI_INVALID_PARAMETER, false, 0},
    {"DriverWithDeadAgent", {}, {Who::H, Who::Dead, Who::H, DRIVER}, EFI_INVALID_PARAMETER, false, 0},
    {"DriverWithoutController", {}, {Who::H, Who::Agent1, Who::None, DRIVER}, EFI_INVALID_PARAMETER, false, 0},
    {"ChildWithoutController", {}, {Who::H, Who::Agent1, Who::None, CHILD}, EFI_INVALID_PARAMETER, false, 0},
    {"ChildOfItself", {}, {Who::H, Who::Agent1, Who::H, CHILD}, EFI_INVALID_PARAMETER, false, 0},
    {"ExclusiveWithoutAgent", {}, {Who::H, Who::None, Who::None, EXCL}, EFI_INVALID_PARAMETER, false, 0},
    {"GetAndTestTogether", {}, {Who::H, Who::Agent1, Who::H, GET | TEST}, EFI_INVALID_PARAMETER, false, 0},
    {"UnknownAttribute", {}, {Who::H, Who::Agent1, Who::H, 0x40}, EFI_INVALID_PARAMETER, false, 0},
    {"NoAttribute", {}, {Who::H, Who::Agent1, Who::H, 0}, EFI_INVALID_PARAMETER, false, 0},
    // Protocol absent from the handle.
    {"GetAbsent", {}, {Who::H, Who::Agent1, Who::H, GET, false, &ProtocolQ}, EFI_UNSUPPORTED, false, 0},
    {"TestAbsent", {}, {Who::H, Who::Agent1, Who::H, TEST, true, &ProtocolQ}, EFI_UNSUPPORTED, false, 0},
    {"DriverAbsent", {}, {Who::H, Who::Agent1, Who::H, DRIVER, false, &ProtocolQ}, EFI_UNSUPPORTED, false, 0},
    // Agent and controller of GET/TEST/BY_HANDLE opens are not checked.
    {"GetWithoutAgent", {}, {Who::H, Who::None, Who::None, GET}, EFI_SUCCESS, true, 1},
    {"ByHandle", {}, {Who::H, Who::None, Who::None, BY_HANDLE}, EFI_SUCCESS, true, 1},
    // Conflicts.
    {"DriverFree", {}, {Who::H, Who::Agent1, Who::H, DRIVER}, EFI_SUCCESS, true, 1},
    {"DriverAgainSameAgent",
     {{Who::H, Who::Agent1, Who::H, DRIVER}},
     {Who::H, Who::Agent1, Who::H, DRIVER},
     EFI_ALREADY_STARTED,
     true,
     1},
    {"DriverHeldByOtherAgent",
     {{Who::H, Who::Agent2, Who::H, DRIVER}},
     {Who::H, Who::Agent1, Who::H, DRIVER},
     EFI_ACCESS_DENIED,
     false,
     1},
    {"DriverSameAgentOtherController",
     {{Who::H, Who::Agent1, Who::Other, DRIVER}},
     {Who::H, Who::Agent1, Who::H, DRIVER},
     EFI_ACCESS_DENIED,
     false,
     1},
    {"DriverHeldExclusive",
     {{Who::H, Who::Agent2, Who::None, EXCL}},
     {Who::H, Who::Agent1, Who::H, DRIVER},
     EFI_ACCESS_DENIED,
     false,
     1},
    {"DriverExclusiveHeldExclusive",
     {{Who::H, Who::Agent2, Who::None, EXCL}},
     {Who::H, Who::Agent1, Who::H, DRIVER | EXCL},
     EFI_ACCESS_DENIED,
     false,
     1},
    {"DriverExclusiveAgain",
     {{Who::H, Who::Agent1, Who::H, DRIVER | EXCL}},
     {Who::H, Who::Agent1, Who::H, DRIVER | EXCL},
     EFI_ALREADY_STARTED,
     true,
     1},
    // A BY_DRIVER holder without a driver binding cannot be asked to stop.
    {"ExclusiveOverUnstoppableDriver",
     {{Who::H, Who::Agent2, Who::H, DRIVER}},
     {Who::H, Who::Agent1, Who::None, EXCL},
     EFI_ACCESS_DENIED,
     false,
     1},
    {"GetWhileHeldByDriver",
     {{Who::H, Who::Agent2, Who::H, DRIVER}},
     {Who::H, Who::Agent1, Who::H, GET},
     EFI_SUCCESS,
     true,
     2},
    {"TestWhileHeldExclusive",
     {{Who::H, Who::Agent2, Who::None, EXCL}},
     {Who::H, Who::Agent1, Who::H, TEST, true},
     EFI_SUCCESS,
     false,
     2},
    {"ChildWhileHeldByDriver",
     {{Who::H, Who::Agent1, Who::H, DRIVER}},
     {Who::H, Who::Agent1, Who::Other, CHILD},
     EFI_SUCCESS,
     true,
     2},
    // The same open again only counts up OpenCount; another attribute is another entry.
    {"GetTwice", {{Who::H, Who::Agent1, Who::H, GET}}, {Who::H, Who::Agent1, Who::H, GET}, EFI_SUCCESS, true, 1},
    {"GetThenTest",
     {{Who::H, Who::Agent1, Who::H, GET}},
     {Who::H, Who::Agent1, Who::H, TEST, true},
     EFI_SUCCESS,
     false,
     2},
};

void PrintTo(const OpenCase& Case, std::ostream* Out) { *Out << Case.Name; }

class OpenCases : public OpenProtocolTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenCases, StatusInterfaceAndEntries) {
  const OpenCase& C = GetParam();
  for (const Open& O : C.Before) {
    void* Ignored = nullptr;
    ASSERT_EQ(Do(O, &Ignored), EFI_SUCCESS);
  }
  void* Got = reinterpret_cast<void*>(0x1);  // must be overwritten (or left, for TEST)
  EXPECT_EQ(Do(C.Test, &Got), C.Expected);
  if (!C.Test.NullInterface) {
    EXPECT_EQ(Got, C.InterfaceReturned ? static_cast<void*>(&Interface) : nullptr);
  }
  EXPECT_EQ(Fw.OpenEntries(H, ProtocolP).size(), C.EntriesAfter);
}

INSTANTIATE_TEST_SUITE_P(Table, OpenCases, ::testing::ValuesIn(OpenTable),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(OpenProtocolTest, RepeatedOpenCountsUp) {
  void* Got = nullptr;
  for (int I = 0; I < 3; ++I) ASSERT_EQ(BS->OpenProtocol(H, &ProtocolP, &Got, Agent1, H, GET), EFI_SUCCESS);
  auto Entries = Fw.OpenEntries(H, ProtocolP);
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(Entries[0].Agent, Agent1);
  EXPECT_EQ(Entries[0].Controller, H);
  EXPECT_EQ(Entries[0].Attributes, GET);
  EXPECT_EQ(Entries[0].OpenCount, 3u);
}

TEST_F(OpenProtocolTest, HandleProtocolLeavesAByHandleEntry) {
  void* Got = nullptr;
  ASSERT_EQ(BS->HandleProtocol(H, &ProtocolP, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, &Interface);
  auto Entries = Fw.OpenEntries(H, ProtocolP);
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(Entries[0].Attributes, BY_HANDLE);
  EXPECT_EQ(BS->HandleProtocol(H, &ProtocolQ, &Got), EFI_UNSUPPORTED);
  EXPECT_EQ(Got, nullptr);
  EXPECT_EQ(BS->HandleProtocol(Dead, &ProtocolP, &Got), EFI_INVALID_PARAMETER);
}

// CloseProtocol: which closes are refused, and that one close removes every
// entry of that agent and controller whatever its attribute.
struct CloseCase {
  const char* Name;
  Who Handle, Agent, Controller;
  const EFI_GUID* Protocol;
  EFI_STATUS Expected;
  size_t EntriesAfter;  // of the five set up below
};

const CloseCase CloseTable[] = {
    {"DeadHandle", Who::Dead, Who::Agent1, Who::H, &ProtocolP, EFI_INVALID_PARAMETER, 5},
    {"NullAgent", Who::H, Who::None, Who::H, &ProtocolP, EFI_INVALID_PARAMETER, 5},
    {"DeadAgent", Who::H, Who::Dead, Who::H, &ProtocolP, EFI_INVALID_PARAMETER, 5},
    {"DeadController", Who::H, Who::Agent1, Who::Dead, &ProtocolP, EFI_INVALID_PARAMETER, 5},
    {"ProtocolAbsent", Who::H, Who::Agent1, Who::H, &ProtocolQ, EFI_NOT_FOUND, 5},
    {"NoSuchOpener", Who::H, Who::Agent1, Who::Other, &ProtocolP, EFI_NOT_FOUND, 5},
    {"NoEntryWithNullController", Who::H, Who::Agent1, Who::None, &ProtocolP, EFI_NOT_FOUND, 5},
    {"AllAttributesOfOneOpener", Who::H, Who::Agent1, Who::H, &ProtocolP, EFI_SUCCESS, 2},
    {"OtherControllerOfSameAgentStays", Who::H, Who::Agent2, Who::H, &ProtocolP, EFI_SUCCESS, 4},
    {"ChildOpen", Who::H, Who::Agent2, Who::Other, &ProtocolP, EFI_SUCCESS, 4},
};

void PrintTo(const CloseCase& Case, std::ostream* Out) { *Out << Case.Name; }

class CloseCases : public OpenProtocolTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseCases, StatusAndEntriesLeft) {
  const CloseCase& C = GetParam();
  void* Got = nullptr;
  // Agent1 for H three ways (GET twice, TEST, BY_DRIVER); Agent2 for H and for Other.
  ASSERT_EQ(BS->OpenProtocol(H, &ProtocolP, &Got, Agent1, H, GET), EFI_SUCCESS);
  ASSERT_EQ(BS->OpenProtocol(H, &ProtocolP, &Got, Agent1, H, GET), EFI_SUCCESS);
  ASSERT_EQ(BS->OpenProtocol(H, &ProtocolP, nullptr, Agent1, H, TEST), EFI_SUCCESS);
  ASSERT_EQ(BS->OpenProtocol(H, &ProtocolP, &Got, Agent1, H, DRIVER), EFI_SUCCESS);
  ASSERT_EQ(BS->OpenProtocol(H, &ProtocolP, &Got, Agent2, H, GET), EFI_SUCCESS);
  ASSERT_EQ(BS->OpenProtocol(H, &ProtocolP, &Got, Agent2, Other, CHILD), EFI_SUCCESS);
  ASSERT_EQ(Fw.OpenEntries(H, ProtocolP).size(), 5u);

  EXPECT_EQ(BS->CloseProtocol(Resolve(C.Handle), C.Protocol, Resolve(C.Agent), Resolve(C.Controller)), C.Expected);
  EXPECT_EQ(Fw.OpenEntries(H, ProtocolP).size(), C.EntriesAfter);
}

INSTANTIATE_TEST_SUITE_P(Table, CloseCases, ::testing::ValuesIn(CloseTable),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(OpenProtocolTest, ByDriverIsFreeAgainAfterClose) {
  void* Got = nullptr;
  ASSERT_EQ(BS->OpenProtocol(H, &ProtocolP, &Got, Agent2, H, DRIVER), EFI_SUCCESS);
  ASSERT_EQ(BS->CloseProtocol(H, &ProtocolP, Agent2, H), EFI_SUCCESS);
  EXPECT_EQ(BS->OpenProtocol(H, &ProtocolP, &Got, Agent1, H, DRIVER), EFI_SUCCESS);
}

TEST_F(OpenProtocolTest, InformationIsAPoolSnapshotTheCallerFrees) {
  void* Got = nullptr;
  ASSERT_EQ(BS->OpenProtocol(H, &ProtocolP, &Got, Agent1, H, DRIVER), EFI_SUCCESS);
  ASSERT_EQ(BS->OpenProtocol(H, &ProtocolP, &Got, Agent1, Other, CHILD), EFI_SUCCESS);
  ASSERT_EQ(BS->OpenProtocol(H, &ProtocolP, &Got, Agent1, Other, CHILD), EFI_SUCCESS);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(BS->OpenProtocolInformation(H, &ProtocolP, &Entries, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Fw.PoolSizeOf(Entries), 2 * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY));
  EXPECT_EQ(Entries[0].AgentHandle, Agent1);
  EXPECT_EQ(Entries[0].ControllerHandle, H);
  EXPECT_EQ(Entries[0].Attributes, DRIVER);
  EXPECT_EQ(Entries[0].OpenCount, 1u);
  EXPECT_EQ(Entries[1].ControllerHandle, Other);
  EXPECT_EQ(Entries[1].Attributes, CHILD);
  EXPECT_EQ(Entries[1].OpenCount, 2u);

  // A snapshot: closing afterwards does not change what was handed out.
  ASSERT_EQ(BS->CloseProtocol(H, &ProtocolP, Agent1, Other), EFI_SUCCESS);
  EXPECT_EQ(Entries[1].AgentHandle, Agent1);
  ASSERT_EQ(BS->FreePool(Entries), EFI_SUCCESS);
  EXPECT_EQ(Fw.PoolBlocksOutstanding(), 0u);
}

TEST_F(OpenProtocolTest, InformationStatuses) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 7;
  EXPECT_EQ(BS->OpenProtocolInformation(H, &ProtocolQ, &Entries, &Count), EFI_NOT_FOUND);
  EXPECT_EQ(BS->OpenProtocolInformation(Dead, &ProtocolP, &Entries, &Count), EFI_NOT_FOUND);
  EXPECT_EQ(Fw.PoolBlocksOutstanding(), 0u);

  // An empty open list still comes in a pool buffer.
  ASSERT_EQ(BS->OpenProtocolInformation(H, &ProtocolP, &Entries, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(Fw.PoolBlocksOutstanding(), 1u);
  EXPECT_EQ(BS->FreePool(Entries), EFI_SUCCESS);

  // Its buffer comes from pool through AllocatePool, so it can run out.
  Fw.FailCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(BS->OpenProtocolInformation(H, &ProtocolP, &Entries, &Count), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fw.PoolBlocksOutstanding(), 0u);
}

}  // namespace
