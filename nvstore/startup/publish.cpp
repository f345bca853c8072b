// Publication of the services, the SetVariable variants and the mirror of
// the SMM store images into the boot-time copies.
#include "startup/startup.h"

#include "auth/auth.h"
#include "flash/flash.h"
#include "lookup/lookup.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "pi_services.h"
#include "smm/smm.h"
#include "update/update.h"

namespace {

VOID *iface_of(const void *p) { return const_cast<void *>(p); }

// A null *handle makes the SMM core create a new handle and store it there; a later call with the
// same variable adds its protocol to that handle.
EFI_STATUS install(EFI_HANDLE *handle, const EFI_GUID &guid, VOID *iface) {
  return g_nv.smst->SmmInstallProtocolInterface(handle, &guid, EFI_NATIVE_INTERFACE, iface);
}

}  // namespace

// Zero turns the filter switch on and a nonzero argument turns it off. SMM code finds this
// function through the table installed at the end of startup_publish.
VOID EFIAPI variable_filter_function(UINTN off) { g_nv.filter_switch = off == 0 ? TRUE : FALSE; }

// Goes from internal preparation to outside visibility. The early error returns undo nothing
// themselves: nvstore_image_entry answers a failure with startup_withdraw, which relies on the
// handles and flags recorded in g_nv along the way. The runtime table is patched only after the
// completion callback succeeded, so a failing callback leaves it untouched.
EFI_STATUS startup_publish() {
  EFI_SMM_SYSTEM_TABLE2 *smst = g_nv.smst;

  // 1-2.
  mor_key_clear();
  // The signature services are bound only after a good start step; the
  // window-closing notification always, or the window would never close.
  if (secure_boot_start() == EFI_SUCCESS) secure_boot_bind();
  secure_boot_arm_window();

  // 3-4.
  static constexpr CHAR16 hw_err_name[] = u"HwErrRecSupport";
  // The value 1 as two bytes, matching the data size of 2 passed below; attributes 7 are
  // non-volatile, boot-service and runtime access.
  UINT8 one[2];
  st16(one, 1);
  variable_set_dispatch(hw_err_name, &EFI_GLOBAL_VARIABLE_GUID, 7, 2, one);
  // A lock that is not in the table cannot be enforced: the check layer
  // then fails closed.
  static constexpr const CHAR16 *lock_names[] = {hw_err_name, PEI_LIST_NAME};
  static constexpr const EFI_GUID *lock_guids[] = {&EFI_GLOBAL_VARIABLE_GUID, &PLATFORM_VENDOR_GUID};
  for (int i = 0; i < 2 && !g_nv.ready_to_lock; i++) {
    EFI_STATUS lock = policy_lock_variable(lock_names[i], lock_guids[i]);
    // EFI_ALREADY_STARTED is not counted as a missing lock.
    if (EFI_ERROR(lock) && lock != EFI_ALREADY_STARTED) g_nv.check.fail_closed = TRUE;
  }

  // 5. The communication-buffer handler.
  EFI_STATUS st = smst->SmiHandlerRegister(comm_dispatch, &NV_MAILBOX_GUID, &g_nv.comm_dispatch_handle);
  if (EFI_ERROR(st)) {
    // Kept null so that startup_withdraw does not unregister a handler that was never registered.
    g_nv.comm_dispatch_handle = nullptr;
    return st;
  }

  // 6. Without the notification, ready-to-lock is looked for at every entry.
  if (EFI_ERROR(smst->SmmRegisterProtocolNotify(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, ready_to_lock_handler,
                                                 &g_nv.ready_to_lock_registration))) {
    g_nv.ready_to_lock_registration = nullptr;
    // Arms link_ready_to_lock_poll, which otherwise returns without looking.
    g_nv.ready_to_lock_unwatched = TRUE;
  }

  // 7. Four protocols on one handle; the last installation decides.
  EFI_HANDLE &handle = g_nv.services_handle;
  st = install(&handle, SMM_VARIABLE_PROTOCOL_GUID, iface_of(&smm_variable_protocol));
  st = install(&handle, FLASH_UPDATE_PROTOCOL_GUID, iface_of(&flash_update_protocol));
  st = install(&handle, VARIABLE_CHECK_PROTOCOL_GUID, check_protocol_interface());
  st = install(&handle, VARIABLE_POLICY_PROTOCOL_GUID, iface_of(&g_variable_policy_protocol));
  if (EFI_ERROR(st)) return st;

  // 8. What the earlier boot phase left.
  startup_import_pei_list();
  // Both import results are dropped, since a boot without such HOBs answers EFI_NOT_FOUND and is
  // no failure. The imports come before mirror_stores so that the boot-time copies receive the
  // imported variables too.
  startup_import_variable_hob();

  // 9-10.
  mirror_stores(true, true);
  // Read from the record held in g_nv, as driver_entry has already deleted the variable it came
  // from. Zero means no callback; another address was checked to lie outside SMRAM.
  auto completion = reinterpret_cast<NV_COMPLETION_FUNCTION>(uintptr_t(le64(g_nv.mailbox + MAILBOX_OFF_COMPLETION)));
  if (completion != nullptr) {
    st = completion();
    if (EFI_ERROR(st)) return st;
  }

  // 11.
  if (EFI_RUNTIME_SERVICES *rt = g_nv.runtime_services; rt != nullptr && rt != g_nv.boot_runtime) {
    // The originals are saved before the first entry is overwritten, and the flag tells
    // startup_withdraw that they are valid. Outside SMM the table is still the boot-time one, so
    // this block is skipped.
    g_nv.runtime_saved = {rt->GetVariable, rt->GetNextVariableName, rt->SetVariable, rt->QueryVariableInfo};
    g_nv.runtime_patched = TRUE;
    rt->GetVariable = published_get_variable;
    rt->GetNextVariableName = GetNextVariableName;
    rt->SetVariable = set_variable_mirroring;
    rt->QueryVariableInfo = QueryVariableInfo;
  }

  // 12-13.
  install(&g_nv.mailbox_handle, NV_MAILBOX_GUID, iface_of(&mailbox_protocol));
  // The table holds the function's address as a 64-bit value, not the switch itself.
  g_nv.filter_table = UINT64(uintptr_t(&variable_filter_function));
  return smst->SmmInstallConfigurationTable(smst, &NV_FILTER_TABLE_GUID, &g_nv.filter_table,
                                            sizeof(g_nv.filter_table));
}

