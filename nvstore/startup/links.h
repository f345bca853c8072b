// The points where start-up, the SetVariable front end and the
// communication buffer call the Secure Boot, memory-overwrite-request,
// variable policy and variable check layers. Each forwards to its layer; a
// layer that is not part of the image yet answers as noted.
#pragma once
#include "efi_types.h"

// Library set-up of the policy engine and its SMI handler (nothing yet).
EFI_STATUS link_policy_setup();
// Withdraws the 'VCPC' handler and the exit-boot-services notification (or
// event) that the library set-up registered.
void link_policy_withdraw();
// Clears the memory-overwrite-request lock key (nothing to clear yet).
void link_mor_key_clear();
// Secure Boot start step; EFI_UNSUPPORTED while there is none, which skips
// the signature services and window-closing notifications.
EFI_STATUS link_secure_boot_start();
// The memory-overwrite-request handler ahead of every published SetVariable;
// EFI_UNSUPPORTED passes the call on (always, until the handler exists).
EFI_STATUS link_mor_handler(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                            const VOID *data);
// Ready-to-lock notification function.
EFI_STATUS EFIAPI link_ready_to_lock(const EFI_GUID *protocol, VOID *iface, EFI_HANDLE handle);
// When the notification could not be registered: runs the ready-to-lock
// handler once EFI_SMM_READY_TO_LOCK_PROTOCOL is found installed. Called at
// every entry from outside SMM and at every published SetVariable.
void link_ready_to_lock_poll();
// Variable policy: lock a variable; EFI_UNSUPPORTED without a policy engine.
EFI_STATUS link_policy_lock_variable(const CHAR16 *name, const EFI_GUID *guid);
// The variable check and policy protocol interfaces to install; null while
// their layers are absent (then they are not installed).
VOID *link_check_protocol();
VOID *link_policy_protocol();
// Check layer: properties and closing; EFI_UNSUPPORTED without the layer.
EFI_STATUS link_check_property_set(const CHAR16 *name, const EFI_GUID *guid, const uint8_t *property);
EFI_STATUS link_check_property_get(const CHAR16 *name, const EFI_GUID *guid, uint8_t *property);
void link_check_layer_close();
