// Store descriptors: initialisation from a raw image, the finishing scan
// that finds the free pointer and GUID count again, record walks, lookup
// inside one store, and defaults stores held in a variable's data.
#include "nv_le.h"
#include "nv_mem.h"
#include "record/record.h"

namespace {

uint8_t *image_end(const StoreDescriptor *s) { return s->base + s->size; }

bool is_live(const uint8_t *rec) {
  uint8_t flags = rec[NVAR_OFF_FLAGS];
  return (flags & NVAR_FLAG_VALID) && !(flags & NVAR_FLAG_DATA_ONLY);
}

// Offset from base of GUID table slot i (its lowest byte); negative when
// the slot would lie below the image.
int64_t guid_slot_offset(const StoreDescriptor *s, uint32_t i) {
  return int64_t(s->size) - int64_t(GUID_SIZE) * (int64_t(i) + 1);
}

uint32_t step_over(const uint8_t *pos, const uint8_t *limit, const StoreDescriptor *store);

// One torn record (size programmed, signature still erased) right after
// the last valid record is stepped over, so the next write lands behind the
// dirty bytes. Only one: a second one makes the store not clean and the next
// write compacts it.
void skip_torn_record(StoreDescriptor *store) {
  uint8_t *fp = store->free_ptr;
  if (uint64_t(image_end(store) - fp) < NVAR_OFF_SIZE + 2) return;
  if (le16(fp + NVAR_OFF_SIZE) == 0xFFFF) return;
  // Stepped over as a walk steps over it: a damaged record whose size lost a
  // bit by its checksum, so that the next record lands where walks look.
  uint32_t torn = step_over(fp, image_end(store), store);
  if (torn == 0) torn = le16(fp + NVAR_OFF_SIZE);
  // It must end at or below the slot the next new GUID would take.
  if (int64_t(fp - store->base) + int64_t(torn) > guid_slot_offset(store, store->guid_count)) return;
  store->free_ptr = fp + torn;
  store->last_record_size = uint16_t(store->last_record_size + torn);
}

// A link is only ever programmed to a record that is already valid, so once
// the store is scanned every sound link leads below the free pointer. One
// that leads at or past it was cut short by a power loss while it was being
// programmed; a record appended later could start exactly where it points and
// would then be taken for the next record of this chain. Such a link is ended
// for good, before anything is appended: its next field is programmed to 0,
// which no chain follows (the record it was written to extend stays the
// tail). Programming only clears bits, so this is always possible, and the
// high byte goes last: a cut inside the repair leaves a distance that still
// leads past the free pointer (the next load ends it) or 0. A store without a
// flash access interface is only read and is left as it is.
void end_links_past_free(StoreDescriptor *store) {
  FlashAccess *fa = store->flash;
  if (fa == nullptr) return;
  static constexpr uint8_t kEnded[3] = {0, 0, 0};
  uint8_t *area = store->base + (store->header_size < store->size ? store->header_size : store->size);
  uint8_t *rec = nvar_is_valid(area, store) ? area : store_next_valid(area, store);
  for (; rec != nullptr; rec = store_next_valid(rec, store)) {
    uint32_t next = le24(rec + NVAR_OFF_NEXT);
    if (next == NVAR_NEXT_NONE || uint64_t(next) < uint64_t(store->free_ptr - rec)) continue;
    if (fa->enable_write(fa, rec + NVAR_OFF_NEXT, 3)) fa->program_range(fa, rec + NVAR_OFF_NEXT, 3, kEnded);
    fa->disable_write(fa, rec + NVAR_OFF_NEXT, 3);
  }
}

// Where a record may start: the end of the walk, erased space (a free area
// or a record still being written), or a valid record.
bool boundary(const uint8_t *p, const uint8_t *limit, const StoreDescriptor *store) {
  if (p == limit) return true;
  if (uint64_t(limit - p) >= 4 && le32(p) == 0xFFFFFFFFu) return true;
  return nvar_is_valid(p, store);
}

// Distance from the record at pos (valid or not) to the next record, or 0
// to end the walk. A size that the record's own checksum confirms is
// taken; else a checksummed record whose size field lost one bit is
// recognised by its checksum holding at the size with that bit restored,
// where a record boundary follows; else a plausible size is stepped over as
// it stands (a record cut short by a power loss, or one without checksum).
uint32_t step_over(const uint8_t *pos, const uint8_t *limit, const StoreDescriptor *store) {
  if (uint64_t(limit - pos) < NVAR_MIN_SIZE) return 0;
  const uint32_t size = le16(pos + NVAR_OFF_SIZE);
  if (nvar_sealed_at(pos, size, limit)) return size;
  for (uint32_t bit = 0; bit < 16; ++bit) {
    const uint32_t c = size ^ (1u << bit);
    if (nvar_sealed_at(pos, c, limit) && boundary(pos + c, limit, store)) return c;
  }
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE || uint64_t(limit - pos) < size) return 0;
  return size;
}

}  // namespace

uint32_t store_step_over(const uint8_t *rec, const uint8_t *limit, const StoreDescriptor *store) {
  return step_over(rec, limit, store);
}

