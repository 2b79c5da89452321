// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_DEVICE_PATH_PROTOCOL node headers and the nodes this project reads or
// builds (UEFI standard, the Device Path Protocol).
#pragma once

#include "uefi/base.h"

#if NVMEREC_EDK2

// The node header, the node types and SATA_DEVICE_PATH: MdePkg's
// Protocol/DevicePath.h, which Uefi.h includes.
extern "C" {
#include <Protocol/DevicePath.h>
}
#include <stddef.h>  // offsetof, for the checks below
// The project's name for the GUID names EDK2's variable (the INF's
// [Protocols] has AutoGen.c define it).
#undef EFI_DEVICE_PATH_PROTOCOL_GUID
inline constexpr EFI_GUID& EFI_DEVICE_PATH_PROTOCOL_GUID = gEfiDevicePathProtocolGuid;

#else

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// A node header. Length is the whole node's size in bytes, stored as two bytes
// because nodes are byte-packed and may sit at any address.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};

constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 HW_PCI_DP = 0x01;
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MSG_SATA_DP = 0x12;
constexpr UINT8 MSG_NVME_NAMESPACE_DP = 0x17;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// Messaging SATA node (type 3, subtype 0x12), 10 bytes.
struct __attribute__((packed)) SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};

#endif  // NVMEREC_EDK2

// The layouts, checked in every build (in an EDK2 build, MdePkg's).
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(sizeof(SATA_DEVICE_PATH) == 10);
static_assert(offsetof(SATA_DEVICE_PATH, HBAPortNumber) == 4);
static_assert(offsetof(SATA_DEVICE_PATH, PortMultiplierPortNumber) == 6);
static_assert(offsetof(SATA_DEVICE_PATH, Lun) == 8);

constexpr UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}

constexpr bool IsEndOfEntirePath(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
