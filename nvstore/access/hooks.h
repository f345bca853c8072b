// The members of the hook chains and what they share inside the access
// layer.
#pragma once
#include "access/access.h"

// --- setup passwords and lock mailbox ---
EFI_STATUS EFIAPI setup_password_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                      const VOID *data);
EFI_STATUS EFIAPI password_check_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                      const VOID *data);
PasswordMatch password_verify(const VOID *data, UINTN size);
EFI_STATUS password_store(const CHAR16 *name, const VOID *data, UINTN size);
void mailbox_lock();
void mailbox_unlock();
// The lock switch: 0 lifts the write lock, any other value restores it.
EFI_STATUS EFIAPI password_lock_switch(UINT8 value);
// The write lock's admission test: true when the write may go on while the
// lock is in force.
bool password_write_admitted(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                             const VOID *data);

// GetVariable hook: the password fields are not for callers outside SMM
// once boot services have ended.
EFI_STATUS EFIAPI password_field_read_guard(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                            UINTN *data_size, VOID *data);

// --- live setup fields and board tables ---
// GetVariable hooks.
EFI_STATUS EFIAPI live_field_read_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                       UINTN *data_size, VOID *data);
EFI_STATUS EFIAPI board_item_control_read_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                               UINTN *data_size, VOID *data);
EFI_STATUS EFIAPI saved_setup_read_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                        UINTN *data_size, VOID *data);
// SetVariable hooks.
EFI_STATUS EFIAPI live_field_reserve_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                          UINTN data_size, const VOID *data);
EFI_STATUS EFIAPI boot_flow_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                 const VOID *data);
// Post-write hook.
EFI_STATUS EFIAPI live_field_write_through_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                                UINTN data_size, const VOID *data, EFI_STATUS status);
