// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "publish/publish.h"

namespace {

constexpr UINT16 kNodeHeaderLength = sizeof(EFI_DEVICE_PATH_PROTOCOL);

bool IsSataNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_SATA_DP;
}

// Bit length of the HBA port number: 0 for 0, 1 for 1, 2 for 2-3, ... 16.
// The storage driver numbers its ports so that this equals the namespace ID.
UINT32 PortBitLength(UINT16 Port) {
  UINT32 Bits = 0;
  for (UINT32 Rest = Port; Rest != 0; Rest >>= 1) {
    ++Bits;
  }
  return Bits;
}

}  // namespace

const SATA_DEVICE_PATH* FindSataNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  // End-of-instance nodes are stepped over like any other node. A node shorter
  // than its own header cannot be stepped over and ends the walk, so another
  // driver's malformed path can never make this loop forever.
  while (!IsEndOfEntirePath(Node)) {
    UINT16 Length = DevicePathNodeLength(Node);
    if (IsSataNode(Node)) {
      // A SATA node too short to hold its port number is malformed: reading
      // HBAPortNumber would run past the node.
      return Length >= sizeof(SATA_DEVICE_PATH) ? reinterpret_cast<const SATA_DEVICE_PATH*>(Node) : nullptr;
    }
    if (Length < kNodeHeaderLength) {
      return nullptr;
    }
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + Length);
  }
  return nullptr;
}

EFI_STATUS FindSecurityCommandInterface(EFI_HANDLE ControllerHandle, UINT32 NamespaceId, NVME_DEVICE_RECORD* Record) {
  EFI_BOOT_SERVICES* Bs = DriverBootServices;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries;
  UINTN Count;
  EFI_STATUS Status = Bs->OpenProtocolInformation(ControllerHandle, &EFI_PCI_IO_PROTOCOL_GUID, &Entries, &Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Every by-child opener of the controller's PCI I/O is a child of some
  // driver on this PCI function; the storage driver's children carry a SATA
  // node. Our own children have no device path and drop out here.
  for (UINTN I = 0; I < Count; ++I) {
    if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) {
      continue;
    }
    EFI_HANDLE Child = Entries[I].ControllerHandle;
    VOID* Path;
    if (EFI_ERROR(Bs->HandleProtocol(Child, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path))) {
      continue;
    }
    const SATA_DEVICE_PATH* Sata = FindSataNode(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path));
    if (Sata == nullptr || PortBitLength(Sata->HBAPortNumber) != NamespaceId) {
      continue;
    }
    // StorageSecurity sits at an unaligned offset in the packed record, so the
    // interface is fetched into an aligned local and stored afterwards.
    VOID* Interface;
    if (!EFI_ERROR(Bs->HandleProtocol(Child, &EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID, &Interface))) {
      Record->StorageSecurity = static_cast<EFI_STORAGE_SECURITY_COMMAND_PROTOCOL*>(Interface);
      break;
    }
  }

  (VOID) Bs->FreePool(Entries);
  // Found or not: the caller tests StorageSecurity.
  return EFI_SUCCESS;
}
