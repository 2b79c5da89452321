// SPDX-License-Identifier: BSD-2-Clause-Patent
// NVM Express admin command Identify (opcode 06h) and the fields of the
// Identify Controller data structure (CNS 01h) that this project reads
// (NVM Express Base Specification, Figure "Identify - Identify Controller
// Data Structure").
#pragma once

#include "uefi/base.h"

constexpr UINT8 NVME_ADMIN_IDENTIFY_OPCODE = 0x06;
constexpr UINT32 NVME_IDENTIFY_CNS_NAMESPACE = 0x00;
constexpr UINT32 NVME_IDENTIFY_CNS_CONTROLLER = 0x01;
constexpr UINT32 NVME_IDENTIFY_CNS_ACTIVE_NAMESPACE_LIST = 0x02;

constexpr UINTN NVME_IDENTIFY_DATA_SIZE = 4096;

// Byte offsets into the Identify Controller data.
constexpr UINTN NVME_IDCTRL_VID_OFFSET = 0;  // PCI vendor ID, 2 bytes
constexpr UINTN NVME_IDCTRL_SN_OFFSET = 4;   // serial number, 20 ASCII
constexpr UINTN NVME_IDCTRL_SN_LENGTH = 20;
constexpr UINTN NVME_IDCTRL_MN_OFFSET = 24;  // model number, 40 ASCII, space padded
constexpr UINTN NVME_IDCTRL_MN_LENGTH = 40;
constexpr UINTN NVME_IDCTRL_FR_OFFSET = 64;  // firmware revision, 8 ASCII
constexpr UINTN NVME_IDCTRL_FR_LENGTH = 8;
constexpr UINTN NVME_IDCTRL_OACS_OFFSET = 256;  // optional admin command support, 2 bytes LE
constexpr UINTN NVME_IDCTRL_NN_OFFSET = 516;    // number of namespaces, 4 bytes LE

// OACS bits.
constexpr UINT16 NVME_OACS_SECURITY_SEND_RECEIVE = 1u << 0;
constexpr UINT16 NVME_OACS_FORMAT_NVM = 1u << 1;
constexpr UINT16 NVME_OACS_FIRMWARE_COMMIT_DOWNLOAD = 1u << 2;
constexpr UINT16 NVME_OACS_NAMESPACE_MANAGEMENT = 1u << 3;
constexpr UINT16 NVME_OACS_DEVICE_SELF_TEST = 1u << 4;
constexpr UINT16 NVME_OACS_DIRECTIVES = 1u << 5;
constexpr UINT16 NVME_OACS_NVME_MI_SEND_RECEIVE = 1u << 6;
constexpr UINT16 NVME_OACS_VIRTUALIZATION_MANAGEMENT = 1u << 7;
constexpr UINT16 NVME_OACS_DOORBELL_BUFFER_CONFIG = 1u << 8;
constexpr UINT16 NVME_OACS_GET_LBA_STATUS = 1u << 9;
constexpr UINT16 NVME_OACS_COMMAND_FEATURE_LOCKDOWN = 1u << 10;

// A one-second command timeout in the pass-thru protocol's 100 ns units.
constexpr UINT64 NVME_IDENTIFY_TIMEOUT_100NS = 10000000;
