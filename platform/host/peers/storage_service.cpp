// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "peers/storage_service.h"

#include "firmware/firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace peers {

namespace {

// Interfaces of the claim markers: never read by anyone, so one byte each.
UINT8 PassThruClaim;
UINT8 SecurityClaim;

}  // namespace

StorageService*& StorageService::Current(ServiceKind Kind) {
  static StorageService* PassThru = nullptr;
  static StorageService* Security = nullptr;
  return Kind == ServiceKind::PassThru ? PassThru : Security;
}

StorageService::StorageService(EFI_BOOT_SERVICES* Bs, ServiceKind Kind, ServiceBehaviour B)
    : Behaviour(B), Bs_(Bs), Kind_(Kind) {
  if (Current(Kind) != nullptr) {
    std::fprintf(stderr, "StorageService: a second live service of one kind\n");
    std::abort();
  }
  Current(Kind) = this;
  Live_ = NewInstance();
}

std::unique_ptr<StorageService::Instance> StorageService::NewInstance() {
  auto Fresh = std::make_unique<Instance>();
  bool PassThru = Kind_ == ServiceKind::PassThru;
  Fresh->Slots.RegisterDevice = PassThru ? RegisterPassThru : RegisterSecurity;
  Fresh->Slots.UnregisterDevice = PassThru ? UnregisterPassThru : UnregisterSecurity;
  Fresh->Owner = this;
  return Fresh;
}

StorageService::~StorageService() { Current(Kind_) = nullptr; }

const EFI_GUID& StorageService::ServiceGuid() const {
  return Kind_ == ServiceKind::PassThru ? PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID
                                        : SECURITY_DEVICE_SERVICE_PROTOCOL_GUID;
}

const EFI_GUID& StorageService::ClaimGuid() const {
  return Kind_ == ServiceKind::PassThru ? PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID : SECURITY_SERVICE_CLAIM_PROTOCOL_GUID;
}

EFI_HANDLE StorageService::Install() {
  // The service's entry point: its own call, not the driver's.
  host::PeerCalls OwnCalls;
  ++BootServiceCalls_;
  EFI_STATUS Status = Bs_->InstallProtocolInterface(&Handle_, &ServiceGuid(), EFI_NATIVE_INTERFACE, &Live_->Slots);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "StorageService: install failed\n");
    std::abort();
  }
  return Handle_;
}

EFI_STATUS StorageService::Uninstall() {
  if (Handle_ == nullptr) host::Fatal("StorageService: Uninstall of a service that is not installed");
  EFI_STATUS Status;
  {
    host::PeerCalls OwnCalls;
    ++BootServiceCalls_;
    Status = Bs_->UninstallProtocolInterface(Handle_, &ServiceGuid(), &Live_->Slots);
  }
  if (EFI_ERROR(Status)) return Status;
  // Whoever kept a pointer to the old interface calls into the poison. An
  // unloaded service holds nothing; its claim markers are left to the test.
  bool PassThru = Kind_ == ServiceKind::PassThru;
  Live_->Slots.RegisterDevice =
      PassThru ? RegisterUninstalled<ServiceKind::PassThru> : RegisterUninstalled<ServiceKind::Security>;
  Live_->Slots.UnregisterDevice =
      PassThru ? UnregisterUninstalled<ServiceKind::PassThru> : UnregisterUninstalled<ServiceKind::Security>;
  Live_->Owner = nullptr;
  Uninstalled_.push_back(std::move(Live_));
  Live_ = NewInstance();
  Handle_ = nullptr;
  Held_.clear();
  return EFI_SUCCESS;
}

template <ServiceKind K>
EFI_STATUS EFIAPI StorageService::RegisterUninstalled(NVME_DEVICE_RECORD*, UINTN) {
  host::Fatal(std::string(K == ServiceKind::PassThru ? "pass-thru" : "security") +
              " service: RegisterDevice called through an uninstalled service interface");
}

template <ServiceKind K>
EFI_STATUS EFIAPI StorageService::UnregisterUninstalled(NVME_DEVICE_RECORD*, UINTN) {
  host::Fatal(std::string(K == ServiceKind::PassThru ? "pass-thru" : "security") +
              " service: UnregisterDevice called through an uninstalled service interface");
}

bool StorageService::Holds(const NVME_DEVICE_RECORD* Record) const {
  return std::find(Held_.begin(), Held_.end(), Record) != Held_.end();
}

void StorageService::ClearCounts() { RegisterCalls_ = UnregisterCalls_ = Accepted_ = BootServiceCalls_ = 0; }

void StorageService::Note(const std::string& What, const NVME_DEVICE_RECORD* Record) {
  std::string Line = (Kind_ == ServiceKind::PassThru ? "pass-thru service: " : "security service: ") + What;
  if (Record != nullptr) {
    UINT32 NamespaceId = Record->NamespaceId;
    Line += " (namespace " + std::to_string(NamespaceId) + ")";
  }
  Violations_.push_back(Line);
}

EFI_STATUS EFIAPI StorageService::RegisterPassThru(NVME_DEVICE_RECORD* Record, UINTN Kind) {
  return Current(ServiceKind::PassThru)->Register(Record, Kind);
}
EFI_STATUS EFIAPI StorageService::UnregisterPassThru(NVME_DEVICE_RECORD* Record, UINTN Kind) {
  return Current(ServiceKind::PassThru)->Unregister(Record, Kind);
}
EFI_STATUS EFIAPI StorageService::RegisterSecurity(NVME_DEVICE_RECORD* Record, UINTN Kind) {
  return Current(ServiceKind::Security)->Register(Record, Kind);
}
EFI_STATUS EFIAPI StorageService::UnregisterSecurity(NVME_DEVICE_RECORD* Record, UINTN Kind) {
  return Current(ServiceKind::Security)->Unregister(Record, Kind);
}

