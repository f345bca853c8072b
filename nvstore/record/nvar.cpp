// NVAR record operations: validation, checksum, chain, data, attributes and
// name/GUID comparison. Every read stays inside [base, free pointer) of the
// record's store (and inside the image for GUID table entries), whatever
// bytes the image holds: stores come from flash and from other drivers.
#include "record/record.h"

#include "nv_le.h"
#include "nv_mem.h"

namespace {

// Records may be read only below this address: the free pointer, never past
// the image even if a descriptor says otherwise.
const uint8_t *record_limit(const StoreDescriptor *s) {
  const uint8_t *end = s->base + s->size;
  return s->free_ptr < end ? s->free_ptr : end;
}

// True when rec is a position inside the record bounds with room for at
// least the smallest record. The header fields can be read after this.
bool header_in_bounds(const uint8_t *rec, const StoreDescriptor *s) {
  if (s == nullptr || rec == nullptr) return false;
  const uint8_t *limit = record_limit(s);
  return rec >= s->base && rec < limit && uint64_t(limit - rec) >= NVAR_MIN_SIZE;
}

uint32_t rec_size(const uint8_t *rec) { return le16(rec + NVAR_OFF_SIZE); }
uint8_t rec_flags(const uint8_t *rec) { return rec[NVAR_OFF_FLAGS]; }

// True when the whole record, as its size field gives it, lies inside the
// record bounds with a size in the valid range.
bool record_in_bounds(const uint8_t *rec, const StoreDescriptor *s) {
  if (!header_in_bounds(rec, s)) return false;
  uint32_t size = rec_size(rec);
  return size >= NVAR_MIN_SIZE && size <= NVAR_MAX_SIZE && uint64_t(record_limit(s) - rec) >= size;
}

// Fixed part of a record before its name (head) or data (update).
uint32_t body_offset(uint8_t flags) {
  if (flags & NVAR_FLAG_DATA_ONLY) return NVAR_HEADER_SIZE;
  return (flags & NVAR_FLAG_GUID) ? NVAR_NAME_OFF_GUID : NVAR_NAME_OFF_INDEX;
}

// The extended header must hold at least its flags byte and its size, and
// must not reach into the fixed part of the record. Anything else cannot be
// read safely and makes the record invalid.
constexpr uint32_t EXT_MIN_SIZE = 3;
bool ext_size_possible(const uint8_t *rec) {
  uint8_t flags = rec_flags(rec);
  if (!(flags & NVAR_FLAG_EXT_HEADER)) return true;
  uint32_t size = rec_size(rec);
  uint32_t e = le16(rec + size - 2);
  return e >= EXT_MIN_SIZE && e + body_offset(flags) <= size;
}

// Extended flags byte of a record whose extended header passed the test above.
uint8_t ext_flags(const uint8_t *rec) { return rec[rec_size(rec) - nvar_ext_size(rec)]; }

}  // namespace

uint32_t nvar_ext_size(const uint8_t *rec) {
  if (!(rec_flags(rec) & NVAR_FLAG_EXT_HEADER)) return 0;
  uint32_t size = rec_size(rec);
  if (size < EXT_MIN_SIZE) return 0;
  return le16(rec + size - 2);
}

uint8_t nvar_checksum(const uint8_t *rec) {
  if (!(rec_flags(rec) & NVAR_FLAG_EXT_HEADER)) return 0;
  uint32_t size = rec_size(rec);
  uint32_t e = nvar_ext_size(rec);
  // An extended header that cannot be located holds no checksum flag either.
  if (size < NVAR_MIN_SIZE || e < EXT_MIN_SIZE || e > size - NVAR_HEADER_SIZE) return 0;
  if (!(rec[size - e] & NVAR_EXT_FLAG_CHECKSUM)) return 0;
  // Signature and next field stay outside the sum, so linking and deleting
  // never disturb it.
  uint8_t sum = uint8_t(rec[NVAR_OFF_SIZE] + rec[NVAR_OFF_SIZE + 1] + rec[NVAR_OFF_FLAGS]);
  for (uint32_t i = NVAR_OFF_GUID; i < size; i++) sum = uint8_t(sum + rec[i]);
  return uint8_t(0u - sum);
}

bool nvar_next_in_range(const uint8_t *rec, const StoreDescriptor *store) {
  uint32_t next = le24(rec + NVAR_OFF_NEXT);
  if (next == NVAR_NEXT_NONE) return false;
  uint64_t room = uint64_t(record_limit(store) - rec);
  return next >= rec_size(rec) && next <= room;
}

