// SPDX-License-Identifier: BSD-2-Clause-Patent
// The EFI_BOOT_SERVICES and EFI_SYSTEM_TABLE the code under test sees: every
// slot is an EFIAPI thunk that logs the call, lets an armed fault answer in
// its place, and otherwise hands the call to the current Firmware. Slots a
// boot-service driver of this kind has no business calling abort, naming
// the slot.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware_state.h"

namespace host {
namespace {

State& Model() { return Firmware::Current().Internals(); }

// A GUID in the log is its first 32 bits: enough to tell this project's
// protocols apart.
std::string GuidDetail(const EFI_GUID* Guid) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%08X", Guid != nullptr ? Guid->Data1 : 0u);
  return Text;
}

// Runs Body unless an armed fault answers for this call; logs either way.
template <typename BodyT>
EFI_STATUS Gated(const char* Service, BodyT&& Body) {
  State& S = Model();
  EFI_STATUS Status = EFI_SUCCESS;
  bool Faulted = false;
  size_t DriverCall = 0;
  size_t Record = S.BeginCall(Service, &Status, &Faulted, &DriverCall);
  if (!Faulted) {
    Status = Body(S);
  }
  S.EndCall(Record, Status);
  // The service drops back to its caller's TPL on its way out, and with it
  // run the notify functions the call signalled.
  S.DispatchNotifies();
  // A timer interrupt armed to land just after this call returned.
  S.TickAtReturnOf(DriverCall);
  return Status;
}

// Slots that return no status cannot be failed; they are only logged.
template <typename BodyT>
void Logged(const char* Service, BodyT&& Body) {
  State& S = Model();
  EFI_STATUS Ignored;
  bool Faulted = false;
  size_t DriverCall = 0;
  size_t Record = S.BeginCall(Service, &Ignored, &Faulted, &DriverCall);
  Body(S);
  S.EndCall(Record, EFI_SUCCESS);
  S.TickAtReturnOf(DriverCall);
}

// --- Slots the model provides ---------------------------------------------

EFI_TPL EFIAPI RaiseTplThunk(EFI_TPL NewTpl) {
  EFI_TPL Old = TPL_APPLICATION;
  Logged("RaiseTPL", [&](State& S) { Old = S.RaiseTpl(NewTpl); });
  return Old;
}

VOID EFIAPI RestoreTplThunk(EFI_TPL OldTpl) {
  Logged("RestoreTPL", [&](State& S) { S.RestoreTpl(OldTpl); });
}

EFI_STATUS EFIAPI CreateEventThunk(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                   EFI_EVENT* Event) {
  return Gated("CreateEvent",
               [&](State& S) { return S.CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, Event); });
}

EFI_STATUS EFIAPI CloseEventThunk(EFI_EVENT Event) {
  return Gated("CloseEvent", [&](State& S) { return S.CloseEvent(Event); });
}

EFI_STATUS EFIAPI SignalEventThunk(EFI_EVENT Event) {
  return Gated("SignalEvent", [&](State& S) { return S.SignalEvent(Event); });
}

EFI_STATUS EFIAPI SetTimerThunk(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  Model().NoteDetail("type=" + std::to_string(static_cast<UINT32>(Type)) + " time=" + std::to_string(TriggerTime));
  return Gated("SetTimer", [&](State& S) { return S.SetTimer(Event, Type, TriggerTime); });
}

EFI_STATUS EFIAPI WaitForEventThunk(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  return Gated("WaitForEvent", [&](State& S) { return S.WaitForEvent(NumberOfEvents, Event, Index); });
}

EFI_STATUS EFIAPI CheckEventThunk(EFI_EVENT Event) {
  return Gated("CheckEvent", [&](State& S) { return S.CheckEvent(Event); });
}

EFI_STATUS EFIAPI RegisterProtocolNotifyThunk(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  Model().NoteDetail(GuidDetail(Protocol));
  return Gated("RegisterProtocolNotify",
               [&](State& S) { return S.RegisterProtocolNotify(Protocol, Event, Registration); });
}

