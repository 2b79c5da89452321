// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
 * ReferenceStorageService.c: the storage-service side of NvmeRecordDxe's
 * record contract (see ReferenceStorageService.h). Uses the boot services
 * only; no library beyond the UEFI driver entry point.
 */
#include "ReferenceStorageService.h"

/*
 * A record worth taking: the Kind the driver passes, the "$KOV" signature,
 * Initialized set, and installed as the record protocol on the child handle
 * it names (so it is the driver's, not a copy). Fields are read through the
 * packed structure, never through a pointer to a member.
 */
STATIC BOOLEAN RecordIsSound(IN REFERENCE_STORAGE_SERVICE *Service, IN NVME_DEVICE_RECORD *Record, IN UINTN Kind) {
  EFI_HANDLE Child;
  VOID *Installed;

  if (Record == NULL || Kind != NVME_RECORD_KIND) {
    return FALSE;
  }
  if (Record->Signature[0] != NVME_DEVICE_RECORD_SIGNATURE_0 ||
      Record->Signature[1] != NVME_DEVICE_RECORD_SIGNATURE_1 ||
      Record->Signature[2] != NVME_DEVICE_RECORD_SIGNATURE_2 ||
      Record->Signature[3] != NVME_DEVICE_RECORD_SIGNATURE_3 || Record->Initialized != 1) {
    return FALSE;
  }
  Child = Record->ChildHandle;
  Installed = NULL;
  if (Child == NULL ||
      EFI_ERROR(Service->BootServices->HandleProtocol(Child, &gNvmeDeviceRecordProtocolGuid, &Installed)) ||
      Installed != (VOID *)Record) {
    return FALSE;
  }
  return TRUE;
}

/* The link that points at Record's entry, or NULL when it is not held. */
STATIC REFERENCE_HELD_RECORD **FindHeld(IN REFERENCE_STORAGE_SERVICE *Service, IN NVME_DEVICE_RECORD *Record) {
  REFERENCE_HELD_RECORD **Link;

  for (Link = &Service->Held; *Link != NULL; Link = &(*Link)->Next) {
    if ((*Link)->Record == Record) {
      return Link;
    }
  }
  return NULL;
}

EFI_STATUS ReferenceServiceRegister(IN OUT REFERENCE_STORAGE_SERVICE *Service, IN NVME_DEVICE_RECORD *Record,
                                    IN UINTN Kind) {
  REFERENCE_HELD_RECORD *Entry;
  EFI_HANDLE Child;
  EFI_STATUS Status;

  if (!RecordIsSound(Service, Record, Kind)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Service->NeedsStorageSecurity && Record->StorageSecurity == NULL) {
    return EFI_UNSUPPORTED;
  }
  if (FindHeld(Service, Record) != NULL) {
    return EFI_ALREADY_STARTED;
  }

  Entry = NULL;
  Status = Service->BootServices->AllocatePool(EfiBootServicesData, sizeof(*Entry), (VOID **)&Entry);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Child = Record->ChildHandle;
  Entry->Signature = REFERENCE_HELD_RECORD_SIGNATURE;
  Entry->Record = Record;
  Entry->ChildHandle = Child;
  Entry->Next = Service->Held;

  /* Without its claim marker the driver would never give the record back
   * (it asks only the service whose marker is on the child), so no marker,
   * no record. The install also fails when the marker is there already. */
  Status = Service->BootServices->InstallProtocolInterface(&Child, Service->ClaimGuid, EFI_NATIVE_INTERFACE, Entry);
  if (EFI_ERROR(Status)) {
    Entry->Signature = 0;
    (VOID) Service->BootServices->FreePool(Entry);
    return Status;
  }
  Service->Held = Entry;
  Service->HeldCount++;
  return EFI_SUCCESS;
}

EFI_STATUS ReferenceServiceUnregister(IN OUT REFERENCE_STORAGE_SERVICE *Service, IN NVME_DEVICE_RECORD *Record,
                                      IN UINTN Kind) {
  REFERENCE_HELD_RECORD **Link;
  REFERENCE_HELD_RECORD *Entry;
  EFI_STATUS Status;

  if (Record == NULL || Kind != NVME_RECORD_KIND) {
    return EFI_INVALID_PARAMETER;
  }
  Link = FindHeld(Service, Record);
  if (Link == NULL) {
    return EFI_NOT_FOUND;
  }
  Entry = *Link;
  *Link = Entry->Next;
  Service->HeldCount--;
  /* The driver frees the record after this call whatever it returns: the
   * record is forgotten now, before anything can fail. */
  Entry->Record = NULL;
  Entry->Next = NULL;

  Status = Service->BootServices->UninstallProtocolInterface(Entry->ChildHandle, Service->ClaimGuid, Entry);
  if (EFI_ERROR(Status)) {
    /* The marker is still installed with Entry as its interface: keep that
     * memory alive rather than leave an interface pointing at freed pool. */
    return Status;
  }
  Entry->Signature = 0;
  (VOID) Service->BootServices->FreePool(Entry);
  return EFI_SUCCESS;
}

EFI_STATUS ReferenceServiceInstall(IN OUT REFERENCE_STORAGE_SERVICE *Service, IN EFI_SYSTEM_TABLE *SystemTable) {
  Service->BootServices = SystemTable->BootServices;
  Service->Held = NULL;
  Service->HeldCount = 0;
  Service->Handle = NULL;
  /* An error here fails the entry point, and the image is unloaded. */
  return Service->BootServices->InstallProtocolInterface(&Service->Handle, Service->ServiceGuid, EFI_NATIVE_INTERFACE,
                                                         &Service->Protocol);
}
