// SPDX-License-Identifier: BSD-2-Clause-Patent
// The kit's reference storage services (C, dist/NvmeRecordPkg/
// ReferenceStorageService), compiled for the host against the MdePkg
// stand-ins, loaded through their entry points into the host firmware model
// beside the real driver. On each service path they must take every record
// with their own claim marker on its child, give each back on the
// disconnect and leave the platform exactly as before, cycle after cycle;
// called directly, they must refuse every record that breaks the contract
// without installing anything, and survive failing boot services.
#include <cstring>
#include <string>
#include <vector>

#include "support/platform_fixture.h"

extern "C" {
EFI_STATUS EFIAPI ReferencePassThruServiceEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI ReferenceSecurityServiceEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
}

namespace {

using support::Baseline;
using support::Platform;
using support::PlatformConfig;
using support::Service;

enum class Reference { PassThru, Security, Both };

// Loads the reference services a case asks for; returns false if an entry
// point failed.
bool LoadReference(Platform& P, Reference Which) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Which != Reference::Security) {
    P.Fw.LoadImage(ReferencePassThruServiceEntry, &Status);
    if (EFI_ERROR(Status)) return false;
  }
  if (Which != Reference::PassThru) {
    P.Fw.LoadImage(ReferenceSecurityServiceEntry, &Status);
    if (EFI_ERROR(Status)) return false;
  }
  return true;
}

STORAGE_DEVICE_SERVICE_PROTOCOL* ServiceInterface(const Platform& P, const EFI_GUID& Guid) {
  std::vector<EFI_HANDLE> Handles = P.Fw.HandlesWith(Guid);
  return Handles.size() == 1 ? static_cast<STORAGE_DEVICE_SERVICE_PROTOCOL*>(P.Fw.InterfaceOf(Handles[0], Guid))
                             : nullptr;
}

struct PathCase {
  const char* Label;
  Reference Which;
  std::vector<UINT16> SataPorts;
  const EFI_GUID* Claim;     // the marker every record must carry
  const EFI_GUID* NotClaim;  // the marker none may carry
  bool SecurityInterface;    // whether the records carry StorageSecurity
};
void PrintTo(const PathCase& Case, std::ostream* Out) { *Out << Case.Label; }

class ReferencePaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(ReferencePaths, TakeEveryRecordAndGiveEachBack) {
  const PathCase& Case = GetParam();
  PlatformConfig Config{.Namespaces = {1, 2, 3},
                        .PassThru = Service::Absent,
                        .Security = Service::Absent,
                        .SataPorts = Case.SataPorts,
                        .ReuseHandles = true};
  Platform P(Config);
  ASSERT_TRUE(LoadReference(P, Case.Which));
  Baseline Base = P.TakeBaseline();
  for (int Cycle = 1; Cycle <= 3 && !HasFailure(); ++Cycle) {
    SCOPED_TRACE("cycle " + std::to_string(Cycle));
    ASSERT_EQ(P.Connect(), EFI_SUCCESS);
    std::vector<EFI_HANDLE> Records = P.RecordHandles();
    EXPECT_EQ(Records.size(), 3u);
    for (EFI_HANDLE Child : Records) {
      NVME_DEVICE_RECORD* Record = P.RecordOn(Child);
      SCOPED_TRACE("namespace " + std::to_string(UINT32{Record->NamespaceId}));
      EXPECT_TRUE(P.Fw.HasProtocol(Child, DEVICE_RECORD_READY_PROTOCOL_GUID));
      EXPECT_TRUE(P.Fw.HasProtocol(Child, *Case.Claim));
      EXPECT_FALSE(P.Fw.HasProtocol(Child, *Case.NotClaim));
      EXPECT_EQ(support::Packed(Record->StorageSecurity) != nullptr, Case.SecurityInterface);
      // The marker's interface is memory the service owns while it holds the record.
      EXPECT_NE(P.Fw.PoolSizeOf(P.Fw.InterfaceOf(Child, *Case.Claim)), 0u);
    }
    ASSERT_EQ(P.Disconnect(), EFI_SUCCESS);
    // No record, marker, tag, handle or byte of pool left: the service let
    // go of everything, and freed what it kept for each record.
    P.ExpectWithdrawn(Base);
    P.Fw.CheckFreedPool();
  }
}