void store_init(StoreDescriptor *store) {
  uint64_t header = store->header_size < store->size ? store->header_size : store->size;
  store->first_record = store->base + header;
  store->guid_count = 0;
  store->last_record_size = 0;
  // An image too small for even one GUID entry gets its table top at base;
  // no entry of it is ever read (nvar_guid checks the image bounds).
  store->guid_top = store->size >= GUID_SIZE ? image_end(store) - GUID_SIZE : store->base;
  store->enum_cursor = nullptr;
  // The whole image is the record area until the scan knows better.
  store->free_ptr = image_end(store);

  uint8_t *first = store_first_live(store);
  if (first == store->first_record) return;
  if (first != nullptr) {
    store->first_record = first;  // leading deleted (or damaged) records are stepped over
  } else if (!nvar_is_valid(store->first_record, store) && store_next_valid(store->first_record, store) == nullptr) {
    store->free_ptr = store->first_record;  // empty store
  }
}

void store_finish_scan(StoreDescriptor *store) {
  if (!nvar_is_valid(store->first_record, store) && store_next_valid(store->first_record, store) == nullptr) return;

  // The GUID count must cover every entry that a valid head record uses,
  // including deleted heads that store_init stepped over: a count that is
  // too small would hand an already programmed entry to the next new GUID.
  // So the scan starts at the record area, not at the first-record field.
  uint8_t *area = store->base + (store->header_size < store->size ? store->header_size : store->size);
  uint8_t *rec = nvar_is_valid(area, store) ? area : store_next_valid(area, store);
  uint32_t largest = 0;
  uint8_t *last = nullptr;
  for (; rec != nullptr; rec = store_next_valid(rec, store)) {
    uint8_t flags = rec[NVAR_OFF_FLAGS];
    if (!(flags & (NVAR_FLAG_GUID | NVAR_FLAG_DATA_ONLY)) && rec[NVAR_OFF_GUID] > largest)
      largest = rec[NVAR_OFF_GUID];
    last = rec;
  }
  if (last == nullptr) return;  // unreachable: the first record is valid

  uint16_t last_size = le16(last + NVAR_OFF_SIZE);
  store->last_record_size = last_size;
  // An index whose entry would lie below the image names no entry in use: the
  // count never covers more entries than the image holds, so that a writer
  // looking through the table stays inside it.
  uint64_t count = uint64_t(largest) + 1;
  const uint64_t fit = store->size / GUID_SIZE;
  store->guid_count = uint16_t(count < fit ? count : fit);
  store->free_ptr = last + last_size;
  skip_torn_record(store);
  end_links_past_free(store);
}

uint8_t *store_next_valid(uint8_t *rec, const StoreDescriptor *store) {
  if (rec == nullptr || rec < store->base || rec >= store->free_ptr) return nullptr;
  uint8_t *limit = store->free_ptr < image_end(store) ? store->free_ptr : image_end(store);
  uint8_t *pos = rec;
  // A live record's size is confirmed by its checksum when it has one (it
  // is valid); a deleted record's is not, and gets the same care as an
  // invalid one.
  if (nvar_is_valid(rec, store)) {
    uint32_t step = (rec[NVAR_OFF_FLAGS] & NVAR_FLAG_VALID) ? le16(rec + NVAR_OFF_SIZE) : step_over(rec, limit, store);
    if (step == 0) return nullptr;
    pos += step;
  }
  // Every step moves forward by at least the smallest record size and never
  // passes the free pointer, so the walk ends.
  while (pos < limit) {
    if (nvar_is_valid(pos, store)) return pos;
    uint32_t step = step_over(pos, limit, store);
    if (step == 0) return nullptr;
    pos += step;
  }
  return nullptr;
}

uint8_t *store_next_live(uint8_t *rec, const StoreDescriptor *store) {
  do {
    rec = store_next_valid(rec, store);
  } while (rec != nullptr && !is_live(rec));
  return rec;
}

uint8_t *store_first_live(const StoreDescriptor *store) {
  uint8_t *first = store->first_record;
  // A damaged first record is stepped over like any other.
  if (nvar_is_valid(first, store) && is_live(first)) return first;
  return store_next_live(first, store);
}

uint8_t *store_find(const CHAR16 *name, const EFI_GUID *guid, const StoreDescriptor *store, uint32_t *name_size) {
  if (name == nullptr || guid == nullptr || store == nullptr) return nullptr;
  for (uint8_t *rec = store_first_live(store); rec != nullptr; rec = store_next_live(rec, store))
    if (nvar_matches(rec, name, guid, store, name_size)) return rec;
  return nullptr;
}

void store_describe_defaults(StoreDescriptor *out, uint8_t *base, UINT64 size) {
  nv_fill(out, 0, sizeof(*out));
  out->base = base;
  out->size = size;
  out->flags = STORE_FLAGS_DEFAULTS_STORE;
  store_init(out);
}

StoreDescriptor *store_open_defaults(const CHAR16 *name, const StoreDescriptor *containing, StoreDescriptor *out) {
  uint32_t name_size = 0;
  uint8_t *rec = store_find(name, &DEFAULTS_VARIABLE_GUID, containing, &name_size);
  if (rec == nullptr) return nullptr;
  uint32_t size = 0;
  uint8_t *data = nvar_data(rec, name_size, containing, &size);
  if (data == nullptr) return nullptr;
  store_describe_defaults(out, data, size);
  return out;
}
