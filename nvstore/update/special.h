// Attribute rules of the UEFI global variables and of the image security
// database: the one attribute value each listed name may be written with.
#pragma once
#include "update/update.h"

struct AttributeRule {
  const CHAR16 *name;  // null ends a table
  UINT32 attributes;
};

extern const AttributeRule g_global_attribute_table[];
extern const AttributeRule g_numbered_global_table[];  // the last four characters are hex digits
extern const AttributeRule g_security_db_attribute_table[];

// True when the table lists the name with exactly these attributes.
bool table_attributes_ok(const AttributeRule *table, const CHAR16 *name, UINT32 attributes);
// Write rule for EFI_GLOBAL_VARIABLE; attributes without EFI_VARIABLE_APPEND_WRITE.
bool global_attributes_ok(const CHAR16 *name, UINT32 attributes);
