// Record writer. Every record is composed in the image with its signature
// still erased, programmed from its size field on (the erased signature is
// not programmed), and made valid by programming the signature last; an update record is linked into its chain only once it is valid. A
// power loss at any byte therefore leaves at most one invalid record after the
// last valid one, an unlinked valid update record, or a half-written link.
#include "update/writer.h"

#include "flash/flash.h"
#include "lookup/lookup.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nvar.h"
#include "record/record.h"

namespace {

// The signature is programmed from this read-only copy.
constexpr uint8_t kNvarSignature[4] = {'N', 'V', 'A', 'R'};

constexpr UINT32 ATTR_AUTH_ANY =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

constexpr uint8_t UPDATE_FLAGS = NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY | NVAR_FLAG_EXT_HEADER;  // 0x98
constexpr uint8_t UPDATE_FLAGS_AUTH = UPDATE_FLAGS | NVAR_FLAG_AUTH_WRITE;                        // 0xD8

// Extended-header size of the records this system writes.
UINT64 head_ext_size(bool auth_write) { return auth_write ? NVAR_EXT_HEAD_AUTH_SIZE : NVAR_EXT_HEAD_SIZE; }
UINT64 update_ext_size(bool auth_write) { return auth_write ? NVAR_EXT_UPDATE_AUTH_SIZE : NVAR_EXT_UPDATE_SIZE; }

// a + b without wrapping; false when the sum does not fit 64 bits.
bool add_size(UINT64 *acc, UINT64 v) {
  if (v > ~UINT64(0) - *acc) return false;
  *acc += v;
  return true;
}

// Room rule: the record (plus a new GUID table slot when `extra` is 16) must
// leave 10 erased bytes below the slot the next new GUID would take.
bool record_fits(const StoreDescriptor *s, UINT64 record_size, UINT64 extra) {
  UINT64 reserved = 16 * (UINT64(s->guid_count) + 1) + 10;
  if (s->size < reserved) return false;
  UINT64 limit = s->size - reserved;
  UINT64 used = UINT64(s->free_ptr - s->base);
  if (used > limit) return false;
  return record_size <= limit - used && extra <= limit - used - record_size;
}

void compose_header(uint8_t *p, UINT64 size, uint8_t flags) {
  nv_fill(p, 0xFF, 4);  // signature stays erased until the body is in flash
  st16(p + NVAR_OFF_SIZE, uint16_t(size));
  st24(p + NVAR_OFF_NEXT, NVAR_NEXT_NONE);
  p[NVAR_OFF_FLAGS] = flags;
}

// Extended header of a record, or 0 when it has none or its size field
// cannot belong to it.
uint32_t ext_size_bounded(const uint8_t *rec) {
  if (!(rec[NVAR_OFF_FLAGS] & NVAR_FLAG_EXT_HEADER)) return 0;
  uint32_t size = le16(rec + NVAR_OFF_SIZE);
  if (size < NVAR_HEADER_SIZE + 3) return 0;
  uint32_t e = le16(rec + size - 2);
  if (e < 3 || e > size - NVAR_HEADER_SIZE) return 0;
  return e;
}

// Programs a composed record: the body behind the signature first, then the
// signature, so that no byte is programmed twice and the record becomes
// valid only when its signature is in place.
bool program_record(FlashAccess *fa, uint8_t *f, UINT64 r) {
  return fa->program_range(fa, f + NVAR_OFF_SIZE, r - NVAR_OFF_SIZE, f + NVAR_OFF_SIZE) &&
         fa->program_range(fa, f, 4, kNvarSignature);
}

}  // namespace

