// Variable policy engine: a table of packed policy entries that say how a
// variable, or a whole vendor namespace, may be written, and the check that
// holds every SetVariable request against the policy that governs it.
#pragma once
#include "efi_types.h"

// Policy entry, packed and little-endian:
//   0 version (4)            4 size (2)             6 name offset (2)
//   8 namespace GUID (16)   24 minimum size (4)    28 maximum size (4)
//  32 attributes that must be set (4)             36 must not be set (4)
//  40 lock type (1)         41 reserved (3)
//  44 lock-on-state record (POLICY_LOCK_ON_VAR_STATE only):
//     lock variable GUID (16), lock value (1), reserved (1), lock name
//  name offset: the variable name, UCS-2, its NUL the last two bytes.
// A name offset equal to the size means "no name": the whole namespace.
constexpr UINT32 POLICY_ENTRY_VERSION = 0x10000;
constexpr UINT32 POLICY_ENTRY_HEADER_SIZE = 44;
constexpr UINT32 POLICY_OFF_VERSION = 0;
constexpr UINT32 POLICY_OFF_SIZE = 4;
constexpr UINT32 POLICY_OFF_NAME_OFFSET = 6;
constexpr UINT32 POLICY_OFF_NAMESPACE = 8;
constexpr UINT32 POLICY_OFF_MIN_SIZE = 24;
constexpr UINT32 POLICY_OFF_MAX_SIZE = 28;
constexpr UINT32 POLICY_OFF_ATTR_MUST = 32;
constexpr UINT32 POLICY_OFF_ATTR_CANT = 36;
constexpr UINT32 POLICY_OFF_LOCK_TYPE = 40;
constexpr UINT32 POLICY_OFF_LOCK_GUID = 44;
constexpr UINT32 POLICY_OFF_LOCK_VALUE = 60;
constexpr UINT32 POLICY_OFF_LOCK_NAME = 62;
constexpr UINT32 POLICY_NO_MAX_SIZE = 0xFFFFFFFF;
constexpr UINT32 POLICY_MAX_WILDCARDS = 255;  // '#' characters in one name
constexpr UINT8 POLICY_PRIORITY_NAMESPACE = 255;

constexpr UINT8 POLICY_NO_LOCK = 0;
constexpr UINT8 POLICY_LOCK_NOW = 1;
constexpr UINT8 POLICY_LOCK_ON_CREATE = 2;
constexpr UINT8 POLICY_LOCK_ON_VAR_STATE = 3;

constexpr UINT32 POLICY_TABLE_GROWTH = 4096;

// Variable policy protocol (VARIABLE_POLICY_PROTOCOL_GUID).
constexpr UINT64 VARIABLE_POLICY_PROTOCOL_REVISION = 0x10000;
struct VariablePolicyProtocol {
  UINT64 revision;
  EFI_STATUS(EFIAPI *disable)();
  EFI_STATUS(EFIAPI *is_enabled)(BOOLEAN *enabled);
  EFI_STATUS(EFIAPI *register_policy)(const VOID *entry);
  EFI_STATUS(EFIAPI *dump)(UINT8 *buffer, UINT32 *size);
  EFI_STATUS(EFIAPI *lock_interface)();
};
extern const VariablePolicyProtocol g_variable_policy_protocol;

using PolicyGetVariable = EFI_STATUS(EFIAPI *)(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                               UINTN *data_size, VOID *data);

// Engine state (in g_nv.policy).
struct PolicyEngineState {
  PolicyGetVariable get_variable;  // null: the engine is not initialized
  BOOLEAN interface_locked;
  uint8_t *table;  // entries back to back in registration order
  UINT32 used;
  UINT32 allocated;
  UINT32 count;
};

// Library set-up: the engine, its check handler and its 'VCPC' SMI handler.
// Does nothing when the engine is already initialized.
EFI_STATUS policy_engine_init();

EFI_STATUS EFIAPI policy_disable();
EFI_STATUS EFIAPI policy_is_enabled(BOOLEAN *enabled);
EFI_STATUS EFIAPI policy_register(const VOID *entry);
EFI_STATUS EFIAPI policy_dump(UINT8 *buffer, UINT32 *size);
EFI_STATUS EFIAPI policy_lock_interface();

// Check handler: the policy that governs the variable against the request.
EFI_STATUS EFIAPI policy_check_set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                            UINTN data_size, const VOID *data);
// Locks one variable now (an exact-name POLICY_LOCK_NOW policy).
EFI_STATUS policy_lock_variable(const CHAR16 *name, const EFI_GUID *guid);

bool policy_entry_is_valid(const uint8_t *entry);
// The entry that governs the variable and its priority (0 exact, the count
// of '#' for a wildcard name, 255 for a namespace policy); null when none.
const uint8_t *policy_best_match(const CHAR16 *name, const EFI_GUID *guid, UINT8 *priority);
