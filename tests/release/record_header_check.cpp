// Compile-time proof that the consumers' C header (dist/) describes the same
// record, service slots and GUIDs as the driver's own definitions. Drift in
// either file breaks this translation unit.
#include "record/device_record.h"
#include "record/storage_services.h"

namespace consumer {
#include "NvmeDeviceRecord.h"
}

using Driver = NVME_DEVICE_RECORD;
using C = consumer::NVME_DEVICE_RECORD;

static_assert(sizeof(Driver) == sizeof(C));
#define SAME_FIELD(Field)                                           \
  static_assert(offsetof(Driver, Field) == offsetof(C, Field));     \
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
