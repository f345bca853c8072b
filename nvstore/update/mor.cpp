// The memory-overwrite-request pair and its keyed lock.
#include "update/update.h"

#include "lookup/lookup.h"
#include "nv_le.h"
#include "nv_state.h"
#include "record/record.h"

namespace {

// Volatile stores: a clear of a secret is not optimised away.
void secret_clear(void *p, UINT64 n) {
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  for (UINT64 i = 0; i < n; i++) v[i] = 0;
}

// Every byte is compared, whatever the first difference.
bool key_equal(const UINT64 *key, const uint8_t *given) {
  UINT8 diff = 0;
  for (UINT32 i = 0; i < MOR_KEY_SIZE; i++) diff |= UINT8(*key >> (8 * i)) ^ given[i];
  return diff == 0;
}

EFI_STATUS write_lock_value(UINT8 value) {
  return set_variable_and_mirror(MOR_LOCK_NAME, &MOR_LOCK_GUID, MOR_ATTRIBUTES, 1, &value);
}

EFI_STATUS lock_request(UINT32 attributes, UINTN data_size, const uint8_t *data) {
  MorState &m = g_nv.mor;
  if (data_size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes == 0 || data_size == 0) return EFI_WRITE_PROTECTED;  // the lock cannot be deleted
  if (attributes != MOR_ATTRIBUTES || (data_size != 1 && data_size != MOR_KEY_SIZE)) return EFI_INVALID_PARAMETER;

  if (m.locked == MOR_LOCK_UNLOCKED) {
    if (data_size == 1) {
      if (data[0] == MOR_LOCK_UNLOCKED) return EFI_UNSUPPORTED;  // stored by the normal path
      if (data[0] != MOR_LOCK_LOCKED) return EFI_INVALID_PARAMETER;
      m.locked = MOR_LOCK_LOCKED;
      return EFI_UNSUPPORTED;
    }
    m.key = le64(data);
    m.locked = MOR_LOCK_LOCKED;
    return write_lock_value(MOR_LOCK_KEYED);
  }

  if (data_size == 1 || m.key == 0) return EFI_ACCESS_DENIED;
  // One attempt per key: the cell is empty before the comparison is made.
  UINT64 key = m.key;
  secret_clear(&m.key, sizeof m.key);
  bool match = key_equal(&key, data);
  secret_clear(&key, sizeof key);
  if (!match) return EFI_ACCESS_DENIED;
  m.locked = MOR_LOCK_UNLOCKED;
  return write_lock_value(MOR_LOCK_UNLOCKED);
}

EFI_STATUS control_request(UINT32 attributes, UINTN data_size, const uint8_t *data) {
  if (attributes != MOR_ATTRIBUTES || data_size != 1) return EFI_INVALID_PARAMETER;
  if (data != nullptr) {
    UINT8 v = data[0];
    if ((v & ~(MOR_CLEAR_MEMORY | MOR_DISABLE_AUTO_DETECT)) != 0 || v == MOR_DISABLE_AUTO_DETECT) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return g_nv.mor.locked != MOR_LOCK_UNLOCKED ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS EFIAPI mor_handler(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                              const VOID *data) {
  if (!g_nv.mor.active || name == nullptr || guid == nullptr) return EFI_UNSUPPORTED;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  if (guid_equal(*guid, MOR_LOCK_GUID) && name_equal(name, MOR_LOCK_NAME)) {
    return lock_request(attributes, data_size, bytes);
  }
  if (guid_equal(*guid, MOR_CONTROL_GUID) && name_equal(name, MOR_CONTROL_NAME)) {
    return control_request(attributes, data_size, bytes);
  }
  return EFI_UNSUPPORTED;
}

void mor_key_clear() { secret_clear(&g_nv.mor.key, sizeof g_nv.mor.key); }

void mor_ready_to_lock() {
  // Before the handling is active, so the lock rules do not apply to these.
  UINT8 zero = 0;
  (void)write_lock_value(MOR_LOCK_UNLOCKED);
  UINTN size = 0;
  if (GetVariable(MOR_CONTROL_NAME, &MOR_CONTROL_GUID, nullptr, &size, nullptr) == EFI_NOT_FOUND) {
    (void)set_variable_and_mirror(MOR_CONTROL_NAME, &MOR_CONTROL_GUID, MOR_ATTRIBUTES, 1, &zero);
  }
  g_nv.mor.active = TRUE;
}
