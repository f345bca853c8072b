/*
 * Connects start-up and the SetVariable path to the policy, check, Secure Boot and
 * memory-overwrite layers. Set-up, withdrawal, the ready-to-lock poll and the two property
 * functions do work of their own; the rest only pass the call on or return an interface pointer.
 * Set-up and withdrawal meet through handles kept in g_nv, and the poll acts only on a flag that
 * startup_publish raises when it cannot register its notification.
 */
#include "startup/links.h"

#include "nv_state.h"
#include "pi_services.h"
#include "uefi_tables.h"
#include "smm/check.h"
#include "smm/policy.h"
#include "update/mor.h"
#include "auth/secure_boot.h"

EFI_STATUS link_policy_setup() {
  // The policy check goes first in the handler list, the runtime read-only
  // check after it. Neither failure stops the driver, but a check that is
  // missing fails closed: the writes it would have judged are refused.
  (void)policy_engine_init();
  (void)check_layer_init(g_nv.in_smm != FALSE, g_nv.boot_services);
  // Looks in the handler list itself, since the two statuses above are dropped. One absent handler
  // is enough to set the flag.
  if (!check_handler_registered(policy_check_set_variable) || !check_handler_registered(check_runtime_read_only)) {
    g_nv.check.fail_closed = TRUE;
  }
  return EFI_SUCCESS;
}

void link_ready_to_lock_poll() {
  // Returns at once while a registered notification does the watching, and again once
  // g_nv.ready_to_lock is set, so frequent callers pay for a protocol lookup only in between.
  if (!g_nv.ready_to_lock_unwatched || g_nv.ready_to_lock || g_nv.smst == nullptr) return;
  VOID *iface = nullptr;
  if (!EFI_ERROR(g_nv.smst->SmmLocateProtocol(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, &iface))) {
    ready_to_lock_handler(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, iface, nullptr);
  }
}

// Each handle is tested first and nulled afterwards, because set-up may have got only part of the
// way and a repeated call must not release it twice.
void link_policy_withdraw() {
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

void link_mor_key_clear() { mor_key_clear(); }

EFI_STATUS link_secure_boot_start() { return secure_boot_start(); }

EFI_STATUS link_mor_handler(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                            const VOID *data) {
  return mor_handler(name, guid, attributes, data_size, data);
}

EFI_STATUS EFIAPI link_ready_to_lock(const EFI_GUID *protocol, VOID *iface, EFI_HANDLE handle) {
  return ready_to_lock_handler(protocol, iface, handle);
}

EFI_STATUS link_policy_lock_variable(const CHAR16 *name, const EFI_GUID *guid) {
  return policy_lock_variable(name, guid);
}

VOID *link_check_protocol() { return check_protocol_interface(); }

// Other SMM code only calls through it.
VOID *link_policy_protocol() { return const_cast<VariablePolicyProtocol *>(&g_variable_policy_protocol); }

EFI_STATUS link_check_property_set(const CHAR16 *name, const EFI_GUID *guid, const uint8_t *property) {
  CheckProperty p;
  check_property_read(property, &p);
  return check_property_set(name, guid, &p);
}

EFI_STATUS link_check_property_get(const CHAR16 *name, const EFI_GUID *guid, uint8_t *property) {
  CheckProperty p;
  EFI_STATUS st = check_property_get(name, guid, &p);
  // The caller's bytes are written only on EFI_SUCCESS; on another status the buffer is left
  // alone.
  if (st == EFI_SUCCESS) check_property_write(property, p);
  return st;
}

void link_check_layer_close() { check_layer_close(); }
