// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "driver/driver.h"

EFI_STATUS OpenForDriver(EFI_HANDLE Handle, const EFI_GUID& Protocol, VOID** Interface, EFI_HANDLE ControllerHandle,
                         UINT32 Attributes) {
  return DriverBootServices->OpenProtocol(Handle, InPointer(Protocol), Interface,
                                          DriverBindingInstance.DriverBindingHandle, ControllerHandle, Attributes);
}

EFI_STATUS TestProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol, EFI_HANDLE ControllerHandle) {
  return OpenForDriver(Handle, Protocol, nullptr, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS CloseForDriver(EFI_HANDLE Handle, const EFI_GUID& Protocol, EFI_HANDLE ControllerHandle) {
  return DriverBootServices->CloseProtocol(Handle, InPointer(Protocol), DriverBindingInstance.DriverBindingHandle,
                                           ControllerHandle);
}
