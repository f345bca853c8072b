// The lookup layer: variable lookup across the store list, GetVariable,
// GetNextVariableName and the name index (an in-memory cache from (name,
// GUID) to a variable's head record, its store and the tail of its chain;
// every answer is either definite or undecided, and then the caller scans the
// stores; used only while boot services run).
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
// GetVariable over a given hook chain: argument checks, the hooks in order
// (the first answer other than EFI_UNSUPPORTED is returned), then
// variable_get_core. GetVariable is this over the chain start-up installed
// in g_nv.get_hooks (none: no hooks).
EFI_STATUS get_variable_through(const GetVariableHook *hooks, const CHAR16 *name, const EFI_GUID *guid,
                                UINT32 *attributes, UINTN *data_size, VOID *data);

// --- enumeration ---

// Published front end, standard UEFI signature.
EFI_STATUS EFIAPI GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid);

// Reports the name (as UCS-2) and GUID of a head record; sets the store's
// enumeration cursor to the record reported.
EFI_STATUS store_copy_name(uint8_t *record, CHAR16 *name, UINTN *name_size, EFI_GUID *guid, StoreDescriptor *store,
                           bool runtime_only);

// Enumeration within one store only: no runtime filter, no store-list cursor.
EFI_STATUS store_get_next_name(UINTN *name_size, CHAR16 *name, EFI_GUID *guid, StoreDescriptor *store);

// --- name index ---

constexpr uint32_t INDEX_BUCKET_COUNT = 27;      // 'A'..'Z' case folded, then everything else
constexpr uint32_t INDEX_OTHER_BUCKET = 26;
// The smallest node pool: what start-up falls back to when the pool sized for
// the stores cannot be had.
constexpr uint32_t INDEX_POOL_SIZE = 65536;
constexpr uint32_t INDEX_PREFIX_CHARS = 7;       // name characters 2 to 8

struct IndexNode {
  IndexNode *next;
  IndexNode *prev;
  uint8_t *record;   // head record
  uint8_t *tail;     // chain tail seen by the last hit, null until then
  UINT32 store;      // index of the record's store in the store list
  CHAR16 prefix[INDEX_PREFIX_CHARS + 1];  // NUL-terminated, zero-padded
};
static_assert(sizeof(IndexNode) == 56);
constexpr uint32_t INDEX_NODE_CAPACITY = INDEX_POOL_SIZE / sizeof(IndexNode);  // 1170 in the smallest pool
static_assert(INDEX_NODE_CAPACITY == 1170);

struct IndexBucket {
  UINT64 count;  // variables entered here, also those that got no node
  IndexNode *head;
  IndexNode *tail;
};

struct IndexHeader {
  IndexBucket buckets[INDEX_BUCKET_COUNT];
  UINT64 free_count;
  IndexNode *free_head;
  IndexNode *free_tail;
  uint8_t *pool;     // pool_size bytes of SMRAM
  UINT64 pool_used;  // bytes already cut into nodes
  UINT64 pool_size;
};

// Bytes of a node pool with a node for every variable the stores of the list
// can hold: each store's record area filled with records of the smallest
// valid size. Defaults stores are left out, as they live inside the record
// area of the NV store (as the data of their holder variables), which counts
// them already.
UINT64 index_pool_size_for_stores();

// Installs the node pool (`pool_size` bytes, 8-byte aligned) and switches the
// index on, empty. Start-up calls it once its pool allocation succeeded, then
// index_rebuild. A null pool leaves the index off.
void index_setup(uint8_t *pool, UINT64 pool_size);

// FNV-1a over a head record's GUID and name characters: records of the same
// variable hash alike whether their names are stored 8-bit or UCS-2. 0 when
// the GUID cannot be read.
uint32_t nvar_identity_hash(const uint8_t *rec, const StoreDescriptor *store);

// Switches the index off for good (end of boot services).
void index_switch_off();

// Enters a variable known not to be in the index.
void index_insert(uint8_t *head, const StoreDescriptor *store);

// Points the node of the same variable at the new record, or enters it.
void index_add_or_replace(uint8_t *head, const StoreDescriptor *store);

// After (name, GUID) was deleted in `store`: points the node at a remaining
// defaults copy, or drops it.
void index_remove_variable(const CHAR16 *name, const EFI_GUID *guid, const StoreDescriptor *store);

// Empties the index and enters every live variable of every store again.
void index_rebuild();

// Index of a descriptor in the store list, or STORE_LIST_MAX when it is not
// one of the list's descriptors.
uint32_t index_store_number(const StoreDescriptor *store);
