// Setup passwords, the lock mailbox and the write lock. The passwords live
// encoded in "ORVQXESetup", where the setup browser keeps them; a password
// submitted here only unlocks writes, it never changes what readers see.
#include "access/hooks.h"

#include "board/board.h"
#include "lookup/lookup.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "record/record.h"
#include "smm/smm.h"
#include "uefi_tables.h"
#include "update/update.h"

namespace {

constexpr UINTN PASSWORD_MIN = 6;
constexpr UINTN PASSWORD_MAX = PASSWORD_FIELD_SIZE;
constexpr UINTN PASSWORD_CHARS = PASSWORD_FIELD_SIZE / 2;
constexpr UINTN MAILBOX_VALUE_SIZE = 8;
constexpr UINT16 FAILURE_LIMIT = 3;

PasswordState &state() { return g_nv.password; }

bool is_check_name(const CHAR16 *name, const EFI_GUID *guid) {
  return guid_equal(*guid, PASSWORD_GUID) && (name_equal(name, u"$SETUPPASSWD") || name_equal(name, u"$SETUPPASSWDANY"));
}
bool is_store_name(const CHAR16 *name, const EFI_GUID *guid) {
  return guid_equal(*guid, PASSWORD_GUID) &&
         (name_equal(name, u"$SETADMINPASSWD") || name_equal(name, u"$SETUSERPASSWD"));
}
bool is_mailbox(const CHAR16 *name, const EFI_GUID *guid) {
  return guid_equal(*guid, LOCK_MAILBOX_GUID) && name_equal(name, u"NvLockMailbox");
}

bool all_zero(const UINT8 *p, UINTN n) {
  UINT8 acc = 0;
  for (UINTN i = 0; i < n; i++) acc = UINT8(acc | p[i]);
  return acc == 0;
}
// Compares every byte whatever the first difference, so the time taken does
// not tell how much of a guess was right.
bool same_bytes(const UINT8 *a, const UINT8 *b, UINTN n) {
  UINT8 diff = 0;
  for (UINTN i = 0; i < n; i++) diff = UINT8(diff | (a[i] ^ b[i]));
  return diff == 0;
}

// The password without one trailing NUL character; false when its length is
// outside the accepted range.
bool password_length(const VOID *data, UINTN size, UINTN *length) {
  const UINT8 *p = static_cast<const UINT8 *>(data);
  if (p != nullptr && size >= 2 && (size & 1) == 0 && le16(p + size - 2) == 0) size -= 2;
  *length = size;
  return p != nullptr && size >= PASSWORD_MIN && size <= PASSWORD_MAX;
}

// The stored form: the password in a zero-filled area, each 16-bit character
// XORed with the low 16 bits of its 1-based position times the board constant.
void password_encode(const VOID *data, UINTN length, UINT8 out[PASSWORD_FIELD_SIZE]) {
  nv_fill(out, 0, PASSWORD_FIELD_SIZE);
  nv_copy(out, data, length);
  for (UINTN i = 1; i <= PASSWORD_CHARS; i++) {
    UINT8 *c = out + (i - 1) * 2;
    st16(c, UINT16(le16(c) ^ UINT16(i * state().encoding_constant)));
  }
}

void settings_load() {
  PasswordState &g = state();
  if (g.settings_loaded) return;
  g.settings_loaded = TRUE;
  UINT32 size = 0;
  const uint8_t *hob = hob_find_guid(nullptr, PASSWORD_SETTINGS_HOB_GUID, &size);
  if (hob == nullptr || size < PASSWORD_SETTINGS_SIZE) return;
  g.encoding_constant = le16(hob);
  nv_copy(g.unlock_code, hob + 2, UNLOCK_CODE_SIZE);
  // Without a constant the encoding would keep passwords in the clear.
  g.settings_present = g.encoding_constant != 0;
}

// The password lock option, byte 3185 of "Setup"; a "Setup" too short to hold
// it is treated as unreadable.
void option_load() {
  PasswordState &g = state();
  if (g.option != 0xFF) return;
  VOID *data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(variable_get_in_place(u"Setup", &SETUP_GUID, nullptr, &data, &size)) || data == nullptr) return;
  if (size > SETUP_READ_SIZE || size <= SETUP_PASSWORD_OPTION_OFFSET) return;
  g.option = static_cast<const UINT8 *>(data)[SETUP_PASSWORD_OPTION_OFFSET];
}

