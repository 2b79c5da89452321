// SPDX-License-Identifier: BSD-2-Clause-Patent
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
// of destroyed handles are kept until the firmware goes. By default no
// address is handed out twice, so a stale handle is always recognisable as
// dead; with reuse on, a new handle may take a dead one's object and
// address, and only its CreationSerial (its generation) tells them apart.
struct HandleObject {
  uint64_t Signature;  // 'HNDL', to spot a handle in a debugger
  uint64_t CreationSerial;
  bool Alive;
  std::vector<ProtocolInterface> Protocols;  // install order
};

// An event: a notify-signal event's notify function runs once per signal,
// a notify-wait event's once per check that finds it unsignalled, each when
// the TPL allows.
struct EventObject {
  uint64_t Signature;  // 'EVNT'
  UINT32 Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  void* Context = nullptr;
  bool Open = true;
  bool Signalled = false;
  bool Pending = false;  // its notify function waits for the TPL to drop
  uint64_t PendingSerial = 0;
  // A timer event as SetTimer left it: TimerCancel when not armed. An armed
  // one fires at every tick; ArmSerial orders the firing within a tick.
  EFI_TIMER_DELAY Timer = TimerCancel;
  uint64_t ArmSerial = 0;
};

// A RegisterProtocolNotify registration: the installs of its protocol since
// it was made that LocateProtocol or LocateHandle have not yet handed out,
// each named by its handle and its interface's InstallSerial. A reinstall is
// a new interface instance with a serial of its own, also when the interface
// pointer is the same (a tag's null, say).
struct NotifyRegistration {
  uint64_t Signature;  // 'REGY'
  const EFI_GUID* Guid = nullptr;
  EventObject* Event = nullptr;
  bool Active = true;  // until its event is closed
  std::deque<std::pair<EFI_HANDLE, uint64_t>> Installed;
};

// The boot-service call that allocated or freed a pool block, as the call log
// showed it at that moment. Copied, not pointed to: a test may clear the log.
struct PoolSite {
  bool Logged = false;   // made through the table (not by the model's own set-up)
  size_t CallIndex = 0;  // its index in Calls() then
  bool ByPeer = false;   // a stand-in driver's own call
  std::string Detail;    // e.g. "size=91"
};

struct PoolBlock {
  size_t Size;
  EFI_MEMORY_TYPE Type;
  uint8_t* Storage;  // Storage + PoolHeader is the caller's pointer
  PoolSite Allocated;
  PoolSite Freed;  // set when the block enters the quarantine
};

struct ArmedFault {
  std::string Service;
  size_t AtCall;  // fires when that service's call counter reaches this
  EFI_STATUS Status;
  bool DriverOnly;  // counts only calls made outside a PeerCalls scope
};

// While the firmware runs a driver's binding operation or a notify function,
// calls are that code's own, not those of the peer whose boot-service call
// led there: a stand-in opens its own PeerCalls scope in its own code.
class ForeignCode {
 public:
  explicit ForeignCode(int& PeerDepth) : Depth_(PeerDepth), Saved_(PeerDepth) { Depth_ = 0; }
  ~ForeignCode() { Depth_ = Saved_; }
  ForeignCode(const ForeignCode&) = delete;
  ForeignCode& operator=(const ForeignCode&) = delete;

 private:
  int& Depth_;
  int Saved_;
};