void auth_state_load(const uint8_t *head, const uint8_t *tail, const StoreDescriptor *store, AuthState *out) {
  nv_fill(out, 0, sizeof(*out));
  if (store && (store->flags & STORE_FLAG_NV)) out->bits |= 0x01;
  if (!head || !(head[NVAR_OFF_FLAGS] & (NVAR_FLAG_AUTH_WRITE | NVAR_FLAG_EXT_HEADER))) return;
  if (!tail) tail = head;
  uint32_t he = ext_size_bounded(head);
  if (he) {
    const uint8_t *ext = head + le16(head + NVAR_OFF_SIZE) - he;
    out->bits |= ext[0] & ATTR_AUTH_ANY;
    if (he >= NVAR_EXT_OFF_DIGEST + 32 + 2) nv_copy(out->digest, ext + NVAR_EXT_OFF_DIGEST, 32);
  }
  uint32_t te = ext_size_bounded(tail);
  if (te >= NVAR_EXT_OFF_STAMP + 8 + 2) {
    const uint8_t *ext = tail + le16(tail + NVAR_OFF_SIZE) - te;
    out->stamp = le64(ext + NVAR_EXT_OFF_STAMP);
  }
}

UINT64 record_head_size(const CHAR16 *name, UINT32 attributes, UINT64 value_size) {
  UINT64 chars = 0;
  bool ascii = true;
  for (; name[chars] != 0; ++chars)
    if (name[chars] > 0xFF) ascii = false;
  UINT64 r = NVAR_HEADER_SIZE + GUID_SIZE + head_ext_size((attributes & ATTR_AUTH_ANY) != 0);
  if (!add_size(&r, ascii ? chars + 1 : 2 * (chars + 1)) || !add_size(&r, value_size)) return ~UINT64(0);
  return r;
}

bool record_room(const StoreDescriptor *store, UINT64 record_size) { return record_fits(store, record_size, 0); }

void record_repair(StoreDescriptor *store, uint8_t *compose_end, uint32_t record_size, uint8_t *chain_start) {
  uint8_t *f = store->free_ptr;
  if (compose_end == f) return;
  if (le16(f + NVAR_OFF_SIZE) == record_size) {
    if (le32(f) == NVAR_SIGNATURE && nvar_chain_tail(chain_start, store) != f) {
      // A valid record that the chain does not reach: leave the free pointer
      // on it, so the store no longer looks ready and gets compacted.
      store->last_record_size = uint16_t(record_size);
    } else {
      store->free_ptr = f + record_size;
      store->last_record_size = 0;
    }
    return;
  }
  uint8_t *p = f;
  while (p < compose_end && *p == 0xFF) ++p;
  if (p == compose_end) return;
  store->free_ptr = p;
  store->last_record_size = uint16_t(record_size);
}

