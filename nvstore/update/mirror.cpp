// The mirror of the SMM store images into the boot-time copies, after every
// change while the boot-time side still reads them.
#include "update/update.h"

#include "nv_mem.h"
#include "nv_state.h"
#include "pi_services.h"

// Whole images are copied, not single records. The checks cover both stores whichever one was
// asked for, and a failed check leaves both boot-time copies untouched and turns mirroring off.
void mirror_stores(bool nv, bool volatile_image) {
  const BootCopy &bc = g_nv.boot_copy;
  const StoreDescriptor *snv = g_nv.list.nv;
  const StoreDescriptor *svol = g_nv.list.volatile_store;
  if (bc.flags == nullptr || snv == nullptr || svol == nullptr) {
    g_nv.mirror_off = TRUE;
    return;
  }
  // The copies below take their length from the stores, so a boot-time copy of another size would
  // be overrun or left partly stale.
  if (snv->size != bc.nv_size || svol->size != bc.volatile_size || snv->header_size != bc.nv_header_size ||
      bc.nv_base == nullptr || bc.volatile_base == nullptr) {
    g_nv.mirror_off = TRUE;
    bc.flags[MIRROR_FLAG_STOP] = 1;
    return;
  }
  if (nv) {
    bc.flags[MIRROR_FLAG_COPIED] |= MIRROR_COPIED_NV;
    nv_copy(bc.nv_base, snv->base, snv->size);
  }
  if (volatile_image) {
    bc.flags[MIRROR_FLAG_COPIED] |= MIRROR_COPIED_VOLATILE;
    nv_copy(bc.volatile_base, svol->base, svol->size);
  }
}

// Once mirror_off is set, later calls end at the first test, before the boot-time flags are read.
void mirror_while_on(bool nv, bool volatile_image) {
  if (g_nv.mirror_off) return;
  if (g_nv.boot_copy.flags == nullptr || g_nv.boot_copy.flags[MIRROR_FLAG_STOP] != 0) {
    g_nv.mirror_off = TRUE;
    return;
  }
  mirror_stores(nv, volatile_image);
}

EFI_STATUS set_variable_and_mirror(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                   const VOID *data) {
  EFI_STATUS st = variable_set_dispatch(name, guid, attributes, data_size, data);
  if (EFI_ERROR(st)) return st;
  bool carries = (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) &&
                 ((attributes & EFI_VARIABLE_APPEND_WRITE) || data_size != 0);
  if (carries) {
    bool nv = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    mirror_while_on(nv, !nv);
  } else {
    // A delete may come with attributes 0, which does not tell which store held the variable, so
    // both images are refreshed.
    mirror_while_on(true, true);
  }
  return st;
}