bool nvar_sealed_at(const uint8_t *pos, uint32_t size, const uint8_t *limit) {
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE || limit < pos || uint64_t(limit - pos) < size) return false;
  if (le32(pos + NVAR_OFF_SIGNATURE) != NVAR_SIGNATURE || pos[NVAR_OFF_FLAGS] == 0xFF) return false;
  const uint8_t flags = uint8_t(pos[NVAR_OFF_FLAGS] | NVAR_FLAG_VALID);
  if (!(flags & NVAR_FLAG_EXT_HEADER)) return false;
  const uint32_t e = le16(pos + size - 2);
  if (e < EXT_MIN_SIZE || e + body_offset(flags) > size || !(pos[size - e] & NVAR_EXT_FLAG_CHECKSUM)) return false;
  uint8_t sum = uint8_t(uint8_t(size) + uint8_t(size >> 8) + flags);
  for (uint32_t i = NVAR_OFF_GUID; i < size; ++i) sum = uint8_t(sum + pos[i]);
  return sum == 0;
}

namespace {

// The extended-header sizes of the records this system writes.
bool written_shape(uint32_t e) {
  return e == NVAR_EXT_HEAD_SIZE || e == NVAR_EXT_UPDATE_SIZE || e == NVAR_EXT_HEAD_AUTH_SIZE ||
         e == NVAR_EXT_UPDATE_AUTH_SIZE;
}

// Is a record whose checksum is not checked a checksummed record that lost
// the very bit that asks for the check? Every record this system writes has
// NVAR_FLAG_EXT_HEADER, NVAR_EXT_FLAG_CHECKSUM and an extended header of one
// of its own sizes, all inside the sum: one bit flipped in one of them turns
// the check off, and the record would be read with a wrong size or data. Such
// a record is recognised by its sum holding once that bit is restored, which
// a record written without a checksum matches only by chance: its last two
// bytes must give one of those sizes, the byte they lead to must carry the
// checksum flag, and its 8-bit sum must come out right. Call it on a record
// inside its bounds.
bool lost_its_check(const uint8_t *rec, const uint8_t *limit) {
  const uint32_t size = rec_size(rec);
  const uint8_t flags = rec_flags(rec);
  uint8_t sum = uint8_t(rec[NVAR_OFF_SIZE] + rec[NVAR_OFF_SIZE + 1] + flags);
  for (uint32_t i = NVAR_OFF_GUID; i < size; ++i) sum = uint8_t(sum + rec[i]);
  const uint32_t e = le16(rec + size - 2);
  auto shaped = [&](uint32_t ext, uint8_t f) { return written_shape(ext) && ext + body_offset(f) <= size; };
  if (!(flags & NVAR_FLAG_EXT_HEADER)) {  // the flag bit itself
    const uint8_t with_ext = uint8_t(flags | NVAR_FLAG_EXT_HEADER);
    if (shaped(e, with_ext) && (rec[size - e] & NVAR_EXT_FLAG_CHECKSUM) && uint8_t(sum + NVAR_FLAG_EXT_HEADER) == 0)
      return true;
  } else if (shaped(e, flags) && !(rec[size - e] & NVAR_EXT_FLAG_CHECKSUM) &&
             uint8_t(sum + NVAR_EXT_FLAG_CHECKSUM) == 0) {  // the extended checksum flag
    return true;
  }
  for (uint32_t bit = 0; (flags & NVAR_FLAG_EXT_HEADER) && bit < 16; ++bit) {  // a bit of the extended-header size
    const uint32_t was = e ^ (1u << bit);
    if (!shaped(was, flags) || !(rec[size - was] & NVAR_EXT_FLAG_CHECKSUM)) continue;
    const uint8_t delta = uint8_t((was & 0xFF) - (e & 0xFF) + (was >> 8) - (e >> 8));
    if (uint8_t(sum + delta) == 0) return true;
  }
  // A bit of the size field: the record then ends elsewhere, and what is
  // read as its extended header belongs to other bytes.
  for (uint32_t bit = 0; bit < 16; ++bit) {
    const uint32_t was = size ^ (1u << bit);
    if (was < NVAR_MIN_SIZE || was > NVAR_MAX_SIZE || uint64_t(limit - rec) < was) continue;
    const uint32_t we = le16(rec + was - 2);
    if (!written_shape(we) || we + body_offset(flags | NVAR_FLAG_EXT_HEADER) > was) continue;
    if (nvar_sealed_at(rec, was, limit)) return true;
  }
  return false;
}

}  // namespace

bool nvar_is_valid(const uint8_t *rec, const StoreDescriptor *store) {
  if (!header_in_bounds(rec, store)) return false;
  if (le32(rec + NVAR_OFF_SIGNATURE) != NVAR_SIGNATURE) return false;
  uint8_t flags = rec_flags(rec);
  if (flags == 0xFF) return false;
  uint32_t size = rec_size(rec);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE) return false;
  uint64_t room = uint64_t(record_limit(store) - rec);
  if (room < size) return false;
  // A next field out of range does not make the record invalid: a link cut
  // short by a power loss reads that way, and the record it was written to
  // extend must stay the variable's tail. The chain simply ends there.
  if (!ext_size_possible(rec)) return false;
  // The checksum of a deleted record is never verified: deleting changes the
  // flags byte, which the sum covers.
  if (!(flags & NVAR_FLAG_VALID)) return true;
  const bool checked = (flags & NVAR_FLAG_EXT_HEADER) && (ext_flags(rec) & NVAR_EXT_FLAG_CHECKSUM);
  if (checked) return nvar_checksum(rec) == 0;
  return !lost_its_check(rec, record_limit(store));
}

