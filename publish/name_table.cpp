#include "nvme/identify.h"
#include "publish/publish.h"

namespace {

constexpr UINT64 kEightSpaces = 0x2020202020202020;

// How many model characters are kept: all up to the last that is not a
// space, and always the first. The 40 bytes are looked at as five 64-bit
// words from the end; x64 is little-endian, so a word's leading zero bits
// after XOR with eight spaces count the spaces at its end, eight to a byte.
UINTN KeptModelLength(const UINT8* Model) {
  for (UINTN End = NVME_IDCTRL_MN_LENGTH; End != 0; End -= sizeof(UINT64)) {
    UINT64 Word;
    __builtin_memcpy(&Word, Model + End - sizeof(Word), sizeof(Word));
    if (Word != kEightSpaces) {
      return End - static_cast<UINTN>(__builtin_clzll(Word ^ kEightSpaces)) / 8;
    }
  }
  return 1;
}

// Model Number (bytes 24-63) widened byte for byte to UCS-2, with trailing
// spaces trimmed. Element 0 is never trimmed, so 40 spaces leave one space.
// The firmware's SetMem leaves the terminating NUL in Name[40].
VOID ReadModelName(const UINT8* IdentifyData, CHAR16 (&Name)[NVME_MODEL_NAME_CHARS]) {
  DriverBootServices->SetMem(Name, sizeof(Name), 0);
  const UINT8* Model = IdentifyData + NVME_IDCTRL_MN_OFFSET;
#pragma clang loop vectorize(enable)
  for (UINTN I = 0; I < NVME_IDCTRL_MN_LENGTH; ++I) {
    Name[I] = static_cast<CHAR16>(Model[I]);
  }
  UINTN Kept = KeptModelLength(Model);
  ZeroFill(&Name[Kept], (NVME_IDCTRL_MN_LENGTH - Kept) * sizeof(CHAR16));
}

}  // namespace

EFI_STATUS BuildControllerNameTable(NVME_DEVICE_RECORD* Record, const UINT8* IdentifyData) {
  CHAR16 Name[NVME_MODEL_NAME_CHARS];
  ReadModelName(IdentifyData, Name);

  // Each allocation that fails gives back the ones before it.
  EFI_BOOT_SERVICES* Bs = DriverBootServices;
  VOID* Table;
  EFI_STATUS Status = Bs->AllocatePool(EfiBootServicesData, NVME_NAME_TABLE_SIZE, &Table);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Entry 1, the end of the table, stays all zero.
  Bs->SetMem(Table, NVME_NAME_TABLE_SIZE, 0);

  VOID* Language;
  Status = Bs->AllocatePool(EfiBootServicesData, sizeof(NVME_NAME_LANGUAGE), &Language);
  if (!EFI_ERROR(Status)) {
    VOID* UnicodeString;
    Status = Bs->AllocatePool(EfiBootServicesData, NVME_MODEL_NAME_SIZE, &UnicodeString);
    if (!EFI_ERROR(Status)) {
      Bs->CopyMem(Language, NVME_NAME_LANGUAGE, sizeof(NVME_NAME_LANGUAGE));
      Bs->CopyMem(UnicodeString, Name, NVME_MODEL_NAME_SIZE);

      auto* Entries = static_cast<EFI_UNICODE_STRING_TABLE*>(Table);
      Entries[0].Language = static_cast<CHAR8*>(Language);
      Entries[0].UnicodeString = static_cast<CHAR16*>(UnicodeString);

      // Stored only once complete, so a non-null table always has both strings.
      Record->ControllerNameTable = Entries;
      return EFI_SUCCESS;
    }
    (VOID) Bs->FreePool(Language);
  }
  (VOID) Bs->FreePool(Table);
  return Status;
}
