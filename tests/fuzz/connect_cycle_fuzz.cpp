// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzzes a whole connect and disconnect against a platform built from the
// input: the controller's namespaces and how it walks them, which of them
// fail Identify, what each storage service answers and how it bends the
// claim-marker contract, the SATA children's ports, the model number, whether
// an NVMe host controller driver manages the controller, peers that re-enter
// the firmware (from PassThru, GetNextNamespace, RegisterDevice,
// UnregisterDevice, a ready-tag listener, a listener on the record protocol
// at TPL_CALLBACK or at TPL_NOTIFY (which the firmware runs inside the
// record's install), or a timer's notify landing at the return of a chosen
// boot-service call of the driver's), and calls of the driver's and of its
// peers that fail with the statuses they really return. Handle values are
// reused, as the DXE core reuses them.
//
// After the connect and after the disconnect the platform must be
// consistent, and every record a service holds must carry the ready tag
// unless the firmware refused that tag's install; after a clean disconnect
// (faults and callouts gone) it must be as it was before the connect, except
// for the handles a service kept alive with its own claim marker; and a
// clean connect must then bind the controller again and publish what the
// walk yields.
//
// Input layout, one byte each unless said otherwise:
//   namespace count (mod 12), then that many IDs (1 + b mod 64; repeats dropped)
//   Identify failure mask (bit i: the i-th namespace's Identify fails)
//   pass-thru service, security service (mod 3: absent, accepting, refusing)
//   prerequisite protocol (mod 8; 0: not installed)
//   SATA port count (mod 8), then that many 16-bit ports
//   fault choice, fault occurrence: one boot service of the driver's out of pool
//   OACS (16 bits), model number (up to 40 bytes)
// Only after a model of the full 40 bytes (inputs that end earlier, like the
// first seeds, have none of what follows):
//   platform: bit 0 an NVMe host controller driver, bit 1 a ready-tag listener
//   pass-thru service, then security service: bit 0 keeps its claim marker,
//     bit 1 installs the ready tag itself, bit 2 ... with a non-null
//     interface, bits 4-7 the status it refuses with
//   walk (mod 4): as the controller answers; the input's IDs then
//     EFI_NOT_FOUND; the input's IDs, then the last for ever (each followed
//     by a count, 1 + b mod 8, and that many IDs: 0xFF is 0xFFFFFFFF, 0xFE is
//     0, else 1 + b mod 64); every ID up to NN (followed by NN, 1 + b mod 32)
//   callout count (mod 3), each three bytes: where (mod 8: PassThru, either
//     service's RegisterDevice, either's UnregisterDevice, the ready-tag
//     notify, GetNextNamespace, the record-install notify at TPL_CALLBACK),
//     occurrence (1 + b mod 8), action (bits 0-1: disconnect the
//     controller, disconnect the child, connect the controller, and in
//     UnregisterDevice take the record protocol off; bit 2: a service whose
//     disconnect took the record reports success). Each fires once; two due
//     at one call fire in input order.
//   fault count (mod 4), each three bytes: target (mod 16, kFaultTargets),
//     occurrence (a boot service: 1 + b, among the driver's own calls from
//     the connect on; otherwise 1 + b mod 24, over the peer's life), status
//     (mod the target's list)
//   more callouts (count mod 4), each four bytes: where (mod 10: the eight
//     sites above, then the record-install notify at TPL_NOTIFY, then a
//     timer's notify), occurrence (16 bits: at the timer, the tick lands at
//     the return of the driver's (1 + w mod 512)-th boot-service call from
//     the connect on; elsewhere 1 + w mod 8), action (bits 0-2, mod the
//     site's list, kActionsAt; bit 3: a service offered the record accepts
//     it when it is still installed after the callout; bit 4: as bit 2
//     above; bits 5-7: which child, counted from the newest, where the site
//     has no record of its own)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "peers/identify_data.h"
#include "peers/protocol_listener.h"
#include "support/platform_fixture.h"