void mailbox_write(UINT64 value) {
  PasswordState &g = state();
  g.locked = value == 1 ? TRUE : FALSE;
  // A lock ends the login: the next unlock says anew who is in.
  if (g.locked) g.login = PasswordMatch::None;
  UINT8 bytes[MAILBOX_VALUE_SIZE];
  st64(bytes, value);
  CHAR16 name[] = u"NvLockMailbox";
  EFI_GUID guid = LOCK_MAILBOX_GUID;
  // Through the full service, so that the hook lets our own write through.
  g.mailbox_writing = TRUE;
  EFI_RUNTIME_SERVICES *rt = g_nv.runtime_services;
  if (g_nv.runtime_patched && rt != nullptr && rt->SetVariable != nullptr) {
    (void)rt->SetVariable(name, &guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(bytes), bytes);
  } else {
    (void)set_variable_mirroring(name, &guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(bytes), bytes);
  }
  g.mailbox_writing = FALSE;
}

// A write of "NvLockMailbox" that is not our own may only lock, and only in
// the variable's own form: anything else would be an unlock without a
// password, or a copy the driver could no longer overwrite.
EFI_STATUS mailbox_hook(UINT32 attributes, UINTN size, const VOID *data) {
  if (attributes & EFI_VARIABLE_RUNTIME_ACCESS) return EFI_ACCESS_DENIED;
  if (state().mailbox_writing) return EFI_UNSUPPORTED;
  if (attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && size == MAILBOX_VALUE_SIZE && data != nullptr &&
      le64(static_cast<const UINT8 *>(data)) == 1) {
    return EFI_UNSUPPORTED;
  }
  return EFI_ACCESS_DENIED;
}

void tables_install() {
  PasswordState &g = state();
  EFI_SMM_SYSTEM_TABLE2 *smst = g_nv.smst;
  if (smst == nullptr) return;
  if (!g.switch_installed) {
    g.lock_switch_table = UINT64(uintptr_t(&password_lock_switch));
    g.switch_installed = !EFI_ERROR(
        smst->SmmInstallConfigurationTable(smst, &LOCK_SWITCH_TABLE_GUID, &g.lock_switch_table, sizeof(UINT64)));
  }
  if (!g.enable_installed) {
    g.enable_installed =
        !EFI_ERROR(smst->SmmInstallConfigurationTable(smst, &LOCK_ENABLE_TABLE_GUID, &g.lock_enable, 1));
  }
}

// --- outside SMM: the boot-time notifications stand in for the runtime lock ---

bool outside_smm() { return !g_nv.in_smm || g_nv.smst == nullptr; }

bool no_password_stored() {
  UINT8 stored[SAVED_SETUP_SIZE];
  nv_fill(stored, 0, sizeof(stored));
  UINTN size = sizeof(stored);
  const bool none = EFI_ERROR(variable_get_core(u"ORVQXESetup", &SAVED_SETUP_GUID, nullptr, &size, stored)) ||
                    (all_zero(stored + PASSWORD_USER_OFFSET, PASSWORD_FIELD_SIZE) &&
                     all_zero(stored + PASSWORD_ADMIN_OFFSET, PASSWORD_FIELD_SIZE));
  nv_wipe(stored, sizeof(stored));
  return none;
}

void EFIAPI lock_notify(EFI_EVENT, VOID *) { mailbox_write(1); }

void EFIAPI check_notify(EFI_EVENT, VOID *) {
  state().runtime_locked = FALSE;
  if (no_password_stored()) mailbox_write(0);
}

void EFIAPI unlock_notify(EFI_EVENT, VOID *) {
  state().runtime_locked = FALSE;
  mailbox_write(0);
}

// Once: a "$SETUPPASSWD" someone stored goes (it would be a password in the
// clear), and the notifications are registered with the boot services.
void outside_start() {
  PasswordState &g = state();
  if (g.outside_started) return;
  g.outside_started = TRUE;
  VOID *found = nullptr;
  UINTN size = 0;
  if (!EFI_ERROR(variable_get_in_place(u"$SETUPPASSWD", &PASSWORD_GUID, nullptr, &found, &size))) {
    (void)variable_set_core(u"$SETUPPASSWD", &PASSWORD_GUID, 0, 0, nullptr);
  }
  EFI_BOOT_SERVICES *bs = g_nv.boot_services;
  if (bs == nullptr || bs->CreateEvent == nullptr || bs->RegisterProtocolNotify == nullptr) return;
  const EFI_GUID *guids[PASSWORD_NOTIFY_COUNT] = {&PASSWORD_LOCK_NOTIFY_GUID, &PASSWORD_CHECK_NOTIFY_GUID,
                                                  &PASSWORD_UNLOCK_NOTIFY_GUID};
  const EFI_EVENT_NOTIFY notifies[PASSWORD_NOTIFY_COUNT] = {lock_notify, check_notify, unlock_notify};
  for (UINTN i = 0; i < PASSWORD_NOTIFY_COUNT; i++) {
    EFI_EVENT event = nullptr;
    if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notifies[i], nullptr, &event))) continue;
    g.notify_events[i] = event;
    (void)bs->RegisterProtocolNotify(guids[i], event, &g.notify_registrations[i]);
  }
}

