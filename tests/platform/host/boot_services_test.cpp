// SPDX-License-Identifier: BSD-2-Clause-Patent
// The tables themselves, pool accounting, memory services, fault injection
// and the call log of the host firmware model.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware.h"
#include "uefi/protocols.h"

namespace {

constexpr EFI_GUID P1 = {0xCCCC0001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

class BootServicesTest : public ::testing::Test {
 protected:
  host::Firmware Fw;
  EFI_BOOT_SERVICES* BS = Fw.BootServices();
};

TEST_F(BootServicesTest, SystemTableLeadsToTheBootServices) {
  EFI_SYSTEM_TABLE* ST = Fw.SystemTable();
  EXPECT_EQ(ST->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(ST->BootServices, BS);
  EXPECT_EQ(BS->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(BS->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
  // Every slot is filled; the header's CRC is the table's own.
  const auto* Slots = reinterpret_cast<void* const*>(reinterpret_cast<const char*>(BS) + sizeof(EFI_TABLE_HEADER));
  size_t Count = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*);
  for (size_t I = 0; I < Count; ++I) {
    if (&Slots[I] == reinterpret_cast<void* const*>(&BS->Reserved)) continue;
    EXPECT_NE(Slots[I], nullptr) << "slot " << I;
  }
  EFI_BOOT_SERVICES Copy = *BS;
  Copy.Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  ASSERT_EQ(BS->CalculateCrc32(&Copy, sizeof(Copy), &Crc), EFI_SUCCESS);
  EXPECT_EQ(Crc, BS->Hdr.CRC32);
}

TEST_F(BootServicesTest, Crc32IsTheStandardOne) {
  char Text[] = "123456789";
  UINT32 Crc = 0;
  ASSERT_EQ(BS->CalculateCrc32(Text, 9, &Crc), EFI_SUCCESS);
  EXPECT_EQ(Crc, 0xCBF43926u);
}

using BootServicesDeathTest = BootServicesTest;

TEST_F(BootServicesDeathTest, UnprovidedSlotsAbortNamingTheSlot) {
  EXPECT_DEATH(BS->ExitBootServices(nullptr, 0), "ExitBootServices");
  EXPECT_DEATH(BS->UnloadImage(nullptr), "UnloadImage");
  EXPECT_DEATH(BS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr), "AllocatePages");
  EXPECT_DEATH(BS->ReinstallProtocolInterface(nullptr, &P1, nullptr, nullptr), "ReinstallProtocolInterface");
}

TEST_F(BootServicesTest, PoolAccounting) {
  void* A = nullptr;
  void* B = nullptr;
  ASSERT_EQ(BS->AllocatePool(EfiBootServicesData, 91, &A), EFI_SUCCESS);
  ASSERT_EQ(BS->AllocatePool(EfiRuntimeServicesData, 4096, &B), EFI_SUCCESS);
  EXPECT_EQ(Fw.PoolBlocksOutstanding(), 2u);
  EXPECT_EQ(Fw.PoolBytesOutstanding(), 91u + 4096u);
  EXPECT_EQ(Fw.PoolSizeOf(A), 91u);
  EXPECT_EQ(Fw.PoolTypeOf(B), EfiRuntimeServicesData);
  EXPECT_EQ(Fw.PoolSizeOf(static_cast<char*>(A) + 1), 0u);
  // Pool is 8-byte aligned, and not cleared.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(A) % 8, 0u);
  EXPECT_NE(static_cast<unsigned char*>(A)[0], 0);
  ASSERT_EQ(BS->FreePool(A), EFI_SUCCESS);
  EXPECT_EQ(Fw.PoolBlocksOutstanding(), 1u);
  EXPECT_EQ(Fw.PoolBytesOutstanding(), 4096u);
  EXPECT_EQ(Fw.PoolSizeOf(A), 0u);
  ASSERT_EQ(BS->FreePool(B), EFI_SUCCESS);
  EXPECT_EQ(Fw.PoolBytesOutstanding(), 0u);
}

TEST_F(BootServicesTest, PoolTypeAndArgumentsChecked) {
  void* A = nullptr;
  const UINT32 Invalid[] = {EfiMaxMemoryType, EfiPersistentMemory, 0x7FFFFFFF, 0x80000000u};
  for (UINT32 Type : Invalid) {
    EXPECT_EQ(BS->AllocatePool(static_cast<EFI_MEMORY_TYPE>(Type), 8, &A), EFI_INVALID_PARAMETER) << Type;
  }
  EXPECT_EQ(BS->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS->FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.PoolBlocksOutstanding(), 0u);
}

TEST_F(BootServicesDeathTest, BadFreesAbort) {
  void* A = nullptr;
  ASSERT_EQ(BS->AllocatePool(EfiBootServicesData, 16, &A), EFI_SUCCESS);
  ASSERT_EQ(BS->FreePool(A), EFI_SUCCESS);
  EXPECT_DEATH(BS->FreePool(A), "double free");
  int OnStack = 0;
  EXPECT_DEATH(BS->FreePool(&OnStack), "not the start of a pool block");
  void* B = nullptr;
  ASSERT_EQ(BS->AllocatePool(EfiBootServicesData, 13, &B), EFI_SUCCESS);
  EXPECT_DEATH(BS->FreePool(static_cast<char*>(B) + 8), "not the start of a pool block");
  static_cast<char*>(B)[13] = 0;  // one byte past the end
  EXPECT_DEATH(BS->FreePool(B), "outside a pool block of 13 bytes");
}

TEST_F(BootServicesTest, CopyMemHandlesOverlapAndSetMemFills) {
  char Buffer[16] = "abcdefghij";
  BS->CopyMem(Buffer + 2, Buffer, 8);  // forward overlap
  EXPECT_STREQ(Buffer, "ababcdefgh");
  BS->CopyMem(Buffer, Buffer + 2, 8);  // backward overlap
  EXPECT_STREQ(Buffer, "abcdefghgh");
  BS->SetMem(Buffer + 1, 3, 'z');
  EXPECT_STREQ(Buffer, "azzzefghgh");
  BS->SetMem(Buffer, 0, 'q');
  EXPECT_EQ(Buffer[0], 'a');
}

// Fault injection: the k-th call from now of a named service answers with the
// armed status and does nothing; calls of other services do not count.
TEST_F(BootServicesTest, FaultHitsTheNamedOccurrenceOnly) {
  void* Blocks[4] = {};
  ASSERT_EQ(BS->AllocatePool(EfiBootServicesData, 8, &Blocks[0]), EFI_SUCCESS);  // before arming: not counted
  Fw.FailCall("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  Fw.FailCall("AllocatePool", 3, EFI_DEVICE_ERROR);
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(BS->InstallProtocolInterface(&H, &P1, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(BS->AllocatePool(EfiBootServicesData, 8, &Blocks[1]), EFI_SUCCESS);
  Blocks[2] = &H;
  EXPECT_EQ(BS->AllocatePool(EfiBootServicesData, 8, &Blocks[2]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Blocks[2], &H);  // untouched
  EXPECT_EQ(BS->AllocatePool(EfiBootServicesData, 8, &Blocks[3]), EFI_DEVICE_ERROR);
  EXPECT_EQ(BS->AllocatePool(EfiBootServicesData, 8, &Blocks[3]), EFI_SUCCESS);
  EXPECT_EQ(Fw.PoolBlocksOutstanding(), 3u);
}

TEST_F(BootServicesTest, FaultedInstallDoesNothing) {
  Fw.FailCall("InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
  EFI_HANDLE H = nullptr;
  int I = 0;
  EXPECT_EQ(BS->InstallMultipleProtocolInterfaces(&H, &P1, &I, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(H, nullptr);
  EXPECT_EQ(Fw.HandleCount(), 0u);
  Fw.FailCall("OpenProtocol", 1, EFI_WARN_STALE_DATA);
  Fw.ClearFaults();
  H = Fw.CreateHandle(P1, &I);
  EXPECT_EQ(BS->OpenProtocol(H, &P1, nullptr, H, H, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
}

TEST_F(BootServicesDeathTest, FailCallRejectsWhatCannotFail) {
  EXPECT_DEATH(Fw.FailCall("AllocPool", 1, EFI_OUT_OF_RESOURCES), "no boot service is called AllocPool");
  EXPECT_DEATH(Fw.FailCall("CopyMem", 1, EFI_DEVICE_ERROR), "cannot fail");
  EXPECT_DEATH(Fw.FailCall("FreePool", 0, EFI_DEVICE_ERROR), "count from 1");
}

TEST_F(BootServicesTest, CallLogInCallOrderWithStatuses) {
  EFI_HANDLE H = Fw.CreateHandle(P1, nullptr);  // set-up is not logged
  EXPECT_TRUE(Fw.Calls().empty());
  void* Got = nullptr;
  EXPECT_EQ(BS->HandleProtocol(H, &P1, &Got), EFI_SUCCESS);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  Fw.FailCall("OpenProtocol", 1, EFI_ACCESS_DENIED);
  EXPECT_EQ(BS->OpenProtocol(H, &P1, &Got, H, H, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
  ASSERT_EQ(BS->OpenProtocolInformation(H, &P1, &Entries, &Count), EFI_SUCCESS);
  BS->FreePool(Entries);
  ASSERT_EQ(Fw.Calls().size(), 5u);
  const char* Expected[] = {"HandleProtocol", "OpenProtocol", "OpenProtocolInformation", "AllocatePool", "FreePool"};
  for (size_t I = 0; I < 5; ++I) EXPECT_EQ(Fw.Calls()[I].Service, Expected[I]);
  EXPECT_EQ(Fw.Calls()[1].Status, EFI_ACCESS_DENIED);
  EXPECT_EQ(Fw.CallCount("OpenProtocol"), 1u);
  Fw.ClearCalls();
  EXPECT_EQ(Fw.CallCount("HandleProtocol"), 0u);
}

// LoadImage runs an entry point with a handle carrying a filled-in
// EFI_LOADED_IMAGE_PROTOCOL; an entry point that fails is unloaded.
EFI_HANDLE SeenImage;
EFI_SYSTEM_TABLE* SeenTable;
EFI_STATUS EntryResult;
EFI_STATUS EFIAPI TestEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE* Table) {
  SeenImage = Image;
  SeenTable = Table;
  return EntryResult;
}

TEST_F(BootServicesTest, LoadImageRunsTheEntryPoint) {
  EntryResult = EFI_SUCCESS;
  EFI_STATUS Status = EFI_NOT_READY;
  EFI_HANDLE Image = Fw.LoadImage(TestEntry, &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(SeenImage, Image);
  EXPECT_EQ(SeenTable, Fw.SystemTable());
  auto* Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Fw.InterfaceOf(Image, EFI_LOADED_IMAGE_PROTOCOL_GUID));
  ASSERT_NE(Loaded, nullptr);
  EXPECT_EQ(Loaded->SystemTable, Fw.SystemTable());
  EXPECT_EQ(Loaded->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(Loaded->ImageDataType, EfiBootServicesData);

  EntryResult = EFI_DEVICE_ERROR;
  EFI_HANDLE Failed = Fw.LoadImage(TestEntry, &Status);
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);
  EXPECT_FALSE(Fw.HandleExists(Failed));
}

}  // namespace
