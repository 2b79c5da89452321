// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
 * ReferenceStorageService.h: a storage service that takes NvmeRecordDxe's
 * records, written to be copied. One source, two modules: the pass-thru
 * device service (ReferencePassThruService.inf) and the security device
 * service (ReferenceSecurityService.inf) differ only in the GUIDs they
 * install and in what they ask of a record.
 *
 * What a service must do, and this one does:
 *  - RegisterDevice: check the record (Kind 2, "$KOV", installed as the
 *    record protocol on the ChildHandle it names), install the service's
 *    claim marker on that ChildHandle, keep the record pointer, and return
 *    EFI_SUCCESS; any error is a refusal, and then nothing is installed;
 *  - UnregisterDevice: remove the claim marker and forget the record. The
 *    driver frees the record and its name table right after the call, so
 *    no pointer into them may be kept past it.
 * The record and the interfaces in it (PciIo, NvmePassThru, StorageSecurity)
 * are boot-services data: they are not used after ExitBootServices, and the
 * service registers nothing for it.
 */
#ifndef REFERENCE_STORAGE_SERVICE_H_
#define REFERENCE_STORAGE_SERVICE_H_

#include <Uefi.h>
#include <NvmeDeviceRecord.h>

/* "RSvH" in memory: a held-record entry that is live. */
#define REFERENCE_HELD_RECORD_SIGNATURE 0x48765352u

/*
 * One record the service holds. The entry is also the claim marker's
 * interface on the record's child handle, so the marker always points at
 * memory the service owns.
 */
typedef struct REFERENCE_HELD_RECORD REFERENCE_HELD_RECORD;
struct REFERENCE_HELD_RECORD {
  UINT32 Signature;
  REFERENCE_HELD_RECORD *Next;
  NVME_DEVICE_RECORD *Record; /* valid from RegisterDevice until UnregisterDevice */
  EFI_HANDLE ChildHandle;     /* where the claim marker is installed */
};

typedef struct {
  /* The interface installed under ServiceGuid: the two slots the driver calls. */
  NVME_STORAGE_DEVICE_SERVICE_PROTOCOL Protocol;
  EFI_GUID *ServiceGuid;
  EFI_GUID *ClaimGuid;
  /* The security device service is offered a record only together with
   * the namespace's Storage Security Command interface. */
  BOOLEAN NeedsStorageSecurity;
  EFI_BOOT_SERVICES *BootServices;
  EFI_HANDLE Handle;           /* the service's own handle */
  REFERENCE_HELD_RECORD *Held; /* the records taken and not yet given back */
  UINTN HeldCount;
} REFERENCE_STORAGE_SERVICE;

/* Installs Service->Protocol under Service->ServiceGuid on a new handle. */
EFI_STATUS ReferenceServiceInstall(IN OUT REFERENCE_STORAGE_SERVICE *Service, IN EFI_SYSTEM_TABLE *SystemTable);

/* The bodies of the two slots; each module's EFIAPI slot functions call them
 * with its own service (the slots carry no This pointer). */
EFI_STATUS ReferenceServiceRegister(IN OUT REFERENCE_STORAGE_SERVICE *Service, IN NVME_DEVICE_RECORD *Record,
                                    IN UINTN Kind);
EFI_STATUS ReferenceServiceUnregister(IN OUT REFERENCE_STORAGE_SERVICE *Service, IN NVME_DEVICE_RECORD *Record,
                                      IN UINTN Kind);

#endif /* REFERENCE_STORAGE_SERVICE_H_ */
