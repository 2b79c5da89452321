// SPDX-License-Identifier: BSD-2-Clause-Patent
// ZeroFill clears exactly Length bytes: guard bytes on both sides of the
// buffer must survive.
#include <gtest/gtest.h>

#include <vector>

#include "driver/driver.h"

namespace {

// Fill(Buffer, Length) must clear Length bytes at an odd address (a 91-byte
// record from pool need not be word-aligned) and return Buffer.
template <typename Fill>
void ExpectClearsExactly(size_t Length, Fill&& FillBytes) {
  constexpr size_t Guard = 32;
  constexpr uint8_t Pattern = 0xC3;
  std::vector<uint8_t> Region(Guard + Length + Guard + 1, Pattern);
  uint8_t* Buffer = Region.data() + Guard + 1;

  EXPECT_EQ(FillBytes(Buffer, Length), Buffer);
  for (size_t I = 0; I < Region.size(); ++I) {
    bool Inside = &Region[I] >= Buffer && &Region[I] < Buffer + Length;
    ASSERT_EQ(Region[I], Inside ? 0 : Pattern) << "byte " << static_cast<long>(&Region[I] - Buffer);
  }
}

class ZeroFillTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ZeroFillTest, ClearsExactlyLengthBytes) {
  ExpectClearsExactly(GetParam(), [](uint8_t* Buffer, size_t Length) { return ZeroFill(Buffer, Length); });
}

// Empty, short, around word and vector widths, the record's 91, and the
// identify buffer with and without the record's tail.
INSTANTIATE_TEST_SUITE_P(Lengths, ZeroFillTest,
                         ::testing::Values(0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 91, 128, 129, 4095, 4096,
                                           4187));

}  // namespace
