// SetVariable: the parameter pre-check, the dispatch (watchdog bracket and
// hook chains) and the core that writes the stores.
#pragma once
#include "efi_types.h"

// Parameter and attribute rules common to every write, then the check layer.
EFI_STATUS variable_set_precheck(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                 const VOID *data);
// Pre-check, watchdog, SetVariable hook chain, core, post-write chain.
EFI_STATUS EFIAPI variable_set_dispatch(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                        UINTN data_size, const VOID *data);
// The write itself, without hooks and without the watchdog; hooks and other
// internal writers call it directly.
EFI_STATUS EFIAPI variable_set_core(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                    const VOID *data);

using SetVariableHook = EFI_STATUS(EFIAPI *)(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                             UINTN data_size, const VOID *data);
using PostWriteHook = EFI_STATUS(EFIAPI *)(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                           UINTN data_size, const VOID *data, EFI_STATUS status);
// Null-terminated, in calling order.
extern const SetVariableHook g_set_variable_hooks[];
extern const PostWriteHook g_post_write_hooks[];

// Vendor GUID of hardware error records {414E6BDD-E47B-47CC-B244-BB61020CF516}.
constexpr EFI_GUID HW_ERROR_RECORD_GUID = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};
