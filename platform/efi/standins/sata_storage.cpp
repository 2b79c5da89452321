// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stand-in for a storage driver that shares the NVMe controller's PCI
// function: for each HBA port named in the load option "ports=1,4" it gives
// every NVMe controller a child whose device path is the controller's path,
// a SATA node for that port and the end node, carrying the Storage Security
// Command protocol. Each child opens the controller's PCI I/O by child
// controller, as a bus driver's children do; the pass-thru protocol is never
// opened by driver, so the record driver can still bind.
#include "platform/efi/lib/standin_service.h"
#include "platform/efi/lib/support.h"

namespace {

constexpr UINTN kMaxPorts = 16;
// SATA node fields for a device attached directly to the HBA port.
constexpr UINT16 kNoPortMultiplier = 0xFFFF;

EFI_STATUS EFIAPI ReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL*, UINT32, UINT64, UINT8, UINT16, UINTN, VOID*,
                              UINTN*) {
  return EFI_UNSUPPORTED;  // no security protocol behind the stand-in
}

EFI_STATUS EFIAPI SendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL*, UINT32, UINT64, UINT8, UINT16, UINTN, VOID*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS AllocateZeroed(UINTN Size, VOID*& Buffer) {
  EFI_STATUS Status = SupportBootServices->AllocatePool(EfiBootServicesData, Size, &Buffer);
  if (!EFI_ERROR(Status)) {
    SupportBootServices->SetMem(Buffer, Size, 0);
  }
  return Status;
}

// Controller path (without its end node) + SATA(Port, 0xFFFF, 0) + end.
EFI_STATUS BuildChildPath(const EFI_DEVICE_PATH_PROTOCOL* ControllerPath, UINT16 Port,
                          EFI_DEVICE_PATH_PROTOCOL*& ChildPath) {
  UINTN ControllerSize = DevicePathSize(ControllerPath);
  if (ControllerSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN PrefixSize = ControllerSize - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  VOID* Buffer = nullptr;
  EFI_STATUS Status = AllocateZeroed(PrefixSize + sizeof(SATA_DEVICE_PATH) + sizeof(EFI_DEVICE_PATH_PROTOCOL), Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto* Bytes = static_cast<UINT8*>(Buffer);
  SupportBootServices->CopyMem(Bytes, ControllerPath, PrefixSize);

  SATA_DEVICE_PATH Sata;
  Sata.Header.Type = MESSAGING_DEVICE_PATH;
  Sata.Header.SubType = MSG_SATA_DP;
  Sata.Header.Length[0] = sizeof(SATA_DEVICE_PATH);
  Sata.Header.Length[1] = 0;
  Sata.HBAPortNumber = Port;
  Sata.PortMultiplierPortNumber = kNoPortMultiplier;
  Sata.Lun = 0;
  SupportBootServices->CopyMem(Bytes + PrefixSize, &Sata, sizeof(Sata));

  auto* End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Bytes + PrefixSize + sizeof(SATA_DEVICE_PATH));
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End->Length[0] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  End->Length[1] = 0;
  ChildPath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS CreateSataChild(EFI_HANDLE Controller, UINT16 Port) {
  VOID* ControllerPath = nullptr;
  VOID* PciIo = nullptr;
  EFI_STATUS Status = SupportBootServices->HandleProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &ControllerPath);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = SupportBootServices->HandleProtocol(Controller, &EFI_PCI_IO_PROTOCOL_GUID, &PciIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_DEVICE_PATH_PROTOCOL* ChildPath = nullptr;
  Status = BuildChildPath(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(ControllerPath), Port, ChildPath);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID* Buffer = nullptr;
  Status = AllocateZeroed(sizeof(STANDIN_SECURITY_COMMAND), Buffer);
  if (EFI_ERROR(Status)) {
    (VOID) SupportBootServices->FreePool(ChildPath);
    return Status;
  }
  auto* Security = static_cast<STANDIN_SECURITY_COMMAND*>(Buffer);
  Security->Protocol.ReceiveData = ReceiveData;
  Security->Protocol.SendData = SendData;
  Security->HbaPort = Port;

  EFI_HANDLE Child = nullptr;
  Status = SupportBootServices->InstallMultipleProtocolInterfaces(&Child, &EFI_DEVICE_PATH_PROTOCOL_GUID, ChildPath,
                                                                  &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID,
                                                                  &Security->Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    (VOID) SupportBootServices->FreePool(Security);
    (VOID) SupportBootServices->FreePool(ChildPath);
    return Status;
  }
  Status = SupportBootServices->OpenProtocol(Controller, &EFI_PCI_IO_PROTOCOL_GUID, &PciIo, SupportImageHandle, Child,
                                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  TextLine()
      .Str("STANDIN sata controller=")
      .Ptr(Controller)
      .Str(" port=")
      .Dec(Port)
      .Str(" child=")
      .Ptr(Child)
      .Str(" ssc=")
      .Ptr(&Security->Protocol)
      .Str(" status=")
      .Status(Status)
      .Emit();
  // A child that is not a child of the controller would be invisible to the
  // record driver's scan; it stays installed all the same, as a broken bus
  // driver's would.
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandinEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SupportInit(ImageHandle, SystemTable);
  LoadOptions Options;
  (VOID) ReadLoadOptions(Options);
  UINT64 Ports[kMaxPorts];
  UINTN PortCount = ParseNumberList(Options.Value("ports"), Ports, kMaxPorts);

  return ForEachHandleWith(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, [&](EFI_HANDLE Controller) {
    for (UINTN P = 0; P < PortCount; ++P) {
      (VOID) CreateSataChild(Controller, static_cast<UINT16>(Ports[P]));  // reported per child above
    }
  });
}
