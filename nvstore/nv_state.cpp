#include "nv_state.h"

#include "nv_mem.h"

NvModuleState g_nv;

void nv_state_reset() {
  nv_fill(&g_nv, 0, sizeof(g_nv));
  g_nv.filter_switch = TRUE;
  g_nv.check.protocol.caller_origin = 1;
  secure_boot_reset();
  password_reset();
}
