// The mirror of the SMM store images into the boot-time copies, after every
// change while the boot-time side still reads them.
#include "update/update.h"

#include "nv_mem.h"
#include "nv_state.h"
#include "pi_services.h"

void mirror_stores(bool nv, bool volatile_image) {
  const BootCopy &bc = g_nv.boot_copy;
  const StoreDescriptor *snv = g_nv.list.nv;
  const StoreDescriptor *svol = g_nv.list.volatile_store;
  if (bc.flags == nullptr || snv == nullptr || svol == nullptr) {
    g_nv.mirror_off = TRUE;
    return;
  }
  if (snv->size != bc.nv_size || svol->size != bc.volatile_size || snv->header_size != bc.nv_header_size ||
      bc.nv_base == nullptr || bc.volatile_base == nullptr) {
    g_nv.mirror_off = TRUE;
    bc.flags[MIRROR_FLAG_STOP] = 1;
    return;
  }
  if (nv) {
    bc.flags[MIRROR_FLAG_COPIED] |= MIRROR_COPIED_NV;
    nv_copy(bc.nv_base, snv->base, snv->size);
    g_nv.images_changed &= UINT8(~MIRROR_COPIED_NV);
  }
  if (volatile_image) {
    bc.flags[MIRROR_FLAG_COPIED] |= MIRROR_COPIED_VOLATILE;
    nv_copy(bc.volatile_base, svol->base, svol->size);
    g_nv.images_changed &= UINT8(~MIRROR_COPIED_VOLATILE);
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
  // Every image the call changed, whatever its status says (a password
  // stored answers with the error bit set) and whichever store a hook or a
  // nested write changed (a key write also sets the volatile mode variables).
  UINT8 stores = g_nv.images_changed;
  if (!EFI_ERROR(st)) {
    bool carries = (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) &&
                   ((attributes & EFI_VARIABLE_APPEND_WRITE) || data_size != 0);
    if (!carries) {
      stores |= MIRROR_COPIED_NV | MIRROR_COPIED_VOLATILE;
    } else {
      stores |= (attributes & EFI_VARIABLE_NON_VOLATILE) ? MIRROR_COPIED_NV : MIRROR_COPIED_VOLATILE;
    }
  }
  if (stores != 0) mirror_while_on((stores & MIRROR_COPIED_NV) != 0, (stores & MIRROR_COPIED_VOLATILE) != 0);
  return st;
}
