// SPDX-License-Identifier: BSD-2-Clause-Patent
// nvmerec [-q] [verb [argument]]...: runs the verbs in order (with none:
// list, then check); `nvmerec help` lists them with their arguments, the
// stable output lines and the exit statuses. -q (--quiet-stable) keeps the
// stable lines off the console: they go to the debug console port only (on
// x64; AArch64 has no such port, so there -q is accepted and changes
// nothing). Every argument is read before any verb
// runs, so a bad one runs nothing. A verb that fails says why on an error
// line and the tool returns the first failing verb's status (the shell's
// %lasterror%); the verbs after it still run, so a script sees the whole
// state.
#include "platform/efi/nvmerec/nvmerec.h"
#include "uefi/driver_binding.h"

namespace {

EFI_HANDLE DriverImage;

enum class Argument : UINT8 { None, Number, OptionalAll, Rest };

struct Invocation;
using VerbFn = EFI_STATUS (*)(const Invocation& Call);

struct VerbInfo {
  const char* Name;
  Argument Arg;
  const char* ArgName;  // as help shows it
  const char* Needs;    // "cycle needs ..." when the argument is missing or bad
  bool NeedsDriver;
  VerbFn Run;
  const char* Help;
};

struct Invocation {
  const VerbInfo* Info;
  UINT64 Number;
  bool Every;
  const LoadOptions* Options;
  UINTN FirstRest;  // Rest: the words from here on
};

// --- Failures ----------------------------------------------------------------

EFI_STATUS Fail(const char* Verb, const char* What, EFI_STATUS Status, const char* Human) {
  TextLine().Str("NVMEREC error verb=").Str(Verb).Str(" what=").Str(What).Str(" status=").Status(Status).Emit();
  TextLine().Str("nvmerec: ").Str(Verb).Str(": ").Str(Human).Emit();
  return Status;
}

// Keeps the first failure.
VOID Note(EFI_STATUS& Result, EFI_STATUS Status) {
  if (!EFI_ERROR(Result) && EFI_ERROR(Status)) {
    Result = Status;
  }
}

// Runs Step on every controller that carries the pass-thru protocol; none is
// a failure of the verb.
template <typename Step>
EFI_STATUS ForEachController(const char* Verb, Step&& Fn) {
  EFI_STATUS Result = EFI_SUCCESS;
  UINTN Controllers = 0;
  (VOID) ForEachHandleWith(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, [&](EFI_HANDLE C) {
    ++Controllers;
    Note(Result, Fn(C));
  });
  if (Controllers == 0) {
    return Fail(Verb, "no-controller", EFI_NOT_FOUND, "no NVMe controller carries the pass-thru protocol");
  }
  return Result;
}

// Every NVMe PCI function, found by its class code: after a full disconnect
// it carries no pass-thru protocol, so that walk would miss it.
template <typename Step>
EFI_STATUS ForEachNvmeFunction(const char* Verb, Step&& Fn) {
  EFI_STATUS Result = EFI_SUCCESS;
  UINTN Functions = 0;
  (VOID) ForEachHandleWith(&EFI_PCI_IO_PROTOCOL_GUID, [&](EFI_HANDLE Handle) {
    if (IsNvmePciFunction(Handle)) {
      ++Functions;
      Note(Result, Fn(Handle));
    }
  });
  if (Functions == 0) {
    return Fail(Verb, "no-controller", EFI_NOT_FOUND, "no PCI function has the NVM Express class code");
  }
  return Result;
}

// --- Steps and how each is judged ---------------------------------------------

// A connect succeeds when the driver manages the controller afterwards,
// whatever ConnectController said: it returns EFI_SUCCESS even when the only
// Start it called failed.
EFI_STATUS JudgeConnect(const char* Verb, UINT64 Cycle, EFI_HANDLE C) {
  StepView S = ReportStep(Verb, "cycle", Cycle, ConnectRecordDriver(C, DriverImage), C, DriverImage);
  if (S.Managed) {
    return EFI_SUCCESS;
  }
  UnboundWhy Why = ExplainUnbound(C, DriverImage);
  TextLine Line;
  Line.Str("NVMEREC error verb=")
      .Str(Verb)
      .Str(" what=not-bound controller=")
      .Ptr(C)
      .Str(" status=")
      .Status(EFI_UNSUPPORTED)
      .Str(" call-status=")
      .Status(S.Status);
  AppendWhyKeys(Line, Why, true).Emit();
  TextLine Human;
  Human.Str("nvmerec: ").Str(Verb).Str(": controller ").Ptr(C).Str(" is not bound: ");
  AppendWhyText(Human, Why, true).Emit();
  return EFI_UNSUPPORTED;
}

// A disconnect succeeds when the driver managed the controller before and
// manages it, and has records on it, no more afterwards.
EFI_STATUS JudgeDisconnect(const char* Verb, UINT64 Cycle, EFI_HANDLE C) {
  bool Before = OpenedByDriver(C, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, DriverImage);
  StepView S = ReportStep(Verb, "cycle", Cycle, DisconnectRecordDriver(C, DriverImage, nullptr), C, DriverImage);
  if (!Before) {
    EFI_STATUS Status = EFI_ERROR(S.Status) ? S.Status : EFI_NOT_FOUND;
    TextLine Line;
    Line.Str("NVMEREC error verb=")
        .Str(Verb)
        .Str(" what=was-not-bound controller=")
        .Ptr(C)
        .Str(" status=")
        .Status(Status);
    AppendWhyKeys(Line, ExplainUnbound(C, DriverImage), false).Emit();
    TextLine()
        .Str("nvmerec: ")
        .Str(Verb)
        .Str(": the record driver did not manage controller ")
        .Ptr(C)
        .Str(", so there was nothing to disconnect (")
        .Status(S.Status)
        .Str(")")
        .Emit();
    return Status;
  }
  if (S.Managed || S.Records != 0) {
    EFI_STATUS Status = EFI_ERROR(S.Status) ? S.Status : EFI_DEVICE_ERROR;
    TextLine()
        .Str("NVMEREC error verb=")
        .Str(Verb)
        .Str(" what=still-bound controller=")
        .Ptr(C)
        .Str(" status=")
        .Status(Status)
        .Str(" managed=")
        .Str(S.Managed ? "yes" : "no")
        .Str(" records=")
        .Dec(S.Records)
        .Emit();
    TextLine()
        .Str("nvmerec: ")
        .Str(Verb)
        .Str(": after DisconnectController the driver still ")
        .Str(S.Managed ? "manages controller " : "has records on controller ")
        .Ptr(C)
        .Emit();
    return Status;
  }
  if (EFI_ERROR(S.Status)) {
    TextLine()
        .Str("NVMEREC error verb=")
        .Str(Verb)
        .Str(" what=disconnect-failed controller=")
        .Ptr(C)
        .Str(" status=")
        .Status(S.Status)
        .Emit();
    return S.Status;
  }
  return EFI_SUCCESS;
}

EFI_HANDLE FindRecordChild(EFI_HANDLE Controller, UINT64 NamespaceId) {
  return FirstHandleWith(&NVME_DEVICE_RECORD_PROTOCOL_GUID, [&](EFI_HANDLE Record, VOID* Interface) {
    return static_cast<NVME_DEVICE_RECORD*>(Interface)->NamespaceId == NamespaceId &&
           IsChildOf(Controller, Record, nullptr);
  });
}

// --- Verbs ---------------------------------------------------------------------

EFI_STATUS RunHelp(const Invocation&);

// PE/COFF: the DOS header's pointer to the PE signature, the signature, and
// the image version in the optional header (after the 20-byte file header),
// at the same place in the PE32 and the PE32+ form.
constexpr UINTN kPeOffsetField = 0x3C;
constexpr UINTN kCoffFileHeaderSize = 20;
constexpr UINTN kOptionalMajorImageVersion = 44;
constexpr UINTN kOptionalMinorImageVersion = 46;
constexpr UINT16 kPe32Magic = 0x10B;
constexpr UINT16 kPe32PlusMagic = 0x20B;

// The image version the record driver's PE header carries (the linker's
// /version), read from the loaded image; false when the header is not
// there to read.
bool DriverImageVersion(UINT16& Major, UINT16& Minor) {
  VOID* Interface = nullptr;
  if (DriverImage == nullptr ||
      EFI_ERROR(SupportBootServices->HandleProtocol(DriverImage, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &Interface))) {
    return false;
  }
  EFI_HANDLE Image = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(Interface)->ImageHandle;
  if (EFI_ERROR(SupportBootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface))) {
    return false;
  }
  const auto* Loaded = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(Interface);
  const auto* Base = static_cast<const UINT8*>(Loaded->ImageBase);
  UINT64 Size = Loaded->ImageSize;
  if (Base == nullptr || Size < kPeOffsetField + 4 || Base[0] != 'M' || Base[1] != 'Z') {
    return false;
  }
  UINT64 Pe = ReadLe32(Base + kPeOffsetField);
  UINT64 Optional = Pe + 4 + kCoffFileHeaderSize;
  if (Optional + kOptionalMinorImageVersion + 2 > Size || Base[Pe] != 'P' || Base[Pe + 1] != 'E' || Base[Pe + 2] != 0 ||
      Base[Pe + 3] != 0) {
    return false;
  }
  UINT16 Magic = ReadLe16(Base + Optional);
  if (Magic != kPe32Magic && Magic != kPe32PlusMagic) {
    return false;
  }
  Major = ReadLe16(Base + Optional + kOptionalMajorImageVersion);
  Minor = ReadLe16(Base + Optional + kOptionalMinorImageVersion);
  return true;
}

