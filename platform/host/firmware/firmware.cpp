// SPDX-License-Identifier: BSD-2-Clause-Patent
// The Firmware object: its lifetime as the current firmware, the test-side
// set-up and inspection methods, images, the call log and fault injection.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "firmware_state.h"

namespace host {

namespace {
Firmware* CurrentFirmware = nullptr;
}

[[noreturn]] void Fatal(const std::string& What) {
  std::fprintf(stderr, "host firmware: %s\n", What.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string GuidText(const EFI_GUID& G) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

bool GuidLess::operator()(const EFI_GUID& A, const EFI_GUID& B) const {
  if (A.Data1 != B.Data1) return A.Data1 < B.Data1;
  if (A.Data2 != B.Data2) return A.Data2 < B.Data2;
  if (A.Data3 != B.Data3) return A.Data3 < B.Data3;
  for (int I = 0; I < 8; ++I) {
    if (A.Data4[I] != B.Data4[I]) return A.Data4[I] < B.Data4[I];
  }
  return false;
}

Firmware::Firmware() : S(std::make_unique<State>()) {
  if (CurrentFirmware != nullptr) Fatal("a second Firmware was created while one exists");
  CurrentFirmware = this;
  S->FillTables();
}

Firmware::~Firmware() {
  S->ReleaseAllPool();
  CurrentFirmware = nullptr;
}

Firmware& Firmware::Current() {
  if (CurrentFirmware == nullptr) Fatal("boot service called with no Firmware in existence");
  return *CurrentFirmware;
}

EFI_SYSTEM_TABLE* Firmware::SystemTable() { return &S->SystemTable; }
EFI_BOOT_SERVICES* Firmware::BootServices() { return &S->BootServices; }

// Set-up installs notify listeners as an install by a caller at
// TPL_APPLICATION would.
EFI_HANDLE Firmware::CreateHandle(const EFI_GUID& Protocol, void* Interface) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = S->Install(&Handle, &Protocol, EFI_NATIVE_INTERFACE, Interface);
  if (EFI_ERROR(Status)) Fatal("CreateHandle failed");
  S->DispatchNotifies();
  return Handle;
}

EFI_STATUS Firmware::AddProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol, void* Interface) {
  EFI_STATUS Status = S->Install(&Handle, &Protocol, EFI_NATIVE_INTERFACE, Interface);
  S->DispatchNotifies();
  return Status;
}

EFI_STATUS Firmware::RemoveProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol) {
  ProtocolInterface* Found = S->Find(Handle, Protocol);
  if (S->Lookup(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  if (Found == nullptr) return EFI_NOT_FOUND;
  return S->Uninstall(Handle, &Protocol, Found->Interface);
}

bool Firmware::HandleExists(EFI_HANDLE Handle) const { return S->Lookup(Handle) != nullptr; }

uint64_t Firmware::HandleGeneration(EFI_HANDLE Handle) const { return S->Generation(Handle); }

void Firmware::ReuseHandleAddresses(bool On) { S->ReuseHandles = On; }

size_t Firmware::NotifiesRun() const { return S->NotifiesRun; }

EFI_TPL Firmware::CurrentTpl() const { return S->CurrentTpl; }

size_t Firmware::HandleCount() const { return S->LiveHandles.size(); }

std::vector<EFI_HANDLE> Firmware::HandlesWith(const EFI_GUID& Protocol) const {
  std::vector<EFI_HANDLE> Result;
  for (const auto& Object : S->HandleObjects) {
    if (Object->Alive && S->Find(Object.get(), Protocol) != nullptr) Result.push_back(Object.get());
  }
  // Creation order, also when reused handle objects sit early in the list.
  std::sort(Result.begin(), Result.end(),
            [&](EFI_HANDLE A, EFI_HANDLE B) { return S->Generation(A) < S->Generation(B); });
  return Result;
}

bool Firmware::HasProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol) const {
  return S->Find(Handle, Protocol) != nullptr;
}

void* Firmware::InterfaceOf(EFI_HANDLE Handle, const EFI_GUID& Protocol) const {
  ProtocolInterface* Found = S->Find(Handle, Protocol);
  return Found == nullptr ? nullptr : Found->Interface;
}

std::vector<OpenEntry> Firmware::OpenEntries(EFI_HANDLE Handle, const EFI_GUID& Protocol) const {
  ProtocolInterface* Found = S->Find(Handle, Protocol);
  return Found == nullptr ? std::vector<OpenEntry>{} : Found->Opens;
}

size_t Firmware::DanglingOpenEntries() const {
  auto Dead = [&](EFI_HANDLE H, uint64_t Made) { return H != nullptr && S->Generation(H) != Made; };
  size_t Count = 0;
  for (EFI_HANDLE Handle : S->LiveHandles) {
    for (const ProtocolInterface& P : S->Lookup(Handle)->Protocols) {
      for (const OpenEntry& E : P.Opens) {
        if (Dead(E.Agent, E.AgentGeneration) || Dead(E.Controller, E.ControllerGeneration)) ++Count;
      }
    }
  }
  return Count;
}

size_t Firmware::InstallCount(const EFI_GUID& Protocol) const {
  auto It = S->InstallCounts.find(Protocol);
  return It == S->InstallCounts.end() ? 0 : It->second;
}

EFI_HANDLE Firmware::LoadImage(EFI_IMAGE_ENTRY_POINT Entry, EFI_STATUS* EntryStatus) {
  EFI_LOADED_IMAGE_PROTOCOL& Loaded = S->LoadedImages.emplace_back();
  Loaded.Revision = 0x1000;
  Loaded.ParentHandle = nullptr;  // no boot manager image in the model
  Loaded.SystemTable = &S->SystemTable;
  Loaded.ImageBase = reinterpret_cast<void*>(Entry);
  Loaded.ImageSize = 0;  // the entry point is linked into the test, not loaded from a file
  Loaded.ImageCodeType = EfiBootServicesCode;
  Loaded.ImageDataType = EfiBootServicesData;
  EFI_HANDLE Image = CreateHandle(EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded);

  EFI_STATUS Status = Entry(Image, &S->SystemTable);
  if (EntryStatus != nullptr) *EntryStatus = Status;
  if (EFI_ERROR(Status)) {
    // A driver whose entry point fails is unloaded by StartImage; whatever
    // else it installed stays, as it does in firmware.
    (void)S->Uninstall(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded);
  }
  return Image;
}

EFI_STATUS Firmware::Connect(EFI_HANDLE Controller) {
  S->CheckDriverModelTpl("ConnectController");
  return S->ConnectController(Controller, nullptr, nullptr, false);
}

EFI_STATUS Firmware::Disconnect(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child) {
  S->CheckDriverModelTpl("DisconnectController");
  return S->DisconnectController(Controller, Driver, Child);
}

size_t Firmware::PoolBytesOutstanding() const { return S->PoolBytes; }
size_t Firmware::PoolBlocksOutstanding() const { return S->LivePool.size(); }

size_t Firmware::PoolSizeOf(const void* Buffer) const {
  auto It = S->LivePool.find(Buffer);
  return It == S->LivePool.end() ? 0 : It->second.Size;
}

EFI_MEMORY_TYPE Firmware::PoolTypeOf(const void* Buffer) const {
  auto It = S->LivePool.find(Buffer);
  return It == S->LivePool.end() ? EfiMaxMemoryType : It->second.Type;
}

void Firmware::CheckFreedPool() { S->CheckFreedPool(); }
size_t Firmware::FreedPoolQuarantined() const { return S->Quarantine.size(); }
size_t Firmware::FreedPoolRecycled() const { return S->PoolBlocksRecycled; }

void Firmware::FailCall(const std::string& Service, size_t Occurrence, EFI_STATUS Status) {
  CheckFaultableSlot(Service);
  if (Occurrence == 0) Fatal("FailCall: occurrences count from 1");
  S->Faults.push_back({Service, S->CallCounters[Service] + Occurrence, Status, false});
}

void Firmware::FailDriverCall(const std::string& Service, size_t Occurrence, EFI_STATUS Status) {
  CheckFaultableSlot(Service);
  if (Occurrence == 0) Fatal("FailDriverCall: occurrences count from 1");
  S->Faults.push_back({Service, S->DriverCallCounters[Service] + Occurrence, Status, true});
}

PeerCalls::PeerCalls() { ++Firmware::Current().Internals().PeerDepth; }
PeerCalls::~PeerCalls() { --Firmware::Current().Internals().PeerDepth; }

void Firmware::ClearFaults() {
  S->Faults.clear();
  S->TicksAt.clear();
}

void Firmware::Tick() { S->Tick(); }

void Firmware::TickAtDriverReturn(size_t Occurrence) {
  if (Occurrence == 0) Fatal("TickAtDriverReturn: occurrences count from 1");
  S->TicksAt.insert(S->DriverCalls + Occurrence);
}

size_t Firmware::DriverCallsSoFar() const { return S->DriverCalls; }

size_t Firmware::TicksSoFar() const { return S->TicksRun; }

const std::vector<CallRecord>& Firmware::Calls() const { return S->Calls; }

size_t Firmware::CallCount(const std::string& Service) const {
  size_t Count = 0;
  for (const CallRecord& Call : S->Calls) {
    if (Call.Service == Service) ++Count;
  }
  return Count;
}

void Firmware::ClearCalls() { S->Calls.clear(); }

}  // namespace host
