// SPDX-License-Identifier: BSD-2-Clause-Patent
// Device-path byte strings as the bus and storage drivers build them: nodes
// are byte-packed, so paths are kept as byte vectors and handed out by
// pointer to their first byte.
#pragma once

#include <vector>

#include "uefi/device_path.h"

namespace peers {

using DevicePathBytes = std::vector<UINT8>;

// Appends one node: Type, SubType, the 16-bit Length of header plus Payload,
// then Payload.
void AppendNode(DevicePathBytes& Path, UINT8 Type, UINT8 SubType, const std::vector<UINT8>& Payload);
// Appends a node header with any Length at all (for malformed nodes) and the
// given bytes after it.
void AppendRawNode(DevicePathBytes& Path, UINT8 Type, UINT8 SubType, UINT16 Length, const std::vector<UINT8>& Bytes);
void AppendEnd(DevicePathBytes& Path);

// PciRoot(Uid)/Pci(Device,Function): an ACPI PNP0A03 node and a PCI node.
DevicePathBytes PciControllerPath(UINT32 RootUid, UINT8 Device, UINT8 Function);

// The nodes of Path before its end-of-entire-path node, walked by each node's
// Length (the path is one we trust: built by a bus driver).
DevicePathBytes WithoutEnd(const EFI_DEVICE_PATH_PROTOCOL* Path);

// Sata(HBAPortNumber, PortMultiplierPortNumber, Lun), 10 bytes.
void AppendSata(DevicePathBytes& Path, UINT16 HbaPort, UINT16 PortMultiplierPort, UINT16 Lun);

}  // namespace peers