EFI_STATUS RunVersion(const Invocation&) {
  UINT16 Major = 0;
  UINT16 Minor = 0;
  bool Known = DriverImageVersion(Major, Minor);
  TextLine().Str("nvmerec ").Str(NVMEREC_VERSION_STRING).Emit();
  TextLine Line;
  Line.Str("NVMEREC version tool=").Str(NVMEREC_VERSION_STRING).Str(" driver=");
  TextLine Human;
  Human.Str("record driver: ");
  if (DriverImage == nullptr) {
    Line.Str("none");
    Human.Str("not loaded");
  } else if (!Known) {
    Line.Str("unknown");
    Human.Str("loaded, its image version unreadable");
  } else {
    Line.Dec(Major).Char('.').Dec(Minor);
    Human.Str("image version ").Dec(Major).Char('.').Dec(Minor);
  }
  Line.Emit();
  Human.Emit();
  return EFI_SUCCESS;
}

EFI_STATUS RunList(const Invocation& Call) {
  ListRecords(DriverImage, Call.Every);
  UINTN Controllers = 0;
  (VOID) ForEachHandleWith(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, [&](EFI_HANDLE) { ++Controllers; });
  return Controllers != 0
             ? EFI_SUCCESS
             : Fail("list", "no-controller", EFI_NOT_FOUND, "no NVMe controller carries the pass-thru protocol");
}

