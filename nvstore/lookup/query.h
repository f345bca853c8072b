// QueryVariableInfo: size, space left after a reclaim, largest variable that
// still fits, for the store an attribute set selects.
#pragma once
#include "efi_types.h"

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage_size, UINT64 *remaining_storage_size,
                                    UINT64 *maximum_variable_size);
