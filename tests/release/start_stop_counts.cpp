// SPDX-License-Identifier: BSD-2-Clause-Patent
// One Start and one Stop of the driver on the host firmware model, for a
// controller with N namespaces, on the pass-thru service path or on the
// security service path (there each namespace has the SATA child whose port
// matches it: port 2^(K-1) for namespace K, so at most 16 namespaces). It is
// linked with the shipped build of the driver (freestanding, the image's
// flags and memset). Run under callgrind, whose --toggle-collect names
// MeasuredStart or MeasuredStop, it gives instruction counts that do not
// depend on machine load; it also prints the boot-service calls each made
// (the driver's own, and all). Fails when Start or Stop fails or a namespace
// is left unpublished or a record left behind.
//
//   start_stop_counts N [passthru|security]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "driver/driver.h"
#include "firmware.h"
#include "peers/nvme_controller.h"
#include "peers/platform_protocols.h"
#include "peers/sata_storage.h"
#include "peers/storage_service.h"

// Not inlined, and with C names, so that callgrind can switch collection on
// for exactly these calls.
extern "C" __attribute__((noinline)) EFI_STATUS MeasuredStart(EFI_HANDLE Controller) {
  return DriverBindingInstance.Start(&DriverBindingInstance, Controller, nullptr);
}

// As DisconnectController does: the children first, then the controller.
extern "C" __attribute__((noinline)) EFI_STATUS MeasuredStop(EFI_HANDLE Controller, std::vector<EFI_HANDLE>* Children) {
  EFI_STATUS Status =
      DriverBindingInstance.Stop(&DriverBindingInstance, Controller, Children->size(), Children->data());
  if (!EFI_ERROR(Status)) Status = DriverBindingInstance.Stop(&DriverBindingInstance, Controller, 0, nullptr);
  return Status;
}

namespace {

struct CallCounts {
  size_t All = 0;
  size_t Driver = 0;
};

CallCounts Count(const host::Firmware& Fw) {
  CallCounts C;
  for (const host::CallRecord& Call : Fw.Calls()) {
    ++C.All;
    if (!Call.ByPeer) ++C.Driver;
  }
  return C;
}

}  // namespace

int main(int Argc, char** Argv) {
  const bool Security = Argc == 3 && std::strcmp(Argv[2], "security") == 0;
  if (Argc < 2 || Argc > 3 || std::atoi(Argv[1]) < 1 ||
      (Argc == 3 && !Security && std::strcmp(Argv[2], "passthru") != 0) || (Security && std::atoi(Argv[1]) > 16)) {
    std::fprintf(stderr, "usage: %s NAMESPACES [passthru|security]  (security: at most 16 namespaces)\n", Argv[0]);
    return 2;
  }
  const size_t Namespaces = static_cast<size_t>(std::atoi(Argv[1]));

  host::Firmware Fw;
  EFI_BOOT_SERVICES* Bs = Fw.BootServices();
  EFI_HANDLE Image = Fw.LoadImage(DriverEntry);
  peers::InstallPrerequisite(Bs);
  std::vector<UINT32> Ids(Namespaces);
  std::iota(Ids.begin(), Ids.end(), 1u);
  peers::NvmeController Nvme(Bs, Ids);
  peers::StorageService Service(Bs, Security ? peers::ServiceKind::Security : peers::ServiceKind::PassThru);
  Service.Install();
  peers::SataStorage Sata(Bs, Nvme.Handle());
  for (size_t K = 1; Security && K <= Namespaces; ++K) {
    Sata.AddPort(static_cast<UINT16>(1u << (K - 1)));
  }

  Fw.ClearCalls();
  if (EFI_ERROR(MeasuredStart(Nvme.Handle()))) {
    std::fprintf(stderr, "Start failed\n");
    return 1;
  }
  CallCounts Start = Count(Fw);

  std::vector<EFI_HANDLE> Children;
  for (const host::OpenEntry& Entry : Fw.OpenEntries(Nvme.Handle(), EFI_PCI_IO_PROTOCOL_GUID)) {
    if (Entry.Agent == Image && (Entry.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
      Children.push_back(Entry.Controller);
    }
  }
  if (Children.size() != Namespaces) {
    std::fprintf(stderr, "published %zu records for %zu namespaces\n", Children.size(), Namespaces);
    return 1;
  }

  Fw.ClearCalls();
  if (EFI_ERROR(MeasuredStop(Nvme.Handle(), &Children)) || !Fw.HandlesWith(NVME_DEVICE_RECORD_PROTOCOL_GUID).empty()) {
    std::fprintf(stderr, "Stop failed or left records behind\n");
    return 1;
  }
  CallCounts Stop = Count(Fw);

  std::printf("namespaces=%zu start_calls=%zu start_driver_calls=%zu stop_calls=%zu stop_driver_calls=%zu\n",
              Namespaces, Start.All, Start.Driver, Stop.All, Stop.Driver);
  return 0;
}
