// SPDX-License-Identifier: BSD-2-Clause-Patent
// The handle database and its open-protocol rules, all in this one file. Each
// rule names the behaviour of the UEFI boot services it reproduces (protocol
// handler services: InstallProtocolInterface ... OpenProtocolInformation).
// Where firmware in the field (the DXE core most platforms ship) does
// something the standard leaves open, the comment says so.
#include <algorithm>

#include "firmware_state.h"

namespace host {
namespace {

constexpr UINT32 ByDriverExclusive = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;

bool SameOpener(const OpenEntry& E, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  return E.Agent == Agent && E.Controller == Controller;
}

}  // namespace

// --- Handles ----------------------------------------------------------------

HandleObject* State::Lookup(EFI_HANDLE Handle) const {
  if (Handle == nullptr || LiveHandles.count(Handle) == 0) return nullptr;
  return static_cast<HandleObject*>(Handle);
}

ProtocolInterface* State::Find(EFI_HANDLE Handle, const EFI_GUID& Protocol) const {
  HandleObject* Object = Lookup(Handle);
  if (Object == nullptr) return nullptr;
  for (ProtocolInterface& P : Object->Protocols) {
    if (GuidEquals(*P.Guid, Protocol)) return &P;
  }
  return nullptr;
}

const EFI_GUID* State::Intern(const EFI_GUID& Guid) { return &*InternedGuids.insert(Guid).first; }

uint64_t State::Generation(EFI_HANDLE Handle) const {
  HandleObject* Object = Lookup(Handle);
  return Object == nullptr ? 0 : Object->CreationSerial;
}

// A handle is created by the install of its first protocol. Its value is the
// address of an object the model never frees before the firmware goes. With
// reuse off no handle value is ever handed out twice; with it on, the handle
// destroyed last gives its address to the new one, as the DXE core's pool
// does with a freed handle's memory.
EFI_HANDLE State::NewHandle() {
  HandleObject* Object = nullptr;
  if (ReuseHandles && !DeadHandles.empty()) {
    Object = DeadHandles.back();
    DeadHandles.pop_back();
  } else {
    HandleObjects.push_back(std::make_unique<HandleObject>());
    Object = HandleObjects.back().get();
  }
  Object->Signature = 0x4C444E48;  // "HNDL"
  Object->CreationSerial = NextCreationSerial++;
  Object->Alive = true;
  Object->Protocols.clear();
  LiveHandles.insert(Object);
  return Object;
}

// ... and destroyed with the uninstall of its last one. Open entries on
// other handles that name it as agent or controller are left alone: firmware
// does not clean them, so they name a dead handle from now on.
void State::DestroyIfEmpty(EFI_HANDLE Handle) {
  HandleObject* Object = Lookup(Handle);
  if (Object == nullptr || !Object->Protocols.empty() || Pinned.count(Handle) != 0) return;
  Object->Alive = false;
  LiveHandles.erase(Handle);
  DeadHandles.push_back(Object);
}

// --- Install and uninstall --------------------------------------------------

EFI_STATUS State::Install(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type, void* Interface,
                          bool Counted) {
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  if (*Handle != nullptr) {
    // InstallProtocolInterface: a handle given must exist, and a protocol
    // may be on a handle only once.
    if (Lookup(*Handle) == nullptr || Find(*Handle, *Protocol) != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    // A null *Handle asks for a new handle.
    *Handle = NewHandle();
  }
  uint64_t Serial = NextInstallSerial++;
  Lookup(*Handle)->Protocols.push_back({Intern(*Protocol), Interface, Serial, {}});
  if (Counted) ++InstallCounts[*Protocol];
  // Listeners registered for the protocol are signalled now; their notify
  // functions run when the boot service returns to a lower TPL.
  NotifyInstalled(*Handle, *Protocol, Serial);
  return EFI_SUCCESS;
}

// InstallMultipleProtocolInterfaces is all or nothing. Every way it can fail
// here is known before anything is installed (the handle, a protocol already
// on it, a GUID twice in the list), so it checks first and then installs;
// a call that would have created a handle creates none when it fails.
// Not modelled: the EFI_ALREADY_STARTED check for a device path that is
// already on another handle.
EFI_STATUS State::InstallMultiple(EFI_HANDLE* Handle, const Pairs& List) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  if (*Handle != nullptr && Lookup(*Handle) == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t I = 0; I < List.size(); ++I) {
    if (*Handle != nullptr && Find(*Handle, *List[I].first) != nullptr) return EFI_INVALID_PARAMETER;
    for (size_t J = 0; J < I; ++J) {
      if (GuidEquals(*List[I].first, *List[J].first)) return EFI_INVALID_PARAMETER;
    }
  }
  for (const auto& [Guid, Interface] : List) {
    EFI_STATUS Status = Install(Handle, Guid, EFI_NATIVE_INTERFACE, Interface);
    if (EFI_ERROR(Status)) Fatal("InstallMultipleProtocolInterfaces failed after its checks passed");
  }
  return EFI_SUCCESS;
}

EFI_STATUS State::Uninstall(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface) {
  if (Protocol == nullptr || Lookup(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolInterface* P = Find(Handle, *Protocol);
  // UninstallProtocolInterface: EFI_NOT_FOUND unless that very interface is
  // installed under that GUID.
  if (P == nullptr || P->Interface != Interface) return EFI_NOT_FOUND;

  // Every agent holding the interface BY_DRIVER (EXCLUSIVE or not) is asked
  // to stop, through DisconnectController(Handle, Agent, NULL), as the
  // standard's UninstallProtocolInterface does. Each agent is asked once.
  std::set<EFI_HANDLE> Asked;
  bool DisconnectFailed = false;
  for (;;) {
    P = Find(Handle, *Protocol);
    if (P == nullptr || P->Interface != Interface) return EFI_NOT_FOUND;  // a Stop took it away meanwhile
    auto Holder = std::find_if(P->Opens.begin(), P->Opens.end(), [&](const OpenEntry& E) {
      return (E.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && Asked.count(E.Agent) == 0;
    });
    if (Holder == P->Opens.end()) break;
    EFI_HANDLE Agent = Holder->Agent;
    Asked.insert(Agent);
    if (EFI_ERROR(DisconnectController(Handle, Agent, nullptr))) {
      DisconnectFailed = true;
      break;
    }
  }

  P = Find(Handle, *Protocol);
  if (P == nullptr || P->Interface != Interface) return EFI_NOT_FOUND;
  if (!DisconnectFailed) {
    // GET_PROTOCOL, TEST_PROTOCOL and BY_HANDLE_PROTOCOL opens promise the
    // opener nothing: they are dropped without telling anyone.
    std::erase_if(P->Opens, [](const OpenEntry& E) {
      return E.Attributes == EFI_OPEN_PROTOCOL_GET_PROTOCOL || E.Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL ||
             E.Attributes == EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL;
    });
  }
  if (DisconnectFailed || !P->Opens.empty()) {
    // Anything left (a driver that would not stop, an EXCLUSIVE or a
    // BY_CHILD_CONTROLLER open) keeps the interface installed: access
    // denied, and the handle is connected again, recursively, whether or not
    // a driver was stopped on the way (the DXE core reconnects either way).
    (void)ConnectController(Handle, nullptr, nullptr, true);
    return EFI_ACCESS_DENIED;
  }

  HandleObject* Object = Lookup(Handle);
  std::erase_if(Object->Protocols, [&](const ProtocolInterface& Q) { return &Q == P; });
  DestroyIfEmpty(Handle);
  return EFI_SUCCESS;
}

// UninstallMultipleProtocolInterfaces is all or nothing: when one pair fails,
// the pairs already removed are installed again and the call returns
// EFI_INVALID_PARAMETER, as the standard says. The handle is kept alive for
// the length of the call so that the undo lands on the same handle. The
// reinstalls are not counted by InstallCount.
EFI_STATUS State::UninstallMultiple(EFI_HANDLE Handle, const Pairs& List) {
  if (Lookup(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  Pinned.insert(Handle);
  size_t Removed = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Removed < List.size(); ++Removed) {
    if (EFI_ERROR(Uninstall(Handle, List[Removed].first, List[Removed].second))) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }
  }
  if (EFI_ERROR(Status)) {
    for (size_t I = 0; I < Removed; ++I) {
      EFI_HANDLE Same = Handle;
      (void)Install(&Same, List[I].first, EFI_NATIVE_INTERFACE, List[I].second, false);
    }
  }
  Pinned.erase(Pinned.find(Handle));
  DestroyIfEmpty(Handle);
  return Status;
}

// --- Finding handles and interfaces -------------------------------------------

// HandleProtocol is OpenProtocol BY_HANDLE_PROTOCOL on behalf of the firmware
// itself, so it too leaves an open entry. Firmware names its own image handle
// as the agent; the model has no such handle and names none (null).
EFI_STATUS State::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface) {
  return OpenProtocol(Handle, Protocol, Interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// LocateProtocol: the interface installed first among all handles.
EFI_STATUS State::LocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  if (Registration != nullptr) {
    // With a registration: the next interface installed since the last such
    // call, whatever Protocol says, or EFI_NOT_FOUND when none is new.
    NotifyRegistration* R = LookupRegistration(Registration);
    if (R == nullptr) return EFI_INVALID_PARAMETER;
    EFI_HANDLE Handle = nullptr;
    *Interface = nullptr;
    return NextNotified(*R, &Handle, Interface) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  const ProtocolInterface* First = nullptr;
  for (EFI_HANDLE Handle : LiveHandles) {
    const ProtocolInterface* P = Find(Handle, *Protocol);
    if (P != nullptr && (First == nullptr || P->InstallSerial < First->InstallSerial)) First = P;
  }
  *Interface = First == nullptr ? nullptr : First->Interface;
  return First == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// AllHandles in creation order; ByProtocol in the order the protocol was
// installed on them (the order the protocol's interface list keeps).
std::vector<EFI_HANDLE> State::MatchingHandles(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol) const {
  std::vector<std::pair<uint64_t, EFI_HANDLE>> Found;
  for (const auto& Object : HandleObjects) {
    if (!Object->Alive) continue;
    if (Type == AllHandles) {
      Found.emplace_back(Object->CreationSerial, Object.get());
    } else if (const ProtocolInterface* P = Find(Object.get(), *Protocol)) {
      Found.emplace_back(P->InstallSerial, Object.get());
    }
  }
  std::sort(Found.begin(), Found.end());
  std::vector<EFI_HANDLE> Result;
  for (const auto& [Order, Handle] : Found) Result.push_back(Handle);
  return Result;
}

namespace {
EFI_STATUS CheckSearch(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol) {
  if (Type != AllHandles && Type != ByProtocol) return EFI_INVALID_PARAMETER;
  if (Type == ByProtocol && Protocol == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}
}  // namespace

EFI_STATUS State::LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, void* SearchKey,
                               UINTN* BufferSize, EFI_HANDLE* Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Type == ByRegisterNotify) {
    // One handle at a time: the next one its registration has not handed
    // out. The handle is taken from the registration only once it fits.
    NotifyRegistration* R = LookupRegistration(SearchKey);
    if (R == nullptr) return EFI_INVALID_PARAMETER;
    if (*BufferSize < sizeof(EFI_HANDLE)) {
      *BufferSize = sizeof(EFI_HANDLE);
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    void* Interface = nullptr;
    if (!NextNotified(*R, Buffer, &Interface)) {
      *BufferSize = 0;
      return EFI_NOT_FOUND;
    }
    *BufferSize = sizeof(EFI_HANDLE);
    return EFI_SUCCESS;
  }
  if (EFI_STATUS Status = CheckSearch(Type, Protocol); EFI_ERROR(Status)) return Status;
  std::vector<EFI_HANDLE> Handles = MatchingHandles(Type, Protocol);
  if (Handles.empty()) {
    *BufferSize = 0;
    return EFI_NOT_FOUND;
  }
  UINTN Needed = Handles.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::copy(Handles.begin(), Handles.end(), Buffer);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

// LocateHandleBuffer: the array comes from pool and the caller frees it.
EFI_STATUS State::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, void* /*SearchKey*/,
                                     UINTN* NoHandles, EFI_HANDLE** Buffer) {
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Type == ByRegisterNotify) Fatal("LocateHandleBuffer ByRegisterNotify is not modelled; use LocateHandle");
  if (EFI_STATUS Status = CheckSearch(Type, Protocol); EFI_ERROR(Status)) return Status;
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Handles = MatchingHandles(Type, Protocol);
  if (Handles.empty()) return EFI_NOT_FOUND;
  void* Array = nullptr;
  if (EFI_ERROR(AllocateForCaller(Handles.size() * sizeof(EFI_HANDLE), &Array))) return EFI_OUT_OF_RESOURCES;
  std::copy(Handles.begin(), Handles.end(), static_cast<EFI_HANDLE*>(Array));
  *NoHandles = Handles.size();
  *Buffer = static_cast<EFI_HANDLE*>(Array);
  return EFI_SUCCESS;
}

// ProtocolsPerHandle: an array of pointers to the database's own GUIDs, from
// pool, freed by the caller; the GUIDs themselves must not be freed.
EFI_STATUS State::ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** Buffer, UINTN* Count) {
  HandleObject* Object = Lookup(Handle);
  if (Object == nullptr || Buffer == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  void* Array = nullptr;
  if (EFI_ERROR(AllocateForCaller(Object->Protocols.size() * sizeof(EFI_GUID*), &Array))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* Guids = static_cast<EFI_GUID**>(Array);
  for (size_t I = 0; I < Object->Protocols.size(); ++I) Guids[I] = const_cast<EFI_GUID*>(Object->Protocols[I].Guid);
  *Buffer = Guids;
  *Count = Object->Protocols.size();
  return EFI_SUCCESS;
}

// --- OpenProtocol, CloseProtocol, OpenProtocolInformation ------------------

EFI_STATUS State::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface, EFI_HANDLE Agent,
                               EFI_HANDLE Controller, UINT32 Attributes) {
  // Parameter checks, in the standard's terms: the GUID and, for every
  // attribute but TEST_PROTOCOL, the Interface pointer are required; the
  // handle must exist.
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Interface == nullptr) return EFI_INVALID_PARAMETER;
    *Interface = nullptr;  // stays null on every failure but EFI_ALREADY_STARTED
  }
  if (Lookup(Handle) == nullptr) return EFI_INVALID_PARAMETER;

  // Which handles each attribute requires to be valid.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child is never its own parent.
      if (Lookup(Agent) == nullptr || Lookup(Controller) == nullptr || Handle == Controller) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case ByDriverExclusive:
      if (Lookup(Agent) == nullptr || Lookup(Controller) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (Lookup(Agent) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;  // agent and controller are recorded, not checked
    default:
      return EFI_INVALID_PARAMETER;  // no other attribute or combination exists
  }

  // The conflict rules. Opens for EXCLUSIVE may first have to stop BY_DRIVER
  // holders, which changes the open list, so they are judged afresh after
  // each agent is asked.
  std::set<EFI_HANDLE> Asked;
  ProtocolInterface* P = nullptr;
  for (;;) {
    P = Find(Handle, *Protocol);
    if (P == nullptr) return EFI_UNSUPPORTED;  // the handle does not carry the protocol
    bool ExactMatch = false, HeldByDriver = false, HeldExclusive = false;
    for (const OpenEntry& E : P->Opens) {
      ExactMatch |= SameOpener(E, Agent, Controller) && E.Attributes == Attributes;
      HeldByDriver |= (E.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
      HeldExclusive |= (E.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
    }
    if (Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) {
      // BY_DRIVER again by the same agent for the same controller: already
      // started, and the interface is returned all the same. Held BY_DRIVER
      // (by another agent, or for another controller) or EXCLUSIVE by
      // anyone: access denied. BY_DRIVER never stops another driver.
      if (ExactMatch) {
        *Interface = P->Interface;
        return EFI_ALREADY_STARTED;
      }
      if (HeldByDriver || HeldExclusive) return EFI_ACCESS_DENIED;
    } else if (Attributes == ByDriverExclusive || Attributes == EFI_OPEN_PROTOCOL_EXCLUSIVE) {
      // The same open again: already started. Someone else EXCLUSIVE:
      // access denied. BY_DRIVER holders are asked to release it through
      // DisconnectController; one that will not leaves access denied.
      if (ExactMatch) {
        *Interface = P->Interface;
        return EFI_ALREADY_STARTED;
      }
      if (HeldExclusive) return EFI_ACCESS_DENIED;
      if (HeldByDriver) {
        auto Holder = std::find_if(P->Opens.begin(), P->Opens.end(), [&](const OpenEntry& E) {
          return (E.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && Asked.count(E.Agent) == 0;
        });
        if (Holder == P->Opens.end()) return EFI_ACCESS_DENIED;
        EFI_HANDLE HolderAgent = Holder->Agent;
        Asked.insert(HolderAgent);
        if (EFI_ERROR(DisconnectController(Handle, HolderAgent, nullptr))) return EFI_ACCESS_DENIED;
        continue;
      }
    }
    // GET_PROTOCOL, TEST_PROTOCOL, BY_HANDLE_PROTOCOL and BY_CHILD_CONTROLLER
    // never conflict with anything.
    break;
  }

  // Every successful open leaves an entry, GET_PROTOCOL and TEST_PROTOCOL
  // included (OpenProtocolInformation lists them). The same agent,
  // controller and attributes again only counts up OpenCount.
  auto Same = std::find_if(P->Opens.begin(), P->Opens.end(), [&](const OpenEntry& E) {
    return SameOpener(E, Agent, Controller) && E.Attributes == Attributes;
  });
  // An entry made for an earlier handle at a reused address is matched by
  // address alone, as the DXE core matches it, and keeps its generations.
  if (Same != P->Opens.end()) {
    ++Same->OpenCount;
  } else {
    P->Opens.push_back({Agent, Controller, Attributes, 1, Generation(Agent), Generation(Controller)});
  }
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = P->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS State::CloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  // The handle and the agent must exist, and the controller if one is named:
  // an open whose agent handle is gone can never be closed again.
  if (Protocol == nullptr || Lookup(Handle) == nullptr || Lookup(Agent) == nullptr) return EFI_INVALID_PARAMETER;
  if (Controller != nullptr && Lookup(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolInterface* P = Find(Handle, *Protocol);
  if (P == nullptr) return EFI_NOT_FOUND;
  // One close removes every entry of that agent and controller, whatever
  // attributes they were opened with and however often (firmware in the
  // field does this; the standard speaks of "the" open).
  size_t Removed = std::erase_if(P->Opens, [&](const OpenEntry& E) { return SameOpener(E, Agent, Controller); });
  return Removed == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// OpenProtocolInformation: a snapshot of the open list in a pool buffer the
// caller frees. A buffer is handed out even for an empty list, so a caller
// frees after every success. A handle that does not exist does not carry the
// protocol either: EFI_NOT_FOUND, the only failure the standard names
// besides running out of pool.
EFI_STATUS State::OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** Entries, UINTN* Count) {
  if (Protocol == nullptr || Entries == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolInterface* P = Find(Handle, *Protocol);
  if (P == nullptr) return EFI_NOT_FOUND;
  void* Array = nullptr;
  if (EFI_ERROR(AllocateForCaller(P->Opens.size() * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &Array))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* Out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(Array);
  for (size_t I = 0; I < P->Opens.size(); ++I) {
    const OpenEntry& E = P->Opens[I];
    Out[I] = {E.Agent, E.Controller, E.Attributes, E.OpenCount};
  }
  *Entries = Out;
  *Count = P->Opens.size();
  return EFI_SUCCESS;
}

}  // namespace host
