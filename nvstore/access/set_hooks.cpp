// The SetVariable hook chain and the post-write chain. Members are added in
// their fixed order as the subsystems that own them arrive.
#include "update/setvar.h"

const SetVariableHook g_set_variable_hooks[] = {
    nullptr,
};

const PostWriteHook g_post_write_hooks[] = {
    nullptr,
};
