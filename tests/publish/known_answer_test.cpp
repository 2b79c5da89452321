// SPDX-License-Identifier: BSD-2-Clause-Patent
// Known answers written down here, not taken from include/: the driver, the
// host model and the stand-ins all read the same definitions, so a wrong GUID
// or Identify offset there would agree with itself everywhere else and no
// other test would notice. These compare against the registry text of each
// GUID and against Identify Controller data laid out by hand.
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "support/platform_fixture.h"

namespace {

using support::Baseline;
using support::Platform;
using support::PlatformConfig;

using GuidBytes = std::array<UINT8, 16>;

std::optional<unsigned> HexDigit(char C) {
  if (C >= '0' && C <= '9') return static_cast<unsigned>(C - '0');
  if (C >= 'a' && C <= 'f') return static_cast<unsigned>(C - 'a' + 10);
  if (C >= 'A' && C <= 'F') return static_cast<unsigned>(C - 'A' + 10);
  return std::nullopt;
}

// The registry form 8-4-4-4-12 into the 16 bytes of an EFI_GUID in memory:
// the first three fields are stored little-endian (UINT32, UINT16, UINT16),
// the last eight bytes in the order they are written.
std::optional<GuidBytes> ParseRegistryGuid(std::string_view Text) {
  if (Text.size() != 36) return std::nullopt;
  GuidBytes Written{};  // the bytes in written order
  size_t Out = 0;
  for (size_t I = 0; I < Text.size();) {
    if (I == 8 || I == 13 || I == 18 || I == 23) {
      if (Text[I] != '-') return std::nullopt;
      ++I;
      continue;
    }
    // Every group has an even number of digits, so a pair never straddles a hyphen.
    std::optional<unsigned> High = HexDigit(Text[I]);
    std::optional<unsigned> Low = HexDigit(Text[I + 1]);
    if (!High || !Low) return std::nullopt;
    Written[Out++] = static_cast<UINT8>(*High << 4 | *Low);
    I += 2;
  }
  const size_t StoredFrom[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  GuidBytes Stored{};
  for (size_t I = 0; I < Stored.size(); ++I) Stored[I] = Written[StoredFrom[I]];
  return Stored;
}

std::string Hex(const void* Bytes, size_t Size) {
  std::string Out;
  char Byte[4];
  for (size_t I = 0; I < Size; ++I) {
    std::snprintf(Byte, sizeof(Byte), "%02X ", static_cast<const UINT8*>(Bytes)[I]);
    Out += Byte;
  }
  return Out;
}

// The oracle itself, on a GUID whose every byte differs: this is how UEFI
// lays the written form out in memory. Malformed text is refused, so a typo
// in the table below fails loudly instead of comparing garbage.
TEST(RegistryGuidParser, StoresFirstThreeFieldsLittleEndianAndTheRestAsWritten) {
  std::optional<GuidBytes> Parsed = ParseRegistryGuid("00112233-4455-6677-8899-aAbBcCdDeEfF");
  ASSERT_TRUE(Parsed.has_value());
  EXPECT_EQ(*Parsed, (GuidBytes{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
                                0xEE, 0xFF}));
  for (const char* Bad : {"00112233-4455-6677-8899-AABBCCDDEEF", "00112233-4455-6677-8899AAABBCCDDEEFF",
                          "0011223-34455-6677-8899-AABBCCDDEEFF", "00112233-4455-6677-8899-AABBCCDDEEFG"}) {
    EXPECT_FALSE(ParseRegistryGuid(Bad).has_value()) << Bad;
  }
}

struct GuidCase {
  const char* Name;
  const char* Text;  // registry form
  const EFI_GUID& Definition;
};
void PrintTo(const GuidCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Every GUID the driver uses or publishes.
const GuidCase kGuidCases[] = {
    {"DeviceRecord", "8F91B30F-622F-4B96-82E6-BBC0CED368A0", NVME_DEVICE_RECORD_PROTOCOL_GUID},
    {"ReadyTag", "AD77AE29-4C20-4FDD-8504-8176619B676A", DEVICE_RECORD_READY_PROTOCOL_GUID},
    {"PassThruDeviceService", "CE6F86BB-B800-4C71-B2D1-3897A3BC1DAE", PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID},
    {"SecurityDeviceService", "734AA01D-95EC-45B7-A23A-2D86D8FDEBB6", SECURITY_DEVICE_SERVICE_PROTOCOL_GUID},
    {"PassThruServiceClaim", "F4F63529-281E-4040-A313-C1D6766384BE", PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID},
    {"SecurityServiceClaim", "B396DA3A-52B2-4CD6-A89A-13E7C4AE9790", SECURITY_SERVICE_CLAIM_PROTOCOL_GUID},
    {"Prerequisite", "EDCA3C56-BC2E-495A-A01E-22A7C3BB65DF", PREREQUISITE_PROTOCOL_GUID},
    {"ControllerExclusion", "AFA4CF3F-AF71-4C30-A4FB-2910E771F9B0", CONTROLLER_EXCLUSION_PROTOCOL_GUID},
    {"NvmExpressPassThru", "52C78312-8EDC-4233-98F2-1A1AA5E388A5", EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID},
    {"PciIo", "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A", EFI_PCI_IO_PROTOCOL_GUID},
    {"DevicePath", "09576E91-6D3F-11D2-8E39-00A0C969723B", EFI_DEVICE_PATH_PROTOCOL_GUID},
    {"StorageSecurityCommand", "C88B0B6D-0DFC-49A7-9CB4-49074B4C3A78", EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID},
    {"DriverBinding", "18A031AB-B443-4D1A-A5C0-0C09261E9F71", EFI_DRIVER_BINDING_PROTOCOL_GUID},
};

class GuidDefinition : public ::testing::TestWithParam<GuidCase> {};

TEST_P(GuidDefinition, MatchesItsRegistryTextByteForByte) {
  const GuidCase& Case = GetParam();
  std::optional<GuidBytes> Expected = ParseRegistryGuid(Case.Text);
  ASSERT_TRUE(Expected.has_value()) << Case.Text;
  static_assert(sizeof(Case.Definition) == 16);
  EXPECT_EQ(std::memcmp(&Case.Definition, Expected->data(), 16), 0)
      << Case.Text << "\n  defined as " << Hex(&Case.Definition, 16) << "\n  expected   " << Hex(Expected->data(), 16);
}

INSTANTIATE_TEST_SUITE_P(DriverGuids, GuidDefinition, ::testing::ValuesIn(kGuidCases),
                         [](const ::testing::TestParamInfo<GuidCase>& Info) { return std::string(Info.param.Name); });

// Identify Controller data laid out by hand: model number in bytes 24-63
// (ASCII, space padded), OACS in bytes 256-257 (little-endian). Every other
// byte is 0xA5, so a field read from a shifted offset, or a byte too many,
// shows as a wrong value rather than as a zero that happens to match.
struct IdentifyAnswer {
  const char* Label;
  std::string Model;  // at most 40 bytes; padded with spaces here
  UINT8 OacsLow;      // byte 256
  UINT8 OacsHigh;     // byte 257
  std::u16string ExpectedName;
  UINT16 ExpectedOacs;
};
void PrintTo(const IdentifyAnswer& Case, std::ostream* Out) { *Out << Case.Label; }

peers::IdentifyData HandMadeIdentify(const IdentifyAnswer& Case) {
  peers::IdentifyData Data;
  Data.fill(0xA5);
  for (size_t I = 0; I < 40; ++I) Data[24 + I] = I < Case.Model.size() ? Case.Model[I] : ' ';
  Data[256] = Case.OacsLow;
  Data[257] = Case.OacsHigh;
  return Data;
}

const IdentifyAnswer kIdentifyAnswers[] = {
    {"PaddedModelLowOacsByte", "KA-7 Test Drive", 0x5F, 0x00, u"KA-7 Test Drive", 0x005F},
    {"FullModelBothOacsBytes", "Known Answer NVMe Model 0123456789ABCDEF", 0x17, 0x04,
     u"Known Answer NVMe Model 0123456789ABCDEF", 0x0417},
    {"HighOacsByteOnly", "X", 0x00, 0x80, u"X", 0x8000},
};

class IdentifyAtStandardOffsets : public ::testing::TestWithParam<IdentifyAnswer> {};

TEST_P(IdentifyAtStandardOffsets, GiveTheRecordsOacsAndModelName) {
  const IdentifyAnswer& Case = GetParam();
  ASSERT_LE(Case.Model.size(), 40u);
  Platform P(PlatformConfig{.Namespaces = {1}});
  P.Nvme->SetIdentifyData(HandMadeIdentify(Case));
  Baseline Base = P.TakeBaseline();

  ASSERT_EQ(P.Connect(), EFI_SUCCESS);
  NVME_DEVICE_RECORD* Record = P.RecordFor(1);
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(UINT16{Record->AdminCommandSupport}, Case.ExpectedOacs);
  EFI_UNICODE_STRING_TABLE* Table = Record->ControllerNameTable;
  ASSERT_NE(Table, nullptr);
  ASSERT_NE(Table[0].Language, nullptr);
  EXPECT_STREQ(Table[0].Language, "en-US");
  ASSERT_NE(Table[0].UnicodeString, nullptr);
  EXPECT_TRUE(std::u16string(Table[0].UnicodeString) == Case.ExpectedName)
      << "name has " << std::u16string(Table[0].UnicodeString).size() << " code units, expected "
      << Case.ExpectedName.size();
  P.ExpectInvariants(Base);

  ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
  P.ExpectWithdrawn(Base);
}

INSTANTIATE_TEST_SUITE_P(HandMade, IdentifyAtStandardOffsets, ::testing::ValuesIn(kIdentifyAnswers),
                         [](const ::testing::TestParamInfo<IdentifyAnswer>& Info) {
                           return std::string(Info.param.Label);
                         });

}  // namespace
