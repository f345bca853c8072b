// 'VCPC' policy messages, inside the SMM interface layer.
#pragma once
#include "smm/smm.h"

EFI_STATUS EFIAPI policy_comm_dispatch(EFI_HANDLE dispatch_handle, const VOID *context, VOID *message,
                                       UINTN *message_size);
// Registers policy_comm_dispatch under POLICY_COMM_HANDLER_GUID.
EFI_STATUS policy_comm_register();
