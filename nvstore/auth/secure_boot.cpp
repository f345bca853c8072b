// Secure Boot modes: caches, provisioning window, owner presence, the mode
// writer and the SetVariable hooks that guard the key and mode variables.
#include "auth/secure_boot.h"

#include "board/board.h"
#include "lookup/lookup.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "nv_signature.h"
#include "update/update.h"
#include "record/record.h"

namespace {

constexpr UINT32 ATTR_NV_BS = 0x03;
constexpr UINT32 ATTR_BS_RT = 0x06;
constexpr UINT32 ATTR_NV_BS_RT = 0x07;
constexpr UINT16 CMOS_INDEX_PORT = 0x70;
constexpr UINT16 CMOS_DATA_PORT = 0x71;
constexpr UINT8 CMOS_SECURE_BOOT_REGISTER = 0x78;
constexpr UINT8 CMOS_SETUP_UNLOCKED = 0x04;  // SecureBootSetup may be written at any time

SecureBootState &sb() { return g_nv.secure_boot; }

// These names are guarded under EFI_GLOBAL_VARIABLE; the same name under another GUID is an
// ordinary variable to the protected hook.
const CHAR16 *const g_protected_names[] = {
    u"SetupMode",  u"SecureBoot", u"AuditMode",  u"DeployedMode", u"VendorKeys", u"SignatureSupport",
    u"dbDefault",  u"dbxDefault", u"dbtDefault", u"dbrDefault",   u"PKDefault",  u"KEKDefault",
};

bool is_upper_hex(CHAR16 c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// "OsRecovery" followed by exactly four upper-case hexadecimal digits.
bool is_recovery_entry(const CHAR16 *name) {
  static constexpr CHAR16 prefix[] = u"OsRecovery";
  UINTN i = 0;
  // The comparison stops at the first difference, the terminator included, so a shorter name is
  // not read past its end. OsRecovery00AF matches; OsRecovery00af and OsRecovery00AF1 do not.
  for (; prefix[i] != 0; i++) {
    if (name[i] != prefix[i]) return false;
  }
  for (UINTN k = 0; k < 4; k++) {
    if (!is_upper_hex(name[i + k])) return false;
  }
  return name[i + 4] == 0;
}

// The index port selects the register that the data port then returns, so the two accesses must
// keep this order.
UINT8 cmos_read(UINT8 reg) {
  port_write8(CMOS_INDEX_PORT, reg);
  return port_read8(CMOS_DATA_PORT);
}

// Reads SecureBootSetup into the cache; nothing to do once the window is closed.
EFI_STATUS refresh_setup_cache() {
  if (!sb().window_open) return EFI_SUCCESS;
  UINTN size = SECURE_BOOT_SETUP_SIZE;
  return variable_get_core(u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, nullptr, &size, sb().setup);
}

// A one-byte variable read with its exact attributes.
bool byte_variable_is(const CHAR16 *name, const EFI_GUID *guid, UINTN buffer_size, UINT32 attributes,
                      UINTN index, UINT8 value) {
  // Seven bytes are the most a caller may ask for in buffer_size, since the read goes straight
  // into this array.
  UINT8 buffer[SECURE_BOOT_SETUP_SIZE];
  UINTN size = buffer_size;
  UINT32 attrs = 0;
  if (variable_get_core(name, guid, &attrs, &size, buffer) != EFI_SUCCESS) return false;
  // The attributes must match exactly. Both presence tests ask for boot-service access alone, so a
  // copy that also has the non-volatile bit does not count as presence.
  return attrs == attributes && size > index && buffer[index] == value;
}

bool system_access_test() {
  return byte_variable_is(u"SystemAccess", &SYSTEM_ACCESS_GUID, 1, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, 0);
}

bool secure_boot_setup_test() {
  return byte_variable_is(u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, SECURE_BOOT_SETUP_SIZE,
                          EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, 1);
}

using PresenceTest = bool (*)();
// The lists of tests end with a null entry, which any_test relies on to stop. One test that holds
// is enough.
const PresenceTest g_access_tests[] = {system_access_test, nullptr};
const PresenceTest g_key_management_tests[] = {secure_boot_setup_test, nullptr};

bool any_test(const PresenceTest *tests) {
  for (; *tests != nullptr; tests++) {
    if ((*tests)()) return true;
  }
  return false;
}

// Our own writes of the mode variables: straight to the core, trusted, and
// allowed after the exit of boot services although they are volatile.
EFI_STATUS internal_set(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const VOID *data) {
  // The earlier flag is put back rather than cleared, so a nested call cannot end the outer
  // write's exemption too soon.
  BOOLEAN was = sb().internal_write;
  sb().internal_write = TRUE;
  EFI_STATUS st = variable_set_core(name, guid, attributes, size, data);
  sb().internal_write = was;
  return st;
}

// Sets a published one-byte mode variable under EFI_GLOBAL_VARIABLE. Every
// change goes through the record writer; an unchanged value writes nothing.
EFI_STATUS mode_variable_write(const CHAR16 *name, UINT8 value) {
  VOID *stored = nullptr;
  UINTN size = 0;
  UINT32 attrs = 0;
  EFI_STATUS st = variable_get_in_place(name, &EFI_GLOBAL_VARIABLE_GUID, &attrs, &stored, &size);
  if (st == EFI_SUCCESS && stored != nullptr) {
    if (size == 1 && attrs == ATTR_BS_RT && *static_cast<UINT8 *>(stored) == value) return EFI_SUCCESS;
    // Stored with other attributes: the write could not replace it.
    if (attrs != ATTR_BS_RT) {
      // A write with attributes 0 and no data deletes the old copy, so that the write below
      // creates the variable afresh with the right attributes. If the deletion fails, the old copy
      // stays and the error is returned.
      st = internal_set(name, &EFI_GLOBAL_VARIABLE_GUID, 0, 0, nullptr);
      if (EFI_ERROR(st)) return st;
    }
  }
  return internal_set(name, &EFI_GLOBAL_VARIABLE_GUID, ATTR_BS_RT, 1, &value);
}

UINT8 setup_mode_value(UINT32 mode) { return (mode == MODE_SETUP || mode == MODE_AUDIT) ? 1 : 0; }

// Called once PK is stored or gone: the cache and the published mode follow
// PK even when DeploymentModeNv cannot be written (a flash failure, reported
// to the caller), so the modes agree with PK for the rest of the boot; the
// start step puts the stored mode right at the next one.
EFI_STATUS set_deployment_mode(UINT32 mode) {
  UINT32 cached = sb().mode;
  if (cached != MODE_USER && cached != MODE_SETUP) return EFI_INVALID_PARAMETER;
  UINT8 byte = UINT8(mode);
  EFI_STATUS st = internal_set(u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID, ATTR_NV_BS_RT, 1, &byte);
  sb().mode = mode;
  EFI_STATUS published = st;
  if (cached == MODE_USER && (mode == MODE_SETUP || mode == MODE_AUDIT)) {
    published = mode_variable_write(u"SetupMode", setup_mode_value(mode));
  } else if (cached == MODE_SETUP && mode == MODE_USER) {
    published = mode_variable_write(u"SetupMode", 0);
  }
  return EFI_ERROR(st) ? st : published;
}

// What a write of a key variable may take of the NV store: its payload (behind
// the descriptor, after the stored value when appending) in one record.
UINT64 key_record_bound(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                        const VOID *data) {
  UINT64 payload = data_size;
  if ((attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) && data != nullptr && data_size >= 20) {
    UINT64 descriptor = 16 + UINT64(le32(static_cast<const UINT8 *>(data) + 16));
    if (descriptor <= data_size) payload = data_size - descriptor;
  }
  if (attributes & EFI_VARIABLE_APPEND_WRITE) {
    VOID *stored = nullptr;
    UINTN size = 0;
    if (variable_get_in_place(name, guid, nullptr, &stored, &size) == EFI_SUCCESS) payload += size;
  }
  return variable_record_bound(name, attributes | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, payload);
}

// The hook's own writes after a key write (the mode change and the vendor-keys
// update) must find room once the key is stored, or the key would be kept
// under a failure status and the modes would not follow it: their room, with
// the key's record, is made sure of before the key is written.
EFI_STATUS reserve_for_key_write(KeyClass cls, bool deletion, const CHAR16 *name, const EFI_GUID *guid,
                                 UINT32 attributes, UINTN data_size, const VOID *data) {
  UINT32 mode = sb().mode;
  bool mode_change = cls == KeyClass::Pk && ((mode == MODE_SETUP && !deletion) || (mode == MODE_USER && deletion));
  bool vendor_update = sb().vendor_keys != 0 && mode != MODE_SETUP && mode != MODE_AUDIT && secure_boot_owner_present();
  if (!mode_change && !vendor_update) return EFI_SUCCESS;
  UINT64 nv = 0, vol = 0;
  if (!deletion) {
    UINT64 key = key_record_bound(name, guid, attributes, data_size, data);
    if (attributes & EFI_VARIABLE_NON_VOLATILE) {
      nv = key;
    } else {
      vol = key;
    }
  }
  if (mode_change) {
    nv += variable_record_bound(u"DeploymentModeNv", ATTR_NV_BS_RT, 1);
    vol += variable_record_bound(u"SetupMode", ATTR_BS_RT, 1);
  }
  if (vendor_update) {
    nv += variable_record_bound(u"VendorKeysNv", ATTR_NV_BS, 1);
    vol += variable_record_bound(u"VendorKeys", ATTR_BS_RT, 1);
  }
  return variable_reserve_room(nv, vol);
}

bool read_first_byte(const CHAR16 *name, const EFI_GUID *guid, UINT8 *out) {
  VOID *data = nullptr;
  UINTN size = 0;
  if (variable_get_in_place(name, guid, nullptr, &data, &size) != EFI_SUCCESS) return false;
  if (data == nullptr || size == 0) return false;
  *out = *static_cast<UINT8 *>(data);
  return true;
}

EFI_STATUS EFIAPI services_notify(const EFI_GUID *, VOID *, EFI_HANDLE) {
  VOID *iface = nullptr;
  EFI_STATUS st = g_nv.smst->SmmLocateProtocol(&SIGNATURE_SERVICES_PROTOCOL_GUID, nullptr, &iface);
  if (st == EFI_SUCCESS) sb().services = static_cast<SIGNATURE_SERVICES_PROTOCOL *>(iface);
  return st;
}

// From here on owner presence is false and the SecureBootSetup cache is no longer refreshed.
EFI_STATUS EFIAPI window_closing_notify(const EFI_GUID *, VOID *, EFI_HANDLE) {
  sb().window_open = FALSE;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS secure_boot_start() {
  UINT8 byte = 0;
  sb().mode = MODE_USER;
  bool mode_stored = read_first_byte(u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID, &byte);
  if (mode_stored) sb().mode = byte;
  // A platform that never recorded a mode and has no PK is in Setup mode:
  // enrolling PK must move it to User mode. A power cut between a PK write
  // and the mode write that follows it, or a mode stored by other firmware,
  // leaves the two apart: PK decides. User and Deployed mode need PK, Setup
  // and Audit mode have none (PK appearing in Audit mode deploys it).
  bool pk = secure_boot_pk_present();
  if (!mode_stored && !pk) sb().mode = MODE_SETUP;
  if (mode_stored) {
    UINT32 follows = sb().mode;
    if (!pk && (follows == MODE_USER || follows == MODE_DEPLOYED)) follows = MODE_SETUP;
    if (pk && follows == MODE_SETUP) follows = MODE_USER;
    if (pk && follows == MODE_AUDIT) follows = MODE_DEPLOYED;
    if (follows != sb().mode) {
      // The cache follows PK even when the store cannot: the next start
      // tries again, and this boot publishes what PK says.
      UINT8 stored = UINT8(follows);
      (void)internal_set(u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID, ATTR_NV_BS_RT, 1, &stored);
      sb().mode = follows;
    }
  }
  sb().vendor_keys = 1;
  if (read_first_byte(u"VendorKeysNv", &VENDOR_KEYS_NV_GUID, &byte)) sb().vendor_keys = byte;

  // Published for the OS; a stored mode of no known value publishes nothing.
  if (sb().mode <= MODE_DEPLOYED) (void)mode_variable_write(u"SetupMode", setup_mode_value(sb().mode));
  (void)mode_variable_write(u"VendorKeys", sb().vendor_keys);
  return refresh_setup_cache();
}

// Takes the services if they are already installed, otherwise waits for services_notify to fetch
// them. Until one of the two succeeds the pointer stays null and authenticated writes are refused
// as unsupported.
void secure_boot_bind() {
  EFI_SMM_SYSTEM_TABLE2 *smst = g_nv.smst;
  VOID *iface = nullptr;
  if (smst->SmmLocateProtocol(&SIGNATURE_SERVICES_PROTOCOL_GUID, nullptr, &iface) == EFI_SUCCESS) {
    sb().services = static_cast<SIGNATURE_SERVICES_PROTOCOL *>(iface);
  } else if (smst->SmmRegisterProtocolNotify(&SIGNATURE_SERVICES_PROTOCOL_GUID, services_notify,
                                             &sb().services_registration) != EFI_SUCCESS) {
    sb().services_registration = nullptr;
  }
}

void secure_boot_arm_window() {
  if (g_nv.smst->SmmRegisterProtocolNotify(&WINDOW_CLOSING_PROTOCOL_GUID, window_closing_notify,
                                           &sb().window_registration) != EFI_SUCCESS) {
    // Without the notification the window would never close: close it now.
    sb().window_registration = nullptr;
    sb().window_open = FALSE;
  }
}

void secure_boot_withdraw() {
  EFI_SMM_SYSTEM_TABLE2 *smst = g_nv.smst;
  if (smst == nullptr) return;
  // A null function removes the registration.
  if (sb().services_registration != nullptr) {
    smst->SmmRegisterProtocolNotify(&SIGNATURE_SERVICES_PROTOCOL_GUID, nullptr, &sb().services_registration);
    // Cleared so that a second withdrawal does not use a registration that is already gone.
    sb().services_registration = nullptr;
  }
  if (sb().window_registration != nullptr) {
    smst->SmmRegisterProtocolNotify(&WINDOW_CLOSING_PROTOCOL_GUID, nullptr, &sb().window_registration);
    sb().window_registration = nullptr;
  }
}

// The database GUID is tested before the names, so a recovery-style name under that GUID still
// counts as Database. Whatever matches nothing is Private and is bound to its own signer.
KeyClass secure_boot_key_class(const CHAR16 *name, const EFI_GUID *guid) {
  if (guid_equal(*guid, EFI_IMAGE_SECURITY_DATABASE_GUID)) return KeyClass::Database;
  bool global = guid_equal(*guid, EFI_GLOBAL_VARIABLE_GUID);
  if (global && name_equal(name, u"PK")) return KeyClass::Pk;
  if (global && name_equal(name, u"KEK")) return KeyClass::Kek;
  if (global && name_equal(name, u"OsRecoveryOrder")) return KeyClass::Recovery;
  if (is_recovery_entry(name)) return KeyClass::Recovery;
  return KeyClass::Private;
}

// Presence needs an open window, the access test, and a key management permission. The permission
// comes either from a live SecureBootSetup with the exact attributes or from byte 1 of the cache,
// which is refreshed first for that reason.
bool secure_boot_owner_present() {
  if (!sb().window_open) return false;
  (void)refresh_setup_cache();
  if (!any_test(g_access_tests)) return false;
  if (any_test(g_key_management_tests)) return true;
  return sb().setup[1] == 1;
}

bool secure_boot_pk_present() {
  VOID *data = nullptr;
  UINTN size = 0;
  UINT32 attrs = 0;
  if (variable_get_in_place(u"PK", &EFI_GLOBAL_VARIABLE_GUID, &attrs, &data, &size) != EFI_SUCCESS) return false;
  // A PK stored without an authentication attribute does not count as enrolled.
  return (attrs & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0;
}

// The CMOS bit is looked at first because it allows the write even after the window has closed.
EFI_STATUS secure_boot_setup_write_allowed() {
  if (cmos_read(CMOS_SECURE_BOOT_REGISTER) & CMOS_SETUP_UNLOCKED) return EFI_SUCCESS;
  if (!sb().window_open) return EFI_WRITE_PROTECTED;
  return EFI_SUCCESS;
}

// EFI_UNSUPPORTED means that this hook has no objection and the write goes on along the chain;
// EFI_WRITE_PROTECTED stops it. With the CMOS bit set, neither the window, the access test nor the
// size is checked here.
EFI_STATUS EFIAPI secure_boot_setup_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                         UINTN data_size, const VOID *data) {
  if (!guid_equal(*guid, SECURE_BOOT_SETUP_GUID) || !name_equal(name, u"SecureBootSetup")) return EFI_UNSUPPORTED;
  if (cmos_read(CMOS_SECURE_BOOT_REGISTER) & CMOS_SETUP_UNLOCKED) return EFI_UNSUPPORTED;
  if (!sb().window_open) return EFI_WRITE_PROTECTED;
  if (!any_test(g_access_tests)) return EFI_WRITE_PROTECTED;
  return data_size == SECURE_BOOT_SETUP_SIZE ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI secure_boot_key_database_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                                UINTN data_size, const VOID *data) {
  KeyClass cls = secure_boot_key_class(name, guid);
  if (cls == KeyClass::Private) return EFI_UNSUPPORTED;
  // A PK change that would need a mode change the modes cannot make is
  // refused before anything is stored. The write is judged by what the core
  // will make of it: whatever it stores as a deletion is one.
  bool deletion = variable_write_deletes(attributes, data_size, data);
  if (cls == KeyClass::Pk) {
    if ((sb().mode == MODE_AUDIT && !deletion) || (sb().mode == MODE_DEPLOYED && deletion)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  EFI_STATUS st = reserve_for_key_write(cls, deletion, name, guid, attributes, data_size, data);
  if (EFI_ERROR(st)) return st;

  st = variable_set_core(name, guid, attributes, data_size, data);
  if (EFI_ERROR(st)) return st;

  if (secure_boot_owner_present() && sb().mode != MODE_SETUP && sb().mode != MODE_AUDIT) {
    if (sb().vendor_keys == 0) {
      st = EFI_SUCCESS;
    } else {
      // The cache follows the stored value, so a failed write is tried again
      // by the next such write.
      UINT8 zero = 0;
      st = internal_set(u"VendorKeysNv", &VENDOR_KEYS_NV_GUID, ATTR_NV_BS, 1, &zero);
      if (!EFI_ERROR(st)) {
        sb().vendor_keys = 0;
        st = mode_variable_write(u"VendorKeys", 0);
      }
    }
    if (EFI_ERROR(st)) return st;
  }
  if (cls != KeyClass::Pk) return st;

  UINT32 mode = sb().mode;
  if (secure_boot_pk_present()) {
    if (mode == MODE_SETUP) return set_deployment_mode(MODE_USER);
    if (mode == MODE_AUDIT) return set_deployment_mode(MODE_DEPLOYED);
  } else {
    if (mode == MODE_USER || mode == MODE_DEPLOYED) return set_deployment_mode(MODE_SETUP);
  }
  return EFI_SUCCESS;
}

// Refuses outside writes to the published mode variables and their stored counterparts. The
// module's own updates use internal_set, which goes to the core and does not meet this hook.
EFI_STATUS EFIAPI secure_boot_protected_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                             UINTN data_size, const VOID *data) {
  bool is_protected = false;
  bool listed = false;
  for (const CHAR16 *p : g_protected_names) {
    if (name_equal(name, p)) {
      listed = true;
      is_protected = guid_equal(*guid, EFI_GLOBAL_VARIABLE_GUID);
      break;
    }
  }
  if (!listed || !is_protected) {
    is_protected = (name_equal(name, u"DeploymentModeNv") && guid_equal(*guid, DEPLOYMENT_MODE_NV_GUID)) ||
                   (name_equal(name, u"VendorKeysNv") && guid_equal(*guid, VENDOR_KEYS_NV_GUID));
  }
  if (!is_protected) return EFI_UNSUPPORTED;
  VOID *stored = nullptr;
  UINTN size = 0;
  bool exists = variable_get_in_place(name, guid, nullptr, &stored, &size) == EFI_SUCCESS;
  // While the window is open a missing variable may be created once; as soon as it exists, or the
  // window closes, it is read-only to callers.
  if (!sb().window_open || exists) return EFI_WRITE_PROTECTED;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI secure_boot_enable_read_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                               UINTN *data_size, VOID *data) {
  if (!guid_equal(*guid, SECURE_BOOT_ENABLE_VARIABLE_GUID) || !name_equal(name, u"SecureBootEnable")) {
    return EFI_UNSUPPORTED;
  }
  // Only a request with a buffer of exactly one byte is redirected to SecureBoot; other sizes get
  // the normal lookup of the name.
  if (data_size == nullptr || *data_size != 1) return EFI_UNSUPPORTED;
  return variable_get_core(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, attributes, data_size, data);
}

// Turns a one-byte write of SecureBootEnable into a change of byte 0 of SecureBootSetup. The whole
// variable is read first so that the other bytes and the attributes are kept; the caller's
// attributes are not used.
EFI_STATUS EFIAPI secure_boot_enable_alias_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                                UINTN data_size, const VOID *data) {
  if (!guid_equal(*guid, SECURE_BOOT_ENABLE_VARIABLE_GUID) || !name_equal(name, u"SecureBootEnable")) {
    return EFI_UNSUPPORTED;
  }
  if (data_size != 1 || data == nullptr) return EFI_UNSUPPORTED;
  UINT8 buffer[SECURE_BOOT_SETUP_SIZE];
  nv_fill(buffer, 0, sizeof(buffer));
  UINTN size = sizeof(buffer);
  UINT32 attrs = 0;
  EFI_STATUS st = variable_get_core(u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, &attrs, &size, buffer);
  if (EFI_ERROR(st)) return st;
  // The switch may change only while SecureBootSetup itself may be written.
  st = secure_boot_setup_write_allowed();
  if (EFI_ERROR(st)) return st;
  // Only the lowest bit counts: 3 is stored as 1 and 2 as 0.
  buffer[0] = static_cast<const UINT8 *>(data)[0] & 1;
  // This goes straight to the core and so past secure_boot_setup_hook, which is why the permission
  // was checked above.
  return variable_set_core(u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, attrs, size, buffer);
}
