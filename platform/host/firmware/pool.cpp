// Boot-services pool: AllocatePool / FreePool with accounting. Blocks are
// 8-byte aligned (and deliberately not 16-byte aligned, as firmware pool
// promises no more than 8), filled with a non-zero pattern because pool is
// not cleared, and fenced by guard bytes checked when the block is freed.
// Freed blocks stay reserved, poisoned, so a double free is told apart from
// a foreign pointer and a stale pointer never aliases a newer block.
#include <cstdlib>
#include <cstring>

#include "firmware_state.h"

namespace host {
namespace {

constexpr size_t PoolHeader = 8;  // malloc's 16-byte alignment + 8: 8-aligned only
constexpr size_t PoolTrailer = 16;
constexpr uint8_t GuardByte = 0xA5;
constexpr uint8_t FreshByte = 0xAF;
constexpr uint8_t FreedByte = 0xDF;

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

}  // namespace

EFI_STATUS State::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer) {
  if (Buffer == nullptr || !ValidPoolType(Type)) return EFI_INVALID_PARAMETER;
  auto* Storage = static_cast<uint8_t*>(std::malloc(PoolHeader + Size + PoolTrailer));
  if (Storage == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(Storage, GuardByte, PoolHeader);
  std::memset(Storage + PoolHeader, FreshByte, Size);
  std::memset(Storage + PoolHeader + Size, GuardByte, PoolTrailer);
  void* User = Storage + PoolHeader;
  LivePool[User] = PoolBlock{Size, Type, Storage};
  PoolBytes += Size;
  *Buffer = User;
  return EFI_SUCCESS;
}

EFI_STATUS State::FreePool(void* Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto It = LivePool.find(Buffer);
  if (It == LivePool.end()) {
    // Either would corrupt a real firmware's pool: stop the test here.
    if (FreedPool.count(Buffer) != 0) Fatal("FreePool: double free of a pool block");
    Fatal("FreePool: pointer that is not the start of a pool block");
  }
  PoolBlock Block = It->second;
  if (!GuardsIntact(Block)) Fatal("FreePool: a write ran outside a pool block of " + std::to_string(Block.Size) + " bytes");
  std::memset(Block.Storage + PoolHeader, FreedByte, Block.Size);
  PoolBytes -= Block.Size;
  LivePool.erase(It);
  FreedPool[Buffer] = Block;
  return EFI_SUCCESS;
}

EFI_STATUS State::AllocateForCaller(UINTN Size, void** Buffer) {
  EFI_STATUS Status = EFI_SUCCESS;
  bool Faulted = false;
  NoteDetail("size=" + std::to_string(Size) + " for-caller");
  size_t Record = BeginCall("AllocatePool", &Status, &Faulted);
  if (!Faulted) Status = AllocatePool(EfiBootServicesData, Size, Buffer);
  EndCall(Record, Status);
  return Status;
}

void State::ReleaseAllPool() {
  for (auto& [User, Block] : LivePool) std::free(Block.Storage);
  for (auto& [User, Block] : FreedPool) std::free(Block.Storage);
  LivePool.clear();
  FreedPool.clear();
  PoolBytes = 0;
}

}  // namespace host
