// Secure Boot inside the authenticated-variable layer: key classes, the
// owner-presence and PK tests the authentication step uses.
#pragma once
#include "auth/auth.h"

KeyClass secure_boot_key_class(const CHAR16 *name, const EFI_GUID *guid);
bool secure_boot_owner_present();
bool secure_boot_pk_present();

// Writes of "SecureBootSetup" from the SecureBootEnable alias: the same
// window rule as the hook.
EFI_STATUS secure_boot_setup_write_allowed();
