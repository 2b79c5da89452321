// SPDX-License-Identifier: BSD-2-Clause-Patent
// launch IMAGE [options...]: loads a driver image from the volume this tool
// was started from and starts it with load options, as the boot manager does
// for a Driver#### option. The shell's own `load` passes none, and the shell
// runs only applications as commands. The options the image sees are
// "IMAGE options...", command name first, as the shell would pass them.
// launch -h (--help) prints its usage, launch --version its version; neither
// loads anything.
#include "platform/efi/lib/support.h"

namespace {

constexpr UINT8 kMediaFilePathSubType = 0x04;
constexpr UINTN kMaxPathChars = 128;

bool IsSpace(CHAR16 C) { return C == u' ' || C == u'\t'; }

// Whether the Chars code units at Word are the ASCII text Ascii.
bool WordIs(const CHAR16* Word, UINTN Chars, const char* Ascii) {
  UINTN I = 0;
  for (; I < Chars && Ascii[I] != '\0'; ++I) {
    if (Word[I] != static_cast<CHAR16>(Ascii[I])) {
      return false;
    }
  }
  return I == Chars && Ascii[I] == '\0';
}

VOID Usage() {
  TextLine().Str("usage: launch IMAGE [OPTIONS...]   (launch -h, --help; launch --version)").Emit();
  TextLine().Str("Loads IMAGE from the volume launch.efi was started from and starts it with").Emit();
  TextLine().Str("\"IMAGE OPTIONS...\" as its load options, as the boot manager starts a").Emit();
  TextLine().Str("Driver#### option (the shell's load passes none). Then one stable line:").Emit();
  TextLine().Str("  LAUNCH image= load= start=   LoadImage's and StartImage's statuses").Emit();
  TextLine().Str("Exit status: EFI_SUCCESS when the image loaded and started; else the").Emit();
  TextLine().Str("failing call's status; EFI_INVALID_PARAMETER for no IMAGE.").Emit();
}

// The command line after its first word (this tool's name).
const CHAR16* SkipFirstWord(const CHAR16* Text, UINTN& Units) {
  UINTN I = 0;
  while (I < Units && IsSpace(Text[I])) ++I;
  while (I < Units && Text[I] != 0 && !IsSpace(Text[I])) ++I;
  while (I < Units && IsSpace(Text[I])) ++I;
  Units -= I;
  return Text + I;
}

// Device path of the volume + a file-path node for Name + the end node.
EFI_STATUS BuildFilePath(EFI_HANDLE Volume, const CHAR16* Name, UINTN NameChars, EFI_DEVICE_PATH_PROTOCOL*& Path) {
  VOID* VolumePath = nullptr;
  EFI_STATUS Status = SupportBootServices->HandleProtocol(Volume, &EFI_DEVICE_PATH_PROTOCOL_GUID, &VolumePath);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN VolumeSize = DevicePathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(VolumePath));
  if (VolumeSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  bool Rooted = NameChars > 0 && Name[0] == u'\\';
  UINTN PathChars = NameChars + (Rooted ? 0 : 1) + 1;  // leading backslash, NUL
  UINTN NodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + PathChars * sizeof(CHAR16);
  UINTN Prefix = VolumeSize - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  VOID* Buffer = nullptr;
  Status = SupportBootServices->AllocatePool(EfiBootServicesData, Prefix + NodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                                             &Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto* Bytes = static_cast<UINT8*>(Buffer);
  SupportBootServices->CopyMem(Bytes, VolumePath, Prefix);
  auto* Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Bytes + Prefix);
  Node->Type = MEDIA_DEVICE_PATH;
  Node->SubType = kMediaFilePathSubType;
  Node->Length[0] = static_cast<UINT8>(NodeSize & 0xFF);
  Node->Length[1] = static_cast<UINT8>(NodeSize >> 8);
  UINT8* Text = Bytes + Prefix + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  UINTN Out = 0;
  auto Put = [&](CHAR16 C) {  // byte-wise: the node's text need not be aligned
    Text[Out * 2] = static_cast<UINT8>(C & 0xFF);
    Text[Out * 2 + 1] = static_cast<UINT8>(C >> 8);
    ++Out;
  };
  if (!Rooted) Put(u'\\');
  for (UINTN I = 0; I < NameChars; ++I) Put(Name[I]);
  Put(0);
  auto* End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Bytes + Prefix + NodeSize);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End->Length[0] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  End->Length[1] = 0;
  Path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Buffer);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI LaunchMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SupportInit(ImageHandle, SystemTable);
  VOID* Interface = nullptr;
  EFI_STATUS Status = SupportBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const auto* Self = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(Interface);
  UINTN Units = Self->LoadOptions == nullptr ? 0 : Self->LoadOptionsSize / sizeof(CHAR16);
  const CHAR16* Options = SkipFirstWord(static_cast<const CHAR16*>(Self->LoadOptions), Units);
  UINTN OptionChars = 0;
  while (OptionChars < Units && Options[OptionChars] != 0) ++OptionChars;
  UINTN NameChars = 0;
  while (NameChars < OptionChars && !IsSpace(Options[NameChars])) ++NameChars;
  // Help and the version only as the one word, so that an image's own
  // options may still be -h or --version.
  bool Alone = NameChars == OptionChars;
  if (Alone && (WordIs(Options, NameChars, "-h") || WordIs(Options, NameChars, "--help"))) {
    Usage();
    return EFI_SUCCESS;
  }
  if (Alone && WordIs(Options, NameChars, "--version")) {
    TextLine().Str("launch ").Str(NVMEREC_VERSION_STRING).Emit();
    return EFI_SUCCESS;
  }
  if (NameChars == 0 || NameChars > kMaxPathChars) {
    TextLine().Str("launch: no IMAGE to start (launch --help)").Emit();
    TextLine().Str("usage: launch IMAGE [OPTIONS...]").Emit();
    return EFI_INVALID_PARAMETER;
  }

  // The started image's options are this tool's, less its own name, with a
  // NUL; they must outlive the image, which stays resident.
  VOID* Copy = nullptr;
  Status = SupportBootServices->AllocatePool(EfiBootServicesData, (OptionChars + 1) * sizeof(CHAR16), &Copy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SupportBootServices->CopyMem(Copy, Options, OptionChars * sizeof(CHAR16));
  static_cast<CHAR16*>(Copy)[OptionChars] = 0;

  EFI_DEVICE_PATH_PROTOCOL* Path = nullptr;
  EFI_HANDLE Loaded = nullptr;
  Status = BuildFilePath(Self->DeviceHandle, Options, NameChars, Path);
  if (!EFI_ERROR(Status)) {
    Status = SupportBootServices->LoadImage(0, ImageHandle, Path, nullptr, 0, &Loaded);
    (VOID) SupportBootServices->FreePool(Path);  // LoadImage keeps its own copy
  }
  EFI_STATUS Started = EFI_NOT_STARTED;
  if (!EFI_ERROR(Status)) {
    VOID* LoadedInterface = nullptr;
    Status = SupportBootServices->HandleProtocol(Loaded, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &LoadedInterface);
    if (!EFI_ERROR(Status)) {
      auto* Image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(LoadedInterface);
      Image->LoadOptions = Copy;
      Image->LoadOptionsSize = static_cast<UINT32>((OptionChars + 1) * sizeof(CHAR16));
      Started = SupportBootServices->StartImage(Loaded, nullptr, nullptr);
    }
  }
  TextLine()
      .Str("LAUNCH image=")
      .Str16(Options, NameChars)
      .Str(" load=")
      .Status(Status)
      .Str(" start=")
      .Status(Started)
      .Emit();
  if (EFI_ERROR(Status) || EFI_ERROR(Started)) {
    (VOID) SupportBootServices->FreePool(Copy);  // the image is gone with its options
    return EFI_ERROR(Status) ? Status : Started;
  }
  return EFI_SUCCESS;
}
