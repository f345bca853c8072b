#include "nv_state.h"

#include "nv_mem.h"

NvModuleState g_nv;

void nv_state_reset() {
  nv_fill(&g_nv, 0, sizeof(g_nv));
  g_nv.filter_switch = TRUE;
  g_nv.check.protocol.caller_origin = 1;
  g_nv.secure_boot.vendor_keys = 1;  // until "VendorKeysNv" says otherwise
  g_nv.secure_boot.window_open = TRUE;
  g_nv.password.option = 0xFF;  // "Setup" not read yet
  g_nv.password.lock_enable = 1;
}
