// SPDX-License-Identifier: BSD-2-Clause-Patent
// Compile-time proof that the consumers' C header (dist/) describes the same
// record, service slots and GUIDs as the driver's own definitions. Drift in
// either file breaks this translation unit. check_record_header.sh compiles
// it twice: as a C library user sees the header, and with
// NVME_RECORD_USE_EDK2_TYPES, where the driver's own UINT8 ... EFI_STATUS
// stand in for EDK2's.
#include <type_traits>

#include "record/device_record.h"
#include "record/storage_services.h"

namespace consumer {
#include "NvmeDeviceRecord.h"
}

using Driver = NVME_DEVICE_RECORD;
using C = consumer::NVME_DEVICE_RECORD;

static_assert(sizeof(Driver) == sizeof(C));
#define SAME_FIELD(Field) \
  static_assert(offsetof(Driver, Field) == offsetof(C, Field)); \
  static_assert(sizeof(Driver::Field) == sizeof(C::Field))
SAME_FIELD(Signature);
SAME_FIELD(PciIo);
SAME_FIELD(StorageSecurity);
SAME_FIELD(NvmePassThru);
SAME_FIELD(AdminCommandSupport);
SAME_FIELD(Reserved1);
SAME_FIELD(ControllerNameTable);
SAME_FIELD(NamespaceId);
SAME_FIELD(Initialized);
SAME_FIELD(ControllerHandle);
SAME_FIELD(ChildHandle);
SAME_FIELD(Reserved2);

static_assert(sizeof(EFI_UNICODE_STRING_TABLE) == sizeof(consumer::NVME_RECORD_NAME_ENTRY));
static_assert(offsetof(EFI_UNICODE_STRING_TABLE, UnicodeString) ==
              offsetof(consumer::NVME_RECORD_NAME_ENTRY, UnicodeString));
static_assert(offsetof(STORAGE_DEVICE_SERVICE_PROTOCOL, RegisterDevice) ==
              offsetof(consumer::NVME_STORAGE_DEVICE_SERVICE_PROTOCOL, RegisterDevice));
static_assert(offsetof(STORAGE_DEVICE_SERVICE_PROTOCOL, UnregisterDevice) ==
              offsetof(consumer::NVME_STORAGE_DEVICE_SERVICE_PROTOCOL, UnregisterDevice));
static_assert(NVME_DEVICE_RECORD_KIND == NVME_RECORD_KIND);

// The types the header gave the fields: the includer's base types when it
// has them, the C library's otherwise. (The driver's CHAR16 is char16_t, so
// a uint16_t left among the EDK2 types shows here.)
#if defined(NVME_RECORD_USE_EDK2_TYPES)
static_assert(NVME_RECORD_EDK2_TYPES == 1);
namespace expect {
using U8 = UINT8;
using U16 = UINT16;
using U32 = UINT32;
using Uintn = UINTN;
using Char8 = CHAR8;
using Char16 = CHAR16;
using Handle = EFI_HANDLE;
using Status = EFI_STATUS;
}  // namespace expect
#else
static_assert(NVME_RECORD_EDK2_TYPES == 0);
namespace expect {
using U8 = uint8_t;
using U16 = uint16_t;
using U32 = uint32_t;
using Uintn = uint64_t;
using Char8 = char;
using Char16 = uint16_t;
using Handle = void*;
using Status = uint64_t;
}  // namespace expect
#endif
#define FIELD_TYPE(Type, Field, Expected) \
  static_assert(std::is_same_v<decltype(Type::Field), Expected>, #Type "::" #Field)
FIELD_TYPE(C, Signature, expect::U8[4]);
FIELD_TYPE(C, PciIo, void*);
FIELD_TYPE(C, StorageSecurity, void*);
FIELD_TYPE(C, NvmePassThru, void*);
FIELD_TYPE(C, AdminCommandSupport, expect::U16);
FIELD_TYPE(C, Reserved1, expect::U8[24]);
FIELD_TYPE(C, ControllerNameTable, consumer::NVME_RECORD_NAME_ENTRY*);
FIELD_TYPE(C, NamespaceId, expect::U32);
FIELD_TYPE(C, Initialized, expect::U8);
FIELD_TYPE(C, ControllerHandle, expect::Handle);
FIELD_TYPE(C, ChildHandle, expect::Handle);
FIELD_TYPE(C, Reserved2, expect::U8[8]);
FIELD_TYPE(consumer::NVME_RECORD_NAME_ENTRY, Language, expect::Char8*);
FIELD_TYPE(consumer::NVME_RECORD_NAME_ENTRY, UnicodeString, expect::Char16*);
using ExpectedSlot = expect::Status(EFIAPI*)(C*, expect::Uintn);
static_assert(std::is_same_v<consumer::NVME_SERVICE_REGISTER_DEVICE, ExpectedSlot>);
static_assert(std::is_same_v<consumer::NVME_SERVICE_UNREGISTER_DEVICE, ExpectedSlot>);

constexpr UINT8 ConsumerSignature[4] = {NVME_DEVICE_RECORD_SIGNATURE_0, NVME_DEVICE_RECORD_SIGNATURE_1,
                                        NVME_DEVICE_RECORD_SIGNATURE_2, NVME_DEVICE_RECORD_SIGNATURE_3};
static_assert(ConsumerSignature[0] == NVME_DEVICE_RECORD_SIGNATURE[0] &&
              ConsumerSignature[1] == NVME_DEVICE_RECORD_SIGNATURE[1] &&
              ConsumerSignature[2] == NVME_DEVICE_RECORD_SIGNATURE[2] &&
              ConsumerSignature[3] == NVME_DEVICE_RECORD_SIGNATURE[3]);

#define SAME_GUID(Ours, Theirs) static_assert(GuidEquals(Ours, EFI_GUID Theirs))
SAME_GUID(NVME_DEVICE_RECORD_PROTOCOL_GUID, NVME_DEVICE_RECORD_PROTOCOL_GUID_INIT);
SAME_GUID(PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID, NVME_PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID_INIT);
SAME_GUID(SECURITY_DEVICE_SERVICE_PROTOCOL_GUID, NVME_SECURITY_DEVICE_SERVICE_PROTOCOL_GUID_INIT);
SAME_GUID(PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID, NVME_PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID_INIT);
SAME_GUID(SECURITY_SERVICE_CLAIM_PROTOCOL_GUID, NVME_SECURITY_SERVICE_CLAIM_PROTOCOL_GUID_INIT);
SAME_GUID(DEVICE_RECORD_READY_PROTOCOL_GUID, NVME_DEVICE_RECORD_READY_PROTOCOL_GUID_INIT);
SAME_GUID(PREREQUISITE_PROTOCOL_GUID, NVME_PREREQUISITE_PROTOCOL_GUID_INIT);
SAME_GUID(CONTROLLER_EXCLUSION_PROTOCOL_GUID, NVME_CONTROLLER_EXCLUSION_PROTOCOL_GUID_INIT);

#if defined(NVME_RECORD_USE_EDK2_TYPES)
// The GUID variables the DEC declares, as EDK2's AutoGen.c would define them.
static_assert(std::is_same_v<decltype(consumer::gNvmeDeviceRecordProtocolGuid), EFI_GUID>);
static_assert(std::is_same_v<decltype(consumer::gNvmeControllerExclusionProtocolGuid), EFI_GUID>);
#endif
