// Record-level operations on NVAR records and store walks.
#pragma once
#include "efi_types.h"
#include "nvar.h"
#include "store.h"

// --- records ---
bool nvar_is_valid(const uint8_t *rec, const StoreDescriptor *store);
uint8_t nvar_checksum(const uint8_t *rec);
uint8_t *nvar_chain_tail(uint8_t *rec, const StoreDescriptor *store);
// Follows the chain to its tail; name_size is the head's stored name size.
uint8_t *nvar_data(uint8_t *rec, uint32_t name_size, const StoreDescriptor *store, uint32_t *data_size);
EFI_STATUS nvar_attributes(const uint8_t *head, const StoreDescriptor *store, UINT32 *attributes);
bool nvar_matches(const uint8_t *rec, const CHAR16 *name, const EFI_GUID *guid, const StoreDescriptor *store,
                  uint32_t *name_size);
bool nvar_same_variable(const uint8_t *a, const StoreDescriptor *sa, const uint8_t *b, const StoreDescriptor *sb);

// GUID of a head record (full or through the table); null when it cannot be resolved.
const uint8_t *nvar_guid(const uint8_t *head, const StoreDescriptor *store);
// Extended-header size of a record (0 without one).
uint32_t nvar_ext_size(const uint8_t *rec);
// Address of GUID table entry i.
inline const uint8_t *store_guid_entry(const StoreDescriptor *s, uint32_t i) { return s->guid_top - 16 * i; }

// --- stores ---
void store_init(StoreDescriptor *store);
void store_finish_scan(StoreDescriptor *store);
uint8_t *store_next_valid(uint8_t *rec, const StoreDescriptor *store);
uint8_t *store_next_live(uint8_t *rec, const StoreDescriptor *store);
uint8_t *store_first_live(const StoreDescriptor *store);
uint8_t *store_find(const CHAR16 *name, const EFI_GUID *guid, const StoreDescriptor *store, uint32_t *name_size);
StoreDescriptor *store_open_defaults(const CHAR16 *name, const StoreDescriptor *containing, StoreDescriptor *out);
