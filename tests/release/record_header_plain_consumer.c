// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
 * A consumer of the kit's header outside EDK2: the C library's base types
 * and the header's own EFIAPI. check_record_header_compilers.sh compiles it
 * as C11 with every warning an error, for x64 and for AArch64. On x64 the
 * service slots must be Microsoft-ABI function pointers (UEFI's calling
 * convention there): a function declared with ms_abi is assigned to them,
 * which GCC and clang refuse for a pointer of another calling convention. On
 * AArch64 the slots are plain functions, and an ms_abi attribute would be
 * refused as unknown to that target.
 */
#include "NvmeDeviceRecord.h"

#if NVME_RECORD_EDK2_TYPES
#error "no EDK2 base types were given, yet the header chose them"
#endif

#if defined(__x86_64__)
#define CONSUMER_CALL __attribute__((ms_abi))
#else
#define CONSUMER_CALL
#endif

static uint64_t CONSUMER_CALL Register(NVME_DEVICE_RECORD *Record, uint64_t Kind) {
  return Record->NamespaceId == 0 || Kind != NVME_RECORD_KIND;
}

static uint64_t CONSUMER_CALL Unregister(NVME_DEVICE_RECORD *Record, uint64_t Kind) {
  (void)Record;
  (void)Kind;
  return 0;
}

NVME_STORAGE_DEVICE_SERVICE_PROTOCOL ConsumerService = {Register, Unregister};
