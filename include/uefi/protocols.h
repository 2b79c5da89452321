// SPDX-License-Identifier: BSD-2-Clause-Patent
// Other UEFI protocols this project names: those whose interface pointer the
// driver only passes on (PCI I/O, Storage Security Command), and those the
// shell tool and stand-in images use (Loaded Image, Simple Text Output).
// Written from the UEFI standard.
#pragma once

#include "uefi/base.h"
#include "uefi/boot_services.h"

#if NVMEREC_EDK2

// PCI I/O, Storage Security Command and Loaded Image from MdePkg's
// protocol headers; EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL and EFI_RUNTIME_SERVICES
// come with Uefi.h; EFI_UNICODE_STRING_TABLE is UefiLib.h's (a type only:
// the module links no UefiLib for it).
extern "C" {
#include <Library/UefiLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PciIo.h>
#include <Protocol/StorageSecurityCommand.h>
}
#include <stddef.h>  // offsetof, for the checks below
#undef EFI_PCI_IO_PROTOCOL_GUID
inline constexpr EFI_GUID& EFI_PCI_IO_PROTOCOL_GUID = gEfiPciIoProtocolGuid;
#undef EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID
inline constexpr EFI_GUID& EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID = gEfiStorageSecurityCommandProtocolGuid;
#undef EFI_LOADED_IMAGE_PROTOCOL_GUID
inline constexpr EFI_GUID& EFI_LOADED_IMAGE_PROTOCOL_GUID = gEfiLoadedImageProtocolGuid;

#else

inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

// The driver stores the PCI I/O interface pointer in each record and never
// calls through it, so its members are not declared here.
struct EFI_PCI_IO_PROTOCOL;

inline constexpr EFI_GUID EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID = {
    0xC88B0B6D, 0x0DFC, 0x49A7, {0x9C, 0xB4, 0x49, 0x07, 0x4B, 0x4C, 0x3A, 0x78}};

struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL;
struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL {
  EFI_STATUS(EFIAPI* ReceiveData)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL* This, UINT32 MediaId, UINT64 Timeout,
                                  UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData,
                                  UINTN PayloadBufferSize, VOID* PayloadBuffer, UINTN* PayloadTransferSize);
  EFI_STATUS(EFIAPI* SendData)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL* This, UINT32 MediaId, UINT64 Timeout,
                               UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize,
                               VOID* PayloadBuffer);
};

// One entry of a language/string table as the Component Name protocols use
// it; a table ends with an entry whose Language is null.
struct EFI_UNICODE_STRING_TABLE {
  CHAR8* Language;
  CHAR16* UnicodeString;
};

inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE ImageHandle);
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  EFI_STATUS(EFIAPI* TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  EFI_STATUS(EFIAPI* QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns, UINTN* Rows);
  EFI_STATUS(EFIAPI* SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber);
  EFI_STATUS(EFIAPI* SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute);
  EFI_STATUS(EFIAPI* ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
  EFI_STATUS(EFIAPI* SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row);
  EFI_STATUS(EFIAPI* EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible);
  VOID* Mode;
};

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* GetTime;
  VOID* SetTime;
  VOID* GetWakeupTime;
  VOID* SetWakeupTime;
  VOID* SetVirtualAddressMap;
  VOID* ConvertPointer;
  EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                  UINTN* DataSize, VOID* Data);
  VOID* GetNextVariableName;
  EFI_STATUS(EFIAPI* SetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                  UINTN DataSize, const VOID* Data);
  VOID* GetNextHighMonotonicCount;
  VOID(EFIAPI* ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData);
};

#endif  // NVMEREC_EDK2

// The layouts, checked in every build (in an EDK2 build, MdePkg's).
static_assert(sizeof(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL) == 16);
static_assert(sizeof(EFI_UNICODE_STRING_TABLE) == 16);
static_assert(offsetof(EFI_UNICODE_STRING_TABLE, UnicodeString) == 8);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104);
