// Hook chains that run ahead of the variable services. Each table is
// constant and null-terminated; members are added here in calling order.
#include "lookup/lookup.h"
#include "auth/secure_boot.h"

// Places 2-4 (live setup fields, board item control, saved setup) follow the
// SecureBootEnable read hook when the setup layer is built.
const GetVariableHook g_get_variable_hooks[] = {
    secure_boot_enable_read_hook,
    nullptr,
};
