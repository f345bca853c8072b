// Variable lookup across the store list, and the GetVariable services.
#include "lookup/lookup.h"

#include "lookup/index.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "record/record.h"

namespace {

// Finds a variable in the store list and returns its data by copy or in place. GetVariable passes
// the request through the hooks and then to variable_get_core, which relies on variable_find: the
// index answers when it can, otherwise variable_find_scan walks the stores in order. A lookup
// yields a read copy and, on request, a write copy, which differ when the first match lies in a
// defaults store. store_get_variable searches one given store, without hooks, index or runtime
// filter.
bool bad_buffer(const EFI_GUID *guid, const UINTN *data_size, const VOID *data) {
  return guid == nullptr || data_size == nullptr || (data == nullptr && *data_size != 0);
}

// Reports the data size in every case; copies only when the buffer holds it.
EFI_STATUS copy_out(const uint8_t *src, uint32_t size, UINTN *data_size, VOID *data) {
  // The caller's capacity is saved before the size overwrites it. With room for 4 bytes and 10
  // stored, the caller gets size 10 and EFI_BUFFER_TOO_SMALL, and nothing is copied.
  UINTN room = *data_size;
  *data_size = size;
  if (room < size) return EFI_BUFFER_TOO_SMALL;
  if (size != 0) nv_copy(data, src, size);
  return EFI_SUCCESS;
}

}  // namespace

// Passing found as true means the caller has already filled the read fields; the scan from start
// then looks only for a write copy and still returns true if there is none.
bool variable_find_scan(const CHAR16 *name, const EFI_GUID *guid, VariableLookup *out, bool want_write,
                        UINT32 start, bool found) {
  StoreList &list = g_nv.list;
  // The count is read again for every store: a hook may extend the list.
  for (UINT32 i = start; i < list.count && i < STORE_LIST_MAX; i++) {
    StoreDescriptor *s = &list.stores[i];
    bool defaults = s->flags & STORE_FLAG_DEFAULTS;
    // A write copy never comes from a defaults store, so once the read copy is known these are
    // skipped.
    if (found && defaults) continue;
    uint32_t name_size = 0;
    uint8_t *rec = store_find(name, guid, s, &name_size);
    if (rec == nullptr) continue;
    if (found) {
      out->write_record = rec;
      out->write_tail = nvar_chain_tail(rec, s);
      out->write_store = s;
      return true;
    }
    found = true;
    out->name_size = name_size;
    out->read_record = rec;
    out->read_tail = nvar_chain_tail(rec, s);
    out->read_store = s;
    if (!want_write) return true;
    // Outside a defaults store the first match serves both roles. Otherwise the loop goes on to
    // look for a copy that a write can replace.
    if (!defaults) {
      out->write_record = out->read_record;
      out->write_tail = out->read_tail;
      out->write_store = s;
      return true;
    }
  }
  if (!found) return false;
  // Only defaults stores hold it: nothing for a write to replace.
  out->write_record = nullptr;
  out->write_tail = nullptr;
  out->write_store = nullptr;
  return true;
}

bool variable_find(const CHAR16 *name, const EFI_GUID *guid, VariableLookup *out, bool want_write) {
  VariableLookup scratch;
  // A null out turns the call into an existence test, so the search for a write copy is dropped.
  if (out == nullptr) {
    out = &scratch;
    want_write = false;
  }
  nv_fill(out, 0, sizeof(*out));
  if (index_active()) {
    uint32_t store_no = 0;
    bool incomplete = true;
    if (IndexNode *n = index_lookup(name, guid, &out->name_size, &store_no, &incomplete)) {
      StoreDescriptor *s = &g_nv.list.stores[store_no];
      out->read_record = n->record;
      out->read_tail = n->tail;
      out->read_store = s;
      if (!want_write) return true;
      if (!(s->flags & STORE_FLAG_DEFAULTS)) {
        out->write_record = out->read_record;
        out->write_tail = out->read_tail;
        out->write_store = s;
        return true;
      }
      // A defaults copy is read; the write copy lies in a later store.
      return variable_find_scan(name, guid, out, want_write, store_no + 1, true);
    }
    if (!incomplete) return false;  // certainly in no store
  }
  return variable_find_scan(name, guid, out, want_write, 0, false);
}

