// SPDX-License-Identifier: BSD-2-Clause-Patent
// Identify Controller as the driver sends it: the command and packet exactly,
// against a pass-thru stand-in that rejects what a host controller driver
// rejects, and the pass-thru status handed back unchanged.
#include <cstring>

#include "nvme/identify.h"
#include "support/platform_fixture.h"
#include "publish/publish.h"

namespace {

using support::Platform;
using support::PlatformConfig;

struct IdentifyCase {
  const char* Label;
  UINT32 NamespaceId;
  EFI_STATUS DeviceStatus;  // what the controller answers with
};

void PrintTo(const IdentifyCase& Case, std::ostream* Out) { *Out << Case.Label; }

class IdentifyCommand : public ::testing::TestWithParam<IdentifyCase> {};

TEST_P(IdentifyCommand, IsIdentifyControllerForTheNamespaceAndKeepsTheStatus) {
  const IdentifyCase& Case = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2, 7, 0x1000}});
  auto Data = peers::MakeIdentifyData({.Model = "Identify", .Oacs = 0x0017});
  P.Nvme->SetIdentifyData(Data);
  if (Case.DeviceStatus != EFI_SUCCESS) P.Nvme->FailPassThruForNamespace(Case.NamespaceId, Case.DeviceStatus);

  VOID* Buffer = nullptr;
  ASSERT_EQ(DriverBootServices->AllocatePool(EfiBootServicesData, NVME_IDENTIFY_DATA_SIZE, &Buffer), EFI_SUCCESS);
  ZeroFill(Buffer, NVME_IDENTIFY_DATA_SIZE);

  EXPECT_EQ(IdentifyController(P.Nvme->PassThru(), Case.NamespaceId, Buffer), Case.DeviceStatus);

  ASSERT_EQ(P.Nvme->PassThruCalls().size(), 1u);
  const peers::PassThruCall& Call = P.Nvme->PassThruCalls()[0];
  EXPECT_EQ(Call.NamespaceId, Case.NamespaceId);
  EXPECT_EQ(Call.Event, nullptr);  // blocking
  ASSERT_TRUE(Call.HasPacket);
  ASSERT_TRUE(Call.HasCommand);
  EXPECT_NE(Call.Packet.NvmeCompletion, nullptr);

  const EFI_NVM_EXPRESS_COMMAND& Command = Call.Command;
  EXPECT_EQ(Command.Cdw0.Value, 0x00000006u);  // opcode 06h, not fused
  EXPECT_EQ(Command.Flags, CDW10_VALID);       // and no other dword marked valid
  EXPECT_EQ(Command.Nsid, Case.NamespaceId);
  EXPECT_EQ(Command.Cdw10, 1u);  // CNS 01h
  for (UINT32 Dword :
       {Command.Cdw2, Command.Cdw3, Command.Cdw11, Command.Cdw12, Command.Cdw13, Command.Cdw14, Command.Cdw15}) {
    EXPECT_EQ(Dword, 0u);
  }

  const EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET& Packet = Call.Packet;
  EXPECT_EQ(Packet.CommandTimeout, 10000000u);  // one second in 100 ns units
  EXPECT_EQ(Packet.TransferBuffer, Buffer);
  EXPECT_EQ(Packet.TransferLength, 4096u);
  EXPECT_EQ(Packet.MetadataBuffer, nullptr);
  EXPECT_EQ(Packet.MetadataLength, 0u);
  EXPECT_EQ(Packet.QueueType, NVME_ADMIN_QUEUE);

  // The caller's buffer receives the data on success and is left as it was
  // (zero) on failure.
  peers::IdentifyData Zero{};
  EXPECT_EQ(std::memcmp(Buffer, Case.DeviceStatus == EFI_SUCCESS ? Data.data() : Zero.data(), Data.size()), 0);
  EXPECT_EQ(DriverBootServices->FreePool(Buffer), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(StatusesAndNamespaces, IdentifyCommand,
                         ::testing::Values(IdentifyCase{"FirstNamespace", 1, EFI_SUCCESS},
                                           IdentifyCase{"HighNamespace", 0x1000, EFI_SUCCESS},
                                           IdentifyCase{"DeviceError", 2, EFI_DEVICE_ERROR},
                                           IdentifyCase{"Timeout", 7, EFI_TIMEOUT},
                                           IdentifyCase{"NotReady", 1, EFI_NOT_READY}),
                         [](const auto& Info) { return std::string(Info.param.Label); });

// Start identifies every namespace once, each with its own NSID although the
// data asked for belongs to the controller.
TEST(IdentifyThroughStart, OneCommandPerNamespaceCarryingItsNsid) {
  Platform P(PlatformConfig{.Namespaces = {1, 5, 9, 0x20}});
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  const auto& Calls = P.Nvme->PassThruCalls();
  ASSERT_EQ(Calls.size(), 4u);
  const UINT32 Expected[] = {1, 5, 9, 0x20};
  for (size_t I = 0; I < Calls.size(); ++I) {
    EXPECT_EQ(Calls[I].NamespaceId, Expected[I]);
    EXPECT_EQ(Calls[I].Command.Nsid, Expected[I]);
    EXPECT_EQ(Calls[I].Result, EFI_SUCCESS);
  }
}

// The data a record carries comes from its own namespace's answer: OACS of
// the identify data the controller returned for that NSID.
TEST(IdentifyThroughStart, RecordTakesOacsFromItsOwnAnswer) {
  Platform P(PlatformConfig{.Namespaces = {1, 2}});
  P.Nvme->SetIdentifyDataFor(1, peers::MakeIdentifyData({.Model = "One", .Oacs = 0x0001}));
  P.Nvme->SetIdentifyDataFor(2, peers::MakeIdentifyData({.Model = "Two", .Oacs = 0x0102}));
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  ASSERT_NE(P.RecordFor(1), nullptr);
  ASSERT_NE(P.RecordFor(2), nullptr);
  EXPECT_EQ(P.RecordFor(1)->AdminCommandSupport, 0x0001);
  EXPECT_EQ(P.RecordFor(2)->AdminCommandSupport, 0x0102);
}

}  // namespace

