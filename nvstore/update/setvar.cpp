#include "update/setvar.h"

#include "flash/flash.h"
#include "lookup/lookup.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "nvar.h"
#include "record/record.h"
#include "smm_pool.h"
#include "update/defaults.h"
#include "update/preserved.h"
#include "update/reclaim.h"
#include "update/resync.h"
#include "update/special.h"
#include "update/steps.h"
#include "update/watchdog.h"
#include "update/writer.h"

namespace {

constexpr UINT64 VALUE_SIZE_LIMIT = 65536;
// Growth and size from which a write that does not fit is not worth a second,
// reduced compaction.
constexpr UINT64 REDUCED_RETRY_GROWTH = 512;
constexpr UINT64 REDUCED_RETRY_SIZE = 1024;

// Ready for appending: the last record is intact, and the space after it and
// the next GUID table slot are still erased.
bool store_clean(const StoreDescriptor *s) {
  if (s->base == nullptr || s->free_ptr < s->base) return false;
  UINT64 free_off = UINT64(s->free_ptr - s->base);
  if (s->last_record_size != 0) {
    if (free_off < s->last_record_size || !nvar_is_valid(s->free_ptr - s->last_record_size, s)) return false;
  }
  if (free_off + 6 > s->size || !range_erased(s->free_ptr, 6)) return false;
  UINT64 top_off = UINT64(s->guid_top - s->base);
  UINT64 used = UINT64(GUID_SIZE) * s->guid_count;
  if (top_off < used || top_off - used + 4 > s->size || !range_erased(s->base + (top_off - used), 4)) return false;
  return true;
}

// The attributes of a new value must agree with those of the stored head
// record, whichever way the value is written.
bool attributes_agree(const uint8_t *head, const StoreDescriptor *store, UINT32 attributes) {
  UINT8 flags = head[NVAR_OFF_FLAGS];
  bool auth = (attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                             EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0;
  return ((flags & NVAR_FLAG_RUNTIME) != 0) == ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) &&
         ((store->flags & STORE_FLAG_NV) != 0) == ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) &&
         ((flags & NVAR_FLAG_HW_ERROR_RECORD) != 0) == ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) &&
         ((flags & NVAR_FLAG_AUTH_WRITE) != 0) == auth;
}


// Boot option lists a reduced compaction keeps: the stored "BootOrder" and,
// when the write is "BootOrder" itself, its new value as well.
struct BootOrderLists {
  const uint8_t *list[2];
  UINT64 size[2];
};

// "Boot" and four upper-case hexadecimal digits, under the global GUID.
bool boot_option_number(const CHAR16 *name, const EFI_GUID *guid, UINT16 *number) {
  if (!guid_equal(*guid, EFI_GLOBAL_VARIABLE_GUID)) return false;
  static constexpr CHAR16 prefix[] = u"Boot";
  for (int i = 0; i < 4; i++)
    if (name[i] != prefix[i]) return false;
  UINT16 n = 0;
  for (int i = 4; i < 8; i++) {
    CHAR16 c = name[i];
    if (c >= u'0' && c <= u'9') {
      n = UINT16(n * 16 + (c - u'0'));
    } else if (c >= u'A' && c <= u'F') {
      n = UINT16(n * 16 + (c - u'A' + 10));
    } else {
      return false;
    }
  }
  if (name[8] != 0) return false;
  *number = n;
  return true;
}

bool boot_order_names(const BootOrderLists *lists, const CHAR16 *name, const EFI_GUID *guid) {
  if (name_equal(name, u"BootOrder") && guid_equal(*guid, EFI_GLOBAL_VARIABLE_GUID)) return true;
  UINT16 number = 0;
  if (lists == nullptr || !boot_option_number(name, guid, &number)) return false;
  for (int k = 0; k < 2; k++)
    for (UINT64 i = 0; lists->list[k] != nullptr && i + 2 <= lists->size[k]; i += 2)
      if (le16(lists->list[k] + i) == number) return true;
  return false;
}

