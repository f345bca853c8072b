// Name index inside the lookup layer: the lookup itself and its buckets.
#pragma once
#include "lookup/lookup.h"

// True while lookups may go through the index.
bool index_active();

// Bucket of a name whose first character is c.
uint32_t index_bucket_of(CHAR16 c);

// Finds the node of (name, GUID). On a hit reports the stored name size and
// the store index and refreshes the node's tail. On a miss returns null with
// *incomplete false only when the variable is certainly in no store.
IndexNode *index_lookup(const CHAR16 *name, const EFI_GUID *guid, uint32_t *name_size, uint32_t *store,
                        bool *incomplete);
