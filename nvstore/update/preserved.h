// Variables that survive a rebuild of the NV store from another image, and
// the vendor variables that compaction keeps when room is short.
#pragma once
#include "update/update.h"

struct VariableListEntry {
  const CHAR16 *name;  // u"*": every name under the GUID; null ends a list
  EFI_GUID guid;
};

extern const VariableListEntry g_preserved_list[];
extern const VariableListEntry g_vendor_list[];
// The variables a rewrite of the only flash copy programs first, in this
// order: the Secure Boot keys and state, the defaults holders, the setup
// password store.
extern const VariableListEntry g_rewrite_first_list[];

// Membership: the GUID must be equal; "*" matches any name, other entries the
// exact name. A null name or GUID is never a member.
bool variable_list_member(const VariableListEntry *list, const CHAR16 *name, const EFI_GUID *guid);