namespace {

using support::Baseline;
using support::Platform;
using support::PlatformConfig;
using support::Service;

constexpr UINT32 kFirstNamespaceQuery = 0xFFFFFFFF;
constexpr size_t kModelLength = 40;

class Input {
 public:
  Input(const uint8_t* Data, size_t Size) : Data_(Data), Size_(Size) {}
  uint8_t Byte() { return At_ < Size_ ? Data_[At_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  std::string Rest(size_t Max) {
    std::string Out;
    while (At_ < Size_ && Out.size() < Max) Out.push_back(static_cast<char>(Data_[At_++]));
    return Out;
  }
  bool Done() const { return At_ >= Size_; }

 private:
  const uint8_t* Data_;
  size_t Size_;
  size_t At_ = 0;
};

Service ServiceMode(uint8_t Byte) {
  static const Service Modes[] = {Service::Absent, Service::Accepting, Service::Refusing};
  return Modes[Byte % 3];
}

template <typename T, size_t N>
const T& Pick(const T (&Table)[N], uint8_t Byte) {
  return Table[Byte % N];
}

const char* const kFaultableServices[] = {"AllocatePool",
                                          "OpenProtocol",
                                          "HandleProtocol",
                                          "OpenProtocolInformation",
                                          "InstallProtocolInterface",
                                          "InstallMultipleProtocolInterfaces"};

// What a storage service may refuse a record with: any error. The first is
// what the stand-in answers by default.
const EFI_STATUS kRefusals[] = {EFI_UNSUPPORTED,   EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR,
                                EFI_ACCESS_DENIED, EFI_ALREADY_STARTED,  EFI_INVALID_PARAMETER};

// Failures each call can really return when its arguments are right and the
// state is what it is: pool exhausted for allocations, open entries and
// handles; LocateProtocol finding nothing; an uninstall that a BY_DRIVER
// opener refuses; a by-driver open finding the protocol taken; a walk that
// meets a detached namespace or a dead device; a device error, time-out, full
// queue or unsupported command from the controller; refusals from a service
// and failures it reports after letting a record go. A status that would
// misstate the state (EFI_NOT_FOUND from CloseProtocol for an open that
// exists) is not among them, so CloseProtocol and FreePool have none.
enum class FaultKind { BootService, ContendedOpen, GetNextNamespace, PassThru, Register, Unregister };
struct FaultTarget {
  const char* Name;
  FaultKind Kind;
  std::vector<EFI_STATUS> Statuses;
  peers::ServiceKind Of = peers::ServiceKind::PassThru;  // for Register and Unregister
};
const FaultTarget kFaultTargets[] = {
    {"AllocatePool", FaultKind::BootService, {EFI_OUT_OF_RESOURCES}},
    {"OpenProtocol", FaultKind::BootService, {EFI_OUT_OF_RESOURCES}},
    {"HandleProtocol", FaultKind::BootService, {EFI_OUT_OF_RESOURCES}},
    {"LocateProtocol", FaultKind::BootService, {EFI_NOT_FOUND}},
    {"OpenProtocolInformation", FaultKind::BootService, {EFI_OUT_OF_RESOURCES}},
    {"InstallProtocolInterface", FaultKind::BootService, {EFI_OUT_OF_RESOURCES}},
    {"InstallMultipleProtocolInterfaces", FaultKind::BootService, {EFI_OUT_OF_RESOURCES}},
    {"UninstallProtocolInterface", FaultKind::BootService, {EFI_ACCESS_DENIED}},
    {"UninstallMultipleProtocolInterfaces", FaultKind::BootService, {EFI_INVALID_PARAMETER}},
    {"by-driver OpenProtocol", FaultKind::ContendedOpen, {EFI_ACCESS_DENIED, EFI_ALREADY_STARTED}},
    {"GetNextNamespace", FaultKind::GetNextNamespace, {EFI_DEVICE_ERROR, EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
    {"PassThru", FaultKind::PassThru, {EFI_DEVICE_ERROR, EFI_TIMEOUT, EFI_NOT_READY, EFI_UNSUPPORTED}},
    {"pass-thru RegisterDevice",
     FaultKind::Register,
     {std::begin(kRefusals), std::end(kRefusals)},
     peers::ServiceKind::PassThru},
    {"security RegisterDevice",
     FaultKind::Register,
     {std::begin(kRefusals), std::end(kRefusals)},
     peers::ServiceKind::Security},
    {"pass-thru UnregisterDevice",
     FaultKind::Unregister,
     {EFI_DEVICE_ERROR, EFI_NOT_FOUND, EFI_INVALID_PARAMETER},
     peers::ServiceKind::PassThru},
    {"security UnregisterDevice",
     FaultKind::Unregister,
     {EFI_DEVICE_ERROR, EFI_NOT_FOUND, EFI_INVALID_PARAMETER},
     peers::ServiceKind::Security},
};
constexpr size_t kFaultTargetCount = std::size(kFaultTargets);

// Where a peer re-enters the firmware, and what it does there. The first
// callout list reaches the first eight sites; the second all of them.
enum class Where {
  PassThru,
  RegisterPassThru,
  RegisterSecurity,
  UnregisterPassThru,
  UnregisterSecurity,
  ReadyTag,
  GetNextNamespace,
  RecordInstall,          // a listener on the record protocol at TPL_CALLBACK: after Start returns
  RecordInstallAtNotify,  // ... at TPL_NOTIFY: inside the record's install
  Timer                   // a timer's TPL_CALLBACK notify, at a tick after a driver call
};
constexpr size_t kFirstListSites = 8;
constexpr size_t kWhereCount = 10;
const char* const kWhereNames[kWhereCount] = {"PassThru",
                                              "pass-thru RegisterDevice",
                                              "security RegisterDevice",
                                              "pass-thru UnregisterDevice",
                                              "security UnregisterDevice",
                                              "ready-tag notify",
                                              "GetNextNamespace",
                                              "record-install notify",
                                              "record-install notify at TPL_NOTIFY",
                                              "timer notify"};
enum class Action {
  DisconnectController,
  DisconnectChild,
  ConnectController,
  UninstallRecord,
  // The child's Stop runs with its record's uninstall refused: the record
  // stays installed and a child, and a Start offering it gets it back.
  DisconnectChildRefused,
  DisconnectAndConnect,
  // As the NVMe host controller driver's own disconnect would: its Stop
  // uninstalls the pass-thru protocol. Nothing without that driver.
  StopHostDriver,
  // At TPL_NOTIFY, inside the record's install, where no driver-model call
  // may be made: the listener takes the record protocol off the new handle,
  // which lives on through a protocol of the listener's own, or is gone.
  TakeRecordOffKeepHandle,
  TakeRecordOffHandleGone
};
constexpr size_t kActionCount = 9;
const char* const kActionNames[kActionCount] = {"DisconnectController(controller)",
                                                "DisconnectController(controller, driver, child)",
                                                "ConnectController(controller)",
                                                "UninstallProtocolInterface(record)",
                                                "DisconnectController(controller, driver, child), uninstall refused",
                                                "DisconnectController(controller) and ConnectController(controller)",
                                                "DisconnectController(controller, host controller driver)",
                                                "take the record off, the handle kept",
                                                "take the record off, the handle gone"};

// What the second callout list may do at each site. A peer takes the
// record off its child only in UnregisterDevice (see Draw) and inside the
// record's install, where the record is not yet a child nor offered.
const std::vector<Action> kAtNotify = {Action::TakeRecordOffKeepHandle, Action::TakeRecordOffHandleGone};
const std::vector<Action> kInUnregister = {
    Action::DisconnectController,   Action::DisconnectChild,      Action::ConnectController, Action::UninstallRecord,
    Action::DisconnectChildRefused, Action::DisconnectAndConnect, Action::StopHostDriver};
const std::vector<Action> kElsewhere = {Action::DisconnectController, Action::DisconnectChild,
                                        Action::ConnectController,    Action::DisconnectChildRefused,
                                        Action::DisconnectAndConnect, Action::StopHostDriver};
const std::vector<Action>& ActionsAt(Where At) {
  if (At == Where::RecordInstallAtNotify) return kAtNotify;
  if (At == Where::UnregisterPassThru || At == Where::UnregisterSecurity) return kInUnregister;
  return kElsewhere;
}

// A protocol of the TPL_NOTIFY listener's own, which keeps a handle alive
// after it took the record off.
constexpr EFI_GUID kListenersOwn = {0x2d7b4e60, 0x93a1, 0x4c58, {0xb2, 0x0f, 0x61, 0xe4, 0x8a, 0x37, 0xc9, 0x15}};

struct Callout {
  Where At;
  size_t Occurrence;  // 1-based among the calls (or notified handles) at At; at the timer, a driver call
  Action Do;
  bool ReportSuccess;         // a service whose disconnect took the record says it accepted it
  bool AcceptIfKept = false;  // a service offered the record takes it if it is still installed afterwards
  size_t ChildPick = 0;       // which child, from the newest, at a site with no record of its own
  bool Fired = false;
};

// What the inputs reached, printed at exit, so a run shows which peer
// behaviours it exercised.
struct Reach {
  size_t Inputs = 0;
  size_t Extended = 0;
  size_t HostDriver = 0;
  size_t Listener = 0;
  size_t KeepClaim[2] = {};
  size_t TagOnRegister[2] = {};
  size_t TagInterface[2] = {};
  size_t OtherRefusal[2] = {};
  size_t Walks[4] = {};
  size_t Fired[kWhereCount][kActionCount] = {};
  size_t ReportedSuccess = 0;
  size_t FaultsArmed[kFaultTargetCount] = {};
  size_t ContendedOpensFailed = 0;
  size_t NestedStarts = 0;
  size_t StopsInsideStart = 0;
  size_t StopsInsideStop = 0;
  size_t ClaimsKept = 0;
  size_t KeptClaimReturns = 0;
  size_t Stranded = 0;
  size_t OutOfReach = 0;
  size_t AcceptedAfterDisconnect = 0;
  size_t TakenOffInInstall[2] = {};  // the handle gone, kept
  size_t TimerNotifies = 0;
  size_t TagInstallsRefused = 0;
  size_t UntaggedExplained = 0;
} Reached;

void PrintReach() {
  std::fprintf(stderr, "connect_cycle_fuzz reached: %zu inputs, %zu with the extended draws\n", Reached.Inputs,
               Reached.Extended);
  std::fprintf(stderr, "  host controller driver %zu, ready-tag listener %zu\n", Reached.HostDriver, Reached.Listener);
  const char* Kinds[2] = {"pass-thru", "security"};
  for (int K = 0; K < 2; ++K) {
    std::fprintf(stderr, "  %s service: keeps claim %zu, installs tag %zu (non-null %zu), other refusal %zu\n",
                 Kinds[K], Reached.KeepClaim[K], Reached.TagOnRegister[K], Reached.TagInterface[K],
                 Reached.OtherRefusal[K]);
  }
  std::fprintf(stderr, "  walks: as answered %zu, then not found %zu, last for ever %zu, every ID %zu\n",
               Reached.Walks[0], Reached.Walks[1], Reached.Walks[2], Reached.Walks[3]);
  for (size_t W = 0; W < kWhereCount; ++W) {
    for (size_t A = 0; A < kActionCount; ++A) {
      if (Reached.Fired[W][A] != 0) {
        std::fprintf(stderr, "  callout fired: %s -> %s: %zu\n", kWhereNames[W], kActionNames[A], Reached.Fired[W][A]);
      }
    }
  }
  std::fprintf(stderr, "  success reported after a disconnect %zu\n", Reached.ReportedSuccess);
  for (size_t T = 0; T < kFaultTargetCount; ++T) {
    std::fprintf(stderr, "  fault armed: %s %zu\n", kFaultTargets[T].Name, Reached.FaultsArmed[T]);
  }
  std::fprintf(stderr, "  by-driver opens failed %zu; nested Starts %zu; Stops inside Start %zu, inside Stop %zu\n",
               Reached.ContendedOpensFailed, Reached.NestedStarts, Reached.StopsInsideStart, Reached.StopsInsideStop);
  std::fprintf(stderr, "  inputs ending with claim-only handles %zu; records handed back past a kept claim %zu\n",
               Reached.ClaimsKept, Reached.KeptClaimReturns);
  std::fprintf(stderr, "  inputs stranding a record off any binding %zu, leaving one out of reach %zu\n",
               Reached.Stranded, Reached.OutOfReach);
  std::fprintf(stderr, "  records a service took when they were still installed after a disconnect %zu\n",
               Reached.AcceptedAfterDisconnect);
  std::fprintf(stderr, "  records taken off inside their install: the handle gone %zu, kept %zu\n",
               Reached.TakenOffInInstall[0], Reached.TakenOffInInstall[1]);
  std::fprintf(stderr,
               "  timer notifies run %zu; ready-tag installs refused %zu, held records left untagged by one %zu\n",
               Reached.TimerNotifies, Reached.TagInstallsRefused, Reached.UntaggedExplained);
}

// The binding's Start and Stop, wrapped to count how deeply callouts nest
// them; the real operations come back after each input.
int StartDepth = 0;
int StopDepth = 0;
EFI_STATUS EFIAPI CountedStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE C, EFI_DEVICE_PATH_PROTOCOL* R) {
  if (StartDepth > 0) ++Reached.NestedStarts;
  ++StartDepth;
  EFI_STATUS Status = Start(This, C, R);
  --StartDepth;
  return Status;
}
EFI_STATUS EFIAPI CountedStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE C, UINTN N, EFI_HANDLE* Children) {
  if (StartDepth > 0) ++Reached.StopsInsideStart;
  if (StopDepth > 0) ++Reached.StopsInsideStop;
  ++StopDepth;
  EFI_STATUS Status = Stop(This, C, N, Children);
  --StopDepth;
  return Status;
}
class CountedBinding {
 public:
  CountedBinding() {
    StartDepth = StopDepth = 0;
    DriverBindingInstance.Start = CountedStart;
    DriverBindingInstance.Stop = CountedStop;
  }
  ~CountedBinding() {
    DriverBindingInstance.Start = Start;
    DriverBindingInstance.Stop = Stop;
  }
};

// A controller whose GetNextNamespace answers from a list whatever it is
// asked, restarting at the first query: IDs that repeat, descend or start
// over. Its faults count its calls over the controller's life, as the
// stand-in's own do.
struct BentWalk {
  std::vector<UINT32> Yields;
  bool EndsWithNotFound = true;  // after Yields; otherwise the last one for ever
  size_t Position = 0;
  size_t Calls = 0;
  size_t SinceFirstQuery = 0;
  std::map<size_t, EFI_STATUS> Faults;
};
BentWalk* CurrentWalk = nullptr;
// A driver that ends the walk at the first ID not above the one before asks
// at most once past the list; far more than that is a walk that never ends.
constexpr size_t kWalkSlack = 4;

EFI_STATUS EFIAPI BentGetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, UINT32* NamespaceId) {
  BentWalk& W = *CurrentWalk;
  ++W.Calls;
  if (auto Fault = W.Faults.find(W.Calls); Fault != W.Faults.end()) return Fault->second;
  if (NamespaceId == nullptr) return EFI_INVALID_PARAMETER;
  if (*NamespaceId == kFirstNamespaceQuery) W.Position = W.SinceFirstQuery = 0;
  if (++W.SinceFirstQuery > W.Yields.size() + kWalkSlack) {
    ADD_FAILURE() << "GetNextNamespace called " << W.SinceFirstQuery << " times in one walk of " << W.Yields.size()
                  << " answers: the walk did not end at a repeated or lower ID";
    return EFI_NOT_FOUND;
  }
  if (W.Position == W.Yields.size()) {
    if (W.EndsWithNotFound) return EFI_NOT_FOUND;
    --W.Position;
  }
  *NamespaceId = W.Yields[W.Position++];
  return EFI_SUCCESS;
}

UINT32 WalkId(uint8_t Byte) {
  if (Byte == 0xFF) return kFirstNamespaceQuery;
  if (Byte == 0xFE) return 0;
  return 1 + Byte % 64;
}

// Another driver holding what the driver opens by driver or exclusively: the
// Occurrence-th such open of the driver's (its agent is the driver's image)
// finds the protocol taken. The table slot is wrapped for the input.
struct ContendedOpen {
  decltype(EFI_BOOT_SERVICES::OpenProtocol) Real = nullptr;
  EFI_HANDLE Agent = nullptr;
  host::Firmware* Fw = nullptr;
  size_t Remaining = 0;  // 0: disarmed
  EFI_STATUS Status = EFI_SUCCESS;
};
ContendedOpen Contended;

EFI_STATUS EFIAPI ContendedOpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE Agent,
                                        EFI_HANDLE Controller, UINT32 Attributes) {
  if (Contended.Remaining != 0 && Agent == Contended.Agent &&
      (Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0 && --Contended.Remaining == 0) {
    ++Reached.ContendedOpensFailed;
    // Already started hands back the interface that is open; access denied does not.
    if (Interface != nullptr) {
      *Interface = Contended.Status == EFI_ALREADY_STARTED && Protocol != nullptr
                       ? Contended.Fw->InterfaceOf(Handle, *Protocol)
                       : nullptr;
    }
    return Contended.Status;
  }
  return Contended.Real(Handle, Protocol, Interface, Agent, Controller, Attributes);
}

// The driver's installs of the ready tag that the firmware refused, by the
// child handle and its generation: a record a service holds may lack its
// tag only on such a handle. A later install of the driver's that succeeds
// there takes the handle off the list. The table slot is wrapped for the
// input.
struct TagInstalls {
  decltype(EFI_BOOT_SERVICES::InstallProtocolInterface) Real = nullptr;
  host::Firmware* Fw = nullptr;
  std::set<std::pair<EFI_HANDLE, uint64_t>> Refused;
};
TagInstalls Tags;

EFI_STATUS EFIAPI ScreenedInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                   EFI_INTERFACE_TYPE Type, VOID* Interface) {
  // The call's own entry in the log is the next one: it is made first.
  size_t Entry = Tags.Fw->Calls().size();
  EFI_HANDLE Target = Handle != nullptr ? *Handle : nullptr;
  EFI_STATUS Status = Tags.Real(Handle, Protocol, Type, Interface);
  bool DriversTag = Target != nullptr && Protocol != nullptr &&
                    GuidEquals(*Protocol, DEVICE_RECORD_READY_PROTOCOL_GUID) && Entry < Tags.Fw->Calls().size() &&
                    !Tags.Fw->Calls()[Entry].ByPeer;
  if (DriversTag) {
    std::pair<EFI_HANDLE, uint64_t> Child{Target, Tags.Fw->HandleGeneration(Target)};
    if (EFI_ERROR(Status)) {
      ++Reached.TagInstallsRefused;
      Tags.Refused.insert(Child);
    } else {
      Tags.Refused.erase(Child);
    }
  }
  return Status;
}

// A service that keeps its claim marker after letting a record go still
// says, by that marker, that it holds the record; when the withdrawal then
// fails (the record protocol would not come off) and a later Stop tries
// again, the driver rightly hands the record back once more. The stand-in
// would note that as a breach of the contract, so here such a service
// answers as the stand-in does for any record it does not hold, without
// reading it, and notes nothing.
STORAGE_SERVICE_UNREGISTER_DEVICE RealUnregisterDevice[2] = {};
peers::StorageService* ServiceNow[2] = {};
template <int K>
EFI_STATUS EFIAPI ScreenedUnregisterDevice(NVME_DEVICE_RECORD* Record, UINTN Kind) {
  peers::StorageService& S = *ServiceNow[K];
  if (S.Behaviour.KeepClaimOnUnregister && !S.Holds(Record)) {
    ++Reached.KeptClaimReturns;
    return EFI_NOT_FOUND;
  }
  return RealUnregisterDevice[K](Record, Kind);
}

// The re-entrant peers: each callout fires once, at its occurrence, so every
// input ends.
class Reentry {
 public:
  Reentry(Platform& P, std::vector<Callout> Callouts, EFI_STATUS PassThruRefusal, EFI_STATUS SecurityRefusal)
      : P_(P), Callouts_(std::move(Callouts)), Refusal_{PassThruRefusal, SecurityRefusal} {}
  ~Reentry() {
    if (Timer_ != nullptr) {
      host::PeerCalls Own;
      (VOID) P_.Fw.BootServices()->CloseEvent(Timer_);
    }
  }
  Reentry(const Reentry&) = delete;
  Reentry& operator=(const Reentry&) = delete;

