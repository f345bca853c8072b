// Authentication step of every SetVariable write.
#pragma once
#include "efi_types.h"
#include "update/writer.h"

// Checks a write against the authentication rules of the variable. On
// EFI_SUCCESS, attributes, data, size and state describe what the core stores;
// EFI_ALREADY_STARTED means there is nothing to store. Any error: nothing may
// be written, and the state must be discarded.
EFI_STATUS auth_authenticate_write(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, const VOID **data,
                                   UINT64 *data_size, const VOID *current_data, UINT64 current_size,
                                   AuthState *state);

// Frees what the last successful authentication left for the core to store
// (the merged payload of an append); the core calls it after the write.
void auth_release();
