// The variable services as SMM code and the outside reach them: the SMM
// variable and mailbox protocols and the published SetVariable variants.
#include "smm/smm.h"

#include "lookup/lookup.h"
#include "nv_state.h"
#include "update/update.h"

// Exists for its signature: the service tables take non-const name and GUID pointers, while
// GetVariable accepts const ones.
EFI_STATUS EFIAPI published_get_variable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                                         VOID *data) {
  return GetVariable(name, guid, attributes, data_size, data);
}

const NV_VARIABLE_SERVICES smm_variable_protocol = {
    published_get_variable, GetNextVariableName, set_variable_smm, QueryVariableInfo};
// Differs from the SMM table only in SetVariable, which here leaves the caller-origin flag alone.
const NV_VARIABLE_SERVICES mailbox_protocol = {
    published_get_variable, GetNextVariableName, set_variable_mirroring, QueryVariableInfo};

EFI_STATUS EFIAPI set_variable_mirroring(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                         VOID *data) {
  // Polled before the write is judged, so a ready-to-lock that went unnoticed takes effect for
  // this very request.
  ready_to_lock_poll();
  EFI_STATUS st = mor_handler(name, guid, attributes, data_size, data);
  // EFI_UNSUPPORTED means the handler leaves the request to the normal path; any other status,
  // success included, is final.
  if (st != EFI_UNSUPPORTED) return st;
  return set_variable_and_mirror(name, guid, attributes, data_size, data);
}

EFI_STATUS EFIAPI set_variable_smm(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN data_size, VOID *data) {
  g_nv.check.protocol.caller_origin = 0;
  EFI_STATUS st = set_variable_mirroring(name, guid, attributes, data_size, data);
  // Restored whatever the status, or later writes from outside would pass as SMM code.
  g_nv.check.protocol.caller_origin = 1;
  return st;
}
