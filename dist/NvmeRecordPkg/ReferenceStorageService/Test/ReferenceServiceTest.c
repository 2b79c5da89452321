// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
 * ReferenceServiceTest.c: the reference storage services' record contract,
 * tested on the host with nothing but a C compiler (run.sh builds and runs
 * it). Both modules' sources are linked as they are, with their entry
 * points, against a small handle database in this file that keeps the UEFI
 * boot services' rules the services rely on: InstallProtocolInterface
 * refuses a protocol a handle carries already, UninstallProtocolInterface
 * wants the installed interface, HandleProtocol and LocateProtocol find what
 * was installed. Pool allocations are counted, so a leak or a freed marker
 * interface shows.
 *
 * Each case is a record the driver would hand over, or one broken the way a
 * driver bug or a stale pointer would break it, and what the service must
 * answer and leave on the record's child handle. Then both services take
 * 256 records and give them back in another order, and the failure paths:
 * no pool, a marker already there, an uninstall that fails.
 */
#include <Uefi.h>
#include <NvmeDeviceRecord.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

EFI_STATUS EFIAPI ReferencePassThruServiceEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ReferenceSecurityServiceEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/* ---- the handle database -------------------------------------------------- */

#define MAX_HANDLES 600
#define MAX_PROTOCOLS 4

typedef struct {
  BOOLEAN Used;
  UINTN Count;
  EFI_GUID Guid[MAX_PROTOCOLS];
  VOID *Interface[MAX_PROTOCOLS];
} FAKE_HANDLE;

static FAKE_HANDLE mHandles[MAX_HANDLES];
static long mPoolLive;          /* allocations not freed */
static BOOLEAN mFailAllocation; /* the next AllocatePool fails */
static BOOLEAN mFailUninstall;  /* every UninstallProtocolInterface fails */

static BOOLEAN SameGuid(const EFI_GUID *A, const EFI_GUID *B) { return memcmp(A, B, sizeof(*A)) == 0; }

static FAKE_HANDLE *Lookup(EFI_HANDLE Handle) {
  FAKE_HANDLE *H = (FAKE_HANDLE *)Handle;
  if (H < mHandles || H >= mHandles + MAX_HANDLES || !H->Used) {
    return NULL;
  }
  return H;
}

static int Find(FAKE_HANDLE *H, const EFI_GUID *Guid) {
  UINTN I;
  for (I = 0; I < H->Count; I++) {
    if (SameGuid(&H->Guid[I], Guid)) {
      return (int)I;
    }
  }
  return -1;
}

