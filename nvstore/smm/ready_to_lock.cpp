// Ready-to-lock: the memory-overwrite-request lock becomes final, the policy
// interface is locked and the check layer closed.
#include "smm/smm.h"

#include "nv_state.h"
#include "smm/check.h"
#include "smm/policy.h"
#include "update/update.h"

EFI_STATUS EFIAPI ready_to_lock_handler(const EFI_GUID *, VOID *, EFI_HANDLE) {
  g_nv.ready_to_lock = TRUE;
  mor_ready_to_lock();
  (void)policy_lock_interface();
  check_layer_close();
  return EFI_SUCCESS;
}

void ready_to_lock_poll() {
  if (!g_nv.ready_to_lock_unwatched || g_nv.ready_to_lock || g_nv.smst == nullptr) return;
  VOID *iface = nullptr;
  if (!EFI_ERROR(g_nv.smst->SmmLocateProtocol(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, &iface))) {
    ready_to_lock_handler(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, iface, nullptr);
  }
}
