// Attribute rules of the UEFI global variables and of the image security
// database: the one attribute value each listed name may be written with.
#pragma once
#include "efi_types.h"

struct AttributeRule {
  const CHAR16 *name;  // null ends a table
  UINT32 attributes;
};

// EFI_IMAGE_SECURITY_DATABASE_GUID {D719B2CB-3D3A-4596-A3BC-DAD00E67656F}
constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

extern const AttributeRule g_global_attribute_table[];
extern const AttributeRule g_numbered_global_table[];  // the last four characters are hex digits
extern const AttributeRule g_security_db_attribute_table[];

// True when the table lists the name with exactly these attributes.
bool table_attributes_ok(const AttributeRule *table, const CHAR16 *name, UINT32 attributes);
// Write rule for EFI_GLOBAL_VARIABLE; attributes without EFI_VARIABLE_APPEND_WRITE.
bool global_attributes_ok(const CHAR16 *name, UINT32 attributes);

// Helpers on NUL-terminated UCS-2 names.
UINT64 name_length(const CHAR16 *name);
bool name_equal(const CHAR16 *a, const CHAR16 *b);
inline bool is_hex_digit(CHAR16 c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}
