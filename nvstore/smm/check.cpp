/*
 * Decides whether a variable write may go ahead, from two sources kept in g_nv.check: properties
 * stored per variable or per wildcard row, and a list of handler functions. Properties and
 * handlers are accepted only until check_layer_close; check_set_variable lets every write pass
 * before that and applies both sources afterwards, properties first. A property moves between its
 * struct and a 24-byte form, which list entries and wildcard rows hold. One handler is built in:
 * it makes a fixed list of variables read-only once the end of boot services has been seen.
 */
#include "smm/check.h"

#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "record/record.h"
#include "smm_pool.h"
#include "update/update.h"

namespace {

// A list entry is one pool block: 16 GUID bytes, 24 property bytes from offset 16, then the
// NUL-terminated name from offset 40 (16 + 24).
constexpr UINT32 ENTRY_OFF_GUID = 0;
constexpr UINT32 ENTRY_OFF_PROPERTY = 16;
constexpr UINT32 ENTRY_OFF_NAME = 40;
// Slots added whenever a list is full, so a capacity that starts at 0 goes to 8, 16, 24 and so on.
constexpr UINT32 LIST_GROWTH = 8;

struct NamedVariable {
  EFI_GUID guid;
  const CHAR16 *name;
};

// Row order matters: the first row that fits a name wins.
constexpr NamedVariable WILDCARD_ROWS[CHECK_WILDCARD_ROWS] = {
    {EFI_GLOBAL_VARIABLE_GUID, u"Boot####"},
    {EFI_GLOBAL_VARIABLE_GUID, u"Driver####"},
    {EFI_GLOBAL_VARIABLE_GUID, u"SysPrep####"},
    {EFI_GLOBAL_VARIABLE_GUID, u"Key####"},
    {EFI_GLOBAL_VARIABLE_GUID, u"PlatformRecovery####"},
    {HW_ERROR_RECORD_GUID, u"HwErrRec####"},
};

constexpr EFI_GUID SETUP_VOLATILE_GUID = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID BOARD_INFO_GUID = {
    0x1E785E1A, 0x8EC4, 0x49E4, {0x82, 0x75, 0xFB, 0xBD, 0xED, 0xED, 0x18, 0xE7}};
constexpr EFI_GUID CPU_SETUP_VOLATILE_GUID = {
    0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}};
constexpr EFI_GUID SECURE_BOOT_ENABLE_GUID = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};

// Variables that other SMM code fills during the boot and that must not
// change once boot services have ended.
constexpr NamedVariable RUNTIME_READ_ONLY[] = {
    {SETUP_VOLATILE_GUID, u"SetupVolatileData"},
    {SETUP_VOLATILE_GUID, u"InitSetupVariable"},
    {SETUP_VOLATILE_GUID, u"SetupCpuFeatures"},
    {BOARD_INFO_GUID, u"BoardInfoSetup"},
    {CPU_SETUP_VOLATILE_GUID, u"CpuSetupVolatileData"},
    {SECURE_BOOT_ENABLE_GUID, u"SecureBootEnable"},
};

// A stored UCS-2 name (little-endian bytes) against a caller's name.
bool stored_name_equal(const uint8_t *stored, const CHAR16 *name) {
  // Needs a NUL in both names and reads past neither: if one ends first, its 0 differs from the
  // other's character and the loop returns there.
  for (UINT64 i = 0;; i++) {
    UINT16 c = le16(stored + 2 * i);
    if (c != name[i]) return false;
    if (c == 0) return true;
  }
}