EFI_STATUS RunCheck(const Invocation&) {
  UINTN Controllers = 0;
  (VOID) ForEachHandleWith(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, [&](EFI_HANDLE) { ++Controllers; });
  if (Controllers == 0) {
    return Fail("check", "no-controller", EFI_NOT_FOUND, "no NVMe controller carries the pass-thru protocol");
  }
  CheckResult Result = CheckRecords(DriverImage);
  if (Result.Mismatches != 0) {
    return EFI_DEVICE_ERROR;
  }
  if (Result.NotBound) {
    return EFI_UNSUPPORTED;  // the error line says why, as connect's does
  }
  if (Result.NoRecords) {
    // The verdict's readable line already says it; this is the stable
    // reason every failing verb gives.
    TextLine().Str("NVMEREC error verb=check what=no-records status=").Status(EFI_NOT_FOUND).Emit();
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RunConform(const Invocation&) {
  ForgetDisconnectedChildren();  // it disconnects and connects each controller
  UINTN Faults = 0;
  UINTN Unbound = 0;
  UINTN Controllers = 0;
  EFI_STATUS Walk = ForEachController("conform", [&](EFI_HANDLE C) {
    ++Controllers;
    bool Bound = true;
    Faults += ConformController(C, DriverImage, Bound);
    Unbound += Bound ? 0 : 1;
    return EFI_SUCCESS;
  });
  if (EFI_ERROR(Walk)) {
    return Walk;
  }
  TextLine()
      .Str("NVMEREC conform-verdict result=")
      .Str(Faults == 0 ? "pass" : "fail")
      .Str(" controllers=")
      .Dec(Controllers)
      .Str(" unbound=")
      .Dec(Unbound)
      .Str(" faults=")
      .Dec(Faults)
      .Emit();
  TextLine()
      .Str(Faults == 0 ? "Conformance passed: " : "Conformance FAILED: ")
      .Counted(Controllers, "controller", "controllers")
      .Str(", ")
      .Counted(Faults, "fault", "faults")
      .Emit();
  if (Faults == 0) {
    return EFI_SUCCESS;
  }
  // Only unbound controllers: nothing was checked at all.
  return Faults == Unbound ? EFI_UNSUPPORTED : EFI_DEVICE_ERROR;
}

EFI_STATUS RunTree(const Invocation& Call) {
  UINTN Controllers = 0;
  (VOID) ForEachHandleWith(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, [&](EFI_HANDLE C) {
    ++Controllers;
    EmitTree(C, DriverImage, Call.Every);
  });
  if (Controllers != 0) {
    return EFI_SUCCESS;
  }
  // After disconnect-all the function carries no pass-thru protocol; show
  // it all the same, to say so.
  (VOID) ForEachHandleWith(&EFI_PCI_IO_PROTOCOL_GUID, [&](EFI_HANDLE Handle) {
    if (IsNvmePciFunction(Handle)) {
      EmitTree(Handle, DriverImage, Call.Every);
    }
  });
  return Fail("tree", "no-controller", EFI_NOT_FOUND, "no NVMe controller carries the pass-thru protocol");
}

EFI_STATUS RunStatus(const Invocation&) {
  return ForEachController("status", [](EFI_HANDLE C) {
    (VOID) ReportStep("status", "cycle", 0, EFI_SUCCESS, C, DriverImage);
    return EFI_SUCCESS;
  });
}

EFI_STATUS RunConnect(const Invocation&) {
  ForgetDisconnectedChildren();
  return ForEachController("connect", [](EFI_HANDLE C) { return JudgeConnect("connect", 0, C); });
}

EFI_STATUS RunDisconnect(const Invocation&) {
  ForgetDisconnectedChildren();
  return ForEachController("disconnect", [](EFI_HANDLE C) { return JudgeDisconnect("disconnect", 0, C); });
}

EFI_STATUS RunDisconnectChild(const Invocation& Call) {
  UINT64 Nsid = Call.Number;
  UINTN Found = 0;
  EFI_STATUS Status = ForEachController("disconnect-child", [&](EFI_HANDLE C) {
    EFI_HANDLE Child = FindRecordChild(C, Nsid);
    TextLine().Str("NVMEREC child nsid=").Dec(Nsid).Str(" controller=").Ptr(C).Str(" handle=").Ptr(Child).Emit();
    if (Child == nullptr) {
      return EFI_SUCCESS;
    }
    ++Found;
    StepView S =
        ReportStep("disconnect-child", "nsid", Nsid, DisconnectRecordDriver(C, DriverImage, Child), C, DriverImage);
    bool Gone = !HandleExists(Child) || !HasProtocol(Child, NVME_DEVICE_RECORD_PROTOCOL_GUID);
    if (Gone && !EFI_ERROR(S.Status)) {
      MarkChildDisconnected(C, Nsid);  // for a later list to say so
      return EFI_SUCCESS;
    }
    EFI_STATUS Failed = EFI_ERROR(S.Status) ? S.Status : EFI_DEVICE_ERROR;
    TextLine()
        .Str("NVMEREC error verb=disconnect-child what=")
        .Str(Gone ? "disconnect-failed" : "child-left")
        .Str(" nsid=")
        .Dec(Nsid)
        .Str(" handle=")
        .Ptr(Child)
        .Str(" status=")
        .Status(Failed)
        .Emit();
    return Failed;
  });
  if (EFI_ERROR(Status) || Found != 0) {
    return Status;
  }
  TextLine()
      .Str("NVMEREC error verb=disconnect-child what=no-record nsid=")
      .Dec(Nsid)
      .Str(" status=")
      .Status(EFI_NOT_FOUND)
      .Emit();
  TextLine().Str("nvmerec: disconnect-child: no controller has a record for namespace ").Dec(Nsid).Emit();
  return EFI_NOT_FOUND;
}

// Keys typed before the cycles began (ahead of a script, say) do not stop
// them: at most this many are read and dropped first.
constexpr UINTN kMaxKeysBefore = 64;

// A key press on the console stops the cycles once the one under way has
// connected again, so the controller is left bound.
EFI_STATUS RunCycle(const Invocation& Call) {
  ForgetDisconnectedChildren();
  for (UINTN Dropped = 0; Dropped < kMaxKeysBefore && KeyPressed(); ++Dropped) {
  }
  bool Stopped = false;
  UINT64 Done = 0;
  EFI_STATUS Status = ForEachController("cycle", [&](EFI_HANDLE C) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINT64 I = 1; I <= Call.Number && !Stopped; ++I) {
      Note(Result, JudgeDisconnect("disconnect", I, C));
      Note(Result, JudgeConnect("connect", I, C));
      Done = I;
      Stopped = I < Call.Number && KeyPressed();
    }
    return Result;
  });
  if (!Stopped) {
    return Status;
  }
  TextLine()
      .Str("NVMEREC stopped verb=cycle cycles=")
      .Dec(Done)
      .Str(" of=")
      .Dec(Call.Number)
      .Str(" status=")
      .Status(EFI_ABORTED)
      .Emit();
  TextLine()
      .Str("nvmerec: cycle: stopped by a key press after ")
      .Counted(Done, "cycle", "cycles")
      .Str(" of ")
      .Dec(Call.Number)
      .Emit();
  return EFI_ERROR(Status) ? Status : EFI_ABORTED;
}

