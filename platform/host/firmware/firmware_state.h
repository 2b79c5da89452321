// The host firmware model's internals, shared by its translation units only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "firmware.h"
#include "uefi/driver_binding.h"
#include "uefi/protocols.h"

namespace host {

// Prints "host firmware: <what>" to stderr and aborts: the model's way of
// failing a test for something real firmware would not survive.
[[noreturn]] void Fatal(const std::string& What);

std::string GuidText(const EFI_GUID& Guid);

// Aborts unless Service names a boot-services slot that returns a status.
void CheckFaultableSlot(const std::string& Service);

struct GuidLess {
  bool operator()(const EFI_GUID& A, const EFI_GUID& B) const;
};

// One protocol interface on a handle, with its open list.
struct ProtocolInterface {
  const EFI_GUID* Guid;  // interned: stays valid for the firmware's life
  void* Interface;
  uint64_t InstallSerial;  // global install order, for LocateProtocol and Connect
  std::vector<OpenEntry> Opens;
};

// A handle's storage. The handle value is the address of this object; objects
// of destroyed handles are kept until the firmware goes, so no address is
// handed out twice and a stale handle is always recognisable as dead.
struct HandleObject {
  uint64_t Signature;  // 'HNDL', to spot a handle in a debugger
  uint64_t CreationSerial;
  bool Alive;
  std::vector<ProtocolInterface> Protocols;  // install order
};

struct PoolBlock {
  size_t Size;
  EFI_MEMORY_TYPE Type;
  uint8_t* Storage;  // Storage + PoolHeader is the caller's pointer
};

struct ArmedFault {
  std::string Service;
  size_t AtCall;  // fires when that service's call counter reaches this
  EFI_STATUS Status;
  bool DriverOnly;  // counts only calls made outside a PeerCalls scope
};

struct State {
  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};

  // Handle database.
  std::deque<std::unique_ptr<HandleObject>> HandleObjects;  // live and dead, creation order
  std::set<EFI_HANDLE> LiveHandles;
  std::set<EFI_GUID, GuidLess> InternedGuids;
  std::map<EFI_GUID, size_t, GuidLess> InstallCounts;
  uint64_t NextInstallSerial = 1;
  uint64_t NextCreationSerial = 1;
  // Handles an UninstallMultipleProtocolInterfaces call keeps alive while it
  // runs, so that an undo reinstalls on the same handle.
  std::multiset<EFI_HANDLE> Pinned;

  // Pool.
  std::map<const void*, PoolBlock> LivePool;
  std::map<const void*, PoolBlock> FreedPool;  // quarantined, so a double free is told apart
  size_t PoolBytes = 0;

  // Loaded-image protocols of images run through LoadImage.
  std::deque<EFI_LOADED_IMAGE_PROTOCOL> LoadedImages;

  // Call log and fault injection.
  std::vector<CallRecord> Calls;
  std::map<std::string, size_t> CallCounters;  // never cleared: faults count from arming
  std::map<std::string, size_t> DriverCallCounters;  // the same, without peers' calls
  std::vector<ArmedFault> Faults;
  int PeerDepth = 0;          // > 0 while a stand-in driver makes calls of its own
  std::string PendingDetail;  // arguments of the call about to be logged

  EFI_TPL CurrentTpl = TPL_APPLICATION;

  // Handle database (handle_database.cpp).
  HandleObject* Lookup(EFI_HANDLE Handle) const;  // live handles only
  ProtocolInterface* Find(EFI_HANDLE Handle, const EFI_GUID& Protocol) const;
  const EFI_GUID* Intern(const EFI_GUID& Guid);
  EFI_HANDLE NewHandle();
  void DestroyIfEmpty(EFI_HANDLE Handle);

  EFI_STATUS Install(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type, void* Interface,
                     bool Counted = true);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface);
  using Pairs = std::vector<std::pair<const EFI_GUID*, void*>>;
  EFI_STATUS InstallMultiple(EFI_HANDLE* Handle, const Pairs& List);
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, const Pairs& List);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface);
  EFI_STATUS LocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, void* SearchKey,
                          UINTN* BufferSize, EFI_HANDLE* Buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, void* SearchKey,
                                UINTN* NoHandles, EFI_HANDLE** Buffer);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** Buffer, UINTN* Count);
  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface, EFI_HANDLE Agent,
                          EFI_HANDLE Controller, UINT32 Attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** Entries, UINTN* Count);
  std::vector<EFI_HANDLE> MatchingHandles(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol) const;

  // Driver model (driver_model.cpp).
  EFI_STATUS ConnectController(EFI_HANDLE Controller, EFI_HANDLE* DriverImageHandles,
                               EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, bool Recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child);
  bool BindingInstalled(const EFI_DRIVER_BINDING_PROTOCOL* Binding) const;

  // Pool (pool.cpp).
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer);
  EFI_STATUS FreePool(void* Buffer);
  // Pool allocations the model makes on a caller's behalf: logged and
  // faultable as an AllocatePool call, as real firmware's would fail.
  EFI_STATUS AllocateForCaller(UINTN Size, void** Buffer);
  void ReleaseAllPool();

  // Call log and fault injection (boot_services_table.cpp).
  // Logs the call; returns true with *Status set when an armed fault fires.
  size_t BeginCall(const char* Service, EFI_STATUS* FaultStatus, bool* Faulted);
  // Notes the arguments that tell calls of one service apart in the log.
  void NoteDetail(std::string Detail) { PendingDetail = std::move(Detail); }
  void EndCall(size_t Record, EFI_STATUS Status);
  void FillTables();
};

}  // namespace host
