// SPDX-License-Identifier: BSD-2-Clause-Patent
// Answers that are allowed but that our own stand-ins never give unless told:
// a service's own ready tag that carries an interface, and a warning status
// from the claim-marker test open. Each would otherwise agree by accident
// with a driver that gets them wrong (a null interface matches a null one;
// the stand-ins' opens answer only EFI_SUCCESS or EFI_UNSUPPORTED).
#include <string>
#include <vector>

#include "support/platform_fixture.h"

namespace {

using support::Baseline;
using support::Platform;
using support::PlatformConfig;
using support::Service;

// The driver must take the service's tag off by the interface the firmware
// reports for it, whatever that is, and install its own afresh so that
// drivers waiting on the tag are notified.
TEST(OddAnswers, ServiceReadyTagWithAnInterfaceIsReplacedByAFreshOne) {
  static UINT8 ServiceTag;
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3}});
  P.PassThruService->Behaviour.InstallReadyTagOnRegister = true;
  P.PassThruService->Behaviour.ReadyTagInterface = &ServiceTag;
  Baseline Base = P.TakeBaseline();
  size_t TagsBefore = P.Fw.InstallCount(DEVICE_RECORD_READY_PROTOCOL_GUID);

  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Children = P.RecordHandles();
  ASSERT_EQ(Children.size(), 3u);
  // The service's tag and the driver's: two installs per record, one tag left.
  EXPECT_EQ(P.Fw.InstallCount(DEVICE_RECORD_READY_PROTOCOL_GUID) - TagsBefore, 2u * 3u);
  EXPECT_EQ(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID), Children);
  for (EFI_HANDLE Child : Children) {
    EXPECT_NE(P.Fw.InterfaceOf(Child, DEVICE_RECORD_READY_PROTOCOL_GUID), &ServiceTag)
        << "the service's own tag is still on the child";
  }
  P.ExpectInvariants(Base);

  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

// A warning from the claim-marker test open (top bit clear, not zero) says
// the marker is not there: only an exact EFI_SUCCESS means a service holds
// the record. The record here is one no service holds (both refused it), so
// "not held" is the true answer: Stop asks no service for it back, withdraws
// it and succeeds. Taking the warning for "cannot say" would keep the record
// and fail the disconnect.
struct MarkerWarning {
  const char* Label;
  const char* MarkerOpen;  // the call log's Detail: the marker GUID's first 32 bits, TEST_PROTOCOL
  EFI_STATUS Warning;
};
void PrintTo(const MarkerWarning& Case, std::ostream* Out) { *Out << Case.Label; }

// EFI_WARN_UNKNOWN_GLYPH and EFI_WARN_STALE_DATA, by value.
constexpr EFI_STATUS kWarnUnknownGlyph = 1;
constexpr EFI_STATUS kWarnStaleData = 5;

const MarkerWarning kMarkerWarnings[] = {
    {"PassThruClaimUnknownGlyph", "F4F63529 attr=04", kWarnUnknownGlyph},
    {"PassThruClaimStaleData", "F4F63529 attr=04", kWarnStaleData},
    {"SecurityClaimUnknownGlyph", "B396DA3A attr=04", kWarnUnknownGlyph},
    {"SecurityClaimStaleData", "B396DA3A attr=04", kWarnStaleData},
};

// 1-based position, among the driver's own calls of Service in Calls, of the
// first whose Detail is Detail; 0 when there is none.
size_t DriverOccurrence(const std::vector<host::CallRecord>& Calls, const std::string& Service,
                        const std::string& Detail) {
  size_t Count = 0;
  for (const host::CallRecord& Call : Calls) {
    if (Call.ByPeer || Call.Service != Service) continue;
    ++Count;
    if (Call.Detail == Detail) return Count;
  }
  return 0;
}

class ClaimMarkerWarning : public ::testing::TestWithParam<MarkerWarning> {};

TEST_P(ClaimMarkerWarning, MeansNotHeldAndTheRecordIsWithdrawn) {
  const MarkerWarning& Case = GetParam();
  Platform P(PlatformConfig{
      .Namespaces = {1}, .PassThru = Service::Refusing, .Security = Service::Refusing, .SataPorts = {0x0001}});
  Baseline Base = P.TakeBaseline();

  // A clean cycle shows which of the driver's OpenProtocol calls in a
  // disconnect is the marker's test open.
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  P.Fw.ClearCalls();
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  size_t Occurrence = DriverOccurrence(P.Fw.Calls(), "OpenProtocol", Case.MarkerOpen);
  ASSERT_NE(Occurrence, 0u) << "no " << Case.MarkerOpen << " open during the disconnect";

  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  ASSERT_EQ(P.RecordHandles().size(), 1u);
  EFI_HANDLE Child = P.RecordHandles()[0];
  NVME_DEVICE_RECORD* Record = P.RecordOn(Child);
  // The set-up the verdict rests on: refused by both, so held by neither.
  ASSERT_EQ(P.SecurityService->RegisterCalls(), 2u);
  ASSERT_FALSE(P.Holds(Record));
  ASSERT_FALSE(P.Fw.HasProtocol(Child, DEVICE_RECORD_READY_PROTOCOL_GUID));

  P.Fw.ClearCalls();
  P.Fw.FailDriverCall("OpenProtocol", Occurrence, Case.Warning);
  EXPECT_EQ(P.Disconnect(), EFI_SUCCESS);

  // The warning did answer the marker's test open.
  size_t Answered = 0;
  for (const host::CallRecord& Call : P.Fw.Calls()) {
    if (!Call.ByPeer && Call.Service == "OpenProtocol" && Call.Detail == Case.MarkerOpen &&
        Call.Status == Case.Warning) {
      ++Answered;
    }
  }
  EXPECT_EQ(Answered, 1u);
  EXPECT_EQ(P.PassThruService->UnregisterCalls(), 0u);
  EXPECT_EQ(P.SecurityService->UnregisterCalls(), 0u);
  EXPECT_FALSE(P.Fw.HandleExists(Child));
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(Warnings, ClaimMarkerWarning, ::testing::ValuesIn(kMarkerWarnings),
                         [](const ::testing::TestParamInfo<MarkerWarning>& Info) {
                           return std::string(Info.param.Label);
                         });

}  // namespace
