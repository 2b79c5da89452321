// SPDX-License-Identifier: BSD-2-Clause-Patent
// Freestanding support shared by the stand-in images and the nvmerec tool:
// the image's firmware tables, line output to the console and the debug
// port, number and GUID formatting, and load-options parsing.
#pragma once

#include "uefi/boot_services.h"
#include "uefi/protocols.h"

// Filled by SupportInit at image entry; valid for the life of the image.
extern EFI_HANDLE SupportImageHandle;
extern EFI_SYSTEM_TABLE* SupportSystemTable;
extern EFI_BOOT_SERVICES* SupportBootServices;

VOID SupportInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// QEMU's debug console is I/O port 0xE9, which only x64 has. AArch64 has no
// I/O ports: there every line goes to ConOut alone (AAVMF's console is the
// serial port, so the boot's serial log carries the lines), and the port
// write is compiled out.
#if defined(__x86_64__)
constexpr bool kHasDebugPort = true;
#else
constexpr bool kHasDebugPort = false;
#endif

// One line of ASCII text, built piece by piece and written by Emit to the
// console (ConOut, as UCS-2 with CR LF) and, on x64, to QEMU's debug console
// at I/O port 0xE9, which gives the test harness a log free of terminal
// escapes. Text beyond the buffer is dropped rather than wrapped.
class TextLine {
 public:
  TextLine() : Length(0) {}
  TextLine& Str(const char* Text);
  TextLine& Str16(const CHAR16* Text, UINTN MaxChars);  // code units above 0x7E shown as '?'
  TextLine& Char(char C);
  TextLine& Dec(UINT64 Value);
  TextLine& Hex(UINT64 Value, UINTN MinDigits = 1);  // with 0x prefix
  TextLine& Ptr(const VOID* Value);
  TextLine& Guid(const EFI_GUID& Value);
  TextLine& Status(EFI_STATUS Value);  // name when known, hex otherwise
  TextLine& Pad(UINTN Column);         // spaces up to Column
  // Count and its noun, singular for exactly one: "1 record", "3 records".
  TextLine& Counted(UINT64 Count, const char* One, const char* Many);
  VOID Emit();

 private:
  static constexpr UINTN kCapacity = 640;
  char Buffer[kCapacity + 1];
  UINTN Length;
};

// ConIn, EFI_SIMPLE_TEXT_INPUT_PROTOCOL as the UEFI standard lays it out:
// what a tool needs to see a key press.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);
  EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 8);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 16);

// True when a key press is waiting on ConIn (its WaitForKey event is
// signalled); the key is read, so each press counts once. False when the
// image has no ConIn.
bool KeyPressed();

// From now on, lines that begin with Prefix go to the debug console port
// only, not to ConOut (null: every line to both again, as at image entry).
// Without a debug port (AArch64) it changes nothing: ConOut is the lines'
// only way out.
VOID KeepOffConsole(const char* Prefix);

// Writes bytes to the debug console port only; without one (AArch64), it
// writes nothing.
VOID DebugPortWrite(const char* Text, UINTN Length);

// The image's load options (the shell passes the whole command line, command
// name first, as UCS-2), split at spaces into ASCII words.
struct LoadOptions {
  static constexpr UINTN kMaxWords = 24;
  static constexpr UINTN kMaxWordLength = 63;
  UINTN Count;
  char Words[kMaxWords][kMaxWordLength + 1];

  // Word I, or "" past the end.
  const char* Word(UINTN I) const;
  // True when some word after the command name equals Text.
  bool Has(const char* Text) const;
  // The text after "Key=" in the first word that starts so, or null.
  const char* Value(const char* Key) const;
};
// The text after "Key=" when Word starts so, or null.
const char* ValueIn(const char* Word, const char* Key);
EFI_STATUS ReadLoadOptions(LoadOptions& Options);

// Decimal or 0x-prefixed hexadecimal; false on anything else.
bool ParseNumber(const char* Text, UINT64& Value);
// A comma-separated list of numbers; returns how many were stored.
UINTN ParseNumberList(const char* Text, UINT64* Values, UINTN MaxValues);

bool StringsEqual(const char* A, const char* B);

// Every handle carrying Protocol (or every handle when Protocol is null), in
// a pool buffer the caller frees; Count 0 and a null buffer when none.
EFI_STATUS HandlesWith(const EFI_GUID* Protocol, EFI_HANDLE*& Handles, UINTN& Count);

// Calls Visit(Handle) for every handle carrying Protocol, then gives the
// handle buffer back; the status is that of the look-up.
template <typename VisitT>
EFI_STATUS ForEachHandleWith(const EFI_GUID* Protocol, VisitT&& Visit) {
  EFI_HANDLE* Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = HandlesWith(Protocol, Handles, Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN I = 0; I < Count; ++I) {
    Visit(Handles[I]);
  }
  if (Handles != nullptr) {
    (VOID) SupportBootServices->FreePool(Handles);
  }
  return EFI_SUCCESS;
}

// The first handle carrying Protocol for which Wanted(Handle, Interface)
// holds, or null.
template <typename WantedT>
EFI_HANDLE FirstHandleWith(const EFI_GUID* Protocol, WantedT&& Wanted) {
  EFI_HANDLE Found = nullptr;
  (VOID) ForEachHandleWith(Protocol, [&](EFI_HANDLE Handle) {
    VOID* Interface = nullptr;
    if (Found == nullptr && !EFI_ERROR(SupportBootServices->HandleProtocol(Handle, Protocol, &Interface)) &&
        Wanted(Handle, Interface)) {
      Found = Handle;
    }
  });
  return Found;
}

// The SATA node of a device path, or null. Stops at the end node and at any
// node too short to be stepped over.
const SATA_DEVICE_PATH* FindSataNodeIn(const EFI_DEVICE_PATH_PROTOCOL* Path);
// The handle carrying Interface as its Storage Security Command protocol, and
// the HBA port of that handle's SATA node (-1 when there is none).
EFI_HANDLE FindStorageSecurityChild(VOID* Interface, INT32& Port);
// Bit length of Value: 0 for 0, 1 for 1, 2 for 2-3, ...; the storage driver
// numbers its HBA ports so that this is the namespace ID.
UINT32 BitLength(UINT32 Value);
// Bytes of a device path up to and including its end node; 0 when the walk
// meets a malformed node.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* Path);