void mailbox_reread() {
  UINT8 bytes[MAILBOX_VALUE_SIZE];
  UINTN size = sizeof(bytes);
  if (EFI_ERROR(variable_get_core(u"NvLockMailbox", &LOCK_MAILBOX_GUID, nullptr, &size, bytes))) return;
  // A value of another size says nothing.
  if (size != MAILBOX_VALUE_SIZE) return;
  state().locked = le64(bytes) == 1 ? TRUE : FALSE;
  if (state().locked) state().login = PasswordMatch::None;
}


}  // namespace

// The encoding is its own inverse and the constant can be recovered from the
// field itself, so whoever reads a password field has the password. Once
// the operating system runs, a read through the communication buffer of a
// variable that holds the fields is refused whole: before any byte of it is
// copied out, and also for the size, so that nothing is read, changed and
// written back with the fields lost. The setup screen (boot time) and SMM
// code read them as before.
EFI_STATUS EFIAPI password_field_read_guard(const CHAR16 *name, const EFI_GUID *guid, UINT32 *, UINTN *, VOID *) {
  if (!g_nv.comm_read || !g_nv.runtime || name == nullptr || guid == nullptr) return EFI_UNSUPPORTED;
  const bool fields = (guid_equal(*guid, SAVED_SETUP_GUID) && name_equal(name, u"ORVQXESetup")) ||
                      (guid_equal(*guid, SAVE_SAVED_SETUP_GUID) && name_equal(name, u"SaveORVQXESetup"));
  return fields ? EFI_SECURITY_VIOLATION : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI password_lock_switch(UINT8 value) {
  state().lifted = value == 0 ? TRUE : FALSE;
  return EFI_SUCCESS;
}

void mailbox_lock() { mailbox_write(1); }
void mailbox_unlock() { mailbox_write(0); }

PasswordMatch password_verify(const VOID *data, UINTN size) {
  UINT8 stored[SAVED_SETUP_SIZE];
  nv_fill(stored, 0, sizeof(stored));
  UINTN stored_size = sizeof(stored);
  if (EFI_ERROR(variable_get_core(u"ORVQXESetup", &SAVED_SETUP_GUID, nullptr, &stored_size, stored))) {
    return PasswordMatch::None;
  }
  // Bytes the variable does not hold stay zero: such a field is not set.
  const UINT8 *user = stored + PASSWORD_USER_OFFSET;
  const UINT8 *admin = stored + PASSWORD_ADMIN_OFFSET;
  const bool user_set = !all_zero(user, PASSWORD_FIELD_SIZE);
  const bool admin_set = !all_zero(admin, PASSWORD_FIELD_SIZE);
  PasswordMatch result = PasswordMatch::Mismatch;
  UINTN length = 0;
  if (!user_set && !admin_set) {
    result = PasswordMatch::None;
  } else if (password_length(data, size, &length)) {
    UINT8 encoded[PASSWORD_FIELD_SIZE];
    password_encode(data, length, encoded);
    // An unset field never matches, whatever the submitted password encodes to.
    if (admin_set && same_bytes(encoded, admin, PASSWORD_FIELD_SIZE)) {
      result = PasswordMatch::Administrator;
    } else if (user_set && same_bytes(encoded, user, PASSWORD_FIELD_SIZE)) {
      result = PasswordMatch::User;
    }
    nv_wipe(encoded, sizeof(encoded));
  }
  nv_wipe(stored, sizeof(stored));
  return result;
}

EFI_STATUS password_store(const CHAR16 *name, const VOID *data, UINTN size) {
  UINT8 stored[SAVED_SETUP_SIZE];
  nv_fill(stored, 0, sizeof(stored));
  UINTN stored_size = sizeof(stored);
  UINT32 attributes = 0;
  EFI_STATUS st = variable_get_core(u"ORVQXESetup", &SAVED_SETUP_GUID, &attributes, &stored_size, stored);
  if (EFI_ERROR(st)) {
    nv_wipe(stored, sizeof(stored));
    return st;
  }
  const UINTN offset = name_equal(name, u"$SETADMINPASSWD") ? PASSWORD_ADMIN_OFFSET : PASSWORD_USER_OFFSET;
  // A variable too short for the field would keep only part of the password.
  if (stored_size < offset + PASSWORD_FIELD_SIZE) {
    nv_wipe(stored, sizeof(stored));
    return EFI_BAD_BUFFER_SIZE;
  }
  // Only the administrator replaces the administrator password, unless
  // there is none yet.
  if (offset == PASSWORD_ADMIN_OFFSET && !all_zero(stored + offset, PASSWORD_FIELD_SIZE) &&
      state().login != PasswordMatch::Administrator) {
    nv_wipe(stored, sizeof(stored));
    return EFI_SECURITY_VIOLATION;
  }
  UINTN length = 0;
  if (!password_length(data, size, &length)) {
    nv_wipe(stored, sizeof(stored));
    return EFI_INVALID_PARAMETER;
  }
  password_encode(data, length, stored + offset);
  // Forty zero bytes read back as "no password": such a password could be
  // accepted and never kept.
  if (all_zero(stored + offset, PASSWORD_FIELD_SIZE)) {
    nv_wipe(stored, sizeof(stored));
    return EFI_INVALID_PARAMETER;
  }
  st = variable_set_core(u"ORVQXESetup", &SAVED_SETUP_GUID, attributes, stored_size, stored);
  nv_wipe(stored, sizeof(stored));
  return st;
}

bool password_write_admitted(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                             const VOID *data) {
  if (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) return true;
  if (guid_equal(*guid, PLATFORM_VENDOR_GUID) && name_equal(name, u"MonotonicCounter")) {
    if (data_size != 4 || data == nullptr) return false;
    UINT8 current[4];
    UINTN size = sizeof(current);
    if (EFI_ERROR(GetVariable(u"MonotonicCounter", &PLATFORM_VENDOR_GUID, nullptr, &size, current)) || size != 4) {
      return false;
    }
    return le32(static_cast<const UINT8 *>(data)) == UINT32(le32(current) + 1);
  }
  const bool precious = (preserved_list_member(name, guid) && !guid_equal(*guid, PRESERVED_NOT_REDUCED_GUID)) ||
                        vendor_list_member(name, guid) || defaults_holder(name, guid) ||
                        variable_in_defaults_store(name, guid);
  if (!precious) return true;
  return guid_equal(*guid, MOR_CONTROL_GUID) || guid_equal(*guid, MOR_LOCK_GUID);
}

EFI_STATUS EFIAPI password_check_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                      const VOID *data) {
  if (!is_check_name(name, guid)) return EFI_UNSUPPORTED;
  PasswordState &g = state();
  if (g.failures >= FAILURE_LIMIT) return EFI_ACCESS_DENIED;
  const PasswordMatch match = password_verify(data, data_size);
  switch (match) {
    case PasswordMatch::User:
    case PasswordMatch::Administrator:
      mailbox_unlock();
      g.failures = 0;
      g.login = match;
      return STATUS_PASSWORD_ACCEPTED;
    case PasswordMatch::Mismatch:
      g.failures = g.locked ? UINT16(g.failures + 1) : 0;
      mailbox_lock();
      return EFI_SECURITY_VIOLATION;
    case PasswordMatch::None:
      break;
  }
  // No password set: the board's unlock code, when it has one, stands in.
  if (data_size == UNLOCK_CODE_SIZE && data != nullptr && !all_zero(g.unlock_code, UNLOCK_CODE_SIZE) &&
      same_bytes(static_cast<const UINT8 *>(data), g.unlock_code, UNLOCK_CODE_SIZE)) {
    mailbox_unlock();
    g.failures = 0;
    return STATUS_PASSWORD_ACCEPTED;
  }
  // A wrong code is a wrong guess like a wrong password.
  g.failures = g.locked ? UINT16(g.failures + 1) : 0;
  mailbox_lock();
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI setup_password_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                      const VOID *data) {
  PasswordState &g = state();
  settings_load();
  option_load();
  // Logic off, or a board without password settings.
  if (g.option == 0 || !g.settings_present) {
    return (is_check_name(name, guid) || is_store_name(name, guid)) ? EFI_NOT_STARTED : EFI_UNSUPPORTED;
  }
  if (is_mailbox(name, guid)) return mailbox_hook(attributes, data_size, data);
  if (outside_smm()) {
    outside_start();
  } else {
    if (!g.runtime_locked && g_nv.runtime) {
      g.runtime_locked = TRUE;
      mailbox_lock();
    }
    tables_install();
  }
  if (!g.lifted && !g.runtime_locked) mailbox_reread();

  EFI_STATUS st = password_check_hook(name, guid, attributes, data_size, data);
  if (st != EFI_UNSUPPORTED) return st;

  if (is_store_name(name, guid)) {
    if (g.locked) return EFI_SECURITY_VIOLATION;
    UINTN length = 0;
    if (!password_length(data, data_size, &length)) return EFI_INVALID_PARAMETER;
    st = password_store(name, data, data_size);
    return EFI_ERROR(st) ? st : STATUS_PASSWORD_ACCEPTED;
  }

  if (g_nv.write_lock_armed && g.lock_enable != 0 && g.locked && !g.lifted &&
      !password_write_admitted(name, guid, attributes, data_size, data)) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_UNSUPPORTED;
}
