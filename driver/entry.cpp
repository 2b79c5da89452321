// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "driver/driver.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  DriverSystemTable = SystemTable;
  DriverBootServices = SystemTable->BootServices;

  // The entry points are stored here rather than in initialised data, so
  // the image holds no absolute address: it runs wherever it is loaded and
  // needs no base relocations.
  DriverBindingInstance.Supported = Supported;
  DriverBindingInstance.Start = Start;
  DriverBindingInstance.Stop = Stop;
  DriverBindingInstance.Version = 0x00000001;
  DriverBindingInstance.ImageHandle = ImageHandle;
  DriverBindingInstance.DriverBindingHandle = ImageHandle;

  // The handle argument already holds the image handle, so the binding lands
  // on the image handle and no new handle is created.
  return DriverBootServices->InstallMultipleProtocolInterfaces(
      &DriverBindingInstance.DriverBindingHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &DriverBindingInstance, nullptr);
}
