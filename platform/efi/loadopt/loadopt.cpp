// SPDX-License-Identifier: BSD-2-Clause-Patent
// loadopt VERB...: looks at and changes the firmware's Driver#### load
// options, which the shell's bcfg makes but cannot flag for a reconnect.
// Verbs, run in order:
//   any            exit status EFI_SUCCESS when DriverOrder names an option,
//                  EFI_NOT_FOUND when there is none (a startup script tells
//                  its first start from the one after the reset by it)
//   list           DriverOrder, then each option it names: attributes,
//                  description, the file its path ends in, and its optional
//                  data (the load options the image is started with)
//   reconnect N    set LOAD_OPTION_FORCE_RECONNECT on Driver####, N in hex as
//                  bcfg numbers options: the boot manager then reconnects
//                  every controller after it has loaded the driver options
// Every line goes to the console and, on x64, to I/O port 0xE9 (on AArch64
// to the console only); lines that begin with "LOADOPT " are stable:
// LOADOPT KIND key=value..., KIND one of any, order, option, reconnect, error.
// loadopt -h (--help) says all this; loadopt --version gives the version.
#include "platform/efi/lib/support.h"

namespace {

constexpr EFI_GUID kGlobalVariable = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr UINT32 kLoadOptionActive = 0x00000001;
constexpr UINT32 kLoadOptionForceReconnect = 0x00000002;
constexpr UINT8 kMediaFilePathSubType = 0x04;
constexpr UINTN kMaxOrder = 64;
constexpr UINTN kMaxOption = 2048;

EFI_RUNTIME_SERVICES* Runtime;

// Driver#### with the hex digits of Number.
struct OptionName {
  CHAR16 Text[11];
  explicit OptionName(UINT16 Number) {
    const char* Prefix = "Driver";
    UINTN I = 0;
    for (; Prefix[I] != '\0'; ++I) Text[I] = static_cast<CHAR16>(Prefix[I]);
    for (int Shift = 12; Shift >= 0; Shift -= 4) {
      UINT16 Digit = (Number >> Shift) & 0xF;
      Text[I++] = static_cast<CHAR16>(Digit < 10 ? u'0' + Digit : u'A' + Digit - 10);
    }
    Text[I] = 0;
  }
};

struct Order {
  UINT16 Numbers[kMaxOrder];
  UINTN Count = 0;
};

EFI_STATUS ReadOrder(Order& Out) {
  UINT32 Attributes = 0;
  UINTN Size = sizeof(Out.Numbers);
  EFI_STATUS Status = Runtime->GetVariable(u"DriverOrder", &kGlobalVariable, &Attributes, &Size, Out.Numbers);
  Out.Count = EFI_ERROR(Status) ? 0 : Size / sizeof(UINT16);
  return Status;
}

struct Option {
  UINT32 VariableAttributes = 0;
  UINTN Size = 0;
  alignas(8) UINT8 Bytes[kMaxOption];

