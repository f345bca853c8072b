// GetNextVariableName: store by store in list order, record order within a
// store. The store cursor and each store's enumeration cursor let a call pick
// up where the previous one left off without searching every store again.
#include "lookup/next_name.h"

#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_state.h"
#include "nvar.h"
#include "record/record.h"

namespace {

bool has_runtime(const uint8_t *rec) { return (rec[NVAR_OFF_FLAGS] & NVAR_FLAG_RUNTIME) != 0; }

uint8_t *next_live_filtered(uint8_t *rec, const StoreDescriptor *store, bool runtime_only) {
  do {
    rec = store_next_live(rec, store);
  } while (rec && runtime_only && !has_runtime(rec));
  return rec;
}

// Bytes the caller needs for the record's name as UCS-2 with its NUL, or 0
// when the name does not end inside the record.
UINTN name_bytes_needed(const uint8_t *rec) {
  const uint8_t flags = rec[NVAR_OFF_FLAGS];
  const uint32_t size = le16(rec + NVAR_OFF_SIZE);
  const uint32_t off = (flags & NVAR_FLAG_GUID) ? NVAR_NAME_OFF_GUID : NVAR_NAME_OFF_INDEX;
  if (size <= off) return 0;
  const uint8_t *p = rec + off;
  const uint32_t left = size - off;
  if (flags & NVAR_FLAG_ASCII_NAME) {
    for (uint32_t i = 0; i < left; ++i)
      if (p[i] == 0) return 2 * (UINTN(i) + 1);
  } else {
    for (uint32_t i = 0; i + 1 < left; i += 2)
      if (le16(p + i) == 0) return UINTN(i) + 2;
  }
  return 0;
}

// Does a live record before `cand` in its store answer the same lookup? A
// lookup finds that one, so an enumeration that handed out `cand` too would
// list the name twice and, passed back, lead to the earlier record again.
bool listed_before(const uint8_t *cand, const StoreDescriptor *store) {
  for (uint8_t *r = store_first_live(store); r != nullptr && r < cand; r = store_next_live(r, store))
    if (nvar_same_name(r, cand, store)) return true;
  return false;
}

// Does an earlier store of the list hold the same variable?
bool shadowed(const uint8_t *cand, const StoreDescriptor *store, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const StoreDescriptor *e = &g_nv.list.stores[i];
    for (uint8_t *r = store_first_live(e); r; r = store_next_live(r, e))
      if (nvar_same_variable(r, e, cand, store)) return true;
  }
  return false;
}

// Does an earlier store of the list hold the variable (name, guid)? Then a
// shadowed store n never listed it, and a cursor at n was left there by
// another enumeration.
bool held_earlier(const CHAR16 *name, const EFI_GUID *guid, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (store_find(name, guid, &g_nv.list.stores[i], nullptr)) return true;
  return false;
}

EFI_STATUS copy_name(uint8_t *record, CHAR16 *name, UINTN *name_size, EFI_GUID *guid, StoreDescriptor *store,
                     bool runtime_only, bool once);

EFI_STATUS enumerate(UINTN *name_size, CHAR16 *name, EFI_GUID *guid, bool runtime_only) {
  StoreList &list = g_nv.list;
  const CHAR16 first = name[0];
  if (first == 0) list.store_cursor = 0;
  // The store cursor is shared by every caller, so it only says where to look
  // first: a cursor that could change the answer is dropped.
  if (list.store_cursor >= list.count ||
      (list.store_cursor != 0 && (list.stores[list.store_cursor].flags & STORE_FLAG_SHADOWED) &&
       held_earlier(name, guid, list.store_cursor)))
    list.store_cursor = 0;
  EFI_STATUS result = EFI_INVALID_PARAMETER;
  for (uint32_t n = list.store_cursor; n < list.count; ++n) {
    StoreDescriptor *s = &list.stores[n];
    uint8_t *cand = nullptr;
    EFI_STATUS st = store_next_name(name, guid, s, runtime_only, &cand);
    if (st == EFI_SUCCESS && (s->flags & STORE_FLAG_SHADOWED)) {
      while (cand && shadowed(cand, s, n)) cand = next_live_filtered(cand, s, runtime_only);
      if (!cand) {
        s->enum_cursor = nullptr;
        st = EFI_NOT_FOUND;
      }
    }
    if (st == EFI_SUCCESS) {
      st = copy_name(cand, name, name_size, guid, s, runtime_only, true);
      if (st != EFI_NOT_FOUND) {
        if (EFI_ERROR(st)) name[0] = first;
        list.store_cursor = n;
        return st;
      }
      s->enum_cursor = nullptr;
    }
    result = st;
    if (st == EFI_NOT_FOUND) {
      // The previous name was the last one here: the next store starts afresh.
      name[0] = 0;
    } else if (n != 0 && n == list.store_cursor) {
      // The cursor was wrong; search from the first store.
      list.store_cursor = 0;
      n = UINT32(-1);
    }
  }
  list.store_cursor = 0;
  return result;
}

}  // namespace

