// SPDX-License-Identifier: BSD-2-Clause-Patent
// The children nvmerec disconnected alone, remembered from one run of the
// tool to the next in a volatile variable (boot-services access only: it is
// gone at the next boot), so that a later `list` says why such a namespace
// has no record. Each nvmerec verb that disconnects or connects the whole
// controller forgets them: after it the driver's own walk decides again.
#include "platform/efi/nvmerec/nvmerec.h"

namespace {

// nvmerec's own vendor GUID for its variables.
constexpr EFI_GUID kNvmerecVariableGuid = {
    0x5C3B7A10, 0x4E2D, 0x4F8A, {0x9B, 0x61, 0x2A, 0xD4, 0x73, 0x0E, 0x1F, 0xC5}};
constexpr const CHAR16* kMarksName = u"NvmerecChildDisconnected";
constexpr UINT32 kBootServiceAccess = 0x00000002;  // EFI_VARIABLE_BOOTSERVICE_ACCESS, and not NON_VOLATILE
constexpr UINTN kMaxMarks = 32;

struct Mark {
  UINT64 Controller;  // the controller handle's value
  UINT64 NamespaceId;
};

struct Marks {
  UINTN Count;
  Mark Entries[kMaxMarks];
};

VOID ReadMarks(Marks& Out) {
  Out.Count = 0;
  UINTN Size = sizeof(Out.Entries);
  UINT32 Attributes = 0;
  EFI_RUNTIME_SERVICES* Runtime = SupportSystemTable->RuntimeServices;
  if (EFI_ERROR(Runtime->GetVariable(kMarksName, &kNvmerecVariableGuid, &Attributes, &Size, Out.Entries))) {
    return;  // none yet, or not ours to read
  }
  Out.Count = Size / sizeof(Mark);
}

}  // namespace

VOID MarkChildDisconnected(EFI_HANDLE Controller, UINT64 NamespaceId) {
  Marks All;
  ReadMarks(All);
  if (ChildMarkedDisconnected(Controller, NamespaceId) || All.Count == kMaxMarks) {
    return;
  }
  All.Entries[All.Count++] = {reinterpret_cast<UINT64>(Controller), NamespaceId};
  // Without the variable, list only gives the driver's own reasons.
  (VOID) SupportSystemTable->RuntimeServices->SetVariable(kMarksName, &kNvmerecVariableGuid, kBootServiceAccess,
                                                          All.Count * sizeof(Mark), All.Entries);
}

bool ChildMarkedDisconnected(EFI_HANDLE Controller, UINT64 NamespaceId) {
  Marks All;
  ReadMarks(All);
  for (UINTN I = 0; I < All.Count; ++I) {
    if (All.Entries[I].Controller == reinterpret_cast<UINT64>(Controller) &&
        All.Entries[I].NamespaceId == NamespaceId) {
      return true;
    }
  }
  return false;
}

VOID ForgetDisconnectedChildren() {
  // A size of zero deletes the variable; there may be none to delete.
  (VOID) SupportSystemTable->RuntimeServices->SetVariable(kMarksName, &kNvmerecVariableGuid, kBootServiceAccess, 0,
                                                          nullptr);
}
