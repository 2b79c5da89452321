// SPDX-License-Identifier: BSD-2-Clause-Patent
// Supported, one row per controller a firmware engineer meets: what is on the
// controller and in the system, what Supported answers, and that it leaves
// the pass-thru protocol's open list as it found it.
#include <gtest/gtest.h>

#include <vector>

#include "support/driver_globals.h"
#include "firmware.h"
#include "uefi/nvme_pass_thru.h"

namespace {

enum class Holder { Nobody, ThisDriver, OtherDriver };

struct SupportedCase {
  const char* Name;
  bool PassThru;
  Holder HeldBy;
  bool Exclusion;
  bool Prerequisite;
  size_t FaultedOpen;  // 1-based OpenProtocol call answered with FaultStatus; 0 for none
  EFI_STATUS FaultStatus;
  EFI_STATUS Expected;
};

const SupportedCase SupportedTable[] = {
    {"EverythingInPlace", true, Holder::Nobody, false, true, 0, 0, EFI_SUCCESS},
    {"PassThruAbsent", false, Holder::Nobody, false, true, 0, 0, EFI_UNSUPPORTED},
    {"PassThruOpenFailsOtherwise", true, Holder::Nobody, false, true, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    {"PassThruHeldByThisDriver", true, Holder::ThisDriver, false, true, 0, 0, EFI_ALREADY_STARTED},
    {"PassThruHeldByAnotherDriver", true, Holder::OtherDriver, false, true, 0, 0, EFI_ACCESS_DENIED},
    {"ExclusionPresent", true, Holder::Nobody, true, true, 0, 0, EFI_UNSUPPORTED},
    {"ExclusionPresentWithoutPrerequisite", true, Holder::Nobody, true, false, 0, 0, EFI_UNSUPPORTED},
    // The exclusion test's second OpenProtocol answers with a warning: that
    // is success, so it counts as presence.
    {"ExclusionTestWarns", true, Holder::Nobody, false, true, 2, EFI_WARN_STALE_DATA, EFI_UNSUPPORTED},
    {"ExclusionPresentTestWarns", true, Holder::Nobody, true, true, 2, EFI_WARN_STALE_DATA, EFI_UNSUPPORTED},
    {"PrerequisiteAbsent", true, Holder::Nobody, false, false, 0, 0, EFI_UNSUPPORTED},
};

void PrintTo(const SupportedCase& Case, std::ostream* Out) { *Out << Case.Name; }

class SupportedTest : public ::testing::TestWithParam<SupportedCase> {
 protected:
  SupportedTest() { ResetDriverGlobals(); }
  host::Firmware Fw;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL PassThru{};  // Supported never calls it
  int Exclusion = 0, Prerequisite = 0, PciIo = 0;
};

TEST_P(SupportedTest, Answers) {
  const SupportedCase& C = GetParam();
  EFI_STATUS EntryStatus = EFI_NOT_READY;
  EFI_HANDLE Image = Fw.LoadImage(DriverEntry, &EntryStatus);
  ASSERT_EQ(EntryStatus, EFI_SUCCESS);

  EFI_HANDLE Controller = Fw.CreateHandle(EFI_PCI_IO_PROTOCOL_GUID, &PciIo);
  if (C.PassThru)
    ASSERT_EQ(Fw.AddProtocol(Controller, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &PassThru), EFI_SUCCESS);
  if (C.Exclusion) ASSERT_EQ(Fw.AddProtocol(Controller, CONTROLLER_EXCLUSION_PROTOCOL_GUID, &Exclusion), EFI_SUCCESS);
  if (C.Prerequisite) Fw.CreateHandle(PREREQUISITE_PROTOCOL_GUID, &Prerequisite);
  if (C.HeldBy != Holder::Nobody) {
    EFI_HANDLE Agent = C.HeldBy == Holder::ThisDriver ? Image : Fw.CreateHandle(EFI_PCI_IO_PROTOCOL_GUID, &PciIo);
    void* Got = nullptr;
    ASSERT_EQ(Fw.BootServices()->OpenProtocol(Controller, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &Got, Agent,
                                              Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
  }
  const auto Before = Fw.OpenEntries(Controller, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID);
  Fw.ClearCalls();
  if (C.FaultedOpen != 0) Fw.FailCall("OpenProtocol", C.FaultedOpen, C.FaultStatus);

  EFI_STATUS Status = DriverBindingInstance.Supported(&DriverBindingInstance, Controller, nullptr);

  EXPECT_EQ(Status, C.Expected);
  // The first call is the BY_DRIVER open of the pass-thru; when it fails,
  // its status is the answer, unchanged, and nothing else is asked.
  ASSERT_FALSE(Fw.Calls().empty());
  EXPECT_EQ(Fw.Calls()[0].Service, "OpenProtocol");
  if (EFI_ERROR(Fw.Calls()[0].Status)) {
    EXPECT_EQ(Status, Fw.Calls()[0].Status);
    EXPECT_EQ(Fw.Calls().size(), 1u);
  }
  // No open is left behind on the pass-thru protocol.
  const auto After = Fw.OpenEntries(Controller, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID);
  ASSERT_EQ(After.size(), Before.size());
  for (size_t I = 0; I < After.size(); ++I) {
    EXPECT_EQ(After[I].Agent, Before[I].Agent);
    EXPECT_EQ(After[I].Attributes, Before[I].Attributes);
    EXPECT_EQ(After[I].OpenCount, Before[I].OpenCount);
  }
  EXPECT_EQ(Fw.PoolBlocksOutstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, SupportedTest, ::testing::ValuesIn(SupportedTable),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