// The variables a second compaction keeps when the first one left no room;
// `arg` is the BootOrderLists of the write.
bool reduced_set_keeps(const void *arg, const CHAR16 *name, const EFI_GUID *guid) {
  return (preserved_list_member(name, guid) && !guid_equal(*guid, PRESERVED_NOT_REDUCED_GUID)) ||
         guid_equal(*guid, PLATFORM_VENDOR_GUID) || defaults_holder(name, guid) ||
         variable_in_defaults_store(name, guid) || boot_order_names(static_cast<const BootOrderLists *>(arg), name, guid);
}

// --- the core ---

struct SetRequest {
  const CHAR16 *name;
  const EFI_GUID *guid;
  UINT32 attributes;  // as the authentication step left them
  const VOID *data;
  UINT64 size;        // effective size
  StoreDescriptor *target;
  uint8_t *write_record;
  uint8_t *write_tail;
  uint32_t write_name_size;
  StoreDescriptor *read_store;
  bool in_defaults_only;  // a read record without a write record
  const uint8_t *current;  // current value, null when there is none
  UINT64 current_size;
  AuthState auth;
  bool holder;
};

// A holder's new value moves its defaults store and the variables it shows.
void after_holder_write(const SetRequest &r) {
  if (r.holder) {
    defaults_reopen();
    index_rebuild();
  }
}

bool needs_compaction(EFI_STATUS st, const StoreDescriptor *store) {
  return st == EFI_OUT_OF_RESOURCES || (st == EFI_DEVICE_ERROR && !store_clean(store));
}

void index_new_head(SetRequest &r, uint8_t *head);

