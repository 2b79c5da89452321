#include "driver/driver.h"

VOID* ZeroFill(VOID* Buffer, UINTN Length) {
  auto* Bytes = static_cast<UINT8*>(Buffer);
  UINTN Words = Length / 8;
  for (UINTN I = 0; I < Words; ++I) {
    // The record is 91 bytes from pool: no alignment is promised, so each
    // word is stored bytewise-safe through __builtin_memcpy of a constant.
    const UINT64 Zero = 0;
    __builtin_memcpy(Bytes + I * 8, &Zero, sizeof(Zero));
  }
  for (UINTN I = Words * 8; I < Length; ++I) {
    Bytes[I] = 0;
  }
  return Buffer;
}
