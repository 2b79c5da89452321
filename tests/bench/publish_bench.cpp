// SPDX-License-Identifier: BSD-2-Clause-Patent
// Start and Stop on the host firmware model, for controllers with 1, 32 and
// 1024 namespaces on the pass-thru service path and 1024 namespaces on the
// security service path beside 64 SATA children. Reports time per namespace
// (the host model's cost included) and boot-service calls per namespace, all
// callers and the driver's own.
//
//   build/<dir>/tests/bench/publish_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <vector>

#include "driver/driver.h"
#include "firmware.h"
#include "peers/nvme_controller.h"
#include "peers/platform_protocols.h"
#include "peers/sata_storage.h"
#include "peers/storage_service.h"

namespace {

enum Path : int64_t { PassThruPath = 0, SecurityPath = 1 };

constexpr UINT16 kSataChildren = 64;

class BenchPlatform {
 public:
  BenchPlatform(Path Which, size_t Namespaces) {
    EFI_BOOT_SERVICES* Bs = Fw.BootServices();
    Image = Fw.LoadImage(DriverEntry);
    peers::InstallPrerequisite(Bs);
    std::vector<UINT32> Ids(Namespaces);
    std::iota(Ids.begin(), Ids.end(), 1u);
    Nvme = std::make_unique<peers::NvmeController>(Bs, Ids);
    PassThru = std::make_unique<peers::StorageService>(Bs, peers::ServiceKind::PassThru);
    Security = std::make_unique<peers::StorageService>(Bs, peers::ServiceKind::Security);
    Sata = std::make_unique<peers::SataStorage>(Bs, Nvme->Handle());
    if (Which == PassThruPath) {
      PassThru->Install();
    } else {
      Security->Install();
      for (UINT16 Port = 1; Port <= kSataChildren; ++Port) Sata->AddPort(Port);
    }
  }

  EFI_STATUS Start() { return DriverBindingInstance.Start(&DriverBindingInstance, Nvme->Handle(), nullptr); }

  // As DisconnectController does: the children first, then the controller.
  EFI_STATUS Stop(std::vector<EFI_HANDLE>& Children) {
    EFI_STATUS Status = EFI_SUCCESS;
    if (!Children.empty()) {
      Status = DriverBindingInstance.Stop(&DriverBindingInstance, Nvme->Handle(), Children.size(), Children.data());
    }
    if (!EFI_ERROR(Status)) Status = DriverBindingInstance.Stop(&DriverBindingInstance, Nvme->Handle(), 0, nullptr);
    return Status;
  }

  std::vector<EFI_HANDLE> Children() const {
    std::vector<EFI_HANDLE> Out;
    for (const host::OpenEntry& Entry : Fw.OpenEntries(Nvme->Handle(), EFI_PCI_IO_PROTOCOL_GUID)) {
      if (Entry.Agent == Image && (Entry.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
        Out.push_back(Entry.Controller);
      }
    }
    return Out;
  }

  size_t ServiceCalls() const { return PassThru->BootServiceCalls() + Security->BootServiceCalls(); }

  host::Firmware Fw;
  EFI_HANDLE Image = nullptr;
  std::unique_ptr<peers::NvmeController> Nvme;
  std::unique_ptr<peers::StorageService> PassThru;
  std::unique_ptr<peers::StorageService> Security;
  std::unique_ptr<peers::SataStorage> Sata;
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point From, Clock::time_point To) {
  return std::chrono::duration<double>(To - From).count();
}

// The model keeps freed pool reserved (so stale pointers never alias), so a
// platform is rebuilt, untimed, after about this many namespaces' worth of
// cycles.
constexpr size_t kNamespacesPerPlatform = 16384;

void RunCycles(benchmark::State& State, bool TimeStop) {
  auto Which = static_cast<Path>(State.range(0));
  auto Namespaces = static_cast<size_t>(State.range(1));
  size_t CyclesPerPlatform = std::max<size_t>(1, kNamespacesPerPlatform / Namespaces);
  std::unique_ptr<BenchPlatform> P;
  size_t Cycle = 0;
  size_t AllCalls = 0, DriverCalls = 0, Published = 0;

  for (auto _ : State) {
    if (Cycle++ % CyclesPerPlatform == 0) {
      P.reset();  // one firmware at a time
      P = std::make_unique<BenchPlatform>(Which, Namespaces);
    }
    P->Fw.ClearCalls();
    size_t ServiceBefore = P->ServiceCalls();
    auto T0 = Clock::now();
    EFI_STATUS Status = P->Start();
    auto T1 = Clock::now();
    size_t StartCalls = P->Fw.Calls().size();
    size_t StartServiceCalls = P->ServiceCalls() - ServiceBefore;

    std::vector<EFI_HANDLE> Children = P->Children();
    Published = Children.size();
    P->Fw.ClearCalls();
    ServiceBefore = P->ServiceCalls();
    auto T2 = Clock::now();
    EFI_STATUS StopStatus = P->Stop(Children);
    auto T3 = Clock::now();
    size_t StopCalls = P->Fw.Calls().size();
    size_t StopServiceCalls = P->ServiceCalls() - ServiceBefore;

    if (EFI_ERROR(Status) || EFI_ERROR(StopStatus)) {
      State.SkipWithError("Start or Stop failed");
      break;
    }
    State.SetIterationTime(TimeStop ? Seconds(T2, T3) : Seconds(T0, T1));
    AllCalls = TimeStop ? StopCalls : StartCalls;
    DriverCalls = AllCalls - (TimeStop ? StopServiceCalls : StartServiceCalls);
  }

  double N = static_cast<double>(Namespaces);
  State.counters["time_per_ns"] =
      benchmark::Counter(N, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // On the security path most namespaces have no SATA child and are
  // discarded during Start, so Stop is also given per published record.
  State.counters["time_per_record"] = benchmark::Counter(static_cast<double>(std::max<size_t>(Published, 1)),
                                                         benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
  State.counters["bs_calls_per_ns"] = static_cast<double>(AllCalls) / N;
  State.counters["driver_calls_per_ns"] = static_cast<double>(DriverCalls) / N;
  State.counters["published"] = static_cast<double>(Published);
}

void BM_Start(benchmark::State& State) { RunCycles(State, false); }
void BM_Stop(benchmark::State& State) { RunCycles(State, true); }

void Sizes(benchmark::internal::Benchmark* B) {
  B->ArgNames({"security", "ns"});
  for (int64_t N : {1, 32, 1024}) B->Args({PassThruPath, N});
  B->UseManualTime()->Unit(benchmark::kMicrosecond);
}

// Each timed Stop needs an untimed Start of all 1024 namespaces first, so the
// security-path runs get a fixed number of cycles.
void SecuritySize(benchmark::internal::Benchmark* B) {
  B->ArgNames({"security", "ns"})->Args({SecurityPath, 1024});
  B->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);
}

BENCHMARK(BM_Start)->Apply(Sizes);
BENCHMARK(BM_Start)->Apply(SecuritySize);
BENCHMARK(BM_Stop)->Apply(Sizes);
BENCHMARK(BM_Stop)->Apply(SecuritySize);

}  // namespace

BENCHMARK_MAIN();
