// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "peers/nvme_host_driver.h"

#include <cstdio>
#include <cstdlib>

#include "firmware/firmware.h"

namespace peers {

namespace {
// Above the driver under test's Version 1, so a connect starts this driver
// first and the pass-thru protocol is there when the other driver is asked.
constexpr UINT32 kVersion = 0x10;
}  // namespace

NvmeHostDriver::NvmeHostDriver(EFI_BOOT_SERVICES* Bs, NvmeController& Controller)
    : Binding_{Supported, Start, Stop, kVersion, nullptr, nullptr}, Bs_(Bs), Controller_(Controller) {
  host::PeerCalls OwnCalls;
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status =
      Bs_->InstallProtocolInterface(&Image, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Binding_);
  Binding_.ImageHandle = Binding_.DriverBindingHandle = Image;
  if (EFI_ERROR(Status) || EFI_ERROR(OpenPciIo())) {
    std::fprintf(stderr, "NvmeHostDriver: set-up failed\n");
    std::abort();
  }
}

EFI_STATUS NvmeHostDriver::OpenPciIo() {
  VOID* PciIo = nullptr;
  return Bs_->OpenProtocol(Controller_.Handle(), &EFI_PCI_IO_PROTOCOL_GUID, &PciIo, Binding_.DriverBindingHandle,
                           Controller_.Handle(), EFI_OPEN_PROTOCOL_BY_DRIVER);
}

EFI_STATUS EFIAPI NvmeHostDriver::Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                            EFI_DEVICE_PATH_PROTOCOL*) {
  NvmeHostDriver& D = Of(This);
  host::PeerCalls OwnCalls;
  if (Controller != D.Controller_.Handle()) return EFI_UNSUPPORTED;
  EFI_STATUS Status = D.OpenPciIo();
  if (EFI_ERROR(Status)) return Status;
  (VOID) D.Bs_->CloseProtocol(Controller, &EFI_PCI_IO_PROTOCOL_GUID, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmeHostDriver::Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                        EFI_DEVICE_PATH_PROTOCOL*) {
  NvmeHostDriver& D = Of(This);
  host::PeerCalls OwnCalls;
  EFI_STATUS Status = D.OpenPciIo();
  if (EFI_ERROR(Status)) return Status;
  D.Controller_.RestoreProtocol();
  EFI_HANDLE Same = Controller;
  return D.Bs_->InstallProtocolInterface(&Same, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                         D.Controller_.PassThru());
}

EFI_STATUS EFIAPI NvmeHostDriver::Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  NvmeHostDriver& D = Of(This);
  host::PeerCalls OwnCalls;
  ++D.Stops_;
  // A refused uninstall (a consumer's Stop failed) leaves the protocol in
  // use: the driver then keeps it, and itself, running, as the driver model
  // asks. Freeing it anyway would leave every consumer calling into freed
  // memory, which no consumer could guard against.
  EFI_STATUS Status =
      D.Bs_->UninstallProtocolInterface(Controller, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, D.Controller_.PassThru());
  if (EFI_ERROR(Status)) return Status;
  D.Controller_.PoisonProtocol();
  (VOID) D.Bs_->CloseProtocol(Controller, &EFI_PCI_IO_PROTOCOL_GUID, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

}  // namespace peers