static EFI_STATUS EFIAPI FakeAllocatePool(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer) {
  (void)PoolType;
  if (Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (mFailAllocation) {
    mFailAllocation = FALSE;
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = malloc(Size);
  if (*Buffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  memset(*Buffer, 0xAF, Size); /* pool is not zeroed */
  mPoolLive++;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FakeFreePool(IN VOID *Buffer) {
  free(Buffer);
  mPoolLive--;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FakeInstall(IN OUT EFI_HANDLE *Handle, IN EFI_GUID *Protocol, IN EFI_INTERFACE_TYPE Type,
                                     IN VOID *Interface) {
  FAKE_HANDLE *H;
  UINTN I;
  if (Handle == NULL || Protocol == NULL || Type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Handle == NULL) {
    for (I = 0; I < MAX_HANDLES && mHandles[I].Used; I++) {
    }
    if (I == MAX_HANDLES) {
      return EFI_OUT_OF_RESOURCES;
    }
    H = &mHandles[I];
    memset(H, 0, sizeof(*H));
    H->Used = TRUE;
  } else if ((H = Lookup(*Handle)) == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  /* A handle carries each protocol once. */
  if (Find(H, Protocol) >= 0 || H->Count == MAX_PROTOCOLS) {
    if (H->Count == 0) {
      H->Used = FALSE;
    }
    return EFI_INVALID_PARAMETER;
  }
  H->Guid[H->Count] = *Protocol;
  H->Interface[H->Count] = Interface;
  H->Count++;
  *Handle = (EFI_HANDLE)H;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FakeUninstall(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *Interface) {
  FAKE_HANDLE *H = Lookup(Handle);
  int At;
  if (H == NULL || Protocol == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  At = Find(H, Protocol);
  if (At < 0 || H->Interface[At] != Interface) {
    return EFI_NOT_FOUND;
  }
  if (mFailUninstall) {
    return EFI_ACCESS_DENIED; /* as when a driver still has it open */
  }
  H->Count--;
  H->Guid[At] = H->Guid[H->Count];
  H->Interface[At] = H->Interface[H->Count];
  if (H->Count == 0) {
    H->Used = FALSE; /* the last protocol gone: so is the handle */
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FakeHandleProtocol(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface) {
  FAKE_HANDLE *H = Lookup(Handle);
  int At;
  if (H == NULL || Protocol == NULL || Interface == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  At = Find(H, Protocol);
  if (At < 0) {
    return EFI_UNSUPPORTED;
  }
  *Interface = H->Interface[At];
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FakeLocateProtocol(IN EFI_GUID *Protocol, IN VOID *Registration, OUT VOID **Interface) {
  UINTN I;
  (void)Registration;
  for (I = 0; I < MAX_HANDLES; I++) {
    if (mHandles[I].Used && FakeHandleProtocol((EFI_HANDLE)&mHandles[I], Protocol, Interface) == EFI_SUCCESS) {
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

static EFI_BOOT_SERVICES mBootServices;
static EFI_SYSTEM_TABLE mSystemTable;

/* ---- the records --------------------------------------------------------- */

static int mFailures;
static int mChecks;

static void Expect(BOOLEAN Good, const char *Case, const char *What) {
  mChecks++;
  if (!Good) {
    mFailures++;
    printf("FAIL: %s: %s\n", Case, What);
  }
}

static VOID *Interface(EFI_HANDLE Handle, EFI_GUID *Guid) {
  VOID *Found = NULL;
  return FakeHandleProtocol(Handle, Guid, &Found) == EFI_SUCCESS ? Found : NULL;
}

static int mSecurity; /* a Storage Security Command interface's stand-in */

/* The test's own handle database refused it: nothing after this means much. */
static void Fatal(const char *What) {
  printf("FAIL: %s (after %d failed checks)\n", What, mFailures);
  exit(1);
}

/* A record as the driver publishes it: filled, installed on a child handle
 * of its own, the child named in it. */
static NVME_DEVICE_RECORD *Publish(UINT32 NamespaceId, BOOLEAN WithSecurity) {
  NVME_DEVICE_RECORD *R = calloc(1, sizeof(*R));
  EFI_HANDLE Child = NULL;
  R->Signature[0] = NVME_DEVICE_RECORD_SIGNATURE_0;
  R->Signature[1] = NVME_DEVICE_RECORD_SIGNATURE_1;
  R->Signature[2] = NVME_DEVICE_RECORD_SIGNATURE_2;
  R->Signature[3] = NVME_DEVICE_RECORD_SIGNATURE_3;
  R->NamespaceId = NamespaceId;
  R->Initialized = 1;
  R->StorageSecurity = WithSecurity ? (VOID *)&mSecurity : NULL;
  if (R == NULL || FakeInstall(&Child, &gNvmeDeviceRecordProtocolGuid, EFI_NATIVE_INTERFACE, R) != EFI_SUCCESS) {
    Fatal("no handle for another record");
  }
  R->ChildHandle = Child;
  return R;
}

static void Withdraw(NVME_DEVICE_RECORD *R) {
  if (FakeUninstall(R->ChildHandle, &gNvmeDeviceRecordProtocolGuid, R) != EFI_SUCCESS) {
    Fatal("a record's protocol could not be uninstalled");
  }
  /* A marker the service left behind: take it off, so that the handle goes. */
  FAKE_HANDLE *H = Lookup(R->ChildHandle);
  while (H != NULL && H->Used && H->Count > 0) {
    if (FakeUninstall(R->ChildHandle, &H->Guid[0], H->Interface[0]) != EFI_SUCCESS) {
      Fatal("a left-over marker could not be uninstalled");
    }
  }
  free(R);
}

typedef struct {
  const char *Name;
  NVME_STORAGE_DEVICE_SERVICE_PROTOCOL *Protocol;
  EFI_GUID *Claim;
  EFI_GUID *OtherClaim;
} SERVICE;

/* ---- the cases ------------------------------------------------------------ */

typedef enum {
  AsPublished,
  WrongKind,
  BadSignature,
  NotInitialized,
  NoChild,
  CopyOfRecord,
  NoSecurity,
  NoPool,
  MarkerThere
} BREAK;

typedef struct {
  const char *Name;
  BREAK Break;
  BOOLEAN PassThru; /* asked of the pass-thru service, else of the security service */
  EFI_STATUS Want;
} REGISTER_CASE;

static const REGISTER_CASE mRegisterCases[] = {
    {"pass-thru service takes a record", AsPublished, TRUE, EFI_SUCCESS},
    {"security service takes a record with its interface", AsPublished, FALSE, EFI_SUCCESS},
    {"pass-thru service takes one without the interface", NoSecurity, TRUE, EFI_SUCCESS},
    {"security service refuses one without the interface", NoSecurity, FALSE, EFI_UNSUPPORTED},
    {"Kind other than 2", WrongKind, TRUE, EFI_INVALID_PARAMETER},
    {"signature not $KOV", BadSignature, FALSE, EFI_INVALID_PARAMETER},
    {"Initialized not set", NotInitialized, TRUE, EFI_INVALID_PARAMETER},
    {"no ChildHandle", NoChild, TRUE, EFI_INVALID_PARAMETER},
    {"a copy, not the record installed on the child", CopyOfRecord, FALSE, EFI_INVALID_PARAMETER},
    {"no pool for the held entry", NoPool, TRUE, EFI_OUT_OF_RESOURCES},
    {"the claim marker is on the child already", MarkerThere, FALSE, EFI_INVALID_PARAMETER},
};

static void RegisterCase(const REGISTER_CASE *C, const SERVICE *S) {
  NVME_DEVICE_RECORD *R = Publish(7, C->Break != NoSecurity);
  NVME_DEVICE_RECORD Copy;
  NVME_DEVICE_RECORD *Offered = R;
  EFI_HANDLE Child = R->ChildHandle;
  UINTN Kind = C->Break == WrongKind ? 1 : NVME_RECORD_KIND;
  static int Foreign;
  long Pool = mPoolLive;
  EFI_STATUS Status;

  switch (C->Break) {
    case BadSignature:
      R->Signature[3] = 'X';
      break;
    case NotInitialized:
      R->Initialized = 0;
      break;
    case NoChild:
      R->ChildHandle = NULL;
      break;
    case CopyOfRecord:
      Copy = *R;
      Offered = &Copy;
      break;
    case NoPool:
      mFailAllocation = TRUE;
      break;
    case MarkerThere:
      if (FakeInstall(&Child, S->Claim, EFI_NATIVE_INTERFACE, &Foreign) != EFI_SUCCESS) Fatal("no marker for the case");
      break;
    default:
      break;
  }
  Status = S->Protocol->RegisterDevice(Offered, Kind);
  mFailAllocation = FALSE;
  Expect(Status == C->Want, C->Name, "RegisterDevice's status");
  if (C->Want == EFI_SUCCESS) {
    VOID *Marker = Interface(Child, S->Claim);
    Expect(Marker != NULL, C->Name, "no claim marker on the child after RegisterDevice succeeded");
    Expect(Interface(Child, S->OtherClaim) == NULL, C->Name, "the other service's claim marker on the child");
    Expect(S->Protocol->RegisterDevice(R, Kind) == EFI_ALREADY_STARTED, C->Name, "a second RegisterDevice");
    Expect(S->Protocol->UnregisterDevice(R, 1) == EFI_INVALID_PARAMETER, C->Name, "UnregisterDevice with Kind 1");
    Expect(Interface(Child, S->Claim) == Marker, C->Name, "the marker went with a refused UnregisterDevice");
    Expect(S->Protocol->UnregisterDevice(R, Kind) == EFI_SUCCESS, C->Name, "UnregisterDevice's status");
    Expect(Interface(Child, S->Claim) == NULL, C->Name, "the claim marker stayed after UnregisterDevice");
    Expect(S->Protocol->UnregisterDevice(R, Kind) == EFI_NOT_FOUND, C->Name, "UnregisterDevice of a record not held");
  } else if (C->Break == MarkerThere) {
    Expect(Interface(Child, S->Claim) == &Foreign, C->Name, "the marker that was there was replaced");
    (VOID) FakeUninstall(Child, S->Claim, &Foreign);
  } else {
    Expect(Interface(Child, S->Claim) == NULL, C->Name, "a refused record carries a claim marker");
    Expect(S->Protocol->UnregisterDevice(Offered, NVME_RECORD_KIND) == EFI_NOT_FOUND, C->Name,
           "UnregisterDevice of a refused record");
  }
  Expect(mPoolLive == Pool, C->Name, "pool allocated and not freed");
  R->ChildHandle = Child;
  Withdraw(R);
}

/* 256 records, as QEMU's controller yields, taken and given back odd ones
 * first, then the even ones from the top. */
static void ManyRecords(const SERVICE *S) {
  enum { COUNT = 256 };
  static NVME_DEVICE_RECORD *R[COUNT];
  long Pool = mPoolLive;
  int I;
  int Taken = 0;
  int Marked = 0;
  for (I = 0; I < COUNT; I++) {
    R[I] = Publish((UINT32)I + 1, TRUE);
    Taken += S->Protocol->RegisterDevice(R[I], NVME_RECORD_KIND) == EFI_SUCCESS;
  }
  Expect(Taken == COUNT, S->Name, "not every one of 256 records taken");
  for (I = 1; I < COUNT; I += 2) {
    Expect(S->Protocol->UnregisterDevice(R[I], NVME_RECORD_KIND) == EFI_SUCCESS, S->Name, "giving back an odd one");
  }
  for (I = 0; I < COUNT; I++) {
    Marked += Interface(R[I]->ChildHandle, S->Claim) != NULL;
  }
  Expect(Marked == COUNT / 2, S->Name, "claim markers after half were given back");
  for (I = COUNT - 2; I >= 0; I -= 2) {
    Expect(S->Protocol->UnregisterDevice(R[I], NVME_RECORD_KIND) == EFI_SUCCESS, S->Name, "giving back an even one");
  }
  Marked = 0;
  for (I = 0; I < COUNT; I++) {
    Marked += Interface(R[I]->ChildHandle, S->Claim) != NULL;
    Withdraw(R[I]);
  }
  Expect(Marked == 0, S->Name, "claim markers left after every record was given back");
  Expect(mPoolLive == Pool, S->Name, "pool left allocated after 256 records came and went");
}

/* The marker cannot be uninstalled: the record is forgotten all the same
 * (the driver frees it next), and the marker's interface stays valid memory. */
static void UninstallFails(const SERVICE *S) {
  const char *Name = "UnregisterDevice whose uninstall fails";
  NVME_DEVICE_RECORD *R = Publish(3, TRUE);
  EFI_HANDLE Child = R->ChildHandle;
  long Pool = mPoolLive;
  VOID *Marker;
  Expect(S->Protocol->RegisterDevice(R, NVME_RECORD_KIND) == EFI_SUCCESS, Name, "RegisterDevice");
  Marker = Interface(Child, S->Claim);
  mFailUninstall = TRUE;
  Expect(S->Protocol->UnregisterDevice(R, NVME_RECORD_KIND) == EFI_ACCESS_DENIED, Name,
         "UnregisterDevice does not pass the uninstall's failure on");
  mFailUninstall = FALSE;
  Expect(Interface(Child, S->Claim) == Marker, Name, "the marker went although its uninstall failed");
  Expect(mPoolLive == Pool + 1, Name, "the marker's interface was freed while installed");
  Expect(S->Protocol->UnregisterDevice(R, NVME_RECORD_KIND) == EFI_NOT_FOUND, Name, "the record is still held");
  (VOID) FakeUninstall(Child, S->Claim, Marker);
  if (mPoolLive == Pool + 1) {
    free(Marker); /* the service gave it up: it is the test's to free */
    mPoolLive--;
  }
  Withdraw(R);
}

int main(void) {
  SERVICE Services[2];
  VOID *Found = NULL;
  size_t I;
  int S;

  mBootServices.AllocatePool = FakeAllocatePool;
  mBootServices.FreePool = FakeFreePool;
  mBootServices.InstallProtocolInterface = FakeInstall;
  mBootServices.UninstallProtocolInterface = FakeUninstall;
  mBootServices.HandleProtocol = FakeHandleProtocol;
  mBootServices.LocateProtocol = FakeLocateProtocol;
  mSystemTable.BootServices = &mBootServices;

  /* Each entry point installs its service on a handle of its own. */
  Expect(ReferencePassThruServiceEntry(NULL, &mSystemTable) == EFI_SUCCESS, "entry", "pass-thru service entry point");
  Expect(ReferenceSecurityServiceEntry(NULL, &mSystemTable) == EFI_SUCCESS, "entry", "security service entry point");
  Services[0].Name = "pass-thru service";
  Services[0].Claim = &gNvmePassThruServiceClaimProtocolGuid;
  Services[0].OtherClaim = &gNvmeSecurityServiceClaimProtocolGuid;
  Expect(FakeLocateProtocol(&gNvmePassThruDeviceServiceProtocolGuid, NULL, &Found) == EFI_SUCCESS, "entry",
         "no pass-thru device service installed");
  Services[0].Protocol = Found;
  Services[1].Name = "security service";
  Services[1].Claim = &gNvmeSecurityServiceClaimProtocolGuid;
  Services[1].OtherClaim = &gNvmePassThruServiceClaimProtocolGuid;
  Found = NULL;
  Expect(FakeLocateProtocol(&gNvmeSecurityDeviceServiceProtocolGuid, NULL, &Found) == EFI_SUCCESS, "entry",
         "no security device service installed");
  Services[1].Protocol = Found;
  if (mFailures != 0) {
    printf("FAIL: the services are not installed; nothing more to test\n");
    return 1;
  }

  for (I = 0; I < sizeof(mRegisterCases) / sizeof(mRegisterCases[0]); I++) {
    RegisterCase(&mRegisterCases[I], &Services[mRegisterCases[I].PassThru ? 0 : 1]);
  }
  for (S = 0; S < 2; S++) {
    ManyRecords(&Services[S]);
    UninstallFails(&Services[S]);
  }
  if (mFailures != 0) {
    printf("FAIL: %d of %d checks failed\n", mFailures, mChecks);
    return 1;
  }
  printf("ok: reference storage services, %d checks passed\n", mChecks);
  return 0;
}
