// SPDX-License-Identifier: BSD-2-Clause-Patent
// Builds the 4096-byte Identify Controller data structure a controller
// stand-in answers with. Only the fields this project reads or shows are set;
// everything else stays zero, as in a controller that reports nothing there.
#pragma once

#include <array>
#include <string>

#include "uefi/base.h"

namespace peers {

using IdentifyData = std::array<UINT8, 4096>;

struct IdentifyFields {
  UINT16 VendorId = 0x1B36;            // PCI vendor ID (VID)
  std::string Serial = "NVMEREC0001";  // SN, padded with spaces to 20 bytes
  // MN, padded with spaces to 40 bytes. Taken byte for byte, so it may hold
  // NULs or bytes above 0x7F; longer strings are cut at 40.
  std::string Model = "Host NVMe Controller";
  std::string Firmware = "1.0";  // FR, padded with spaces to 8 bytes
  UINT16 Oacs = 0;               // optional admin command support
  UINT32 NamespaceCount = 0;     // NN
};

IdentifyData MakeIdentifyData(const IdentifyFields& Fields);

// A 40-byte model-number field exactly as given (no padding added); for the
// cases where the padding itself is what is being tried.
IdentifyData WithRawModel(IdentifyData Data, const std::array<UINT8, 40>& Model);

}  // namespace peers