EFI_STATUS store_next_name(const CHAR16 *prev_name, const EFI_GUID *guid, StoreDescriptor *store, bool runtime_only,
                           uint8_t **record) {
  if (!guid) return EFI_INVALID_PARAMETER;
  uint8_t *cand;
  if (prev_name[0] == 0) {
    cand = store_first_live(store);
  } else {
    uint32_t name_size = 0;
    uint8_t *prev = store->enum_cursor;
    if (!prev || !nvar_is_valid(prev, store) || !nvar_matches(prev, prev_name, guid, store, &name_size))
      prev = store_find(prev_name, guid, store, &name_size);
    if (!prev) return EFI_INVALID_PARAMETER;
    if (runtime_only && !has_runtime(prev)) return EFI_INVALID_PARAMETER;
    cand = store_next_live(prev, store);
  }
  while (cand && runtime_only && !has_runtime(cand)) cand = store_next_live(cand, store);
  if (!cand) {
    store->enum_cursor = nullptr;
    return EFI_NOT_FOUND;
  }
  *record = cand;
  return EFI_SUCCESS;
}

EFI_STATUS store_copy_name(uint8_t *record, CHAR16 *name, UINTN *name_size, EFI_GUID *guid, StoreDescriptor *store,
                           bool runtime_only) {
  return copy_name(record, name, name_size, guid, store, runtime_only, false);
}

namespace {

EFI_STATUS copy_name(uint8_t *record, CHAR16 *name, UINTN *name_size, EFI_GUID *guid, StoreDescriptor *store,
                     bool runtime_only, bool once) {
  if (!record || !name_size || !name || !guid) return EFI_INVALID_PARAMETER;
  UINTN need;
  const uint8_t *g;
  // A record whose name or GUID cannot be read is passed over, and so is an
  // empty name (handed out, it would start the enumeration over); with
  // `once`, a second record of a name already listed as well.
  while ((need = name_bytes_needed(record)) <= sizeof(CHAR16) || (g = nvar_guid(record, store)) == nullptr ||
         (once && listed_before(record, store))) {
    record = next_live_filtered(record, store, runtime_only);
    if (!record) return EFI_NOT_FOUND;
  }
  const UINTN given = *name_size;
  *name_size = need;
  if (given < need) return EFI_BUFFER_TOO_SMALL;

  const uint8_t flags = record[NVAR_OFF_FLAGS];
  const uint8_t *p = record + ((flags & NVAR_FLAG_GUID) ? NVAR_NAME_OFF_GUID : NVAR_NAME_OFF_INDEX);
  const UINTN chars = need / 2;
  for (UINTN i = 0; i < chars; ++i)
    name[i] = (flags & NVAR_FLAG_ASCII_NAME) ? CHAR16(p[i]) : CHAR16(le16(p + 2 * i));
  guid_from_bytes(guid, g);
  store->enum_cursor = record;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS store_get_next_name(UINTN *name_size, CHAR16 *name, EFI_GUID *guid, StoreDescriptor *store) {
  if (!name) return EFI_INVALID_PARAMETER;
  uint8_t *rec = nullptr;
  EFI_STATUS st = store_next_name(name, guid, store, false, &rec);
  if (st != EFI_SUCCESS) return st;
  return store_copy_name(rec, name, name_size, guid, store, false);
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) {
  if (!name_size || !name || !guid) return EFI_INVALID_PARAMETER;
  bool terminated = false;
  for (UINTN i = 0; i < *name_size / 2 && !terminated; ++i) terminated = name[i] == 0;
  if (!terminated) return EFI_INVALID_PARAMETER;
  return enumerate(name_size, name, guid, nv_runtime_filter_active());
}
