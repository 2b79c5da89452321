// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzzes the security scan's device-path walk over arbitrary node sequences.
//
// The input is cut into nodes: each takes a type, a subtype and a 16-bit
// length from the input, then that many bytes in all. Declared lengths of 0
// to 3 pass through unchanged (malformed nodes must end the walk); a length
// that would run past the buffer is cut down so the path always stays inside
// the allocation, and the buffer ends with an end-of-entire-path node, which
// the walk may or may not reach. Inside the buffer, end nodes are optional.
// The buffer is allocated at its exact size so AddressSanitizer sees any read
// past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "publish/publish.h"

namespace {

std::vector<uint8_t> LayOutPath(const uint8_t* Data, size_t Size) {
  std::vector<uint8_t> Path;
  size_t In = 0;
  while (In + 4 <= Size && Path.size() < 4096) {
    uint8_t Type = Data[In];
    uint8_t SubType = Data[In + 1];
    size_t Length = Data[In + 2] | (Data[In + 3] << 8);
    In += 4;
    // Lengths below the header are kept: they are the malformed case.
    size_t Payload = Length > 4 ? Length - 4 : 0;
    if (Payload > Size - In) {
      Payload = Size - In;
      Length = Payload + 4;
    }
    Path.push_back(Type);
    Path.push_back(SubType);
    Path.push_back(static_cast<uint8_t>(Length));
    Path.push_back(static_cast<uint8_t>(Length >> 8));
    Path.insert(Path.end(), Data + In, Data + In + Payload);
    In += Payload;
    if (Length < 4) break;  // the walk can never step past this node
  }
  const uint8_t End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Path.insert(Path.end(), End, End + 4);
  return Path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::vector<uint8_t> Laid = LayOutPath(Data, Size);
  // Exact-size heap copy: any read past the end is a heap-buffer-overflow.
  auto* Path = static_cast<uint8_t*>(std::malloc(Laid.size()));
  std::memcpy(Path, Laid.data(), Laid.size());

  const SATA_DEVICE_PATH* Sata = FindSataNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path));
  if (Sata != nullptr) {
    auto* At = reinterpret_cast<const uint8_t*>(Sata);
    // A returned node is a whole SATA node inside the buffer.
    if (At < Path || At + sizeof(SATA_DEVICE_PATH) > Path + Laid.size() || Sata->Header.Type != MESSAGING_DEVICE_PATH ||
        Sata->Header.SubType != MSG_SATA_DP || DevicePathNodeLength(&Sata->Header) < sizeof(SATA_DEVICE_PATH)) {
      std::abort();
    }
  }
  std::free(Path);
  return 0;
}
