#include "auth/auth_step.h"

namespace {
constexpr UINT32 AUTH_ATTRIBUTES =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
}

EFI_STATUS auth_authenticate_write(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, const VOID **data,
                                   UINT64 *data_size, const VOID *current_data, UINT64 current_size,
                                   AuthState *state) {
  UINT32 a = *attributes;
  UINT32 existing = state->bits & AUTH_ATTRIBUTES;

  // Count-based variables can be neither created nor rewritten with that attribute.
  if (a & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) return EFI_UNSUPPORTED;
  // Plain variables pass untouched.
  if ((a & AUTH_ATTRIBUTES) == 0 && existing == 0) return EFI_SUCCESS;
  // An authenticated variable is rewritten only under its own kind of
  // authentication, or deleted with attributes 0.
  if (existing != 0 && a != 0 && (a & existing) == 0) return EFI_SECURITY_VIOLATION;
  if (*data_size == 0 || *data == nullptr) return EFI_SECURITY_VIOLATION;

  // Every further check needs the signature services, which are not bound:
  // nothing authenticated is written without them.
  return EFI_UNSUPPORTED;
}