EFI_STATUS EFIAPI AllocatePoolThunk(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  Model().NoteDetail("size=" + std::to_string(Size));
  return Gated("AllocatePool", [&](State& S) { return S.AllocatePool(PoolType, Size, Buffer); });
}

EFI_STATUS EFIAPI FreePoolThunk(VOID* Buffer) {
  return Gated("FreePool", [&](State& S) { return S.FreePool(Buffer); });
}

EFI_STATUS EFIAPI InstallProtocolInterfaceThunk(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  Model().NoteDetail(GuidDetail(Protocol));
  return Gated("InstallProtocolInterface",
               [&](State& S) { return S.Install(Handle, Protocol, InterfaceType, Interface); });
}

EFI_STATUS EFIAPI UninstallProtocolInterfaceThunk(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
  Model().NoteDetail(GuidDetail(Protocol));
  return Gated("UninstallProtocolInterface", [&](State& S) { return S.Uninstall(Handle, Protocol, Interface); });
}

EFI_STATUS EFIAPI HandleProtocolThunk(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  Model().NoteDetail(GuidDetail(Protocol));
  return Gated("HandleProtocol", [&](State& S) { return S.HandleProtocol(Handle, Protocol, Interface); });
}

EFI_STATUS EFIAPI LocateHandleThunk(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                    UINTN* BufferSize, EFI_HANDLE* Buffer) {
  return Gated("LocateHandle",
               [&](State& S) { return S.LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer); });
}

EFI_STATUS EFIAPI StallThunk(UINTN /*Microseconds*/) {
  // Time is not modelled: a stall returns at once.
  return Gated("Stall", [&](State&) { return EFI_SUCCESS; });
}

EFI_STATUS EFIAPI ConnectControllerThunk(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                         EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive) {
  Model().CheckDriverModelTpl("ConnectController");
  return Gated("ConnectController", [&](State& S) {
    return S.ConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive != 0);
  });
}

EFI_STATUS EFIAPI DisconnectControllerThunk(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                            EFI_HANDLE ChildHandle) {
  Model().CheckDriverModelTpl("DisconnectController");
  return Gated("DisconnectController",
               [&](State& S) { return S.DisconnectController(ControllerHandle, DriverImageHandle, ChildHandle); });
}

EFI_STATUS EFIAPI OpenProtocolThunk(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface,
                                    EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  char Attr[16];
  std::snprintf(Attr, sizeof(Attr), " attr=%02X", Attributes);
  Model().NoteDetail(GuidDetail(Protocol) + Attr);
  return Gated("OpenProtocol", [&](State& S) {
    return S.OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
  });
}

EFI_STATUS EFIAPI CloseProtocolThunk(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                     EFI_HANDLE ControllerHandle) {
  Model().NoteDetail(GuidDetail(Protocol));
  return Gated("CloseProtocol",
               [&](State& S) { return S.CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle); });
}

EFI_STATUS EFIAPI OpenProtocolInformationThunk(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                               EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount) {
  Model().NoteDetail(GuidDetail(Protocol));
  return Gated("OpenProtocolInformation",
               [&](State& S) { return S.OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount); });
}

EFI_STATUS EFIAPI ProtocolsPerHandleThunk(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount) {
  return Gated("ProtocolsPerHandle",
               [&](State& S) { return S.ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount); });
}

EFI_STATUS EFIAPI LocateHandleBufferThunk(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                          UINTN* NoHandles, EFI_HANDLE** Buffer) {
  return Gated("LocateHandleBuffer",
               [&](State& S) { return S.LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer); });
}

EFI_STATUS EFIAPI LocateProtocolThunk(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  Model().NoteDetail(GuidDetail(Protocol));
  return Gated("LocateProtocol", [&](State& S) { return S.LocateProtocol(Protocol, Registration, Interface); });
}

