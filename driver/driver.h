// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's module state and binding operations, shared by driver/ and
// publish/.
#pragma once

#include "record/storage_services.h"
#include "uefi/boot_services.h"
#include "uefi/driver_binding.h"

extern EFI_SYSTEM_TABLE* DriverSystemTable;
extern EFI_BOOT_SERVICES* DriverBootServices;
extern EFI_DRIVER_BINDING_PROTOCOL DriverBindingInstance;

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE* ChildHandleBuffer);

// One unaligned 16-byte zero store (through __builtin_memcpy of a constant):
// a 91-byte record from pool has no alignment promised.
[[gnu::always_inline]] inline VOID StoreZero16(UINT8* At) {
  const UINT64 Zero[2] = {0, 0};
  __builtin_memcpy(At, Zero, sizeof(Zero));
}

// Clears exactly Length bytes at Buffer, which need not be aligned, and
// returns Buffer: 16 bytes a store from 16 bytes up (the last store may
// overlap the one before), byte by byte below.
VOID* ZeroFillOutOfLine(VOID* Buffer, UINTN Length);

// The same for 16 to 128 bytes, with no loop and no call: as many stores from
// the start as from the end, overlapping in the middle.
[[gnu::always_inline]] inline VOID* ZeroFillShort(VOID* Buffer, UINTN Length) {
  auto* Bytes = static_cast<UINT8*>(Buffer);
  UINT8* End = Bytes + Length;
  StoreZero16(Bytes);
  StoreZero16(End - 16);
  if (Length > 32) {
    StoreZero16(Bytes + 16);
    StoreZero16(End - 32);
  }
  if (Length > 64) {
    StoreZero16(Bytes + 32);
    StoreZero16(Bytes + 48);
    StoreZero16(End - 48);
    StoreZero16(End - 64);
  }
  return Buffer;
}

// ZeroFill: a length known at compile time from 16 to 128 bytes (the
// record's 91) is cleared in place; any other goes to the loop.
[[gnu::always_inline]] inline VOID* ZeroFill(VOID* Buffer, UINTN Length) {
  if (__builtin_constant_p(Length) && Length >= 16 && Length <= 128) {
    return ZeroFillShort(Buffer, Length);
  }
  return ZeroFillOutOfLine(Buffer, Length);
}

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