EFI_STATUS EFIAPI variable_get_core(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                                    VOID *data) {
  if (bad_buffer(guid, data_size, data)) return EFI_INVALID_PARAMETER;
  VariableLookup v;
  if (!variable_find(name, guid, &v, false)) return EFI_NOT_FOUND;
  // The runtime flag is taken from the head record, not the tail that supplies the data. A
  // variable without it is reported as absent.
  if (nv_runtime_filter_active() && !(v.read_record[NVAR_OFF_FLAGS] & NVAR_FLAG_RUNTIME)) return EFI_NOT_FOUND;
  if (v.read_tail == nullptr || !nvar_is_valid(v.read_tail, v.read_store)) return EFI_NOT_FOUND;
  uint32_t size = 0;
  uint8_t *src = nvar_data(v.read_tail, v.name_size, v.read_store, &size);
  if (src == nullptr) return EFI_ABORTED;
  // The status is held back so that attributes are filled in even when the buffer is too small. An
  // attribute error replaces it, after the data may already have been copied.
  EFI_STATUS status = copy_out(src, size, data_size, data);
  if (attributes != nullptr) {
    EFI_STATUS a = nvar_attributes(v.read_record, v.read_store, attributes);
    if (EFI_ERROR(a)) return a;
  }
  return status;
}

EFI_STATUS get_variable_through(const GetVariableHook *hooks, const CHAR16 *name, const EFI_GUID *guid,
                                UINT32 *attributes, UINTN *data_size, VOID *data) {
  if (name == nullptr || bad_buffer(guid, data_size, data)) return EFI_INVALID_PARAMETER;
  // The hook table ends at a null entry. EFI_UNSUPPORTED passes the request on; any other status,
  // errors included, is final.
  for (const GetVariableHook *h = hooks; h != nullptr && *h != nullptr; h++) {
    EFI_STATUS status = (*h)(name, guid, attributes, data_size, data);
    if (status != EFI_UNSUPPORTED) return status;
  }
  return variable_get_core(name, guid, attributes, data_size, data);
}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                              VOID *data) {
  return get_variable_through(g_nv.get_hooks, name, guid, attributes, data_size, data);
}

EFI_STATUS store_get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                              VOID *data, StoreDescriptor *store, uint8_t **head) {
  if (bad_buffer(guid, data_size, data)) return EFI_INVALID_PARAMETER;
  uint32_t name_size = 0;
  uint8_t *rec = store == nullptr ? nullptr : store_find(name, guid, store, &name_size);
  // Set before the validity check, so a caller can receive the record even when the result is
  // EFI_NOT_FOUND.
  if (rec != nullptr && head != nullptr) *head = rec;
  if (rec == nullptr || !nvar_is_valid(rec, store)) return EFI_NOT_FOUND;
  if (attributes != nullptr) (void)nvar_attributes(rec, store, attributes);
  uint32_t size = 0;
  uint8_t *src = nvar_data(rec, name_size, store, &size);
  if (src == nullptr) return EFI_ABORTED;
  return copy_out(src, size, data_size, data);
}

bool variable_in_defaults_store(const CHAR16 *name, const EFI_GUID *guid) {
  for (UINT32 i = 0; i < g_nv.list.count && i < STORE_LIST_MAX; i++) {
    const StoreDescriptor *s = &g_nv.list.stores[i];
    uint32_t name_size = 0;
    if ((s->flags & STORE_FLAG_DEFAULTS) && store_find(name, guid, s, &name_size) != nullptr) return true;
  }
  return false;
}

// Returns an address from nvar_data instead of copying, and applies no runtime filter. The lookup
// comes first, so an absent variable gives EFI_NOT_FOUND even when data or data_size is null.
EFI_STATUS variable_get_in_place(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, VOID **data,
                                 UINTN *data_size) {
  VariableLookup v;
  if (!variable_find(name, guid, &v, false)) return EFI_NOT_FOUND;
  if (data == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes != nullptr) {
    EFI_STATUS a = nvar_attributes(v.read_record, v.read_store, attributes);
    if (EFI_ERROR(a)) return a;
  }
  uint32_t size = 0;
  uint8_t *src = nvar_data(v.read_tail, v.name_size, v.read_store, &size);
  // No valid tail: null address, size 0.
  *data = src;
  *data_size = src == nullptr ? 0 : size;
  return EFI_SUCCESS;
}
