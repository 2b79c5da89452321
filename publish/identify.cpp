// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "publish/publish.h"

EFI_STATUS IdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru, UINT32 NamespaceId, VOID* Buffer) {
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet;
  EFI_NVM_EXPRESS_COMMAND Command;
  EFI_NVM_EXPRESS_COMPLETION Completion;
  ZeroFill(&Packet, sizeof(Packet));
  ZeroFill(&Command, sizeof(Command));
  ZeroFill(&Completion, sizeof(Completion));

  Command.Cdw0 = NvmeCommandDword0(NVME_ADMIN_IDENTIFY_OPCODE, 0);
  Command.Flags = CDW10_VALID;
  // Identify Controller ignores NSID, but the namespace's own ID is sent so
  // the command is addressed the way the record will be.
  Command.Nsid = NamespaceId;
  Command.Cdw10 = NVME_IDENTIFY_CNS_CONTROLLER;

  // The clear left the packet without metadata (null buffer, length 0) and
  // addressed to the admin queue.
  static_assert(NVME_ADMIN_QUEUE == 0);
  Packet.CommandTimeout = NVME_IDENTIFY_TIMEOUT_100NS;
  Packet.TransferBuffer = Buffer;
  Packet.TransferLength = NVME_IDENTIFY_DATA_SIZE;
  Packet.NvmeCmd = &Command;
  Packet.NvmeCompletion = &Completion;

  // Blocking call (no event); its status is the only verdict, the completion
  // entry is not examined.
  return PassThru->PassThru(PassThru, NamespaceId, &Packet, nullptr);
}