  void Arm() {
    Active_ = true;
    P_.Nvme->OnPassThru = [this](UINT32) { FromPassThru(); };
    P_.Nvme->OnGetNextNamespace = [this](UINT32) { FromGetNextNamespace(); };
    P_.PassThruService->Behaviour.OnRegister = [this](NVME_DEVICE_RECORD* Record) {
      return FromRegister(*P_.PassThruService, Refusal_[0], Where::RegisterPassThru, Record);
    };
    P_.SecurityService->Behaviour.OnRegister = [this](NVME_DEVICE_RECORD* Record) {
      return FromRegister(*P_.SecurityService, Refusal_[1], Where::RegisterSecurity, Record);
    };
    P_.PassThruService->Behaviour.OnUnregister = [this](NVME_DEVICE_RECORD* Record) {
      FromUnregister(Where::UnregisterPassThru, Record);
    };
    P_.SecurityService->Behaviour.OnUnregister = [this](NVME_DEVICE_RECORD* Record) {
      FromUnregister(Where::UnregisterSecurity, Record);
    };
    ArmTimer();
  }
  void Disarm() {
    Active_ = false;
    P_.Nvme->OnPassThru = nullptr;
    P_.Nvme->OnGetNextNamespace = nullptr;
    for (peers::StorageService* S : {P_.PassThruService.get(), P_.SecurityService.get()}) {
      S->Behaviour.OnRegister = nullptr;
      S->Behaviour.OnUnregister = nullptr;
    }
    P_.PassThruService->Behaviour.RefusalStatus = Refusal_[0];
    P_.SecurityService->Behaviour.RefusalStatus = Refusal_[1];
    if (Timer_ != nullptr) {
      host::PeerCalls Own;
      (VOID) P_.Fw.BootServices()->SetTimer(Timer_, TimerCancel, 0);
    }
    // The TPL_NOTIFY listener's driver unloads: the handles it kept alive
    // after taking their records off go with its protocol.
    for (auto [Handle, Generation] : KeptHandles_) {
      if (P_.Fw.HandleGeneration(Handle) == Generation && P_.Fw.HasProtocol(Handle, kListenersOwn)) {
        (void)P_.Fw.RemoveProtocol(Handle, kListenersOwn);
      }
    }
  }