// Runs after a failure at whatever stage, so most steps test a handle or flag first. The runtime
// entries go back before the protocols and handlers behind them are removed. The filter table
// needs no step here: installing it is the last act of start-up, so once it succeeds there is
// nothing to withdraw.
void startup_withdraw() {
  EFI_SMM_SYSTEM_TABLE2 *smst = g_nv.smst;
  if (smst == nullptr) return;
  if (g_nv.runtime_patched) {
    EFI_RUNTIME_SERVICES *rt = g_nv.runtime_services;
    rt->GetVariable = g_nv.runtime_saved.GetVariable;
    rt->GetNextVariableName = g_nv.runtime_saved.GetNextVariableName;
    rt->SetVariable = g_nv.runtime_saved.SetVariable;
    rt->QueryVariableInfo = g_nv.runtime_saved.QueryVariableInfo;
    g_nv.runtime_patched = FALSE;
  }
  if (g_nv.mailbox_handle != nullptr) {
    smst->SmmUninstallProtocolInterface(g_nv.mailbox_handle, &NV_MAILBOX_GUID, iface_of(&mailbox_protocol));
    g_nv.mailbox_handle = nullptr;
  }
  if (g_nv.services_handle != nullptr) {
    // One that was never installed only answers EFI_NOT_FOUND.
    EFI_HANDLE h = g_nv.services_handle;
    // Removal matches on both GUID and interface pointer, so each pair must be the one
    // startup_publish installed.
    smst->SmmUninstallProtocolInterface(h, &SMM_VARIABLE_PROTOCOL_GUID, iface_of(&smm_variable_protocol));
    smst->SmmUninstallProtocolInterface(h, &FLASH_UPDATE_PROTOCOL_GUID, iface_of(&flash_update_protocol));
    smst->SmmUninstallProtocolInterface(h, &VARIABLE_CHECK_PROTOCOL_GUID, check_protocol_interface());
    smst->SmmUninstallProtocolInterface(h, &VARIABLE_POLICY_PROTOCOL_GUID, iface_of(&g_variable_policy_protocol));
    g_nv.services_handle = nullptr;
  }
  if (g_nv.ready_to_lock_registration != nullptr) {
    // A null function removes the registration.
    smst->SmmRegisterProtocolNotify(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, &g_nv.ready_to_lock_registration);
    g_nv.ready_to_lock_registration = nullptr;
  }
  if (g_nv.comm_dispatch_handle != nullptr) {
    smst->SmiHandlerUnRegister(g_nv.comm_dispatch_handle);
    g_nv.comm_dispatch_handle = nullptr;
  }
  smm_layers_withdraw();
  secure_boot_withdraw();
}
