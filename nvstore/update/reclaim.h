// Compaction of a store into a scratch copy and rewrite of the store from it.
#pragma once
#include "efi_types.h"
#include "store.h"
#include "update/update.h"

// Copy filter: a variable is copied when the filter is null or answers true.
using CopyFilter = bool (*)(const void *arg, const CHAR16 *name, const EFI_GUID *guid);

// Predicate of a list filter; the list is null-terminated.
using CopyPredicate = bool (*)(const CHAR16 *name, const EFI_GUID *guid);
// List filter: true when any predicate of the null-terminated CopyPredicate
// array `arg` holds.
bool copy_filter_any(const void *arg, const CHAR16 *name, const EFI_GUID *guid);

// The two operations a post step gets, bound to one source and one target.
struct CopyOps {
  StoreDescriptor *source;
  StoreDescriptor *target;
  // Reads a variable from the source store (store_get_variable semantics).
  EFI_STATUS(EFIAPI *read)(const CopyOps *ops, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                           UINTN *data_size, VOID *data);
  // Copies a variable from the source to the target (variable_copy semantics).
  EFI_STATUS(EFIAPI *copy)(const CopyOps *ops, const CHAR16 *name, const EFI_GUID *guid);
};

// Post step: run once after every variable was copied; its result is the
// result of the copy.
using CopyPostStep = EFI_STATUS (*)(const CopyOps *ops);

// Builds an empty store descriptor over one scratch slot of `size` bytes,
// memory-backed, filled with 0xFF. EFI_OUT_OF_RESOURCES when no slot is free.
// The caller returns the slot (scratch_put(out->base)).
EFI_STATUS store_make_temp(StoreDescriptor *out, UINT64 size, UINT32 header_size, UINT8 flags);

// Copies every live variable of `source` that passes `filter` into `target`
// as one head record each, then runs `post` when given.
EFI_STATUS store_copy_variables(StoreDescriptor *source, StoreDescriptor *target, CopyFilter filter,
                                const void *filter_arg, CopyPostStep post);

// store_make_temp with the store's geometry, then store_copy_variables into it.
// On success the caller owns the slot at out->base; on failure it is returned.
EFI_STATUS store_compact(StoreDescriptor *store, CopyFilter filter, const void *filter_arg, StoreDescriptor *out,
                         CopyPostStep post);


// Switches `store` to the spare flash copy, whose record area already holds
// exactly the records of `copy` (built there in steps): programs the spare's
// header, finishes the rewrite as store_rewrite does, and takes `copy` as the
// image. On failure the old copy stays current and the image is read back.
EFI_STATUS store_adopt_spare(StoreDescriptor *store, const StoreDescriptor *copy);

// Renews what is derived from a rebuilt store: the enumeration store cursor,
// the defaults stores (when the store is the NV store) and the name index.
void store_renew_derived(const StoreDescriptor *store);
