// The pre-check of every write: the parameter and attribute rules, then the
// check layer.
#include "update/setvar.h"

#include "nv_le.h"
#include "nv_state.h"
#include "record/record.h"
#include "update/special.h"

namespace {

constexpr UINT32 ATTRIBUTES_KNOWN = 0x7F;
constexpr UINT64 AUTH2_HEADER_MIN = 20;  // TimeStamp and the dwLength that follows it

bool hw_error_record_name_ok(const CHAR16 *name) {
  static constexpr CHAR16 prefix[] = u"HwErrRec";
  for (int i = 0; i < 8; i++) {
    if (name[i] != prefix[i]) return false;
  }
  for (int i = 8; i < 12; i++) {
    if (!is_hex_digit(name[i])) return false;
  }
  return name[12] == 0;
}

}  // namespace

bool attributes_rule_ok(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes) {
  if (guid_equal(*guid, EFI_GLOBAL_VARIABLE_GUID)) return global_attributes_ok(name, attributes);
  if (guid_equal(*guid, EFI_IMAGE_SECURITY_DATABASE_GUID))
    return table_attributes_ok(g_security_db_attribute_table, name, attributes);
  if (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD)
    return guid_equal(*guid, HW_ERROR_RECORD_GUID) && hw_error_record_name_ok(name);
  return true;
}

bool carries_data(UINT32 attributes, UINT64 size) {
  return (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) && ((attributes & EFI_VARIABLE_APPEND_WRITE) || size != 0);
}

bool variable_write_deletes(UINT32 attributes, UINTN data_size, const VOID *data) {
  if (attributes == 0) return true;
  UINT64 payload = data_size;
  if ((attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) && data_size != 0) {
    UINT64 descriptor = ~UINT64(0);
    if (data != nullptr && data_size >= AUTH2_HEADER_MIN)
      descriptor = 16 + UINT64(le32(static_cast<const uint8_t *>(data) + 16));
    payload = descriptor <= data_size ? data_size - descriptor : 0;
  }
  return !carries_data(attributes, payload);
}

EFI_STATUS variable_set_precheck(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                 const VOID *data) {
  if (name == nullptr || name[0] == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes & ~ATTRIBUTES_KNOWN) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    return EFI_INVALID_PARAMETER;
  }
  if (data_size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  // The mode variables that Secure Boot publishes are written by the driver
  // itself, also after the exit of boot services.
  const bool internal = g_nv.secure_boot.internal_write != FALSE;
  if (g_nv.runtime && attributes != 0 && !internal) {
    if (!(attributes & EFI_VARIABLE_NON_VOLATILE)) return EFI_INVALID_PARAMETER;
    if (g_nv.filter_switch && !(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_INVALID_PARAMETER;
  }

  bool write = carries_data(attributes, data_size);
  UINT32 checked = attributes;
  if (write) {
    checked = attributes & ~EFI_VARIABLE_APPEND_WRITE;
    if (!attributes_rule_ok(name, guid, checked)) return EFI_INVALID_PARAMETER;
  }

  // The check layer sees the payload behind a time-based descriptor.
  const uint8_t *payload = static_cast<const uint8_t *>(data);
  UINT64 payload_size = data_size;
  if (write && (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) {
    // A descriptor that does not fit in the data cannot be authenticated;
    // nothing beyond the caller's data is read.
    if (data_size < AUTH2_HEADER_MIN) return EFI_SECURITY_VIOLATION;
    UINT64 auth_length = le32(payload + 16);
    if (auth_length > data_size - 16) return EFI_SECURITY_VIOLATION;
    payload += 16 + auth_length;
    payload_size = data_size - 16 - auth_length;
  }
  UINT32 source = (g_nv.ready_to_lock && g_nv.check.protocol.caller_origin == 1 && !internal)
                      ? CHECK_SOURCE_UNTRUSTED
                      : CHECK_SOURCE_TRUSTED;
  const WriteSteps *steps = g_nv.write_steps;
  if (steps == nullptr || steps->check == nullptr) return EFI_SUCCESS;
  EFI_STATUS st = steps->check(name, guid, checked, payload_size, payload, source);
  if (!EFI_ERROR(st) || st == EFI_NOT_READY) return EFI_SUCCESS;
  return st;
}