// The write, on the store just switched to (its pointers refreshed).
EFI_STATUS append_after_switch(SetRequest &r) {
  const bool append = (r.attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (!store_clean(r.target)) return EFI_OUT_OF_RESOURCES;
  if (r.write_record != nullptr)
    return record_append_update(r.write_record, r.write_name_size, r.attributes, r.size, r.data, r.write_tail,
                                &r.auth, r.target, r.target->flash);
  uint8_t *head = r.target->free_ptr;
  EFI_STATUS st = record_append_head(r.name, r.guid, r.attributes, r.size, r.data, r.target, nullptr, &r.auth,
                                     append ? r.current : nullptr, append && r.current ? r.current_size : 0);
  if (st == EFI_SUCCESS) index_new_head(r, head);
  return st;
}

// After a switch to the copy built in steps the records moved: the request's
// pointers into the image are taken again from the new store, which holds the
// same variables with the same values.
bool refresh_after_switch(SetRequest &r) {
  if (r.write_record != nullptr) {
    uint32_t name_size = 0;
    uint8_t *head = store_find(r.name, r.guid, r.target, &name_size);
    if (head == nullptr) return false;
    r.write_record = head;
    r.write_tail = nvar_chain_tail(head, r.target);
    r.write_name_size = name_size;
    uint32_t size = 0;
    r.current = nvar_data(r.write_tail, name_size, r.target, &size);
    r.current_size = size;
    return r.current != nullptr;
  }
  if (r.in_defaults_only) {
    VariableLookup lk;
    nv_fill(&lk, 0, sizeof(lk));
    if (!variable_find(r.name, r.guid, &lk, true) || lk.write_record != nullptr) return false;
    uint32_t size = 0;
    r.current = nvar_data(lk.read_record, lk.name_size, lk.read_store, &size);
    r.current_size = size;
    r.read_store = lk.read_store;
    return r.current != nullptr;
  }
  return true;
}

// The store is full or its tail is damaged. A copy built in steps is switched
// to and the write made there; otherwise (or when it still does not fit)
// build a compacted copy with the new value in a scratch slot and rewrite the
// store from it.
EFI_STATUS compact_and_write(SetRequest &r) {
  bool append = (r.attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // A holder's write moves the defaults stores: it keeps the one-shot path.
  const UINT64 value = r.size + (append && r.current ? r.current_size : 0);
  const bool auth = (r.attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                     EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0;
  const UINT64 record = r.write_record != nullptr
                            ? NVAR_HEADER_SIZE + value + (auth ? NVAR_EXT_UPDATE_AUTH_SIZE : NVAR_EXT_UPDATE_SIZE)
                            : record_head_size(r.name, r.attributes, value);
  if (step_pending(r.target, record) && !r.holder) {
    EFI_STATUS sw = step_switch(r.target);
    if (sw == EFI_SUCCESS) {
      if (!refresh_after_switch(r)) return EFI_ABORTED;
      EFI_STATUS st = append_after_switch(r);
      // Still no room: the one-shot compaction below, on the new store.
      if (!needs_compaction(st, r.target)) return st;
    }
  }
  const uint8_t *old_data = append ? r.current : nullptr;
  UINT64 old_size = append && r.current ? r.current_size : 0;
  uint8_t *flags = r.write_record ? r.write_record + NVAR_OFF_FLAGS : nullptr;
  UINT8 saved_flags = flags ? *flags : 0;
  EFI_STATUS result = EFI_OUT_OF_RESOURCES;

  // Taken before the write's own head is hidden: the stored list stays in
  // place in the image while the copies are made.
  BootOrderLists boot_lists = {};
  uint32_t order_name_size = 0;
  uint8_t *order = store_find(u"BootOrder", &EFI_GLOBAL_VARIABLE_GUID, r.target, &order_name_size);
  uint32_t order_size = 0;
  if (order != nullptr) boot_lists.list[0] = nvar_data(order, order_name_size, r.target, &order_size);
  boot_lists.size[0] = boot_lists.list[0] ? order_size : 0;
  if (name_equal(r.name, u"BootOrder") && guid_equal(*r.guid, EFI_GLOBAL_VARIABLE_GUID)) {
    boot_lists.list[1] = static_cast<const uint8_t *>(r.data);
    boot_lists.size[1] = r.size;
  }

  for (int attempt = 1; attempt <= 2; attempt++) {
    StoreDescriptor copy;
    nv_fill(&copy, 0, sizeof(copy));
    // The old value stays behind: its head looks deleted to the copy, in the
    // image only, and only while the copy is made. Restoring it at once keeps
    // image and flash equal in that byte whatever the rewrite does later.
    if (flags) *flags = UINT8(saved_flags & ~NVAR_FLAG_VALID);
    EFI_STATUS st = store_compact(r.target, attempt == 1 ? nullptr : reduced_set_keeps, &boot_lists, &copy, nullptr);
    if (flags) *flags = saved_flags;
    if (EFI_ERROR(st)) {
      result = st;
      break;
    }
    st = record_append_head(r.name, r.guid, r.attributes, r.size, r.data, &copy, nullptr, &r.auth, old_data,
                            old_size);
    if (st == EFI_SUCCESS) {
      st = store_rewrite(r.target, &copy);
      scratch_put(copy.base);
      if (!EFI_ERROR(st)) return st;
      result = st;
      break;
    }
    scratch_put(copy.base);
    result = st;
    if (st != EFI_OUT_OF_RESOURCES) break;
    // From outside SMM (the buffer, the variable HOB import) a value that does
    // not fit beside every other variable is refused: only trusted SMM
    // writers may have others dropped for it.
    if (g_nv.outside_write) break;
    // A large value that grows a lot is not worth squeezing out other variables.
    if (attempt == 1 && r.size - r.current_size >= REDUCED_RETRY_GROWTH && r.size >= REDUCED_RETRY_SIZE &&
        !preserved_list_member(r.name, r.guid) && !vendor_list_member(r.name, r.guid)) {
      break;
    }
  }
  store_resync(r.target);
  return result;
}

EFI_STATUS delete_variable(SetRequest &r) {
  if (r.write_record == nullptr) return EFI_NOT_FOUND;
  if (g_nv.runtime && !(r.target->flags & STORE_FLAG_NV)) return EFI_INVALID_PARAMETER;
  if (r.holder) return EFI_WRITE_PROTECTED;
  FlashAccess *flash = r.target->flash;
  if (flash == nullptr) return EFI_UNSUPPORTED;
  uint8_t *flags = r.write_record + NVAR_OFF_FLAGS;
  UINT8 cleared = UINT8(*flags & ~NVAR_FLAG_VALID);
  bool ok = flash->enable_write(flash, flags, 1) && flash->program_range(flash, flags, 1, &cleared);
  flash->disable_write(flash, flags, 1);
  if (!ok) return EFI_DEVICE_ERROR;
  if (r.read_store == r.target) index_remove_variable(r.name, r.guid, r.target);
  return EFI_SUCCESS;
}

// A new head record of the write: the name index learns of it.
void index_new_head(SetRequest &r, uint8_t *head) {
  if (r.holder) {
    after_holder_write(r);
  } else if (r.in_defaults_only) {
    // The node moves to the new copy only when a scan meets that copy
    // before the defaults copy readers saw so far.
    if (index_store_number(r.target) < index_store_number(r.read_store)) {
      index_add_or_replace(head, r.target);
    }
  } else {
    index_insert(head, r.target);
  }
}

EFI_STATUS write_new_variable(SetRequest &r) {
  bool append = (r.attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Writing the defaults value itself changes nothing.
  if (r.current && !append && r.size == r.current_size && nv_cmp(r.current, r.data, r.size) == 0) {
    return EFI_SUCCESS;
  }
  if (!store_clean(r.target)) return compact_and_write(r);
  // An append to a value that only a defaults store holds appends to that
  // value, as the compacted path does.
  uint8_t *head = r.target->free_ptr;
  EFI_STATUS st = record_append_head(r.name, r.guid, r.attributes, r.size, r.data, r.target, nullptr, &r.auth,
                                     append ? r.current : nullptr, append && r.current ? r.current_size : 0);
  if (st == EFI_SUCCESS) {
    index_new_head(r, head);
    return st;
  }
  if (needs_compaction(st, r.target)) return compact_and_write(r);
  return st;
}

EFI_STATUS update_variable(SetRequest &r) {
  if (r.holder) {
    const bool appending = (r.attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
    EFI_STATUS st = defaults_check_new_image(r.name, appending ? r.current : nullptr, appending ? r.current_size : 0,
                                             r.size, r.data);
    if (EFI_ERROR(st)) return st;
  }
  // Refused here, before compaction could turn the value into a new head
  // record with other attributes.
  if (!attributes_agree(r.write_record, r.target, r.attributes)) return EFI_INVALID_PARAMETER;
  // An unchanged value writes nothing, also on a store that needs compacting:
  // the compaction would be a rewrite for nothing (on one copy, an erase of
  // the only copy).
  if (!(r.attributes & EFI_VARIABLE_APPEND_WRITE) && r.current && r.size == r.current_size &&
      nv_cmp(r.current, r.data, r.size) == 0)
    return EFI_SUCCESS;
  // Every compaction turns the value into one head record. A value that fits
  // an update record but not a head record would leave a store that can never
  // be compacted again: refused before anything is written.
  const bool append = (r.attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const UINT64 value = r.size + (append && r.current ? r.current_size : 0);
  if (value < r.size || record_head_size(r.name, r.attributes, value) > NVAR_MAX_SIZE)
    return EFI_OUT_OF_RESOURCES;
  if (!store_clean(r.target)) return compact_and_write(r);
  if (r.target->flash == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS st = record_append_update(r.write_record, r.write_name_size, r.attributes, r.size, r.data,
                                       r.write_tail, &r.auth, r.target, r.target->flash);
  if (st == EFI_SUCCESS) {
    after_holder_write(r);
    return st;
  }
  if (needs_compaction(st, r.target)) return compact_and_write(r);
  return st;
}

StoreDescriptor *store_for(UINT32 attributes) {
  return (attributes & EFI_VARIABLE_NON_VOLATILE) ? g_nv.list.nv : g_nv.list.volatile_store;
}

// Finds the variable, the store a write goes to and the current value.
EFI_STATUS locate(SetRequest &r, UINT32 attributes) {
  VariableLookup lk;
  nv_fill(&lk, 0, sizeof(lk));
  r.target = nullptr;
  r.write_record = r.write_tail = nullptr;
  r.read_store = nullptr;
  r.in_defaults_only = false;
  r.current = nullptr;
  r.current_size = 0;
  nv_fill(&r.auth, 0, sizeof(r.auth));

  bool found = variable_find(r.name, r.guid, &lk, true);
  if (found && lk.write_record) {
    if (nv_runtime_filter_active() && !(lk.write_record[NVAR_OFF_FLAGS] & NVAR_FLAG_RUNTIME)) {
      return EFI_INVALID_PARAMETER;
    }
    // A write cannot move a variable between the NV and the volatile store.
    if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) && lk.write_store != store_for(attributes)) {
      return EFI_INVALID_PARAMETER;
    }
    // The write copy may be stored with another name encoding than the copy
    // a reader sees first; its data lie behind its own name.
    uint32_t name_size = lk.name_size;
    if (lk.write_record != lk.read_record) nvar_matches(lk.write_record, r.name, r.guid, lk.write_store, &name_size);
    r.write_record = lk.write_record;
    r.write_tail = lk.write_tail;
    r.write_name_size = name_size;
    auth_state_load(lk.write_record, lk.write_tail, lk.write_store, &r.auth);
    uint32_t size = 0;
    r.current = nvar_data(lk.write_tail, name_size, lk.write_store, &size);
    r.current_size = size;
    r.target = lk.write_store;
  } else {
    if (found) {
      if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) && !(attributes & EFI_VARIABLE_NON_VOLATILE)) {
        return EFI_INVALID_PARAMETER;
      }
      auth_state_load(lk.read_record, lk.read_tail, lk.read_store, &r.auth);
      uint32_t size = 0;
      r.current = nvar_data(lk.read_record, lk.name_size, lk.read_store, &size);
      r.current_size = size;
      r.in_defaults_only = true;
    }
    r.target = store_for(attributes);
  }
  r.read_store = lk.read_store;
  return r.target ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Stores what the authentication step left: a deletion, a new variable or
// an update.
EFI_STATUS write_request(SetRequest &r, UINT32 attrs, const VOID *value, UINT64 size, UINT32 attributes) {
  r.attributes = attrs;
  r.data = value;
  r.size = attributes != 0 ? size : 0;
  r.holder = defaults_holder(r.name, r.guid);

  if (!carries_data(r.attributes, r.size)) return delete_variable(r);
  // Appending nothing to a variable that exists nowhere leaves it absent:
  // the checks judged this request as one without data, so it must not
  // create a value.
  if (r.size == 0 && r.write_record == nullptr && !r.in_defaults_only) return EFI_SUCCESS;
  if (r.write_record == nullptr) return write_new_variable(r);
  return update_variable(r);
}

// Compacts `s` when `bytes` of records do not fit as it stands but fit once
// it is compacted; leaves it alone otherwise.
EFI_STATUS store_make_room(StoreDescriptor *s, UINT64 bytes) {
  if (bytes == 0) return EFI_SUCCESS;
  if (s == nullptr) return EFI_OUT_OF_RESOURCES;
  if (store_clean(s) && record_room(s, bytes)) return EFI_SUCCESS;
  if (step_pending(s, bytes) && step_switch(s) == EFI_SUCCESS && store_clean(s) && record_room(s, bytes))
    return EFI_SUCCESS;
  StoreDescriptor copy;
  nv_fill(&copy, 0, sizeof(copy));
  EFI_STATUS st = store_compact(s, nullptr, nullptr, &copy, nullptr);
  if (EFI_ERROR(st)) return st;
  // Measured on the copy first: a rewrite that would not give the room is
  // not worth an erase.
  if (!record_room(&copy, bytes)) {
    scratch_put(copy.base);
    return EFI_OUT_OF_RESOURCES;
  }
  st = store_rewrite(s, &copy);
  scratch_put(copy.base);
  if (EFI_ERROR(st)) {
    store_resync(s);
    return st;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI variable_set_dispatch(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                        UINTN data_size, const VOID *data) {
  EFI_STATUS st = variable_set_precheck(name, guid, attributes, data_size, data);
  if (st != EFI_SUCCESS) return st;
  step_call_begin();

  const WriteSteps *steps = g_nv.write_steps;
  watchdog_arm();
  EFI_STATUS result = EFI_UNSUPPORTED;
  const SetVariableHook *hook = steps != nullptr ? steps->set_hooks : nullptr;
  for (; hook != nullptr && *hook != nullptr; hook++) {
    result = (*hook)(name, guid, attributes, data_size, data);
    if (result != EFI_UNSUPPORTED) break;
  }
  if (hook == nullptr || *hook == nullptr) result = variable_set_core(name, guid, attributes, data_size, data);
  const PostWriteHook *post = steps != nullptr ? steps->post_write_hooks : nullptr;
  for (; post != nullptr && *post != nullptr; post++) {
    if ((*post)(name, guid, attributes, data_size, data, result) != EFI_UNSUPPORTED) break;
  }
  // The call's share of a compaction in steps, after every nested write.
  step_call_end();
  watchdog_disarm();
  return result;
}

namespace {

EFI_STATUS set_core(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                    const VOID *data) {
  if (data_size >= VALUE_SIZE_LIMIT) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS st = variable_set_precheck(name, guid, attributes, data_size, data);
  if (st != EFI_SUCCESS) return st;

  SetRequest r;
  nv_fill(&r, 0, sizeof(r));
  r.name = name;
  r.guid = guid;
  // A reload of the store moves every record: look up again, once.
  for (int pass = 0;; pass++) {
    st = locate(r, attributes);
    if (EFI_ERROR(st)) return st;
    st = store_resync(r.target);
    if (EFI_ERROR(st)) return st;
    if (st == EFI_SUCCESS) break;
    if (pass == 1) return EFI_DEVICE_ERROR;
  }

  // The terminator is looked for within the size of the target store only.
  UINT64 max_chars = r.target->size / sizeof(CHAR16);
  UINT64 len = 0;
  while (len < max_chars && name[len] != 0) len++;
  if (len == max_chars) return EFI_OUT_OF_RESOURCES;

  UINT32 attrs = attributes;
  const VOID *value = data;
  UINT64 size = data_size;
  const WriteSteps *steps = g_nv.write_steps;
  if (steps != nullptr && steps->authenticate != nullptr) {
    st = steps->authenticate(name, guid, &attrs, &value, &size, r.current, r.current_size, &r.auth);
    if (st == EFI_ALREADY_STARTED) return EFI_SUCCESS;
    if (EFI_ERROR(st)) return st;
  }
  st = write_request(r, attrs, value, size, attributes);
  // A copy being built in steps follows every change of the NV store.
  if (r.target == g_nv.list.nv) step_follow(name, guid);
  if (steps != nullptr && steps->release != nullptr) steps->release();
  return st;
}

}  // namespace

EFI_STATUS EFIAPI variable_set_core(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                    const VOID *data) {
  step_call_begin();
  EFI_STATUS st = set_core(name, guid, attributes, data_size, data);
  step_call_end();
  return st;
}

EFI_STATUS variable_reserve_room(UINT64 nv_bytes, UINT64 volatile_bytes) {
  EFI_STATUS st = store_make_room(g_nv.list.nv, nv_bytes);
  if (EFI_ERROR(st)) return st;
  return store_make_room(g_nv.list.volatile_store, volatile_bytes);
}

UINT64 variable_record_bound(const CHAR16 *name, UINT32 attributes, UINT64 value_size) {
  // A head record (full GUID and name) is never smaller than an update record of the same value.
  return record_head_size(name, attributes, value_size);
}