  void FromReadyTag(EFI_HANDLE Child) {
    if (!Active_) return;
    for (const Callout* C : Due(Where::ReadyTag)) Perform(*C, Child, nullptr);
  }
  // A TPL_CALLBACK listener: the firmware runs it once the TPL drops below
  // TPL_CALLBACK, at the return of the outermost Start or Stop, and hands it
  // only record instances still installed. Only the handle is used.
  void FromRecordInstall(EFI_HANDLE Child) {
    if (!Active_) return;
    for (const Callout* C : Due(Where::RecordInstall)) Perform(*C, Child, nullptr);
  }
  // A TPL_NOTIFY listener, run inside the record's install: the record is
  // still all zero and the handle no child yet.
  void FromRecordInstallAtNotify(EFI_HANDLE Child) {
    if (!Active_) return;
    for (const Callout* C : Due(Where::RecordInstallAtNotify)) Perform(*C, Child, nullptr);
  }

 private:
  // The callouts due at this call, in input order: two at one call make a
  // peer that, say, disconnects the controller and connects it again.
  std::vector<const Callout*> Due(Where At) {
    size_t Seen = ++Seen_[static_cast<size_t>(At)];
    std::vector<const Callout*> Out;
    for (Callout& C : Callouts_) {
      if (!C.Fired && C.At == At && C.Occurrence == Seen) Out.push_back(&Fire(C));
    }
    return Out;
  }
  Callout& Fire(Callout& C) {
    C.Fired = true;
    ++Reached.Fired[static_cast<size_t>(C.At)][static_cast<size_t>(C.Do)];
    return C;
  }

