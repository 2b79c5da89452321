// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
 * A framework of its own that spells the EDK2 names its own way, with
 * neither EDK2's include guards nor MDE_CPU_X64: the consumers' header must
 * take these names only when told to (NVME_RECORD_USE_EDK2_TYPES).
 */
#ifndef OWN_TYPES_H_
#define OWN_TYPES_H_

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long UINT64; /* LP64: 64 bits, as unsigned long long is */
typedef unsigned long UINTN;
typedef char CHAR8;
typedef unsigned short CHAR16;
typedef void VOID;
typedef UINTN EFI_STATUS;
typedef void *EFI_HANDLE;
typedef struct OwnGuid {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
#define EFIAPI __attribute__((ms_abi))

#endif
