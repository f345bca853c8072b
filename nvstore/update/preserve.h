// Variables that survive a replaced or relocated store image: the preserved
// list, the vendor list, the filters built on them and the boot options step.
#pragma once
#include "efi_types.h"
#include "update/reclaim.h"

// Members of the preserved list: Secure Boot keys and databases, console
// paths, the memory-overwrite controls and a few platform security settings.
bool preserved_list_contains(const CHAR16 *name, const EFI_GUID *guid);
// Members of the vendor list (every name under the vendor GUID).
bool vendor_list_contains(const CHAR16 *name, const EFI_GUID *guid);

// Null-terminated predicate list for copy_filter_any: the preserved-list filter.
extern const CopyPredicate preserved_filter_list[];

// Post step that runs the preserved-copy steps in order (today only the boot
// options step) and stops at the first error.
EFI_STATUS preserved_post_step(const CopyOps *ops);

// Copies "BootOrder" and every "Boot####" it names from the source to the
// target; a missing or oversized "BootOrder" copies nothing and succeeds.
EFI_STATUS boot_options_step(const CopyOps *ops);

// Vendor GUIDs the lists and the SetVariable core's reduced copy refer to.
// EFI_IMAGE_SECURITY_DATABASE_GUID {D719B2CB-3D3A-4596-A3BC-DAD00E67656F}
constexpr EFI_GUID IMAGE_SECURITY_DATABASE_GUID = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
// Platform security settings, every name kept {77FA9ABD-0359-4D32-BD60-28F4E78F784B}.
constexpr EFI_GUID PRESERVED_PLATFORM_GUID = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
// Vendor list GUID {01368881-C4AD-4B1D-B631-D57A8EC8DB6B}.
constexpr EFI_GUID VENDOR_LIST_GUID = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
