// Record writer: head records, update records, repairs and copies between
// stores.
#pragma once
#include "efi_types.h"
#include "nvar.h"
#include "store.h"
#include "update/update.h"

EFI_STATUS record_append_head(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINT64 data_size,
                              const void *data, StoreDescriptor *store, const uint8_t *source_head,
                              const AuthState *auth, const void *old_data, UINT64 old_data_size);
EFI_STATUS record_append_update(uint8_t *head, uint32_t name_size, UINT32 attributes, UINT64 data_size,
                                const void *data, uint8_t *tail, const AuthState *auth, StoreDescriptor *store,
                                FlashAccess *flash);
// Size of the head record that holds `value_size` bytes of (name, attributes),
// as record_append_head composes it (always with the full GUID).
// Saturates instead of wrapping.
UINT64 record_head_size(const CHAR16 *name, UINT32 attributes, UINT64 value_size);
// Fills the checksum byte of a composed record (size r, extended header at
// its end) so that the record checksum holds. The signature and the next
// field are outside the sum, so programming them later keeps it.
inline void record_seal(uint8_t *rec, UINT64 r) {
  uint8_t *sum_at = rec + r - NVAR_EXT_END_SUM;
  *sum_at = 0;
  uint8_t sum = uint8_t(rec[NVAR_OFF_SIZE] + rec[NVAR_OFF_SIZE + 1] + rec[NVAR_OFF_FLAGS]);
  for (UINT64 i = NVAR_OFF_GUID; i < r; ++i) sum = uint8_t(sum + rec[i]);
  *sum_at = uint8_t(0u - sum);
}
// True when a record of `record_size` bytes fits in the store as it stands.
bool record_room(const StoreDescriptor *store, UINT64 record_size);
void record_repair(StoreDescriptor *store, uint8_t *compose_end, uint32_t record_size, uint8_t *chain_start);
EFI_STATUS variable_copy(const CHAR16 *name, const EFI_GUID *guid, StoreDescriptor *source, StoreDescriptor *target);

// Loads the authentication state of an existing variable from its head and tail.
void auth_state_load(const uint8_t *head, const uint8_t *tail, const StoreDescriptor *store, AuthState *out);