struct State {
  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};

  // Handle database.
  std::deque<std::unique_ptr<HandleObject>> HandleObjects;  // live and dead, creation order
  std::set<EFI_HANDLE> LiveHandles;
  bool ReuseHandles = false;
  std::vector<HandleObject*> DeadHandles;  // destroyed, newest last: reused first
  std::set<EFI_GUID, GuidLess> InternedGuids;
  std::map<EFI_GUID, size_t, GuidLess> InstallCounts;
  uint64_t NextInstallSerial = 1;
  uint64_t NextCreationSerial = 1;
  // Handles an UninstallMultipleProtocolInterfaces call keeps alive while it
  // runs, so that an undo reinstalls on the same handle.
  std::multiset<EFI_HANDLE> Pinned;

  // Pool.
  std::map<const void*, PoolBlock> LivePool;
  // Freed blocks still held back (poisoned, filled with the freed pattern), so
  // a double free is told apart and a write after FreePool is found; FIFO.
  std::map<const void*, PoolBlock> FreedPool;
  std::deque<const void*> Quarantine;  // FreedPool's keys, oldest free first
  size_t QuarantineBytes = 0;          // caller-visible bytes of the blocks in it
  size_t PoolBlocksRecycled = 0;       // blocks that left it, checked, and went back to the C heap
  size_t PoolBytes = 0;

  // Loaded-image protocols of images run through LoadImage.
  std::deque<EFI_LOADED_IMAGE_PROTOCOL> LoadedImages;

  // Call log and fault injection.
  std::vector<CallRecord> Calls;
  std::map<std::string, size_t> CallCounters;        // never cleared: faults count from arming
  std::map<std::string, size_t> DriverCallCounters;  // the same, without peers' calls
  std::vector<ArmedFault> Faults;
  int PeerDepth = 0;              // > 0 while a stand-in driver makes calls of its own
  std::string PendingDetail;      // arguments of the call about to be logged
  size_t DriverCalls = 0;         // calls of every slot made outside a PeerCalls scope; never cleared
  std::multiset<size_t> TicksAt;  // numbers of the driver calls at whose return a tick lands

  EFI_TPL CurrentTpl = TPL_APPLICATION;

  // Events and protocol notifications; objects stay allocated after
  // CloseEvent so that a stale EFI_EVENT is recognised.
  std::vector<std::unique_ptr<EventObject>> Events;
  std::vector<std::unique_ptr<NotifyRegistration>> Registrations;
  uint64_t NextPendingSerial = 1;
  size_t NotifiesRun = 0;
  uint64_t NextArmSerial = 1;
  size_t TicksRun = 0;

  // Handle database (handle_database.cpp).
  HandleObject* Lookup(EFI_HANDLE Handle) const;  // live handles only
  uint64_t Generation(EFI_HANDLE Handle) const;   // 0 unless live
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
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, void* SearchKey, UINTN* BufferSize,
                          EFI_HANDLE* Buffer);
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
  // Aborts when the caller's TPL is above TPL_CALLBACK, where neither
  // ConnectController nor DisconnectController may be called.
  void CheckDriverModelTpl(const char* Service) const;

  // Events, protocol notify and TPL (events.cpp).
  EventObject* LookupEvent(EFI_EVENT Event) const;  // open events only
  EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, void* Context, EFI_EVENT* Event);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  void Signal(EventObject& Event);
  void QueueNotify(EventObject& Event);
  EFI_STATUS CheckEvent(EFI_EVENT Event);
  EFI_STATUS WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
  EFI_STATUS SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  // The timer interrupt: fires the armed timers, then runs the notify
  // functions the current TPL allows.
  void Tick();
  // Ticks as often as TickAtDriverReturn was armed for this driver call
  // (numbered as DriverCalls counts; 0 for a peer's call).
  void TickAtReturnOf(size_t DriverCall);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, void** Registration);
  void NotifyInstalled(EFI_HANDLE Handle, const EFI_GUID& Protocol, uint64_t InstallSerial);
  NotifyRegistration* LookupRegistration(void* Registration) const;
  bool NextNotified(NotifyRegistration& R, EFI_HANDLE* Handle, void** Interface);
  // Runs the notify functions the current TPL no longer holds back.
  void DispatchNotifies();
  EFI_TPL RaiseTpl(EFI_TPL NewTpl);
  void RestoreTpl(EFI_TPL OldTpl);

  // Pool (pool.cpp).
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer);
  EFI_STATUS FreePool(void* Buffer);
  // Pool allocations the model makes on a caller's behalf: logged and
  // faultable as an AllocatePool call, as real firmware's would fail.
  EFI_STATUS AllocateForCaller(UINTN Size, void** Buffer);
  // Aborts naming the first quarantined block written after it was freed.
  void CheckFreedPool();
  void ReleaseAllPool();  // checks the quarantine first

  // Call log and fault injection (boot_services_table.cpp).
  // Logs the call and returns its index in the log; sets *Faulted and
  // *FaultStatus when an armed fault answers for it, and *DriverCall to its
  // number among the driver's calls (0 for a peer's call). DriverCall is
  // null for the pool the model takes inside a service for its caller:
  // logged, faultable, but no call of the driver's own.
  size_t BeginCall(const char* Service, EFI_STATUS* FaultStatus, bool* Faulted, size_t* DriverCall);
  // Notes the arguments that tell calls of one service apart in the log.
  void NoteDetail(std::string Detail) { PendingDetail = std::move(Detail); }
  void EndCall(size_t Record, EFI_STATUS Status);
  void FillTables();
};

}  // namespace host
