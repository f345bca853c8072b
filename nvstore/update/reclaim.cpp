// Compaction and rewrite. Live variables are copied one head record each into
// a scratch copy; the store is then rewritten from that copy. With two flash
// copies the new copy is written while marked in progress and only becomes
// current when the rewrite finishes, so a power loss leaves the old or the new
// store.
#include "update/reclaim.h"

#include "flash/flash.h"
#include "lookup/lookup.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_status.h"
#include "nv_state.h"
#include "record/record.h"
#include "update/defaults.h"
#include "update/preserved.h"
#include "update/writer.h"

namespace {

EFI_STATUS EFIAPI ops_read(const CopyOps *ops, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                           UINTN *data_size, VOID *data) {
  return store_get_variable(name, guid, attributes, data_size, data, ops->source, nullptr);
}

EFI_STATUS EFIAPI ops_copy(const CopyOps *ops, const CHAR16 *name, const EFI_GUID *guid) {
  return variable_copy(name, guid, ops->source, ops->target);
}

// Reads the store's current flash copy back into its image, without writing
// anything, and scans it. When the copy cannot be read (twice), the image
// still holds the abandoned new store, whose values no start would find: it
// is emptied instead, so that nothing is served that is not stored and a
// re-synchronisation has nothing of it to carry into flash; the flash layer
// refuses writes until a load succeeds.
void reload_image(StoreDescriptor *store) {
  FlashAccess *fa = store->flash;
  UINT32 header = 0;
  EFI_STATUS st = fa->load(fa, store->base, store->size, TRUE, &header);
  if (EFI_ERROR(st)) st = fa->load(fa, store->base, store->size, TRUE, &header);
  if (EFI_ERROR(st)) {
    nv_fill(store->base, 0xFF, size_t(store->size));
    if (fa == &g_nv.flash.ops) g_nv.flash.out_of_step = TRUE;
  } else if (header != 0) {
    store->header_size = header;
  }
  store_init(store);
  store_finish_scan(store);
}

// One bit per hash value (modulo the table): a clear bit means the target
// certainly does not hold the variable yet, so most copies need no search of
// the target.
struct SeenTable {
  uint8_t *bits;
  UINT64 count;  // bits
  bool test_and_set(uint32_t h) {
    UINT64 i = h % count;
    uint8_t m = uint8_t(1u << (i & 7));
    bool was = (bits[i >> 3] & m) != 0;
    bits[i >> 3] = uint8_t(bits[i >> 3] | m);
    return was;
  }
};

// Appends the variable of the live head record `rec` of `source` (its name
// already in `name`) to `target` as a new head record holding its current
// value.
EFI_STATUS append_head_copy(uint8_t *rec, const CHAR16 *name, const EFI_GUID *guid, StoreDescriptor *source,
                            StoreDescriptor *target) {
  uint32_t name_size = 0;
  if (!nvar_matches(rec, name, guid, source, &name_size)) return EFI_NOT_FOUND;
  UINT32 attributes = 0;
  (void)nvar_attributes(rec, source, &attributes);
  uint32_t size = 0;
  const uint8_t *data = nvar_data(rec, name_size, source, &size);
  if (data == nullptr) return EFI_ABORTED;
  AuthState auth;
  auth_state_load(rec, nvar_chain_tail(rec, source), source, &auth);
  const bool auth_write = (rec[NVAR_OFF_FLAGS] & NVAR_FLAG_AUTH_WRITE) != 0;
  return record_append_head(name, guid, attributes, size, data, target, rec, auth_write ? &auth : nullptr, nullptr,
                            0);
}

// append_head_copy, unless `target` already holds the variable. The record
// itself is the one a lookup by name would find first: the walk reaches
// records in store order.
EFI_STATUS copy_record(uint8_t *rec, const CHAR16 *name, const EFI_GUID *guid, StoreDescriptor *source,
                       StoreDescriptor *target, SeenTable *seen) {
  if (seen->test_and_set(nvar_identity_hash(rec, source))) {
    UINTN probe = 0;
    EFI_STATUS st = store_get_variable(name, guid, nullptr, &probe, nullptr, target, nullptr);
    if (st == EFI_SUCCESS || st == EFI_BUFFER_TOO_SMALL || st == EFI_ABORTED) return EFI_ALREADY_STARTED;
  }
  return append_head_copy(rec, name, guid, source, target);
}

// --- rewrite of the only flash copy ---------------------------------------

constexpr UINT64 SECTOR = FLASH_BLOCK_SIZE;

UINT64 sector_floor(UINT64 off) { return off & ~(SECTOR - 1); }
UINT64 sector_ceil(UINT64 off) { return (off + SECTOR - 1) & ~(SECTOR - 1); }

// Erases, a sector at a time, the sectors of [from, to) (offsets into the
// store, whole sectors) that do not read erased; the last sector, where the
// GUID table grows, is never touched. False when an erase failed.
bool erase_sectors(StoreDescriptor *store, UINT64 from, UINT64 to) {
  FlashAccess *fa = store->flash;
  if (store->size < 2 * SECTOR) return true;  // erased whole by begin_rewrite
  const UINT64 last = store->size - SECTOR;
  if (to > last) to = last;
  bool ok = true;
  for (UINT64 off = from; ok && off < to; off += SECTOR) {
    uint8_t *p = store->base + off;
    if (range_erased(p, SECTOR)) continue;
    ok = fa->enable_write(fa, p, SECTOR) && fa->erase_range(fa, p, SECTOR);
    fa->disable_write(fa, p, SECTOR);
  }
  return ok;
}

// One variable of the compacted copy `source` (live head record `rec`, its
// name in `name`) appended to `target`, after the sectors it will reach are
// erased. `erased_to` is the offset up to which the target's sectors are
// erased (or hold what this rewrite programmed).
EFI_STATUS append_in_place(uint8_t *rec, CHAR16 *name, UINTN name_room, StoreDescriptor *source,
                           StoreDescriptor *target, UINT64 *erased_to) {
  EFI_GUID guid;
  UINTN name_size = name_room;
  EFI_STATUS st = store_copy_name(rec, name, &name_size, &guid, source, false);
  if (EFI_ERROR(st)) return st;
  // Room for the record with a full GUID, and the erased bytes that end a
  // walk behind it: a walk after a cut never runs into old records.
  const UINT64 need = UINT64(target->free_ptr - target->base) + le16(rec + NVAR_OFF_SIZE) + GUID_SIZE + 16;
  if (need > *erased_to) {
    UINT64 to = sector_ceil(need);
    if (!erase_sectors(target, *erased_to, to)) return EFI_DEVICE_ERROR;
    *erased_to = to;
  }
  return append_head_copy(rec, name, &guid, source, target);
}

// Appends the variables of `copy` to the only flash copy of `store`, whose
// header's sector begin_rewrite erased: first the Secure Boot variables and
// the password store (in list order), then the copy's last variable (the
// value a write brings, or the one it changes), then the rest in store
// order. Each sector is erased only when the next record reaches it, so a
// cut loses the variables not yet appended but never those already written,
// and the variables appended first are the ones a cut is least likely to
// reach. The sectors left over are erased at the end.
EFI_STATUS rewrite_in_place(StoreDescriptor *store, StoreDescriptor *copy) {
  if (copy->size > 0xFFFFFFFFu) return EFI_OUT_OF_RESOURCES;
  CHAR16 *name = reinterpret_cast<CHAR16 *>(scratch_get(UINT32(copy->size)));
  if (!name) return EFI_OUT_OF_RESOURCES;
  const UINTN room = UINTN(copy->size);
  UINT64 erased_to = sector_ceil(UINT64(store->free_ptr - store->base));

  uint8_t *last = nullptr;
  for (uint8_t *r = store_first_live(copy); r; r = store_next_live(r, copy)) last = r;

  EFI_STATUS st = EFI_SUCCESS;
  EFI_GUID guid;
  // A variable that cannot be read is passed over, as store_copy_variables does.
  auto append = [&](uint8_t *rec) {
    EFI_STATUS a = append_in_place(rec, name, room, copy, store, &erased_to);
    return a == EFI_NOT_FOUND || a == EFI_ALREADY_STARTED ? EFI_SUCCESS : a;
  };
  auto first_rank = [&](uint8_t *rec) -> int {
    UINTN n = room;
    if (EFI_ERROR(store_copy_name(rec, name, &n, &guid, copy, false))) return -1;
    for (int i = 0; g_rewrite_first_list[i].name != nullptr; ++i) {
      const VariableListEntry &e = g_rewrite_first_list[i];
      if (guid_equal(e.guid, guid) && ((e.name[0] == u'*' && e.name[1] == 0) || name_equal(e.name, name))) return i;
    }
    return -1;
  };
  // Pass 1: the list, in its order; pass 2: the last variable; pass 3: the rest.
  for (int i = 0; !EFI_ERROR(st) && g_rewrite_first_list[i].name != nullptr; ++i)
    for (uint8_t *r = store_first_live(copy); !EFI_ERROR(st) && r; r = store_next_live(r, copy))
      if (first_rank(r) == i) st = append(r);
  if (!EFI_ERROR(st) && last != nullptr && first_rank(last) < 0) st = append(last);
  for (uint8_t *r = store_first_live(copy); !EFI_ERROR(st) && r; r = store_next_live(r, copy))
    if (r != last && first_rank(r) < 0) st = append(r);
  scratch_put(reinterpret_cast<uint8_t *>(name));
  // What is left of the old records goes now; if that fails, the next load
  // or write clears it (store_clear_stale).
  if (!EFI_ERROR(st) && !erase_sectors(store, erased_to, store->size)) st = EFI_DEVICE_ERROR;
  return st;
}

}  // namespace

