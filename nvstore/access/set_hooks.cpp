// The SetVariable hook chain and the post-write chain. Members are added in
// their fixed order as the subsystems that own them arrive.
#include "update/setvar.h"
#include "auth/secure_boot.h"

// The setup password hook takes place 2 and the BootFlow hook the last place
// when the setup layer is built.
const SetVariableHook g_set_variable_hooks[] = {
    secure_boot_enable_alias_hook,
    secure_boot_setup_hook,
    secure_boot_key_database_hook,
    secure_boot_protected_hook,
    nullptr,
};

const PostWriteHook g_post_write_hooks[] = {
    nullptr,
};
