// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "driver/driver.h"

VOID* ZeroFill(VOID* Buffer, UINTN Length) {
  auto* Bytes = static_cast<UINT8*>(Buffer);
  for (UINTN I = 0; I < Length; ++I) {
    Bytes[I] = 0;
  }
  return Buffer;
}
