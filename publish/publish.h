// SPDX-License-Identifier: BSD-2-Clause-Patent
// Namespace publishing: what Start (start.cpp) and Stop (stop.cpp) share
// besides the withdrawal (withdraw.h) and the calls in progress (calls.h).
#pragma once

#include "driver/driver.h"
#include "nvme/identify.h"
#include "publish/calls.h"
#include "record/device_record.h"

// A Start's call, with the controller's protocols that every record of this
// Start is published with.
struct PUBLICATION : CONTROLLER_CALL {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru;  // opened by driver in Start
  EFI_PCI_IO_PROTOCOL* PciIo;                    // the controller's, once found
  UINT32 IdentifySlack;  // bytes allocated beyond an identify buffer to meet the pass-thru's IoAlign
};

// Gives back Record's name table (Language, UnicodeString, the table) and
// Record itself. Only for a record that is no longer installed.
VOID FreeDeviceRecord(NVME_DEVICE_RECORD* Record);

// Takes the ready tag off Child if it carries one. EFI_SUCCESS once Child
// carries none; an error when the look-up cannot say (a warning counts as
// that) or the uninstall fails, and the tag may then still be there.
EFI_STATUS RemoveReadyTag(EFI_HANDLE Child);

// Sends Identify Controller (CNS 01h) for NamespaceId into the caller's
// zero-filled 4,096-byte Buffer and returns the pass-thru status unchanged.
// The pass-thru protocol may re-enter the firmware.
EFI_STATUS IdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru, UINT32 NamespaceId, VOID* Buffer);

// Builds the English model-name table from the Identify Controller data and
// stores it in Record once complete; an allocation failure leaves Record
// without one and is returned.
EFI_STATUS BuildControllerNameTable(NVME_DEVICE_RECORD* Record, const UINT8* IdentifyData);

// Finds, among the controller's by-child PCI I/O openers, the Storage
// Security Command interface whose SATA port matches the namespace, and
// stores it in Record->StorageSecurity (left null when none matches).
EFI_STATUS FindSecurityCommandInterface(EFI_HANDLE ControllerHandle, UINT32 NamespaceId, NVME_DEVICE_RECORD* Record);

// The SATA node of a device path, or null when the path ends (or is
// malformed) before one.
const SATA_DEVICE_PATH* FindSataNode(const EFI_DEVICE_PATH_PROTOCOL* Path);
