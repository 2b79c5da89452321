// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzzes the model-name table builder over arbitrary Identify Controller data,
// with an optional allocation failure chosen by the input.
//
// Input: byte 0 picks which of the builder's three allocations fails (1-3),
// or none; the rest is the start of the 4096-byte identify data (zero beyond).
// The expected name is worked out here from the model-number bytes the way a
// reader of the NVMe field would: a NUL ends the name; without one, trailing
// spaces go but the first character always stays.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "nvme/identify.h"
#include "publish/publish.h"

namespace {

std::u16string ExpectedName(const uint8_t* Identify) {
  std::u16string Name;
  for (size_t I = 0; I < NVME_IDCTRL_MN_LENGTH; ++I) Name.push_back(Identify[NVME_IDCTRL_MN_OFFSET + I]);
  size_t Nul = Name.find(u'\0');
  if (Nul != std::u16string::npos) return Name.substr(0, Nul);
  while (Name.size() > 1 && Name.back() == u' ') Name.pop_back();
  return Name;
}

void Check(bool Condition) {
  if (!Condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  std::vector<uint8_t> Identify(NVME_IDENTIFY_DATA_SIZE, 0);
  std::memcpy(Identify.data(), Data + 1, std::min(Size - 1, Identify.size()));
  size_t FailingAllocation = Data[0] % 4;  // 0: none

  host::Firmware Fw;
  DriverBootServices = Fw.BootServices();
  VOID* Buffer = nullptr;
  Check(!EFI_ERROR(Fw.BootServices()->AllocatePool(EfiBootServicesData, sizeof(NVME_DEVICE_RECORD), &Buffer)));
  auto* Record = static_cast<NVME_DEVICE_RECORD*>(ZeroFill(Buffer, sizeof(NVME_DEVICE_RECORD)));
  if (FailingAllocation != 0) Fw.FailCall("AllocatePool", FailingAllocation, EFI_OUT_OF_RESOURCES);

  EFI_STATUS Status = BuildControllerNameTable(Record, Identify.data());
  EFI_UNICODE_STRING_TABLE* Table = Record->ControllerNameTable;
  if (FailingAllocation != 0) {
    Check(Status == EFI_OUT_OF_RESOURCES && Table == nullptr);
    Check(Fw.PoolBlocksOutstanding() == 1);  // only the record: nothing of the table leaked
  } else {
    Check(Status == EFI_SUCCESS && Table != nullptr);
    Check(std::strcmp(Table[0].Language, "en-US") == 0);
    Check(Fw.PoolSizeOf(Table[0].UnicodeString) == NVME_MODEL_NAME_SIZE);
    Check(Table[0].UnicodeString[NVME_MODEL_NAME_CHARS - 1] == 0);
    Check(std::u16string(Table[0].UnicodeString) == ExpectedName(Identify.data()));
    Check(Table[1].Language == nullptr && Table[1].UnicodeString == nullptr);
  }
  FreeDeviceRecord(Record);
  Check(Fw.PoolBlocksOutstanding() == 0 && Fw.PoolBytesOutstanding() == 0);
  DriverBootServices = nullptr;
  return 0;
}