  // The timer's callouts land at the return of the driver calls they name,
  // counted from the connect on: an EVT_TIMER | EVT_NOTIFY_SIGNAL event at
  // TPL_CALLBACK, armed periodic, with a tick at each of those returns. While
  // Start or Stop holds TPL_CALLBACK the notify waits for their RestoreTPL;
  // in Supported (at TPL_APPLICATION) it runs at once.
  void ArmTimer() {
    std::vector<size_t> Ticks;
    for (const Callout& C : Callouts_) {
      if (C.At == Where::Timer) Ticks.push_back(C.Occurrence);
    }
    if (Ticks.empty()) return;
    {
      host::PeerCalls Own;
      EFI_BOOT_SERVICES* Bs = P_.Fw.BootServices();
      if (EFI_ERROR(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TimerNotify, this, &Timer_)) ||
          EFI_ERROR(Bs->SetTimer(Timer_, TimerPeriodic, 1))) {
        host::Fatal("connect_cycle_fuzz: the firmware refused the timer");
      }
    }
    CallsAtArm_ = P_.Fw.DriverCallsSoFar();
    for (size_t Tick : Ticks) P_.Fw.TickAtDriverReturn(Tick);
  }
  static VOID EFIAPI TimerNotify(EFI_EVENT, VOID* Context) {
    host::PeerCalls Own;
    static_cast<Reentry*>(Context)->FromTimer();
  }
  // One notify run may stand for several ticks (a tick finds the notify
  // still pending while the TPL holds it back): it does the callout of every
  // tick that has come.
  void FromTimer() {
    if (!Active_) return;
    ++Reached.TimerNotifies;
    size_t CallsSoFar = P_.Fw.DriverCallsSoFar() - CallsAtArm_;
    for (Callout& C : Callouts_) {
      if (!C.Fired && C.At == Where::Timer && C.Occurrence <= CallsSoFar) Perform(Fire(C), nullptr, nullptr);
    }
  }

  // No record of this namespace exists yet; a child-only disconnect names
  // a child of the controller, the newest unless the callout picks another.
  void FromPassThru() { FromController(Where::PassThru); }
  // Between namespaces: the walk asks for the next ID, every record so far
  // published and offered.
  void FromGetNextNamespace() { FromController(Where::GetNextNamespace); }

  void FromController(Where At) {
    if (!Active_) return;
    for (const Callout* C : Due(At)) Perform(*C, nullptr, nullptr);
  }

  // The record is live until the callout re-enters: everything needed from
  // it is read first, and after a disconnect the service refuses at once
  // without touching it, unless it takes a record still installed on its
  // child (a disconnect whose withdrawal the firmware refused leaves it so);
  // the stand-in then checks it as any other. One that reports success does
  // so only when the record really was taken from under it, so the driver
  // must not tag it.
  bool FromRegister(peers::StorageService& S, EFI_STATUS Refusal, Where At, NVME_DEVICE_RECORD* Record) {
    S.Behaviour.RefusalStatus = Refusal;  // a success reported once is not kept
    if (!Active_) return true;
    std::vector<const Callout*> Callouts = Due(At);
    if (Callouts.empty()) return true;
    EFI_HANDLE Child = Record->ChildHandle;
    uint64_t Generation = P_.Fw.HandleGeneration(Child);
    bool Disconnected = false;
    bool ReportSuccess = false;
    bool AcceptIfKept = false;
    for (const Callout* C : Callouts) {
      Perform(*C, Child, nullptr);
      Disconnected |= C->Do != Action::ConnectController;
      ReportSuccess |= C->ReportSuccess;
      AcceptIfKept |= C->AcceptIfKept;
    }
    bool Published = P_.Fw.HandleGeneration(Child) == Generation &&
                     P_.Fw.InterfaceOf(Child, NVME_DEVICE_RECORD_PROTOCOL_GUID) == Record;
    if (!Disconnected) return Published;
    if (AcceptIfKept && Published) {
      ++Reached.AcceptedAfterDisconnect;
      return true;
    }
    if (ReportSuccess && !Published) {
      S.Behaviour.RefusalStatus = EFI_SUCCESS;
      ++Reached.ReportedSuccess;
    }
    return false;
  }

  // The service has let the record go, but the driver has not released it
  // yet (and has closed its by-child open): it may still be read, and taken
  // off its child.
  void FromUnregister(Where At, NVME_DEVICE_RECORD* Record) {
    if (!Active_) return;
    EFI_HANDLE Child = Record->ChildHandle;
    for (const Callout* C : Due(At)) Perform(*C, Child, Record);
  }

  EFI_HANDLE PickChild(size_t Pick) const {
    std::vector<EFI_HANDLE> Children = P_.DriverChildren();
    return Children.empty() ? nullptr : Children[Children.size() - 1 - Pick % Children.size()];
  }

  // Child is the handle the site knows of; null where it has none, and the
  // callout then picks one of the controller's children.
  void Perform(const Callout& C, EFI_HANDLE Child, NVME_DEVICE_RECORD* Record) {
    EFI_BOOT_SERVICES* Bs = P_.Fw.BootServices();
    EFI_HANDLE Controller = P_.Controller();
    if (Child == nullptr) Child = PickChild(C.ChildPick);
    switch (C.Do) {
      case Action::DisconnectController:
        (void)Bs->DisconnectController(Controller, nullptr, nullptr);
        break;
      case Action::DisconnectChild:
        if (Child != nullptr) (void)Bs->DisconnectController(Controller, P_.DriverImage, Child);
        break;
      case Action::ConnectController:
        (void)Bs->ConnectController(Controller, nullptr, nullptr, 0);
        break;
      case Action::UninstallRecord:
        if (Record != nullptr) (void)Bs->UninstallProtocolInterface(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Record);
        break;
      case Action::DisconnectChildRefused:
        if (Child != nullptr) {
          // The status an uninstall of several protocols returns when one
          // of them will not come off.
          P_.Fw.FailDriverCall("UninstallMultipleProtocolInterfaces", 1, EFI_INVALID_PARAMETER);
          (void)Bs->DisconnectController(Controller, P_.DriverImage, Child);
        }
        break;
      case Action::DisconnectAndConnect:
        (void)Bs->DisconnectController(Controller, nullptr, nullptr);
        (void)Bs->ConnectController(Controller, nullptr, nullptr, 0);
        break;
      case Action::StopHostDriver:
        if (P_.HostDriver) (void)Bs->DisconnectController(Controller, P_.HostDriver->ImageHandle(), nullptr);
        break;
      case Action::TakeRecordOffKeepHandle:
      case Action::TakeRecordOffHandleGone:
        TakeRecordOff(Child, C.Do == Action::TakeRecordOffKeepHandle);
        break;
    }
  }

  // The TPL_NOTIFY listener takes whatever the record protocol's interface
  // is off the handle it was told of, first installing a protocol of its own
  // there when the handle is to live on.
  void TakeRecordOff(EFI_HANDLE Child, bool KeepHandle) {
    EFI_BOOT_SERVICES* Bs = P_.Fw.BootServices();
    VOID* Installed = nullptr;
    if (Child == nullptr || Bs->HandleProtocol(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, &Installed) != EFI_SUCCESS) {
      return;
    }
    if (KeepHandle) {
      EFI_HANDLE Handle = Child;
      if (Bs->InstallProtocolInterface(&Handle, &kListenersOwn, EFI_NATIVE_INTERFACE, nullptr) != EFI_SUCCESS) return;
      KeptHandles_.push_back({Child, P_.Fw.HandleGeneration(Child)});
    }
    if (Bs->UninstallProtocolInterface(Child, &NVME_DEVICE_RECORD_PROTOCOL_GUID, Installed) == EFI_SUCCESS) {
      ++Reached.TakenOffInInstall[KeepHandle];
    }
  }

  Platform& P_;
  std::vector<Callout> Callouts_;
  EFI_STATUS Refusal_[2];
  size_t Seen_[kWhereCount] = {};
  bool Active_ = false;
  EFI_EVENT Timer_ = nullptr;
  size_t CallsAtArm_ = 0;
  std::vector<std::pair<EFI_HANDLE, uint64_t>> KeptHandles_;
};

