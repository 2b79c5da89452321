// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "peers/device_path_nodes.h"

namespace peers {

namespace {

void PutLe16(std::vector<UINT8>& Bytes, UINT16 Value) {
  Bytes.push_back(static_cast<UINT8>(Value));
  Bytes.push_back(static_cast<UINT8>(Value >> 8));
}

void PutLe32(std::vector<UINT8>& Bytes, UINT32 Value) {
  for (int I = 0; I < 4; ++I) {
    Bytes.push_back(static_cast<UINT8>(Value >> (8 * I)));
  }
}

// EISA ID of PNP0A03 (PCI host bridge) as ACPI device-path nodes carry it.
constexpr UINT32 kPciRootHid = 0x0A0341D0;
constexpr UINT8 kAcpiDp = 0x01;

}  // namespace

void AppendRawNode(DevicePathBytes& Path, UINT8 Type, UINT8 SubType, UINT16 Length, const std::vector<UINT8>& Bytes) {
  Path.push_back(Type);
  Path.push_back(SubType);
  PutLe16(Path, Length);
  Path.insert(Path.end(), Bytes.begin(), Bytes.end());
}

void AppendNode(DevicePathBytes& Path, UINT8 Type, UINT8 SubType, const std::vector<UINT8>& Payload) {
  AppendRawNode(Path, Type, SubType, static_cast<UINT16>(sizeof(EFI_DEVICE_PATH_PROTOCOL) + Payload.size()), Payload);
}

void AppendEnd(DevicePathBytes& Path) { AppendNode(Path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

DevicePathBytes PciControllerPath(UINT32 RootUid, UINT8 Device, UINT8 Function) {
  DevicePathBytes Path;
  std::vector<UINT8> Acpi;
  PutLe32(Acpi, kPciRootHid);
  PutLe32(Acpi, RootUid);
  AppendNode(Path, ACPI_DEVICE_PATH, kAcpiDp, Acpi);
  // The PCI node holds the function number first, then the device number.
  AppendNode(Path, HARDWARE_DEVICE_PATH, HW_PCI_DP, {Function, Device});
  AppendEnd(Path);
  return Path;
}

DevicePathBytes WithoutEnd(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  const auto* Start = reinterpret_cast<const UINT8*>(Path);
  const UINT8* Node = Start;
  while (!IsEndOfEntirePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node))) {
    Node += DevicePathNodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node));
  }
  return DevicePathBytes(Start, Node);
}

void AppendSata(DevicePathBytes& Path, UINT16 HbaPort, UINT16 PortMultiplierPort, UINT16 Lun) {
  std::vector<UINT8> Payload;
  PutLe16(Payload, HbaPort);
  PutLe16(Payload, PortMultiplierPort);
  PutLe16(Payload, Lun);
  AppendNode(Path, MESSAGING_DEVICE_PATH, MSG_SATA_DP, Payload);
}

}  // namespace peers
