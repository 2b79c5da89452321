// SPDX-License-Identifier: BSD-2-Clause-Patent
// Boot-services pool: AllocatePool / FreePool with accounting. Blocks are
// 8-byte aligned (and deliberately not 16-byte aligned, as firmware pool
// promises no more than 8), filled with a non-zero pattern because pool is
// not cleared, and fenced by guard bytes checked when the block is freed.
// A freed block is filled with its own pattern and held in a FIFO quarantine
// (poisoned under AddressSanitizer), so a double free is told apart from a
// foreign pointer and a write through a stale pointer is found; when it
// leaves the quarantine it is checked and given back to the C heap, so its
// address may be handed out again, as firmware pool reuses freed memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware_state.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(HOST_POOL_ASAN)
#define HOST_POOL_ASAN 1
#endif

#ifdef HOST_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace host {
namespace {

constexpr size_t PoolHeader = 8;  // malloc's 16-byte alignment + 8: 8-aligned only
constexpr size_t PoolTrailer = 16;
constexpr uint8_t GuardByte = 0xA5;
constexpr uint8_t FreshByte = 0xAF;
constexpr uint8_t FreedByte = 0xDF;

size_t StorageSize(const PoolBlock& Block) { return PoolHeader + Block.Size + PoolTrailer; }

// The whole storage, guards included: a stale write just past the end is as
// much a use after free as one inside. Storage comes from malloc, 16-byte
// aligned, so ASan's 8-byte granules cover it from its first byte.
void Poison(const PoolBlock& Block) {
#ifdef HOST_POOL_ASAN
  __asan_poison_memory_region(Block.Storage, StorageSize(Block));
#else
  (void)Block;
#endif
}

void Unpoison(const PoolBlock& Block) {
#ifdef HOST_POOL_ASAN
  __asan_unpoison_memory_region(Block.Storage, StorageSize(Block));
#else
  (void)Block;
#endif
}

bool GuardsIntact(const PoolBlock& Block) {
  for (size_t I = 0; I < PoolHeader; ++I) {
    if (Block.Storage[I] != GuardByte) return false;
  }
  const uint8_t* Tail = Block.Storage + PoolHeader + Block.Size;
  for (size_t I = 0; I < PoolTrailer; ++I) {
    if (Tail[I] != GuardByte) return false;
  }
  return true;
}

bool ValidPoolType(EFI_MEMORY_TYPE Type) {
  // EFI_INVALID_PARAMETER for types at or above EfiMaxMemoryType and for
  // EfiPersistentMemory, which pool cannot come from. The OEM and OS ranges
  // the standard also admits are refused too: nothing here uses them, and a
  // stray value is far likelier a bug.
  return Type < EfiMaxMemoryType && Type != EfiPersistentMemory;
}

// The call being logged is the last entry: BeginCall appends it before the
// service body runs. Anything else means the model was called directly.
PoolSite CurrentSite(const std::vector<CallRecord>& Calls, const char* Service) {
  PoolSite Site;
  if (Calls.empty() || Calls.back().Service != Service) return Site;
  Site.Logged = true;
  Site.CallIndex = Calls.size() - 1;
  Site.ByPeer = Calls.back().ByPeer;
  Site.Detail = Calls.back().Detail;
  return Site;
}

std::string SiteText(const PoolSite& Site, const char* Service) {
  if (!Site.Logged) return std::string("outside the call log (not through the boot services table)");
  std::string Text = std::string("call ") + std::to_string(Site.CallIndex) + " of the log, " +
                     (Site.ByPeer ? "a peer's " : "the driver's ") + Service;
  if (!Site.Detail.empty()) Text += " " + Site.Detail;
  return Text;
}

// Aborts if a quarantined (and unpoisoned) block is not exactly as FreePool
// left it: guards intact and every byte the freed pattern.
void CheckUntouched(const void* User, const PoolBlock& Block, const char* FoundWhen) {
  size_t Total = StorageSize(Block);
  for (size_t I = 0; I < Total; ++I) {
    bool Guard = I < PoolHeader || I >= PoolHeader + Block.Size;
    uint8_t Expected = Guard ? GuardByte : FreedByte;
    if (Block.Storage[I] == Expected) continue;
    long Offset = static_cast<long>(I) - static_cast<long>(PoolHeader);
    const char* Part = !Guard ? "" : I < PoolHeader ? ", a guard before its start," : ", a guard past its end,";
    char Where[200];
    std::snprintf(Where, sizeof(Where),
                  "pool block %p of %zu bytes was written after FreePool (offset %ld%s is 0x%02X, not 0x%02X)", User,
                  Block.Size, Offset, Part, Block.Storage[I], Expected);
    Fatal(std::string(Where) + ", found " + FoundWhen + "; allocated by " + SiteText(Block.Allocated, "AllocatePool") +
          "; freed by " + SiteText(Block.Freed, "FreePool"));
  }
}

}  // namespace