EFI_STATUS RunDisconnectAll(const Invocation&) {
  ForgetDisconnectedChildren();
  return ForEachNvmeFunction("disconnect-all", [](EFI_HANDLE C) {
    StepView S = ReportStep("disconnect-all", "cycle", 0,
                            SupportBootServices->DisconnectController(C, nullptr, nullptr), C, DriverImage);
    return S.Status;
  });
}

// Success when the function carries a pass-thru protocol again: its host
// controller driver is running.
EFI_STATUS RunConnectAll(const Invocation&) {
  ForgetDisconnectedChildren();
  return ForEachNvmeFunction("connect-all", [](EFI_HANDLE C) {
    StepView S = ReportStep("connect-all", "cycle", 0, SupportBootServices->ConnectController(C, nullptr, nullptr, 0),
                            C, DriverImage);
    if (S.HasPassThru) {
      return EFI_SUCCESS;
    }
    return Fail("connect-all", "no-passthru", EFI_ERROR(S.Status) ? S.Status : EFI_NOT_FOUND,
                "no driver put the NVMe pass-thru protocol on the function");
  });
}

EFI_STATUS RunListener(const Invocation&) { return ReportListener(); }
EFI_STATUS RunListenerReset(const Invocation&) { return ResetListener(); }

EFI_STATUS RunNote(const Invocation& Call) {
  TextLine Line;
  Line.Str("NVMEREC note");
  for (UINTN I = Call.FirstRest; I < Call.Options->Count; ++I) {
    Line.Char(' ').Str(Call.Options->Word(I));
  }
  Line.Emit();
  return EFI_SUCCESS;
}

