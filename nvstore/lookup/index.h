// Name index: an in-memory cache from (name, GUID) to a variable's head
// record, its store and the tail of its chain. Every answer is either definite
// (found, or certainly absent) or undecided, and then the caller scans the
// stores. Used only while boot services run.
#pragma once
#include "efi_types.h"
#include "store.h"

constexpr uint32_t INDEX_BUCKET_COUNT = 27;      // 'A'..'Z' case folded, then everything else
constexpr uint32_t INDEX_OTHER_BUCKET = 26;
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
constexpr uint32_t INDEX_NODE_CAPACITY = INDEX_POOL_SIZE / sizeof(IndexNode);  // 1170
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
  uint8_t *pool;     // INDEX_POOL_SIZE bytes of SMRAM
  UINT64 pool_used;  // bytes already cut into nodes
  UINT64 pool_size;
};

// Installs the node pool (INDEX_POOL_SIZE bytes, 8-byte aligned) and switches
// the index on, empty. Start-up calls it once its pool allocation succeeded,
// then index_rebuild. A null pool leaves the index off.
void index_setup(uint8_t *pool);

// FNV-1a over a head record's GUID and name characters: records of the same
// variable hash alike whether their names are stored 8-bit or UCS-2. 0 when
// the GUID cannot be read.
uint32_t nvar_identity_hash(const uint8_t *rec, const StoreDescriptor *store);

// Switches the index off for good (end of boot services).
void index_switch_off();

// True while lookups may go through the index.
bool index_active();

// Bucket of a name whose first character is c.
uint32_t index_bucket_of(CHAR16 c);

// Finds the node of (name, GUID). On a hit reports the stored name size and
// the store index and refreshes the node's tail. On a miss returns null with
// *incomplete false only when the variable is certainly in no store.
IndexNode *index_lookup(const CHAR16 *name, const EFI_GUID *guid, uint32_t *name_size, uint32_t *store,
                        bool *incomplete);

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