// Narrower than is_hex_digit, which takes lower case too: "Boot000a" does not fit "Boot####",
// while "Boot000A" does.
bool upper_hex_digit(CHAR16 c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// "Boot####" stands for "Boot" and four upper-case hexadecimal digits.
bool wildcard_fits(const CHAR16 *row, const CHAR16 *name) {
  // Equal lengths come first, so the loops below can index both strings with the same i. The n < 4
  // test keeps n - 4 from wrapping below zero.
  UINT64 n = name_length(row);
  if (name_length(name) != n || n < 4) return false;
  // For "Boot####" n is 8: this loop compares characters 0 to 3 and the next one tests 4 to 7.
  for (UINT64 i = 0; i + 4 < n; i++) {
    if (row[i] != name[i]) return false;
  }
  for (UINT64 i = n - 4; i < n; i++) {
    if (!upper_hex_digit(name[i])) return false;
  }
  return true;
}

// Grows a pointer-sized array by LIST_GROWTH slots.
bool grow(void **array, UINT32 count, UINT32 *capacity, UINT64 slot_size) {
  // The sum and the byte sizes are computed in 64 bits, so adding LIST_GROWTH cannot wrap a 32-bit
  // capacity.
  UINT64 bigger = UINT64(*capacity) + LIST_GROWTH;
  uint8_t *fresh = smm_pool_alloc(bigger * slot_size);
  // Nothing has been changed yet, so after a failure the caller's old array and capacity are still
  // in force.
  if (fresh == nullptr) return false;
  nv_fill(fresh, 0, bigger * slot_size);
  if (*array != nullptr) {
    // Only the `count` used slots are copied; the new ones stay zero. The old block is freed after
    // the copy, so pointers into it are dead once this returns true.
    nv_copy(fresh, *array, UINT64(count) * slot_size);
    smm_pool_free(*array);
  }
  *array = fresh;
  *capacity = UINT32(bigger);
  return true;
}

// Used in SMM, where the protocol notification reports the exit; exit_boot_services_event does the
// same job outside SMM. Both only set the flag that check_runtime_read_only tests.
EFI_STATUS EFIAPI exit_boot_services_notify(const EFI_GUID *, VOID *, EFI_HANDLE) {
  g_nv.check.boot_services_ended = TRUE;
  return EFI_SUCCESS;
}

VOID EFIAPI exit_boot_services_event(EFI_EVENT, VOID *) { g_nv.check.boot_services_ended = TRUE; }

}  // namespace

// Fields lie at offsets 0, 2, 4, 8 and 16, little-endian, 24 bytes in all. Nothing is validated
// here: callers check the revision themselves.
void check_property_read(const uint8_t *p, CheckProperty *out) {
  out->revision = le16(p);
  out->property = le16(p + 2);
  out->attributes = le32(p + 4);
  out->min_size = le64(p + 8);
  out->max_size = le64(p + 16);
}

// Exact inverse of check_property_read; an offset changed in one must change in the other, because
// stored entries and communication requests share this form.
void check_property_write(uint8_t *p, const CheckProperty &prop) {
  st16(p, prop.revision);
  st16(p + 2, prop.property);
  st32(p + 4, prop.attributes);
  st64(p + 8, prop.min_size);
  st64(p + 16, prop.max_size);
}

// Handlers are kept in registration order, which is the order check_set_variable calls them in.
// Duplicates are not filtered: a handler registered twice runs twice.
EFI_STATUS EFIAPI check_register_handler(CheckHandler handler) {
  CheckLayerState &c = g_nv.check;
  if (handler == nullptr) return EFI_INVALID_PARAMETER;
  if (c.closed) return EFI_ACCESS_DENIED;
  if (c.handler_count == c.handler_capacity) {
    // grow works on a void pointer, so the array goes through a local and is stored back only when
    // growing succeeded.
    void *array = c.handlers;
    if (!grow(&array, c.handler_count, &c.handler_capacity, sizeof(CheckHandler))) return EFI_OUT_OF_RESOURCES;
    c.handlers = static_cast<CheckHandler *>(array);
  }
  c.handlers[c.handler_count++] = handler;
  return EFI_SUCCESS;
}

