// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
 * NvmeDeviceRecord.h: what NvmeRecordDxe publishes, for the drivers that
 * consume it (the pass-thru and security device services, and drivers that
 * wait for the ready tag).
 *
 * One NVME_DEVICE_RECORD is installed per NVMe namespace, as the interface of
 * NVME_DEVICE_RECORD_PROTOCOL on a child handle of the controller. The record
 * is byte-packed and little-endian; the driver owns it, a service borrows it
 * from a successful RegisterDevice until the driver calls UnregisterDevice.
 *
 * Base types. The header picks one of two sets, once, before anything else:
 *
 *  - EDK2's: UINT8, UINT16, UINT32, UINTN, CHAR8, CHAR16, VOID, EFI_GUID,
 *    EFI_HANDLE, EFI_STATUS and EFIAPI, and no C library header at all. Chosen
 *    when any of these is defined before the header is included:
 *      __UEFI_BASETYPE_H__         MdePkg/Include/Uefi/UefiBaseType.h was
 *                                  included (Uefi.h, PiDxe.h and PiPei.h do);
 *      MDE_CPU_X64, MDE_CPU_AARCH64
 *                                  MdePkg's X64 or AArch64 ProcessorBind.h
 *                                  was included (Base.h does); the header
 *                                  then includes <Uefi/UefiBaseType.h> itself;
 *      NVME_RECORD_USE_EDK2_TYPES  explicit opt-in: the includer has defined
 *                                  every name listed above itself.
 *    In an EDK2 module the build force-includes AutoGen.h, which includes
 *    Base.h, Uefi.h, PiDxe.h or PiPei.h, ahead of the first source line, so
 *    there this choice is always made. The module lists NvmeRecordPkg.dec
 *    under [Packages] and the GUIDs it uses under [Protocols]; the build then
 *    defines the g...Guid variables declared below.
 *  - Otherwise <stddef.h> and <stdint.h> (C99 or later, or C++).
 *
 * NVME_RECORD_EDK2_TYPES is 1 or 0 afterwards. The layout is the same either
 * way; the static assertions below check it in every translation unit.
 */
#ifndef NVME_DEVICE_RECORD_H_
#define NVME_DEVICE_RECORD_H_

#if defined(NVME_RECORD_USE_EDK2_TYPES)
#define NVME_RECORD_EDK2_TYPES 1
#elif defined(__UEFI_BASETYPE_H__) || defined(MDE_CPU_X64) || defined(MDE_CPU_AARCH64)
#ifndef __UEFI_BASETYPE_H__
#include <Uefi/UefiBaseType.h>
#endif
#define NVME_RECORD_EDK2_TYPES 1
#else
#define NVME_RECORD_EDK2_TYPES 0
#endif

#if NVME_RECORD_EDK2_TYPES
#define NVME_RECORD_U8 UINT8
#define NVME_RECORD_U16 UINT16
#define NVME_RECORD_U32 UINT32
#define NVME_RECORD_UINTN UINTN
#define NVME_RECORD_CHAR8 CHAR8
#define NVME_RECORD_CHAR16 CHAR16
#define NVME_RECORD_VOID VOID
#define NVME_RECORD_HANDLE EFI_HANDLE
#define NVME_RECORD_STATUS EFI_STATUS
/* As EDK2's OFFSET_OF, which Base.h defines but a bare opt-in may not. */
#if defined(__GNUC__) || defined(__clang__)
#define NVME_RECORD_OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)
#else
#define NVME_RECORD_OFFSET_OF(Type, Field) ((UINTN) & (((Type *)0)->Field))
#endif
#else
#include <stddef.h>
#include <stdint.h>
#define NVME_RECORD_U8 uint8_t
#define NVME_RECORD_U16 uint16_t
#define NVME_RECORD_U32 uint32_t
#define NVME_RECORD_UINTN uint64_t
#define NVME_RECORD_CHAR8 char
#define NVME_RECORD_CHAR16 uint16_t
#define NVME_RECORD_VOID void
#define NVME_RECORD_HANDLE void *
#define NVME_RECORD_STATUS uint64_t
#define NVME_RECORD_OFFSET_OF(Type, Field) offsetof(Type, Field)
#endif

/* UEFI's calling convention: on x64 the Microsoft one, which GCC and clang
 * name ms_abi (MSVC uses it already); on AArch64 the platform's own
 * procedure call standard, so nothing. */
#ifndef EFIAPI
#if defined(__x86_64__) && !defined(_MSC_VER)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif
#endif

/* C11 and C++ have static assertions; plain C99 gets a negative array size. */
#if defined(__cplusplus)
#define NVME_RECORD_STATIC_ASSERT(Cond, Name) static_assert(Cond, #Name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define NVME_RECORD_STATIC_ASSERT(Cond, Name) _Static_assert(Cond, #Name)
#else
#define NVME_RECORD_STATIC_ASSERT(Cond, Name) typedef char NvmeRecordAssert_##Name[(Cond) ? 1 : -1]
#endif

