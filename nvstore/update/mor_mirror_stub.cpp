// Stand-in until start-up publication provides the mirrored write.
#include "update/setvar.h"

EFI_STATUS set_variable_and_mirror(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                   const VOID *data) {
  return variable_set_dispatch(name, guid, attributes, data_size, data);
}