// The (GUID, interface) pairs of the two variadic services, up to the null
// GUID that ends them. The list is read with the Microsoft x64 convention's
// va_list, as the caller pushed it.
State::Pairs ReadPairs(__builtin_ms_va_list& Args) {
  State::Pairs List;
  for (;;) {
    const EFI_GUID* Guid = __builtin_va_arg(Args, const EFI_GUID*);
    if (Guid == nullptr) break;
    void* Interface = __builtin_va_arg(Args, void*);
    List.emplace_back(Guid, Interface);
  }
  return List;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesThunk(EFI_HANDLE* Handle, ...) {
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  State::Pairs List = ReadPairs(Args);
  __builtin_ms_va_end(Args);
  Model().NoteDetail(List.empty() ? "" : GuidDetail(List.front().first));
  return Gated("InstallMultipleProtocolInterfaces", [&](State& S) { return S.InstallMultiple(Handle, List); });
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesThunk(EFI_HANDLE Handle, ...) {
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  State::Pairs List = ReadPairs(Args);
  __builtin_ms_va_end(Args);
  Model().NoteDetail(List.empty() ? "" : GuidDetail(List.front().first));
  return Gated("UninstallMultipleProtocolInterfaces", [&](State& S) { return S.UninstallMultiple(Handle, List); });
}

uint32_t Crc32(const void* Data, size_t Size) {
  // The IEEE 802.3 CRC that UEFI table headers carry (reflected, 0xEDB88320).
  uint32_t Crc = 0xFFFFFFFFu;
  const auto* Bytes = static_cast<const uint8_t*>(Data);
  for (size_t I = 0; I < Size; ++I) {
    Crc ^= Bytes[I];
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

EFI_STATUS EFIAPI CalculateCrc32Thunk(VOID* Data, UINTN DataSize, UINT32* Crc32Out) {
  return Gated("CalculateCrc32", [&](State&) {
    if (Data == nullptr || Crc32Out == nullptr || DataSize == 0) return EFI_INVALID_PARAMETER;
    *Crc32Out = Crc32(Data, DataSize);
    return EFI_SUCCESS;
  });
}

VOID EFIAPI CopyMemThunk(VOID* Destination, const VOID* Source, UINTN Length) {
  // CopyMem must behave as if through a temporary buffer: overlap is allowed.
  Logged("CopyMem", [&](State&) {
    if (Length != 0) std::memmove(Destination, Source, Length);
  });
}

VOID EFIAPI SetMemThunk(VOID* Buffer, UINTN Size, UINT8 Value) {
  Logged("SetMem", [&](State&) {
    if (Size != 0) std::memset(Buffer, Value, Size);
  });
}

// --- Slots the model does not provide -----------------------------------

template <typename SlotT>
struct Unsupported;

template <typename ReturnT, typename... ArgsT>
struct Unsupported<ReturnT(EFIAPI*)(ArgsT...)> {
  template <const char* Name>
  static ReturnT EFIAPI Thunk(ArgsT...) {
    Fatal(std::string("boot service ") + Name + " called, which this model does not provide");
  }
};

#define UNSUPPORTED_SLOT(Slot) \
  constexpr char Slot##Name[] = #Slot; \
  constexpr auto Slot##Unsupported = &Unsupported<decltype(EFI_BOOT_SERVICES::Slot)>::Thunk<Slot##Name>;

UNSUPPORTED_SLOT(AllocatePages)
UNSUPPORTED_SLOT(FreePages)
UNSUPPORTED_SLOT(GetMemoryMap)
UNSUPPORTED_SLOT(ReinstallProtocolInterface)
UNSUPPORTED_SLOT(LocateDevicePath)
UNSUPPORTED_SLOT(InstallConfigurationTable)
UNSUPPORTED_SLOT(LoadImage)
UNSUPPORTED_SLOT(StartImage)
UNSUPPORTED_SLOT(Exit)
UNSUPPORTED_SLOT(UnloadImage)
UNSUPPORTED_SLOT(ExitBootServices)
UNSUPPORTED_SLOT(GetNextMonotonicCount)
UNSUPPORTED_SLOT(SetWatchdogTimer)
UNSUPPORTED_SLOT(CreateEventEx)

// Name and kind of every slot, for checking FailCall's arguments.
enum class SlotKind { Status, NoStatus, Unsupported };
struct SlotInfo {
  const char* Name;
  SlotKind Kind;
};
constexpr SlotInfo Slots[] = {
    {"RaiseTPL", SlotKind::NoStatus},
    {"RestoreTPL", SlotKind::NoStatus},
    {"AllocatePages", SlotKind::Unsupported},
    {"FreePages", SlotKind::Unsupported},
    {"GetMemoryMap", SlotKind::Unsupported},
    {"AllocatePool", SlotKind::Status},
    {"FreePool", SlotKind::Status},
    {"CreateEvent", SlotKind::Status},
    {"SetTimer", SlotKind::Status},
    {"WaitForEvent", SlotKind::Status},
    {"SignalEvent", SlotKind::Status},
    {"CloseEvent", SlotKind::Status},
    {"CheckEvent", SlotKind::Status},
    {"InstallProtocolInterface", SlotKind::Status},
    {"ReinstallProtocolInterface", SlotKind::Unsupported},
    {"UninstallProtocolInterface", SlotKind::Status},
    {"HandleProtocol", SlotKind::Status},
    {"RegisterProtocolNotify", SlotKind::Status},
    {"LocateHandle", SlotKind::Status},
    {"LocateDevicePath", SlotKind::Unsupported},
    {"InstallConfigurationTable", SlotKind::Unsupported},
    {"LoadImage", SlotKind::Unsupported},
    {"StartImage", SlotKind::Unsupported},
    {"Exit", SlotKind::Unsupported},
    {"UnloadImage", SlotKind::Unsupported},
    {"ExitBootServices", SlotKind::Unsupported},
    {"GetNextMonotonicCount", SlotKind::Unsupported},
    {"Stall", SlotKind::Status},
    {"SetWatchdogTimer", SlotKind::Unsupported},
    {"ConnectController", SlotKind::Status},
    {"DisconnectController", SlotKind::Status},
    {"OpenProtocol", SlotKind::Status},
    {"CloseProtocol", SlotKind::Status},
    {"OpenProtocolInformation", SlotKind::Status},
    {"ProtocolsPerHandle", SlotKind::Status},
    {"LocateHandleBuffer", SlotKind::Status},
    {"LocateProtocol", SlotKind::Status},
    {"InstallMultipleProtocolInterfaces", SlotKind::Status},
    {"UninstallMultipleProtocolInterfaces", SlotKind::Status},
    {"CalculateCrc32", SlotKind::Status},
    {"CopyMem", SlotKind::NoStatus},
    {"SetMem", SlotKind::NoStatus},
    {"CreateEventEx", SlotKind::Unsupported},
};

}  // namespace

void CheckFaultableSlot(const std::string& Service) {
  for (const SlotInfo& Slot : Slots) {
    if (Service != Slot.Name) continue;
    if (Slot.Kind == SlotKind::NoStatus) Fatal("FailCall: " + Service + " returns no status and cannot fail");
    return;
  }
  Fatal("FailCall: no boot service is called " + Service);
}

size_t State::BeginCall(const char* Service, EFI_STATUS* FaultStatus, bool* Faulted, size_t* DriverCall) {
  bool ByPeer = PeerDepth > 0;
  size_t Count = ++CallCounters[Service];
  size_t DriverCount = ByPeer ? 0 : ++DriverCallCounters[Service];
  if (DriverCall != nullptr) *DriverCall = ByPeer ? 0 : ++DriverCalls;
  *Faulted = false;
  for (auto It = Faults.begin(); It != Faults.end(); ++It) {
    bool Fires = It->DriverOnly ? (!ByPeer && It->AtCall == DriverCount) : It->AtCall == Count;
    if (It->Service == Service && Fires) {
      *Faulted = true;
      *FaultStatus = It->Status;
      Faults.erase(It);
      break;
    }
  }
  Calls.push_back({Service, EFI_SUCCESS, ByPeer, std::move(PendingDetail)});
  PendingDetail.clear();
  return Calls.size() - 1;
}

void State::EndCall(size_t Record, EFI_STATUS Status) {
  // A test may have cleared the log while the call ran (from a callback).
  if (Record < Calls.size()) Calls[Record].Status = Status;
}

void State::FillTables() {
  EFI_BOOT_SERVICES& B = BootServices;
  B.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  B.Hdr.Revision = (2u << 16) | 70u;  // UEFI 2.7
  B.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  B.RaiseTPL = RaiseTplThunk;
  B.RestoreTPL = RestoreTplThunk;
  B.AllocatePages = AllocatePagesUnsupported;
  B.FreePages = FreePagesUnsupported;
  B.GetMemoryMap = GetMemoryMapUnsupported;
  B.AllocatePool = AllocatePoolThunk;
  B.FreePool = FreePoolThunk;
  B.CreateEvent = CreateEventThunk;
  B.SetTimer = SetTimerThunk;
  B.WaitForEvent = WaitForEventThunk;
  B.SignalEvent = SignalEventThunk;
  B.CloseEvent = CloseEventThunk;
  B.CheckEvent = CheckEventThunk;
  B.InstallProtocolInterface = InstallProtocolInterfaceThunk;
  B.ReinstallProtocolInterface = ReinstallProtocolInterfaceUnsupported;
  B.UninstallProtocolInterface = UninstallProtocolInterfaceThunk;
  B.HandleProtocol = HandleProtocolThunk;
  B.Reserved = nullptr;
  B.RegisterProtocolNotify = RegisterProtocolNotifyThunk;
  B.LocateHandle = LocateHandleThunk;
  B.LocateDevicePath = LocateDevicePathUnsupported;
  B.InstallConfigurationTable = InstallConfigurationTableUnsupported;
  B.LoadImage = LoadImageUnsupported;
  B.StartImage = StartImageUnsupported;
  B.Exit = ExitUnsupported;
  B.UnloadImage = UnloadImageUnsupported;
  B.ExitBootServices = ExitBootServicesUnsupported;
  B.GetNextMonotonicCount = GetNextMonotonicCountUnsupported;
  B.Stall = StallThunk;
  B.SetWatchdogTimer = SetWatchdogTimerUnsupported;
  B.ConnectController = ConnectControllerThunk;
  B.DisconnectController = DisconnectControllerThunk;
  B.OpenProtocol = OpenProtocolThunk;
  B.CloseProtocol = CloseProtocolThunk;
  B.OpenProtocolInformation = OpenProtocolInformationThunk;
  B.ProtocolsPerHandle = ProtocolsPerHandleThunk;
  B.LocateHandleBuffer = LocateHandleBufferThunk;
  B.LocateProtocol = LocateProtocolThunk;
  B.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfacesThunk;
  B.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfacesThunk;
  B.CalculateCrc32 = CalculateCrc32Thunk;
  B.CopyMem = CopyMemThunk;
  B.SetMem = SetMemThunk;
  B.CreateEventEx = CreateEventExUnsupported;
  B.Hdr.CRC32 = Crc32(&B, sizeof(B));

  static CHAR16 Vendor[] = u"nvmerec host firmware model";
  EFI_SYSTEM_TABLE& T = SystemTable;
  T.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  T.Hdr.Revision = (2u << 16) | 70u;
  T.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  T.FirmwareVendor = Vendor;
  T.FirmwareRevision = 1;
  // No consoles, runtime services or configuration tables are modelled: a
  // driver that prints or reads variables crashes on the null pointer.
  T.BootServices = &BootServices;
  T.Hdr.CRC32 = Crc32(&T, sizeof(T));
}

}  // namespace host
