// SPDX-License-Identifier: BSD-2-Clause-Patent
// Freed pool in the host firmware model: FreePool holds a block back in a
// quarantine, filled with 0xDF and poisoned under AddressSanitizer; a write
// through a stale pointer is fatal when found, naming the calls that
// allocated and freed the block; a block leaving the quarantine is checked
// and really released.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "firmware.h"

namespace {

using host::Firmware;

constexpr EFI_GUID P1 = {0xCCCC0101, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

void* Allocate(EFI_BOOT_SERVICES* BS, UINTN Size) {
  void* Buffer = nullptr;
  EXPECT_EQ(BS->AllocatePool(EfiBootServicesData, Size, &Buffer), EFI_SUCCESS);
  return Buffer;
}

void Free(EFI_BOOT_SERVICES* BS, void* Buffer) { EXPECT_EQ(BS->FreePool(Buffer), EFI_SUCCESS); }

// Allocates and frees Count blocks of Size bytes.
void Churn(EFI_BOOT_SERVICES* BS, size_t Count, UINTN Size) {
  std::vector<void*> Blocks;
  for (size_t I = 0; I < Count; ++I) Blocks.push_back(Allocate(BS, Size));
  for (void* Block : Blocks) Free(BS, Block);
}

class FreedPoolTest : public ::testing::Test {
 protected:
  Firmware Fw;
  EFI_BOOT_SERVICES* BS = Fw.BootServices();
};

TEST_F(FreedPoolTest, CleanFreesPassTheCheckAndLeaveTheAccounts) {
  void* Kept = Allocate(BS, 40);
  std::vector<void*> Freed;
  for (UINTN Size : {UINTN{0}, UINTN{1}, UINTN{91}, UINTN{4096}}) Freed.push_back(Allocate(BS, Size));
  for (void* Block : Freed) Free(BS, Block);
  Fw.CheckFreedPool();
  EXPECT_EQ(Fw.FreedPoolQuarantined(), Freed.size());
  EXPECT_EQ(Fw.FreedPoolRecycled(), 0u);
  // Blocks in the quarantine are not pool any more, for every account.
  EXPECT_EQ(Fw.PoolBlocksOutstanding(), 1u);
  EXPECT_EQ(Fw.PoolBytesOutstanding(), 40u);
  for (void* Block : Freed) {
    EXPECT_EQ(Fw.PoolSizeOf(Block), 0u);
    EXPECT_EQ(Fw.PoolTypeOf(Block), EfiMaxMemoryType);
  }
  EXPECT_EQ(Fw.PoolSizeOf(Kept), 40u);
  Free(BS, Kept);
}

// The quarantine is FIFO and bounded by blocks and by bytes; blocks pushed
// out are checked and released, and the newest block always stays.
struct BoundCase {
  const char* Name;
  std::vector<UINTN> Sizes;  // freed in this order
  size_t Recycled;
  size_t Held;
};

void PrintTo(const BoundCase& Case, std::ostream* Out) { *Out << Case.Name; }

class QuarantineBound : public FreedPoolTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(QuarantineBound, OldestBlocksLeaveCheckedAndReleased) {
  const BoundCase& Case = GetParam();
  std::vector<void*> Blocks;
  for (UINTN Size : Case.Sizes) Blocks.push_back(Allocate(BS, Size));
  for (void* Block : Blocks) Free(BS, Block);
  EXPECT_EQ(Fw.FreedPoolRecycled(), Case.Recycled);
  EXPECT_EQ(Fw.FreedPoolQuarantined(), Case.Held);
  EXPECT_EQ(Fw.PoolBlocksOutstanding(), 0u);
  EXPECT_EQ(Fw.PoolBytesOutstanding(), 0u);
  Fw.CheckFreedPool();
  // Pool handed out after the churn is ordinary pool again.
  void* Later = Allocate(BS, 16);
  EXPECT_EQ(Fw.PoolSizeOf(Later), 16u);
  Free(BS, Later);
}

constexpr size_t MaxBlocks = Firmware::FreedPoolQuarantineBlocks;
constexpr size_t MaxBytes = Firmware::FreedPoolQuarantineBytes;

INSTANTIATE_TEST_SUITE_P(Bounds, QuarantineBound,
                         ::testing::Values(BoundCase{"UnderBothBounds", {16, 16, 16}, 0, 3},
                                           BoundCase{"BlockBound", std::vector<UINTN>(MaxBlocks + 3, 16), 3, MaxBlocks},
                                           // The three small blocks go; the two halves together are exactly the bound.
                                           BoundCase{"ByteBound", {16, 16, 16, MaxBytes / 2, MaxBytes / 2}, 3, 2},
                                           BoundCase{"NewestStaysEvenOverTheByteBound", {16, MaxBytes + 1}, 1, 1}),
                         [](const ::testing::TestParamInfo<BoundCase>& Info) { return std::string(Info.param.Name); });

using FreedPoolDeathTest = FreedPoolTest;

TEST_F(FreedPoolDeathTest, DoubleFreeNamesBothCallsAndAnEvictedBlockIsNoBlock) {
  void* A = Allocate(BS, 16);
  Free(BS, A);
  EXPECT_DEATH(BS->FreePool(A),
               "double free of a pool block of 16 bytes, allocated by call 0 of the log, the driver's "
               "AllocatePool size=16, first freed by call 1 of the log, the driver's FreePool");
  // Once pushed out (and with no allocation since) it is no pool block at all.
  Churn(BS, MaxBlocks, 8);
  ASSERT_EQ(Fw.FreedPoolRecycled(), 1u);
  EXPECT_DEATH(BS->FreePool(A), "not the start of a pool block");
}

// A write after FreePool, each row one way of allocating, writing and
// finding it. Each runs on a firmware of its own, so that teardown can be
// one of the ways.
enum class Origin { Driver, Peer, ForCaller, LogClearedBeforeFree };
enum class Finder { Check, Teardown, BlockBound, ByteBound };

struct WriteCase {
  const char* Name;
  Origin From;
  long Offset;  // from the caller's pointer; outside 0..Size-1 is a guard byte
  Finder FoundBy;
  const char* Expected;  // regex of the message
};

void PrintTo(const WriteCase& Case, std::ostream* Out) { *Out << Case.Name; }

void WriteAfterFree(const WriteCase& Case) {
  Firmware Fw;
  EFI_BOOT_SERVICES* BS = Fw.BootServices();
  void* Block = nullptr;
  switch (Case.From) {
    case Origin::Driver:
      Block = Allocate(BS, 91);
      break;
    case Origin::Peer: {
      host::PeerCalls Peer;
      Block = Allocate(BS, 13);
      break;
    }
    case Origin::ForCaller: {
      int Interface = 0;
      Fw.CreateHandle(P1, &Interface);
      UINTN Count = 0;
      EFI_HANDLE* Handles = nullptr;
      EXPECT_EQ(BS->LocateHandleBuffer(ByProtocol, &P1, nullptr, &Count, &Handles), EFI_SUCCESS);
      Block = Handles;
      break;
    }
    case Origin::LogClearedBeforeFree:
      Free(BS, Allocate(BS, 24));
      Block = Allocate(BS, 91);
      Fw.ClearCalls();
      break;
  }
  Free(BS, Block);
  static_cast<volatile unsigned char*>(Block)[Case.Offset] = 0;
  switch (Case.FoundBy) {
    case Finder::Check:
      Fw.CheckFreedPool();
      break;
    case Finder::Teardown:
      break;
    case Finder::BlockBound:
      Churn(BS, MaxBlocks, 8);
      break;
    case Finder::ByteBound:
      Churn(BS, 1, MaxBytes);
      break;
  }
}

class WriteAfterFreeDeathTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteAfterFreeDeathTest, IsFatalNamingWhereTheBlockWasAllocatedAndFreed) {
  if (Firmware::FreedPoolPoisoned()) GTEST_SKIP() << "AddressSanitizer reports the write itself";
  EXPECT_DEATH(WriteAfterFree(GetParam()), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WriteAfterFreeDeathTest,
    ::testing::Values(
        WriteCase{"FirstByteByCheck", Origin::Driver, 0, Finder::Check,
                  "host firmware: pool block .* of 91 bytes was written after FreePool .offset 0 is 0x00, not 0xDF., "
                  "found by CheckFreedPool; allocated by call 0 of the log, the driver's AllocatePool size=91; "
                  "freed by call 1 of the log, the driver's FreePool"},
        WriteCase{"LastByteAtTeardown", Origin::Driver, 90, Finder::Teardown,
                  "offset 90 is 0x00, not 0xDF., found at firmware teardown; allocated by call 0 of the log"},
        WriteCase{"PastTheEndAsItLeavesByCount", Origin::Driver, 91, Finder::BlockBound,
                  "offset 91, a guard past its end, is 0x00, not 0xA5., found as it left the quarantine; allocated by "
                  "call 0 of the log, "
                  "the driver's AllocatePool size=91"},
        WriteCase{"BeforeTheStartAsItLeavesByBytes", Origin::Driver, -1, Finder::ByteBound,
                  "offset -1, a guard before its start, is 0x00, not 0xA5., found as it left the quarantine; allocated "
                  "by call 0"},
        WriteCase{"AllocatedByAPeer", Origin::Peer, 5, Finder::Check,
                  "of 13 bytes .* allocated by call 0 of the log, a peer's AllocatePool size=13; freed by call 1 of "
                  "the log, the driver's FreePool"},
        WriteCase{"AllocatedForTheCaller", Origin::ForCaller, 0, Finder::Check,
                  "of 8 bytes .* allocated by call 1 of the log, the driver's AllocatePool size=8 for-caller; freed "
                  "by call 2 of the log"},
        WriteCase{"LogClearedInBetween", Origin::LogClearedBeforeFree, 3, Finder::Check,
                  "allocated by call 2 of the log, the driver's AllocatePool size=91; freed by call 0 of the log"}),
    [](const ::testing::TestParamInfo<WriteCase>& Info) { return std::string(Info.param.Name); });

// Under AddressSanitizer freed pool, guards included, is poisoned: the first
// touch is the report.
class FreedPoolPoisonDeathTest : public FreedPoolTest, public ::testing::WithParamInterface<long> {};

TEST_P(FreedPoolPoisonDeathTest, ReadOfFreedPoolIsReportedByAsan) {
  if (!Firmware::FreedPoolPoisoned()) GTEST_SKIP() << "needs AddressSanitizer";
  auto* Block = static_cast<volatile unsigned char*>(Allocate(BS, 91));
  Free(BS, const_cast<unsigned char*>(Block));
  EXPECT_DEATH((void)Block[GetParam()], "use-after-poison");
}

INSTANTIATE_TEST_SUITE_P(Offsets, FreedPoolPoisonDeathTest, ::testing::Values(0L, 90L, 91L, -8L));

}  // namespace