EFI_STATUS record_append_head(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINT64 data_size,
                              const void *data, StoreDescriptor *store, const uint8_t *source_head,
                              const AuthState *auth, const void *old_data, UINT64 old_data_size) {
  FlashAccess *fa = store->flash;
  if (!fa) return EFI_UNSUPPORTED;

  (void)source_head;
  // Every head record carries its GUID in full, inside its own checksum: a
  // damaged GUID table entry would otherwise put every variable using it
  // under another GUID. No table entry is written.
  uint8_t guid_bytes[16];
  guid_to_bytes(guid_bytes, guid);

  UINT64 chars = 0;
  bool ascii = true;
  while (name[chars] != 0) {
    if (name[chars] > 0xFF) ascii = false;
    ++chars;
  }
  const UINT64 name_bytes = ascii ? chars + 1 : 2 * (chars + 1);
  const bool auth_write = (attributes & ATTR_AUTH_ANY) != 0;

  UINT64 r = NVAR_HEADER_SIZE + GUID_SIZE + head_ext_size(auth_write);
  if (!add_size(&r, old_data_size) || !add_size(&r, name_bytes) || !add_size(&r, data_size))
    return EFI_OUT_OF_RESOURCES;
  // The size field is 16 bits wide; a larger record cannot be represented.
  if (r > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  // The first record of a store makes its count of table entries 1 (as the
  // finishing scan counts it): room for that slot is kept too.
  if (!record_fits(store, r, store->guid_count == 0 ? GUID_SIZE : 0)) return EFI_OUT_OF_RESOURCES;

  uint8_t flags = NVAR_FLAG_VALID;
  if (attributes & EFI_VARIABLE_RUNTIME_ACCESS) flags |= NVAR_FLAG_RUNTIME;
  if (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) flags |= NVAR_FLAG_HW_ERROR_RECORD;
  flags |= NVAR_FLAG_EXT_HEADER | NVAR_FLAG_GUID;
  if (auth_write) flags |= NVAR_FLAG_AUTH_WRITE;
  if (ascii) flags |= NVAR_FLAG_ASCII_NAME;

  uint8_t *const f = store->free_ptr;
  uint8_t *pos = f;
  bool ok = fa->enable_write(fa, store->base, store->size);
  if (ok) {
    compose_header(f, r, flags);
    pos = f + NVAR_HEADER_SIZE;
    nv_copy(pos, guid_bytes, 16);
    pos += 16;
    for (UINT64 i = 0; i < chars; ++i) {
      if (ascii) {
        *pos++ = uint8_t(name[i]);
      } else {
        st16(pos, uint16_t(name[i]));
        pos += 2;
      }
    }
    *pos++ = 0;
    if (!ascii) *pos++ = 0;
    if (old_data_size) {
      nv_copy(pos, old_data, size_t(old_data_size));
      pos += old_data_size;
    }
    if (data_size) {
      nv_copy(pos, data, size_t(data_size));
      pos += data_size;
    }
    const UINT64 e = head_ext_size(auth_write);
    pos[0] = NVAR_EXT_FLAG_CHECKSUM;
    if (auth_write) {
      pos[0] = uint8_t(pos[0] | (attributes & ATTR_AUTH_ANY));
      st64(pos + NVAR_EXT_OFF_STAMP, auth ? auth->stamp : 0);
      if (auth) {
        nv_copy(pos + NVAR_EXT_OFF_DIGEST, auth->digest, 32);
      } else {
        nv_fill(pos + NVAR_EXT_OFF_DIGEST, 0, 32);
      }
    }
    st16(pos + e - 2, uint16_t(e));
    pos += e;
    record_seal(f, r);
    ok = program_record(fa, f, r);
  }
  fa->disable_write(fa, store->base, store->size);

  if (ok) {
    store->free_ptr = f + r;
    store->last_record_size = uint16_t(r);
    // The finishing scan counts one table entry as soon as the store holds a
    // record; the descriptor agrees with what a new scan would find.
    if (store->guid_count == 0) store->guid_count = 1;
    return EFI_SUCCESS;
  }
  record_repair(store, pos, uint32_t(r), f);
  return EFI_DEVICE_ERROR;
}

EFI_STATUS record_append_update(uint8_t *head, uint32_t name_size, UINT32 attributes, UINT64 data_size,
                                const void *data, uint8_t *tail, const AuthState *auth, StoreDescriptor *store,
                                FlashAccess *flash) {
  FlashAccess *fa = flash ? flash : store->flash;
  if (!fa) return EFI_UNSUPPORTED;

  const uint8_t hf = head[NVAR_OFF_FLAGS];
  const bool auth_write = (attributes & ATTR_AUTH_ANY) != 0;
  if (((hf & NVAR_FLAG_RUNTIME) != 0) != ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) ||
      ((store->flags & STORE_FLAG_NV) != 0) != ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) ||
      ((hf & NVAR_FLAG_HW_ERROR_RECORD) != 0) != ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) ||
      ((hf & NVAR_FLAG_AUTH_WRITE) != 0) != auth_write)
    return EFI_INVALID_PARAMETER;

  uint32_t cur_size = 0;
  const uint8_t *cur = nvar_data(tail, name_size, store, &cur_size);
  if (!cur) return EFI_ABORTED;
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (!append && data_size == cur_size && (cur_size == 0 || nv_cmp(cur, data, cur_size) == 0)) return EFI_SUCCESS;
  // Nothing appended to an empty value would make a bare 10-byte header, too
  // small to be a valid record: the value is unchanged, so nothing is written.
  if (append && !auth_write && cur_size == 0 && data_size == 0) return EFI_SUCCESS;
  // A tail whose next field is no longer erased (a link cut short) cannot be
  // linked again: programming only clears bits, so the new distance would
  // come out wrong. Report no room; the caller compacts the store.
  if (le24(tail + NVAR_OFF_NEXT) != NVAR_NEXT_NONE) return EFI_OUT_OF_RESOURCES;

  UINT64 r = NVAR_HEADER_SIZE + (append ? cur_size : 0) + update_ext_size(auth_write);
  if (!add_size(&r, data_size) || r > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  // The first record of a store makes its count of table entries 1 (as the
  // finishing scan counts it): room for that slot is kept too.
  if (!record_fits(store, r, store->guid_count == 0 ? GUID_SIZE : 0)) return EFI_OUT_OF_RESOURCES;

  uint8_t *const f = store->free_ptr;
  uint8_t *pos = f;
  bool linking = false;
  bool ok = fa->enable_write(fa, store->base, store->size);
  if (ok) {
    compose_header(f, r, auth_write ? UPDATE_FLAGS_AUTH : UPDATE_FLAGS);
    pos = f + NVAR_HEADER_SIZE;
    if (append && cur_size) {
      nv_copy(pos, cur, cur_size);
      pos += cur_size;
    }
    if (data_size) {
      nv_copy(pos, data, size_t(data_size));
      pos += data_size;
    }
    const UINT64 e = update_ext_size(auth_write);
    pos[0] = NVAR_EXT_FLAG_CHECKSUM | NVAR_EXT_FLAG_BACK_LINK;
    if (auth_write) st64(pos + NVAR_EXT_OFF_STAMP, auth ? auth->stamp : 0);
    st24(pos + e - NVAR_EXT_END_BACK, uint32_t(f - tail));
    st16(pos + e - 2, uint16_t(e));
    pos += e;
    record_seal(f, r);
    ok = program_record(fa, f, r);
    if (ok) {
      uint8_t link[3];
      st24(link, uint32_t(f - tail));
      linking = true;
      ok = fa->program_range(fa, tail + NVAR_OFF_NEXT, 3, link);
    }
  }
  fa->disable_write(fa, store->base, store->size);

  if (ok) {
    store->free_ptr = f + r;
    store->last_record_size = uint16_t(r);
    return EFI_SUCCESS;
  }
  record_repair(store, pos, uint32_t(r), linking ? tail : head);
  return EFI_DEVICE_ERROR;
}

