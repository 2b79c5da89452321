// The driver's module state and binding operations, shared by driver/ and
// publish/.
#pragma once

#include "record/storage_services.h"
#include "uefi/boot_services.h"
#include "uefi/driver_binding.h"

extern EFI_SYSTEM_TABLE* DriverSystemTable;
extern EFI_BOOT_SERVICES* DriverBootServices;
extern STORAGE_DEVICE_SERVICE_PROTOCOL* CachedPassThruService;
extern STORAGE_DEVICE_SERVICE_PROTOCOL* CachedSecurityService;
extern EFI_DRIVER_BINDING_PROTOCOL DriverBindingInstance;

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE* ChildHandleBuffer);

// Clears exactly Length bytes at Buffer, which need not be aligned, and
// returns Buffer: 16 bytes a store from 16 bytes up (the last store may
// overlap the one before), byte by byte below.
VOID* ZeroFill(VOID* Buffer, UINTN Length);

// The driver's opens and closes. The firmware hands Supported, Start and Stop
// the driver's one binding instance as This, so each names
// DriverBindingInstance.DriverBindingHandle as the agent, as This would.
//
// OpenProtocol of Protocol on Handle for ControllerHandle with Attributes.
EFI_STATUS OpenForDriver(EFI_HANDLE Handle, const EFI_GUID& Protocol, VOID** Interface, EFI_HANDLE ControllerHandle,
                         UINT32 Attributes);
// The same, EFI_OPEN_PROTOCOL_TEST_PROTOCOL: whether Handle carries Protocol.
EFI_STATUS TestProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol, EFI_HANDLE ControllerHandle);
// CloseProtocol of Protocol on Handle, opened for ControllerHandle.
EFI_STATUS CloseForDriver(EFI_HANDLE Handle, const EFI_GUID& Protocol, EFI_HANDLE ControllerHandle);

// The same three inline, through Bs (DriverBootServices, which a caller may
// keep in a register): for the per-namespace and per-child paths, where a
// call of the driver's own costs more than the open's own set-up.
[[gnu::always_inline]] inline EFI_STATUS OpenForDriverVia(EFI_BOOT_SERVICES* Bs, EFI_HANDLE Handle,
                                                          const EFI_GUID& Protocol, VOID** Interface,
                                                          EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  return Bs->OpenProtocol(Handle, &Protocol, Interface, DriverBindingInstance.DriverBindingHandle, ControllerHandle,
                          Attributes);
}
[[gnu::always_inline]] inline EFI_STATUS TestProtocolVia(EFI_BOOT_SERVICES* Bs, EFI_HANDLE Handle,
                                                         const EFI_GUID& Protocol, EFI_HANDLE ControllerHandle) {
  return OpenForDriverVia(Bs, Handle, Protocol, nullptr, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}
[[gnu::always_inline]] inline EFI_STATUS CloseForDriverVia(EFI_BOOT_SERVICES* Bs, EFI_HANDLE Handle,
                                                           const EFI_GUID& Protocol, EFI_HANDLE ControllerHandle) {
  return Bs->CloseProtocol(Handle, &Protocol, DriverBindingInstance.DriverBindingHandle, ControllerHandle);
}
