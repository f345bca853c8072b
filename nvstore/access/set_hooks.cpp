// The SetVariable hook chain and the post-write chain. Members are added in
// their fixed order as the subsystems that own them arrive.
#include "update/setvar.h"
#include "auth/secure_boot.h"
#include "access/live_fields.h"
#include "access/password.h"

const SetVariableHook g_set_variable_hooks[] = {
    secure_boot_enable_alias_hook,
    setup_password_hook,
    secure_boot_setup_hook,
    secure_boot_key_database_hook,
    secure_boot_protected_hook,
    boot_flow_hook,
    nullptr,
};

const PostWriteHook g_post_write_hooks[] = {
    live_field_write_through_hook,
    nullptr,
};