namespace {

// Pool is only 8-byte aligned, and a controller's pass-thru rejects a
// transfer buffer that misses its Mode->IoAlign (OVMF's does). Whatever the
// controller asks for, every command gets a buffer it accepts, so every
// namespace is published; the identify buffer costs one pool block, freed
// again, whether or not it needed slack.
class IdentifyAlignment : public ::testing::TestWithParam<UINT32> {};

TEST_P(IdentifyAlignment, IdentifyBufferMeetsTheControllersIoAlign) {
  const UINT32 IoAlign = GetParam();
  Platform P(PlatformConfig{.Namespaces = {1, 2, 3}, .IoAlign = IoAlign});
  support::Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  EXPECT_EQ(P.PublishedNamespaces(), (std::vector<UINT32>{1, 2, 3}));
  ASSERT_EQ(P.Nvme->PassThruCalls().size(), 3u);
  for (const peers::PassThruCall& Call : P.Nvme->PassThruCalls()) {
    EXPECT_EQ(Call.Result, EFI_SUCCESS);
    if (IoAlign > 1) EXPECT_EQ(reinterpret_cast<uintptr_t>(Call.Packet.TransferBuffer) % IoAlign, 0u);
    EXPECT_EQ(Call.Packet.TransferLength, 4096u);
  }
  P.ExpectInvariants(Base);
  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(IoAlign, IdentifyAlignment, ::testing::Values(0u, 1u, 4u, 8u, 16u, 512u, 4096u),
                         [](const auto& Info) { return "IoAlign" + std::to_string(Info.param); });

}  // namespace
