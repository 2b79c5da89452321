// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
 * RecordList.c: reads every NVME_DEVICE_RECORD in the handle database, as a
 * platform consumer would, through the kit's header and the DEC's GUIDs.
 *
 * Lines, on the console and, on x64 and IA32, on the debug console (I/O port
 * 0xE9; AArch64 has no I/O ports, there the serial console is the only one):
 *   RECORDLIST count=N
 *   RECORDLIST record index=I nsid=ID signature=ok|bad initialized=V child=ok|bad ready=yes|no
 *              holder=passthru|security|none model="..."
 *   RECORDLIST end result=pass|fail bad=B
 * "bad" counts the records whose signature, Initialized or ChildHandle is
 * wrong. The record is byte-packed: every field is read through the
 * structure, never through a pointer to a member.
 */
#include <Uefi.h>
#if defined(MDE_CPU_X64) || defined(MDE_CPU_IA32)
#include <Library/IoLib.h>
#define RECORD_LIST_HAS_DEBUG_PORT 1
#else
#define RECORD_LIST_HAS_DEBUG_PORT 0
#endif
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <NvmeDeviceRecord.h>

#define RECORD_LIST_DEBUG_PORT 0xE9
#define RECORD_LIST_LINE_CHARS 256

/* One line to both outputs; Text is ASCII and ends with a newline. */
STATIC VOID RecordListSay(IN CONST CHAR8 *Text) {
#if RECORD_LIST_HAS_DEBUG_PORT
  CONST CHAR8 *Char;

  for (Char = Text; *Char != '\0'; Char++) {
    IoWrite8(RECORD_LIST_DEBUG_PORT, (UINT8)*Char);
  }
#endif
  Print(L"%a", Text);
}

STATIC BOOLEAN RecordListHas(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol) {
  VOID *Interface;

  return !EFI_ERROR(gBS->HandleProtocol(Handle, Protocol, &Interface));
}

/* The model name from the record's name table: the first entry's string, or
 * an empty one when there is no table. */
STATIC CONST CHAR16 *RecordListModel(IN NVME_DEVICE_RECORD *Record) {
  NVME_RECORD_NAME_ENTRY *Table;

  Table = Record->ControllerNameTable;
  if (Table == NULL || Table[0].UnicodeString == NULL) {
    return L"";
  }
  return Table[0].UnicodeString;
}

EFI_STATUS EFIAPI RecordListMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  CHAR8 Line[RECORD_LIST_LINE_CHARS];
  EFI_HANDLE *Handles;
  UINTN Count;
  UINTN Index;
  UINTN Bad;
  EFI_STATUS Status;

  Handles = NULL;
  Count = 0;
  Bad = 0;
  Status = gBS->LocateHandleBuffer(ByProtocol, &gNvmeDeviceRecordProtocolGuid, NULL, &Count, &Handles);
  if (Status == EFI_NOT_FOUND) {
    Count = 0;
    Status = EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    AsciiSPrint(Line, sizeof(Line), "RECORDLIST end result=fail bad=0 locate=\"%r\"\n", Status);
    RecordListSay(Line);
    return Status;
  }
  AsciiSPrint(Line, sizeof(Line), "RECORDLIST count=%lu\n", (UINT64)Count);
  RecordListSay(Line);

  for (Index = 0; Index < Count; Index++) {
    NVME_DEVICE_RECORD *Record;
    BOOLEAN SignatureOk;
    BOOLEAN ChildOk;
    CONST CHAR8 *Holder;

    Status = gBS->HandleProtocol(Handles[Index], &gNvmeDeviceRecordProtocolGuid, (VOID **)&Record);
    if (EFI_ERROR(Status) || Record == NULL) {
      AsciiSPrint(Line, sizeof(Line), "RECORDLIST record index=%lu status=%r\n", (UINT64)Index, Status);
      RecordListSay(Line);
      Bad++;
      continue;
    }
    SignatureOk = Record->Signature[0] == NVME_DEVICE_RECORD_SIGNATURE_0 &&
                  Record->Signature[1] == NVME_DEVICE_RECORD_SIGNATURE_1 &&
                  Record->Signature[2] == NVME_DEVICE_RECORD_SIGNATURE_2 &&
                  Record->Signature[3] == NVME_DEVICE_RECORD_SIGNATURE_3;
    ChildOk = Record->ChildHandle == Handles[Index];
    if (RecordListHas(Handles[Index], &gNvmePassThruServiceClaimProtocolGuid)) {
      Holder = "passthru";
    } else if (RecordListHas(Handles[Index], &gNvmeSecurityServiceClaimProtocolGuid)) {
      Holder = "security";
    } else {
      Holder = "none";
    }
    if (!SignatureOk || Record->Initialized != 1 || !ChildOk) {
      Bad++;
    }
    AsciiSPrint(Line, sizeof(Line),
                "RECORDLIST record index=%lu nsid=%u signature=%a initialized=%u child=%a ready=%a holder=%a "
                "model=\"%s\"\n",
                (UINT64)Index, Record->NamespaceId, SignatureOk ? "ok" : "bad", Record->Initialized,
                ChildOk ? "ok" : "bad",
                RecordListHas(Handles[Index], &gNvmeDeviceRecordReadyProtocolGuid) ? "yes" : "no", Holder,
                RecordListModel(Record));
    RecordListSay(Line);
  }
  if (Handles != NULL) {
    gBS->FreePool(Handles);
  }

  Status = Bad == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  AsciiSPrint(Line, sizeof(Line), "RECORDLIST end result=%a bad=%lu\n", Bad == 0 ? "pass" : "fail", (UINT64)Bad);
  RecordListSay(Line);
  return Status;
}
