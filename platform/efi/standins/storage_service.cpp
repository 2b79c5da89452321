// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stand-in for one of the platform's storage services. Built twice: as the
// pass-thru device service and (with STANDIN_SECURITY_SERVICE) as the
// security device service. Load option "refuse" makes RegisterDevice refuse
// every record; otherwise it accepts. Accepting installs the service's claim
// marker on the record's child handle; UnregisterDevice removes it. Load
// option "pretag" makes an accepting service also put the ready tag on the
// child itself, as some services do, before the driver tags the record.
// Two options break the claim-marker contract on purpose, for nvmerec's
// conformance check to find: "keep-claim" leaves the marker on the child
// when UnregisterDevice gives the record back, "no-claim" takes records
// without putting a marker on.
//
// The image can be unloaded (the shell's unload, or UnloadImage): its Unload
// function refuses with EFI_ACCESS_DENIED while the service holds a record
// or any handle carries its claim marker, as a well-behaved service would,
// and otherwise uninstalls the service protocol. Load option "unload" starts
// a copy that does that from a script, which cannot name an image handle
// to the shell's unload: the copy finds the image that installed the
// service's interface, calls UnloadImage on it, prints the status, and
// returns it (EFI_ALREADY_STARTED after a successful unload), so that the
// firmware unloads the copy too.
#include "platform/efi/lib/standin_service.h"
#include "platform/efi/lib/support.h"

