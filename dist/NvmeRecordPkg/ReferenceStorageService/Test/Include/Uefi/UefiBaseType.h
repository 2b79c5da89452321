// SPDX-License-Identifier: BSD-2-Clause-Patent
/*
 * Stand-in for EDK2's MdePkg/Include/Uefi/UefiBaseType.h (see ../Base.h):
 * the same include guard, and the UEFI names on top of the base types:
 * the handle, event and status types and the status codes.
 */
#ifndef __UEFI_BASETYPE_H__
#define __UEFI_BASETYPE_H__

#include <Base.h>

typedef GUID EFI_GUID;
typedef RETURN_STATUS EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;

#define EFI_SUCCESS RETURN_SUCCESS
#define EFI_INVALID_PARAMETER RETURN_INVALID_PARAMETER
#define EFI_UNSUPPORTED RETURN_UNSUPPORTED
#define EFI_OUT_OF_RESOURCES RETURN_OUT_OF_RESOURCES
#define EFI_NOT_FOUND RETURN_NOT_FOUND
#define EFI_ACCESS_DENIED RETURN_ACCESS_DENIED
#define EFI_ALREADY_STARTED RETURN_ALREADY_STARTED
#define EFI_ERROR(StatusCode) RETURN_ERROR(StatusCode)

#endif