INSTANTIATE_TEST_SUITE_P(ServicePaths, ReferencePaths,
                         ::testing::Values(PathCase{"PassThruService",
                                                    Reference::PassThru,
                                                    {},
                                                    &PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID,
                                                    &SECURITY_SERVICE_CLAIM_PROTOCOL_GUID,
                                                    false},
                                           PathCase{"SecurityService",
                                                    Reference::Security,
                                                    {0x1, 0x2, 0x4},
                                                    &SECURITY_SERVICE_CLAIM_PROTOCOL_GUID,
                                                    &PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID,
                                                    true},
                                           // The pass-thru service is asked first and takes them all.
                                           PathCase{"BothPassThruFirst",
                                                    Reference::Both,
                                                    {0x1, 0x2, 0x4},
                                                    &PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID,
                                                    &SECURITY_SERVICE_CLAIM_PROTOCOL_GUID,
                                                    false}),
                         [](const auto& Info) { return std::string(Info.param.Label); });

// Direct calls on records the driver published and a stand-in security
// service holds: each case bends one thing the reference service checks,
// calls RegisterDevice, and puts the record back as it was.
class DirectCalls : public ::testing::Test {
 protected:
  DirectCalls()
      : P(PlatformConfig{.Namespaces = {1, 2},
                         .PassThru = Service::Absent,
                         .Security = Service::Accepting,
                         .SataPorts = {0x1, 0x2}}) {}

  void SetUp() override {
    ASSERT_EQ(P.Connect(), EFI_SUCCESS);
    ASSERT_EQ(P.RecordHandles().size(), 2u);
    ASSERT_TRUE(LoadReference(P, Reference::Both));
    PassThru = ServiceInterface(P, PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID);
    Security = ServiceInterface(P, SECURITY_DEVICE_SERVICE_PROTOCOL_GUID);
    // The stand-in's service and the reference one: find the reference by elimination.
    for (EFI_HANDLE H : P.Fw.HandlesWith(SECURITY_DEVICE_SERVICE_PROTOCOL_GUID)) {
      auto* I =
          static_cast<STORAGE_DEVICE_SERVICE_PROTOCOL*>(P.Fw.InterfaceOf(H, SECURITY_DEVICE_SERVICE_PROTOCOL_GUID));
      if (I != P.SecurityService->Interface()) Security = I;
    }
    ASSERT_NE(PassThru, nullptr);
    ASSERT_NE(Security, nullptr);
  }

  Platform P;
  STORAGE_DEVICE_SERVICE_PROTOCOL* PassThru = nullptr;
  STORAGE_DEVICE_SERVICE_PROTOCOL* Security = nullptr;
};

struct Bend {
  const char* Label;
  bool ToSecurity;  // which reference service is called
  UINTN Kind;
  // Bends the record in place (nullptr: a sound record); returns what to
  // pass, which may be another record.
  NVME_DEVICE_RECORD* (*Apply)(NVME_DEVICE_RECORD* Record, NVME_DEVICE_RECORD* Other, NVME_DEVICE_RECORD* Copy);
  EFI_STATUS Expected;
};

TEST_F(DirectCalls, RefuseWhatBreaksTheContractAndInstallNothing) {
  static const Bend kBends[] = {
      {"kind 1", false, 1, nullptr, EFI_INVALID_PARAMETER},
      {"signature", false, 2,
       [](NVME_DEVICE_RECORD* R, NVME_DEVICE_RECORD*, NVME_DEVICE_RECORD*) {
         R->Signature[3] = 'W';
         return R;
       },
       EFI_INVALID_PARAMETER},
      {"not initialized", false, 2,
       [](NVME_DEVICE_RECORD* R, NVME_DEVICE_RECORD*, NVME_DEVICE_RECORD*) {
         R->Initialized = 0;
         return R;
       },
       EFI_INVALID_PARAMETER},
      {"ChildHandle names the other record's child", false, 2,
       [](NVME_DEVICE_RECORD* R, NVME_DEVICE_RECORD* Other, NVME_DEVICE_RECORD*) {
         R->ChildHandle = EFI_HANDLE{Other->ChildHandle};
         return R;
       },
       EFI_INVALID_PARAMETER},
      {"a copy, not the installed record", false, 2,
       [](NVME_DEVICE_RECORD*, NVME_DEVICE_RECORD*, NVME_DEVICE_RECORD* Copy) { return Copy; }, EFI_INVALID_PARAMETER},
      {"security service, no StorageSecurity", true, 2,
       [](NVME_DEVICE_RECORD* R, NVME_DEVICE_RECORD*, NVME_DEVICE_RECORD*) {
         R->StorageSecurity = nullptr;
         return R;
       },
       EFI_UNSUPPORTED},
  };
  std::vector<NVME_DEVICE_RECORD*> Records = P.Records();
  for (const Bend& B : kBends) {
    SCOPED_TRACE(B.Label);
    NVME_DEVICE_RECORD* Record = Records[0];
    NVME_DEVICE_RECORD Saved;
    std::memcpy(&Saved, Record, sizeof(Saved));
    NVME_DEVICE_RECORD Copy;
    std::memcpy(&Copy, Record, sizeof(Copy));
    NVME_DEVICE_RECORD* Passed = B.Apply != nullptr ? B.Apply(Record, Records[1], &Copy) : Record;
    Baseline Before = P.TakeBaseline();
    size_t Installs = P.Fw.InstallCount(PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID) +
                      P.Fw.InstallCount(SECURITY_SERVICE_CLAIM_PROTOCOL_GUID);
    STORAGE_DEVICE_SERVICE_PROTOCOL* S = B.ToSecurity ? Security : PassThru;
    EXPECT_EQ(S->RegisterDevice(Passed, B.Kind), B.Expected);
    std::memcpy(Record, &Saved, sizeof(Saved));
    EXPECT_EQ(P.Fw.InstallCount(PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID) +
                  P.Fw.InstallCount(SECURITY_SERVICE_CLAIM_PROTOCOL_GUID),
              Installs);
    EXPECT_EQ(P.Fw.PoolBytesOutstanding(), Before.PoolBytes);
    // A refused record is not held: giving it back is refused too.
    EXPECT_EQ(S->UnregisterDevice(Record, 2), EFI_NOT_FOUND);
  }
}

