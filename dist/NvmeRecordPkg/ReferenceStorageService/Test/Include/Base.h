// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
 * Stand-in for EDK2's MdePkg/Include/Base.h, written for the reference
 * storage services' tests (run.sh beside this folder) and the consumers'
 * header checks; it holds no EDK2 text. It has what they need of EDK2 on
 * X64: the same include guard, MDE_CPU_X64
 * (which EDK2's X64 ProcessorBind.h defines and Base.h includes), the base
 * types with the widths and kinds EDK2 gives them there, built from the
 * compiler's own types only, the modifiers and the status codes. With
 * STANDIN_CPU_AARCH64 defined it is Base.h on AArch64 instead: MDE_CPU_AARCH64,
 * and EFIAPI empty (the platform's own calling convention).
 */
#ifndef __BASE_H__
#define __BASE_H__

#ifdef STANDIN_CPU_AARCH64
#define MDE_CPU_AARCH64
#else
#define MDE_CPU_X64
#endif

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef UINT64 UINTN;
typedef char CHAR8;
typedef unsigned short CHAR16;
#define VOID void
#define CONST const
#ifdef STANDIN_CPU_AARCH64
#define EFIAPI
#else
#define EFIAPI __attribute__((ms_abi))
#endif

typedef UINTN RETURN_STATUS;

typedef unsigned char BOOLEAN;
typedef signed int INT32;
#define TRUE ((BOOLEAN)(1 == 1))
#define FALSE ((BOOLEAN)(0 == 1))
#define NULL ((VOID *)0)
#define IN
#define OUT
#define OPTIONAL
#define STATIC static

/* Status codes on X64: errors have the top bit set. */
#define MAX_BIT 0x8000000000000000ULL
#define ENCODE_ERROR(StatusCode) ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define RETURN_ERROR(StatusCode) (((RETURN_STATUS)(StatusCode)) >= MAX_BIT)
#define RETURN_SUCCESS ((RETURN_STATUS)0)
#define RETURN_INVALID_PARAMETER ENCODE_ERROR(2)
#define RETURN_UNSUPPORTED ENCODE_ERROR(3)
#define RETURN_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define RETURN_NOT_FOUND ENCODE_ERROR(14)
#define RETURN_ACCESS_DENIED ENCODE_ERROR(15)
#define RETURN_ALREADY_STARTED ENCODE_ERROR(20)

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} GUID;

#endif
