// The communication-buffer SMI handler: the non-SMM side's way to the
// variable services. Requests lie outside SMRAM and may change while the
// handler runs: every field is read from a copy in SMRAM, and only results
// are written back. The status of a command replaces its code in the first
// 8 bytes of the request.
#pragma once
#include "efi_types.h"

// Always EFI_SUCCESS. A buffer that the buffer validation protocol refuses,
// or that holds fewer than 8 bytes from its first 8-byte boundary, is not
// touched.
EFI_STATUS EFIAPI comm_dispatch(EFI_HANDLE dispatch, const VOID *context, VOID *message, UINTN *message_size);
