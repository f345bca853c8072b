// Variables that survive a rebuild of the NV store from another image, and
// the vendor variables that compaction keeps when room is short.
#pragma once
#include "efi_types.h"

struct VariableListEntry {
  const CHAR16 *name;  // u"*": every name under the GUID; null ends a list
  EFI_GUID guid;
};

extern const VariableListEntry g_preserved_list[];
extern const VariableListEntry g_vendor_list[];

// Membership: the GUID must be equal; "*" matches any name, other entries the
// exact name. A null name or GUID is never a member.
bool variable_list_member(const VariableListEntry *list, const CHAR16 *name, const EFI_GUID *guid);
bool preserved_list_member(const CHAR16 *name, const EFI_GUID *guid);
bool vendor_list_member(const CHAR16 *name, const EFI_GUID *guid);

// {77FA9ABD-0359-4D32-BD60-28F4E78F784B}: preserved, but not kept by a reduced compaction.
constexpr EFI_GUID PRESERVED_NOT_REDUCED_GUID = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
// {01368881-C4AD-4B1D-B631-D57A8EC8DB6B}: the platform vendor's variables.
constexpr EFI_GUID PLATFORM_VENDOR_GUID = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
