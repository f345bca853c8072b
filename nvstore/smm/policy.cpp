/*
 * Holds the table of packed policy entries in g_nv.policy and judges variable writes against it.
 * policy_register validates an entry and appends it, best_match walks the table for the entry that
 * governs a name, and policy_check_set_variable, run as a check handler, applies that entry's
 * size, attribute and lock rules. policy_engine_init has to come first: registering, checking,
 * dumping and locking answer EFI_NOT_READY until it has set get_variable. Once the interface is
 * locked the table takes no more entries, while checks and dumps go on working.
 */
#include "smm/policy.h"

#include "lookup/lookup.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "smm/check.h"
#include "smm_pool.h"

namespace {

constexpr UINT32 MAX_ENTRY_SIZE = 0xFFFF;  // the size field is 16 bits
constexpr UINT64 NAME_COUNT_LIMIT = 65535;
// Stands in for the name of a namespace entry when policy_register looks for an existing match.
constexpr uint8_t EMPTY_NAME[2] = {0, 0};

bool initialized() { return g_nv.policy.get_variable != nullptr; }

bool hex_digit(UINT16 c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// Offset behind the NUL of the UCS-2 string at `from`, or 0 when the NUL is
// not inside the first `size` bytes of the entry.
UINT32 string_end(const uint8_t *entry, UINT32 from, UINT32 size, UINT32 *wildcards) {
  // Offset 0 can mean failure because both callers start behind the fixed header. With "A#" at
  // offset 44 and a size of 50, the NUL is found at 48, so the result is 50 with one wildcard.
  UINT32 hashes = 0;
  for (UINT32 p = from; p + 2 <= size; p += 2) {
    UINT16 c = le16(entry + p);
    if (c == 0) {
      if (wildcards != nullptr) *wildcards = hashes;
      return p + 2;
    }
    if (c == u'#') hashes++;
  }
  return 0;
}

const uint8_t *entry_name(const uint8_t *e) {
  UINT32 off = le16(e + POLICY_OFF_NAME_OFFSET);
  return off == le16(e + POLICY_OFF_SIZE) ? nullptr : e + off;
}

// The policy name against a variable name, both UCS-2 little-endian bytes.
// '#' in the policy stands for one hexadecimal digit and makes the match
// less specific.
bool name_matches(const uint8_t *policy, const uint8_t *name, UINT32 *priority) {
  // "Boot####" matches "Boot0001" with priority 4 but not "Boot000G". Neither string is read past
  // its NUL: a NUL in the name is no hexadecimal digit and differs from any other policy
  // character, so the walk stops there.
  UINT32 pr = 0;
  for (UINT64 i = 0;; i += 2) {
    UINT16 p = le16(policy + i);
    UINT16 v = le16(name + i);
    if (p == u'#') {
      if (!hex_digit(v)) return false;
      if (pr < POLICY_MAX_WILDCARDS) pr++;
      continue;
    }
    if (p != v) return false;
    if (p == 0) break;
  }
  *priority = pr;
  return true;
}

// Walks the table in registration order; a lower priority wins, an equal one
// keeps the earlier entry, an exact match ends the walk.
const uint8_t *best_match(const uint8_t *name, const uint8_t *guid_bytes, UINT8 *priority) {
  const PolicyEngineState &s = g_nv.policy;
  const uint8_t *best = nullptr;
  UINT32 best_priority = 0;
  // The step is the entry's own size. Validation before registration keeps that at 44 or more, so
  // the walk moves on and ends exactly at s.used.
  for (UINT32 off = 0; off < s.used; off += le16(s.table + off + POLICY_OFF_SIZE)) {
    const uint8_t *e = s.table + off;
    if (nv_cmp(e + POLICY_OFF_NAMESPACE, guid_bytes, 16) != 0) continue;
    const uint8_t *pn = entry_name(e);
    // Stays in force for an entry without a name, so a name match with fewer than 255 wildcards
    // beats a namespace policy.
    UINT32 pr = POLICY_PRIORITY_NAMESPACE;
    if (pn != nullptr && !name_matches(pn, name, &pr)) continue;
    if (best == nullptr || pr < best_priority) {
      best = e;
      best_priority = pr;
      if (pr == 0) break;
    }
  }
  // No match also reports priority 0, so a caller must test the returned pointer before it reads 0
  // as an exact match.
  if (priority != nullptr) *priority = best == nullptr ? 0 : UINT8(best_priority);
  return best;
}

// The engine's reads see the stores as they are: the runtime filter hides
// boot-service-only variables from runtime callers, and a lock variable
// without runtime access must go on locking after boot services end.
EFI_STATUS EFIAPI policy_read_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                       UINTN *data_size, VOID *data) {
  // The previous value is put back rather than a fixed one, since the read may happen with the
  // filter on or off.
  BOOLEAN filter = g_nv.filter_switch;
  g_nv.filter_switch = FALSE;
  EFI_STATUS st = GetVariable(name, guid, attributes, data_size, data);
  g_nv.filter_switch = filter;
  return st;
}

EFI_STATUS check_lock_on_state(const uint8_t *e) {
  // The lock name lies unaligned inside the packed entry; the read wants a
  // CHAR16 string of its own.
  UINT32 name_end = le16(e + POLICY_OFF_NAME_OFFSET);
  // Validation made the lock name end where the variable name starts, so this length includes the
  // NUL. A name offset of 68 gives 6 bytes: two characters and the NUL.
  UINT32 bytes = name_end - POLICY_OFF_LOCK_NAME;
  CHAR16 *lock_name = reinterpret_cast<CHAR16 *>(smm_pool_alloc(bytes));
  if (lock_name == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINT32 i = 0; i < bytes / 2; i++) lock_name[i] = le16(e + POLICY_OFF_LOCK_NAME + 2 * i);
  EFI_GUID lock_guid;
  guid_from_bytes(&lock_guid, e + POLICY_OFF_LOCK_GUID);

  UINT8 value = 0;
  UINTN size = 1;
  EFI_STATUS st = g_nv.policy.get_variable(lock_name, &lock_guid, nullptr, &size, &value);
  smm_pool_free(lock_name);
  // A lock variable that is absent or longer than one byte cannot hold the lock value, so the
  // write passes. Another read error leaves the state unknown and refuses the write.
  if (st == EFI_NOT_FOUND || st == EFI_BUFFER_TOO_SMALL) return EFI_SUCCESS;
  if (EFI_ERROR(st)) return EFI_ABORTED;
  return value == e[POLICY_OFF_LOCK_VALUE] ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
}

}  // namespace

