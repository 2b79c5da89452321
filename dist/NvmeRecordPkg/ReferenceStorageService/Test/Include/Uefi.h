// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
 * Stand-in for EDK2's MdePkg/Include/Uefi.h (see Base.h): what a UEFI_DRIVER
 * includes, the base types and, here in one file, the boot services table
 * and the system table in the UEFI standard's slot order, so that every
 * offset is the firmware's. The slots a storage service uses are typed as
 * the standard gives them, under EDK2's type names; the others are plain
 * pointers (same size), which the code compiled against this stand-in must
 * not call. The offsets are checked below.
 */
#ifndef __PI_UEFI_H__
#define __PI_UEFI_H__

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiMultiPhase.h>

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;

#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020

typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(IN VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(IN OUT EFI_HANDLE *Handle, IN EFI_GUID *Protocol,
                                                           IN EFI_INTERFACE_TYPE InterfaceType, IN VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol,
                                                             IN VOID *OldInterface, IN VOID *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol,
                                                             IN VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol,
                                              OUT VOID **Interface OPTIONAL, IN EFI_HANDLE AgentHandle,
                                              IN EFI_HANDLE ControllerHandle, IN UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN EFI_HANDLE AgentHandle,
                                               IN EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL,
                                                OUT VOID **Interface);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  VOID *RaiseTPL;
  VOID *RestoreTPL;
  VOID *AllocatePages;
  VOID *FreePages;
  VOID *GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  VOID *CreateEvent;
  VOID *SetTimer;
  VOID *WaitForEvent;
  VOID *SignalEvent;
  VOID *CloseEvent;
  VOID *CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  VOID *LocateHandle;
  VOID *LocateDevicePath;
  VOID *InstallConfigurationTable;
  VOID *LoadImage;
  VOID *StartImage;
  VOID *Exit;
  VOID *UnloadImage;
  VOID *ExitBootServices;
  VOID *GetNextMonotonicCount;
  VOID *Stall;
  VOID *SetWatchdogTimer;
  VOID *ConnectController;
  VOID *DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  VOID *OpenProtocolInformation;
  VOID *ProtocolsPerHandle;
  VOID *LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID *InstallMultipleProtocolInterfaces;
  VOID *UninstallMultipleProtocolInterfaces;
  VOID *CalculateCrc32;
  VOID *CopyMem;
  VOID *SetMem;
  VOID *CreateEventEx;
} EFI_BOOT_SERVICES;

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  VOID *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  VOID *ConfigurationTable;
} EFI_SYSTEM_TABLE;

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/* The slot offsets of the UEFI standard's tables on X64. */
#if defined(__cplusplus)
#define UEFI_STANDIN_ASSERT(Cond, Name) static_assert(Cond, #Name)
#else
#define UEFI_STANDIN_ASSERT(Cond, Name) _Static_assert(Cond, #Name)
#endif
UEFI_STANDIN_ASSERT(sizeof(EFI_TABLE_HEADER) == 24, table_header);
UEFI_STANDIN_ASSERT(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64, allocate_pool);
UEFI_STANDIN_ASSERT(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128, install);
UEFI_STANDIN_ASSERT(__builtin_offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 144, uninstall);
UEFI_STANDIN_ASSERT(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152, handle_protocol);
UEFI_STANDIN_ASSERT(__builtin_offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280, open_protocol);
UEFI_STANDIN_ASSERT(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320, locate_protocol);
UEFI_STANDIN_ASSERT(sizeof(EFI_BOOT_SERVICES) == 376, boot_services_size);
UEFI_STANDIN_ASSERT(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 96, system_table_boot_services);
UEFI_STANDIN_ASSERT(sizeof(EFI_SYSTEM_TABLE) == 120, system_table_size);

#endif
