// SPDX-License-Identifier: BSD-2-Clause-Patent
// memset and memcpy for the UEFI images: the compiler may emit calls to them
// for structure copies and clears, and no C library is linked. Not part of the
// host build, where the C library provides them.
#include <stddef.h>

extern "C" {

void* memset(void* Destination, int Value, size_t Length) {
  auto* Bytes = static_cast<volatile unsigned char*>(Destination);
  for (size_t I = 0; I < Length; ++I) {
    Bytes[I] = static_cast<unsigned char>(Value);
  }
  return Destination;
}

void* memcpy(void* Destination, const void* Source, size_t Length) {
  auto* To = static_cast<volatile unsigned char*>(Destination);
  const auto* From = static_cast<const unsigned char*>(Source);
  for (size_t I = 0; I < Length; ++I) {
    To[I] = From[I];
  }
  return Destination;
}
}
