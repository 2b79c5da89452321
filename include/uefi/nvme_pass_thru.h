// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL and its command structures (UEFI
// standard, the NVM Express Pass Through Protocol).
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

#if NVMEREC_EDK2

extern "C" {
#include <Protocol/NvmExpressPassthru.h>
}
#include <stddef.h>  // offsetof, for the checks below
#undef EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID
inline constexpr EFI_GUID& EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID = gEfiNvmExpressPassThruProtocolGuid;

// Command dword 0 as MdePkg declares it: Opcode and FusedOperation bit
// fields.
constexpr NVME_CDW0 NvmeCommandDword0(UINT8 Opcode, UINT8 FusedOperation) {
  NVME_CDW0 Cdw0{};
  Cdw0.Opcode = Opcode;
  Cdw0.FusedOperation = FusedOperation & 0x3u;
  return Cdw0;
}

#else

inline constexpr EFI_GUID EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID = {
    0x52C78312, 0x8EDC, 0x4233, {0x98, 0xF2, 0x1A, 0x1A, 0xA5, 0xE3, 0x88, 0xA5}};

// Mode attributes.
constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL = 0x0001;
constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL = 0x0002;
constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_NONBLOCKIO = 0x0004;
constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM = 0x0008;

struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
  UINT32 Attributes;
  UINT32 IoAlign;
  UINT32 NvmeVersion;
};

// Command dword 0: opcode in bits 0-7, fused operation in bits 8-9.
struct NVME_CDW0 {
  UINT32 Value;
};
constexpr UINT32 NvmeCdw0(UINT8 Opcode, UINT8 FusedOperation) {
  return static_cast<UINT32>(Opcode) | (static_cast<UINT32>(FusedOperation & 0x3) << 8);
}
// The same as the structure, as every build can store it (an EDK2 build
// has its own NVME_CDW0, with bit fields and no Value).
constexpr NVME_CDW0 NvmeCommandDword0(UINT8 Opcode, UINT8 FusedOperation) {
  return NVME_CDW0{NvmeCdw0(Opcode, FusedOperation)};
}

// Which command dwords of EFI_NVM_EXPRESS_COMMAND the host controller driver
// copies into the submission queue entry.
constexpr UINT8 CDW2_VALID = 0x01;
constexpr UINT8 CDW3_VALID = 0x02;
constexpr UINT8 CDW10_VALID = 0x04;
constexpr UINT8 CDW11_VALID = 0x08;
constexpr UINT8 CDW12_VALID = 0x10;
constexpr UINT8 CDW13_VALID = 0x20;
constexpr UINT8 CDW14_VALID = 0x40;
constexpr UINT8 CDW15_VALID = 0x80;

struct EFI_NVM_EXPRESS_COMMAND {
  NVME_CDW0 Cdw0;
  UINT8 Flags;
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
};

struct EFI_NVM_EXPRESS_COMPLETION {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  UINT32 DW3;
};

constexpr UINT8 NVME_ADMIN_QUEUE = 0x00;
constexpr UINT8 NVME_IO_QUEUE = 0x01;

struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
  UINT64 CommandTimeout;  // in 100 ns units; 0 waits forever
  VOID* TransferBuffer;
  UINT32 TransferLength;
  VOID* MetadataBuffer;
  UINT32 MetadataLength;
  UINT8 QueueType;
  EFI_NVM_EXPRESS_COMMAND* NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION* NvmeCompletion;
};

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;

using EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU = EFI_STATUS(EFIAPI*)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This,
                                                               UINT32 NamespaceId,
                                                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet,
                                                               EFI_EVENT Event);
using EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE = EFI_STATUS(EFIAPI*)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This,
                                                                         UINT32* NamespaceId);
using EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH = EFI_STATUS(EFIAPI*)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This,
                                                                        UINT32 NamespaceId,
                                                                        EFI_DEVICE_PATH_PROTOCOL** DevicePath);
using EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE = EFI_STATUS(EFIAPI*)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This,
                                                                    EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                                    UINT32* NamespaceId);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE* Mode;
  EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU PassThru;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE GetNextNamespace;
  EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE GetNamespace;
};

#endif  // NVMEREC_EDK2

// The layouts, checked in every build (in an EDK2 build, MdePkg's).
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_MODE) == 12);
static_assert(sizeof(EFI_NVM_EXPRESS_COMMAND) == 44);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Flags) == 4);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Nsid) == 8);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw10) == 20);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw15) == 40);
static_assert(sizeof(EFI_NVM_EXPRESS_COMPLETION) == 16);
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET) == 56);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, TransferBuffer) == 8);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, TransferLength) == 16);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, MetadataBuffer) == 24);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, MetadataLength) == 32);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, QueueType) == 36);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCmd) == 40);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCompletion) == 48);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, PassThru) == 8);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, GetNextNamespace) == 16);
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL) == 40);
