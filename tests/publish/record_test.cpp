// SPDX-License-Identifier: BSD-2-Clause-Patent
// The 91-byte record as other drivers read it in place: every field at its
// offset, little-endian, correct at an unaligned address; a record published
// by Start as bytes; and FreeDeviceRecord giving back exactly what the
// record owned.
#include <array>
#include <cstring>

#include "support/platform_fixture.h"
#include "publish/publish.h"

namespace {

using support::Platform;
using support::PlatformConfig;
using support::Service;

UINT64 ReadLe(const UINT8* Bytes, size_t Offset, size_t Size) {
  UINT64 Value = 0;
  for (size_t I = 0; I < Size; ++I) Value |= static_cast<UINT64>(Bytes[Offset + I]) << (8 * I);
  return Value;
}

template <typename T>
T* Fake(uintptr_t Value) {
  return reinterpret_cast<T*>(Value);
}

std::array<UINT8, sizeof(NVME_DEVICE_RECORD)> BytesOf(const NVME_DEVICE_RECORD* Record) {
  std::array<UINT8, sizeof(NVME_DEVICE_RECORD)> Bytes;
  std::memcpy(Bytes.data(), Record, Bytes.size());
  return Bytes;
}

void ExpectZero(const std::array<UINT8, sizeof(NVME_DEVICE_RECORD)>& Bytes, size_t First, size_t Last) {
  for (size_t I = First; I <= Last; ++I) EXPECT_EQ(Bytes[I], 0) << "byte " << I;
}

// Written through the type at an odd address (as a consumer that embeds the
// record in a packed buffer would), read back as bytes.
TEST(RecordLayout, EveryFieldLandsAtItsOffsetLittleEndian) {
  alignas(8) UINT8 Storage[sizeof(NVME_DEVICE_RECORD) + 1];
  std::memset(Storage, 0, sizeof(Storage));
  auto* Record = reinterpret_cast<NVME_DEVICE_RECORD*>(Storage + 1);
  const UINT8* Bytes = Storage + 1;

  std::memcpy(Record->Signature, NVME_DEVICE_RECORD_SIGNATURE, 4);
  Record->PciIo = Fake<EFI_PCI_IO_PROTOCOL>(0x1112131415161718);
  Record->StorageSecurity = Fake<EFI_STORAGE_SECURITY_COMMAND_PROTOCOL>(0x2122232425262728);
  Record->NvmePassThru = Fake<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL>(0x3132333435363738);
  Record->AdminCommandSupport = 0x4142;
  Record->ControllerNameTable = Fake<EFI_UNICODE_STRING_TABLE>(0x5152535455565758);
  Record->NamespaceId = 0x61626364;
  Record->Initialized = 1;
  Record->ControllerHandle = Fake<VOID>(0x7172737475767778);
  Record->ChildHandle = Fake<VOID>(0x8182838485868788);

  EXPECT_EQ(ReadLe(Bytes, 0, 4), 0x564F4B24u);  // "$KOV"
  EXPECT_EQ(ReadLe(Bytes, 4, 8), 0x1112131415161718u);
  EXPECT_EQ(ReadLe(Bytes, 12, 8), 0x2122232425262728u);
  EXPECT_EQ(ReadLe(Bytes, 20, 8), 0x3132333435363738u);
  EXPECT_EQ(ReadLe(Bytes, 28, 2), 0x4142u);
  EXPECT_EQ(ReadLe(Bytes, 54, 8), 0x5152535455565758u);
  EXPECT_EQ(ReadLe(Bytes, 62, 4), 0x61626364u);
  EXPECT_EQ(Bytes[66], 1);
  EXPECT_EQ(ReadLe(Bytes, 67, 8), 0x7172737475767778u);
  EXPECT_EQ(ReadLe(Bytes, 75, 8), 0x8182838485868788u);
  for (size_t I = 30; I < 54; ++I) EXPECT_EQ(Bytes[I], 0) << "byte " << I;
  for (size_t I = 83; I < 91; ++I) EXPECT_EQ(Bytes[I], 0) << "byte " << I;
  EXPECT_EQ(Storage[0], 0);  // nothing written before the record
}

// Records published by Start, on both service paths. Pool comes back filled
// with a non-zero pattern, so a byte the zero fill missed shows here.
}  // namespace

namespace support {
void PrintTo(const PlatformConfig& Config, std::ostream* Out) {
  *Out << (Config.PassThru == Service::Accepting ? "pass-thru path" : "security path");
}
}  // namespace support

