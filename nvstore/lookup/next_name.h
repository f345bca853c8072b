// Enumeration of variable names: GetNextVariableName over the store list, and
// the per-store steps it is built from.
#pragma once
#include "efi_types.h"
#include "store.h"

// Published front end, standard UEFI signature.
EFI_STATUS EFIAPI GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid);

// The live head record after the previous variable (name, guid) in one store;
// an empty name gives the first one. EFI_NOT_FOUND at the end of the store,
// EFI_INVALID_PARAMETER when the previous variable is not in the store.
EFI_STATUS store_next_name(const CHAR16 *prev_name, const EFI_GUID *guid, StoreDescriptor *store, bool runtime_only,
                           uint8_t **record);

// Reports the name (as UCS-2) and GUID of a head record; sets the store's
// enumeration cursor to the record reported.
EFI_STATUS store_copy_name(uint8_t *record, CHAR16 *name, UINTN *name_size, EFI_GUID *guid, StoreDescriptor *store,
                           bool runtime_only);

// Enumeration within one store only: no runtime filter, no store-list cursor.
EFI_STATUS store_get_next_name(UINTN *name_size, CHAR16 *name, EFI_GUID *guid, StoreDescriptor *store);
