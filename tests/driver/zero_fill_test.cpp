// ZeroFill clears exactly Length bytes: guard bytes on both sides of the
// buffer must survive.
#include <gtest/gtest.h>

#include <vector>

#include "driver/driver.h"

namespace {

class ZeroFillTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ZeroFillTest, ClearsExactlyLengthBytes) {
  constexpr size_t Guard = 32;
  constexpr uint8_t Pattern = 0xC3;
  const size_t Length = GetParam();
  // An odd start, as a 91-byte record from pool need not be word-aligned.
  std::vector<uint8_t> Region(Guard + Length + Guard + 1, Pattern);
  uint8_t* Buffer = Region.data() + Guard + 1;

  EXPECT_EQ(ZeroFill(Buffer, Length), Buffer);
  for (size_t I = 0; I < Region.size(); ++I) {
    bool Inside = &Region[I] >= Buffer && &Region[I] < Buffer + Length;
    ASSERT_EQ(Region[I], Inside ? 0 : Pattern) << "byte " << static_cast<long>(&Region[I] - Buffer);
  }
}

// Below 16 bytes, at 16, at and just past each bound of the loop-free short
// paths (32, 64, 128: the record's 91 and a trimmed name's tail fall in
// them), around a 256-byte step (with and without the last store
// overlapping), and the identify buffer with the record's tail.
INSTANTIATE_TEST_SUITE_P(Lengths, ZeroFillTest,
                         ::testing::Values(0, 1, 13, 15, 16, 17, 31, 32, 33, 40, 64, 65, 91, 128, 129, 255, 256, 257,
                                           271, 512, 4096, 4187));

}  // namespace