EFI_STATUS State::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer) {
  if (Buffer == nullptr || !ValidPoolType(Type)) return EFI_INVALID_PARAMETER;
  auto* Storage = static_cast<uint8_t*>(std::malloc(PoolHeader + Size + PoolTrailer));
  if (Storage == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(Storage, GuardByte, PoolHeader);
  std::memset(Storage + PoolHeader, FreshByte, Size);
  std::memset(Storage + PoolHeader + Size, GuardByte, PoolTrailer);
  void* User = Storage + PoolHeader;
  LivePool[User] = PoolBlock{Size, Type, Storage, CurrentSite(Calls, "AllocatePool"), {}};
  PoolBytes += Size;
  *Buffer = User;
  return EFI_SUCCESS;
}

EFI_STATUS State::FreePool(void* Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto It = LivePool.find(Buffer);
  if (It == LivePool.end()) {
    // Either would corrupt a real firmware's pool: stop the test here.
    auto Freed = FreedPool.find(Buffer);
    if (Freed != FreedPool.end()) {
      Fatal("FreePool: double free of a pool block of " + std::to_string(Freed->second.Size) + " bytes, allocated by " +
            SiteText(Freed->second.Allocated, "AllocatePool") + ", first freed by " +
            SiteText(Freed->second.Freed, "FreePool"));
    }
    Fatal("FreePool: pointer that is not the start of a pool block");
  }
  PoolBlock Block = std::move(It->second);
  if (!GuardsIntact(Block))
    Fatal("FreePool: a write ran outside a pool block of " + std::to_string(Block.Size) + " bytes");
  std::memset(Block.Storage + PoolHeader, FreedByte, Block.Size);
  Block.Freed = CurrentSite(Calls, "FreePool");
  PoolBytes -= Block.Size;
  LivePool.erase(It);
  Poison(Block);
  QuarantineBytes += Block.Size;
  FreedPool.emplace(Buffer, std::move(Block));
  Quarantine.push_back(Buffer);

  // The newest block always stays, even one larger than the byte bound, so
  // a double free of it is still told apart.
  while (Quarantine.size() > 1 && (Quarantine.size() > Firmware::FreedPoolQuarantineBlocks ||
                                   QuarantineBytes > Firmware::FreedPoolQuarantineBytes)) {
    auto Oldest = FreedPool.find(Quarantine.front());
    Unpoison(Oldest->second);
    CheckUntouched(Oldest->first, Oldest->second, "as it left the quarantine");
    std::free(Oldest->second.Storage);
    QuarantineBytes -= Oldest->second.Size;
    FreedPool.erase(Oldest);
    Quarantine.pop_front();
    ++PoolBlocksRecycled;
  }
  return EFI_SUCCESS;
}

EFI_STATUS State::AllocateForCaller(UINTN Size, void** Buffer) {
  EFI_STATUS Status = EFI_SUCCESS;
  bool Faulted = false;
  NoteDetail("size=" + std::to_string(Size) + " for-caller");
  // Made inside the caller's service, so not a driver call of its own: no
  // tick lands at its return.
  size_t Record = BeginCall("AllocatePool", &Status, &Faulted, nullptr);
  if (!Faulted) Status = AllocatePool(EfiBootServicesData, Size, Buffer);
  EndCall(Record, Status);
  return Status;
}

void State::CheckFreedPool() {
  for (const void* User : Quarantine) {
    const PoolBlock& Block = FreedPool.at(User);
    Unpoison(Block);
    CheckUntouched(User, Block, "by CheckFreedPool");
    Poison(Block);
  }
}

void State::ReleaseAllPool() {
  for (const void* User : Quarantine) {
    const PoolBlock& Block = FreedPool.at(User);
    Unpoison(Block);
    CheckUntouched(User, Block, "at firmware teardown");
  }
  for (auto& [User, Block] : LivePool) std::free(Block.Storage);
  for (auto& [User, Block] : FreedPool) std::free(Block.Storage);
  LivePool.clear();
  FreedPool.clear();
  Quarantine.clear();
  QuarantineBytes = 0;
  PoolBytes = 0;
}

bool Firmware::FreedPoolPoisoned() {
#ifdef HOST_POOL_ASAN
  return true;
#else
  return false;
#endif
}

}  // namespace host