const VariablePolicyProtocol g_variable_policy_protocol = {
    VARIABLE_POLICY_PROTOCOL_REVISION, policy_disable, policy_is_enabled, policy_register,
    policy_dump,                       policy_lock_interface,
};

EFI_STATUS policy_engine_init() {
  PolicyEngineState &s = g_nv.policy;
  if (initialized()) return EFI_SUCCESS;
  s.interface_locked = FALSE;
  s.used = s.count = 0;
  // Setting this pointer is what marks the engine initialized. It stays set when the handler
  // registration below fails, which is why smm_layers_setup looks for the handler itself.
  s.get_variable = policy_read_variable;
  return check_register_handler(policy_check_set_variable);
}

// The entry must be readable for as many bytes as its size field states; this function cannot
// check that, so the caller has to.
bool policy_entry_is_valid(const uint8_t *e) {
  if (e == nullptr) return false;
  UINT32 size = le16(e + POLICY_OFF_SIZE);
  if (size < POLICY_ENTRY_HEADER_SIZE || le32(e + POLICY_OFF_VERSION) != POLICY_ENTRY_VERSION) return false;
  if (le32(e + POLICY_OFF_MAX_SIZE) == 0) return false;
  UINT8 type = e[POLICY_OFF_LOCK_TYPE];
  if (type > POLICY_LOCK_ON_VAR_STATE) return false;

  UINT32 name_off = le16(e + POLICY_OFF_NAME_OFFSET);
  if (type == POLICY_LOCK_ON_VAR_STATE) {
    // The lock name must end exactly where the variable name begins, without a gap or overlap. Its
    // '#' characters are not counted, as they are no wildcards there.
    UINT32 end = string_end(e, POLICY_OFF_LOCK_NAME, size, nullptr);
    if (end == 0 || name_off != end) return false;
  } else if (name_off != POLICY_ENTRY_HEADER_SIZE) {
    return false;
  }
  if (name_off == size) return true;

  UINT32 wildcards = 0;
  UINT32 end = string_end(e, name_off, size, &wildcards);
  // Requiring the NUL at the very end rules out trailing bytes and a name that runs beyond the
  // entry.
  return end == size && wildcards <= POLICY_MAX_WILDCARDS;
}

