// nvmerec [verb...]: runs the verbs in order. Verbs:
//   list [all]          every record, with the controller's own data (all: no row folding)
//   check               compare each record with the controller's Identify data; verdict
//   connect             ConnectController each NVMe controller to the record driver
//   disconnect          DisconnectController the record driver from each controller
//   disconnect-child N  DisconnectController only the child holding namespace N's record
//   cycle N             N times disconnect and connect, a step line after each
//   status              one step line per controller
//   disconnect-all      DisconnectController every driver from each NVMe PCI function, the NVMe
//                       host controller driver (and with it the pass-thru protocol) included
//   connect-all         ConnectController each NVMe PCI function to every driver that will take it:
//                       the host controller driver, then the record driver on its pass-thru
//   listener            what the ready-tag listener stand-in was handed, beside the records now
//   listener-reset      forget the listener's counts so far
// With no verb: list, then check.
#include "platform/efi/nvmerec/nvmerec.h"

namespace {

EFI_HANDLE DriverImage;

// Runs Step on every controller that carries the pass-thru protocol.
template <typename Step>
VOID ForEachControllerHandle(Step&& Fn) {
  (VOID) ForEachHandleWith(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, Fn);
}

// The record driver is tried first: ConnectController tries the listed
// drivers before any other. OVMF then goes on to every other driver as well,
// so a controller whose host controller driver was stopped under the record
// driver's Start has it started again by the same call.
EFI_STATUS ConnectDriver(EFI_HANDLE Controller) {
  EFI_HANDLE Drivers[2] = {DriverImage, nullptr};
  return SupportBootServices->ConnectController(Controller, Drivers, nullptr, 0);
}

// Only the record driver is disconnected; the NVMe host controller driver
// keeps the controller and its pass-thru protocol.
EFI_STATUS DisconnectDriver(EFI_HANDLE Controller, EFI_HANDLE Child) {
  return SupportBootServices->DisconnectController(Controller, DriverImage, Child);
}

// Every NVMe PCI function, found by its class code: after a full disconnect
// it carries no pass-thru protocol, so that walk would miss it.
template <typename Step>
VOID ForEachNvmeFunction(Step&& Fn) {
  (VOID) ForEachHandleWith(&EFI_PCI_IO_PROTOCOL_GUID, [&](EFI_HANDLE Handle) {
    if (IsNvmePciFunction(Handle)) {
      Fn(Handle);
    }
  });
}

EFI_HANDLE FindRecordChild(EFI_HANDLE Controller, UINT64 NamespaceId) {
  return FirstHandleWith(&NVME_DEVICE_RECORD_PROTOCOL_GUID, [&](EFI_HANDLE Record, VOID* Interface) {
    return static_cast<NVME_DEVICE_RECORD*>(Interface)->NamespaceId == NamespaceId &&
           IsChildOf(Controller, Record, nullptr);
  });
}

VOID Cycle(UINT64 Times) {
  ForEachControllerHandle([&](EFI_HANDLE Controller) {
    for (UINT64 I = 1; I <= Times; ++I) {
      ReportStep("disconnect", I, DisconnectDriver(Controller, nullptr), Controller, DriverImage);
      ReportStep("connect", I, ConnectDriver(Controller), Controller, DriverImage);
    }
  });
}

bool NeedDriver(const char* Verb) {
  if (DriverImage != nullptr) {
    return true;
  }
  TextLine().Str("NVMEREC error verb=").Str(Verb).Str(" what=driver-not-loaded").Emit();
  return false;
}

EFI_STATUS RunVerbs(const LoadOptions& Options) {
  EFI_STATUS Result = EFI_SUCCESS;
  if (Options.Count <= 1) {
    ListRecords(DriverImage, false);
    return CheckRecords(DriverImage) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  for (UINTN I = 1; I < Options.Count; ++I) {
    const char* Verb = Options.Word(I);
    UINT64 Number = 0;
    bool HasNumber = ParseNumber(Options.Word(I + 1), Number);
    if (StringsEqual(Verb, "list")) {
      bool Every = StringsEqual(Options.Word(I + 1), "all");
      I += Every ? 1 : 0;
      ListRecords(DriverImage, Every);
    } else if (StringsEqual(Verb, "check")) {
      if (CheckRecords(DriverImage) != 0) {
        Result = EFI_DEVICE_ERROR;
      }
    } else if (StringsEqual(Verb, "disconnect-all")) {
      ForEachNvmeFunction([&](EFI_HANDLE C) {
        ReportStep("disconnect-all", 0, SupportBootServices->DisconnectController(C, nullptr, nullptr), C, DriverImage);
      });
    } else if (StringsEqual(Verb, "connect-all")) {
      ForEachNvmeFunction([&](EFI_HANDLE C) {
        ReportStep("connect-all", 0, SupportBootServices->ConnectController(C, nullptr, nullptr, 0), C, DriverImage);
      });
    } else if (StringsEqual(Verb, "listener")) {
      ReportListener();
    } else if (StringsEqual(Verb, "listener-reset")) {
      ResetListener();
    } else if (StringsEqual(Verb, "status")) {
      ForEachControllerHandle([&](EFI_HANDLE C) { ReportStep("status", 0, EFI_SUCCESS, C, DriverImage); });
    } else if (StringsEqual(Verb, "connect") && NeedDriver(Verb)) {
      ForEachControllerHandle([&](EFI_HANDLE C) { ReportStep("connect", 0, ConnectDriver(C), C, DriverImage); });
    } else if (StringsEqual(Verb, "disconnect") && NeedDriver(Verb)) {
      ForEachControllerHandle(
          [&](EFI_HANDLE C) { ReportStep("disconnect", 0, DisconnectDriver(C, nullptr), C, DriverImage); });
    } else if (StringsEqual(Verb, "disconnect-child") && HasNumber && NeedDriver(Verb)) {
      ++I;
      ForEachControllerHandle([&](EFI_HANDLE C) {
        EFI_HANDLE Child = FindRecordChild(C, Number);
        TextLine().Str("NVMEREC child nsid=").Dec(Number).Str(" handle=").Ptr(Child).Emit();
        if (Child != nullptr) {
          ReportStep("disconnect-child", Number, DisconnectDriver(C, Child), C, DriverImage);
        }
      });
    } else if (StringsEqual(Verb, "cycle") && HasNumber && NeedDriver(Verb)) {
      ++I;
      Cycle(Number);
    } else if (DriverImage != nullptr || !(StringsEqual(Verb, "connect") || StringsEqual(Verb, "disconnect") ||
                                           StringsEqual(Verb, "disconnect-child") || StringsEqual(Verb, "cycle"))) {
      TextLine().Str("NVMEREC error what=unknown-verb verb=").Str(Verb).Emit();
      TextLine().Str("usage: nvmerec [list [all]] [check] [status] [connect] [disconnect] "
                     "[disconnect-child NSID] [cycle N] [disconnect-all] [connect-all] [listener] "
                     "[listener-reset]").Emit();
      return EFI_INVALID_PARAMETER;
    }
  }
  return Result;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI NvmerecMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SupportInit(ImageHandle, SystemTable);
  LoadOptions Options;
  (VOID) ReadLoadOptions(Options);  // none: the default verbs
  DriverImage = FindDriverImage();
  TextLine Begin;
  Begin.Str("NVMEREC begin args=\"");
  for (UINTN I = 1; I < Options.Count; ++I) {
    Begin.Str(I > 1 ? " " : "").Str(Options.Word(I));
  }
  Begin.Str("\"").Emit();
  EFI_STATUS Status = RunVerbs(Options);
  TextLine().Str("NVMEREC end status=").Status(Status).Emit();
  return Status;
}