bool StorageService::RecordIsInstalled(const NVME_DEVICE_RECORD* Record) {
  VOID* Installed = nullptr;
  ++BootServiceCalls_;
  EFI_STATUS Status = Bs_->HandleProtocol(Record->ChildHandle, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Installed);
  return !EFI_ERROR(Status) && Installed == Record;
}

bool StorageService::CheckRecord(const NVME_DEVICE_RECORD* Record, UINTN Kind, const char* Call) {
  std::string In = std::string(Call) + ": ";
  if (Kind != NVME_DEVICE_RECORD_KIND) Note(In + "Kind " + std::to_string(Kind) + ", not 2", Record);
  if (Record == nullptr) {
    Note(In + "null record", nullptr);
    return false;
  }
  if (std::memcmp(Record->Signature, NVME_DEVICE_RECORD_SIGNATURE, sizeof(Record->Signature)) != 0) {
    Note(In + "signature is not $KOV", Record);
    return false;
  }
  if (Record->Initialized != 1) Note(In + "Initialized is not 1", Record);
  if (Record->ChildHandle == nullptr || Record->ControllerHandle == nullptr) Note(In + "a handle is null", Record);
  if (Record->PciIo == nullptr || Record->NvmePassThru == nullptr) Note(In + "an interface is null", Record);
  if (Record->ChildHandle != nullptr && !RecordIsInstalled(Record)) {
    Note(In + "record is not the one installed on its ChildHandle", Record);
    return false;
  }
  // The security service works through the namespace's own Storage Security
  // Command interface; the pass-thru service is offered records first, before
  // any such interface has been looked for.
  bool HasSecurity = Record->StorageSecurity != nullptr;
  if (Kind_ == ServiceKind::Security && !HasSecurity) {
    Note(In + "StorageSecurity is null", Record);
    return false;
  }
  if (Kind_ == ServiceKind::PassThru && HasSecurity) Note(In + "StorageSecurity is set", Record);
  return true;
}

EFI_STATUS StorageService::Register(NVME_DEVICE_RECORD* Record, UINTN Kind) {
  host::PeerCalls OwnCalls;
  ++RegisterCalls_;
  if (Behaviour.OnRegister && !Behaviour.OnRegister(Record)) return Behaviour.RefusalStatus;
  if (auto Fault = RegisterFaults_.find(RegisterCalls_); Fault != RegisterFaults_.end()) return Fault->second;
  if (!CheckRecord(Record, Kind, "RegisterDevice")) return EFI_INVALID_PARAMETER;
  if (Holds(Record)) Note("RegisterDevice: record already held", Record);
  if (!Behaviour.Accept) return Behaviour.RefusalStatus;

  EFI_HANDLE Child = Record->ChildHandle;
  VOID* Claim = Kind_ == ServiceKind::PassThru ? &PassThruClaim : &SecurityClaim;
  ++BootServiceCalls_;
  EFI_STATUS Status = Bs_->InstallProtocolInterface(&Child, &ClaimGuid(), EFI_NATIVE_INTERFACE, Claim);
  if (EFI_ERROR(Status)) return Status;  // cannot mark it as ours, so do not take it
  // Held from the moment the marker says so: a listener notified of the tag
  // below may have the record handed back before the install returns.
  Held_.push_back(Record);
  ++Accepted_;
  if (Behaviour.InstallReadyTagOnRegister) {
    ++BootServiceCalls_;
    (VOID) Bs_->InstallProtocolInterface(&Child, &DEVICE_RECORD_READY_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                         Behaviour.ReadyTagInterface);
  }
  return Behaviour.AcceptStatus;
}

EFI_STATUS StorageService::Unregister(NVME_DEVICE_RECORD* Record, UINTN Kind) {
  host::PeerCalls OwnCalls;
  ++UnregisterCalls_;
  if (Kind != NVME_DEVICE_RECORD_KIND) Note("UnregisterDevice: Kind " + std::to_string(Kind) + ", not 2", nullptr);
  auto It = std::find(Held_.begin(), Held_.end(), Record);
  if (It == Held_.end()) {
    // Not ours: it must not be read, it may already be gone.
    Note("UnregisterDevice: record not held", nullptr);
    return EFI_NOT_FOUND;
  }
  // The driver takes a record back before it withdraws it.
  if (!RecordIsInstalled(Record)) Note("UnregisterDevice: record no longer installed", Record);
  Held_.erase(It);
  if (!Behaviour.KeepClaimOnUnregister) {
    VOID* Claim = Kind_ == ServiceKind::PassThru ? &PassThruClaim : &SecurityClaim;
    ++BootServiceCalls_;
    EFI_STATUS Status = Bs_->UninstallProtocolInterface(Record->ChildHandle, &ClaimGuid(), Claim);
    if (EFI_ERROR(Status)) Note("UnregisterDevice: claim marker could not be removed", Record);
  }
  if (Behaviour.OnUnregister) Behaviour.OnUnregister(Record);
  // A failure reported after letting go: the driver does not look at it.
  auto Fault = UnregisterFaults_.find(UnregisterCalls_);
  return Fault != UnregisterFaults_.end() ? Fault->second : EFI_SUCCESS;
}

}  // namespace peers
