// Variable policy engine, inside the SMM interface layer.
#pragma once
#include "smm/smm.h"

constexpr UINT32 POLICY_TABLE_GROWTH = 4096;

// Library set-up: the engine and its check handler (smm_layers_setup then
// registers the 'VCPC' handler). Does nothing when the engine is already
// initialized.
EFI_STATUS policy_engine_init();

bool policy_entry_is_valid(const uint8_t *entry);
// The entry that governs the variable and its priority (0 exact, the count
// of '#' for a wildcard name, 255 for a namespace policy); null when none.
const uint8_t *policy_best_match(const CHAR16 *name, const EFI_GUID *guid, UINT8 *priority);
