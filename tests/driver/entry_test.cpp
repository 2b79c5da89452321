// SPDX-License-Identifier: BSD-2-Clause-Patent
// The image entry point: the binding lands on the image handle.
#include <gtest/gtest.h>

#include "support/driver_globals.h"
#include "firmware.h"

namespace {

class EntryTest : public ::testing::Test {
 protected:
  EntryTest() { ResetDriverGlobals(); }
  host::Firmware Fw;
};

TEST_F(EntryTest, InstallsTheBindingOnTheImageHandle) {
  EFI_STATUS Status = EFI_NOT_READY;
  EFI_HANDLE Image = Fw.LoadImage(DriverEntry, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Fw.HandleCount(), 1u);  // no handle besides the image's
  EXPECT_EQ(Fw.InterfaceOf(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID), &DriverBindingInstance);
  EXPECT_EQ(DriverBindingInstance.ImageHandle, Image);
  EXPECT_EQ(DriverBindingInstance.DriverBindingHandle, Image);
  EXPECT_EQ(DriverBindingInstance.Version, 1u);
  EXPECT_EQ(DriverSystemTable, Fw.SystemTable());
  EXPECT_EQ(DriverBootServices, Fw.BootServices());
  // Nothing else is left behind for the platform: one binding, no pool
  // held, the TPL as it was.
  EXPECT_EQ(Fw.InstallCount(EFI_DRIVER_BINDING_PROTOCOL_GUID), 1u);
  EXPECT_EQ(Fw.PoolBlocksOutstanding(), 0u);
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
}

TEST_F(EntryTest, ReturnsTheInstallFailure) {
  const EFI_STATUS Failures[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};
  for (EFI_STATUS Failure : Failures) {
    SCOPED_TRACE(Failure);
    Fw.FailCall("InstallMultipleProtocolInterfaces", 1, Failure);
    EFI_STATUS Status = EFI_SUCCESS;
    EFI_HANDLE Image = Fw.LoadImage(DriverEntry, &Status);
    EXPECT_EQ(Status, Failure);
    EXPECT_EQ(Fw.InterfaceOf(Image, EFI_DRIVER_BINDING_PROTOCOL_GUID), nullptr);
    EXPECT_TRUE(Fw.HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID).empty());
  }
}

}  // namespace
