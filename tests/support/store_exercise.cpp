/*
 * Makes an arbitrary byte string the only store in g_nv, scans it and drives the walk, record and
 * lookup functions over the result. Heads collected by the live walk go through the per-record
 * checks, and defaults stores found in the image are exercised the same way, one level deep. One
 * Checker is passed through all of this and its error text is the result. A second pass repeats
 * the walks and record checks with g_nv.runtime set.
 */
#include "support/store_exercise.h"

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "lookup/lookup.h"
#include "nv_le.h"
#include "nv_state.h"
#include "record/record.h"

namespace nvt {

namespace {

// Keeps the first failure, with its offset in the input image.
struct Checker {
  const uint8_t *image = nullptr;
  size_t image_size = 0;
  std::string err;
  bool in_image(const uint8_t *p, uint64_t len) const {
    // Compares len with the bytes left instead of forming p + len, which could overflow for a huge
    // length. p may equal the end when len is 0.
    return p >= image && p <= image + image_size && len <= uint64_t(image + image_size - p);
  }
  void fail(const char *what, const uint8_t *at = nullptr) {
    if (!err.empty()) return;
    std::ostringstream s;
    s << what;
    if (at != nullptr) s << " at image offset " << (at - image);
    err = s.str();
  }
};

bool inside(const StoreDescriptor &d, const uint8_t *p, uint64_t len) {
  return p >= d.base && p <= d.base + d.size && len <= uint64_t(d.base + d.size - p);
}

// The stored name of a head record, when it ends with a NUL inside the record.
bool stored_name(const uint8_t *rec, std::u16string &out) {
  uint8_t flags = rec[NVAR_OFF_FLAGS];
  uint32_t size = le16(rec + NVAR_OFF_SIZE);
  uint32_t start = (flags & NVAR_FLAG_GUID) ? NVAR_NAME_OFF_GUID : NVAR_NAME_OFF_INDEX;
  uint32_t unit = (flags & NVAR_FLAG_ASCII_NAME) ? 1 : 2;
  out.clear();
  // The whole unit must fit in the record: for a two-byte name, a single byte left at the end is
  // not read and the name counts as unterminated.
  for (uint32_t off = start; off + unit <= size; off += unit) {
    char16_t c = unit == 1 ? rec[off] : char16_t(le16(rec + off));
    if (c == 0) return true;
    out.push_back(c);
  }
  return false;
}

void check_descriptor(Checker &c, const StoreDescriptor &d) {
  const uint8_t *end = d.base + d.size;
  if (d.first_record < d.base || d.first_record > end) c.fail("first record outside the image");
  if (d.free_ptr < d.base || d.free_ptr > end) c.fail("free pointer outside the image");
  if (d.guid_count > GUID_TABLE_MAX) c.fail("GUID count above 256");
}

void exercise_store(Checker &c, StoreDescriptor &d, int depth);

void exercise_walks(Checker &c, StoreDescriptor &d, std::vector<uint8_t *> &heads) {
  // Every step moves forward by at least 11 bytes.
  const uint64_t max_steps = d.size / NVAR_MIN_SIZE + 2;
  uint64_t steps = 0;
  const uint8_t *prev = nullptr;
  // The step function moves on from the record it is given, so the first record needs its own test
  // or it would be skipped.
  uint8_t *r = nvar_is_valid(d.first_record, &d) ? d.first_record : store_next_valid(d.first_record, &d);
  for (; r != nullptr; r = store_next_valid(r, &d)) {
    if (++steps > max_steps) return c.fail("valid walk does not end");
    uint32_t size = le16(r + NVAR_OFF_SIZE);
    // free_ptr can lie before the end of the store, so inside() alone would accept a record that
    // reaches into free space.
    if (r < d.first_record || r + size > d.free_ptr || !inside(d, r, size)) return c.fail("record outside", r);
    if (prev != nullptr && r <= prev) return c.fail("walk went backwards", r);
    prev = r;
  }
  steps = 0;
  for (r = store_first_live(&d); r != nullptr; r = store_next_live(r, &d)) {
    if (++steps > max_steps) return c.fail("live walk does not end");
    if (!(r[NVAR_OFF_FLAGS] & NVAR_FLAG_VALID) || (r[NVAR_OFF_FLAGS] & NVAR_FLAG_DATA_ONLY))
      return c.fail("live walk returned a record that is not live", r);
    heads.push_back(r);
  }
}

// Runs the record accessors on one live head. Attributes, GUID and name are asked of the head,
// while data must lie in the tail of its chain. prev_head is null for the first head and in the
// runtime pass, which skips the comparison of neighbours.
void exercise_record(Checker &c, StoreDescriptor &d, uint8_t *head, uint8_t *prev_head) {
  uint8_t *tail = nvar_chain_tail(head, &d);
  // The tail may be the head itself, but it must not lie before it.
  if (tail == nullptr || !nvar_is_valid(tail, &d) || tail < head) return c.fail("chain tail of a live record", head);
  UINT32 attr = 0;
  if (nvar_attributes(head, &d, &attr) != EFI_SUCCESS) c.fail("attributes of a head record", head);
  (void)nvar_guid(head, &d);
  (void)nvar_checksum(head);
  std::u16string name;
  bool terminated = stored_name(head, name);
  // The name size is the caller's claim and may not fit the record. nvar_data may answer null, but
  // data it does return must stay inside the tail record.
  for (uint32_t name_size : {0u, 1u, 2u, 9u, 200u, 0xFFFFu}) {
    uint32_t ds = 0;
    uint8_t *data = nvar_data(head, name_size, &d, &ds);
    if (data != nullptr && (data < tail || data + ds > tail + le16(tail + NVAR_OFF_SIZE)))
      c.fail("data outside its record", head);
  }
  if (prev_head != nullptr) {
    (void)nvar_same_variable(head, &d, prev_head, &d);
    (void)nvar_same_variable(prev_head, &d, head, &d);
  }
  // c_str() would supply a terminator that the record lacks, so a lookup could not be expected to
  // find it.
  if (!terminated) return;
  const uint8_t *g = nvar_guid(head, &d);
  if (g == nullptr) return;
  EFI_GUID guid;
  std::memcpy(&guid, g, sizeof guid);
  uint32_t name_size = 0;
  uint8_t *found = store_find(name.c_str(), &guid, &d, &name_size);
  // Duplicates make an earlier match valid: with the same variable at offsets 100 and 300, a
  // search for the second may return the first, but nothing behind it.
  if (found == nullptr || found > head) return c.fail("store_find misses a live record", head);
  if (!nvar_matches(found, name.c_str(), &guid, &d, nullptr)) c.fail("store_find result does not match", found);
  if (!nvar_same_variable(head, &d, head, &d)) c.fail("a record is not the same variable as itself", head);
  // Whole-list readers over this store.
  UINT8 buf[64];
  for (UINTN room : {UINTN(0), UINTN(1), UINTN(sizeof buf)}) {
    UINTN size = room;
    UINT32 a = 0;
    EFI_STATUS st = GetVariable(name.c_str(), &guid, &a, &size, room ? buf : nullptr);
    if (st == EFI_SUCCESS && size > room) c.fail("GetVariable reported more than it copied", head);
    if (st == EFI_BUFFER_TOO_SMALL && size <= room) c.fail("GetVariable too small with enough room", head);
    // size is both input and output, so the first call may have changed it.
    size = room;
    (void)store_get_variable(name.c_str(), &guid, &a, &size, room ? buf : nullptr, &d, nullptr);
  }
  VOID *p = nullptr;
  UINTN ps = 0;
  // Checked against the whole image and not d, because this lookup is given no store and searches
  // on its own.
  if (variable_get_in_place(name.c_str(), &guid, nullptr, &p, &ps) == EFI_SUCCESS && p != nullptr &&
      !c.in_image(static_cast<uint8_t *>(p), ps))
    c.fail("in-place data outside the image", head);
}

void exercise_store(Checker &c, StoreDescriptor &d, int depth) {
  check_descriptor(c, d);
  std::vector<uint8_t *> heads;
  exercise_walks(c, d, heads);
  uint8_t *prev = nullptr;
  for (uint8_t *h : heads) {
    exercise_record(c, d, h, prev);
    prev = h;
  }
  static const CHAR16 *const names[] = {u"", u"A", u"Setup", u"StdDefaults", u"MfgDefaults"};
  static const EFI_GUID guids[] = {DEFAULTS_VARIABLE_GUID, EFI_GLOBAL_VARIABLE_GUID};
  for (const CHAR16 *n : names)
    for (const EFI_GUID &g : guids) (void)store_find(n, &g, &d, nullptr);
  // Stops at the first nested level, which bounds the recursion whatever the image holds.
  if (depth > 0) return;
  for (const CHAR16 *n : {u"StdDefaults", u"MfgDefaults"}) {
    StoreDescriptor inner{};
    if (store_open_defaults(n, &d, &inner) == nullptr) continue;
    if (!inside(d, inner.base, inner.size)) return c.fail("defaults store outside its holder", inner.base);
    exercise_store(c, inner, depth + 1);
  }
}

}  // namespace

std::string exercise_store_image(const uint8_t *input, size_t size) {
  if (size == 0) return "";
  uint8_t control = input[0];
  size_t n = size - 1;
  // An input of one byte gives n = 0, a valid zero-length array, so the empty store is tested too.
  std::unique_ptr<uint8_t[]> image(new uint8_t[n]);
  if (n != 0) std::memcpy(image.get(), input + 1, n);

  nv_state_reset();
  StoreDescriptor &d = g_nv.list.stores[0];
  d.base = image.get();
  d.size = n;
  // A control byte of 0x4A gives a header size of 9 * 8 = 72 and flags of 2. Nothing here limits
  // the header size to the image, so short images with long headers also reach store_init.
  d.header_size = uint32_t(control >> 3) * 8;
  d.flags = control & 0x07;
  d.flash = nullptr;
  g_nv.list.count = 1;
  g_nv.list.nv = &d;

  Checker c;
  c.image = image.get();
  c.image_size = n;
  store_init(&d);
  check_descriptor(c, d);
  store_finish_scan(&d);
  exercise_store(c, d, 0);
  // A second pass with the runtime filter on and the store list extended by
  // the defaults stores, the way start-up layers them.
  StoreDescriptor std_store{};
  if (store_open_defaults(u"StdDefaults", &d, &std_store) != nullptr) {
    g_nv.list.stores[1] = std_store;
    g_nv.list.count = 2;
  }
  g_nv.runtime = TRUE;
  std::vector<uint8_t *> heads;
  exercise_walks(c, d, heads);
  for (uint8_t *h : heads) exercise_record(c, d, h, nullptr);
  // Drops the descriptors before the image they point into is freed on return.
  nv_state_reset();
  return c.err;
}

}  // namespace nvt
