// SPDX-License-Identifier: BSD-2-Clause-Patent
// ConnectController and DisconnectController: how firmware drives the
// EFI_DRIVER_BINDING_PROTOCOL instances in the handle database (UEFI Driver
// Model). The platform, bus-specific and family override protocols are not
// modelled: drivers are ranked by the DriverImageHandle list, then by Version
// and then by install order.
#include <algorithm>

#include "firmware_state.h"

namespace host {
namespace {

struct Candidate {
  EFI_DRIVER_BINDING_PROTOCOL* Binding;
  size_t ListedAt;  // position in the caller's DriverImageHandle list; SIZE_MAX if not in it
  uint64_t InstallSerial;
};

size_t PositionIn(EFI_HANDLE* List, EFI_HANDLE Image) {
  for (size_t I = 0; List != nullptr && List[I] != nullptr; ++I) {
    if (List[I] == Image) return I;
  }
  return SIZE_MAX;
}

}  // namespace

bool State::BindingInstalled(const EFI_DRIVER_BINDING_PROTOCOL* Binding) const {
  for (EFI_HANDLE Handle : LiveHandles) {
    const ProtocolInterface* P = Find(Handle, EFI_DRIVER_BINDING_PROTOCOL_GUID);
    if (P != nullptr && P->Interface == Binding) return true;
  }
  return false;
}

// ConnectController and DisconnectController may be called at TPL_CALLBACK
// or below: they run other drivers' Supported, Start and Stop, which take
// locks and may wait. A call above is the caller's contract violation.
void State::CheckDriverModelTpl(const char* Service) const {
  if (CurrentTpl <= TPL_CALLBACK) return;
  std::string Tpl = CurrentTpl == TPL_NOTIFY ? "TPL_NOTIFY (16)" : std::to_string(CurrentTpl);
  Fatal(std::string(Service) + " called at " + Tpl + "; it may be called at TPL_CALLBACK (8) or below");
}

EFI_STATUS State::ConnectController(EFI_HANDLE Controller, EFI_HANDLE* DriverImageHandles,
                                    EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, bool Recursive) {
  if (Lookup(Controller) == nullptr) return EFI_INVALID_PARAMETER;

  std::vector<Candidate> Candidates;
  for (EFI_HANDLE Handle : MatchingHandles(ByProtocol, &EFI_DRIVER_BINDING_PROTOCOL_GUID)) {
    const ProtocolInterface* P = Find(Handle, EFI_DRIVER_BINDING_PROTOCOL_GUID);
    auto* Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(P->Interface);
    Candidates.push_back({Binding, PositionIn(DriverImageHandles, Binding->ImageHandle), P->InstallSerial});
  }
  // Drivers the caller named come first, in its order; then the highest
  // Version; among equals, the one installed first.
  std::stable_sort(Candidates.begin(), Candidates.end(), [](const Candidate& A, const Candidate& B) {
    if (A.ListedAt != B.ListedAt) return A.ListedAt < B.ListedAt;
    if (A.Binding->Version != B.Binding->Version) return A.Binding->Version > B.Binding->Version;
    return A.InstallSerial < B.InstallSerial;
  });

  // Take the best-ranked driver whose Supported accepts the controller, Start
  // it, then ask the remaining drivers again from the top (a Start may have
  // changed what the others see). A driver is started at most once per
  // connect. Start's own status is not looked at: firmware reports success
  // as soon as any Start was called, even one that failed.
  bool AnyStarted = false;
  for (bool Found = true; Found && Lookup(Controller) != nullptr;) {
    Found = false;
    for (auto It = Candidates.begin(); It != Candidates.end(); ++It) {
      EFI_DRIVER_BINDING_PROTOCOL* Binding = It->Binding;
      if (!BindingInstalled(Binding)) continue;  // uninstalled by an earlier Start
      ForeignCode InDriver(PeerDepth);
      if (EFI_ERROR(Binding->Supported(Binding, Controller, RemainingDevicePath))) continue;
      Candidates.erase(It);
      (void)Binding->Start(Binding, Controller, RemainingDevicePath);
      AnyStarted = true;
      Found = true;
      break;
    }
  }

  if (Recursive && Lookup(Controller) != nullptr) {
    // Children are the controllers named by BY_CHILD_CONTROLLER opens of the
    // controller's protocols.
    std::vector<EFI_HANDLE> Children;
    for (const ProtocolInterface& P : Lookup(Controller)->Protocols) {
      for (const OpenEntry& E : P.Opens) {
        if ((E.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 &&
            std::find(Children.begin(), Children.end(), E.Controller) == Children.end()) {
          Children.push_back(E.Controller);
        }
      }
    }
    for (EFI_HANDLE Child : Children) {
      if (Lookup(Child) != nullptr) (void)ConnectController(Child, nullptr, nullptr, true);
    }
  }
  return AnyStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS State::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child) {
  if (Lookup(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  if (Driver != nullptr && Lookup(Driver) == nullptr) return EFI_INVALID_PARAMETER;
  if (Child != nullptr && Lookup(Child) == nullptr) return EFI_INVALID_PARAMETER;

  // The drivers managing the controller are the agents of its BY_DRIVER
  // opens (optionally only Driver), in the order their opens appear.
  std::vector<EFI_HANDLE> Agents;
  for (const ProtocolInterface& P : Lookup(Controller)->Protocols) {
    for (const OpenEntry& E : P.Opens) {
      if ((E.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && (Driver == nullptr || E.Agent == Driver) &&
          std::find(Agents.begin(), Agents.end(), E.Agent) == Agents.end()) {
        Agents.push_back(E.Agent);
      }
    }
  }

  // A named driver that is not managing the controller: the standard lists
  // EFI_SUCCESS for this, but OVMF (2022.11) answers EFI_NOT_FOUND, and the
  // model follows the firmware.
  if (Driver != nullptr && Agents.empty()) return EFI_NOT_FOUND;

  // EFI_SUCCESS when nothing manages the controller, or when at least one
  // driver was stopped; EFI_NOT_FOUND when every Stop failed or none was
  // called, as the DXE core counts it.
  bool AnyStopped = Agents.empty();
  for (EFI_HANDLE Agent : Agents) {
    if (Lookup(Controller) == nullptr) break;  // an earlier Stop took the controller away
    // A BY_DRIVER opener with no driver binding (a dead agent handle, or an
    // agent that never was a driver) cannot be asked to stop: the DXE core
    // gives up there, leaving the drivers stopped so far stopped.
    ProtocolInterface* BindingInterface = Find(Agent, EFI_DRIVER_BINDING_PROTOCOL_GUID);
    if (BindingInterface == nullptr || BindingInterface->Interface == nullptr) return EFI_INVALID_PARAMETER;
    auto* Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(BindingInterface->Interface);

    // Its children: the controllers of its BY_CHILD_CONTROLLER opens on the
    // controller's protocols. A child handle destroyed since keeps its
    // entry, so a dead handle can be among them and is passed to Stop.
    // A driver that an earlier Stop already stopped (its BY_DRIVER opens are
    // gone) is skipped, as the DXE core checks each driver afresh.
    std::vector<EFI_HANDLE> Children;
    bool StillManaging = false;
    for (const ProtocolInterface& P : Lookup(Controller)->Protocols) {
      for (const OpenEntry& E : P.Opens) {
        if (E.Agent != Agent) continue;
        StillManaging |= (E.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
        if ((E.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 &&
            std::find(Children.begin(), Children.end(), E.Controller) == Children.end()) {
          Children.push_back(E.Controller);
        }
      }
    }
    if (!StillManaging) continue;
    bool StopAll = true;
    if (Child != nullptr) {
      if (std::find(Children.begin(), Children.end(), Child) == Children.end()) continue;  // not this driver's
      StopAll = Children.size() == 1;  // the driver itself stops only once it has no children left
      Children = {Child};
    }

    EFI_STATUS Status = EFI_SUCCESS;
    ForeignCode InDriver(PeerDepth);
    if (!Children.empty()) Status = Binding->Stop(Binding, Controller, Children.size(), Children.data());
    if (!EFI_ERROR(Status) && StopAll) Status = Binding->Stop(Binding, Controller, 0, nullptr);
    if (!EFI_ERROR(Status)) AnyStopped = true;
  }
  return AnyStopped ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace host
