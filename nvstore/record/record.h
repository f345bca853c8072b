// Record-level operations on NVAR records, store walks and UCS-2 names.
//
// Every operation that takes a store reads records only inside
// [base, free pointer) of that store (and never past base + size), and GUID
// table entries only inside the image, whatever bytes the image holds.
#pragma once
#include "efi_types.h"
#include "nvar.h"
#include "store.h"

// --- names: NUL-terminated UCS-2 ---
UINT64 name_length(const CHAR16 *name);
bool name_equal(const CHAR16 *a, const CHAR16 *b);
inline bool is_hex_digit(CHAR16 c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// --- records ---
bool nvar_is_valid(const uint8_t *rec, const StoreDescriptor *store);
// 0 when the record has no checksummed extended header or its sum holds.
// Reads [rec, rec + size): call it on a record whose bounds were checked.
uint8_t nvar_checksum(const uint8_t *rec);
// Does the record at rec hold its own checksum when its size is taken as
// `size` and its NVAR_FLAG_VALID bit as set (as it was written: a delete
// clears only that bit)? Only a record with a checksummed extended header at
// that size, ending at or below `limit`, can answer yes.
bool nvar_sealed_at(const uint8_t *rec, uint32_t size, const uint8_t *limit);
// Last valid record along the chain; null when rec itself is not valid.
// True when the record's next field leads to a position the chain may follow
// (at or past the record's end, not past the free pointer).
bool nvar_next_in_range(const uint8_t *rec, const StoreDescriptor *store);
uint8_t *nvar_chain_tail(uint8_t *rec, const StoreDescriptor *store);
// The distance an update record gives back to the record it extends, for a
// record that carries one (checksummed, NVAR_EXT_FLAG_BACK_LINK). Call it on
// a valid record.
bool nvar_back_link(const uint8_t *rec, uint32_t *distance);
// Follows the chain to its tail; name_size is the head's stored name size.
// Null (data_size untouched) when there is no tail or the name and extended
// header leave no room for data.
uint8_t *nvar_data(uint8_t *rec, uint32_t name_size, const StoreDescriptor *store, uint32_t *data_size);
// EFI_INVALID_PARAMETER for an update record.
EFI_STATUS nvar_attributes(const uint8_t *head, const StoreDescriptor *store, UINT32 *attributes);
// name_size (optional) receives the stored name size on a match.
bool nvar_matches(const uint8_t *rec, const CHAR16 *name, const EFI_GUID *guid, const StoreDescriptor *store,
                  uint32_t *name_size);
bool nvar_same_variable(const uint8_t *a, const StoreDescriptor *sa, const uint8_t *b, const StoreDescriptor *sb);
// Do two head records of one store answer the same lookup (same GUID, same
// name once each character is widened, whatever form each name is stored in)?
bool nvar_same_name(const uint8_t *a, const uint8_t *b, const StoreDescriptor *store);

// GUID of a head record (full or through the table); null when it cannot be
// resolved inside the image. An unprogrammed table entry reads as 0xFF bytes.
const uint8_t *nvar_guid(const uint8_t *head, const StoreDescriptor *store);
// Extended-header size of a record (0 without one), as its last two bytes
// give it; validity guarantees it fits the record.
uint32_t nvar_ext_size(const uint8_t *rec);
// Address of GUID table entry i (not bounds-checked: i < 256 and the image
// must hold the entry).
inline const uint8_t *store_guid_entry(const StoreDescriptor *s, uint32_t i) { return s->guid_top - 16 * i; }

// --- stores ---
// Needs base, size, header size, flags and flash set.
void store_init(StoreDescriptor *store);
// Free pointer, GUID count and last record size of a store holding records.
void store_finish_scan(StoreDescriptor *store);
uint8_t *store_next_valid(uint8_t *rec, const StoreDescriptor *store);
// Distance from the record at `rec` (valid or not) to the next one, as walks
// step: a size the record's checksum confirms, else the size with the one
// bit restored at which the checksum holds and a record boundary follows,
// else a plausible size as it stands; 0 when the walk must end there.
uint32_t store_step_over(const uint8_t *rec, const uint8_t *limit, const StoreDescriptor *store);
uint8_t *store_next_live(uint8_t *rec, const StoreDescriptor *store);
uint8_t *store_first_live(const StoreDescriptor *store);
// Live head record of (name, GUID) in one store; name_size optional.
uint8_t *store_find(const CHAR16 *name, const EFI_GUID *guid, const StoreDescriptor *store, uint32_t *name_size);
// A read-only defaults store over `size` bytes at `base`: no header, no
// flash interface, no finishing scan (its free pointer is the image end).
void store_describe_defaults(StoreDescriptor *out, uint8_t *base, UINT64 size);
// Opens the store image held in the current value of `name` (defaults GUID)
// into `out`; null when the variable or its data is absent.
StoreDescriptor *store_open_defaults(const CHAR16 *name, const StoreDescriptor *containing, StoreDescriptor *out);