// A service's bend of the claim-marker contract.
struct ServiceBends {
  bool KeepClaim = false;
  bool TagOnRegister = false;
  bool TagInterface = false;
  EFI_STATUS Refusal = EFI_UNSUPPORTED;
};
ServiceBends DrawBends(Input& In) {
  uint8_t Byte = In.Byte();
  return {(Byte & 1) != 0, (Byte & 2) != 0, (Byte & 4) != 0, Pick(kRefusals, static_cast<uint8_t>(Byte >> 4))};
}

struct DrawnFault {
  size_t Target;
  size_t Occurrence;
  EFI_STATUS Status;
};

// Everything the input draws, in input order.
struct Drawn {
  PlatformConfig Config;
  uint8_t FailIdentifyMask = 0;
  uint8_t FaultChoice = 0;
  uint8_t FaultOccurrence = 0;
  peers::IdentifyFields Fields;
  bool Extended = false;
  bool Listener = false;
  bool RecordListener = false;
  bool RecordListenerAtNotify = false;
  ServiceBends Bends[2];
  int WalkMode = 0;
  BentWalk Walk;
  UINT32 EveryIdUpTo = 0;
  std::vector<Callout> Callouts;
  std::vector<DrawnFault> Faults;
};

Drawn Draw(Input& In) {
  Drawn D;
  // Namespace IDs are distinct, as a controller's are; 0 is not an NSID.
  std::set<UINT32> Seen;
  D.Config.Namespaces.clear();
  for (uint8_t Count = In.Byte() % 12; Count > 0; --Count) {
    UINT32 Id = 1 + In.Byte() % 64;
    if (Seen.insert(Id).second) D.Config.Namespaces.push_back(Id);
  }
  D.FailIdentifyMask = In.Byte();
  D.Config.PassThru = ServiceMode(In.Byte());
  D.Config.Security = ServiceMode(In.Byte());
  D.Config.Prerequisite = In.Byte() % 8 != 0;
  for (uint8_t Count = In.Byte() % 8; Count > 0; --Count) D.Config.SataPorts.push_back(In.Word());
  D.FaultChoice = In.Byte();
  D.FaultOccurrence = In.Byte();
  D.Fields.Oacs = In.Word();
  D.Fields.Model = In.Rest(kModelLength);
  D.Config.ReuseHandles = true;
  D.Extended = D.Fields.Model.size() == kModelLength && !In.Done();
  if (!D.Extended) return D;

  uint8_t Platform = In.Byte();
  D.Config.HostControllerDriver = (Platform & 1) != 0;
  D.Listener = (Platform & 2) != 0;
  D.Bends[0] = DrawBends(In);
  D.Bends[1] = DrawBends(In);
  D.WalkMode = In.Byte() % 4;
  if (D.WalkMode == 1 || D.WalkMode == 2) {
    D.Walk.EndsWithNotFound = D.WalkMode == 1;
    for (uint8_t Count = 1 + In.Byte() % 8; Count > 0; --Count) D.Walk.Yields.push_back(WalkId(In.Byte()));
  } else if (D.WalkMode == 3) {
    D.EveryIdUpTo = 1 + In.Byte() % 32;
  }
  for (uint8_t Count = In.Byte() % 3; Count > 0; --Count) {
    auto At = static_cast<Where>(In.Byte() % kFirstListSites);
    size_t Occurrence = 1 + In.Byte() % 8;
    uint8_t ActionByte = In.Byte();
    // A peer takes the record off its child only in UnregisterDevice: the
    // record is still live there and the driver has already closed its
    // by-child open. Anywhere else that open still names the child (in
    // RegisterDevice the record is the handle's only protocol, so the handle
    // dies with it), leaving an open entry on a dead handle that no driver
    // can close, or a tagged, claimed child with no record.
    bool MayUninstall = At == Where::UnregisterPassThru || At == Where::UnregisterSecurity;
    auto Do = static_cast<Action>((ActionByte & 3) % (MayUninstall ? 4 : 3));
    D.Callouts.push_back({At, Occurrence, Do, (ActionByte & 4) != 0});
  }
  for (uint8_t Count = In.Byte() % 4; Count > 0; --Count) {
    size_t Target = In.Byte() % kFaultTargetCount;
    uint8_t OccurrenceByte = In.Byte();
    const FaultTarget& T = kFaultTargets[Target];
    // Boot services are called hundreds of times in a cycle; the rest a few
    // times per namespace.
    size_t Occurrence = T.Kind == FaultKind::BootService ? 1 + OccurrenceByte : 1 + OccurrenceByte % 24;
    D.Faults.push_back({Target, Occurrence, T.Statuses[In.Byte() % T.Statuses.size()]});
  }
  // The second callout list, after everything the committed seeds before it
  // have: they end earlier and so draw none.
  for (uint8_t Count = In.Byte() % 4; Count > 0; --Count) {
    auto At = static_cast<Where>(In.Byte() % kWhereCount);
    uint16_t OccurrenceWord = In.Word();
    uint8_t ActionByte = In.Byte();
    const std::vector<Action>& Actions = ActionsAt(At);
    // A connect and disconnect of a dozen namespaces makes a few hundred
    // boot-service calls of the driver's.
    size_t Occurrence = At == Where::Timer ? 1 + OccurrenceWord % 512 : 1 + OccurrenceWord % 8;
    D.Callouts.push_back({At, Occurrence, Actions[(ActionByte & 7) % Actions.size()], (ActionByte & 0x10) != 0,
                          (ActionByte & 8) != 0, static_cast<size_t>(ActionByte >> 5)});
  }
  for (const Callout& C : D.Callouts) {
    if (C.At == Where::ReadyTag) D.Listener = true;
    if (C.At == Where::RecordInstall) D.RecordListener = true;
    if (C.At == Where::RecordInstallAtNotify) D.RecordListenerAtNotify = true;
  }
  return D;
}

peers::StorageService& ServiceOf(Platform& P, peers::ServiceKind Kind) {
  return Kind == peers::ServiceKind::PassThru ? *P.PassThruService : *P.SecurityService;
}

void ArmFault(Platform& P, const DrawnFault& F, BentWalk* Walk) {
  const FaultTarget& T = kFaultTargets[F.Target];
  ++Reached.FaultsArmed[F.Target];
  switch (T.Kind) {
    case FaultKind::BootService:
      P.Fw.FailDriverCall(T.Name, F.Occurrence, F.Status);
      break;
    case FaultKind::ContendedOpen:
      Contended.Remaining = F.Occurrence;
      Contended.Status = F.Status;
      break;
    case FaultKind::GetNextNamespace:
      if (Walk != nullptr) {
        Walk->Faults[F.Occurrence] = F.Status;
      } else {
        P.Nvme->FailGetNextNamespaceCall(F.Occurrence, F.Status);
      }
      break;
    case FaultKind::PassThru:
      P.Nvme->FailPassThruCall(F.Occurrence, F.Status);
      break;
    case FaultKind::Register:
      ServiceOf(P, T.Of).FailRegisterCall(F.Occurrence, F.Status);
      break;
    case FaultKind::Unregister:
      ServiceOf(P, T.Of).FailUnregisterCall(F.Occurrence, F.Status);
      break;
  }
}

