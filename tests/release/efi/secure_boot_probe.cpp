// SPDX-License-Identifier: BSD-2-Clause-Patent
// Booted as the removable-media boot program with Secure Boot enforced (the
// firmware's own shell does not start then): loads and starts \load\1.efi,
// \load\2.efi, ... from its own volume through LoadImage, the call where the
// firmware verifies signatures, and reports each status. For
// an image that installs a driver binding on its image handle it reports
// where the image was loaded and where the binding's Supported pointer
// points, so the scenario can tell that it runs where it was loaded. Then
// it connects every controller, reports the device records published and
// powers the machine off.
#include "debug_port.h"
#include "record/device_record.h"
#include "record/storage_services.h"
#include "uefi/boot_services.h"
#include "uefi/driver_binding.h"
#include "uefi/protocols.h"

namespace {

constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;

EFI_BOOT_SERVICES* Boot;

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* Path) {  // without the end node
  const auto* Start = reinterpret_cast<const UINT8*>(Path);
  const auto* Node = Path;
  while (!IsEndOfEntirePath(Node) && DevicePathNodeLength(Node) >= 4) {
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) +
                                                             DevicePathNodeLength(Node));
  }
  return static_cast<UINTN>(reinterpret_cast<const UINT8*>(Node) - Start);
}

// The volume's device path, then a file-path node for Name, then the end node.
EFI_DEVICE_PATH_PROTOCOL* FilePathOnVolume(EFI_HANDLE Volume, const CHAR16* Name, UINTN NameChars) {
  EFI_DEVICE_PATH_PROTOCOL* VolumePath = nullptr;
  if (EFI_ERROR(Boot->HandleProtocol(Volume, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<VOID**>(&VolumePath)))) {
    return nullptr;
  }
  UINTN Prefix = DevicePathSize(VolumePath);
  UINTN FileNode = 4 + (NameChars + 1) * sizeof(CHAR16);
  UINT8* Path = nullptr;
  if (EFI_ERROR(Boot->AllocatePool(EfiBootServicesData, Prefix + FileNode + 4, reinterpret_cast<VOID**>(&Path)))) {
    return nullptr;
  }
  Boot->CopyMem(Path, VolumePath, Prefix);
  UINT8* Node = Path + Prefix;
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  Node[2] = static_cast<UINT8>(FileNode & 0xFF);
  Node[3] = static_cast<UINT8>(FileNode >> 8);
  Boot->CopyMem(Node + 4, Name, NameChars * sizeof(CHAR16));
  Node[4 + NameChars * 2] = 0;
  Node[5 + NameChars * 2] = 0;
  UINT8* End = Node + FileNode;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = 4;
  End[3] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
}

void ReportBinding(EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL* Binding = nullptr;
  if (EFI_ERROR(Boot->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&Loaded))) ||
      EFI_ERROR(Boot->HandleProtocol(Image, &EFI_DRIVER_BINDING_PROTOCOL_GUID, reinterpret_cast<VOID**>(&Binding)))) {
    return;
  }
  DebugText("binding base=");
  DebugHex(reinterpret_cast<UINT64>(Loaded->ImageBase));
  DebugText(" size=");
  DebugHex(Loaded->ImageSize);
  DebugText(" supported=");
  DebugHex(reinterpret_cast<UINT64>(Binding->Supported));
  DebugChar('\n');
}

EFI_STATUS LoadAndStart(EFI_HANDLE Self, EFI_HANDLE Volume, const CHAR16* Name, UINTN NameChars) {
  DebugText("image ");
  for (UINTN I = 0; I < NameChars; ++I) DebugChar(static_cast<char>(Name[I] & 0x7F));
  DebugChar('\n');
  EFI_DEVICE_PATH_PROTOCOL* Path = FilePathOnVolume(Volume, Name, NameChars);
  if (Path == nullptr) {
    DebugStatus("path", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Boot->LoadImage(0, Self, Path, nullptr, 0, &Image);
  (VOID) Boot->FreePool(Path);  // LoadImage keeps its own copy
  DebugStatus("load", Status);
  if (EFI_ERROR(Status)) {
    // A security violation still creates a handle; give it back unstarted.
    if (Image != nullptr) (VOID) Boot->UnloadImage(Image);
    return Status;
  }
  Status = Boot->StartImage(Image, nullptr, nullptr);
  DebugStatus("start", Status);
  if (!EFI_ERROR(Status)) ReportBinding(Image);
  return Status;
}

void ConnectEverything() {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(Boot->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) return;
  for (UINTN I = 0; I < Count; ++I) (VOID) Boot->ConnectController(Handles[I], nullptr, nullptr, 1);
  (VOID) Boot->FreePool(Handles);
}

UINTN CountHandles(const EFI_GUID& Protocol) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(Boot->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Handles))) return 0;
  (VOID) Boot->FreePool(Handles);
  return Count;
}

void ReportRecords() {
  UINTN Count = 0;
  UINTN Valid = 0;
  EFI_HANDLE* Handles = nullptr;
  if (!EFI_ERROR(Boot->LocateHandleBuffer(ByProtocol, &NVME_DEVICE_RECORD_PROTOCOL_GUID, nullptr, &Count, &Handles))) {
    for (UINTN I = 0; I < Count; ++I) {
      NVME_DEVICE_RECORD* Record = nullptr;
      if (EFI_ERROR(
              Boot->HandleProtocol(Handles[I], &NVME_DEVICE_RECORD_PROTOCOL_GUID, reinterpret_cast<VOID**>(&Record)))) {
        continue;
      }
      bool Signed = true;
      for (int B = 0; B < 4; ++B) Signed = Signed && Record->Signature[B] == NVME_DEVICE_RECORD_SIGNATURE[B];
      if (Signed && Record->Initialized == 1 && Record->ChildHandle == Handles[I]) ++Valid;
    }
    (VOID) Boot->FreePool(Handles);
  }
  DebugText("records count=");
  DebugHex(Count);
  DebugText(" valid=");
  DebugHex(Valid);
  DebugText(" ready=");
  DebugHex(CountHandles(DEVICE_RECORD_READY_PROTOCOL_GUID));
  DebugChar('\n');
}

UINT8 SecureBootVariable(EFI_RUNTIME_SERVICES* Runtime) {
  UINT8 Value = 0xFF;
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  if (EFI_ERROR(Runtime->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &Attributes, &Size, &Value))) return 0xFF;
  return Value;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ProbeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  Boot = SystemTable->BootServices;
  DebugText("probe secure-boot=");
  DebugHex(SecureBootVariable(SystemTable->RuntimeServices));
  DebugChar('\n');

  EFI_LOADED_IMAGE_PROTOCOL* Self = nullptr;
  EFI_STATUS Status =
      Boot->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&Self));
  if (EFI_ERROR(Status)) return Status;

  // \load\N.efi for N = 1, 2, ... until one is missing.
  for (UINTN N = 1; N < 100; ++N) {
    CHAR16 Name[16] = {u'\\', u'l', u'o', u'a', u'd', u'\\'};
    UINTN Length = 6;
    if (N >= 10) Name[Length++] = static_cast<CHAR16>(u'0' + N / 10);
    Name[Length++] = static_cast<CHAR16>(u'0' + N % 10);
    for (const CHAR16* C = u".efi"; *C != 0; ++C) Name[Length++] = *C;
    if (LoadAndStart(ImageHandle, Self->DeviceHandle, Name, Length) == EFI_NOT_FOUND) break;
  }

  ConnectEverything();
  ReportRecords();
  DebugText("probe done\n");
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
