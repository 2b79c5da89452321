// SPDX-License-Identifier: BSD-2-Clause-Patent
// Taking published records back: what Stop and a failed Start share.
//
// Every function here calls out (the storage services, the firmware's
// uninstalls and their listeners) and so may re-enter Start or Stop. Each
// takes the caller's call in progress and leaves the rest of its work once
// TakenOver(Call) says a Stop gave up the controller.
#pragma once

#include "publish/publish.h"

// Withdraws the records on the Count handles at Children. Returns
// EFI_DEVICE_ERROR when a handle had no record of the driver's for
// ControllerHandle (the loop ends there if EndAtStranger, as Stop must leave
// the rest as the firmware named them) or a record could not be withdrawn.
EFI_STATUS WithdrawChildren(EFI_HANDLE ControllerHandle, const EFI_HANDLE* Children, UINTN Count, CONTROLLER_CALL& Call,
                            bool EndAtStranger);

// Withdraws every record the driver has on the controller, found through its
// by-child opens of the controller's PCI I/O: a failed Start's clean-up.
VOID WithdrawAllChildren(EFI_HANDLE ControllerHandle, CONTROLLER_CALL& Call);

// Whether none of the driver's records is a child of the controller now
// (true also when none was ever published).
bool NoChildrenLeft(EFI_HANDLE ControllerHandle);

// Finishes a record whose protocol Child's uninstall answered with
// UninstallStatus. Frees it (true) unless it is still installed there; a
// record that stays is made a child of the controller again (false), so a
// later Stop can retry, and the controller is bound again for it if a
// callout gave it up meanwhile.
bool ReleaseUnlessInstalled(EFI_STATUS UninstallStatus, EFI_HANDLE ControllerHandle, EFI_HANDLE Child,
                            NVME_DEVICE_RECORD* Record, const CONTROLLER_CALL& Call);
