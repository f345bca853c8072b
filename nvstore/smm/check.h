// Variable check layer: the entry that every SetVariable request passes
// before a hook or a store sees it.
#pragma once
#include "efi_types.h"

constexpr UINT32 CHECK_SOURCE_TRUSTED = 2;    // through the SMM variable protocol, or before ready-to-lock
constexpr UINT32 CHECK_SOURCE_UNTRUSTED = 3;  // any other caller after ready-to-lock

EFI_STATUS check_set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINT64 data_size,
                              const VOID *data, UINT32 request_source);
