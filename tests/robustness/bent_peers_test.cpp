// SPDX-License-Identifier: BSD-2-Clause-Patent
// Peers that bend their side of the contract: the driver must neither crash,
// loop nor leak, and what it leaves behind is only what the peer itself kept.
#include <vector>

#include "support/platform_fixture.h"

namespace {

using support::Baseline;
using support::Platform;
using support::PlatformConfig;
using support::Service;

TEST(BentPeers, ServiceThatInstallsTheReadyTagItselfStillSeesItInstalledAfresh) {
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3}});
  P.PassThruService->Behaviour.InstallReadyTagOnRegister = true;
  Baseline Base = P.TakeBaseline();
  size_t TagsBefore = P.Fw.InstallCount(DEVICE_RECORD_READY_PROTOCOL_GUID);

  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  // The service's tag and the driver's fresh one: two installations each, one tag left.
  EXPECT_EQ(P.Fw.InstallCount(DEVICE_RECORD_READY_PROTOCOL_GUID) - TagsBefore, 2u * 3u);
  EXPECT_EQ(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).size(), 3u);
  P.ExpectInvariants(Base);

  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

TEST(BentPeers, ServiceThatKeepsItsClaimMarkerKeepsOnlyThatHandle) {
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3}});
  P.PassThruService->Behaviour.KeepClaimOnUnregister = true;
  Baseline Base = P.TakeBaseline();

  for (int Cycle = 0; Cycle < 2; ++Cycle) {
    ASSERT_EQ(P.Connect(), EFI_SUCCESS);
    ASSERT_EQ(P.RecordHandles().size(), 3u);
    ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  }
  // Every record is withdrawn and released; each child handle lives on only
  // because the service's marker is still on it, with no record, no tag and
  // no open entry of the driver's.
  EXPECT_TRUE(P.RecordHandles().empty());
  EXPECT_EQ(P.Fw.PoolBytesOutstanding(), Base.PoolBytes);
  EXPECT_EQ(P.Fw.DanglingOpenEntries(), 0u);
  EXPECT_TRUE(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).empty());
  EXPECT_TRUE(P.DriverChildren().empty());
  EXPECT_FALSE(P.PassThruOpenByDriver());
  EXPECT_EQ(P.Fw.HandlesWith(PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID).size(), 2u * 3u);
  EXPECT_EQ(P.Fw.HandleCount(), Base.Handles + 2u * 3u);
}

// Controllers whose GetNextNamespace breaks the increasing walk the
// pass-thru protocol promises. The walk ends at the first ID that is not
// above the one before, as if the namespaces had run out: Start succeeds,
// keeps what it published before that point, and a disconnect takes it all.
struct BentWalk {
  const char* Label;
  std::vector<UINT32> Yields;  // answers in order; then the last one for ever
  bool EndsWithNotFound;       // after Yields, EFI_NOT_FOUND instead of repeating
  std::vector<UINT32> Published;
};
void PrintTo(const BentWalk& Walk, std::ostream* Out) { *Out << Walk.Label; }

const BentWalk* CurrentWalk = nullptr;
size_t WalkPosition = 0;
size_t WalkCalls = 0;
EFI_STATUS EFIAPI BentGetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, UINT32* NamespaceId) {
  ++WalkCalls;
  if (WalkPosition == CurrentWalk->Yields.size()) {
    if (CurrentWalk->EndsWithNotFound) return EFI_NOT_FOUND;
    --WalkPosition;
  }
  *NamespaceId = CurrentWalk->Yields[WalkPosition++];
  return EFI_SUCCESS;
}

class BentWalks : public ::testing::TestWithParam<BentWalk> {};

TEST_P(BentWalks, WalkEndsAtTheFirstIdNotAboveTheOneBefore) {
  const BentWalk& Walk = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3}});
  CurrentWalk = &Walk;
  WalkPosition = WalkCalls = 0;
  P.Nvme->PassThru()->GetNextNamespace = BentGetNextNamespace;
  Baseline Base = P.TakeBaseline();

  EXPECT_EQ(P.Start(), EFI_SUCCESS);
  EXPECT_EQ(P.PublishedNamespaces(), Walk.Published);
  EXPECT_EQ(WalkCalls, Walk.Published.size() + 1) << "the walk went on past the bent answer";
  EXPECT_TRUE(P.PassThruOpenByDriver());
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(Walks, BentWalks,
                         ::testing::Values(BentWalk{"RepeatsAnId", {1, 1, 2}, true, {1}},
                                           BentWalk{"Descends", {2, 3, 1}, true, {2, 3}},
                                           BentWalk{"NeverEnds", {1, 2}, false, {1, 2}},
                                           BentWalk{"RestartsAfterAllOnes", {1, 0xFFFFFFFF, 1}, true, {1}},
                                           BentWalk{"YieldsZero", {0, 1}, true, {}}),
                         [](const ::testing::TestParamInfo<BentWalk>& Info) { return std::string(Info.param.Label); });

}  // namespace
