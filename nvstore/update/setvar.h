// SetVariable's parts inside the update layer: the pre-check (also used when
// defaults are applied) and the data rule they share.
#pragma once
#include "update/update.h"

// Parameter and attribute rules common to every write, then the check step.
EFI_STATUS variable_set_precheck(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                 const VOID *data);

// A write that carries data (rather than deleting): boot-service access and
// data, or an append.
bool carries_data(UINT32 attributes, UINT64 size);