bool copy_filter_any(const void *arg, const CHAR16 *name, const EFI_GUID *guid) {
  for (const CopyPredicate *p = static_cast<const CopyPredicate *>(arg); p && *p; ++p)
    if ((*p)(name, guid)) return true;
  return false;
}

EFI_STATUS store_make_temp(StoreDescriptor *out, UINT64 size, UINT32 header_size, UINT8 flags) {
  if (size > 0xFFFFFFFFu) return EFI_OUT_OF_RESOURCES;
  uint8_t *slot = scratch_get(UINT32(size));
  if (!slot) return EFI_OUT_OF_RESOURCES;
  nv_fill(slot, 0xFF, size_t(size));
  nv_fill(out, 0, sizeof(*out));
  out->base = slot;
  out->size = size;
  out->header_size = header_size;
  out->flags = flags;
  // The shared table is never written through; the descriptor field is not const.
  out->flash = const_cast<FlashAccess *>(&memory_flash_access);
  store_init(out);
  return EFI_SUCCESS;
}

EFI_STATUS store_copy_variables(StoreDescriptor *source, StoreDescriptor *target, CopyFilter filter,
                                const void *filter_arg, CopyPostStep post) {
  if (source->size > 0xFFFFFFFFu) return EFI_OUT_OF_RESOURCES;
  CHAR16 *name = reinterpret_cast<CHAR16 *>(scratch_get(UINT32(source->size)));
  if (!name) return EFI_OUT_OF_RESOURCES;
  // One walk of the source in record order (the enumeration order), each
  // live variable copied from its own record: no lookup per variable. The
  // table of what the target holds takes the slot a copied value would have
  // been read into.
  uint8_t *bits = scratch_get(UINT32(source->size));
  if (!bits) {
    scratch_put(reinterpret_cast<uint8_t *>(name));
    return EFI_OUT_OF_RESOURCES;
  }
  nv_fill(bits, 0, size_t(source->size));
  SeenTable seen = {bits, source->size * 8};
  for (uint8_t *r = store_first_live(target); r; r = store_next_live(r, target))
    (void)seen.test_and_set(nvar_identity_hash(r, target));

  EFI_GUID guid = {};
  EFI_STATUS st = EFI_SUCCESS;
  for (uint8_t *rec = store_first_live(source); rec;) {
    UINTN name_size = source->size;
    st = store_copy_name(rec, name, &name_size, &guid, source, false);
    if (EFI_ERROR(st)) break;
    rec = source->enum_cursor;  // the record named: unreadable ones are passed over
    if (!filter || filter(filter_arg, name, &guid)) {
      EFI_STATUS cs = copy_record(rec, name, &guid, source, target, &seen);
      if (EFI_ERROR(cs) && cs != EFI_NOT_FOUND && cs != EFI_ALREADY_STARTED) {
        scratch_put(bits);
        scratch_put(reinterpret_cast<uint8_t *>(name));
        return cs;
      }
    }
    rec = store_next_live(rec, source);
  }
  scratch_put(bits);
  if (st == EFI_NOT_FOUND || st == EFI_ALREADY_STARTED) st = EFI_SUCCESS;
  if (st == EFI_SUCCESS && post) {
    CopyOps ops = {source, target, ops_read, ops_copy};
    st = post(&ops);
  }
  scratch_put(reinterpret_cast<uint8_t *>(name));
  return st;
}