bool nvar_back_link(const uint8_t *rec, uint32_t *distance) {
  if (!(rec_flags(rec) & NVAR_FLAG_DATA_ONLY) || !(rec_flags(rec) & NVAR_FLAG_EXT_HEADER)) return false;
  uint32_t e = nvar_ext_size(rec);
  if (e < NVAR_EXT_BACK_LINK_MIN) return false;
  const uint8_t ef = ext_flags(rec);
  if ((ef & (NVAR_EXT_FLAG_CHECKSUM | NVAR_EXT_FLAG_BACK_LINK)) != (NVAR_EXT_FLAG_CHECKSUM | NVAR_EXT_FLAG_BACK_LINK))
    return false;
  *distance = le24(rec + rec_size(rec) - NVAR_EXT_END_BACK);
  return true;
}

uint8_t *nvar_chain_tail(uint8_t *rec, const StoreDescriptor *store) {
  uint8_t *tail = nullptr;
  uint32_t link = 0;
  // Each step moves forward by at least the record's size (next >= size),
  // and validity keeps it below the free pointer, so the walk ends.
  while (nvar_is_valid(rec, store)) {
    if (tail != nullptr) {
      // A chain goes on only through update records: a link that reaches a
      // head record (a damaged link that another variable's record now
      // answers) ends the chain before it. So does one that reaches an
      // update record written to extend another record.
      if (!(rec_flags(rec) & NVAR_FLAG_DATA_ONLY)) break;
      uint32_t back = 0;
      if (nvar_back_link(rec, &back) && back != link) break;
    }
    tail = rec;
    uint32_t next = le24(rec + NVAR_OFF_NEXT);
    if (next == NVAR_NEXT_NONE || !nvar_next_in_range(rec, store)) break;
    link = next;
    rec += next;
  }
  return tail;
}

uint8_t *nvar_data(uint8_t *rec, uint32_t name_size, const StoreDescriptor *store, uint32_t *data_size) {
  uint8_t *tail = nvar_chain_tail(rec, store);
  if (tail == nullptr) return nullptr;
  uint8_t flags = rec_flags(tail);
  uint64_t offset = body_offset(flags);
  if (!(flags & NVAR_FLAG_DATA_ONLY)) offset += name_size;
  uint64_t used = offset + nvar_ext_size(tail);
  uint32_t size = rec_size(tail);
  // A name or extended header that leaves no room for the data: the data
  // cannot be located.
  if (used > size) return nullptr;
  if (data_size != nullptr) *data_size = uint32_t(size - used);
  return tail + offset;
}

EFI_STATUS nvar_attributes(const uint8_t *head, const StoreDescriptor *store, UINT32 *attributes) {
  if (attributes == nullptr || !header_in_bounds(head, store)) return EFI_INVALID_PARAMETER;
  uint8_t flags = rec_flags(head);
  if (flags & NVAR_FLAG_DATA_ONLY) return EFI_INVALID_PARAMETER;
  UINT32 a = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (flags & NVAR_FLAG_RUNTIME) a |= EFI_VARIABLE_RUNTIME_ACCESS;
  if (store->flags & STORE_FLAG_NV) a |= EFI_VARIABLE_NON_VOLATILE;
  if (flags & NVAR_FLAG_HW_ERROR_RECORD) a |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if ((flags & NVAR_FLAG_AUTH_WRITE) && (flags & NVAR_FLAG_EXT_HEADER) && record_in_bounds(head, store) &&
      ext_size_possible(head))
    a |= ext_flags(head) & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
  *attributes = a;
  return EFI_SUCCESS;
}

const uint8_t *nvar_guid(const uint8_t *head, const StoreDescriptor *store) {
  if (!header_in_bounds(head, store)) return nullptr;
  uint8_t flags = rec_flags(head);
  if (flags & NVAR_FLAG_DATA_ONLY) return nullptr;
  if (flags & NVAR_FLAG_GUID) {
    if (rec_size(head) < NVAR_OFF_GUID + GUID_SIZE) return nullptr;
    return head + NVAR_OFF_GUID;
  }
  // The entry may never have been programmed (all 0xFF); it is still inside
  // the image and simply matches no real GUID.
  uint32_t index = head[NVAR_OFF_GUID];
  uint64_t span = uint64_t(GUID_SIZE) * (index + 1);
  if (span > store->size) return nullptr;
  return store->base + (store->size - span);
}

