// Hook chains that run ahead of the variable services. Each table is
// constant and null-terminated; members are added here in calling order.
#include "lookup/lookup.h"
#include "auth/secure_boot.h"
#include "access/live_fields.h"

const GetVariableHook g_get_variable_hooks[] = {
    secure_boot_enable_read_hook,
    live_field_read_hook,
    board_item_control_read_hook,
    saved_setup_read_hook,
    nullptr,
};
