// What a replaced or relocated store image gets back from the old one: the
// preserved-list filter and the boot options step (list membership itself is
// in update/update.h and update/preserved.h).
#pragma once
#include "efi_types.h"
#include "update/reclaim.h"

// Null-terminated predicate list for copy_filter_any: the preserved-list filter.
extern const CopyPredicate preserved_filter_list[];

// Post step that runs the preserved-copy steps in order (today only the boot
// options step) and stops at the first error.
EFI_STATUS preserved_post_step(const CopyOps *ops);

// Copies "BootOrder" and every "Boot####" it names from the source to the
// target; a missing or oversized "BootOrder" copies nothing and succeeds.
EFI_STATUS boot_options_step(const CopyOps *ops);
