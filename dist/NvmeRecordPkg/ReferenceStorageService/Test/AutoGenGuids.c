// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
 * What EDK2's AutoGen.c gives a module that lists NvmeRecordPkg's GUIDs
 * under [Protocols]: the g...Guid variables, with the DEC's values. Here
 * they are taken from the kit header's initialisers (check_kit.sh ties
 * those to the DEC), for the reference storage services' builds in the
 * tests.
 */
#include <Uefi.h>
#include <NvmeDeviceRecord.h>

EFI_GUID gNvmeDeviceRecordProtocolGuid = NVME_DEVICE_RECORD_PROTOCOL_GUID_INIT;
EFI_GUID gNvmeDeviceRecordReadyProtocolGuid = NVME_DEVICE_RECORD_READY_PROTOCOL_GUID_INIT;
EFI_GUID gNvmePassThruDeviceServiceProtocolGuid = NVME_PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID_INIT;
EFI_GUID gNvmeSecurityDeviceServiceProtocolGuid = NVME_SECURITY_DEVICE_SERVICE_PROTOCOL_GUID_INIT;
EFI_GUID gNvmePassThruServiceClaimProtocolGuid = NVME_PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID_INIT;
EFI_GUID gNvmeSecurityServiceClaimProtocolGuid = NVME_SECURITY_SERVICE_CLAIM_PROTOCOL_GUID_INIT;
EFI_GUID gNvmePrerequisiteProtocolGuid = NVME_PREREQUISITE_PROTOCOL_GUID_INIT;
EFI_GUID gNvmeControllerExclusionProtocolGuid = NVME_CONTROLLER_EXCLUSION_PROTOCOL_GUID_INIT;