namespace {

#ifdef STANDIN_SECURITY_SERVICE
constexpr const char* kName = "security";
constexpr const EFI_GUID& kServiceGuid = SECURITY_DEVICE_SERVICE_PROTOCOL_GUID;
constexpr const EFI_GUID& kClaimGuid = SECURITY_SERVICE_CLAIM_PROTOCOL_GUID;
constexpr bool kNeedsSecurityInterface = true;
#else
constexpr const char* kName = "passthru";
constexpr const EFI_GUID& kServiceGuid = PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID;
constexpr const EFI_GUID& kClaimGuid = PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID;
constexpr bool kNeedsSecurityInterface = false;
#endif

EFI_STATUS EFIAPI RegisterDevice(NVME_DEVICE_RECORD* Record, UINTN Kind);
EFI_STATUS EFIAPI UnregisterDevice(NVME_DEVICE_RECORD* Record, UINTN Kind);

STANDIN_STORAGE_SERVICE Service = {
    RegisterDevice, UnregisterDevice, STANDIN_SERVICE_SIGNATURE, 1, StandinCallGood, 0, 0, 0, 0, 0,
};
// The claim marker's interface: any non-null pointer of ours.
STANDIN_MARKER ClaimMarker = {STANDIN_SERVICE_SIGNATURE};
// Load option "pretag": RegisterDevice tags the records it accepts.
bool PreTag = false;
// Load options "keep-claim" and "no-claim": the contract breaches above.
bool KeepClaim = false;
bool NoClaim = false;
// Where the service protocol is installed, for the Unload function.
EFI_HANDLE ServiceHandle = nullptr;

VOID ReportBadCall(STANDIN_BAD_CALL Reason, const char* Call, NVME_DEVICE_RECORD* Record) {
  ++Service.BadCalls;
  Service.LastBadCall = Reason;
  TextLine()
      .Str("STANDIN service=")
      .Str(kName)
      .Str(" bad-call=")
      .Dec(Reason)
      .Str(" call=")
      .Str(Call)
      .Str(" record=")
      .Ptr(Record)
      .Emit();
}

bool HasClaimMarker(EFI_HANDLE Child) {
  VOID* Marker = nullptr;
  return !EFI_ERROR(SupportBootServices->HandleProtocol(Child, &kClaimGuid, &Marker));
}

// The record must be what the driver promises: Kind 2, a filled "$KOV"
// record, installed as the record protocol on the ChildHandle it names.
STANDIN_BAD_CALL CheckRecord(const NVME_DEVICE_RECORD* Record, UINTN Kind) {
  if (Kind != NVME_DEVICE_RECORD_KIND) {
    return StandinBadKind;
  }
  for (UINTN I = 0; I < sizeof(Record->Signature); ++I) {
    if (Record->Signature[I] != NVME_DEVICE_RECORD_SIGNATURE[I]) {
      return StandinBadSignature;
    }
  }
  if (Record->Initialized != 1) {
    return StandinBadSignature;
  }
  VOID* Installed = nullptr;
  if (EFI_ERROR(
          SupportBootServices->HandleProtocol(Record->ChildHandle, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Installed)) ||
      Installed != Record) {
    return StandinNotInstalled;
  }
  return StandinCallGood;
}

// The security service is only ever offered a record together with the
// Storage Security Command interface of the SATA child whose HBA port's bit
// length is the namespace ID.
bool SecurityInterfaceMatches(const NVME_DEVICE_RECORD* Record) {
  INT32 Port = -1;
  return FindStorageSecurityChild(Record->StorageSecurity, Port) != nullptr && Port >= 0 &&
         BitLength(static_cast<UINT32>(Port)) == Record->NamespaceId;
}

EFI_STATUS EFIAPI RegisterDevice(NVME_DEVICE_RECORD* Record, UINTN Kind) {
  ++Service.Registers;
  STANDIN_BAD_CALL Check = CheckRecord(Record, Kind);
  if (Check == StandinCallGood && kNeedsSecurityInterface && !SecurityInterfaceMatches(Record)) {
    Check = StandinBadSecurity;
  }
  // A service that marks nothing cannot tell a record it already holds.
  if (Check == StandinCallGood && !NoClaim && HasClaimMarker(Record->ChildHandle)) {
    Check = StandinAlreadyHeld;
  }
  if (Check != StandinCallGood) {
    ReportBadCall(Check, "register", Record);
    return EFI_INVALID_PARAMETER;
  }
  if (Service.Accepting == 0) {
    return EFI_ACCESS_DENIED;
  }
  EFI_HANDLE Child = Record->ChildHandle;
  EFI_STATUS Status =
      NoClaim ? EFI_SUCCESS
              : SupportBootServices->InstallProtocolInterface(&Child, &kClaimGuid, EFI_NATIVE_INTERFACE, &ClaimMarker);
  if (EFI_ERROR(Status)) {
    return Status;  // without its marker the driver could never give it back to us
  }
  if (PreTag) {
    // The tag carries no interface, as the driver's own does. Whether it
    // went on is for a listener on the tag to tell.
    (VOID) SupportBootServices->InstallProtocolInterface(&Child, &DEVICE_RECORD_READY_PROTOCOL_GUID,
                                                         EFI_NATIVE_INTERFACE, nullptr);
  }
  ++Service.Accepted;
  ++Service.Held;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnregisterDevice(NVME_DEVICE_RECORD* Record, UINTN Kind) {
  ++Service.Unregisters;
  STANDIN_BAD_CALL Check = CheckRecord(Record, Kind);
  if (Check == StandinCallGood && !NoClaim && !HasClaimMarker(Record->ChildHandle)) {
    Check = StandinNotHeld;
  }
  if (Check != StandinCallGood) {
    ReportBadCall(Check, "unregister", Record);
    return EFI_INVALID_PARAMETER;
  }
  // keep-claim lets the record go and says so, but leaves its marker.
  EFI_STATUS Status = NoClaim || KeepClaim ? EFI_SUCCESS
                                           : SupportBootServices->UninstallProtocolInterface(Record->ChildHandle,
                                                                                             &kClaimGuid, &ClaimMarker);
  if (EFI_ERROR(Status)) {
    ReportBadCall(StandinNotHeld, "unregister", Record);
    return Status;
  }
  --Service.Held;
  return EFI_SUCCESS;
}

// Whether any handle carries this image's claim marker: after keep-claim a
// handle may, though the service holds nothing.
bool AnyClaimMarker() {
  return FirstHandleWith(&kClaimGuid, [](EFI_HANDLE, VOID* Interface) { return Interface == &ClaimMarker; }) != nullptr;
}

// The loaded image's Unload: nothing of the image's may be left in use.
EFI_STATUS EFIAPI UnloadService(EFI_HANDLE /*ImageHandle*/) {
  if (Service.Held != 0 || AnyClaimMarker()) {
    TextLine().Str("STANDIN service=").Str(kName).Str(" unload=refused held=").Dec(Service.Held).Emit();
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status = SupportBootServices->UninstallProtocolInterface(ServiceHandle, &kServiceGuid, &Service);
  TextLine()
      .Str("STANDIN service=")
      .Str(kName)
      .Str(" unload=")
      .Str(EFI_ERROR(Status) ? "failed" : "done")
      .Str(" handle=")
      .Ptr(ServiceHandle)
      .Str(" status=")
      .Status(Status)
      .Emit();
  return Status;
}

// The image whose loaded code and data hold Interface, or null.
EFI_HANDLE ImageHolding(const VOID* Interface) {
  auto Address = reinterpret_cast<UINTN>(Interface);
  return FirstHandleWith(&EFI_LOADED_IMAGE_PROTOCOL_GUID, [&](EFI_HANDLE, VOID* Loaded) {
    const auto* Image = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(Loaded);
    auto Base = reinterpret_cast<UINTN>(Image->ImageBase);
    return Address >= Base && Address - Base < Image->ImageSize;
  });
}

// Load option "unload": this copy unloads the resident service image.
EFI_STATUS UnloadResident() {
  VOID* Interface = nullptr;
  EFI_STATUS Status = SupportBootServices->LocateProtocol(&kServiceGuid, nullptr, &Interface);
  EFI_HANDLE Image = nullptr;
  if (!EFI_ERROR(Status)) {
    Image = ImageHolding(Interface);
    bool Ours =
        Image != nullptr && static_cast<STANDIN_STORAGE_SERVICE*>(Interface)->Signature == STANDIN_SERVICE_SIGNATURE;
    Status = Ours ? SupportBootServices->UnloadImage(Image) : EFI_NOT_FOUND;
  }
  TextLine()
      .Str("STANDIN service=")
      .Str(kName)
      .Str(" unload-image=")
      .Ptr(Image)
      .Str(" interface=")
      .Ptr(Interface)
      .Str(" status=")
      .Status(Status)
      .Emit();
  return EFI_ERROR(Status) ? Status : EFI_ALREADY_STARTED;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandinEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SupportInit(ImageHandle, SystemTable);
  LoadOptions Options;
  (VOID) ReadLoadOptions(Options);  // no options: accept
  if (Options.Count == 2 && StringsEqual(Options.Word(1), "unload")) {
    return UnloadResident();
  }
  Service.Accepting = Options.Has("refuse") ? 0 : 1;
  PreTag = Options.Has("pretag");
  KeepClaim = Options.Has("keep-claim");
  NoClaim = Options.Has("no-claim");
  for (UINTN I = 1; I < Options.Count; ++I) {
    const char* W = Options.Word(I);
    if (!StringsEqual(W, "accept") && !StringsEqual(W, "refuse") && !StringsEqual(W, "pretag") &&
        !StringsEqual(W, "keep-claim") && !StringsEqual(W, "no-claim")) {
      TextLine()
          .Str("usage: ")
          .Str(Options.Word(0))
          .Str(" [accept|refuse] [pretag] [keep-claim|no-claim]  or  ")
          .Str(Options.Word(0))
          .Str(" unload  (unknown option ")
          .Str(W)
          .Str(")")
          .Emit();
      return EFI_INVALID_PARAMETER;  // the image is unloaded again
    }
  }

  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      SupportBootServices->InstallProtocolInterface(&Handle, &kServiceGuid, EFI_NATIVE_INTERFACE, &Service);
  if (!EFI_ERROR(Status)) {
    ServiceHandle = Handle;
    VOID* Loaded = nullptr;
    // Without its Unload function the image cannot be unloaded, which is safe.
    if (!EFI_ERROR(SupportBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded))) {
      static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Loaded)->Unload = UnloadService;
    }
  }
  TextLine()
      .Str("STANDIN service=")
      .Str(kName)
      .Str(" mode=")
      .Str(Service.Accepting ? "accept" : "refuse")
      .Str(" pretag=")
      .Str(PreTag ? "yes" : "no")
      .Str(" claim=")
      .Str(NoClaim     ? "none"
           : KeepClaim ? "kept"
                       : "normal")
      .Str(" handle=")
      .Ptr(Handle)
      .Str(" interface=")
      .Ptr(&Service)
      .Str(" status=")
      .Status(Status)
      .Emit();
  // Success keeps the image resident, so its interface stays valid.
  return Status;
}