TEST_F(DirectCalls, HoldOnceGiveBackOnce) {
  NVME_DEVICE_RECORD* Record = P.Records()[0];
  EFI_HANDLE Child = Record->ChildHandle;
  Baseline Before = P.TakeBaseline();
  ASSERT_EQ(PassThru->RegisterDevice(Record, 2), EFI_SUCCESS);
  EXPECT_TRUE(P.Fw.HasProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID));
  // Twice the same record: refused, and still one marker.
  EXPECT_EQ(PassThru->RegisterDevice(Record, 2), EFI_ALREADY_STARTED);
  EXPECT_EQ(P.Fw.InstallCount(PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID), 1u);
  // Given back with the wrong Kind: refused, still held.
  EXPECT_EQ(PassThru->UnregisterDevice(Record, 1), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(P.Fw.HasProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID));
  ASSERT_EQ(PassThru->UnregisterDevice(Record, 2), EFI_SUCCESS);
  EXPECT_FALSE(P.Fw.HasProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID));
  EXPECT_EQ(P.Fw.PoolBytesOutstanding(), Before.PoolBytes);
  // Forgotten: a second give-back finds nothing, and it can be taken afresh.
  EXPECT_EQ(PassThru->UnregisterDevice(Record, 2), EFI_NOT_FOUND);
  EXPECT_EQ(PassThru->RegisterDevice(Record, 2), EFI_SUCCESS);
  EXPECT_EQ(PassThru->UnregisterDevice(Record, 2), EFI_SUCCESS);
  P.Fw.CheckFreedPool();
}

struct Fault {
  const char* Label;
  const char* Call;  // the boot service that fails
  bool OnUnregister;
};

TEST_F(DirectCalls, FailingBootServicesLeaveNoHalfState) {
  static const Fault kFaults[] = {
      {"no pool for the entry", "AllocatePool", false},
      {"the marker will not go on", "InstallProtocolInterface", false},
      {"the marker will not come off", "UninstallProtocolInterface", true},
  };
  for (const Fault& F : kFaults) {
    SCOPED_TRACE(F.Label);
    NVME_DEVICE_RECORD* Record = P.Records()[F.OnUnregister ? 1 : 0];
    EFI_HANDLE Child = Record->ChildHandle;
    Baseline Before = P.TakeBaseline();
    if (!F.OnUnregister) {
      P.Fw.FailCall(F.Call, 1, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(PassThru->RegisterDevice(Record, 2), EFI_OUT_OF_RESOURCES);
      P.Fw.ClearFaults();
      EXPECT_FALSE(P.Fw.HasProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID));
      EXPECT_EQ(P.Fw.PoolBytesOutstanding(), Before.PoolBytes);
      EXPECT_EQ(PassThru->UnregisterDevice(Record, 2), EFI_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(PassThru->RegisterDevice(Record, 2), EFI_SUCCESS);
    P.Fw.FailCall(F.Call, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(PassThru->UnregisterDevice(Record, 2), EFI_DEVICE_ERROR);
    P.Fw.ClearFaults();
    // The record is forgotten all the same (the driver frees it next), and
    // the marker left behind still points at live memory.
    EXPECT_EQ(PassThru->UnregisterDevice(Record, 2), EFI_NOT_FOUND);
    ASSERT_TRUE(P.Fw.HasProtocol(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID));
    EXPECT_NE(P.Fw.PoolSizeOf(P.Fw.InterfaceOf(Child, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID)), 0u);
  }
}

}  // namespace
