// Variable lookup across the store list, and GetVariable.
#pragma once
#include "efi_types.h"
#include "store.h"

struct VariableLookup {
  uint32_t name_size;
  uint8_t *read_record;
  uint8_t *read_tail;
  StoreDescriptor *read_store;
  uint8_t *write_record;  // null when only defaults stores hold the variable
  uint8_t *write_tail;
  StoreDescriptor *write_store;
};

// want_write: fill the write outputs as well.
bool variable_find(const CHAR16 *name, const EFI_GUID *guid, VariableLookup *out, bool want_write);

EFI_STATUS EFIAPI variable_get_core(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                                    VOID *data);
EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                              VOID *data);
EFI_STATUS store_get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                              VOID *data, StoreDescriptor *store, uint8_t **head);
EFI_STATUS variable_get_in_place(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, VOID **data,
                                 UINTN *data_size);

using GetVariableHook = EFI_STATUS(EFIAPI *)(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                             UINTN *data_size, VOID *data);
// Null-terminated, in calling order.
extern const GetVariableHook g_get_variable_hooks[];