// Returns a pointer into the live storage, not a copy: check_property_set writes through it. The
// exact list is searched before the wildcard rows, so an entry for "Boot0001" overrides the
// "Boot####" row.
uint8_t *check_property_find(const CHAR16 *name, const EFI_GUID *guid, bool wildcard) {
  if (name == nullptr || guid == nullptr) return nullptr;
  CheckLayerState &c = g_nv.check;
  uint8_t key[16];
  guid_to_bytes(key, guid);
  for (UINT32 i = 0; i < c.property_count; i++) {
    uint8_t *e = c.properties[i];
    if (nv_cmp(e + ENTRY_OFF_GUID, key, 16) == 0 && stored_name_equal(e + ENTRY_OFF_NAME, name)) {
      return e + ENTRY_OFF_PROPERTY;
    }
  }
  for (UINT32 row = 0; row < CHECK_WILDCARD_ROWS; row++) {
    if (!guid_equal(*guid, WILDCARD_ROWS[row].guid)) continue;
    const CHAR16 *row_name = WILDCARD_ROWS[row].name;
    // The literal name "Boot####" reaches its row even when `wildcard` is false, which is how a
    // row's own property gets set. A row is returned whether or not a property was ever set in it,
    // so callers look at the revision.
    if ((wildcard && wildcard_fits(row_name, name)) || name_equal(row_name, name)) return c.wildcard[row];
  }
  return nullptr;
}

