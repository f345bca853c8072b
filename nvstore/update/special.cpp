/*
 * Decides which attributes a write to a UEFI-defined variable may carry, and recognises the
 * mailbox variable. Fixed names are compared whole against a null-terminated table; names ending
 * in a number fall through to a pattern table, where the last four characters must be hex digits.
 * A name that fits no row is refused, and so is a listed name with other attributes.
 */
#include "update/special.h"

#include "nv_protocols.h"
#include "record/record.h"

namespace {
// UEFI attribute bits: 0x01 non-volatile, 0x02 boot-service access, 0x04 runtime access, 0x20
// time-based authenticated write; 0x27 is thus 0x07 plus 0x20.
constexpr UINT32 NV_BS_RT = 0x07;
constexpr UINT32 BS_RT = 0x06;
constexpr UINT32 NV_BS_RT_TIME_AUTH = 0x27;
}  // namespace

const AttributeRule g_global_attribute_table[] = {
    {u"LangCodes", BS_RT},
    {u"Lang", NV_BS_RT},
    {u"Timeout", NV_BS_RT},
    {u"PlatformLangCodes", BS_RT},
    {u"PlatformLang", NV_BS_RT},
    {u"ConIn", NV_BS_RT},
    {u"ConOut", NV_BS_RT},
    {u"ErrOut", NV_BS_RT},
    {u"ConInDev", BS_RT},
    {u"ConOutDev", BS_RT},
    {u"ErrOutDev", BS_RT},
    {u"BootOrder", NV_BS_RT},
    {u"BootNext", NV_BS_RT},
    {u"BootCurrent", BS_RT},
    {u"BootOptionSupport", BS_RT},
    {u"DriverOrder", NV_BS_RT},
    {u"SysPrepOrder", NV_BS_RT},
    {u"HwErrRecSupport", NV_BS_RT},
    {u"OsIndicationsSupported", BS_RT},
    {u"OsIndications", NV_BS_RT},
    {u"SetupMode", BS_RT},
    {u"KEK", NV_BS_RT_TIME_AUTH},
    {u"PK", NV_BS_RT_TIME_AUTH},
    {u"SignatureSupport", BS_RT},
    {u"SecureBoot", BS_RT},
    {u"KEKDefault", BS_RT},
    {u"PKDefault", BS_RT},
    {u"dbDefault", BS_RT},
    {u"dbxDefault", BS_RT},
    {u"dbtDefault", BS_RT},
    {u"VendorKeys", BS_RT},
    {u"dbrDefault", BS_RT},
    {u"OsRecoveryOrder", NV_BS_RT_TIME_AUTH},
    {u"AuditMode", BS_RT},
    {u"DeployedMode", BS_RT},
    {nullptr, 0},
};

// The four '*' stand for the hexadecimal number of the variable.
const AttributeRule g_numbered_global_table[] = {
    {u"Boot****", NV_BS_RT},
    {u"Driver****", NV_BS_RT},
    {u"Key****", NV_BS_RT},
    {u"SysPrep****", NV_BS_RT},
    {u"PlatformRecovery****", BS_RT},
    {nullptr, 0},
};

const AttributeRule g_security_db_attribute_table[] = {
    {u"db", NV_BS_RT_TIME_AUTH},
    {u"dbx", NV_BS_RT_TIME_AUTH},
    {u"dbt", NV_BS_RT_TIME_AUTH},
    {u"dbr", NV_BS_RT_TIME_AUTH},
    {nullptr, 0},
};

// Attributes are compared for equality, not as a mask: for "Lang" 0x07 passes, while 0x06 and 0x27
// fail.
bool table_attributes_ok(const AttributeRule *table, const CHAR16 *name, UINT32 attributes) {
  for (; table->name != nullptr; table++) {
    if (table->attributes == attributes && name_equal(table->name, name)) return true;
  }
  return false;
}

bool global_attributes_ok(const CHAR16 *name, UINT32 attributes) {
  if (table_attributes_ok(g_global_attribute_table, name, attributes)) return true;
  UINT64 len = name_length(name);
  // Without this check the unsigned len - 4 below would wrap for shorter names.
  if (len <= 4) return false;
  for (const AttributeRule *p = g_numbered_global_table; p->name != nullptr; p++) {
    if (name_length(p->name) != len || p->attributes != attributes) continue;
    bool prefix = true;
    for (UINT64 i = 0; i < len - 4; i++) {
      if (p->name[i] != name[i]) { prefix = false; break; }
    }
    if (!prefix) continue;
    // The first pattern that fits decides.
    for (UINT64 i = len - 4; i < len; i++) {
      // "Boot0001" has length 8: "Boot" matches as prefix, then "0001" is checked here. "Boot00G1"
      // fails at the G, and later rows are not tried.
      if (!is_hex_digit(name[i])) return false;
    }
    return true;
  }
  return false;
}

// A null name or GUID answers false before the GUID is dereferenced.
bool mailbox_variable(const CHAR16 *name, const EFI_GUID *guid) {
  return name != nullptr && guid != nullptr && guid_equal(*guid, NV_MAILBOX_GUID) && name_equal(name, MAILBOX_NAME);
}
