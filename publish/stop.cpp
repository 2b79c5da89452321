// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stop: withdraws the records the firmware names, or gives the controller up
// once it has no children left.
#include "publish/publish.h"
#include "publish/withdraw.h"

namespace {

EFI_STATUS GiveUpController(EFI_HANDLE ControllerHandle);

}  // namespace

// Withdraws the named children's records, or with no children gives the
// controller up, at TPL_CALLBACK (CallbackTplScope). Returns
// EFI_DEVICE_ERROR for a controller the driver does not manage, for a handle
// in ChildHandleBuffer that carries no record of the driver's for it (the
// rest are left as they are), and when a record could not be withdrawn. A
// call naming some children leaves the driver managing the controller and its
// other records.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* /*This*/, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE* ChildHandleBuffer) {
  CallbackTplScope AtCallback;
  if (EFI_ERROR(TestProtocol(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, ControllerHandle))) {
    return EFI_DEVICE_ERROR;
  }
  if (NumberOfChildren == 0) {
    return GiveUpController(ControllerHandle);
  }
  CONTROLLER_CALL Call;  // cleared as Start's publication is
  ZeroFill(&Call, sizeof(Call));
  Call.ControllerHandle = ControllerHandle;
  CallInProgress OnTheList(Call);
  return WithdrawChildren(ControllerHandle, ChildHandleBuffer, NumberOfChildren, Call, true);
}

namespace {

// Gives back the pass-thru protocol and tells every call on the controller.
// Only when no record is a child of the controller: the firmware calls Stop
// with no children once the children it knew of are stopped, but a callout
// during their Stop may have connected the controller again, and the
// controller stays bound to that binding's records.
EFI_STATUS GiveUpController(EFI_HANDLE ControllerHandle) {
  if (!NoChildrenLeft(ControllerHandle)) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS Status = CloseForDriver(ControllerHandle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, ControllerHandle);
  if (!EFI_ERROR(Status)) {
    NoteControllerStopped(ControllerHandle);
  }
  return Status;
}

}  // namespace