const uint8_t *policy_best_match(const CHAR16 *name, const EFI_GUID *guid, UINT8 *priority) {
  if (priority != nullptr) *priority = 0;
  if (name == nullptr || guid == nullptr) return nullptr;
  uint8_t key[16];
  // Table entries hold the GUID as packed bytes, so the key is brought into the same form for a
  // plain byte comparison.
  guid_to_bytes(key, guid);
  return best_match(reinterpret_cast<const uint8_t *>(name), key, priority);
}

EFI_STATUS EFIAPI policy_register(const VOID *entry) {
  PolicyEngineState &s = g_nv.policy;
  const uint8_t *e = static_cast<const uint8_t *>(entry);
  if (!initialized()) return EFI_NOT_READY;
  if (s.interface_locked) return EFI_WRITE_PROTECTED;
  if (!policy_entry_is_valid(e)) return EFI_INVALID_PARAMETER;

  const uint8_t *own_name = entry_name(e);
  UINT8 priority = 0;
  // Only an exact match counts as a duplicate. A second namespace policy finds the first with
  // priority 255 and is appended, but the earlier one keeps winning the tie in best_match.
  if (best_match(own_name != nullptr ? own_name : EMPTY_NAME, e + POLICY_OFF_NAMESPACE, &priority) != nullptr &&
      priority == 0) {
    return EFI_ALREADY_STARTED;
  }

  UINT32 size = le16(e + POLICY_OFF_SIZE);
  // The sum is taken in 64 bits so that passing the 32-bit range of s.used is noticed instead of
  // wrapping.
  UINT64 new_used = UINT64(s.used) + size;
  if (new_used > 0xFFFFFFFFull) return EFI_ABORTED;
  if (new_used > s.allocated) {
    // Rounds up to whole growth steps: 4080 bytes used plus an entry of 50 make 4130, which gives
    // 8192.
    UINT64 bigger = (new_used + POLICY_TABLE_GROWTH - 1) / POLICY_TABLE_GROWTH * POLICY_TABLE_GROWTH;
    if (bigger > 0xFFFFFFFFull) return EFI_ABORTED;
    // The old table is released only after the new one is filled, so a failed allocation leaves
    // the registered policies in force.
    uint8_t *fresh = smm_pool_alloc(bigger);
    if (fresh == nullptr) return EFI_OUT_OF_RESOURCES;
    if (s.table != nullptr) {
      nv_copy(fresh, s.table, s.used);
      smm_pool_free(s.table);
    }
    s.table = fresh;
    s.allocated = UINT32(bigger);
  }
  nv_copy(s.table + s.used, e, size);
  s.count++;
  s.used = UINT32(new_used);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI policy_check_set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                            UINTN data_size, const VOID *data) {
  if (!initialized()) return EFI_NOT_READY;
  // Deletions skip the size and attribute rules but still meet the lock below. An append of no
  // data is not a deletion.
  bool deletion = data_size == 0 && !(attributes & EFI_VARIABLE_APPEND_WRITE);
  const uint8_t *e = policy_best_match(name, guid, nullptr);
  if (e == nullptr) return EFI_SUCCESS;

  if (!deletion) {
    UINT32 min = le32(e + POLICY_OFF_MIN_SIZE);
    UINT32 max = le32(e + POLICY_OFF_MAX_SIZE);
    UINT32 must = le32(e + POLICY_OFF_ATTR_MUST);
    UINT32 cant = le32(e + POLICY_OFF_ATTR_CANT);
    if (min != 0 && data_size < min) return EFI_INVALID_PARAMETER;
    if (max != 0 && data_size > max) return EFI_INVALID_PARAMETER;
    // All required bits must be present and no forbidden one: with must 0x3, attributes 0x7 pass
    // and 0x1 fail.
    if ((attributes & must) != must || (attributes & cant) != 0) return EFI_INVALID_PARAMETER;
  }

  switch (e[POLICY_OFF_LOCK_TYPE]) {
    case POLICY_LOCK_NOW:
      return EFI_WRITE_PROTECTED;
    case POLICY_LOCK_ON_CREATE: {
      // A probe with no buffer: an existing variable answers EFI_BUFFER_TOO_SMALL. The creating
      // write therefore passes, and later writes and deletions are refused.
      UINTN size = 0;
      EFI_STATUS st = g_nv.policy.get_variable(name, guid, nullptr, &size, nullptr);
      return st == EFI_BUFFER_TOO_SMALL ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
    }
    case POLICY_LOCK_ON_VAR_STATE:
      return check_lock_on_state(e);
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS policy_lock_variable(const CHAR16 *name, const EFI_GUID *guid) {
  if (name == nullptr || name[0] == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 length = 0;
  while (length < NAME_COUNT_LIMIT && name[length] != 0) length++;
  // The header, the characters and the NUL: "Abc" takes 44 + 8 = 52 bytes. The 16-bit size field
  // limits the name to 32744 characters.
  UINT64 size = POLICY_ENTRY_HEADER_SIZE + 2 * (length + 1);
  if (size > MAX_ENTRY_SIZE) return EFI_BUFFER_TOO_SMALL;

  uint8_t *e = smm_pool_alloc(size);
  if (e == nullptr) return EFI_OUT_OF_RESOURCES;
  // The zeros supply the name's NUL, no minimum size and no attribute rules. The maximum size must
  // be set below, because validation refuses 0.
  nv_fill(e, 0, size);
  st32(e + POLICY_OFF_VERSION, POLICY_ENTRY_VERSION);
  st16(e + POLICY_OFF_SIZE, UINT16(size));
  st16(e + POLICY_OFF_NAME_OFFSET, POLICY_ENTRY_HEADER_SIZE);
  guid_to_bytes(e + POLICY_OFF_NAMESPACE, guid);
  st32(e + POLICY_OFF_MAX_SIZE, POLICY_NO_MAX_SIZE);
  e[POLICY_OFF_LOCK_TYPE] = POLICY_LOCK_NOW;
  for (UINT64 i = 0; i < length; i++) st16(e + POLICY_ENTRY_HEADER_SIZE + 2 * i, name[i]);

  EFI_STATUS st = policy_register(e);
  // The probe below has the form of a deletion, so size and attribute rules stay out and the lock
  // alone decides.
  if (st == EFI_ALREADY_STARTED) {
    // An exact-name policy exists: fine when it already locks the variable.
    st = policy_check_set_variable(name, guid, 0, 0, nullptr) == EFI_WRITE_PROTECTED ? EFI_SUCCESS
                                                                                      : EFI_ACCESS_DENIED;
  }
  // policy_register copied the entry into the table, so this buffer is released on success and
  // failure alike.
  smm_pool_free(e);
  return st;
}

EFI_STATUS EFIAPI policy_disable() {
  // Policies cannot be switched off.
  return initialized() ? EFI_WRITE_PROTECTED : EFI_NOT_READY;
}

EFI_STATUS EFIAPI policy_is_enabled(BOOLEAN *enabled) {
  if (enabled == nullptr) return EFI_INVALID_PARAMETER;
  *enabled = initialized() ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI policy_dump(UINT8 *buffer, UINT32 *size) {
  const PolicyEngineState &s = g_nv.policy;
  if (!initialized()) return EFI_NOT_READY;
  if (size == nullptr || (*size != 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  // A call with size 0 and no buffer asks for the length needed. An empty table succeeds at once
  // with size 0.
  if (*size < s.used) {
    *size = s.used;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (s.used != 0) nv_copy(buffer, s.table, s.used);
  *size = s.used;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI policy_lock_interface() {
  PolicyEngineState &s = g_nv.policy;
  if (!initialized()) return EFI_NOT_READY;
  // A second call gets EFI_WRITE_PROTECTED, which tells the caller that the interface was locked
  // before.
  if (s.interface_locked) return EFI_WRITE_PROTECTED;
  s.interface_locked = TRUE;
  return EFI_SUCCESS;
}
