// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "platform/efi/lib/support.h"

EFI_HANDLE SupportImageHandle;
EFI_SYSTEM_TABLE* SupportSystemTable;
EFI_BOOT_SERVICES* SupportBootServices;

bool KeyPressed() {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* In = SupportSystemTable->ConIn;
  // CheckEvent on the wait event asks the console whether a key is there,
  // without waiting; ReadKeyStroke then takes it.
  if (In == nullptr || In->WaitForKey == nullptr || EFI_ERROR(SupportBootServices->CheckEvent(In->WaitForKey))) {
    return false;
  }
  EFI_INPUT_KEY Key = {0, 0};
  return !EFI_ERROR(In->ReadKeyStroke(In, &Key));
}

namespace {
const char* OffConsolePrefix;
}

VOID SupportInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  OffConsolePrefix = nullptr;
  SupportImageHandle = ImageHandle;
  SupportSystemTable = SystemTable;
  SupportBootServices = SystemTable->BootServices;
}

namespace {

#if defined(__x86_64__)
constexpr UINT16 kDebugConsolePort = 0xE9;
#endif

struct StatusName {
  EFI_STATUS Value;
  const char* Name;
};
constexpr StatusName kStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
};

#if defined(__x86_64__)
inline VOID OutByte(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port)); }
#endif

bool IsSpace(CHAR16 C) { return C == u' ' || C == u'\t' || C == u'\r' || C == u'\n'; }

}  // namespace

VOID DebugPortWrite(const char* Text, UINTN Length) {
#if defined(__x86_64__)
  for (UINTN I = 0; I < Length; ++I) {
    OutByte(kDebugConsolePort, static_cast<UINT8>(Text[I]));
  }
#else
  (VOID) Text;
  (VOID) Length;
#endif
}

TextLine& TextLine::Char(char C) {
  if (Length < kCapacity) {
    Buffer[Length++] = C;
  }
  return *this;
}

TextLine& TextLine::Str(const char* Text) {
  while (Text != nullptr && *Text != '\0') {
    Char(*Text++);
  }
  return *this;
}

TextLine& TextLine::Str16(const CHAR16* Text, UINTN MaxChars) {
  for (UINTN I = 0; Text != nullptr && I < MaxChars && Text[I] != 0; ++I) {
    Char(Text[I] >= 0x20 && Text[I] <= 0x7E ? static_cast<char>(Text[I]) : '?');
  }
  return *this;
}

TextLine& TextLine::Dec(UINT64 Value) {
  char Digits[21];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    Char(Digits[--Count]);
  }
  return *this;
}

