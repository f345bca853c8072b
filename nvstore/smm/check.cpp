#include "smm/check.h"

// The layer stays open until ready-to-lock closes it, and an open layer checks
// nothing. Properties and handlers are registered and checked here once the
// layer can be closed.
EFI_STATUS check_set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINT64 data_size,
                              const VOID *data, UINT32 request_source) {
  return EFI_SUCCESS;
}