/* GUID initialisers in the UEFI layout (UINT32, UINT16, UINT16, UINT8[8]),
   each on the line after its name, where tools that read the GUIDs find it. */
/* clang-format off */
#define NVME_DEVICE_RECORD_PROTOCOL_GUID_INIT \
  { 0x8F91B30F, 0x622F, 0x4B96, { 0x82, 0xE6, 0xBB, 0xC0, 0xCE, 0xD3, 0x68, 0xA0 } }
#define NVME_PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID_INIT \
  { 0xCE6F86BB, 0xB800, 0x4C71, { 0xB2, 0xD1, 0x38, 0x97, 0xA3, 0xBC, 0x1D, 0xAE } }
#define NVME_SECURITY_DEVICE_SERVICE_PROTOCOL_GUID_INIT \
  { 0x734AA01D, 0x95EC, 0x45B7, { 0xA2, 0x3A, 0x2D, 0x86, 0xD8, 0xFD, 0xEB, 0xB6 } }
#define NVME_PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID_INIT \
  { 0xF4F63529, 0x281E, 0x4040, { 0xA3, 0x13, 0xC1, 0xD6, 0x76, 0x63, 0x84, 0xBE } }
#define NVME_SECURITY_SERVICE_CLAIM_PROTOCOL_GUID_INIT \
  { 0xB396DA3A, 0x52B2, 0x4CD6, { 0xA8, 0x9A, 0x13, 0xE7, 0xC4, 0xAE, 0x97, 0x90 } }
#define NVME_DEVICE_RECORD_READY_PROTOCOL_GUID_INIT \
  { 0xAD77AE29, 0x4C20, 0x4FDD, { 0x85, 0x04, 0x81, 0x76, 0x61, 0x9B, 0x67, 0x6A } }
#define NVME_PREREQUISITE_PROTOCOL_GUID_INIT \
  { 0xEDCA3C56, 0xBC2E, 0x495A, { 0xA0, 0x1E, 0x22, 0xA7, 0xC3, 0xBB, 0x65, 0xDF } }
#define NVME_CONTROLLER_EXCLUSION_PROTOCOL_GUID_INIT \
  { 0xAFA4CF3F, 0xAF71, 0x4C30, { 0xA4, 0xFB, 0x29, 0x10, 0xE7, 0x71, 0xF9, 0xB0 } }
/* clang-format on */

#if NVME_RECORD_EDK2_TYPES
/* The names NvmeRecordPkg.dec declares; EDK2's AutoGen.c defines the ones a
 * module lists under [Protocols]. */
extern EFI_GUID gNvmeDeviceRecordProtocolGuid;
extern EFI_GUID gNvmeDeviceRecordReadyProtocolGuid;
extern EFI_GUID gNvmePassThruDeviceServiceProtocolGuid;
extern EFI_GUID gNvmeSecurityDeviceServiceProtocolGuid;
extern EFI_GUID gNvmePassThruServiceClaimProtocolGuid;
extern EFI_GUID gNvmeSecurityServiceClaimProtocolGuid;
extern EFI_GUID gNvmePrerequisiteProtocolGuid;
extern EFI_GUID gNvmeControllerExclusionProtocolGuid;
#endif

/* "$KOV" in the first four bytes of every filled record. */
#define NVME_DEVICE_RECORD_SIGNATURE_0 0x24
#define NVME_DEVICE_RECORD_SIGNATURE_1 0x4B
#define NVME_DEVICE_RECORD_SIGNATURE_2 0x4F
#define NVME_DEVICE_RECORD_SIGNATURE_3 0x56

/* The Kind the driver passes with every RegisterDevice and UnregisterDevice. */
#define NVME_RECORD_KIND 2

/* One entry of the model-name table, in the layout of EDK2's
 * EFI_UNICODE_STRING_TABLE (a table of them can be cast to one). */
typedef struct {
  NVME_RECORD_CHAR8 *Language;       /* "en-US" */
  NVME_RECORD_CHAR16 *UnicodeString; /* UCS-2 model name, trimmed, NUL-terminated */
} NVME_RECORD_NAME_ENTRY;

/* Pointers are 64-bit: the driver is an x64 or an AArch64 image. Fields sit
 * at unaligned offsets: read them through the structure, never through a
 * pointer to a member. */