  UINT32 Attributes() const { return Bytes[0] | Bytes[1] << 8 | Bytes[2] << 16 | static_cast<UINT32>(Bytes[3]) << 24; }
  VOID SetAttributes(UINT32 Value) {
    for (int I = 0; I < 4; ++I) Bytes[I] = static_cast<UINT8>(Value >> (8 * I));
  }
  UINT16 PathLength() const { return static_cast<UINT16>(Bytes[4] | Bytes[5] << 8); }
};

EFI_STATUS ReadOption(UINT16 Number, Option& Out) {
  OptionName Name(Number);
  Out.Size = sizeof(Out.Bytes);
  EFI_STATUS Status = Runtime->GetVariable(Name.Text, &kGlobalVariable, &Out.VariableAttributes, &Out.Size, Out.Bytes);
  if (!EFI_ERROR(Status) && Out.Size < 8) {
    Status = EFI_LOAD_ERROR;  // too short for attributes, path length and an empty description
  }
  return Status;
}

// Four hex digits, no prefix, as in a Driver#### name.
TextLine& Digits4(TextLine& Line, UINT16 Number) {
  for (int Shift = 12; Shift >= 0; Shift -= 4) {
    UINT16 Digit = (Number >> Shift) & 0xF;
    Line.Char(static_cast<char>(Digit < 10 ? '0' + Digit : 'A' + Digit - 10));
  }
  return Line;
}

// UCS-2 text at Bytes (not necessarily aligned), up to a NUL or Limit bytes,
// shown as ASCII with anything else as '?'.
VOID PutText(TextLine& Line, const UINT8* Bytes, UINTN Limit) {
  for (UINTN I = 0; I + 1 < Limit; I += 2) {
    UINT16 C = static_cast<UINT16>(Bytes[I] | Bytes[I + 1] << 8);
    if (C == 0) break;
    Line.Char(C >= 0x20 && C <= 0x7E && C != '"' ? static_cast<char>(C) : '?');
  }
}

VOID ReportOption(UINT16 Number, const Option& O) {
  TextLine Line;
  Digits4(Line.Str("LOADOPT option name=Driver"), Number).Str(" attributes=").Hex(O.Attributes(), 8);
  Line.Str(" active=").Str(O.Attributes() & kLoadOptionActive ? "yes" : "no");
  Line.Str(" force-reconnect=").Str(O.Attributes() & kLoadOptionForceReconnect ? "yes" : "no");
  // The description: NUL-terminated UCS-2 after the six header bytes.
  UINTN At = 6;
  while (At + 1 < O.Size && (O.Bytes[At] | O.Bytes[At + 1]) != 0) At += 2;
  Line.Str(" description=\"");
  PutText(Line, O.Bytes + 6, At - 6 + 2);
  Line.Str("\"");
  UINTN PathStart = At + 2;
  UINTN PathEnd = PathStart + O.PathLength();
  if (PathEnd > O.Size) {
    Line.Str(" malformed=path-length").Emit();
    return;
  }
  // The last file-path node of the first path instance names the image.
  const UINT8* File = nullptr;
  UINTN FileBytes = 0;
  for (UINTN Node = PathStart; Node + 4 <= PathEnd;) {
    UINT8 Type = O.Bytes[Node], SubType = O.Bytes[Node + 1];
    UINTN Length = O.Bytes[Node + 2] | O.Bytes[Node + 3] << 8;
    if (Length < 4 || Node + Length > PathEnd || Type == END_DEVICE_PATH_TYPE) break;
    if (Type == MEDIA_DEVICE_PATH && SubType == kMediaFilePathSubType) {
      File = O.Bytes + Node + 4;
      FileBytes = Length - 4;
    }
    Node += Length;
  }
  Line.Str(" file=\"");
  if (File != nullptr) PutText(Line, File, FileBytes);
  Line.Str("\" optional-data=").Dec(O.Size - PathEnd).Str(" options=\"");
  PutText(Line, O.Bytes + PathEnd, O.Size - PathEnd);
  Line.Str("\"").Emit();
}

EFI_STATUS Any() {
  Order O;
  (VOID) ReadOrder(O);
  TextLine().Str("LOADOPT any found=").Str(O.Count > 0 ? "yes" : "no").Str(" count=").Dec(O.Count).Emit();
  return O.Count > 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS List() {
  Order O;
  EFI_STATUS Status = ReadOrder(O);
  TextLine Line;
  Line.Str("LOADOPT order options=");
  for (UINTN I = 0; I < O.Count; ++I) Digits4(Line.Str(I > 0 ? "," : ""), O.Numbers[I]);
  if (O.Count == 0) Line.Str("none");
  Line.Str(" status=").Status(Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status).Emit();
  for (UINTN I = 0; I < O.Count; ++I) {
    Option Opt;
    EFI_STATUS Read = ReadOption(O.Numbers[I], Opt);
    if (EFI_ERROR(Read)) {
      TextLine Failed;
      Digits4(Failed.Str("LOADOPT option name=Driver"), O.Numbers[I]).Str(" status=").Status(Read).Emit();
      continue;
    }
    ReportOption(O.Numbers[I], Opt);
  }
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

// 0-15 for a hex digit, 16 for anything else.
UINT32 HexDigit(char C) {
  if (C >= '0' && C <= '9') return static_cast<UINT32>(C - '0');
  if (C >= 'a' && C <= 'f') return static_cast<UINT32>(C - 'a' + 10);
  if (C >= 'A' && C <= 'F') return static_cast<UINT32>(C - 'A' + 10);
  return 16;
}

// N as bcfg gives it: one to four hex digits, with or without 0x.
bool ParseOptionNumber(const char* Text, UINT16& Number) {
  if (Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) Text += 2;
  UINT32 Value = 0;
  UINTN Digits = 0;
  for (; Text[Digits] != '\0'; ++Digits) {
    UINT32 D = HexDigit(Text[Digits]);
    if (D > 15 || Digits >= 4) return false;
    Value = Value << 4 | D;
  }
  Number = static_cast<UINT16>(Value);
  return Digits > 0;
}

EFI_STATUS Reconnect(UINT16 Number) {
  Option O;
  EFI_STATUS Status = ReadOption(Number, O);
  TextLine Line;
  Digits4(Line.Str("LOADOPT reconnect name=Driver"), Number);
  if (!EFI_ERROR(Status)) {
    O.SetAttributes(O.Attributes() | kLoadOptionForceReconnect);
    Status = Runtime->SetVariable(OptionName(Number).Text, &kGlobalVariable, O.VariableAttributes, O.Size, O.Bytes);
    Line.Str(" attributes=").Hex(O.Attributes(), 8);
  }
  Line.Str(" status=").Status(Status).Emit();
  return Status;
}

constexpr const char* kUsage = "usage: loadopt VERB...   VERB: any, list, reconnect N (loadopt --help)";

constexpr const char* kHelp[] = {
    "usage: loadopt VERB...   (loadopt -h, --help; loadopt --version)",
    "Looks at and changes the Driver#### load options. Verbs, run in order:",
    "  any           EFI_SUCCESS when DriverOrder names an option, EFI_NOT_FOUND",
    "                when it names none: a startup script that registers options",
    "                with bcfg and resets tells its first start from the one",
    "                after the reset (loadopt any, then if %lasterror% == 0)",
    "  list          DriverOrder, then each option it names: attributes,",
    "                description, the file its path ends in, its optional data",
    "                (the load options the image is started with)",
    "  reconnect N   set LOAD_OPTION_FORCE_RECONNECT on Driver####, N in hex as",
    "                bcfg numbers options: the boot manager reconnects every",
    "                controller after loading the driver options",
    "Stable lines: LOADOPT KIND key=value..., KIND one of any, order, option,",
    "reconnect, error.",
    "Exit status: the first failing verb's; EFI_INVALID_PARAMETER for a bad",
    "word, and then no verb runs.",
};

EFI_STATUS Usage(const char* Bad) {
  TextLine().Str("LOADOPT error what=usage word=\"").Str(Bad).Str("\"").Emit();
  TextLine().Str(kUsage).Emit();
  return EFI_INVALID_PARAMETER;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI LoadoptMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SupportInit(ImageHandle, SystemTable);
  Runtime = SystemTable->RuntimeServices;
  LoadOptions Options;
  (VOID) ReadLoadOptions(Options);
  if (Options.Count <= 1) {
    return Usage("");
  }
  const char* First = Options.Word(1);
  if (Options.Count == 2 && (StringsEqual(First, "-h") || StringsEqual(First, "--help"))) {
    for (const char* Line : kHelp) {
      TextLine().Str(Line).Emit();
    }
    return EFI_SUCCESS;
  }
  if (Options.Count == 2 && StringsEqual(First, "--version")) {
    TextLine().Str("loadopt ").Str(NVMEREC_VERSION_STRING).Emit();
    return EFI_SUCCESS;
  }
  // Every word is read before a verb runs: a bad one runs nothing.
  for (UINTN I = 1; I < Options.Count; ++I) {
    const char* Verb = Options.Word(I);
    UINT16 Number = 0;
    if (StringsEqual(Verb, "reconnect") && ParseOptionNumber(Options.Word(I + 1), Number)) {
      ++I;
    } else if (!StringsEqual(Verb, "any") && !StringsEqual(Verb, "list")) {
      return Usage(Verb);
    }
  }
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN I = 1; I < Options.Count; ++I) {
    const char* Verb = Options.Word(I);
    EFI_STATUS Status;
    UINT16 Number = 0;
    if (StringsEqual(Verb, "any")) {
      Status = Any();
    } else if (StringsEqual(Verb, "list")) {
      Status = List();
    } else if (StringsEqual(Verb, "reconnect") && ParseOptionNumber(Options.Word(I + 1), Number)) {
      ++I;
      Status = Reconnect(Number);
    } else {
      return Usage(Verb);
    }
    if (Result == EFI_SUCCESS) Result = Status;  // the first failing verb's; later verbs still run
  }
  return Result;
}
