// The hook chains: constant, null-terminated, members in calling order.
#include "access/access.h"
#include "access/hooks.h"
#include "auth/auth.h"

const GetVariableHook g_get_variable_hooks[] = {
    password_field_read_guard,  // first: no other hook may serve the fields around it
    secure_boot_enable_read_hook,
    live_field_read_hook,
    board_item_control_read_hook,
    saved_setup_read_hook,
    nullptr,
};

const SetVariableHook g_set_variable_hooks[] = {
    secure_boot_enable_alias_hook,
    setup_password_hook,
    secure_boot_setup_hook,
    secure_boot_key_database_hook,
    secure_boot_protected_hook,
    boot_flow_hook,
    live_field_reserve_hook,  // last: only a write that will be made takes its restore copy
    nullptr,
};

// Takes the write's status: after a failed write the provider is told nothing.
const PostWriteHook g_post_write_hooks[] = {
    live_field_write_through_hook,
    nullptr,
};
