// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "driver/driver.h"

// All zero at load, the binding instance too, so the image carries no bytes
// for them (uninitialised data) and needs no constructors.
EFI_SYSTEM_TABLE* DriverSystemTable;
EFI_BOOT_SERVICES* DriverBootServices;

EFI_DRIVER_BINDING_PROTOCOL DriverBindingInstance;
