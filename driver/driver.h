// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's module state, its binding operations, and the small helpers
// that driver/ and publish/ share: the driver's opens and a clear.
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

// Clears Length bytes at Buffer (any alignment) and returns Buffer. No
// boot-service call: Start clears an identify buffer and a record per
// namespace.
VOID* ZeroFill(VOID* Buffer, UINTN Length);

// The driver's opens and closes, with the driver's binding handle as the
// agent (the firmware hands Supported, Start and Stop that binding as This).
//
// OpenProtocol of Protocol on Handle for ControllerHandle with Attributes.
EFI_STATUS OpenForDriver(EFI_HANDLE Handle, const EFI_GUID& Protocol, VOID** Interface, EFI_HANDLE ControllerHandle,
                         UINT32 Attributes);
// The same with EFI_OPEN_PROTOCOL_TEST_PROTOCOL: whether Handle carries Protocol.
EFI_STATUS TestProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol, EFI_HANDLE ControllerHandle);
// CloseProtocol of Protocol on Handle, opened for ControllerHandle.
EFI_STATUS CloseForDriver(EFI_HANDLE Handle, const EFI_GUID& Protocol, EFI_HANDLE ControllerHandle);

// Holds the TPL at TPL_CALLBACK for the life of the scope and restores the
// caller's on the way out. Start and Stop run under one from entry to
// return: the firmware runs a signalled TPL_CALLBACK notify (a timer's, a
// protocol listener's) whenever the TPL drops below TPL_CALLBACK, also
// between two instructions of code at TPL_APPLICATION, and such a notify may
// connect or disconnect the controller. Held off, those notifies run once
// Start or Stop has returned, and only what the driver calls out to can
// re-enter it.
class CallbackTplScope {
 public:
  CallbackTplScope() : Caller(DriverBootServices->RaiseTPL(TPL_CALLBACK)) {}
  ~CallbackTplScope() { DriverBootServices->RestoreTPL(Caller); }
  CallbackTplScope(const CallbackTplScope&) = delete;
  CallbackTplScope& operator=(const CallbackTplScope&) = delete;

 private:
  EFI_TPL Caller;
};
