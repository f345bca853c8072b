// Re-synchronisation of a store image with its flash copy, run before every
// write: when the flash changed under the driver, the image is reloaded and
// completed from what memory still holds.
#pragma once
#include "efi_types.h"
#include "store.h"

// EFI_SUCCESS when image and flash agree (nothing done); after a reload
// STATUS_COPY_TAKEN_OVER (5) when another agent replaced the flash image and
// only preserved variables were merged back, STATUS_STORE_RECREATED (3) when
// every variable of memory was merged back; an error otherwise.
EFI_STATUS store_resync(StoreDescriptor *store);

// Snapshot of a store in a scratch slot: a memory-backed descriptor over a
// copy of the whole image, scanned. The caller returns the slot.
EFI_STATUS store_snapshot(const StoreDescriptor *store, StoreDescriptor *out);
