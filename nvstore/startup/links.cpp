#include "startup/links.h"

#include "nv_state.h"

EFI_STATUS link_policy_setup() { return EFI_SUCCESS; }

void link_mor_key_clear() {}

EFI_STATUS link_secure_boot_start() { return EFI_UNSUPPORTED; }

EFI_STATUS link_mor_handler(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI link_ready_to_lock(const EFI_GUID *, VOID *, EFI_HANDLE) {
  g_nv.ready_to_lock = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS link_policy_lock_variable(const CHAR16 *, const EFI_GUID *) { return EFI_UNSUPPORTED; }

VOID *link_check_protocol() { return nullptr; }

VOID *link_policy_protocol() { return nullptr; }

EFI_STATUS link_check_property_set(const CHAR16 *, const EFI_GUID *, const uint8_t *) { return EFI_UNSUPPORTED; }

EFI_STATUS link_check_property_get(const CHAR16 *, const EFI_GUID *, uint8_t *) { return EFI_UNSUPPORTED; }

void link_check_layer_close() {}
