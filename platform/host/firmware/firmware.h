// SPDX-License-Identifier: BSD-2-Clause-Patent
// A host model of the UEFI boot-services environment a DXE driver lives in:
// the system table, the boot services table, the handle database with its
// open-protocol bookkeeping, the driver model's Connect/Disconnect, events,
// timers and the TPL, protocol notifications, and pool memory. Code under
// test reaches it exactly as in firmware, through the EFI_SYSTEM_TABLE handed
// to its entry point; tests set up and inspect state through the methods
// below, which bypass the call log and fault injection.
//
// Time is not modelled. The timer interrupt is a tick, which a test makes
// happen: now (Tick), at the return of a chosen call of the driver under test
// (TickAtDriverReturn), or when WaitForEvent finds nothing signalled. A tick
// fires every armed timer and runs the notify functions the TPL allows, so a
// notify can be made to land between any two calls of code at
// TPL_APPLICATION, as it can in firmware.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "uefi/boot_services.h"

namespace host {

// Prints "host firmware: <what>" to stderr and aborts: the model's (and the
// stand-ins') way of failing a test for something real firmware would not
// survive.
[[noreturn]] void Fatal(const std::string& What);

// One entry of a protocol interface's open list, as OpenProtocolInformation
// reports it.
struct OpenEntry {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 OpenCount;
  // Generations of the two handles when the entry was made (0 for none):
  // when handle values are reused, an entry made for an earlier handle at
  // the same address is still told apart as naming a dead handle.
  uint64_t AgentGeneration = 0;
  uint64_t ControllerGeneration = 0;
};

// One boot-service call made through the table, in call order; Status is the
// value returned (EFI_SUCCESS for the services that return nothing).
struct CallRecord {
  std::string Service;
  EFI_STATUS Status;
  bool ByPeer = false;  // made inside a PeerCalls scope (a stand-in driver's own call)
  std::string Detail;   // e.g. "size=91" or "52C78312 attr=10" (GUID's first 32 bits, attributes)
};

// While one exists, boot-service calls are a stand-in driver's own: logged
// with ByPeer set and not counted by FailDriverCall. The stand-ins for the
// platform's other drivers open one in every entry point the driver under
// test calls, so single-fault runs can fail the driver's calls alone.
class PeerCalls {
 public:
  PeerCalls();
  ~PeerCalls();
  PeerCalls(const PeerCalls&) = delete;
  PeerCalls& operator=(const PeerCalls&) = delete;
};

struct State;  // the model's internals (firmware_state.h)

class Firmware {
 public:
  Firmware();  // makes itself the current firmware; only one may exist at a time
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // The firmware the table thunks call; aborts when there is none.
  static Firmware& Current();

  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();