#pragma pack(push, 1)
typedef struct {
  NVME_RECORD_U8 Signature[4];                 /* 0x00 "$KOV" */
  NVME_RECORD_VOID *PciIo;                     /* 0x04 EFI_PCI_IO_PROTOCOL of the controller */
  NVME_RECORD_VOID *StorageSecurity;           /* 0x0C EFI_STORAGE_SECURITY_COMMAND_PROTOCOL or NULL */
  NVME_RECORD_VOID *NvmePassThru;              /* 0x14 EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL */
  NVME_RECORD_U16 AdminCommandSupport;         /* 0x1C Identify Controller OACS */
  NVME_RECORD_U8 Reserved1[24];                /* 0x1E zero */
  NVME_RECORD_NAME_ENTRY *ControllerNameTable; /* 0x36 two entries, the second all NULL; or NULL */
  NVME_RECORD_U32 NamespaceId;                 /* 0x3E */
  NVME_RECORD_U8 Initialized;                  /* 0x42 1 */
  NVME_RECORD_HANDLE ControllerHandle;         /* 0x43 EFI_HANDLE of the NVMe controller */
  NVME_RECORD_HANDLE ChildHandle;              /* 0x4B EFI_HANDLE carrying this record */
  NVME_RECORD_U8 Reserved2[8];                 /* 0x53 zero */
} NVME_DEVICE_RECORD;
#pragma pack(pop)

/* Both storage services begin with these two slots, in this order. */
typedef NVME_RECORD_STATUS(EFIAPI *NVME_SERVICE_REGISTER_DEVICE)(NVME_DEVICE_RECORD *Record, NVME_RECORD_UINTN Kind);
typedef NVME_RECORD_STATUS(EFIAPI *NVME_SERVICE_UNREGISTER_DEVICE)(NVME_DEVICE_RECORD *Record, NVME_RECORD_UINTN Kind);

typedef struct {
  NVME_SERVICE_REGISTER_DEVICE RegisterDevice;     /* EFI_STATUS; an error means refusal */
  NVME_SERVICE_UNREGISTER_DEVICE UnregisterDevice; /* EFI_STATUS, not looked at */
} NVME_STORAGE_DEVICE_SERVICE_PROTOCOL;

NVME_RECORD_STATIC_ASSERT(sizeof(void *) == 8, pointers_are_64_bit);
NVME_RECORD_STATIC_ASSERT(sizeof(NVME_RECORD_UINTN) == 8 && sizeof(NVME_RECORD_STATUS) == 8, natural_width);
NVME_RECORD_STATIC_ASSERT(sizeof(NVME_RECORD_CHAR16) == 2, ucs2_code_unit);
NVME_RECORD_STATIC_ASSERT(sizeof(NVME_DEVICE_RECORD) == 91, record_size);
NVME_RECORD_STATIC_ASSERT(NVME_RECORD_OFFSET_OF(NVME_DEVICE_RECORD, PciIo) == 4, pci_io);
NVME_RECORD_STATIC_ASSERT(NVME_RECORD_OFFSET_OF(NVME_DEVICE_RECORD, StorageSecurity) == 12, storage_security);
NVME_RECORD_STATIC_ASSERT(NVME_RECORD_OFFSET_OF(NVME_DEVICE_RECORD, NvmePassThru) == 20, nvme_pass_thru);
NVME_RECORD_STATIC_ASSERT(NVME_RECORD_OFFSET_OF(NVME_DEVICE_RECORD, AdminCommandSupport) == 28, oacs);
NVME_RECORD_STATIC_ASSERT(NVME_RECORD_OFFSET_OF(NVME_DEVICE_RECORD, Reserved1) == 30, reserved1);
NVME_RECORD_STATIC_ASSERT(NVME_RECORD_OFFSET_OF(NVME_DEVICE_RECORD, ControllerNameTable) == 54, name_table);
NVME_RECORD_STATIC_ASSERT(NVME_RECORD_OFFSET_OF(NVME_DEVICE_RECORD, NamespaceId) == 62, namespace_id);
NVME_RECORD_STATIC_ASSERT(NVME_RECORD_OFFSET_OF(NVME_DEVICE_RECORD, Initialized) == 66, initialized);
NVME_RECORD_STATIC_ASSERT(NVME_RECORD_OFFSET_OF(NVME_DEVICE_RECORD, ControllerHandle) == 67, controller_handle);
NVME_RECORD_STATIC_ASSERT(NVME_RECORD_OFFSET_OF(NVME_DEVICE_RECORD, ChildHandle) == 75, child_handle);
NVME_RECORD_STATIC_ASSERT(NVME_RECORD_OFFSET_OF(NVME_DEVICE_RECORD, Reserved2) == 83, reserved2);
NVME_RECORD_STATIC_ASSERT(sizeof(NVME_RECORD_NAME_ENTRY) == 16, name_entry);
NVME_RECORD_STATIC_ASSERT(NVME_RECORD_OFFSET_OF(NVME_STORAGE_DEVICE_SERVICE_PROTOCOL, UnregisterDevice) == 8,
                          unregister_slot);

#endif /* NVME_DEVICE_RECORD_H_ */
