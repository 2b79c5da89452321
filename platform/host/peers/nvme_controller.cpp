// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "peers/nvme_controller.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/firmware.h"
#include "nvme/identify.h"

namespace peers {

namespace {

constexpr UINT32 kFirstNamespaceQuery = 0xFFFFFFFF;
constexpr UINT32 kNvmeVersion14 = 0x00010400;

[[noreturn]] void SetUpFailed(const char* What, EFI_STATUS Status) {
  std::fprintf(stderr, "NvmeController: %s failed (0x%llx)\n", What, static_cast<unsigned long long>(Status));
  std::abort();
}

}  // namespace

NvmeController::NvmeController(EFI_BOOT_SERVICES* Bs, std::vector<UINT32> ActiveNamespaces, UINT32 IoAlign,
                               UINT8 PciDevice, UINT8 PciFunction)
    : Bs_(Bs),
      Path_(PciControllerPath(0, PciDevice, PciFunction)),
      Namespaces_(std::move(ActiveNamespaces)),
      Identify_(MakeIdentifyData({})) {
  Mode_.Attributes = EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL |
                     EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM;
  Mode_.IoAlign = IoAlign;
  Mode_.NvmeVersion = kNvmeVersion14;
  Instance_.Protocol.Mode = &Mode_;
  Instance_.Protocol.PassThru = PassThruEntry;
  Instance_.Protocol.GetNextNamespace = GetNextNamespaceEntry;
  Instance_.Protocol.BuildDevicePath = BuildDevicePathEntry;
  Instance_.Protocol.GetNamespace = GetNamespaceEntry;
  Instance_.Owner = this;

  // The PCI bus driver's handle, with the host controller driver's pass-thru
  // added to it: all three protocols live on one controller handle.
  EFI_STATUS Status = Bs_->InstallMultipleProtocolInterfaces(
      &Handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, Path_.data(), &EFI_PCI_IO_PROTOCOL_GUID, &PciIo_,
      &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &Instance_.Protocol, nullptr);
  if (EFI_ERROR(Status)) SetUpFailed("installing the controller protocols", Status);
}

void NvmeController::ClearFaults() {
  GetNextFaults_.clear();
  PassThruFaults_.clear();
  NamespaceFaults_.clear();
  YieldFaults_.clear();
}

void NvmeController::ClearLog() {
  Calls_.clear();
  GetNextCalls_ = 0;
}

bool NvmeController::IsActive(UINT32 NamespaceId) const {
  return std::find(Namespaces_.begin(), Namespaces_.end(), NamespaceId) != Namespaces_.end();
}

bool NvmeController::IsAligned(const VOID* Buffer) const {
  // IoAlign 0 and 1 both mean any byte address will do.
  if (Mode_.IoAlign <= 1) return true;
  return reinterpret_cast<uintptr_t>(Buffer) % Mode_.IoAlign == 0;
}

EFI_STATUS EFIAPI NvmeController::GetNextNamespaceEntry(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32* NamespaceId) {
  NvmeController* Self = reinterpret_cast<Instance*>(This)->Owner;
  if (Self->OnGetNextNamespace && NamespaceId != nullptr) {
    host::PeerCalls OwnCalls;
    Self->OnGetNextNamespace(*NamespaceId);
  }
  return Self->NextNamespace(NamespaceId);
}

EFI_STATUS NvmeController::NextNamespace(UINT32* NamespaceId) {
  ++GetNextCalls_;
  if (auto Fault = GetNextFaults_.find(GetNextCalls_); Fault != GetNextFaults_.end()) {
    return Fault->second;
  }
  if (NamespaceId == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 Given = *NamespaceId;
  EFI_STATUS Status = NextActiveOrAny(NamespaceId);
  if (auto Fault = YieldFaults_.find(*NamespaceId); !EFI_ERROR(Status) && Fault != YieldFaults_.end()) {
    *NamespaceId = Given;
    return Fault->second;
  }
  return Status;
}

EFI_STATUS NvmeController::NextActiveOrAny(UINT32* NamespaceId) const {
  if (YieldUpTo_ != 0) return NextOfEveryId(NamespaceId);
  if (*NamespaceId == kFirstNamespaceQuery) {
    if (Namespaces_.empty()) return EFI_NOT_FOUND;
    *NamespaceId = Namespaces_.front();
    return EFI_SUCCESS;
  }
  // Any other input must be an active namespace; the answer is the one after it.
  auto It = std::find(Namespaces_.begin(), Namespaces_.end(), *NamespaceId);
  if (It == Namespaces_.end()) return EFI_INVALID_PARAMETER;
  if (++It == Namespaces_.end()) return EFI_NOT_FOUND;
  *NamespaceId = *It;
  return EFI_SUCCESS;
}

// 1, 2, ... NN: any input outside 1..NN other than the first-query value is
// not a namespace ID of this controller.
EFI_STATUS NvmeController::NextOfEveryId(UINT32* NamespaceId) const {
  UINT32 Id = *NamespaceId;
  if (Id == kFirstNamespaceQuery) {
    Id = 0;
  } else if (Id == 0 || Id > YieldUpTo_) {
    return EFI_INVALID_PARAMETER;
  }
  if (Id == YieldUpTo_) return EFI_NOT_FOUND;
  *NamespaceId = Id + 1;
  return EFI_SUCCESS;
}

namespace {

// The slots of a freed protocol: in firmware a call through them jumps
// through freed pool (a #GP in OVMF), so here it ends the test at once.
[[noreturn]] void CalledAfterFree(const char* Slot) {
  std::fprintf(stderr, "NvmeController: %s called through a pass-thru protocol its driver has freed\n", Slot);
  std::abort();
}
EFI_STATUS EFIAPI PoisonedPassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, UINT32,
                                   EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET*, EFI_EVENT) {
  CalledAfterFree("PassThru");
}
EFI_STATUS EFIAPI PoisonedGetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, UINT32*) {
  CalledAfterFree("GetNextNamespace");
}

}  // namespace

