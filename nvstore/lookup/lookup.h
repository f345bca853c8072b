// Variable lookup across the store list, and GetVariable.
#pragma once
#include "efi_types.h"
#include "store.h"

// Result of a lookup. The read copy is the first copy in store order (what
// GetVariable returns); the write copy is the first copy in a store without
// STORE_FLAG_DEFAULTS (what a write replaces).
struct VariableLookup {
  uint32_t name_size;  // bytes of the read record's stored name, NUL included
  uint8_t *read_record;
  uint8_t *read_tail;
  StoreDescriptor *read_store;
  uint8_t *write_record;  // null when only defaults stores hold the variable
  uint8_t *write_tail;
  StoreDescriptor *write_store;
};

// want_write: fill the write outputs as well. `out` may be null (existence
// only). Every output not found is null.
bool variable_find(const CHAR16 *name, const EFI_GUID *guid, VariableLookup *out, bool want_write);
// The store scan behind variable_find, from store index `start`; `found`
// says the read outputs are already filled (by the name index) and only the
// write copy is still searched. `out` must not be null.
bool variable_find_scan(const CHAR16 *name, const EFI_GUID *guid, VariableLookup *out, bool want_write,
                        UINT32 start, bool found);

EFI_STATUS EFIAPI variable_get_core(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                                    VOID *data);
EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                              VOID *data);
EFI_STATUS store_get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                              VOID *data, StoreDescriptor *store, uint8_t **head);
// True when a defaults store holds a live copy of the variable.
bool variable_in_defaults_store(const CHAR16 *name, const EFI_GUID *guid);
EFI_STATUS variable_get_in_place(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, VOID **data,
                                 UINTN *data_size);

using GetVariableHook = EFI_STATUS(EFIAPI *)(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                             UINTN *data_size, VOID *data);
// Null-terminated, in calling order (nvstore/access/hooks.cpp).
extern const GetVariableHook g_get_variable_hooks[];

// GetVariable over a given hook chain: argument checks, the hooks in order
// (the first answer other than EFI_UNSUPPORTED is returned), then
// variable_get_core. GetVariable is this over g_get_variable_hooks.
EFI_STATUS get_variable_through(const GetVariableHook *hooks, const CHAR16 *name, const EFI_GUID *guid,
                                UINT32 *attributes, UINTN *data_size, VOID *data);
