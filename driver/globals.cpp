#include "driver/driver.h"

// All zero at load; the binding instance is constant-initialised, so the image
// needs no constructors, only base relocations for its function pointers.
EFI_SYSTEM_TABLE* DriverSystemTable;
EFI_BOOT_SERVICES* DriverBootServices;
// Located by Start on first need and kept for the life of the image.
STORAGE_DEVICE_SERVICE_PROTOCOL* CachedPassThruService;
STORAGE_DEVICE_SERVICE_PROTOCOL* CachedSecurityService;

EFI_DRIVER_BINDING_PROTOCOL DriverBindingInstance = {
    Supported, Start, Stop, 0x00000001, nullptr, nullptr,
};