EFI_STATUS store_compact(StoreDescriptor *store, CopyFilter filter, const void *filter_arg, StoreDescriptor *out,
                         CopyPostStep post) {
  EFI_STATUS st = store_make_temp(out, store->size, store->header_size, store->flags);
  if (EFI_ERROR(st)) return st;
  st = store_copy_variables(store, out, filter, filter_arg, post);
  if (EFI_ERROR(st)) {
    scratch_put(out->base);
    out->base = nullptr;
  }
  return st;
}

EFI_STATUS store_rewrite(StoreDescriptor *store, StoreDescriptor *copy) {
  FlashAccess *fa = store->flash;
  if (!fa) return EFI_UNSUPPORTED;
  // The copy's record area and GUID table must fit the store's. A copy laid
  // out under a shorter region header (a new image from a flash update, a
  // snapshot taken before a reload) can hold more than the store's record
  // area; refused before anything is erased.
  const UINT64 header = store->header_size < store->size ? store->header_size : store->size;
  const UINT64 table = 16 * UINT64(copy->guid_count);
  const UINT64 records = copy->free_ptr > copy->first_record ? UINT64(copy->free_ptr - copy->first_record) : 0;
  if (table > store->size - header || records > store->size - header - table) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS begin = fa->begin_rewrite(fa, store->base, store->size);
  if (EFI_ERROR(begin)) return begin;
  store_init(store);

  EFI_STATUS st;
  if (begin == STATUS_REWRITE_IN_PLACE) {
    // The only flash copy: append record by record, so every record reaches
    // flash as soon as it is composed, erasing sector by sector ahead of them.
    st = rewrite_in_place(store, copy);
  } else {
    bool ok = fa->enable_write(fa, store->base, store->size);
    if (ok) {
      UINT64 len = UINT64(copy->free_ptr - copy->first_record);
      ok = fa->program_range(fa, store->first_record, len, copy->first_record);
      if (ok) {
        store->free_ptr = store->first_record + len;
        store->guid_count = copy->guid_count;
        UINT64 table = 16 * UINT64(copy->guid_count);
        ok = fa->program_range(fa, store->guid_top + 16 - table, table, copy->guid_top + 16 - table);
      }
    }
    fa->disable_write(fa, store->base, store->size);
    st = ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }

  EFI_STATUS fin = fa->finish_rewrite(fa, EFI_ERROR(st) ? TRUE : FALSE, store->base);
  if (!EFI_ERROR(st) && EFI_ERROR(fin)) {
    fa->finish_rewrite(fa, TRUE, store->base);
    st = fin;
  }
  if (EFI_ERROR(st)) {
    // The old copy is current again in flash, but the image holds the
    // half-built new one (records without their GUID table, say); the next
    // re-synchronisation would take it for what memory knows and carry it
    // into flash. Read the old copy back first. A single copy rewritten in
    // place already agrees with its image.
    if (begin != STATUS_REWRITE_IN_PLACE) {
      reload_image(store);
      store_renew_derived(store);
    } else {
      // Sectors the rewrite did not reach still hold old records: they must
      // not take an append. The image has changed either way: the name index
      // must not keep answering from the old layout.
      store_clear_stale(store);
      index_rebuild();
    }
    return st;
  }

  // Derived state follows the new image (the holders' data moved too).
  store_renew_derived(store);
  return fin;
}

