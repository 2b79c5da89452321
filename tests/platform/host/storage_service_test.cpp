// SPDX-License-Identifier: BSD-2-Clause-Patent
// The storage-service stand-in's Unload, which the driver's tests rely on: an
// uninstalled service is gone from the handle database, the interface it
// handed out is poison, its claim markers stay, and a later Install is a
// fresh interface on a new handle.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "firmware/firmware.h"
#include "peers/storage_service.h"
#include "record/device_record.h"

namespace {

class StorageServiceTest : public ::testing::Test {
 protected:
  host::Firmware Fw;
  EFI_BOOT_SERVICES* BS = Fw.BootServices();
  std::unique_ptr<peers::StorageService> Service =
      std::make_unique<peers::StorageService>(BS, peers::ServiceKind::PassThru);
  // Stand-ins for the interfaces a record points to; never called here.
  EFI_PCI_IO_PROTOCOL* PciIo = reinterpret_cast<EFI_PCI_IO_PROTOCOL*>(&Fw);
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru = reinterpret_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*>(&Fw);
  UINT8 ControllerTag = 0;
  EFI_HANDLE Controller = Fw.CreateHandle(EFI_PCI_IO_PROTOCOL_GUID, &ControllerTag);

  // A record as the driver publishes one: installed on its own child handle.
  NVME_DEVICE_RECORD* Publish(NVME_DEVICE_RECORD& Record, UINT32 NamespaceId) {
    std::memset(&Record, 0, sizeof(Record));
    std::memcpy(Record.Signature, NVME_DEVICE_RECORD_SIGNATURE, sizeof(Record.Signature));
    Record.PciIo = PciIo;
    Record.NvmePassThru = PassThru;
    Record.NamespaceId = NamespaceId;
    Record.Initialized = 1;
    Record.ControllerHandle = Controller;
    Record.ChildHandle = Fw.CreateHandle(NVME_DEVICE_RECORD_PROTOCOL_GUID, &Record);
    return &Record;
  }
  STORAGE_DEVICE_SERVICE_PROTOCOL* Located() {
    void* Interface = nullptr;
    EFI_STATUS Status = BS->LocateProtocol(&PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID, nullptr, &Interface);
    return EFI_ERROR(Status) ? nullptr : static_cast<STORAGE_DEVICE_SERVICE_PROTOCOL*>(Interface);
  }
};

TEST_F(StorageServiceTest, UninstallTakesTheServiceAwayAndLeavesItsClaimMarkers) {
  EFI_HANDLE Handle = Service->Install();
  ASSERT_EQ(Located(), Service->Interface());
  NVME_DEVICE_RECORD Record;
  ASSERT_EQ(Located()->RegisterDevice(Publish(Record, 1), NVME_DEVICE_RECORD_KIND), EFI_SUCCESS);
  ASSERT_TRUE(Service->Holds(&Record));

  size_t DriverCalls = Fw.DriverCallsSoFar();
  EXPECT_EQ(Service->Uninstall(), EFI_SUCCESS);
  EXPECT_EQ(Fw.DriverCallsSoFar(), DriverCalls) << "the uninstall is the service's own call";
  ASSERT_FALSE(Fw.Calls().empty());
  EXPECT_EQ(Fw.Calls().back().Service, "UninstallProtocolInterface");
  EXPECT_TRUE(Fw.Calls().back().ByPeer);
  EXPECT_EQ(Located(), nullptr);
  EXPECT_FALSE(Fw.HandleExists(Handle));
  EXPECT_TRUE(Service->Held().empty());
  EXPECT_TRUE(Fw.HasProtocol(Record.ChildHandle, PASS_THRU_SERVICE_CLAIM_PROTOCOL_GUID));
  EXPECT_TRUE(Service->Violations().empty());
}

using StorageServiceDeathTest = StorageServiceTest;

// The driver that kept the interface pointer calls into poison, whichever
// slot it uses, also once the service is installed again.
TEST_F(StorageServiceDeathTest, CallThroughTheUninstalledInterfaceAborts) {
  EFI_HANDLE OldHandle = Service->Install();
  STORAGE_DEVICE_SERVICE_PROTOCOL* Old = Located();
  ASSERT_NE(Old, nullptr);
  NVME_DEVICE_RECORD Taken, Later;
  ASSERT_EQ(Old->RegisterDevice(Publish(Taken, 1), NVME_DEVICE_RECORD_KIND), EFI_SUCCESS);
  ASSERT_EQ(Service->Uninstall(), EFI_SUCCESS);
  EXPECT_DEATH(Old->RegisterDevice(Publish(Later, 2), NVME_DEVICE_RECORD_KIND),
               "pass-thru service: RegisterDevice called through an uninstalled service interface");
  EXPECT_DEATH(Old->UnregisterDevice(&Taken, NVME_DEVICE_RECORD_KIND),
               "pass-thru service: UnregisterDevice called through an uninstalled service interface");

  // Installed again: a fresh interface on a new handle takes records; the
  // old pointer is still poison.
  EFI_HANDLE NewHandle = Service->Install();
  EXPECT_NE(Fw.HandleGeneration(NewHandle), 0u);
  EXPECT_FALSE(Fw.HandleExists(OldHandle));
  STORAGE_DEVICE_SERVICE_PROTOCOL* Fresh = Located();
  ASSERT_NE(Fresh, nullptr);
  EXPECT_NE(Fresh, Old);
  EXPECT_EQ(Fresh, Service->Interface());
  EXPECT_EQ(Fresh->RegisterDevice(Publish(Later, 2), NVME_DEVICE_RECORD_KIND), EFI_SUCCESS);
  EXPECT_EQ(Service->RegisterCalls(), 2u);
  EXPECT_EQ(Fresh->UnregisterDevice(&Later, NVME_DEVICE_RECORD_KIND), EFI_SUCCESS);
  EXPECT_DEATH(Old->UnregisterDevice(&Later, NVME_DEVICE_RECORD_KIND), "through an uninstalled service interface");
  EXPECT_TRUE(Service->Violations().empty());
}

// An uninstall the firmware refuses (an agent holds the service protocol
// EXCLUSIVE) leaves the service installed and its interface working.
TEST_F(StorageServiceTest, RefusedUninstallLeavesTheServiceWorking) {
  EFI_HANDLE Handle = Service->Install();
  UINT8 AgentTag = 0;
  EFI_HANDLE Agent = Fw.CreateHandle(EFI_LOADED_IMAGE_PROTOCOL_GUID, &AgentTag);
  void* Interface = nullptr;
  ASSERT_EQ(BS->OpenProtocol(Handle, &PASS_THRU_DEVICE_SERVICE_PROTOCOL_GUID, &Interface, Agent, nullptr,
                             EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  EXPECT_EQ(Service->Uninstall(), EFI_ACCESS_DENIED);
  EXPECT_EQ(Located(), Interface);
  EXPECT_EQ(Service->Interface(), Interface);
  NVME_DEVICE_RECORD Record;
  EXPECT_EQ(Located()->RegisterDevice(Publish(Record, 1), NVME_DEVICE_RECORD_KIND), EFI_SUCCESS);
  EXPECT_TRUE(Service->Holds(&Record));
}

TEST_F(StorageServiceDeathTest, OneLiveServicePerKindAndNoUninstallBeforeInstall) {
  EXPECT_DEATH(Service->Uninstall(), "Uninstall of a service that is not installed");
  Service->Install();
  ASSERT_EQ(Service->Uninstall(), EFI_SUCCESS);
  EXPECT_DEATH(peers::StorageService(BS, peers::ServiceKind::PassThru), "a second live service of one kind");
  peers::StorageService Security(BS, peers::ServiceKind::Security);  // the other kind may live beside it
  Service.reset();
  peers::StorageService Again(BS, peers::ServiceKind::PassThru);
  EXPECT_EQ(Again.Interface()->RegisterDevice(nullptr, NVME_DEVICE_RECORD_KIND), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Again.RegisterCalls(), 1u);
}

}  // namespace