EFI_STATUS EFIAPI check_property_set(const CHAR16 *name, const EFI_GUID *guid, const CheckProperty *property) {
  CheckLayerState &c = g_nv.check;
  if (name == nullptr || name[0] == 0 || guid == nullptr || property == nullptr) return EFI_INVALID_PARAMETER;
  if (property->revision != CHECK_PROPERTY_REVISION) return EFI_INVALID_PARAMETER;
  if (c.closed) return EFI_ACCESS_DENIED;

  // With wildcard matching off, setting "Boot0001" creates an entry of its own instead of
  // overwriting the row that covers every "Boot####" name.
  uint8_t *existing = check_property_find(name, guid, false);
  if (existing != nullptr) {
    check_property_write(existing, *property);
    return EFI_SUCCESS;
  }

  // The NUL is counted: "Boot0001" has 8 characters, so 18 name bytes and an entry of 40 + 18 = 58
  // bytes.
  UINT64 name_bytes = 2 * (name_length(name) + 1);
  UINT64 size = ENTRY_OFF_NAME + name_bytes;
  uint8_t *e = smm_pool_alloc(size);
  if (e == nullptr) return EFI_OUT_OF_RESOURCES;
  nv_fill(e, 0, size);
  guid_to_bytes(e + ENTRY_OFF_GUID, guid);
  check_property_write(e + ENTRY_OFF_PROPERTY, *property);
  for (UINT64 i = 0; i < name_bytes / 2; i++) st16(e + ENTRY_OFF_NAME + 2 * i, name[i]);

  // The entry is complete before the list is touched. If the list cannot grow, the entry is freed
  // and the list stays as it was.
  if (c.property_count == c.property_capacity) {
    void *array = c.properties;
    if (!grow(&array, c.property_count, &c.property_capacity, sizeof(uint8_t *))) {
      smm_pool_free(e);
      return EFI_OUT_OF_RESOURCES;
    }
    c.properties = static_cast<uint8_t **>(array);
  }
  c.properties[c.property_count++] = e;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI check_property_get(const CHAR16 *name, const EFI_GUID *guid, CheckProperty *property) {
  if (name == nullptr || name[0] == 0 || guid == nullptr || property == nullptr) return EFI_INVALID_PARAMETER;
  const uint8_t *found = check_property_find(name, guid, true);
  // A wildcard row without the known revision holds no property and is reported as not found, like
  // a name that matches nothing.
  if (found == nullptr || le16(found) != CHECK_PROPERTY_REVISION) return EFI_NOT_FOUND;
  check_property_read(found, property);
  return EFI_SUCCESS;
}

EFI_STATUS check_set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINT64 data_size,
                              const VOID *data, UINT32 request_source) {
  const CheckLayerState &c = g_nv.check;
  // While the layer is open, properties and handlers are still being collected, and none of them
  // is applied yet.
  if (!c.closed) return EFI_SUCCESS;
  if (c.fail_closed && request_source != CHECK_SOURCE_TRUSTED) return EFI_WRITE_PROTECTED;

  const uint8_t *found = check_property_find(name, guid, true);
  if (found != nullptr && le16(found) == CHECK_PROPERTY_REVISION) {
    CheckProperty prop;
    check_property_read(found, &prop);
    // A CHECK_SOURCE_TRUSTED request skips the read-only bit but not the attribute and size tests
    // below.
    if (request_source != CHECK_SOURCE_TRUSTED && (prop.property & CHECK_PROPERTY_READ_ONLY)) {
      return EFI_WRITE_PROTECTED;
    }
    // A request with no data and no append bit, or with zero attributes, deletes the variable. It
    // skips these tests, otherwise a minimum size would forbid every deletion.
    bool carries_data = (attributes & EFI_VARIABLE_APPEND_WRITE) || data_size != 0;
    if (carries_data && attributes != 0) {
      // Zero in the property demands nothing. The append bit is masked out because it describes
      // the request and not the variable: a property of 0x7 accepts a request of 0x47.
      if (prop.attributes != 0 && prop.attributes != (attributes & ~EFI_VARIABLE_APPEND_WRITE)) {
        return EFI_INVALID_PARAMETER;
      }
      // Both limits are inclusive: with 4 and 16, sizes 4 to 16 pass and 3 or 17 fail. An append
      // of zero bytes is exempt.
      if (data_size != 0 && (data_size < prop.min_size || data_size > prop.max_size)) return EFI_INVALID_PARAMETER;
    }
  }

  for (UINT32 i = 0; i < c.handler_count; i++) {
    EFI_STATUS st = c.handlers[i](name, guid, attributes, data_size, data);
    // A write-protected answer does not stop a CHECK_SOURCE_TRUSTED request, and the remaining
    // handlers still run. Any other error ends the check for every source.
    if (st == EFI_WRITE_PROTECTED && request_source == CHECK_SOURCE_TRUSTED) continue;
    if (EFI_ERROR(st)) return st;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI check_runtime_read_only(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                          UINTN data_size, const VOID *data) {
  // Runs as an ordinary handler, so its EFI_WRITE_PROTECTED is passed over for
  // CHECK_SOURCE_TRUSTED requests.
  if (!g_nv.check.boot_services_ended || name == nullptr || guid == nullptr) return EFI_SUCCESS;
  for (const NamedVariable &v : RUNTIME_READ_ONLY) {
    if (guid_equal(*guid, v.guid) && name_equal(name, v.name)) return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}

bool check_handler_registered(CheckHandler handler) {
  const CheckLayerState &c = g_nv.check;
  for (UINT32 i = 0; i < c.handler_count; i++) {
    if (c.handlers[i] == handler) return true;
  }
  return false;
}

// Nothing in this code opens the layer again. From here on registration and property setting
// return EFI_ACCESS_DENIED.
void check_layer_close() { g_nv.check.closed = TRUE; }

EFI_STATUS check_layer_init(bool in_smm, EFI_BOOT_SERVICES *bs) {
  CheckLayerState &c = g_nv.check;
  // A closed layer would refuse the registration, so it is skipped then; the notification below is
  // still set up.
  if (!c.closed) {
    EFI_STATUS st = check_register_handler(check_runtime_read_only);
    if (EFI_ERROR(st)) return st;
  }
  EFI_STATUS st;
  if (in_smm) {
    st = g_nv.smst == nullptr ? EFI_NOT_READY
                              : g_nv.smst->SmmRegisterProtocolNotify(&SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID,
                                                                     exit_boot_services_notify,
                                                                     &c.exit_boot_services_registration);
  } else {
    st = bs == nullptr ? EFI_INVALID_PARAMETER
                       : bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, exit_boot_services_event, nullptr,
                                           &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &c.exit_boot_services_event);
  }
  // Without word of the exit of boot services the read-only list holds from
  // the start of checking: it is never lifted too late.
  if (EFI_ERROR(st)) {
    // The error is still returned, but the read-only handler stays registered and already acts as
    // if boot services had ended.
    c.exit_boot_services_registration = nullptr;
    c.exit_boot_services_event = nullptr;
    c.boot_services_ended = TRUE;
  }
  return st;
}

// The interface lives in g_nv, so the returned pointer stays usable after this call; calling again
// just fills in the same three functions.
VariableCheckProtocol *check_protocol_interface() {
  VariableCheckProtocol &p = g_nv.check.protocol;
  p.register_handler = check_register_handler;
  p.property_set = check_property_set;
  p.property_get = check_property_get;
  return &p;
}