EFI_STATUS variable_copy(const CHAR16 *name, const EFI_GUID *guid, StoreDescriptor *source, StoreDescriptor *target) {
  if (!name || !guid) return EFI_INVALID_PARAMETER;
  UINTN probe = 0;
  EFI_STATUS st = store_get_variable(name, guid, nullptr, &probe, nullptr, target, nullptr);
  if (st == EFI_SUCCESS || st == EFI_BUFFER_TOO_SMALL || st == EFI_ABORTED) return EFI_ALREADY_STARTED;

  if (source->size > 0xFFFFFFFFu) return EFI_OUT_OF_RESOURCES;
  uint8_t *buf = scratch_get(UINT32(source->size));
  if (!buf) return EFI_OUT_OF_RESOURCES;

  UINT32 attributes = 0;
  UINTN size = source->size;
  uint8_t *head = nullptr;
  st = store_get_variable(name, guid, &attributes, &size, buf, source, &head);
  if (st != EFI_SUCCESS) {
    scratch_put(buf);
    return EFI_ERROR(st) ? st : EFI_ABORTED;
  }
  AuthState auth;
  auth_state_load(head, nvar_chain_tail(head, source), source, &auth);
  const bool auth_write = (head[NVAR_OFF_FLAGS] & NVAR_FLAG_AUTH_WRITE) != 0;
  st = record_append_head(name, guid, attributes, size, buf, target, head, auth_write ? &auth : nullptr, nullptr, 0);
  scratch_put(buf);
  return st;
}
