// SPDX-License-Identifier: BSD-2-Clause-Patent
// Enrols the scenario's throwaway Secure Boot keys into a variable store that
// is in setup mode: db, then KEK, then PK, each as a time-based authenticated
// write (EFI_VARIABLE_AUTHENTICATION_2 followed by the signature list, as
// sign-efi-sig-list makes it). Writing PK last leaves setup mode, so from the
// next boot on the firmware verifies every image it loads from outside its
// firmware volumes against db. Booted as the removable-media boot program;
// powers the machine off when done.
#include "debug_port.h"
#include "uefi/boot_services.h"
#include "uefi/protocols.h"

// The .auth files, built into the image so the tool needs no file access.
#define EMBED(Name, File) \
  asm(".section .rdata,\"dr\"\n.p2align 3\n.globl " #Name "\n" #Name ":\n.incbin \"" NVMEREC_AUTH_DIR "/" File \
      "\"\n.globl " #Name "End\n" #Name "End:\n.text\n")
EMBED(DbAuth, "db.auth");
EMBED(KekAuth, "KEK.auth");
EMBED(PkAuth, "PK.auth");
extern "C" const UINT8 DbAuth[], DbAuthEnd[], KekAuth[], KekAuthEnd[], PkAuth[], PkAuthEnd[];

namespace {

constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

// NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS | TIME_BASED_AUTHENTICATED_WRITE_ACCESS
constexpr UINT32 AUTHENTICATED_NV_ATTRIBUTES = 0x01 | 0x02 | 0x04 | 0x20;

struct Enrolment {
  const char* Label;
  const CHAR16* Name;
  const EFI_GUID* Vendor;
  const UINT8* Begin;
  const UINT8* End;
};

UINT8 ReadModeVariable(EFI_RUNTIME_SERVICES* Runtime, const CHAR16* Name) {
  UINT8 Value = 0xFF;
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  if (EFI_ERROR(Runtime->GetVariable(Name, &EFI_GLOBAL_VARIABLE, &Attributes, &Size, &Value))) return 0xFF;
  return Value;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EnrolMain(EFI_HANDLE /*ImageHandle*/, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_RUNTIME_SERVICES* Runtime = SystemTable->RuntimeServices;
  DebugText("enrol setup-mode=");
  DebugHex(ReadModeVariable(Runtime, u"SetupMode"));
  DebugChar('\n');

  const Enrolment Steps[] = {
      {"enrol db", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, DbAuth, DbAuthEnd},
      {"enrol KEK", u"KEK", &EFI_GLOBAL_VARIABLE, KekAuth, KekAuthEnd},
      {"enrol PK", u"PK", &EFI_GLOBAL_VARIABLE, PkAuth, PkAuthEnd},
  };
  EFI_STATUS Result = EFI_SUCCESS;
  for (const Enrolment& Step : Steps) {
    EFI_STATUS Status = Runtime->SetVariable(Step.Name, Step.Vendor, AUTHENTICATED_NV_ATTRIBUTES,
                                             static_cast<UINTN>(Step.End - Step.Begin), Step.Begin);
    DebugStatus(Step.Label, Status);
    if (EFI_ERROR(Status)) Result = Status;
  }

  DebugText("enrol done setup-mode=");
  DebugHex(ReadModeVariable(Runtime, u"SetupMode"));
  DebugChar('\n');
  Runtime->ResetSystem(EfiResetShutdown, Result, 0, nullptr);
  return Result;
}
