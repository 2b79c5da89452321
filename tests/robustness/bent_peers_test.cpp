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

// A controller whose GetNextNamespace yields namespace 1 twice before 2.
const std::vector<UINT32> kRepeatingWalk = {1, 1, 2};
size_t WalkPosition = 0;
EFI_STATUS EFIAPI RepeatingGetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, UINT32* NamespaceId) {
  if (*NamespaceId == 0xFFFFFFFF) WalkPosition = 0;
  if (WalkPosition == kRepeatingWalk.size()) return EFI_NOT_FOUND;
  *NamespaceId = kRepeatingWalk[WalkPosition++];
  return EFI_SUCCESS;
}

TEST(BentPeers, NamespaceYieldedTwiceIsPublishedTwiceAndWithdrawnTwice) {
  Platform P(PlatformConfig{.Namespaces = {1, 2}});
  P.Nvme->PassThru()->GetNextNamespace = RepeatingGetNextNamespace;
  Baseline Base = P.TakeBaseline();

  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 1, 2}));
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

}  // namespace
