#include "driver/driver.h"

namespace {

// The record is 91 bytes from pool: no alignment is promised, so each store
// goes through __builtin_memcpy of a constant (an unaligned 16-byte store).
inline VOID StoreZero16(UINT8* At) {
  const UINT64 Zero[2] = {0, 0};
  __builtin_memcpy(At, Zero, sizeof(Zero));
}

// Each namespace clears a 4,096-byte identify buffer: 256 bytes a step keeps
// the loop's own instructions to three per sixteen stores, and sixteen stores
// are still written out by the compiler (at more, it would call memset).
constexpr UINTN kStep = 256;
constexpr INTN kHalfStep = kStep / 2;

}  // namespace

VOID* ZeroFill(VOID* Buffer, UINTN Length) {
  auto* Bytes = static_cast<UINT8*>(Buffer);
  if (Length < 16) {
    // Rare and short: kept a plain loop, not widened into masked stores.
#pragma clang loop vectorize(disable) unroll(disable)
    for (UINTN I = 0; I < Length; ++I) {
      Bytes[I] = 0;
    }
    return Buffer;
  }
  // Up to 128 bytes (the record, a name's trimmed tail): as many stores from
  // the start as from the end, overlapping in the middle, and no loop.
  UINT8* End = Bytes + Length;
  if (Length <= 32) {
    StoreZero16(Bytes);
    StoreZero16(End - 16);
    return Buffer;
  }
  if (Length <= 64) {
    StoreZero16(Bytes);
    StoreZero16(Bytes + 16);
    StoreZero16(End - 32);
    StoreZero16(End - 16);
    return Buffer;
  }
  if (Length <= 128) {
#pragma clang loop unroll(full)
    for (INTN Offset = 0; Offset < 64; Offset += 16) {
      StoreZero16(Bytes + Offset);
      StoreZero16(End - 64 + Offset);
    }
    return Buffer;
  }
  // Longer (the identify buffer): whole steps, then 16 bytes a store, the
  // last 16 bytes stored last, overlapping the store before them when Length
  // is not a multiple of 16, so no store passes the end. Each step is
  // addressed from its middle, so that every store's offset fits in a signed
  // byte and the unrolled step stays short; the loop runs on that pointer
  // alone (one add, one compare per step).
  UINT8* Middle = Bytes + kHalfStep;
  UINT8* StepsEnd = Middle + (Length & ~(kStep - 1));
#pragma clang loop unroll(disable)
  for (; Middle != StepsEnd; Middle += kStep) {
#pragma clang loop unroll(full)
    for (INTN Offset = -kHalfStep; Offset < kHalfStep; Offset += 16) {
      StoreZero16(Middle + Offset);
    }
  }
  UINT8* Last = End - 16;
#pragma clang loop vectorize(disable) unroll(disable)
  for (UINT8* At = Middle - kHalfStep; At < Last; At += 16) {
    StoreZero16(At);
  }
  StoreZero16(Last);
  return Buffer;
}
