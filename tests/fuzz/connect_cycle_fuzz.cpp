// Fuzzes a whole connect and disconnect against a platform built from the
// input: the controller's namespaces, which of them fail Identify, what each
// storage service answers, the SATA children's ports, the model number, and
// optionally one boot-service call of the driver's that runs out of
// resources. After the cycle and a clean disconnect, the platform must be as
// it was before the connect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "peers/identify_data.h"
#include "support/platform_fixture.h"

namespace {

using support::Baseline;
using support::Platform;
using support::PlatformConfig;
using support::Service;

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

 private:
  const uint8_t* Data_;
  size_t Size_;
  size_t At_ = 0;
};

Service ServiceMode(uint8_t Byte) {
  static const Service Modes[] = {Service::Absent, Service::Accepting, Service::Refusing};
  return Modes[Byte % 3];
}

const char* const kFaultableServices[] = {"AllocatePool",         "OpenProtocol",
                                          "HandleProtocol",       "OpenProtocolInformation",
                                          "InstallProtocolInterface", "InstallMultipleProtocolInterfaces"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A failed expectation anywhere ends the run as a crash libFuzzer keeps.
  GTEST_FLAG_SET(throw_on_failure, true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Input In(Data, Size);
  PlatformConfig Config;
  // Namespace IDs are distinct, as a controller's are; 0 is not an NSID.
  std::set<UINT32> Seen;
  Config.Namespaces.clear();
  for (uint8_t Count = In.Byte() % 12; Count > 0; --Count) {
    UINT32 Id = 1 + In.Byte() % 64;
    if (Seen.insert(Id).second) Config.Namespaces.push_back(Id);
  }
  uint8_t FailIdentifyMask = In.Byte();
  Config.PassThru = ServiceMode(In.Byte());
  Config.Security = ServiceMode(In.Byte());
  Config.Prerequisite = In.Byte() % 8 != 0;
  for (uint8_t Count = In.Byte() % 8; Count > 0; --Count) Config.SataPorts.push_back(In.Word());
  uint8_t FaultChoice = In.Byte();
  uint8_t FaultOccurrence = In.Byte();

  Platform P(Config);
  for (size_t I = 0; I < Config.Namespaces.size() && I < 8; ++I) {
    if (FailIdentifyMask & (1u << I)) P.Nvme->FailPassThruForNamespace(Config.Namespaces[I], EFI_DEVICE_ERROR);
  }
  peers::IdentifyFields Fields;
  Fields.Oacs = In.Word();
  Fields.Model = In.Rest(40);
  P.Nvme->SetIdentifyData(peers::MakeIdentifyData(Fields));

  Baseline Base = P.TakeBaseline();
  if (FaultChoice < std::size(kFaultableServices) * 16) {
    P.Fw.FailDriverCall(kFaultableServices[FaultChoice % std::size(kFaultableServices)], 1 + FaultOccurrence % 48,
                        EFI_OUT_OF_RESOURCES);
  }
  P.Connect();
  P.ExpectInvariants(Base);
  P.Disconnect();
  P.ExpectInvariants(Base);
  P.Fw.ClearFaults();
  P.Disconnect();
  P.ExpectWithdrawn(Base);
  return 0;
}
