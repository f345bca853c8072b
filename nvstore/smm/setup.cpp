// Library set-up and withdrawal of the policy engine, its 'VCPC' handler and
// the check layer.
#include "smm/smm.h"

#include "nv_state.h"
#include "smm/check.h"
#include "smm/policy.h"
#include "smm/policy_comm.h"

void smm_layers_setup() {
  // The policy check goes first in the handler list, the runtime read-only
  // check after it. Neither failure stops the driver, but a check that is
  // missing fails closed: the writes it would have judged are refused.
  (void)policy_engine_init();
  (void)policy_comm_register();
  (void)check_layer_init(g_nv.in_smm != FALSE, g_nv.boot_services);
  if (!check_handler_registered(policy_check_set_variable) || !check_handler_registered(check_runtime_read_only)) {
    g_nv.check.fail_closed = TRUE;
  }
}

void smm_layers_withdraw() {
  EFI_SMM_SYSTEM_TABLE2 *smst = g_nv.smst;
  if (smst != nullptr && g_nv.policy_comm.dispatch_handle != nullptr) {
    smst->SmiHandlerUnRegister(g_nv.policy_comm.dispatch_handle);
    g_nv.policy_comm.dispatch_handle = nullptr;
  }
  CheckLayerState &c = g_nv.check;
  if (smst != nullptr && c.exit_boot_services_registration != nullptr) {
    // A null function removes the registration.
    smst->SmmRegisterProtocolNotify(&SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID, nullptr,
                                    &c.exit_boot_services_registration);
    c.exit_boot_services_registration = nullptr;
  }
  EFI_BOOT_SERVICES *bs = g_nv.boot_services;
  if (bs != nullptr && bs->CloseEvent != nullptr && c.exit_boot_services_event != nullptr) {
    bs->CloseEvent(c.exit_boot_services_event);
    c.exit_boot_services_event = nullptr;
  }
}
