// Variable check layer, inside the SMM interface layer.
#pragma once
#include "smm/smm.h"

// The 24 property bytes in force for a variable: a list entry, else a
// wildcard row; null when none. `wildcard` lets "Boot####" stand for
// "Boot000A".
uint8_t *check_property_find(const CHAR16 *name, const EFI_GUID *guid, bool wildcard);

// True when `handler` is in the handler list.
bool check_handler_registered(CheckHandler handler);

// Library set-up, after the policy engine has registered its check: appends
// check_runtime_read_only and arranges for the end of boot services to be
// seen (SMM protocol notification in SMM, an event group otherwise; `bs` is
// used only outside SMM).
EFI_STATUS check_layer_init(bool in_smm, EFI_BOOT_SERVICES *bs);
