// Hook chains that run ahead of the variable services. Each table is
// constant and null-terminated; members are added here in calling order.
#include "lookup/lookup.h"

const GetVariableHook g_get_variable_hooks[] = {
    nullptr,
};
