// QueryVariableInfo. Deleted and superseded records only go away in a
// reclaim, so a compacted copy of the store is measured.
#include "update/update.h"

#include "flash/flash.h"
#include "nv_state.h"
#include "nvar.h"
#include "update/reclaim.h"
#include "record/record.h"

namespace {
constexpr UINT32 ATTR_NON_VOLATILE = 0x01;
constexpr UINT32 ATTR_BOOTSERVICE = 0x02;
constexpr UINT32 ATTR_RUNTIME = 0x04;
constexpr UINT32 ATTR_KNOWN = 0x7F;
constexpr UINT32 ATTR_AUTH_ANY =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// Head record overhead the largest variable must leave room for: header,
// full GUID, extended header.
constexpr UINT64 MAX_VARIABLE_OVERHEAD = NVAR_WRITTEN_HEAD_FIXED;
constexpr UINT64 MAX_RECORD_VALUE = 65535;
constexpr UINT64 ERASED_GAP = 10;  // erased bytes a write leaves below the next GUID slot

// The largest name + data that a head record can take in `remaining` bytes:
// its fixed part `fixed` (every head carries its GUID in full, so no table
// slot is taken; an authenticated-write head its larger extended header), the
// erased gap every write leaves, and in an empty store the slot its first
// record makes the count cover; never more than the 16-bit record size allows.
UINT64 reachable_under_new_guid(UINT64 remaining, UINT32 guid_count, UINT64 fixed) {
  const UINT64 reserved = fixed + ERASED_GAP + (guid_count == 0 ? GUID_SIZE : 0);
  const UINT64 room = remaining > reserved ? remaining - reserved : 0;
  const UINT64 record_limit = NVAR_MAX_SIZE - fixed;
  return room < record_limit ? room : record_limit;
}
}  // namespace

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage_size, UINT64 *remaining_storage_size,
                                    UINT64 *maximum_variable_size) {
  if (attributes == 0 || (attributes & ~ATTR_KNOWN) != 0 || attributes == ATTR_NON_VOLATILE ||
      ((attributes & ATTR_RUNTIME) && !(attributes & ATTR_BOOTSERVICE)))
    return EFI_INVALID_PARAMETER;
  if (maximum_storage_size == nullptr || remaining_storage_size == nullptr || maximum_variable_size == nullptr)
    return EFI_INVALID_PARAMETER;

  StoreDescriptor *store = (attributes & ATTR_NON_VOLATILE) ? g_nv.list.nv : g_nv.list.volatile_store;
  if (store == nullptr || store->base == nullptr) return EFI_INVALID_PARAMETER;

  // Deleted and superseded records only go away in a reclaim: measure a
  // compacted copy, not the live store.
  StoreDescriptor copy{};
  EFI_STATUS st = store_compact(store, nullptr, nullptr, &copy, nullptr);
  if (EFI_ERROR(st)) return st;
  const uint8_t *limit = copy.base + copy.size - 16 * (UINT64(copy.guid_count) + 1);
  const UINT64 remaining = copy.free_ptr < limit ? UINT64(limit - copy.free_ptr) : 0;
  const UINT32 guid_count = copy.guid_count;
  scratch_put(copy.base);

  // An authenticated-write variable is stored with its larger extended header
  // (stamp, key digest): the caller's name and data get that much less.
  const UINT64 fixed = (attributes & ATTR_AUTH_ANY) != 0 ? NVAR_WRITTEN_AUTH_HEAD_FIXED : MAX_VARIABLE_OVERHEAD;
  const UINT64 capped = remaining < MAX_RECORD_VALUE ? remaining : MAX_RECORD_VALUE;
  UINT64 largest = capped > fixed ? capped - fixed : 0;
  // A size the caller is told fits must fit whatever GUID it is written under.
  const UINT64 reachable = reachable_under_new_guid(remaining, guid_count, fixed);
  if (reachable < largest) largest = reachable;
  *maximum_storage_size = store->size;
  *remaining_storage_size = remaining;
  *maximum_variable_size = largest;
  return EFI_SUCCESS;
}
