#include "driver/driver.h"

namespace {

// The record is 91 bytes from pool: no alignment is promised, so each store
// goes through __builtin_memcpy of a constant (an unaligned 16-byte store).
inline VOID StoreZero16(UINT8* At) {
  const UINT64 Zero[2] = {0, 0};
  __builtin_memcpy(At, Zero, sizeof(Zero));
}

// Each namespace clears a 4,096-byte identify buffer: 256 bytes a step keeps
// the loop's own instructions to four per sixteen stores, and sixteen stores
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
  // The last 16 bytes are stored last, overlapping the store before them
  // when Length is not a multiple of 16, so no store passes the end.
  UINT8* Last = Bytes + Length - 16;
  // Each step is addressed from its middle, so that every store's offset
  // fits in a signed byte and the unrolled step stays short.
  UINT8* Middle = Bytes + kHalfStep;
#pragma clang loop unroll(disable)
  for (UINTN Steps = Length / kStep; Steps != 0; --Steps, Middle += kStep) {
#pragma clang loop unroll(full)
    for (INTN Offset = -kHalfStep; Offset < kHalfStep; Offset += 16) {
      StoreZero16(Middle + Offset);
    }
  }
#pragma clang loop vectorize(disable) unroll(disable)
  for (UINT8* At = Middle - kHalfStep; At < Last; At += 16) {
    StoreZero16(At);
  }
  StoreZero16(Last);
  return Buffer;
}
