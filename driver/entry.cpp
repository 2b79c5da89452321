#include "driver/driver.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  DriverSystemTable = SystemTable;
  DriverBootServices = SystemTable->BootServices;

  DriverBindingInstance = DriverBindingTemplate;
  DriverBindingInstance.ImageHandle = ImageHandle;
  DriverBindingInstance.DriverBindingHandle = ImageHandle;

  // The handle argument already holds the image handle, so the binding lands
  // on the image handle and no new handle is created.
  return DriverBootServices->InstallMultipleProtocolInterfaces(&DriverBindingInstance.DriverBindingHandle,
                                                               &EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                                               &DriverBindingInstance, nullptr);
}