// How many of the driver's own calls the log holds that failed and that Is
// picks: uninstalls the firmware refused, by-child opens that failed.
template <typename Pick>
size_t FailedDriverCalls(const Platform& P, Pick Is) {
  size_t Count = 0;
  for (const host::CallRecord& Call : P.Fw.Calls()) Count += !Call.ByPeer && EFI_ERROR(Call.Status) && Is(Call);
  return Count;
}
size_t RefusedUninstalls(const Platform& P) {
  return FailedDriverCalls(P, [](const host::CallRecord& Call) {
    return Call.Service == "UninstallMultipleProtocolInterfaces" || Call.Service == "UninstallProtocolInterface";
  });
}
size_t FailedChildOpens(const Platform& P) {
  return FailedDriverCalls(P, [](const host::CallRecord& Call) {
    return Call.Service == "OpenProtocol" && Call.Detail.ends_with("attr=08");
  });
}

// The published records that are no child of the controller.
std::vector<EFI_HANDLE> RecordsOutOfReach(const Platform& P) {
  std::vector<EFI_HANDLE> Children = P.DriverChildren();
  std::vector<EFI_HANDLE> Out;
  for (EFI_HANDLE Handle : P.RecordHandles()) {
    if (std::find(Children.begin(), Children.end(), Handle) == Children.end()) Out.push_back(Handle);
  }
  return Out;
}

// What an input left that no clean disconnect can take back.
struct Leftovers {
  bool Stranded = false;    // a child record, the controller unbound: the next binding takes it
  bool OutOfReach = false;  // a record that is no child at all: nothing takes it
  Leftovers& operator|=(const Leftovers& Other) {
    Stranded |= Other.Stranded;
    OutOfReach |= Other.OutOfReach;
    return *this;
  }
};

// Every record a service holds carries the ready tag, unless the firmware
// refused the driver's install of that tag on its child.
void ExpectHeldRecordsTagged(const Platform& P) {
  P.ExpectHeldRecordsTagged([&P](EFI_HANDLE Child) {
    if (Tags.Refused.count({Child, P.Fw.HandleGeneration(Child)}) == 0) return false;
    ++Reached.UntaggedExplained;
    return true;
  });
}

// After every connect and disconnect: the fixture's invariants, every
// record a service holds tagged, and a record published only while the
// driver holds the controller's pass-thru protocol by driver, as a child of
// the controller. Two ways out of that
// are faults no driver could undo, and are accepted only with their causes
// in the call log:
// - Stranded: a callout had the firmware give the controller up while a
//   record was being withdrawn, the firmware refused twice to take the
//   record's protocol off (the driver asks again in that case), and the
//   controller could not be bound again for it. The record is still a child
//   and waits for the next binding; until then it names a pass-thru protocol
//   its host controller driver may have freed.
// - Out of reach: the record's protocol was refused, the by-child open made
//   again for it failed, and the firmware refused the uninstall asked once
//   more. No DisconnectController will ever reach it.
Leftovers ExpectConsistent(const Platform& P, const Baseline& Base) {
  std::vector<EFI_HANDLE> Lost = RecordsOutOfReach(P);
  if (!Lost.empty()) {
    EXPECT_TRUE(FailedChildOpens(P) > 0 && RefusedUninstalls(P) >= 2)
        << Lost.size() << " record(s) published but no child of the controller";
  }
  P.ExpectInvariants(Base, Lost);
  ExpectHeldRecordsTagged(P);
  Leftovers Left;
  Left.OutOfReach = !Lost.empty();
  if (P.RecordHandles().size() > Lost.size() && !P.PassThruOpenByDriver()) {
    EXPECT_GE(RefusedUninstalls(P), 2u) << P.RecordHandles().size()
                                        << " record(s) still published on a controller the driver has let go";
    Left.Stranded = true;
  }
  return Left;
}

std::vector<EFI_HANDLE> ClaimHandles(const Platform& P) {
  std::vector<EFI_HANDLE> Out = P.Fw.HandlesWith(PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID);
  for (EFI_HANDLE Handle : P.Fw.HandlesWith(SECURITY_SERVICE_CLAIM_PROTOCOL_GUID)) {
    if (std::find(Out.begin(), Out.end(), Handle) == Out.end()) Out.push_back(Handle);
  }
  return Out;
}

// After a full disconnect: the platform as Base saw it, but for the child
// handles a service that keeps its claim marker holds alive with that marker
// alone (no record, tag, pool or open entry of the driver's on them).
void ExpectWithdrawn(const Platform& P, const Baseline& Base) {
  std::vector<EFI_HANDLE> Kept = ClaimHandles(P);
  if (Kept.empty()) {
    P.ExpectWithdrawn(Base);
    return;
  }
  ++Reached.ClaimsKept;
  ExpectConsistent(P, Base);
  if (!P.PassThruService->Behaviour.KeepClaimOnUnregister) {
    EXPECT_TRUE(P.Fw.HandlesWith(PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID).empty());
  }
  if (!P.SecurityService->Behaviour.KeepClaimOnUnregister) {
    EXPECT_TRUE(P.Fw.HandlesWith(SECURITY_SERVICE_CLAIM_PROTOCOL_GUID).empty());
  }
  EXPECT_TRUE(P.RecordHandles().empty());
  EXPECT_EQ(P.Fw.PoolBytesOutstanding(), Base.PoolBytes);
  EXPECT_EQ(P.Fw.PoolBlocksOutstanding(), Base.PoolBlocks);
  EXPECT_EQ(P.Fw.HandleCount(), Base.Handles + Kept.size());
  EXPECT_TRUE(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).empty());
  EXPECT_FALSE(P.PassThruOpenByDriver());
  EXPECT_TRUE(P.DriverChildren().empty());
  EXPECT_TRUE(P.PassThruService->Held().empty());
  EXPECT_TRUE(P.SecurityService->Held().empty());
}

// The namespaces a walk through the controller's GetNextNamespace yields, up
// to the first ID not above the one before, where the driver ends it.
std::vector<UINT32> WalkedNamespaces(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru) {
  std::vector<UINT32> Out;
  UINT32 Id = kFirstNamespaceQuery;
  while (!EFI_ERROR(PassThru->GetNextNamespace(PassThru, &Id)) && Id != kFirstNamespaceQuery &&
         (Out.empty() ? Id != 0 : Id > Out.back())) {
    Out.push_back(Id);
  }
  return Out;
}

