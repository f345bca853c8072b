#include "update/preserve.h"

#include "nv_le.h"

namespace {

struct ListEntry {
  const CHAR16 *name;  // u"*": every name under the GUID
  const EFI_GUID *guid;
};

constexpr EFI_GUID SECURE_BOOT_SETUP_GUID = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
constexpr EFI_GUID MOR_CONTROL_GUID = {
    0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
constexpr EFI_GUID MOR_CONTROL_LOCK_GUID = {
    0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
constexpr EFI_GUID PRESERVED_ALL_2FE2_GUID = {
    0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}};
constexpr EFI_GUID TLS_CA_CERTIFICATE_GUID = {
    0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}};
constexpr EFI_GUID DEPLOYMENT_MODE_GUID = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
constexpr EFI_GUID VENDOR_KEYS_NV_GUID = {
    0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
constexpr EFI_GUID SECURE_VERIFY_KEY_GUID = {
    0xE9ED4E6B, 0x279B, 0x4FBF, {0x82, 0xE6, 0xBD, 0xFC, 0xCA, 0xC5, 0x4F, 0xF9}};
constexpr EFI_GUID SAVED_SETUP_GUID = {
    0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};

constexpr ListEntry kPreserved[] = {
    {u"KEK", &EFI_GLOBAL_VARIABLE_GUID},
    {u"PK", &EFI_GLOBAL_VARIABLE_GUID},
    {u"*", &IMAGE_SECURITY_DATABASE_GUID},
    {u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID},
    {u"*", &PRESERVED_PLATFORM_GUID},
    {u"ConIn", &EFI_GLOBAL_VARIABLE_GUID},
    {u"ConOut", &EFI_GLOBAL_VARIABLE_GUID},
    {u"MemoryOverwriteRequestControl", &MOR_CONTROL_GUID},
    {u"MemoryOverwriteRequestControlLock", &MOR_CONTROL_LOCK_GUID},
    {u"*", &PRESERVED_ALL_2FE2_GUID},
    {u"TlsCaCertificate", &TLS_CA_CERTIFICATE_GUID},
    {u"DeploymentModeNv", &DEPLOYMENT_MODE_GUID},
    {u"VendorKeysNv", &VENDOR_KEYS_NV_GUID},
    {u"KeldSecureVerifyKey", &SECURE_VERIFY_KEY_GUID},
    {u"SaveORVQXESetup", &SAVED_SETUP_GUID},
};

constexpr ListEntry kVendor[] = {
    {u"*", &VENDOR_LIST_GUID},
};

bool name_equal(const CHAR16 *a, const CHAR16 *b) {
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    if (*a == 0) return true;
  }
}

bool is_wildcard(const CHAR16 *entry) { return entry[0] == u'*' && entry[1] == 0; }

template <size_t N>
bool list_contains(const ListEntry (&list)[N], const CHAR16 *name, const EFI_GUID *guid) {
  if (name == nullptr || guid == nullptr) return false;
  for (const ListEntry &e : list) {
    if (!guid_equal(*e.guid, *guid)) continue;
    if (is_wildcard(e.name) || name_equal(e.name, name)) return true;
  }
  return false;
}

constexpr UINTN kBootOrderMax = 100;

// "Boot" followed by four upper-case hexadecimal digits: always 8 characters
// for a 16-bit option number.
void boot_option_name(UINT16 number, CHAR16 out[9]) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out[0] = u'B';
  out[1] = u'o';
  out[2] = u'o';
  out[3] = u't';
  for (int i = 0; i < 4; ++i) out[4 + i] = CHAR16(kHex[(number >> (12 - 4 * i)) & 0xF]);
  out[8] = 0;
}

using PostStepFn = EFI_STATUS (*)(const CopyOps *ops);
constexpr PostStepFn kPreservedSteps[] = {boot_options_step, nullptr};

}  // namespace

bool preserved_list_contains(const CHAR16 *name, const EFI_GUID *guid) {
  return list_contains(kPreserved, name, guid);
}

bool vendor_list_contains(const CHAR16 *name, const EFI_GUID *guid) { return list_contains(kVendor, name, guid); }

const CopyPredicate preserved_filter_list[] = {preserved_list_contains, nullptr};

EFI_STATUS boot_options_step(const CopyOps *ops) {
  uint8_t order[kBootOrderMax];
  UINTN size = sizeof(order);
  if (EFI_ERROR(ops->read(ops, u"BootOrder", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, order))) return EFI_SUCCESS;

  EFI_STATUS st = ops->copy(ops, u"BootOrder", &EFI_GLOBAL_VARIABLE_GUID);
  if (EFI_ERROR(st) && st != EFI_ALREADY_STARTED) return st;

  for (UINTN i = 0; i + 2 <= size; i += 2) {
    CHAR16 name[9];
    boot_option_name(le16(order + i), name);
    st = ops->copy(ops, name, &EFI_GLOBAL_VARIABLE_GUID);
    if (EFI_ERROR(st) && st != EFI_NOT_FOUND && st != EFI_ALREADY_STARTED) return st;
  }
  return EFI_SUCCESS;
}

EFI_STATUS preserved_post_step(const CopyOps *ops) {
  for (const PostStepFn *step = kPreservedSteps; *step != nullptr; ++step) {
    EFI_STATUS st = (*step)(ops);
    if (EFI_ERROR(st)) return st;
  }
  return EFI_SUCCESS;
}
