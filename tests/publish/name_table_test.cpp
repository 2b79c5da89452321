// SPDX-License-Identifier: BSD-2-Clause-Patent
// The record's model-name table: one English entry built from the Identify
// Controller model number (bytes 24-63) and an end entry, with every buffer
// from boot-services pool and nothing leaked when one cannot be had.
#include <array>
#include <cstring>
#include <string>

#include "support/platform_fixture.h"
#include "publish/publish.h"

namespace {

using support::Platform;
using support::PlatformConfig;

using ModelField = std::array<UINT8, 40>;
using NameBuffer = std::array<CHAR16, 41>;

ModelField Model(const std::string& Bytes) {
  ModelField Field;
  Field.fill(' ');
  std::memcpy(Field.data(), Bytes.data(), std::min(Bytes.size(), Field.size()));
  return Field;
}

// The 41 code units expected in the string buffer: Units, then zeros.
NameBuffer Units(const std::u16string& Text) {
  NameBuffer Buffer{};
  std::copy(Text.begin(), Text.end(), Buffer.begin());
  return Buffer;
}

struct NameCase {
  const char* Label;
  ModelField Field;
  NameBuffer Expected;
};

const NameCase kNameCases[] = {
    {"TrailingSpacesTrimmed", Model("Model X"), Units(u"Model X")},
    {"InnerSpacesKept", Model(" A  B"), Units(u" A  B")},
    {"AllFortyUsed", Model("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd"),
     Units(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd")},
    {"FortySpacesLeaveOne", Model(""), Units(u" ")},
    // The NUL ends the name; the trim clears the spaces behind it and stops
    // at the NUL, which is not a space.
    {"NulInsideEndsName", Model(std::string("AB\0", 3)), Units(u"AB")},
    // Characters after an inner NUL stay in the buffer; the trim stops at the
    // last of them.
    {"NulInsideCharactersAfterKept", Model(std::string("AB\0CD", 5)), Units(std::u16string(u"AB\0CD", 5))},
    // A NUL as the 40th character stops the trim at once: the spaces before
    // it stay part of the name.
    {"NulFortiethStopsTrim", Model(std::string("X") + std::string(38, ' ') + std::string(1, '\0')),
     Units(u"X" + std::u16string(38, u' '))},
    {"ByteE9WidenedNotConverted", Model("Caf\xE9"), Units(u"Caf\u00E9")},
    {"HighBytesWidened", Model("\x80\xFF"), Units(u"\u0080\u00FF")},
};

void PrintTo(const NameCase& Case, std::ostream* Out) { *Out << Case.Label; }

class NameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTable, HoldsTheTrimmedModelAndEnglishTag) {
  Platform P;
  auto Identify = peers::WithRawModel(peers::MakeIdentifyData({}), GetParam().Field);
  size_t Blocks = P.Fw.PoolBlocksOutstanding();
  VOID* Buffer = nullptr;
  ASSERT_EQ(DriverBootServices->AllocatePool(EfiBootServicesData, sizeof(NVME_DEVICE_RECORD), &Buffer), EFI_SUCCESS);
  auto* Record = static_cast<NVME_DEVICE_RECORD*>(ZeroFill(Buffer, sizeof(NVME_DEVICE_RECORD)));
  ASSERT_EQ(BuildControllerNameTable(Record, Identify.data()), EFI_SUCCESS);

  EFI_UNICODE_STRING_TABLE* Table = Record->ControllerNameTable;
  ASSERT_NE(Table, nullptr);
  EXPECT_EQ(P.Fw.PoolSizeOf(Table), 32u);
  EXPECT_EQ(P.Fw.PoolTypeOf(Table), EfiBootServicesData);
  EXPECT_EQ(Table[1].Language, nullptr);
  EXPECT_EQ(Table[1].UnicodeString, nullptr);

  ASSERT_EQ(P.Fw.PoolSizeOf(Table[0].Language), 6u);
  EXPECT_EQ(P.Fw.PoolTypeOf(Table[0].Language), EfiBootServicesData);
  EXPECT_EQ(std::memcmp(Table[0].Language, "en-US", 6), 0);  // with its NUL

  ASSERT_EQ(P.Fw.PoolSizeOf(Table[0].UnicodeString), 82u);
  EXPECT_EQ(P.Fw.PoolTypeOf(Table[0].UnicodeString), EfiBootServicesData);
  NameBuffer Got;
  std::memcpy(Got.data(), Table[0].UnicodeString, sizeof(Got));
  for (size_t I = 0; I < Got.size(); ++I) {
    EXPECT_EQ(static_cast<unsigned>(Got[I]), static_cast<unsigned>(GetParam().Expected[I])) << "element " << I;
  }

  FreeDeviceRecord(Record);
  EXPECT_EQ(P.Fw.PoolBlocksOutstanding(), Blocks);
}

INSTANTIATE_TEST_SUITE_P(ModelNumbers, NameTable, ::testing::ValuesIn(kNameCases),
                         [](const auto& Info) { return std::string(Info.param.Label); });

// Each of the table's three allocations failing in turn: the status comes
// back, the record gets no table, and what this call took is given back.
class NameTableAllocationFailure : public ::testing::TestWithParam<size_t> {};

TEST_P(NameTableAllocationFailure, ReturnsStatusLeavesTableNullLeaksNothing) {
  Platform P;
  auto Identify = peers::MakeIdentifyData({.Model = "Short Of Pool"});
  NVME_DEVICE_RECORD Record{};
  size_t Bytes = P.Fw.PoolBytesOutstanding();
  size_t Blocks = P.Fw.PoolBlocksOutstanding();
  P.Fw.FailCall("AllocatePool", GetParam(), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(BuildControllerNameTable(&Record, Identify.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(support::Packed(Record.ControllerNameTable), nullptr);
  EXPECT_EQ(P.Fw.PoolBytesOutstanding(), Bytes);
  EXPECT_EQ(P.Fw.PoolBlocksOutstanding(), Blocks);
  EXPECT_EQ(P.Fw.CallCount("AllocatePool"), GetParam());  // stopped at the failure
  EXPECT_EQ(P.Fw.CallCount("FreePool"), GetParam() - 1);
}

INSTANTIATE_TEST_SUITE_P(TableLanguageString, NameTableAllocationFailure, ::testing::Values(1, 2, 3));

// Through Start: a record whose table could not be allocated is still
// published, without a table, and withdrawn cleanly.
TEST(NameTableThroughStart, RecordPublishedWithoutTableWhenPoolRunsShort) {
  Platform P(PlatformConfig{.Namespaces = {1, 2}});
  P.Nvme->SetIdentifyData(peers::MakeIdentifyData({.Model = "Through Start   "}));
  support::Baseline Base = P.TakeBaseline();
  // Namespace 1 takes the record (1), identify buffer (2), then its table (3).
  P.Fw.FailCall("AllocatePool", 3, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(P.Connect(), EFI_SUCCESS);

  ASSERT_NE(P.RecordFor(1), nullptr);
  EXPECT_EQ(support::Packed(P.RecordFor(1)->ControllerNameTable), nullptr);
  EXPECT_TRUE(P.PassThruService->Holds(P.RecordFor(1)));
  ASSERT_NE(P.RecordFor(2), nullptr);
  ASSERT_NE(support::Packed(P.RecordFor(2)->ControllerNameTable), nullptr);
  EXPECT_EQ(std::u16string(P.RecordFor(2)->ControllerNameTable[0].UnicodeString), u"Through Start");
  P.ExpectInvariants(Base);

  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

}  // namespace
