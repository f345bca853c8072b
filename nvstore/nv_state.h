// All module state of nvstore_smm lives in this one record. The image entry
// clears it, so the host can boot the driver many times in one process.
#pragma once
#include "efi_types.h"
#include "flash_access.h"
#include "pi_smm.h"
#include "store.h"
#include "nv_protocols.h"
#include "pi_services.h"
// Every layer's state lives here, so this header sees every layer's public
// header; it calls nothing.
#include "flash/flash.h"
#include "lookup/lookup.h"
#include "update/update.h"
#include "smm/smm.h"
#include "x509/x509.h"
#include "auth/auth.h"
#include "access/access.h"

struct EFI_BOOT_SERVICES;

// Where the boot-time copies of the stores are, for the mirror.
struct BootCopy {
  uint8_t *flags;  // the two mirror flag bytes
  uint8_t *nv_base;
  UINT64 nv_size;
  UINT32 nv_header_size;
  uint8_t *volatile_base;
  UINT64 volatile_size;
};

struct ScratchPool {
  uint8_t *base;
  UINT32 total;
  UINT32 slot_size;
  UINT8 mask;  // bit i: slot i is handed out
};

struct NvModuleState {
  // Platform tables and located protocols.
  EFI_SMM_SYSTEM_TABLE2 *smst;
  EFI_SMM_STATUS_CODE_PROTOCOL *status_code;  // located on first use

  StoreList list;
  ScratchPool scratch;

  // What the layers above plug into the read and write paths (the hook
  // chains, the check layer, the authentication step); start-up installs
  // them after the state is cleared.
  const GetVariableHook *get_hooks;
  const WriteSteps *write_steps;
  FlashBacked flash;
  StepCopyState step;

  // Lifecycle flags.
  BOOLEAN runtime;        // exit of boot services announced
  BOOLEAN filter_switch;  // runtime filter switch; true at start
  BOOLEAN index_on;       // name index in use
  BOOLEAN ready_to_lock;

  // Flash update: the flash window (base and length of the GCD descriptor of
  // the flash region). Length 1: not looked up yet; 0: there is no window.
  UINT64 flash_window_base;
  UINT64 flash_window_length;

  // Name index: the header lives here, its node pool in SMRAM. `index` points
  // at `index_header` while the index is on and is null otherwise.
  IndexHeader index_header;
  IndexHeader *index;

  // Defaults: the boot services through which the firmware defaults image is
  // read (start-up only), and per store-list slot the holder that defaults
  // store was last re-opened for and where in the NV image its base was put
  // then, so that a re-open keeps the pairing (a slot whose base moved within
  // the image since was opened afresh).
  EFI_BOOT_SERVICES *boot_services;
  UINT8 defaults_shown[STORE_LIST_MAX];  // DEFAULTS_SHOWS_* (update/defaults.h), 0: not known
  UINT64 defaults_shown_offset[STORE_LIST_MAX];

  // Start-up and hand-off: the tables the image entry was given or found, the
  // mailbox record read from the boot-time driver, its store copies and the
  // mirror switch.
  EFI_SYSTEM_TABLE *system_table;
  EFI_RUNTIME_SERVICES *boot_runtime;      // the system table's (the boot-time driver's)
  EFI_RUNTIME_SERVICES *runtime_services;  // the table whose variable entries start-up patches
  EFI_DXE_SERVICES *dxe_services;
  EFI_SMRAM_DESCRIPTOR *smram_ranges;      // SMM pool, smram_range_count entries
  UINTN smram_range_count;
  BOOLEAN in_smm;
  UINT8 mailbox[MAILBOX_SIZE];
  BootCopy boot_copy;
  BOOLEAN mirror_off;
  // The SMRAM images changed since they were last copied to the boot-time
  // side (MIRROR_COPIED_NV, MIRROR_COPIED_VOLATILE): every erase, program and
  // load through a store's flash access interface sets its bit, whichever
  // write, hook or nested write made it; the mirror clears it.
  UINT8 images_changed;
  UINT64 filter_table;  // the filter configuration table: the filter function's address
  // What publication registered with the SMM core and the entries of the
  // runtime-services table it replaced: a failing entry withdraws them all,
  // because the SMM core then unloads the image.
  EFI_HANDLE comm_dispatch_handle;
  VOID *ready_to_lock_registration;
  BOOLEAN ready_to_lock_unwatched;  // that registration failed: look for the protocol instead
  EFI_HANDLE services_handle;  // SMM variable, flash update, check and policy protocols
  EFI_HANDLE mailbox_handle;
  BOOLEAN runtime_patched;
  NV_VARIABLE_SERVICES runtime_saved;

  // Communication buffer.
  NV_BUFFER_VALIDATION_PROTOCOL *buffer_validation;  // null when not found at start-up
  BOOLEAN first_write;       // the first COMM_SET_VARIABLE after ready-to-lock was seen
  BOOLEAN write_lock_armed;
  BOOLEAN comm_write;        // a SetVariable that arrived through the buffer (from outside SMM) is running
  BOOLEAN comm_read;         // a GetVariable that arrived through the buffer is running
  // A SetVariable from outside SMM is running (one that arrived through the
  // buffer, or the variable HOB import at start-up): it never makes room by
  // dropping other variables.
  BOOLEAN outside_write;

  // SMM interfaces: variable policy engine, 'VCPC' messages, check layer,
  // memory-overwrite-request lock. The caller-origin flag (0 while a call
  // through the SMM variable protocol runs, else 1) is the last byte of the
  // published check protocol: g_nv.check.protocol.caller_origin.
  PolicyEngineState policy;
  PolicyCommState policy_comm;
  CheckLayerState check;
  MorState mor;

  // Certificate parser pool: X509_POOL_SIZE bytes of SMRAM pages taken by the
  // library set-up; null when that allocation failed (every certificate is
  // then refused).
  X509Pool *x509_pool;
  SecureBootState secure_boot;

  // Setup passwords, lock mailbox and write lock; the live-field rows as the
  // board's provider reads them (built on first use).
  PasswordState password;
  UINT8 live_field_rows[LIVE_FIELD_ROW_SIZE * (LIVE_FIELD_ROWS + 1)];
  BOOLEAN live_field_rows_built;
  // The copy a refused field is restored in, taken before the write it
  // serves (the write fails when it cannot be had) and given back after it.
  uint8_t *live_field_restore;
  const VOID *live_field_restore_for;  // the data of that write
};

extern NvModuleState g_nv;

// Clears the whole record and sets the start values that are not zero.
void nv_state_reset();

// True when variables without runtime access are hidden.
inline bool nv_runtime_filter_active() { return g_nv.runtime && g_nv.filter_switch; }