// With faults and callouts gone: whatever the input left bound, a clean
// disconnect takes back (with the host controller driver, the disconnect
// stopped it too); then the controller works as new.
void ExpectCleanCycle(Platform& P, const Baseline& Base, const PlatformConfig& Config, bool Stranded) {
  if (Stranded) {
    // Only a binding reaches a stranded record: a clean connect (which
    // starts the host controller driver again first) finds it among the
    // driver's children beside the records it publishes anew, and the clean
    // disconnect then takes all of them back.
    SCOPED_TRACE("after the clean connect and disconnect of a stranded record");
    P.Connect();
    EXPECT_FALSE(ExpectConsistent(P, Base).Stranded) << "a clean connect left a record stranded";
    P.Disconnect();
    ExpectWithdrawn(P, Base);
  }
  {
    SCOPED_TRACE("after the clean disconnect");
    P.Disconnect();
    ExpectWithdrawn(P, Base);
  }

  // A connect (which starts the host controller driver again first) binds
  // the controller, and an accepting pass-thru service is offered and takes
  // every namespace the walk yields.
  {
    SCOPED_TRACE("after the clean connect");
    P.Connect();
    EXPECT_FALSE(ExpectConsistent(P, Base).Stranded) << "a clean connect left a record stranded";
    EXPECT_TRUE(P.Fw.HasProtocol(P.Controller(), EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID));
    EXPECT_EQ(P.PassThruOpenByDriver(), Config.Prerequisite) << "a clean connect left the controller unbound";
    if (Config.Prerequisite && Config.PassThru == Service::Accepting &&
        P.Fw.HasProtocol(P.Controller(), EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID)) {
      std::vector<UINT32> Expected = WalkedNamespaces(P.Nvme->PassThru());
      std::vector<UINT32> Published = P.PublishedNamespaces();
      std::sort(Published.begin(), Published.end());
      EXPECT_EQ(Published, Expected) << "a clean connect did not publish what the walk yields";
      EXPECT_EQ(P.Fw.HandlesWith(DEVICE_RECORD_READY_PROTOCOL_GUID).size(), Expected.size());
    }
  }
  {
    SCOPED_TRACE("after the clean connect and disconnect");
    P.Disconnect();
    ExpectWithdrawn(P, Base);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A failed expectation anywhere ends the run as a crash libFuzzer keeps.
  GTEST_FLAG_SET(throw_on_failure, true);
  std::atexit(PrintReach);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Input In(Data, Size);
  Drawn D = Draw(In);
  ++Reached.Inputs;
  if (D.Extended) ++Reached.Extended;

  Platform P(D.Config);
  CountedBinding Binding;
  for (size_t I = 0; I < D.Config.Namespaces.size() && I < 8; ++I) {
    if (D.FailIdentifyMask & (1u << I)) P.Nvme->FailPassThruForNamespace(D.Config.Namespaces[I], EFI_DEVICE_ERROR);
  }
  P.Nvme->SetIdentifyData(peers::MakeIdentifyData(D.Fields));

  // The services' bends. Their tag interfaces are bytes of their own.
  static UINT8 TagInterfaces[2];
  peers::StorageService* Services[2] = {P.PassThruService.get(), P.SecurityService.get()};
  for (int K = 0; K < 2; ++K) {
    const ServiceBends& B = D.Bends[K];
    peers::ServiceBehaviour& Behaviour = Services[K]->Behaviour;
    Behaviour.KeepClaimOnUnregister = B.KeepClaim;
    Behaviour.InstallReadyTagOnRegister = B.TagOnRegister;
    Behaviour.ReadyTagInterface = B.TagInterface ? &TagInterfaces[K] : nullptr;
    Behaviour.RefusalStatus = B.Refusal;
    Reached.KeepClaim[K] += B.KeepClaim;
    Reached.TagOnRegister[K] += B.TagOnRegister;
    Reached.TagInterface[K] += B.TagOnRegister && B.TagInterface;
    Reached.OtherRefusal[K] += B.Refusal != EFI_UNSUPPORTED;
  }
  Reached.HostDriver += D.Config.HostControllerDriver;
  ++Reached.Walks[D.WalkMode];

  BentWalk* Walk = nullptr;
  if (D.WalkMode == 1 || D.WalkMode == 2) {
    Walk = &D.Walk;
    CurrentWalk = Walk;
    P.Nvme->PassThru()->GetNextNamespace = BentGetNextNamespace;
  } else if (D.WalkMode == 3) {
    P.Nvme->YieldEveryIdUpTo(D.EveryIdUpTo);
  }

  RealUnregisterDevice[0] = P.PassThruService->Interface()->UnregisterDevice;
  RealUnregisterDevice[1] = P.SecurityService->Interface()->UnregisterDevice;
  ServiceNow[0] = P.PassThruService.get();
  ServiceNow[1] = P.SecurityService.get();
  P.PassThruService->Interface()->UnregisterDevice = ScreenedUnregisterDevice<0>;
  P.SecurityService->Interface()->UnregisterDevice = ScreenedUnregisterDevice<1>;

  Reentry Peers(P, D.Callouts, D.Bends[0].Refusal, D.Bends[1].Refusal);
  std::unique_ptr<peers::ProtocolListener> Listener;
  if (D.Listener) {
    ++Reached.Listener;
    Listener = std::make_unique<peers::ProtocolListener>(P.Fw.BootServices(), DEVICE_RECORD_READY_PROTOCOL_GUID,
                                                         [&Peers](EFI_HANDLE Child) { Peers.FromReadyTag(Child); });
  }
  std::unique_ptr<peers::ProtocolListener> RecordListener;
  if (D.RecordListener) {
    RecordListener =
        std::make_unique<peers::ProtocolListener>(P.Fw.BootServices(), NVME_DEVICE_RECORD_PROTOCOL_GUID,
                                                  [&Peers](EFI_HANDLE Child) { Peers.FromRecordInstall(Child); });
  }
  std::unique_ptr<peers::ProtocolListener> RecordListenerAtNotify;
  if (D.RecordListenerAtNotify) {
    RecordListenerAtNotify = std::make_unique<peers::ProtocolListener>(
        P.Fw.BootServices(), NVME_DEVICE_RECORD_PROTOCOL_GUID,
        [&Peers](EFI_HANDLE Child) { Peers.FromRecordInstallAtNotify(Child); }, TPL_NOTIFY);
  }

  EFI_BOOT_SERVICES* Bs = P.Fw.BootServices();
  Contended = {Bs->OpenProtocol, P.DriverImage, &P.Fw, 0, EFI_SUCCESS};
  Bs->OpenProtocol = ContendedOpenProtocol;
  Tags.Real = Bs->InstallProtocolInterface;
  Tags.Fw = &P.Fw;
  Tags.Refused.clear();
  Bs->InstallProtocolInterface = ScreenedInstallProtocolInterface;

  Baseline Base = P.TakeBaseline();
  if (D.FaultChoice < std::size(kFaultableServices) * 16) {
    P.Fw.FailDriverCall(kFaultableServices[D.FaultChoice % std::size(kFaultableServices)], 1 + D.FaultOccurrence % 48,
                        EFI_OUT_OF_RESOURCES);
  }
  for (const DrawnFault& F : D.Faults) ArmFault(P, F, Walk);
  Peers.Arm();

  Leftovers Left;
  {
    SCOPED_TRACE("after the connect");
    P.Connect();
    Left |= ExpectConsistent(P, Base);
  }
  {
    SCOPED_TRACE("after the disconnect");
    P.Disconnect();
    Left |= ExpectConsistent(P, Base);
  }
  Reached.Stranded += Left.Stranded;
  Reached.OutOfReach += Left.OutOfReach;

  Peers.Disarm();
  P.Fw.ClearFaults();
  P.Nvme->ClearFaults();
  P.PassThruService->ClearFaults();
  P.SecurityService->ClearFaults();
  D.Walk.Faults.clear();
  Contended.Remaining = 0;
  // A record out of reach stays for good: nothing is left to check cleanly.
  if (!Left.OutOfReach) ExpectCleanCycle(P, Base, D.Config, Left.Stranded);

  Listener.reset();
  RecordListener.reset();
  RecordListenerAtNotify.reset();
  Bs->OpenProtocol = Contended.Real;
  Bs->InstallProtocolInterface = Tags.Real;
  CurrentWalk = nullptr;
  P.Fw.CheckFreedPool();
  return 0;
}
