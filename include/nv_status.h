// Status values of this system's own.
#pragma once
#include "efi_types.h"

constexpr EFI_STATUS STATUS_REWRITE_IN_PLACE = 0x4000000000000001ULL;
constexpr EFI_STATUS STATUS_PASSWORD_ACCEPTED = 0x800000000000005FULL;
constexpr EFI_STATUS STATUS_STORE_RECREATED = 3;  // load / store_resync: re-created empty
constexpr EFI_STATUS STATUS_COPY_TAKEN_OVER = 5;  // load: the copy was taken over

// Status-code reports.
constexpr UINT32 SC_TYPE_ERROR_MAJOR = 0x80000002;
constexpr UINT32 SC_TYPE_PROGRESS = 0x00000001;
constexpr UINT32 SC_VALUE_FLASH_FAILURE = 0x00051008;
constexpr UINT32 SC_VALUE_REWRITE_START = 0x03108001;
// SMM driver, invalid buffer: a hand-off record naming memory inside SMRAM.
constexpr UINT32 SC_VALUE_MAILBOX_REFUSED = 0x03070004;
