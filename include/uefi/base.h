// SPDX-License-Identifier: BSD-2-Clause-Patent
// Base UEFI data types, status codes and the GUID layout, written from the
// UEFI standard (Data Types, and the status codes appendix). Definitions
// only: no code lives here.
//
// In an EDK2 build the driver takes every UEFI definition from the
// platform's own MdePkg instead, and this folder adds only the project's
// helpers. An EDK2 build is told by MDE_CPU_X64 or MDE_CPU_AARCH64: MdePkg's
// ProcessorBind.h for the architecture defines it, Base.h includes that,
// and EDK2's build force-includes the module's AutoGen.h, which includes
// Base.h or Uefi.h, ahead of the first line of every source file. No other
// build defines either macro (the host build and the project's own images
// define neither), and they are EDK2's names, not the module's: the INF
// adds no define for them. NVMEREC_EDK2 is 1 or 0 afterwards.
#pragma once

#if defined(MDE_CPU_X64) || defined(MDE_CPU_AARCH64)
#define NVMEREC_EDK2 1
#else
#define NVMEREC_EDK2 0
#endif

#if NVMEREC_EDK2

extern "C" {
#include <Uefi.h>
}

static_assert(sizeof(UINTN) == 8 && sizeof(VOID*) == 8, "64-bit processors only (x64, AArch64)");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is a UCS-2 code unit");
static_assert(sizeof(EFI_GUID) == 16);
static_assert(EfiBootServicesData == 4);

#else

#include <stddef.h>
#include <stdint.h>

// Every function the firmware or another driver calls, and every function of
// theirs that we call, uses the UEFI calling convention of the processor: on
// x64 the Microsoft x64 convention (the host build, on x86-64, keeps it so
// that host tests exercise the same calls), on AArch64 the standard AAPCS64
// procedure call convention, the compiler's own.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#elif defined(__aarch64__)
#define EFIAPI
#else
#error "UEFI images and host builds are for x64 or AArch64"
#endif

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT8 = int8_t;
using INT16 = int16_t;
using INT32 = int32_t;
using INT64 = int64_t;
using UINTN = uint64_t;
using INTN = int64_t;
using BOOLEAN = uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;  // UCS-2 code unit
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_HANDLE = VOID*;
using EFI_EVENT = VOID*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

static_assert(sizeof(UINTN) == 8 && sizeof(VOID*) == 8, "64-bit processors only (x64, AArch64)");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is a UCS-2 code unit");

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Status codes (the status codes appendix). The top bit marks an error; everything else,
// warnings included, counts as success.
constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;
constexpr EFI_STATUS EfiErrorCode(UINT64 Code) { return EFI_ERROR_BIT | Code; }
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErrorCode(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErrorCode(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErrorCode(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErrorCode(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErrorCode(5);
constexpr EFI_STATUS EFI_NOT_READY = EfiErrorCode(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErrorCode(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErrorCode(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErrorCode(9);
constexpr EFI_STATUS EFI_NOT_FOUND = EfiErrorCode(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErrorCode(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EfiErrorCode(16);
constexpr EFI_STATUS EFI_TIMEOUT = EfiErrorCode(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EfiErrorCode(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErrorCode(20);
constexpr EFI_STATUS EFI_ABORTED = EfiErrorCode(21);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiErrorCode(26);

constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Pool and page memory types (EFI_MEMORY_TYPE).
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiMaxMemoryType
};
static_assert(EfiBootServicesData == 4);

#endif  // NVMEREC_EDK2

// The project's helpers, the same in every build.

constexpr bool GuidEquals(const EFI_GUID& A, const EFI_GUID& B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) return false;
  for (int I = 0; I < 8; ++I) {
    if (A.Data4[I] != B.Data4[I]) return false;
  }
  return true;
}

// The address of a constant for a pointer parameter that the callee only
// reads: a GUID (every boot service that takes one), CopyMem's source.
// EDK2's MdePkg declares those parameters without const (EFI_GUID *,
// VOID *), so there a constant's address needs its const cast away; no
// service writes through them. The project's own declarations take const
// pointers, and here the address stays const.
#if NVMEREC_EDK2
template <typename T>
constexpr T* InPointer(const T& Value) {
  return const_cast<T*>(&Value);
}
#else
template <typename T>
constexpr const T* InPointer(const T& Value) {
  return &Value;
}
#endif
