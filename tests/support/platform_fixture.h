// SPDX-License-Identifier: BSD-2-Clause-Patent
// A typical platform for the driver's host tests: the firmware model, the
// driver loaded through its entry point, the prerequisite protocol, an NVMe
// controller with its namespaces, the two storage services in the modes a
// test asks for, and SATA children of the controller's PCI function. Plus the
// invariants every test checks after the firmware has connected or
// disconnected the controller.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/driver_globals.h"
#include "firmware/firmware.h"
#include "peers/nvme_controller.h"
#include "peers/nvme_host_driver.h"
#include "peers/platform_protocols.h"
#include "peers/sata_storage.h"
#include "peers/storage_service.h"
#include "record/storage_services.h"

namespace support {

enum class Service { Absent, Accepting, Refusing };

struct PlatformConfig {
  std::vector<UINT32> Namespaces{1, 2, 3, 4};
  Service PassThru = Service::Accepting;
  Service Security = Service::Absent;
  std::vector<UINT16> SataPorts;
  bool Prerequisite = true;
  UINT32 IoAlign = 4;
  // The NVMe host controller driver manages the controller, as in OVMF: a
  // disconnect of the controller also uninstalls and frees its pass-thru.
  bool HostControllerDriver = false;
  // Handle values of destroyed handles are handed out again, as the DXE core's are.
  bool ReuseHandles = false;
};

// A packed record field by value. The record's pointer fields sit at
// unaligned offsets, and test macros bind their arguments to references,
// which for such a field would be a misaligned reference.
template <typename T>
T Packed(T Value) {
  return Value;
}

// What another driver took away from the driver: records it took off their
// children (nothing of the driver's can reach them any more, unless the
// driver found one gone while it still held it, and released it), and the
// handles it took them from, which keep a ready tag until the next Stop lets
// go of them.
struct TakenAway {
  std::vector<NVME_DEVICE_RECORD*> Records;
  std::vector<EFI_HANDLE> Children;
};

// Pool, handles and blocks at one moment, to compare a later state against.
struct Baseline {
  size_t PoolBytes = 0;
  size_t PoolBlocks = 0;
  size_t Handles = 0;
};

class Platform {
 public:
  explicit Platform(const PlatformConfig& Config = {}) {
    ResetDriverGlobals();
    Fw.ReuseHandleAddresses(Config.ReuseHandles);
    EFI_BOOT_SERVICES* Bs = Fw.BootServices();
    EFI_STATUS EntryStatus = EFI_LOAD_ERROR;
    DriverImage = Fw.LoadImage(DriverEntry, &EntryStatus);
    EXPECT_EQ(EntryStatus, EFI_SUCCESS);
    if (Config.Prerequisite) peers::InstallPrerequisite(Bs);
    Nvme = std::make_unique<peers::NvmeController>(Bs, Config.Namespaces, Config.IoAlign);
    if (Config.HostControllerDriver) HostDriver = std::make_unique<peers::NvmeHostDriver>(Bs, *Nvme);
    PassThruService = MakeService(peers::ServiceKind::PassThru, Config.PassThru);
    SecurityService = MakeService(peers::ServiceKind::Security, Config.Security);
    Sata = std::make_unique<peers::SataStorage>(Bs, Nvme->Handle());
    Sata->AddPorts(Config.SataPorts);
  }

  host::Firmware Fw;  // first: everything below is built through its table
  EFI_HANDLE DriverImage = nullptr;
  std::unique_ptr<peers::NvmeController> Nvme;
  std::unique_ptr<peers::NvmeHostDriver> HostDriver;  // only with HostControllerDriver
  // Both always exist so a test can install one late; an absent one is
  // simply not installed.
  std::unique_ptr<peers::StorageService> PassThruService;
  std::unique_ptr<peers::StorageService> SecurityService;
  std::unique_ptr<peers::SataStorage> Sata;

  EFI_HANDLE Controller() const { return Nvme->Handle(); }
  EFI_STATUS Connect() { return Fw.Connect(Controller()); }
  EFI_STATUS Disconnect() { return Fw.Disconnect(Controller()); }
  // The binding operations called as firmware would, for the statuses that
  // ConnectController does not pass on.
  EFI_STATUS Start() { return DriverBindingInstance.Start(&DriverBindingInstance, Controller(), nullptr); }
  EFI_STATUS Stop(std::vector<EFI_HANDLE> Children) {
    return DriverBindingInstance.Stop(&DriverBindingInstance, Controller(), Children.size(),
                                      Children.empty() ? nullptr : Children.data());
  }

  Baseline TakeBaseline() const { return {Fw.PoolBytesOutstanding(), Fw.PoolBlocksOutstanding(), Fw.HandleCount()}; }

