// The SMM interfaces: the variable services as SMM code and the outside
// reach them (the SMM variable and mailbox protocols, the published
// SetVariable variants, the communication buffer), ready-to-lock, the
// variable policy engine with its 'VCPC' messages, and the variable check
// layer.
#pragma once
#include "efi_types.h"
#include "nv_protocols.h"
#include "pi_services.h"
#include "uefi_tables.h"

// --- published services ---

// The SMM variable protocol and the mailbox protocol; never written through,
// installed as plain interface pointers.
extern const NV_VARIABLE_SERVICES smm_variable_protocol;
extern const NV_VARIABLE_SERVICES mailbox_protocol;

// GetVariable as the published tables take it.
EFI_STATUS EFIAPI published_get_variable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                                         VOID *data);
// The two published SetVariable variants. The mirroring one serves the
// communication buffer, the mailbox protocol and the runtime-services table:
// the memory-overwrite-request handler, then the dispatch and the mirror.
// The SMM-protocol one marks the caller as trusted SMM code.
EFI_STATUS EFIAPI set_variable_mirroring(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                         VOID *data);
EFI_STATUS EFIAPI set_variable_smm(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN data_size, VOID *data);

// --- ready-to-lock ---

// SMM protocol notification on EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, which
// start-up registers: the memory-overwrite-request lock becomes final, the
// policy interface is locked and the check layer closed.
EFI_STATUS EFIAPI ready_to_lock_handler(const EFI_GUID *protocol, VOID *interface, EFI_HANDLE handle);
// When the notification could not be registered: runs the ready-to-lock
// handler once EFI_SMM_READY_TO_LOCK_PROTOCOL is found installed. Called at
// every entry from outside SMM and at every published SetVariable.
void ready_to_lock_poll();

// --- library set-up ---

// The policy engine with its 'VCPC' handler, then the check layer. Neither
// failure stops the driver; a check that is missing fails closed.
void smm_layers_setup();
// Withdraws the 'VCPC' handler and the exit-boot-services notification (or
// event) that the set-up registered.
void smm_layers_withdraw();

// --- communication buffer ---

// The communication-buffer SMI handler: the non-SMM side's way to the
// variable services. Requests lie outside SMRAM and may change while the
// handler runs: every field is read from a copy in SMRAM, and only results
// are written back. The status of a command replaces its code in the first
// 8 bytes of the request. Always EFI_SUCCESS. A buffer that the buffer
// validation protocol refuses, or that holds fewer than 8 bytes from its
// first 8-byte boundary, is not touched.
EFI_STATUS EFIAPI comm_dispatch(EFI_HANDLE dispatch, const VOID *context, VOID *message, UINTN *message_size);

// --- variable check layer ---
// The entry that every SetVariable request passes before a hook or a store
// sees it. Other components register check properties and check handlers
// while the boot is trusted; checking starts when ready-to-lock closes the
// layer.

// Check property: 24 bytes, little-endian, in this field order wherever it
// is exchanged.
constexpr UINT16 CHECK_PROPERTY_REVISION = 1;  // the only revision in force
constexpr UINT16 CHECK_PROPERTY_READ_ONLY = 0x0001;
constexpr UINT32 CHECK_PROPERTY_SIZE = 24;

struct CheckProperty {
  UINT16 revision;
  UINT16 property;      // CHECK_PROPERTY_READ_ONLY
  UINT32 attributes;    // not 0: a write must carry exactly these (append aside)
  UINT64 min_size;
  UINT64 max_size;
};
static_assert(sizeof(CheckProperty) == CHECK_PROPERTY_SIZE);

// The 24-byte exchanged form.
void check_property_read(const uint8_t *p, CheckProperty *out);
void check_property_write(uint8_t *p, const CheckProperty &prop);

using CheckHandler = EFI_STATUS(EFIAPI *)(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                          UINTN data_size, const VOID *data);

// Variable check protocol (VARIABLE_CHECK_PROTOCOL_GUID): three functions,
// then the caller-origin flag byte (0 while a call through the SMM variable
// protocol runs, else 1).
struct VariableCheckProtocol {
  EFI_STATUS(EFIAPI *register_handler)(CheckHandler handler);
  EFI_STATUS(EFIAPI *property_set)(const CHAR16 *name, const EFI_GUID *guid, const CheckProperty *property);
  EFI_STATUS(EFIAPI *property_get)(const CHAR16 *name, const EFI_GUID *guid, CheckProperty *property);
  UINT8 caller_origin;
};

// The installation of SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID marks the end of
// boot services in SMM.

// Fixed rows whose last four name characters stand for a hexadecimal number.
constexpr UINT32 CHECK_WILDCARD_ROWS = 6;

