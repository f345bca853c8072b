// Start-up and hand-off: the image entry, which plugs the layers together,
// the set-up of the SMM stores from the store location HOB, the flash and the
// boot-time copies, publication of the services, and the imports of what
// the earlier boot phase left.
#pragma once
#include "efi_types.h"
#include "nv_protocols.h"
#include "store.h"
#include "uefi_tables.h"

// The image entry point. A failing status makes the SMM core unload the driver.
EFI_STATUS EFIAPI nvstore_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// Plugs the layers above into the read and write paths: the hook chains, the
// check layer and the authentication step. The entry does it right after
// clearing the module state; a host that builds stores without the entry
// calls it after nv_state_reset.
void startup_install_layers();

// The copy of the store location HOB's data.
struct StoreLocation {
  UINT64 first;   // flash address of the copy to try first
  UINT64 second;  // 0 with a single copy
  UINT64 size;    // only the low 32 bits count
  UINT32 flags;   // store-list flags
};

// Scratch pool, NV store, volatile store, store list and name index.
EFI_STATUS startup_stores();
// The NV store part; `location` null: a memory-only store.
EFI_STATUS startup_nv_store(const StoreLocation *location);
// Everything after the stores: protocols, tables, handler, imports, first
// mirror, completion function, runtime-services patch.
EFI_STATUS startup_publish();

// After a failed entry: withdraws every handler, notification, protocol and
// runtime-services entry start-up put in place, so that nothing leads into
// the image the SMM core unloads. Memory taken stays taken.
void startup_withdraw();

// The runtime filter switch, published as an SMM configuration table.
VOID EFIAPI variable_filter_function(UINTN off);

// Imports of what the earlier boot phase left: the PEI variable list into
// "OrvPeiVarStr", and the variables of the variable HOB.
EFI_STATUS startup_import_pei_list();
EFI_STATUS startup_import_variable_hob();