void NvmeController::PoisonProtocol() {
  Instance_.Protocol.PassThru = PoisonedPassThru;
  Instance_.Protocol.GetNextNamespace = PoisonedGetNextNamespace;
}

void NvmeController::RestoreProtocol() {
  Instance_.Protocol.PassThru = PassThruEntry;
  Instance_.Protocol.GetNextNamespace = GetNextNamespaceEntry;
}

EFI_STATUS EFIAPI NvmeController::PassThruEntry(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                                EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT Event) {
  NvmeController* Self = reinterpret_cast<Instance*>(This)->Owner;
  if (Self->OnPassThru) {
    host::PeerCalls OwnCalls;
    Self->OnPassThru(NamespaceId);
  }
  PassThruCall Call;
  Call.NamespaceId = NamespaceId;
  Call.Event = Event;
  if (Packet != nullptr) {
    Call.HasPacket = true;
    Call.Packet = *Packet;
    if (Packet->NvmeCmd != nullptr) {
      Call.HasCommand = true;
      Call.Command = *Packet->NvmeCmd;
    }
  }
  Call.Result = Self->RunPassThru(NamespaceId, Packet);
  Self->Calls_.push_back(Call);
  return Call.Result;
}

EFI_STATUS NvmeController::RunPassThru(UINT32 NamespaceId, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet) {
  ++PassThruCount_;
  EFI_STATUS Status = ValidatePacket(NamespaceId, Packet);
  if (EFI_ERROR(Status)) return Status;
  // Injected failures stand for the device: the packet was valid.
  if (auto Fault = PassThruFaults_.find(PassThruCount_); Fault != PassThruFaults_.end()) return Fault->second;
  if (auto Fault = NamespaceFaults_.find(NamespaceId); Fault != NamespaceFaults_.end()) return Fault->second;
  return Execute(NamespaceId, Packet);
}

// What a host controller driver refuses before it touches a queue.
EFI_STATUS NvmeController::ValidatePacket(UINT32 NamespaceId,
                                          const EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet) const {
  if (Packet == nullptr || Packet->NvmeCmd == nullptr || Packet->NvmeCompletion == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Packet->QueueType != NVME_ADMIN_QUEUE && Packet->QueueType != NVME_IO_QUEUE) return EFI_INVALID_PARAMETER;
  if (Packet->TransferLength != 0 && Packet->TransferBuffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Packet->MetadataLength != 0 && Packet->MetadataBuffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Packet->TransferBuffer != nullptr && !IsAligned(Packet->TransferBuffer)) return EFI_INVALID_PARAMETER;
  if (Packet->MetadataBuffer != nullptr && !IsAligned(Packet->MetadataBuffer)) return EFI_INVALID_PARAMETER;
  // I/O commands address a namespace; admin commands may carry any NSID.
  if (Packet->QueueType == NVME_IO_QUEUE && !IsActive(NamespaceId)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS NvmeController::Execute(UINT32 NamespaceId, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet) {
  const EFI_NVM_EXPRESS_COMMAND& Command = *Packet->NvmeCmd;
  // The host controller driver copies CDW10 into the submission entry only
  // when the caller marked it valid; otherwise the controller sees zero.
  UINT32 Cdw10 = (Command.Flags & CDW10_VALID) ? Command.Cdw10 : 0;
  bool IdentifyController = Packet->QueueType == NVME_ADMIN_QUEUE &&
                            (Command.Cdw0.Value & 0xFF) == NVME_ADMIN_IDENTIFY_OPCODE &&
                            (Cdw10 & 0xFF) == NVME_IDENTIFY_CNS_CONTROLLER;
  if (!IdentifyController) return OtherAnswer_;

  if (Packet->TransferLength < NVME_IDENTIFY_DATA_SIZE) {
    // Not executed; the length that would have been moved is reported back.
    Packet->TransferLength = NVME_IDENTIFY_DATA_SIZE;
    return EFI_BAD_BUFFER_SIZE;
  }
  auto Data = IdentifyFor_.find(NamespaceId);
  const IdentifyData& Answer = Data != IdentifyFor_.end() ? Data->second : Identify_;
  std::memcpy(Packet->TransferBuffer, Answer.data(), Answer.size());
  Packet->TransferLength = NVME_IDENTIFY_DATA_SIZE;
  // Successful completion: status field zero, phase tag aside.
  std::memset(Packet->NvmeCompletion, 0, sizeof(*Packet->NvmeCompletion));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmeController::BuildDevicePathEntry(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, UINT32,
                                                       EFI_DEVICE_PATH_PROTOCOL**) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI NvmeController::GetNamespaceEntry(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*,
                                                    UINT32*) {
  return EFI_UNSUPPORTED;
}

}  // namespace peers
