// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_DRIVER_BINDING_PROTOCOL (UEFI standard, the UEFI Driver Model
// protocols).
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

#if NVMEREC_EDK2

extern "C" {
#include <Protocol/DriverBinding.h>
}
#include <stddef.h>  // offsetof, for the checks below
#undef EFI_DRIVER_BINDING_PROTOCOL_GUID
inline constexpr EFI_GUID& EFI_DRIVER_BINDING_PROTOCOL_GUID = gEfiDriverBindingProtocolGuid;

#else

inline constexpr EFI_GUID EFI_DRIVER_BINDING_PROTOCOL_GUID = {
    0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};

struct EFI_DRIVER_BINDING_PROTOCOL;

using EFI_DRIVER_BINDING_SUPPORTED = EFI_STATUS(EFIAPI*)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                                         EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
using EFI_DRIVER_BINDING_START = EFI_STATUS(EFIAPI*)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
using EFI_DRIVER_BINDING_STOP = EFI_STATUS(EFIAPI*)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                                    UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};

#endif  // NVMEREC_EDK2

// The layouts, checked in every build (in an EDK2 build, MdePkg's).
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40);
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);