constexpr VerbInfo kVerbs[] = {
    {"list", Argument::OptionalAll, "[all]", nullptr, false, RunList,
     "each record beside the controller's Identify data,\n"
     "why a namespace got none, totals (all: no folding)"},
    {"check", Argument::None, "", nullptr, true, RunCheck,
     "each record against the controller's Identify data;\n"
     "no record to compare is a failure"},
    {"conform", Argument::None, "", nullptr, true, RunConform,
     "the services' side of the contract: claim markers,\n"
     "ready tags; disconnect, nothing left; reconnect"},
    {"tree", Argument::OptionalAll, "[all]", nullptr, false, RunTree,
     "each controller's protocols, who opens them how,\n"
     "its children (all: every child, no folding)"},
    {"status", Argument::None, "", nullptr, false, RunStatus, "one step line per controller"},
    {"connect", Argument::None, "", nullptr, true, RunConnect, "connect the record driver to each NVMe controller"},
    {"disconnect", Argument::None, "", nullptr, true, RunDisconnect,
     "disconnect the record driver from each controller"},
    {"disconnect-child", Argument::Number, "NSID", "a namespace ID", true, RunDisconnectChild,
     "disconnect only the child with namespace NSID's record\n"
     "(list then says reason=disconnected)"},
    {"cycle", Argument::Number, "N", "a number of cycles", true, RunCycle,
     "N times disconnect and connect, a step line after\n"
     "each; a key press stops it after the cycle under way"},
    {"disconnect-all", Argument::None, "", nullptr, false, RunDisconnectAll,
     "disconnect every driver from each NVMe PCI function"},
    {"connect-all", Argument::None, "", nullptr, false, RunConnectAll,
     "connect each NVMe PCI function to every driver"},
    {"listener", Argument::None, "", nullptr, false, RunListener, "what the ready-tag listener stand-in was handed"},
    {"listener-reset", Argument::None, "", nullptr, false, RunListenerReset, "forget the listener's counts so far"},
    {"note", Argument::Rest, "WORDS...", nullptr, false, RunNote,
     "write \"NVMEREC note WORDS...\" (marks a script's place)"},
    {"version", Argument::None, "", nullptr, false, RunVersion,
     "the tool's version and the record driver's\n"
     "image version (also --version)"},
    {"help", Argument::None, "", nullptr, false, RunHelp, "this text (also -h, --help)"},
};

// The one option: before the verbs, it keeps the stable lines off the console.
bool IsQuietOption(const char* Word) { return StringsEqual(Word, "-q") || StringsEqual(Word, "--quiet-stable"); }

const VerbInfo* FindVerb(const char* Word) {
  if (StringsEqual(Word, "-h") || StringsEqual(Word, "--help")) {
    Word = "help";
  } else if (StringsEqual(Word, "--version")) {
    Word = "version";
  }
  for (const VerbInfo& V : kVerbs) {
    if (StringsEqual(V.Name, Word)) {
      return &V;
    }
  }
  return nullptr;
}