  // Test set-up and inspection, bypassing the call log and fault injection.
  EFI_HANDLE CreateHandle(const EFI_GUID& Protocol, void* Interface);  // new handle
  EFI_STATUS AddProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol, void* Interface);
  EFI_STATUS RemoveProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol);  // same rules as Uninstall
  bool HandleExists(EFI_HANDLE Handle) const;
  // A live handle's generation: each handle created gets a new one, also
  // when it reuses a destroyed handle's address. 0 for no live handle.
  uint64_t HandleGeneration(EFI_HANDLE Handle) const;
  // Off by default: every handle gets a fresh address. On, a new handle
  // takes the address of the handle destroyed last, as the DXE core's pool
  // hands a freed handle's memory to the next one.
  void ReuseHandleAddresses(bool On);
  size_t HandleCount() const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& Protocol) const;  // creation order
  bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol) const;
  void* InterfaceOf(EFI_HANDLE Handle, const EFI_GUID& Protocol) const;  // nullptr if absent
  std::vector<OpenEntry> OpenEntries(EFI_HANDLE Handle, const EFI_GUID& Protocol) const;
  // Open entries (anywhere) whose non-null Agent or Controller handle no
  // longer exists, or exists again only as a later handle at that address.
  size_t DanglingOpenEntries() const;
  // Successful installs of that GUID so far (to see "installed afresh").
  size_t InstallCount(const EFI_GUID& Protocol) const;

  // Images: runs an entry point with a fresh image handle carrying an
  // EFI_LOADED_IMAGE_PROTOCOL. As firmware does, an entry point that returns
  // an error has its image unloaded (the loaded-image protocol is removed).
  EFI_HANDLE LoadImage(EFI_IMAGE_ENTRY_POINT Entry, EFI_STATUS* EntryStatus = nullptr);

  // Driver model, as the UEFI standard's ConnectController / DisconnectController.
  // Through the table or from here, either aborts when called above
  // TPL_CALLBACK.
  EFI_STATUS Connect(EFI_HANDLE Controller);  // all bindings, non-recursive
  EFI_STATUS Disconnect(EFI_HANDLE Controller, EFI_HANDLE Driver = nullptr, EFI_HANDLE Child = nullptr);

  // Events: notify functions run so far, and the current TPL.
  size_t NotifiesRun() const;
  EFI_TPL CurrentTpl() const;

  // Timers. SetTimer arms a timer event (TimerRelative, TimerPeriodic) or
  // disarms it (TimerCancel, CloseEvent); its TriggerTime is not looked at.
  // A tick signals every armed timer event, in the order they were armed (a
  // relative one disarms as it fires, a periodic one stays armed), then runs
  // the notify functions the current TPL allows, as the timer interrupt's
  // own RestoreTPL does: at TPL_CALLBACK a TPL_CALLBACK notify stays pending
  // until the TPL drops below it.
  void Tick();  // a tick now, from test code
  // A tick at the return of the Occurrence-th (1-based, counted from now)
  // boot-service call made outside a PeerCalls scope, of any slot, the ones
  // that return no status (RaiseTPL, RestoreTPL, SetMem, CopyMem) included:
  // after the call's own work and its own notify dispatch, before control is
  // back with its caller, as an interrupt landing just after the call
  // returned. Several may be armed; ClearFaults disarms them.
  void TickAtDriverReturn(size_t Occurrence);
  // Boot-service calls of every slot made outside a PeerCalls scope since
  // the firmware was created (never cleared): a sweep counts them over a
  // clean run, then ticks at the return of each in turn. The pool the model
  // takes for a caller inside a service (see Calls) is not counted.
  size_t DriverCallsSoFar() const;
  size_t TicksSoFar() const;  // ticks of all three kinds (WaitForEvent's too)

  // Pool accounting.
  size_t PoolBytesOutstanding() const;
  size_t PoolBlocksOutstanding() const;
  size_t PoolSizeOf(const void* Buffer) const;  // size of a live block, 0 if not a live block
  // Pool type a live block was allocated with; EfiMaxMemoryType if not a live block.
  EFI_MEMORY_TYPE PoolTypeOf(const void* Buffer) const;

  // Freed pool. FreePool fills a block with 0xDF and holds it back in a FIFO
  // quarantine (poisoned under AddressSanitizer, so any touch is reported at
  // once); a block leaving it is checked and then really released, so its
  // address may come back from a later AllocatePool, as in firmware. A block
  // written after FreePool is fatal when found (as it leaves, at teardown, or
  // by CheckFreedPool), naming the calls that allocated and freed it.
  // The bound: the oldest block leaves once either is exceeded. A connect and
  // disconnect of 256 namespaces (what OVMF reports for QEMU's controller)
  // frees about 1,300 blocks, 1.1 MiB, mostly the 4 KiB Identify buffers, so
  // the quarantine spans about three whole cycles: a pointer kept stale from
  // one Start into the next Stop still lands in held-back pool. Yet a long
  // connect loop or fuzz run stays at a few MiB, and the cycling rows do take
  // blocks out and re-check them.
  static constexpr size_t FreedPoolQuarantineBlocks = 4096;
  static constexpr size_t FreedPoolQuarantineBytes = size_t{8} << 20;
  // Aborts ("host firmware: ...") if any block in the quarantine was written
  // after it was freed.
  void CheckFreedPool();
  size_t FreedPoolQuarantined() const;  // blocks held in the quarantine now
  size_t FreedPoolRecycled() const;     // blocks that left it, checked clean, and were released
  // Whether this build poisons freed pool for AddressSanitizer (then a write
  // after FreePool is reported by ASan at the write itself).
  static bool FreedPoolPoisoned();

  // Fault injection: the Occurrence-th (1-based, counted from now) call of
  // Service returns Status without doing anything. Service is the boot
  // services slot name ("AllocatePool", "OpenProtocol", ...); an unknown name
  // or a slot that returns no status aborts. Several may be armed at once.
  void FailCall(const std::string& Service, size_t Occurrence, EFI_STATUS Status);
  // The same, counting only calls made outside a PeerCalls scope.
  void FailDriverCall(const std::string& Service, size_t Occurrence, EFI_STATUS Status);
  // Disarms every armed fault and every armed TickAtDriverReturn.
  void ClearFaults();

  // Call log of every boot-service call made through the table. Buffers the
  // model itself takes from pool for a caller (OpenProtocolInformation,
  // LocateHandleBuffer, ProtocolsPerHandle) appear as AllocatePool calls and
  // can be failed as such.
  const std::vector<CallRecord>& Calls() const;
  size_t CallCount(const std::string& Service) const;
  void ClearCalls();

  // The internals, for the model's own translation units.
  State& Internals() { return *S; }

 private:
  std::unique_ptr<State> S;
};

}  // namespace host