// Layer state (in g_nv.check).
struct CheckLayerState {
  BOOLEAN closed;
  BOOLEAN boot_services_ended;
  // A protecting layer could not be put in place at start-up (a check
  // handler not registered, a lock start-up asked for not taken): once the
  // layer is closed, every write it would have judged from a caller other
  // than trusted SMM code is refused.
  BOOLEAN fail_closed;
  // Property list: pointers to pool entries of GUID (16), property (24),
  // name (UCS-2, NUL-terminated), in registration order.
  uint8_t **properties;
  UINT32 property_count;
  UINT32 property_capacity;
  CheckHandler *handlers;
  UINT32 handler_count;
  UINT32 handler_capacity;
  uint8_t wildcard[CHECK_WILDCARD_ROWS][CHECK_PROPERTY_SIZE];  // all zero at start: no effect
  VOID *exit_boot_services_registration;
  EFI_EVENT exit_boot_services_event;
  VariableCheckProtocol protocol;  // published as it lies here; holds the caller-origin flag
};

EFI_STATUS EFIAPI check_register_handler(CheckHandler handler);
EFI_STATUS EFIAPI check_property_set(const CHAR16 *name, const EFI_GUID *guid, const CheckProperty *property);
EFI_STATUS EFIAPI check_property_get(const CHAR16 *name, const EFI_GUID *guid, CheckProperty *property);

EFI_STATUS check_set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINT64 data_size,
                              const VOID *data, UINT32 request_source);
// Check handler: the variables that become read-only when boot services end.
EFI_STATUS EFIAPI check_runtime_read_only(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                          UINTN data_size, const VOID *data);
// Registration ends and checking starts; calling it again changes nothing.
void check_layer_close();


// The protocol interface to install, its functions filled in.
VariableCheckProtocol *check_protocol_interface();

// --- variable policy engine ---
// A table of packed policy entries that say how a variable, or a whole
// vendor namespace, may be written, and the check that holds every
// SetVariable request against the policy that governs it.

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


// --- 'VCPC' policy messages ---
// The SMI handler through which code outside SMM registers, locks and dumps
// variable policies.

// Handler GUID {DA1B0D11-D1A7-46C4-9DC9-F3714875C6EB}.
constexpr EFI_GUID POLICY_COMM_HANDLER_GUID = {
    0xDA1B0D11, 0xD1A7, 0x46C4, {0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB}};

// Message header, packed, little-endian: signature "VCPC" (4), revision (4),
// command (4), result (8); the payload follows at offset 20.
constexpr UINT32 VCPC_SIGNATURE = 0x43504356;
constexpr UINT32 VCPC_REVISION = 1;
constexpr UINT32 VCPC_OFF_SIGNATURE = 0;
constexpr UINT32 VCPC_OFF_REVISION = 4;
constexpr UINT32 VCPC_OFF_COMMAND = 8;
constexpr UINT32 VCPC_OFF_RESULT = 12;
constexpr UINT32 VCPC_HEADER_SIZE = 20;

constexpr UINT32 VCPC_DISABLE = 1;
constexpr UINT32 VCPC_IS_ENABLED = 2;
constexpr UINT32 VCPC_REGISTER = 3;
constexpr UINT32 VCPC_DUMP = 4;
constexpr UINT32 VCPC_LOCK = 5;

// Dump parameters behind the header: page requested (4, in), total size
// (4, out), page size (4, out), more pages (1, out), then the page data.
constexpr UINT32 VCPC_OFF_DUMP_PAGE = 20;
constexpr UINT32 VCPC_OFF_DUMP_TOTAL = 24;
constexpr UINT32 VCPC_OFF_DUMP_PAGE_SIZE = 28;
constexpr UINT32 VCPC_OFF_DUMP_MORE = 32;
constexpr UINT32 VCPC_OFF_DUMP_DATA = 33;

// The largest message is 16384 bytes; behind the 24-byte communicate
// header, the message header and the dump parameters that leaves this much
// table data per page.
constexpr UINT32 POLICY_REQUEST_SIZE = 16384;
constexpr UINT32 POLICY_DUMP_PAGE_SIZE = 16384 - 24 - VCPC_HEADER_SIZE - 13;
static_assert(POLICY_DUMP_PAGE_SIZE == 16327);
constexpr UINT32 VCPC_DUMP_MESSAGE_MIN = VCPC_OFF_DUMP_DATA + POLICY_DUMP_PAGE_SIZE;
constexpr UINT32 VCPC_REGISTER_MESSAGE_MIN = 64;

// Handler state (in g_nv.policy_comm).
struct PolicyCommState {
  uint8_t *snapshot;  // pool copy of the table while a dump is in progress
  UINT32 snapshot_size;
  UINT32 snapshot_command;
  EFI_HANDLE dispatch_handle;
  uint8_t request[POLICY_REQUEST_SIZE];  // each message is copied here before it is read
};

