// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stand-ins for the platform's two storage services, the drivers that take
// device records. Each installs its service protocol on a handle of its own;
// on accepting a record it installs its claim marker on the record's child
// handle and removes it again on UnregisterDevice. Each checks what it is
// handed against the record contract and notes every breach, so a test can
// require that none occurred.
//
// The service slots carry no This pointer, so each kind has its own entry
// points and at most one live instance per kind.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "record/storage_services.h"
#include "uefi/boot_services.h"

namespace peers {

enum class ServiceKind { PassThru, Security };

struct ServiceBehaviour {
  bool Accept = true;
  EFI_STATUS RefusalStatus = EFI_UNSUPPORTED;
  // What RegisterDevice returns when it takes a record: a warning is success.
  EFI_STATUS AcceptStatus = EFI_SUCCESS;
  // Bent services, for robustness: one that puts the ready tag on the child
  // itself while registering, one that leaves its claim marker behind.
  bool InstallReadyTagOnRegister = false;
  bool KeepClaimOnUnregister = false;
  // Peers that re-enter the firmware. OnRegister runs first in every
  // RegisterDevice, before the record is read; when it returns false the
  // call refuses at once without touching the record (which the hook may
  // have had withdrawn). OnUnregister runs after the service let go.
  std::function<bool(NVME_DEVICE_RECORD*)> OnRegister;
  std::function<void(NVME_DEVICE_RECORD*)> OnUnregister;
  // With InstallReadyTagOnRegister: the interface the service's own tag
  // carries (null unless set), so that only an uninstall naming the
  // interface HandleProtocol returns can take that tag off.
  VOID* ReadyTagInterface = nullptr;
};

class StorageService {
 public:
  StorageService(EFI_BOOT_SERVICES* Bs, ServiceKind Kind, ServiceBehaviour Behaviour = {});
  ~StorageService();
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  // Installs the service protocol on a new handle, as the service's driver
  // does at load (a call of the service's own); until then LocateProtocol
  // does not find it. After an Uninstall, the interface installed is a fresh
  // one at another address, as a service loaded again would install.
  EFI_HANDLE Install();
  // The service's Unload: uninstalls its service protocol from its handle
  // (a call of the service's own) and poisons the interface it handed out,
  // so that a RegisterDevice or UnregisterDevice through a pointer to it
  // aborts the test. It then holds nothing (Held() is empty); the claim
  // markers it installed stay where they are, for the test to deal with.
  // The call counts go on. Returns the uninstall's status; a refused
  // uninstall leaves the service as it was. Aborts when the service is not
  // installed.
  EFI_STATUS Uninstall();

  ServiceBehaviour Behaviour;

  ServiceKind Kind() const { return Kind_; }
  const EFI_GUID& ServiceGuid() const;
  const EFI_GUID& ClaimGuid() const;
  // The interface installed now, or the one the next Install installs.
  STORAGE_DEVICE_SERVICE_PROTOCOL* Interface() { return &Live_->Slots; }
  EFI_HANDLE Handle() const { return Handle_; }

  size_t RegisterCalls() const { return RegisterCalls_; }
  size_t UnregisterCalls() const { return UnregisterCalls_; }
  size_t Accepted() const { return Accepted_; }
  const std::vector<NVME_DEVICE_RECORD*>& Held() const { return Held_; }
  bool Holds(const NVME_DEVICE_RECORD* Record) const;
  // Breaches of the record contract seen so far, one line each.
  const std::vector<std::string>& Violations() const { return Violations_; }
  // Boot-service calls this service made itself (they share the firmware's
  // call log with the driver's).
  size_t BootServiceCalls() const { return BootServiceCalls_; }
  void ClearCounts();

  // Fault injection, 1-based over the service's life: the Occurrence-th
  // RegisterDevice refuses with Status; the Occurrence-th UnregisterDevice
  // lets the record go and then reports Status.
  void FailRegisterCall(size_t Occurrence, EFI_STATUS Status) { RegisterFaults_[Occurrence] = Status; }
  void FailUnregisterCall(size_t Occurrence, EFI_STATUS Status) { UnregisterFaults_[Occurrence] = Status; }
  // Disarms both, so a clean connect and disconnect can follow a faulted one.
  void ClearFaults() {
    RegisterFaults_.clear();
    UnregisterFaults_.clear();
  }

 private:
  struct Instance {
    STORAGE_DEVICE_SERVICE_PROTOCOL Slots;  // first: what LocateProtocol returns
    StorageService* Owner;
  };

  static EFI_STATUS EFIAPI RegisterPassThru(NVME_DEVICE_RECORD* Record, UINTN Kind);
  static EFI_STATUS EFIAPI UnregisterPassThru(NVME_DEVICE_RECORD* Record, UINTN Kind);
  static EFI_STATUS EFIAPI RegisterSecurity(NVME_DEVICE_RECORD* Record, UINTN Kind);
  static EFI_STATUS EFIAPI UnregisterSecurity(NVME_DEVICE_RECORD* Record, UINTN Kind);
  // The slots of an uninstalled interface.
  template <ServiceKind K>
  static EFI_STATUS EFIAPI RegisterUninstalled(NVME_DEVICE_RECORD* Record, UINTN Kind);
  template <ServiceKind K>
  static EFI_STATUS EFIAPI UnregisterUninstalled(NVME_DEVICE_RECORD* Record, UINTN Kind);
  static StorageService*& Current(ServiceKind Kind);
  std::unique_ptr<Instance> NewInstance();

  EFI_STATUS Register(NVME_DEVICE_RECORD* Record, UINTN Kind);
  EFI_STATUS Unregister(NVME_DEVICE_RECORD* Record, UINTN Kind);
  // Checks a record handed in by RegisterDevice; false if it cannot be taken.
  bool CheckRecord(const NVME_DEVICE_RECORD* Record, UINTN Kind, const char* Call);
  bool RecordIsInstalled(const NVME_DEVICE_RECORD* Record);
  void Note(const std::string& What, const NVME_DEVICE_RECORD* Record);

  EFI_BOOT_SERVICES* Bs_;
  ServiceKind Kind_;
  std::unique_ptr<Instance> Live_;
  // Interfaces uninstalled so far, poisoned; kept so that a pointer to one
  // still reaches the poison for the service's life.
  std::vector<std::unique_ptr<Instance>> Uninstalled_;
  EFI_HANDLE Handle_ = nullptr;
  size_t RegisterCalls_ = 0;
  size_t UnregisterCalls_ = 0;
  size_t Accepted_ = 0;
  size_t BootServiceCalls_ = 0;
  std::vector<NVME_DEVICE_RECORD*> Held_;
  std::vector<std::string> Violations_;
  std::map<size_t, EFI_STATUS> RegisterFaults_;
  std::map<size_t, EFI_STATUS> UnregisterFaults_;
};

}  // namespace peers
