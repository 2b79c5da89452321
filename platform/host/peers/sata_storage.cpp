// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "peers/sata_storage.h"

#include <cstdio>
#include <cstdlib>

namespace peers {

namespace {

constexpr UINT16 kNoPortMultiplier = 0xFFFF;

[[noreturn]] void SetUpFailed(const char* What, EFI_STATUS Status) {
  std::fprintf(stderr, "SataStorage: %s failed (0x%llx)\n", What, static_cast<unsigned long long>(Status));
  std::abort();
}

EFI_STATUS EFIAPI ReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL*, UINT32, UINT64, UINT8, UINT16, UINTN, VOID*,
                              UINTN*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL*, UINT32, UINT64, UINT8, UINT16, UINTN, VOID*) {
  return EFI_UNSUPPORTED;
}

}  // namespace

SataStorage::SataStorage(EFI_BOOT_SERVICES* Bs, EFI_HANDLE Controller) : Bs_(Bs), Controller_(Controller) {
  LoadedImage_.Revision = 0x1000;
  LoadedImage_.ImageCodeType = EfiBootServicesCode;
  LoadedImage_.ImageDataType = EfiBootServicesData;
  EFI_STATUS Status =
      Bs_->InstallProtocolInterface(&Image_, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &LoadedImage_);
  if (EFI_ERROR(Status)) SetUpFailed("creating the image handle", Status);

  // Children extend the controller's own path, as a bus-specific driver does.
  VOID* Path = nullptr;
  Status = Bs_->HandleProtocol(Controller_, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path);
  if (EFI_ERROR(Status)) SetUpFailed("reading the controller's device path", Status);
  ControllerPrefix_ = WithoutEnd(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path));
}

SataChild& SataStorage::Create(DevicePathBytes Path, UINT16 Port, UINT32 Attributes) {
  auto Child = std::make_unique<SataChild>();
  Child->Port = Port;
  Child->Path = std::move(Path);
  Child->Security.ReceiveData = ReceiveData;
  Child->Security.SendData = SendData;
  EFI_STATUS Status =
      Bs_->InstallMultipleProtocolInterfaces(&Child->Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Child->Path.data(),
                                             &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID, &Child->Security, nullptr);
  if (EFI_ERROR(Status)) SetUpFailed("installing a child", Status);
  VOID* PciIo = nullptr;
  Status = Bs_->OpenProtocol(Controller_, &EFI_PCI_IO_PROTOCOL_GUID, &PciIo, Image_, Child->Handle, Attributes);
  if (EFI_ERROR(Status)) SetUpFailed("opening the controller's PCI I/O for a child", Status);
  Children_.push_back(std::move(Child));
  return *Children_.back();
}

SataChild& SataStorage::AddPortOpenedAs(UINT16 Port, UINT32 Attributes) {
  DevicePathBytes Path = ControllerPrefix_;
  AppendSata(Path, Port, kNoPortMultiplier, 0);
  AppendEnd(Path);
  return Create(std::move(Path), Port, Attributes);
}

SataChild& SataStorage::AddPort(UINT16 Port) { return AddPortOpenedAs(Port, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER); }

void SataStorage::AddPorts(const std::vector<UINT16>& Ports) {
  for (UINT16 Port : Ports) AddPort(Port);
}

SataChild& SataStorage::AddRawChild(DevicePathBytes Bytes, UINT16 Port) {
  return Create(std::move(Bytes), Port, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

const SataChild* SataStorage::ChildOf(const EFI_STORAGE_SECURITY_COMMAND_PROTOCOL* Security) const {
  for (const auto& Child : Children_) {
    if (&Child->Security == Security) return Child.get();
  }
  return nullptr;
}

const SataChild* SataStorage::ChildAtPort(UINT16 Port) const {
  for (const auto& Child : Children_) {
    if (Child->Port == Port) return Child.get();
  }
  return nullptr;
}

}  // namespace peers