  std::vector<EFI_HANDLE> RecordHandles() const { return Fw.HandlesWith(NVME_DEVICE_RECORD_PROTOCOL_GUID); }
  NVME_DEVICE_RECORD* RecordOn(EFI_HANDLE Handle) const {
    return static_cast<NVME_DEVICE_RECORD*>(Fw.InterfaceOf(Handle, NVME_DEVICE_RECORD_PROTOCOL_GUID));
  }
  std::vector<NVME_DEVICE_RECORD*> Records() const {
    std::vector<NVME_DEVICE_RECORD*> Out;
    for (EFI_HANDLE Handle : RecordHandles()) Out.push_back(RecordOn(Handle));
    return Out;
  }
  // Namespace IDs of the published records, in publication order.
  std::vector<UINT32> PublishedNamespaces() const {
    std::vector<UINT32> Out;
    // Packed fields are copied out: a reference to one would be misaligned.
    for (NVME_DEVICE_RECORD* Record : Records()) Out.push_back(UINT32{Record->NamespaceId});
    return Out;
  }
  NVME_DEVICE_RECORD* RecordFor(UINT32 NamespaceId) const {
    for (NVME_DEVICE_RECORD* Record : Records()) {
      if (Record->NamespaceId == NamespaceId) return Record;
    }
    return nullptr;
  }
  // The child handle of that namespace's record, or null.
  EFI_HANDLE ChildOf(UINT32 NamespaceId) const {
    NVME_DEVICE_RECORD* Record = RecordFor(NamespaceId);
    return Record == nullptr ? nullptr : static_cast<EFI_HANDLE>(Record->ChildHandle);
  }

  // Open entries of the controller's protocol Guid held by the driver with
  // the given attribute (BY_DRIVER for the pass-thru binding, BY_CHILD for
  // the driver's children).
  std::vector<host::OpenEntry> DriverOpens(const EFI_GUID& Guid, UINT32 Attribute) const {
    std::vector<host::OpenEntry> Out;
    for (const host::OpenEntry& Entry : Fw.OpenEntries(Controller(), Guid)) {
      if (Entry.Agent == DriverImage && (Entry.Attributes & Attribute) != 0) Out.push_back(Entry);
    }
    return Out;
  }
  bool PassThruOpenByDriver() const {
    return !DriverOpens(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, EFI_OPEN_PROTOCOL_BY_DRIVER).empty();
  }
  // The driver's children as DisconnectController finds them.
  std::vector<EFI_HANDLE> DriverChildren() const {
    std::vector<EFI_HANDLE> Out;
    for (const host::OpenEntry& Entry : DriverOpens(EFI_PCI_IO_PROTOCOL_GUID, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) {
      Out.push_back(Entry.Controller);
    }
    return Out;
  }

  // Pool one record owns: the record, and its name table with the table's
  // two strings. Every one must be a live block.
  size_t PoolOwnedBy(const NVME_DEVICE_RECORD* Record) const {
    size_t Bytes = LiveBlock(Record, "record");
    EFI_UNICODE_STRING_TABLE* Table = Record->ControllerNameTable;
    if (Table != nullptr) {
      Bytes += LiveBlock(Table, "name table") + LiveBlock(Table[0].Language, "Language") +
               LiveBlock(Table[0].UnicodeString, "UnicodeString");
    }
    return Bytes;
  }
  // The same for every published record.
  size_t PoolOwnedByRecords() const {
    size_t Bytes = 0;
    for (NVME_DEVICE_RECORD* Record : Records()) Bytes += PoolOwnedBy(Record);
    return Bytes;
  }
  bool IsLiveRecord(const NVME_DEVICE_RECORD* Record) const {
    return Fw.PoolSizeOf(Record) == sizeof(NVME_DEVICE_RECORD);
  }

  bool Holds(const NVME_DEVICE_RECORD* Record) const {
    return PassThruService->Holds(Record) || SecurityService->Holds(Record);
  }

  // What must hold after every connect and disconnect: pool taken since Base
  // is exactly what the published records own; no open entry names a
  // destroyed handle; every record sits on the child handle it names, as a
  // child of the controller; a ready tag only on a handle whose record a
  // service holds; services hold only published records and saw no breach of
  // the record contract.
  // OutOfReach names records a caller has explained as no child (the fuzzer,
  // for faults no driver could undo); Taken what another driver took away.
  void ExpectInvariants(const Baseline& Base, const std::vector<EFI_HANDLE>& OutOfReach = {},
                        const TakenAway& Taken = {}) const {
    size_t TakenBytes = 0;
    for (const NVME_DEVICE_RECORD* Record : Taken.Records) {
      if (IsLiveRecord(Record)) TakenBytes += PoolOwnedBy(Record);
    }
    EXPECT_EQ(Fw.PoolBytesOutstanding() - Base.PoolBytes, PoolOwnedByRecords() + TakenBytes)
        << "pool of the driver's left behind";
    EXPECT_EQ(Fw.DanglingOpenEntries(), 0u);
    std::vector<EFI_HANDLE> Children = DriverChildren();
    for (EFI_HANDLE Handle : RecordHandles()) {
      NVME_DEVICE_RECORD* Record = RecordOn(Handle);
      EFI_HANDLE Named = Record->ChildHandle;
      EXPECT_EQ(Named, Handle);
      if (std::find(OutOfReach.begin(), OutOfReach.end(), Handle) != OutOfReach.end()) continue;
      EXPECT_NE(std::find(Children.begin(), Children.end(), Handle), Children.end())
          << "record of namespace " << UINT32{Record->NamespaceId} << " is not a child of the controller";
    }
    for (EFI_HANDLE Handle : Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID)) {
      NVME_DEVICE_RECORD* Record = RecordOn(Handle);
      if (Record == nullptr && Contains(Taken.Children, Handle)) continue;
      EXPECT_NE(Record, nullptr) << "ready tag on a handle without a record";
      if (Record != nullptr) EXPECT_TRUE(Holds(Record)) << "ready tag on a record no service holds";
    }
    for (const peers::StorageService* Service : {PassThruService.get(), SecurityService.get()}) {
      for (NVME_DEVICE_RECORD* Record : Service->Held()) {
        if (Contains(Taken.Records, Record)) continue;
        // A released record is not read: under AddressSanitizer that would
        // end the run instead of failing the check.
        if (!IsLiveRecord(Record)) {
          ADD_FAILURE() << "a service holds a released record";
          continue;
        }
        EXPECT_EQ(RecordOn(Record->ChildHandle), Record) << "a service holds a withdrawn record";
      }
      EXPECT_TRUE(Service->Violations().empty()) << Joined(Service->Violations());
    }
  }

