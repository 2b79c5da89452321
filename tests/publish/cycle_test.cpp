// SPDX-License-Identifier: BSD-2-Clause-Patent
// Firmware connects and disconnects a controller many times in one boot. A
// hundred cycles on each service path must leave the handle database, the
// pool and the services exactly as before the first connect, every time.
#include <string>

#include "support/platform_fixture.h"

namespace {

using support::Baseline;
using support::Platform;
using support::PlatformConfig;
using support::Service;

struct CycleCase {
  const char* Label;
  PlatformConfig Config;
  size_t Published;  // records per connect
  bool Accepted;     // whether a service takes them
};
void PrintTo(const CycleCase& Case, std::ostream* Out) { *Out << Case.Label; }

class ConnectCycles : public ::testing::TestWithParam<CycleCase> {};

TEST_P(ConnectCycles, HundredCyclesLeaveNothingBehind) {
  const CycleCase& Case = GetParam();
  Platform P(Case.Config);
  Baseline Base = P.TakeBaseline();
  constexpr size_t kCycles = 100;
  for (size_t Cycle = 1; Cycle <= kCycles && !HasFailure(); ++Cycle) {
    SCOPED_TRACE("cycle " + std::to_string(Cycle));
    ASSERT_EQ(P.Connect(), EFI_SUCCESS);
    EXPECT_EQ(P.RecordHandles().size(), Case.Published);
    EXPECT_EQ(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).size(), Case.Accepted ? Case.Published : 0);
    P.ExpectInvariants(Base);
    ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
    P.ExpectWithdrawn(Base);
    for (const peers::StorageService* S : {P.PassThruService.get(), P.SecurityService.get()}) {
      EXPECT_EQ(S->UnregisterCalls(), S->Accepted());
    }
  }
  peers::StorageService& Taker = Case.Config.PassThru == Service::Accepting ? *P.PassThruService : *P.SecurityService;
  EXPECT_EQ(Taker.Accepted(), Case.Accepted ? kCycles * Case.Published : 0);
}

INSTANTIATE_TEST_SUITE_P(ServicePaths, ConnectCycles,
                         ::testing::Values(CycleCase{"PassThruPath", PlatformConfig{.Namespaces = {1, 2, 3, 4}}, 4,
                                                     true},
                                           // Namespace 4 has no SATA child (port 0x10 is namespace 5).
                                           CycleCase{"SecurityPathOneUnmatched",
                                                     PlatformConfig{.Namespaces = {1, 2, 3, 4},
                                                                    .PassThru = Service::Absent,
                                                                    .Security = Service::Accepting,
                                                                    .SataPorts = {0x0001, 0x0002, 0x0004, 0x0010}},
                                                     3, true},
                                           CycleCase{"SecurityServiceRefusing",
                                                     PlatformConfig{.Namespaces = {1, 2, 3, 4},
                                                                    .PassThru = Service::Refusing,
                                                                    .Security = Service::Refusing,
                                                                    .SataPorts = {0x0001, 0x0002, 0x0004, 0x0008}},
                                                     4, false}),
                         [](const auto& Info) { return std::string(Info.param.Label); });

}  // namespace
