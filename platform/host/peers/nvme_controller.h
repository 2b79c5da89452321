// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stand-in for an NVMe host controller driver's controller handle: the NVM
// Express pass-thru protocol, a PCI I/O protocol (never called through) and
// the controller's PCI device path, on one handle. PassThru validates packets
// the way a host controller driver must before it builds a submission queue
// entry, and answers Identify Controller from configurable data.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "peers/device_path_nodes.h"
#include "peers/identify_data.h"
#include "uefi/boot_services.h"
#include "uefi/nvme_pass_thru.h"
#include "uefi/protocols.h"

namespace peers {

// One PassThru call as it arrived, copied before anything was done with it.
struct PassThruCall {
  UINT32 NamespaceId = 0;
  bool HasPacket = false;
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet{};
  bool HasCommand = false;
  EFI_NVM_EXPRESS_COMMAND Command{};
  EFI_EVENT Event = nullptr;
  EFI_STATUS Result = EFI_SUCCESS;
};

class NvmeController {
 public:
  // Creates the controller handle through Bs. IoAlign 0 or 1 means buffers
  // need no alignment.
  NvmeController(EFI_BOOT_SERVICES* Bs, std::vector<UINT32> ActiveNamespaces, UINT32 IoAlign = 4, UINT8 PciDevice = 3,
                 UINT8 PciFunction = 0);
  NvmeController(const NvmeController&) = delete;
  NvmeController& operator=(const NvmeController&) = delete;

  EFI_HANDLE Handle() const { return Handle_; }
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru() { return &Instance_.Protocol; }
  EFI_PCI_IO_PROTOCOL* PciIo() { return reinterpret_cast<EFI_PCI_IO_PROTOCOL*>(&PciIo_); }
  const EFI_NVM_EXPRESS_PASS_THRU_MODE& Mode() const { return Mode_; }
  const DevicePathBytes& DevicePath() const { return Path_; }

  void SetNamespaces(std::vector<UINT32> ActiveNamespaces) { Namespaces_ = std::move(ActiveNamespaces); }
  const std::vector<UINT32>& Namespaces() const { return Namespaces_; }
  // GetNextNamespace as some host controller drivers implement it (OVMF's
  // among them): every ID from 1 to the controller's NN, attached or not,
  // then EFI_NOT_FOUND. 0 (the default) yields the active namespaces only.
  void YieldEveryIdUpTo(UINT32 NamespaceCount) { YieldUpTo_ = NamespaceCount; }

  // Identify Controller data: one for the controller, or one for commands
  // addressed to a given NSID (to tell records apart).
  void SetIdentifyData(const IdentifyData& Data) { Identify_ = Data; }
  void SetIdentifyDataFor(UINT32 NamespaceId, const IdentifyData& Data) { IdentifyFor_[NamespaceId] = Data; }

  // Fault injection. Occurrences are 1-based and count every call from the
  // controller's creation.
  void FailGetNextNamespaceCall(size_t Occurrence, EFI_STATUS Status) { GetNextFaults_[Occurrence] = Status; }
  void FailPassThruCall(size_t Occurrence, EFI_STATUS Status) { PassThruFaults_[Occurrence] = Status; }
  void FailPassThruForNamespace(UINT32 NamespaceId, EFI_STATUS Status) { NamespaceFaults_[NamespaceId] = Status; }
  // Every walk fails with Status where GetNextNamespace would yield
  // NamespaceId, and hands back the ID it was given.
  void FailGetNextNamespaceAt(UINT32 NamespaceId, EFI_STATUS Status) { YieldFaults_[NamespaceId] = Status; }
  void ClearFaults();
  // Runs at the start of every PassThru call, as the stand-in's own code
  // (a PeerCalls scope): a pass-thru that re-enters the firmware.
  std::function<void(UINT32 NamespaceId)> OnPassThru;
  // The same at the start of every GetNextNamespace call, with the ID the
  // caller passed in (0xFFFFFFFF for the first query).
  std::function<void(UINT32 After)> OnGetNextNamespace;
  // What a freed pass-thru protocol would do if called: the host controller
  // driver's Stop poisons the slots, and a call through them fails the test.
  void PoisonProtocol();
  void RestoreProtocol();

  // The answer to every valid command other than Identify Controller.
  void SetOtherCommandAnswer(EFI_STATUS Status) { OtherAnswer_ = Status; }

  const std::vector<PassThruCall>& PassThruCalls() const { return Calls_; }
  size_t GetNextNamespaceCalls() const { return GetNextCalls_; }
  void ClearLog();

 private:
  struct Instance {
    EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL Protocol;  // first: This points here
    NvmeController* Owner;
  };
  struct DummyPciIo {
    UINT8 Bytes[64];
  };

  static EFI_STATUS EFIAPI PassThruEntry(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                         EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT Event);
  static EFI_STATUS EFIAPI GetNextNamespaceEntry(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32* NamespaceId);
  static EFI_STATUS EFIAPI BuildDevicePathEntry(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                                EFI_DEVICE_PATH_PROTOCOL** DevicePath);
  static EFI_STATUS EFIAPI GetNamespaceEntry(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This,
                                             EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT32* NamespaceId);

  EFI_STATUS RunPassThru(UINT32 NamespaceId, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet);
  EFI_STATUS ValidatePacket(UINT32 NamespaceId, const EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet) const;
  EFI_STATUS Execute(UINT32 NamespaceId, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet);
  EFI_STATUS NextNamespace(UINT32* NamespaceId);
  EFI_STATUS NextActiveOrAny(UINT32* NamespaceId) const;  // the walk without the yield faults
  EFI_STATUS NextOfEveryId(UINT32* NamespaceId) const;
  bool IsActive(UINT32 NamespaceId) const;
  bool IsAligned(const VOID* Buffer) const;

  EFI_BOOT_SERVICES* Bs_;
  EFI_HANDLE Handle_ = nullptr;
  EFI_NVM_EXPRESS_PASS_THRU_MODE Mode_{};
  Instance Instance_{};
  DummyPciIo PciIo_{};
  DevicePathBytes Path_;
  std::vector<UINT32> Namespaces_;
  UINT32 YieldUpTo_ = 0;
  IdentifyData Identify_;
  std::map<UINT32, IdentifyData> IdentifyFor_;
  std::map<size_t, EFI_STATUS> GetNextFaults_;
  std::map<size_t, EFI_STATUS> PassThruFaults_;
  std::map<UINT32, EFI_STATUS> NamespaceFaults_;
  std::map<UINT32, EFI_STATUS> YieldFaults_;
  EFI_STATUS OtherAnswer_ = EFI_UNSUPPORTED;
  std::vector<PassThruCall> Calls_;
  size_t GetNextCalls_ = 0;
  size_t PassThruCount_ = 0;
};

}  // namespace peers