constexpr const char* kHelpTail[] = {
    "Option, before the verbs:",
#if defined(__x86_64__)
    "  -q, --quiet-stable       stable lines to port 0xE9 only, not the console",
#else
    "  -q, --quiet-stable       no effect: no debug port, every line to the console",
#endif
    "Stable lines (\"NVMEREC kind key=value...\"), one fact each:",
    "  begin args=   end status= failed=   note WORDS...   version tool= driver=",
    "  error [verb=] what= status= [arg= nsid= controller= handle= call-status=",
    "        managed= records= why= held-by=]",
    "  driver image= loaded=",
    "  controller handle= managed= excluded= [why=] identify= vid= sn= mn=",
    "             oacs= nn= yield-end= yielded= active-list= active=",
    "  record handle= controller= nsid= active= model= oacs= caps= holder= ready=",
    "         ssc= ssc-child= ssc-port=",
    "  no-record controller= nsids= reason= [ports= | sata-child= port=]",
    "  summary controller= records= tagged= handles= stale-opens= pt-* sec-*",
    "  totals controllers= bound= active= records= passthru= security= both=",
    "         none= tagged= no-record=",
    "  step verb= cycle=|nsid= controller= status= records= tagged= handles=",
    "       stale-opens= managed= passthru= all-records= all-tagged= pt-* sec-*",
    "       [why=]",
    "  stopped verb=cycle cycles= of= status=",
    "  child nsid= controller= handle=",
    "  check record=|controller= [nsid=] result=ok|mismatch [fields=]",
    "  verdict result=pass|fail records= mismatches= [why=]",
    "  listener present= mode= notified= handles= notify-calls= disconnects=",
    "           disconnect-status= disconnected= passthru-after= overflow=",
    "           records= per-record-min= per-record-max= foreign=",
    "  listener-reset present=",
    "  conform-fault controller= phase= fault= [handle= nsid= service= claim=",
    "                carries= protocol= attributes= status=]",
    "  conform-phase controller= phase=published records= accepted= refused=",
    "                faults=   or phase=withdrawn children-left= faults=",
    "  conform-controller controller= result= records= faults= kinds=",
    "  conform-verdict result=pass|fail controllers= unbound= faults=",
    "  tree-begin controller= children= records= managed=",
    "  tree-end controller= lines= sata=",
    "Keys (handles in hex, flags yes|no, statuses by their EFI_ names):",
    "  args= failed=    the words given; how many verbs failed",
    "  verb= what= arg= the verb, what went wrong, the word it could not use",
    "  status=          the step's or the verb's status; call-status=: what",
    "                   ConnectController itself returned",
    "  controller=      the NVMe controller's handle; handle=: the line's own",
    "                   handle (a record's child, a left-over child, ...)",
    "  image= loaded=   the record driver's image handle; whether it is loaded",
    "  tool= driver=    this tool's version; the driver's PE image version",
    "                   (none: not loaded)",
    "  managed=         the record driver holds the controller's pass-thru",
    "                   protocol BY_DRIVER",
    "  excluded=        the controller carries the exclusion protocol",
    "  identify=        how Identify Controller ended",
    "  vid= sn= mn= nn= oacs=   Identify Controller: PCI vendor ID, serial",
    "                   number, model number, number of namespaces, Optional",
    "                   Admin Command Support (caps=: its bits by name)",
    "  yield-end= yielded=      how the GetNextNamespace walk ended; the IDs it",
    "                   yielded, as runs (1-3,7)",
    "  active-list= active=     how the active namespace list (Identify CNS 02h)",
    "                   ended; the active IDs (record: yes|no; totals: a count)",
    "  nsid= nsids=     a namespace ID; a run of them",
    "  record=          check: the child handle of the record compared",
    "  model=           the model name in the record's name table",
    "  holder=          whose claim marker the record carries: passthru,",
    "                   security, both, none;  ready=: it carries the ready tag",
    "  ssc              Storage Security Command protocol (ssc=: the record's",
    "                   interface, ssc-child=: the SATA child that carries it,",
    "                   ssc-port=: that child's HBA port)",
    "  reason=          why a namespace has no record: disconnected (by",
    "                   disconnect-child), no-service, passthru-declined,",
    "                   no-sata-child (ports=: the HBA ports that would match),",
    "                   no-ssc, unexplained (sata-child= port=: the child seen)",
    "  records= tagged= record children of the controller, those with the",
    "                   ready tag (all-records= all-tagged=: in the system)",
    "  handles=         handles in the system (listener: distinct handles)",
    "  stale-opens=     by-child opens of the controller's PCI I/O that name a",
    "                   handle gone, or a driver child without its record",
    "  passthru=        step: the controller carries the pass-thru protocol;",
    "                   totals: records the pass-thru service holds",
    "  security= both= none=    totals: records held by the security service,",
    "                   by both, by neither",
    "  controllers= bound= no-record=   totals: controllers seen, bound;",
    "                   namespaces without a record",
    "  cycle= cycles= of=       the cycle a step belongs to; cycles done, asked",
    "  fields=          what a mismatch is in: a record field, identify,",
    "                   duplicate, stale-opens, unmanaged-records",
    "  result= mismatches=      the verdict; the mismatches found",
    "  pt-*, sec-*      the pass-thru and the security device service stand-ins:",
    "                   -reg= RegisterDevice calls, -acc= records taken,",
    "                   -unreg= UnregisterDevice calls, -held= records held now,",
    "                   -bad= calls that failed a check; pt=absent sec=absent:",
    "                   no such service is installed; pt=installed",
    "                   sec=installed: one that is not a stand-in (a platform's",
    "                   own service), whose counts are its own",
    "  present= mode=   the listener stand-in is loaded; what it does: count,",
    "                   disconnect",
    "  notified= notify-calls=  handles the listener was handed; notify calls",
    "  disconnects= disconnect-status= disconnected= passthru-after=",
    "                   the listener's disconnects, the first one's status and",
    "                   controller, whether the controller kept its pass-thru",
    "                   protocol (none: no disconnect made)",
    "  overflow=        more distinct handles than the listener could keep",
    "  per-record-min= per-record-max=  fewest and most times the listener was",
    "                   handed one record;  foreign=: handles it was handed",
    "                   that carry no record now",
    "  phase=           conform's step: published, withdrawn, connect, reconnect",
    "  service= claim= carries= conform: the service that was asked; the claim",
    "                   marker found; what a left-over child still carries",
    "  protocol= attributes=    conform: an open entry left, its attributes",
    "  accepted= refused= children-left=  conform: records taken, refused;",
    "                   driver children left after the disconnect",
    "  faults= kinds= unbound=  conform: faults; their kinds with counts;",
    "                   controllers it could not bind",
    "  children= lines= sata=   tree: children, lines shown, SATA children",
    "  why=: driver-not-loaded, no-passthru, prerequisite-missing, excluded,",
    "        passthru-held (held-by=: the agent), not-connected, start-declined;",
    "        in verdict: mismatches, no-records, not-bound",
    nullptr,  // the fault= kinds, from conform's table
    "Exit status: the first failing verb's (the verbs after it still run);",
    "%lasterror% shows it without the top bit:",
    "  0x0  EFI_SUCCESS            every verb did what it says",
    "  0x2  EFI_INVALID_PARAMETER  unknown verb, missing or bad argument,",
    "                              misplaced option; then no verb runs",
    "  0x3  EFI_UNSUPPORTED        connect or conform left a controller",
    "                              unbound, or check found none the driver",
    "                              can bind (why= says why)",
    "  0x7  EFI_DEVICE_ERROR       check found mismatches, conform faults, or",
    "                              a disconnect left the driver bound",
    "  0xE  EFI_NOT_FOUND          no NVMe controller; check found no record",
    "                              although a controller is bound or bindable",
    "                              (why=no-records); disconnect of a",
    "                              controller not bound; no record for",
    "                              disconnect-child NSID; no listener stand-in",
    "  0x13 EFI_NOT_STARTED        the verb needs the record driver, which is",
    "                              not loaded",
    "  0x15 EFI_ABORTED            cycle stopped by a key press",
    "  other                       what a failed DisconnectController returned",
};

