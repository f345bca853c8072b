// Enumeration inside the lookup layer: the per-store step.
#pragma once
#include "lookup/lookup.h"

// The live head record after the previous variable (name, guid) in one store;
// an empty name gives the first one. EFI_NOT_FOUND at the end of the store,
// EFI_INVALID_PARAMETER when the previous variable is not in the store.
EFI_STATUS store_next_name(const CHAR16 *prev_name, const EFI_GUID *guid, StoreDescriptor *store, bool runtime_only,
                           uint8_t **record);