  // Every record a service holds, still published on its child, carries the
  // ready tag, unless Excused(child) says why not. (A held record that is
  // released or withdrawn is ExpectInvariants' to report.)
  void ExpectHeldRecordsTagged(const std::function<bool(EFI_HANDLE)>& Excused = nullptr) const {
    for (const peers::StorageService* Service : {PassThruService.get(), SecurityService.get()}) {
      for (NVME_DEVICE_RECORD* Record : Service->Held()) {
        if (!IsLiveRecord(Record)) continue;
        EFI_HANDLE Child = Record->ChildHandle;
        if (RecordOn(Child) != Record || Fw.HasProtocol(Child, DEVICE_RECORD_READY_PROTOCOL_GUID)) continue;
        if (Excused && Excused(Child)) continue;
        ADD_FAILURE() << "the record of namespace " << UINT32{Record->NamespaceId}
                      << " is held by a service but carries no ready tag";
      }
    }
  }

  // The controller works as new: a clean connect publishes Namespaces, in
  // that order, and a disconnect then leaves the platform as Base saw it.
  void ExpectConnectsAsNew(const Baseline& Base, const std::vector<UINT32>& Namespaces) {
    ASSERT_EQ(Connect(), EFI_SUCCESS);
    EXPECT_EQ(PublishedNamespaces(), Namespaces);
    ASSERT_EQ(Disconnect(), EFI_SUCCESS);
    ExpectWithdrawn(Base);
  }

  // After a full disconnect: the platform exactly as Base saw it.
  void ExpectWithdrawn(const Baseline& Base) const {
    ExpectInvariants(Base);
    EXPECT_TRUE(RecordHandles().empty());
    EXPECT_EQ(Fw.PoolBytesOutstanding(), Base.PoolBytes);
    EXPECT_EQ(Fw.PoolBlocksOutstanding(), Base.PoolBlocks);
    EXPECT_EQ(Fw.HandleCount(), Base.Handles);
    EXPECT_TRUE(Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).empty());
    EXPECT_TRUE(Fw.HandlesWith(PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID).empty());
    EXPECT_TRUE(Fw.HandlesWith(SECURITY_SERVICE_CLAIM_PROTOCOL_GUID).empty());
    EXPECT_FALSE(PassThruOpenByDriver());
    EXPECT_TRUE(DriverChildren().empty());
    EXPECT_TRUE(PassThruService->Held().empty());
    EXPECT_TRUE(SecurityService->Held().empty());
  }

 private:
  std::unique_ptr<peers::StorageService> MakeService(peers::ServiceKind Kind, Service Mode) {
    peers::ServiceBehaviour Behaviour;
    Behaviour.Accept = Mode == Service::Accepting;
    auto S = std::make_unique<peers::StorageService>(Fw.BootServices(), Kind, Behaviour);
    if (Mode != Service::Absent) S->Install();
    return S;
  }

  size_t LiveBlock(const void* Buffer, const char* What) const {
    size_t Size = Fw.PoolSizeOf(Buffer);
    EXPECT_NE(Size, 0u) << What << " is not a live pool block";
    return Size;
  }

  template <typename T>
  static bool Contains(const std::vector<T>& Items, const T& Item) {
    return std::find(Items.begin(), Items.end(), Item) != Items.end();
  }

  static std::string Joined(const std::vector<std::string>& Lines) {
    std::string Out;
    for (const std::string& Line : Lines) Out += Line + "\n";
    return Out;
  }
};

}  // namespace support