EFI_STATUS store_adopt_spare(StoreDescriptor *store, const StoreDescriptor *copy) {
  FlashAccess *fa = store->flash;
  if (fa == nullptr || copy->size != store->size || copy->header_size != store->header_size ||
      copy->free_ptr < copy->first_record)
    return EFI_UNSUPPORTED;
  // The spare gets its header (state "rewriting") and the roles change, as
  // begin_rewrite leaves them; the records are already there.
  EFI_STATUS st = flash_spare_adopt(fa, store->base, store->size);
  if (EFI_ERROR(st)) return st;
  const UINT64 header = store->header_size;
  nv_copy(store->base + header, copy->base + header, size_t(store->size - header));
  store_init(store);
  store->free_ptr = store->base + (copy->free_ptr - copy->base);
  store->guid_count = copy->guid_count;
  store->last_record_size = 0;
  st = fa->finish_rewrite(fa, FALSE, store->base);
  if (EFI_ERROR(st)) {
    // As for a rewrite that fails: the old copy stays current, the image is
    // read back from it.
    fa->finish_rewrite(fa, TRUE, store->base);
    reload_image(store);
    store_renew_derived(store);
    return st;
  }
  store_renew_derived(store);
  return EFI_SUCCESS;
}

void store_clear_stale(StoreDescriptor *store) {
  if (store == nullptr || store->flash != &g_nv.flash.ops || g_nv.flash.spare_copy != 0) return;
  if ((store->size & (SECTOR - 1)) != 0 || (UINT64(uintptr_t(store->base)) & 7) != 0 || store->size < 2 * SECTOR)
    return;
  // Sectors wholly between the free pointer and the slot the next GUID table
  // entry takes.
  const UINT64 from = sector_ceil(UINT64(store->free_ptr - store->base));
  const UINT64 table = UINT64(store->guid_top + GUID_SIZE - store->base) - GUID_SIZE * (UINT64(store->guid_count) + 1);
  // Sectors that could not be erased must not take an append: the store
  // then reads as not ready for appending (as after a torn record), and the
  // next write compacts it, erasing them on its way.
  if (!erase_sectors(store, from, sector_floor(table))) store->last_record_size = 1;
}

void store_renew_derived(const StoreDescriptor *store) {
  g_nv.list.store_cursor = 0;
  if (store == g_nv.list.nv) defaults_reopen();
  index_rebuild();
}