namespace {

class PublishedRecord : public ::testing::TestWithParam<PlatformConfig> {};

TEST_P(PublishedRecord, ReadsAsTheLayoutSays) {
  Platform P(GetParam());
  P.Nvme->SetIdentifyData(peers::MakeIdentifyData({.Model = "Record Test", .Oacs = 0xBEEF}));
  support::Baseline Base = P.TakeBaseline();
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  ASSERT_EQ(P.RecordHandles().size(), GetParam().Namespaces.size());

  for (EFI_HANDLE Child : P.RecordHandles()) {
    NVME_DEVICE_RECORD* Record = P.RecordOn(Child);
    auto Bytes = BytesOf(Record);
    EXPECT_EQ(Bytes[0], 0x24);
    EXPECT_EQ(Bytes[1], 0x4B);
    EXPECT_EQ(Bytes[2], 0x4F);
    EXPECT_EQ(Bytes[3], 0x56);
    EXPECT_EQ(Bytes[66], 0x01);
    ExpectZero(Bytes, 30, 53);
    ExpectZero(Bytes, 83, 90);
    EXPECT_EQ(ReadLe(Bytes.data(), 4, 8), reinterpret_cast<uintptr_t>(P.Nvme->PciIo()));
    // The protocol instance itself, not its Mode.
    EXPECT_EQ(ReadLe(Bytes.data(), 20, 8), reinterpret_cast<uintptr_t>(P.Nvme->PassThru()));
    EXPECT_EQ(ReadLe(Bytes.data(), 28, 2), 0xBEEFu);
    EXPECT_NE(ReadLe(Bytes.data(), 54, 8), 0u);
    EXPECT_EQ(ReadLe(Bytes.data(), 67, 8), reinterpret_cast<uintptr_t>(P.Controller()));
    EXPECT_EQ(ReadLe(Bytes.data(), 75, 8), reinterpret_cast<uintptr_t>(Child));
    UINT32 NamespaceId = static_cast<UINT32>(ReadLe(Bytes.data(), 62, 4));
    // StorageSecurity: null on the pass-thru path, the namespace's SATA
    // child's interface on the security path.
    const peers::SataChild* Sata = P.Sata->ChildOf(Record->StorageSecurity);
    if (GetParam().PassThru == Service::Accepting) {
      EXPECT_EQ(ReadLe(Bytes.data(), 12, 8), 0u);
    } else {
      ASSERT_NE(Sata, nullptr);
      EXPECT_EQ(32u - static_cast<UINT32>(__builtin_clz(Sata->Port)), NamespaceId);
    }
  }
  P.ExpectInvariants(Base);
}

INSTANTIATE_TEST_SUITE_P(BothServicePaths, PublishedRecord,
                         ::testing::Values(PlatformConfig{.Namespaces = {1, 2, 7}},
                                           PlatformConfig{.Namespaces = {1, 2, 3},
                                                          .PassThru = Service::Absent,
                                                          .Security = Service::Accepting,
                                                          .SataPorts = {0x0001, 0x0002, 0x0004}}),
                         [](const auto& Info) {
                           return Info.param.PassThru == Service::Accepting ? "PassThru" : "Security";
                         });

// FreeDeviceRecord on records built the way Start builds them: the pool
// goes back to where it was before the record was made.
TEST(FreeDeviceRecord, WithAndWithoutNameTableGivesBackEverything) {
  Platform P;
  auto Identify = peers::MakeIdentifyData({.Model = "Release"});
  for (bool WithTable : {false, true}) {
    SCOPED_TRACE(WithTable ? "with table" : "without table");
    size_t BytesBefore = P.Fw.PoolBytesOutstanding();
    size_t BlocksBefore = P.Fw.PoolBlocksOutstanding();
    VOID* Buffer = nullptr;
    ASSERT_EQ(DriverBootServices->AllocatePool(EfiBootServicesData, sizeof(NVME_DEVICE_RECORD), &Buffer), EFI_SUCCESS);
    auto* Record = static_cast<NVME_DEVICE_RECORD*>(ZeroFill(Buffer, sizeof(NVME_DEVICE_RECORD)));
    if (WithTable) {
      ASSERT_EQ(BuildControllerNameTable(Record, Identify.data()), EFI_SUCCESS);
      ASSERT_NE(support::Packed(Record->ControllerNameTable), nullptr);
      EXPECT_EQ(P.Fw.PoolBlocksOutstanding(), BlocksBefore + 4);
    }
    P.Fw.ClearCalls();
    FreeDeviceRecord(Record);
    EXPECT_EQ(P.Fw.CallCount("FreePool"), WithTable ? 4u : 1u);
    EXPECT_EQ(P.Fw.PoolBytesOutstanding(), BytesBefore);
    EXPECT_EQ(P.Fw.PoolBlocksOutstanding(), BlocksBefore);
  }
}

}  // namespace
