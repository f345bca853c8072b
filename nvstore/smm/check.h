// Variable check layer: the entry that every SetVariable request passes
// before a hook or a store sees it. Other components register check
// properties and check handlers while the boot is trusted; checking starts
// when ready-to-lock closes the layer.
#pragma once
#include "efi_types.h"
#include "nv_protocols.h"
#include "pi_services.h"
#include "uefi_tables.h"

constexpr UINT32 CHECK_SOURCE_TRUSTED = 2;    // through the SMM variable protocol, or before ready-to-lock
constexpr UINT32 CHECK_SOURCE_UNTRUSTED = 3;  // any other caller after ready-to-lock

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

// The 24 property bytes in force for a variable: a list entry, else a
// wildcard row; null when none. `wildcard` lets "Boot####" stand for
// "Boot000A".
uint8_t *check_property_find(const CHAR16 *name, const EFI_GUID *guid, bool wildcard);

// True when `handler` is in the handler list.
bool check_handler_registered(CheckHandler handler);

EFI_STATUS check_set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINT64 data_size,
                              const VOID *data, UINT32 request_source);
// Check handler: the variables that become read-only when boot services end.
EFI_STATUS EFIAPI check_runtime_read_only(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                          UINTN data_size, const VOID *data);
// Registration ends and checking starts; calling it again changes nothing.
void check_layer_close();

// Library set-up, after the policy engine has registered its check: appends
// check_runtime_read_only and arranges for the end of boot services to be
// seen (SMM protocol notification in SMM, an event group otherwise; `bs` is
// used only outside SMM).
EFI_STATUS check_layer_init(bool in_smm, EFI_BOOT_SERVICES *bs);

// The protocol interface to install, its functions filled in.
VariableCheckProtocol *check_protocol_interface();
