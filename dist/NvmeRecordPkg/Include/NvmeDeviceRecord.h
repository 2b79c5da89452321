/*
 * NvmeDeviceRecord.h: what NvmeRecordDxe publishes, for the drivers that
 * consume it (the pass-thru and security device services, and drivers that
 * wait for the ready tag). Self-contained C99; needs only stddef.h and stdint.h, so it can
 * be included beside any firmware framework's own headers.
 *
 * One NVME_DEVICE_RECORD is installed per NVMe namespace, as the interface of
 * NVME_DEVICE_RECORD_PROTOCOL on a child handle of the controller. The record
 * is byte-packed and little-endian; the driver owns it, a service borrows it
 * from a successful RegisterDevice until the driver calls UnregisterDevice.
 */
#ifndef NVME_DEVICE_RECORD_H_
#define NVME_DEVICE_RECORD_H_

#include <stddef.h>
#include <stdint.h>

#ifndef EFIAPI
#if defined(_MSC_VER)
#define EFIAPI
#else
#define EFIAPI __attribute__((ms_abi))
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

/* GUID initialisers in the UEFI layout (UINT32, UINT16, UINT16, UINT8[8]). */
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

/* "$KOV" in the first four bytes of every filled record. */
#define NVME_DEVICE_RECORD_SIGNATURE_0 0x24
#define NVME_DEVICE_RECORD_SIGNATURE_1 0x4B
#define NVME_DEVICE_RECORD_SIGNATURE_2 0x4F
#define NVME_DEVICE_RECORD_SIGNATURE_3 0x56

/* The Kind the driver passes with every RegisterDevice and UnregisterDevice. */
#define NVME_RECORD_KIND 2

/* One entry of the model-name table (the Component Name string-table form). */
typedef struct {
  char *Language;           /* "en-US" */
  uint16_t *UnicodeString;  /* UCS-2 model name, trimmed, NUL-terminated */
} NVME_RECORD_NAME_ENTRY;

/* Pointers are 64-bit: the driver is an x64 image. Fields sit at unaligned
 * offsets: read them through the structure, never through a pointer to a
 * member. */
#pragma pack(push, 1)
typedef struct {
  uint8_t Signature[4];                        /* 0x00 "$KOV" */
  void *PciIo;                                 /* 0x04 EFI_PCI_IO_PROTOCOL of the controller */
  void *StorageSecurity;                       /* 0x0C EFI_STORAGE_SECURITY_COMMAND_PROTOCOL or NULL */
  void *NvmePassThru;                          /* 0x14 EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL */
  uint16_t AdminCommandSupport;                /* 0x1C Identify Controller OACS */
  uint8_t Reserved1[24];                       /* 0x1E zero */
  NVME_RECORD_NAME_ENTRY *ControllerNameTable; /* 0x36 two entries, the second all NULL; or NULL */
  uint32_t NamespaceId;                        /* 0x3E */
  uint8_t Initialized;                         /* 0x42 1 */
  void *ControllerHandle;                      /* 0x43 EFI_HANDLE of the NVMe controller */
  void *ChildHandle;                           /* 0x4B EFI_HANDLE carrying this record */
  uint8_t Reserved2[8];                        /* 0x53 zero */
} NVME_DEVICE_RECORD;
#pragma pack(pop)

/* Both storage services begin with these two slots, in this order. */
typedef uint64_t (EFIAPI *NVME_SERVICE_REGISTER_DEVICE)(NVME_DEVICE_RECORD *Record, uint64_t Kind);
typedef uint64_t (EFIAPI *NVME_SERVICE_UNREGISTER_DEVICE)(NVME_DEVICE_RECORD *Record, uint64_t Kind);

typedef struct {
  NVME_SERVICE_REGISTER_DEVICE RegisterDevice;     /* EFI_STATUS; an error means refusal */
  NVME_SERVICE_UNREGISTER_DEVICE UnregisterDevice; /* EFI_STATUS, not looked at */
} NVME_STORAGE_DEVICE_SERVICE_PROTOCOL;

NVME_RECORD_STATIC_ASSERT(sizeof(void *) == 8, pointers_are_64_bit);
NVME_RECORD_STATIC_ASSERT(sizeof(NVME_DEVICE_RECORD) == 91, record_size);
NVME_RECORD_STATIC_ASSERT(offsetof(NVME_DEVICE_RECORD, PciIo) == 4, pci_io);
NVME_RECORD_STATIC_ASSERT(offsetof(NVME_DEVICE_RECORD, StorageSecurity) == 12, storage_security);
NVME_RECORD_STATIC_ASSERT(offsetof(NVME_DEVICE_RECORD, NvmePassThru) == 20, nvme_pass_thru);
NVME_RECORD_STATIC_ASSERT(offsetof(NVME_DEVICE_RECORD, AdminCommandSupport) == 28, oacs);
NVME_RECORD_STATIC_ASSERT(offsetof(NVME_DEVICE_RECORD, Reserved1) == 30, reserved1);
NVME_RECORD_STATIC_ASSERT(offsetof(NVME_DEVICE_RECORD, ControllerNameTable) == 54, name_table);
NVME_RECORD_STATIC_ASSERT(offsetof(NVME_DEVICE_RECORD, NamespaceId) == 62, namespace_id);
NVME_RECORD_STATIC_ASSERT(offsetof(NVME_DEVICE_RECORD, Initialized) == 66, initialized);
NVME_RECORD_STATIC_ASSERT(offsetof(NVME_DEVICE_RECORD, ControllerHandle) == 67, controller_handle);
NVME_RECORD_STATIC_ASSERT(offsetof(NVME_DEVICE_RECORD, ChildHandle) == 75, child_handle);
NVME_RECORD_STATIC_ASSERT(offsetof(NVME_DEVICE_RECORD, Reserved2) == 83, reserved2);
NVME_RECORD_STATIC_ASSERT(sizeof(NVME_RECORD_NAME_ENTRY) == 16, name_entry);
NVME_RECORD_STATIC_ASSERT(offsetof(NVME_STORAGE_DEVICE_SERVICE_PROTOCOL, UnregisterDevice) == 8,
                          unregister_slot);

#endif /* NVME_DEVICE_RECORD_H_ */
