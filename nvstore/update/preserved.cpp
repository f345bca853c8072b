#include "update/preserved.h"

#include "record/record.h"
#include "update/special.h"
#include "update/update.h"

namespace {
constexpr EFI_GUID SECURE_BOOT_SETUP = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
constexpr EFI_GUID DEPLOYMENT_MODE_NV = {0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
constexpr EFI_GUID VENDOR_KEYS_NV = {0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
}  // namespace

const VariableListEntry g_preserved_list[] = {
    {u"KEK", EFI_GLOBAL_VARIABLE_GUID},
    {u"PK", EFI_GLOBAL_VARIABLE_GUID},
    {u"*", EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"SecureBootSetup", SECURE_BOOT_SETUP},
    {u"*", PRESERVED_NOT_REDUCED_GUID},
    {u"ConIn", EFI_GLOBAL_VARIABLE_GUID},
    {u"ConOut", EFI_GLOBAL_VARIABLE_GUID},
    {u"MemoryOverwriteRequestControl", MOR_CONTROL_GUID},
    {u"MemoryOverwriteRequestControlLock", MOR_LOCK_GUID},
    {u"*", {0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}}},
    {u"TlsCaCertificate", {0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}}},
    {u"DeploymentModeNv", DEPLOYMENT_MODE_NV},
    {u"VendorKeysNv", VENDOR_KEYS_NV},
    {u"KeldSecureVerifyKey", {0xE9ED4E6B, 0x279B, 0x4FBF, {0x82, 0xE6, 0xBD, 0xFC, 0xCA, 0xC5, 0x4F, 0xF9}}},
    {u"SaveORVQXESetup", {0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}}},
    {nullptr, {}},
};

const VariableListEntry g_rewrite_first_list[] = {
    {u"PK", EFI_GLOBAL_VARIABLE_GUID},
    {u"KEK", EFI_GLOBAL_VARIABLE_GUID},
    {u"*", EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"SecureBootSetup", SECURE_BOOT_SETUP},
    {u"DeploymentModeNv", DEPLOYMENT_MODE_NV},
    {u"VendorKeysNv", VENDOR_KEYS_NV},
    // A store that lacks its defaults holders gets the defaults applied at the
    // next start, which gives the variables they hold (the password store
    // among them) their default values again: the holders come first.
    {u"StdDefaults", DEFAULTS_VARIABLE_GUID},
    {u"MfgDefaults", DEFAULTS_VARIABLE_GUID},
    {u"ORVQXESetup", {0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}}},
    {nullptr, {}},
};

const VariableListEntry g_vendor_list[] = {
    {u"*", PLATFORM_VENDOR_GUID},
    {nullptr, {}},
};

bool variable_list_member(const VariableListEntry *list, const CHAR16 *name, const EFI_GUID *guid) {
  if (name == nullptr || guid == nullptr) return false;
  for (; list->name != nullptr; list++) {
    // The GUID is compared first, so a "*" entry covers names under its own GUID only.
    if (!guid_equal(list->guid, *guid)) continue;
    // Only a lone star is a wildcard; an entry such as "Boot*" would be compared as a literal
    // name.
    if ((list->name[0] == u'*' && list->name[1] == 0) || name_equal(list->name, name)) return true;
  }
  return false;
}

// Has the signature of a CopyPredicate, which lets preserved_filter_list hold it directly.
bool preserved_list_member(const CHAR16 *name, const EFI_GUID *guid) {
  return variable_list_member(g_preserved_list, name, guid);
}

bool vendor_list_member(const CHAR16 *name, const EFI_GUID *guid) {
  return variable_list_member(g_vendor_list, name, guid);
}