EFI_STATUS RunHelp(const Invocation&) {
  TextLine().Str("usage: nvmerec [-q] [VERB [ARGUMENT]]...   with no verb: list, then check").Emit();
#if defined(__x86_64__)
  TextLine().Str("Runs the verbs in order; every line also goes to I/O port 0xE9.").Emit();
#else
  TextLine().Str("Runs the verbs in order; every line goes to the console.").Emit();
#endif
  TextLine().Str("Verbs:").Emit();
  for (const VerbInfo& V : kVerbs) {
    TextLine L;
    L.Str("  ").Str(V.Name).Char(' ').Str(V.ArgName).Pad(25);
    for (const char* C = V.Help; *C != '\0'; ++C) {
      if (*C == '\n') {
        L.Emit();
        L.Pad(25);
      } else {
        L.Char(*C);
      }
    }
    L.Emit();
  }
  for (const char* Line : kHelpTail) {
    if (Line == nullptr) {
      EmitFaultKinds();
    } else {
      TextLine().Str(Line).Emit();
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ArgumentError(const char* Verb, const char* What, const VerbInfo& Info, const char* Given) {
  TextLine()
      .Str("NVMEREC error verb=")
      .Str(Verb)
      .Str(" what=")
      .Str(What)
      .Str(" arg=\"")
      .Str(Given)
      .Str("\" status=")
      .Status(EFI_INVALID_PARAMETER)
      .Emit();
  TextLine L;
  L.Str("nvmerec: ").Str(Verb).Str(" needs ").Str(Info.Needs);
  if (*Given != '\0') {
    L.Str(", not \"").Str(Given).Str("\"");
  }
  L.Str(" (nvmerec help)").Emit();
  return EFI_INVALID_PARAMETER;
}

// Reads every word from First on into Plan before anything runs.
EFI_STATUS ReadPlan(const LoadOptions& Options, UINTN First, Invocation* Plan, UINTN& Count) {
  Count = 0;
  for (UINTN I = First; I < Options.Count; ++I) {
    const char* Word = Options.Word(I);
    if (IsQuietOption(Word)) {
      TextLine()
          .Str("NVMEREC error what=misplaced-option arg=\"")
          .Str(Word)
          .Str("\" status=")
          .Status(EFI_INVALID_PARAMETER)
          .Emit();
      TextLine().Str("nvmerec: ").Str(Word).Str(" goes before the verbs (nvmerec help)").Emit();
      return EFI_INVALID_PARAMETER;
    }
    const VerbInfo* Info = FindVerb(Word);
    if (Info == nullptr) {
      TextLine()
          .Str("NVMEREC error what=unknown-verb verb=")
          .Str(Word)
          .Str(" status=")
          .Status(EFI_INVALID_PARAMETER)
          .Emit();
      TextLine().Str("nvmerec: unknown verb \"").Str(Word).Str("\" (nvmerec help lists the verbs)").Emit();
      return EFI_INVALID_PARAMETER;
    }
    Invocation Call = {Info, 0, false, &Options, 0};
    const char* Next = Options.Word(I + 1);
    switch (Info->Arg) {
      case Argument::None:
        break;
      case Argument::OptionalAll:
        Call.Every = StringsEqual(Next, "all");
        I += Call.Every ? 1 : 0;
        break;
      case Argument::Number:
        if (I + 1 >= Options.Count) {
          return ArgumentError(Info->Name, "missing-argument", *Info, "");
        }
        if (!ParseNumber(Next, Call.Number)) {
          return ArgumentError(Info->Name, "bad-argument", *Info, Next);
        }
        ++I;
        break;
      case Argument::Rest:
        Call.FirstRest = I + 1;
        I = Options.Count;
        break;
    }
    Plan[Count++] = Call;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RunVerbs(const LoadOptions& Options, UINTN First, UINTN& Failed) {
  Failed = 0;
  Invocation Plan[LoadOptions::kMaxWords];
  UINTN Count = 0;
  if (Options.Count <= First) {
    Plan[Count++] = {FindVerb("list"), 0, false, &Options, 0};
    Plan[Count++] = {FindVerb("check"), 0, false, &Options, 0};
  } else {
    EFI_STATUS Status = ReadPlan(Options, First, Plan, Count);
    if (EFI_ERROR(Status)) {
      Failed = 1;
      return Status;
    }
  }
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN I = 0; I < Count; ++I) {
    const VerbInfo& Info = *Plan[I].Info;
    EFI_STATUS Status = Info.NeedsDriver && DriverImage == nullptr
                            ? Fail(Info.Name, "driver-not-loaded", EFI_NOT_STARTED,
                                   "needs the record driver, and it is not loaded (no driver binding of "
                                   "NvmeRecordDxe.efi)")
                            : Info.Run(Plan[I]);
    Failed += EFI_ERROR(Status) ? 1 : 0;
    Note(Result, Status);
  }
  return Result;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI NvmerecMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SupportInit(ImageHandle, SystemTable);
  LoadOptions Options;
  (VOID) ReadLoadOptions(Options);  // none: the default verbs
  UINTN First = 1;
  while (IsQuietOption(Options.Word(First))) {
    ++First;
  }
  if (First > 1) {
    KeepOffConsole("NVMEREC ");
  }
  DriverImage = FindDriverImage();
  TextLine Begin;
  Begin.Str("NVMEREC begin args=\"");
  for (UINTN I = 1; I < Options.Count; ++I) {
    Begin.Str(I > 1 ? " " : "").Str(Options.Word(I));
  }
  Begin.Str("\"").Emit();
  UINTN Failed = 0;
  EFI_STATUS Status = RunVerbs(Options, First, Failed);
  TextLine().Str("NVMEREC end status=").Status(Status).Str(" failed=").Dec(Failed).Emit();
  return Status;
}