TextLine& TextLine::Hex(UINT64 Value, UINTN MinDigits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char Digits[16];
  UINTN Count = 0;
  do {
    Digits[Count++] = kDigits[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  while (Count < MinDigits && Count < 16) {
    Digits[Count++] = '0';
  }
  Str("0x");
  while (Count > 0) {
    Char(Digits[--Count]);
  }
  return *this;
}

TextLine& TextLine::Ptr(const VOID* Value) { return Hex(reinterpret_cast<UINTN>(Value)); }

TextLine& TextLine::Guid(const EFI_GUID& Value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  auto Field = [this](UINT64 V, int Digits) {
    for (int Shift = (Digits - 1) * 4; Shift >= 0; Shift -= 4) {
      Char(kDigits[(V >> Shift) & 0xF]);
    }
  };
  Field(Value.Data1, 8);
  Char('-');
  Field(Value.Data2, 4);
  Char('-');
  Field(Value.Data3, 4);
  Char('-');
  Field(Value.Data4[0], 2);
  Field(Value.Data4[1], 2);
  Char('-');
  for (int I = 2; I < 8; ++I) {
    Field(Value.Data4[I], 2);
  }
  return *this;
}

TextLine& TextLine::Status(EFI_STATUS Value) {
  for (const StatusName& Known : kStatusNames) {
    if (Known.Value == Value) {
      return Str(Known.Name);
    }
  }
  return Hex(Value);
}

TextLine& TextLine::Pad(UINTN Column) {
  while (Length < Column) {
    Char(' ');
  }
  return *this;
}

TextLine& TextLine::Counted(UINT64 Count, const char* One, const char* Many) {
  return Dec(Count).Char(' ').Str(Count == 1 ? One : Many);
}

VOID KeepOffConsole(const char* Prefix) { OffConsolePrefix = Prefix; }

VOID TextLine::Emit() {
  // The debug console gets plain LF lines; ConOut wants CR LF.
  Buffer[Length] = '\n';
  DebugPortWrite(Buffer, Length + 1);

  // Only a line that the debug port also carries may stay off ConOut.
  bool OffConsole = kHasDebugPort && OffConsolePrefix != nullptr;
  for (UINTN I = 0; OffConsole && OffConsolePrefix[I] != '\0'; ++I) {
    OffConsole = I < Length && Buffer[I] == OffConsolePrefix[I];
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut = SupportSystemTable->ConOut;
  if (ConOut != nullptr && !OffConsole) {
    CHAR16 Wide[kCapacity + 3];
    for (UINTN I = 0; I < Length; ++I) {
      Wide[I] = static_cast<CHAR16>(static_cast<UINT8>(Buffer[I]));
    }
    Wide[Length] = u'\r';
    Wide[Length + 1] = u'\n';
    Wide[Length + 2] = 0;
    (VOID) ConOut->OutputString(ConOut, Wide);  // a console that cannot show it changes nothing
  }
  Length = 0;
}

const char* LoadOptions::Word(UINTN I) const { return I < Count ? Words[I] : ""; }

bool StringsEqual(const char* A, const char* B) {
  while (*A != '\0' && *A == *B) {
    ++A;
    ++B;
  }
  return *A == *B;
}

bool LoadOptions::Has(const char* Text) const {
  for (UINTN I = 1; I < Count; ++I) {
    if (StringsEqual(Words[I], Text)) {
      return true;
    }
  }
  return false;
}

const char* ValueIn(const char* Word, const char* Key) {
  while (*Key != '\0' && *Word == *Key) {
    ++Word;
    ++Key;
  }
  return *Key == '\0' && *Word == '=' ? Word + 1 : nullptr;
}

const char* LoadOptions::Value(const char* Key) const {
  for (UINTN I = 1; I < Count; ++I) {
    if (const char* Found = ValueIn(Words[I], Key)) {
      return Found;
    }
  }
  return nullptr;
}

EFI_STATUS ReadLoadOptions(LoadOptions& Options) {
  Options.Count = 0;
  VOID* Interface = nullptr;
  EFI_STATUS Status =
      SupportBootServices->HandleProtocol(SupportImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const auto* Image = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(Interface);
  const auto* Text = static_cast<const CHAR16*>(Image->LoadOptions);
  UINTN Units = Text == nullptr ? 0 : Image->LoadOptionsSize / sizeof(CHAR16);

  UINTN I = 0;
  while (I < Units && Text[I] != 0 && Options.Count < LoadOptions::kMaxWords) {
    if (IsSpace(Text[I])) {
      ++I;
      continue;
    }
    char* Word = Options.Words[Options.Count++];
    UINTN Length = 0;
    while (I < Units && Text[I] != 0 && !IsSpace(Text[I])) {
      if (Length < LoadOptions::kMaxWordLength) {
        CHAR16 C = Text[I];
        Word[Length++] = C < 0x80 ? static_cast<char>(C) : '?';
      }
      ++I;
    }
    Word[Length] = '\0';
  }
  return EFI_SUCCESS;
}

bool ParseNumber(const char* Text, UINT64& Value) {
  Value = 0;
  if (Text == nullptr || *Text == '\0') {
    return false;
  }
  UINT64 Base = 10;
  if (Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Text += 2;
    if (*Text == '\0') {
      return false;
    }
  }
  for (; *Text != '\0'; ++Text) {
    char C = *Text;
    UINT64 Digit;
    if (C >= '0' && C <= '9') {
      Digit = static_cast<UINT64>(C - '0');
    } else if (Base == 16 && C >= 'a' && C <= 'f') {
      Digit = static_cast<UINT64>(C - 'a' + 10);
    } else if (Base == 16 && C >= 'A' && C <= 'F') {
      Digit = static_cast<UINT64>(C - 'A' + 10);
    } else {
      return false;
    }
    if (Digit >= Base) {
      return false;
    }
    Value = Value * Base + Digit;
  }
  return true;
}

UINTN ParseNumberList(const char* Text, UINT64* Values, UINTN MaxValues) {
  UINTN Count = 0;
  char Item[24];
  while (Text != nullptr && *Text != '\0' && Count < MaxValues) {
    UINTN Length = 0;
    while (*Text != '\0' && *Text != ',') {
      if (Length + 1 < sizeof(Item)) {
        Item[Length++] = *Text;
      }
      ++Text;
    }
    Item[Length] = '\0';
    if (*Text == ',') {
      ++Text;
    }
    if (ParseNumber(Item, Values[Count])) {
      ++Count;
    }
  }
  return Count;
}

EFI_STATUS HandlesWith(const EFI_GUID* Protocol, EFI_HANDLE*& Handles, UINTN& Count) {
  Handles = nullptr;
  Count = 0;
  EFI_STATUS Status = SupportBootServices->LocateHandleBuffer(Protocol == nullptr ? AllHandles : ByProtocol, Protocol,
                                                              nullptr, &Count, &Handles);
  if (Status == EFI_NOT_FOUND) {
    Handles = nullptr;
    Count = 0;
    return EFI_SUCCESS;
  }
  return Status;
}

const SATA_DEVICE_PATH* FindSataNodeIn(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  while (Node != nullptr && !IsEndOfEntirePath(Node)) {
    UINT16 Length = DevicePathNodeLength(Node);
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_SATA_DP) {
      return Length >= sizeof(SATA_DEVICE_PATH) ? reinterpret_cast<const SATA_DEVICE_PATH*>(Node) : nullptr;
    }
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return nullptr;
    }
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + Length);
  }
  return nullptr;
}

// The handle carrying Interface as its Storage Security Command protocol, and
// the HBA port in that handle's SATA node (-1 when there is none).
EFI_HANDLE FindStorageSecurityChild(VOID* Interface, INT32& Port) {
  Port = -1;
  if (Interface == nullptr) {
    return nullptr;
  }
  EFI_HANDLE Found = FirstHandleWith(&EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID,
                                     [&](EFI_HANDLE, VOID* Candidate) { return Candidate == Interface; });
  VOID* Path = nullptr;
  if (Found != nullptr &&
      !EFI_ERROR(SupportBootServices->HandleProtocol(Found, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path))) {
    const SATA_DEVICE_PATH* Sata = FindSataNodeIn(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path));
    Port = Sata == nullptr ? -1 : Sata->HBAPortNumber;
  }
  return Found;
}

UINT32 BitLength(UINT32 Value) {
  UINT32 Bits = 0;
  while ((Value >> Bits) != 0) {
    ++Bits;
  }
  return Bits;
}

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  UINTN Size = 0;
  while (!IsEndOfEntirePath(Node)) {
    UINT16 Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    Size += Length;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + Length);
  }
  return Size + sizeof(EFI_DEVICE_PATH_PROTOCOL);
}