bool nvar_matches(const uint8_t *rec, const CHAR16 *name, const EFI_GUID *guid, const StoreDescriptor *store,
                  uint32_t *name_size) {
  if (name == nullptr || guid == nullptr || !record_in_bounds(rec, store)) return false;
  uint8_t flags = rec_flags(rec);
  if (flags & NVAR_FLAG_DATA_ONLY) return false;
  uint32_t size = rec_size(rec);
  uint32_t start = body_offset(flags);
  if (size <= start) return false;
  const uint8_t *p = rec + start;
  uint32_t left = size - start;
  uint32_t unit = (flags & NVAR_FLAG_ASCII_NAME) ? 1 : 2;
  for (uint32_t i = 0;; i++) {
    if (left < unit) return false;
    CHAR16 c = unit == 1 ? CHAR16(p[0]) : CHAR16(le16(p));
    p += unit;
    left -= unit;
    if (c != name[i]) return false;
    if (c == 0) break;
  }
  const uint8_t *g = nvar_guid(rec, store);
  if (g == nullptr || nv_cmp(g, guid, GUID_SIZE) != 0) return false;
  if (name_size != nullptr) *name_size = uint32_t(p - (rec + start));
  return true;
}

bool nvar_same_variable(const uint8_t *a, const StoreDescriptor *sa, const uint8_t *b, const StoreDescriptor *sb) {
  if (sa == nullptr || sb == nullptr || !record_in_bounds(a, sa) || !record_in_bounds(b, sb)) return false;
  uint8_t fa = rec_flags(a), fb = rec_flags(b);
  if ((fa | fb) & NVAR_FLAG_DATA_ONLY) return false;
  if ((fa & NVAR_FLAG_ASCII_NAME) != (fb & NVAR_FLAG_ASCII_NAME)) return false;
  if ((sa->flags & STORE_FLAG_NV) != (sb->flags & STORE_FLAG_NV)) return false;
  const uint8_t *ga = nvar_guid(a, sa);
  const uint8_t *gb = nvar_guid(b, sb);
  if (ga == nullptr || gb == nullptr || nv_cmp(ga, gb, GUID_SIZE) != 0) return false;
  uint32_t size_a = rec_size(a), size_b = rec_size(b);
  uint32_t start_a = body_offset(fa), start_b = body_offset(fb);
  if (size_a <= start_a || size_b <= start_b) return false;
  uint32_t left_a = size_a - start_a, left_b = size_b - start_b;
  uint32_t left = left_a < left_b ? left_a : left_b;
  const uint8_t *pa = a + start_a, *pb = b + start_b;
  uint32_t unit = (fa & NVAR_FLAG_ASCII_NAME) ? 1 : 2;
  while (left >= unit) {
    if (nv_cmp(pa, pb, unit) != 0) return false;
    bool nul = unit == 1 ? pa[0] == 0 : (pa[0] == 0 && pa[1] == 0);
    if (nul) return true;
    pa += unit;
    pb += unit;
    left -= unit;
  }
  return false;
}

bool nvar_same_name(const uint8_t *a, const uint8_t *b, const StoreDescriptor *store) {
  if (!record_in_bounds(a, store) || !record_in_bounds(b, store)) return false;
  const uint8_t fa = rec_flags(a), fb = rec_flags(b);
  if ((fa | fb) & NVAR_FLAG_DATA_ONLY) return false;
  const uint8_t *ga = nvar_guid(a, store);
  const uint8_t *gb = nvar_guid(b, store);
  if (ga == nullptr || gb == nullptr || nv_cmp(ga, gb, GUID_SIZE) != 0) return false;
  const uint32_t sa = rec_size(a), sb = rec_size(b);
  const uint32_t oa = body_offset(fa), ob = body_offset(fb);
  if (sa <= oa || sb <= ob) return false;
  const uint32_t ua = (fa & NVAR_FLAG_ASCII_NAME) ? 1 : 2, ub = (fb & NVAR_FLAG_ASCII_NAME) ? 1 : 2;
  const uint8_t *pa = a + oa, *pb = b + ob;
  uint32_t la = sa - oa, lb = sb - ob;
  // Characters compared as a lookup compares them: zero-extended, so an
  // 8-bit and a UCS-2 form of the same name are one name.
  while (la >= ua && lb >= ub) {
    const CHAR16 ca = ua == 1 ? CHAR16(pa[0]) : CHAR16(le16(pa));
    const CHAR16 cb = ub == 1 ? CHAR16(pb[0]) : CHAR16(le16(pb));
    if (ca != cb) return false;
    if (ca == 0) return true;
    pa += ua;
    pb += ub;
    la -= ua;
    lb -= ub;
  }
  return false;
}
