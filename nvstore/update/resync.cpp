#include "update/resync.h"

#include "flash/flash.h"
#include "lookup/lookup.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "nv_status.h"
#include "record/record.h"
#include "update/defaults.h"
#include "update/preserve.h"
#include "update/reclaim.h"

EFI_STATUS store_snapshot(const StoreDescriptor *store, StoreDescriptor *out) {
  EFI_STATUS st = store_make_temp(out, store->size, store->header_size, store->flags);
  if (EFI_ERROR(st)) return st;
  nv_copy(out->base, store->base, size_t(store->size));
  // store_make_temp described an empty store, so the descriptor is scanned anew once the image is
  // in place.
  store_init(out);
  store_finish_scan(out);
  return EFI_SUCCESS;
}

EFI_STATUS store_resync(StoreDescriptor *store) {
  if (store == nullptr || store->flash == nullptr) return EFI_UNSUPPORTED;
  FlashAccess *fa = store->flash;
  EFI_STATUS verdict = fa->verify(fa, store->base);
  if (verdict == EFI_SUCCESS) return EFI_SUCCESS;
  bool changed = verdict == EFI_MEDIA_CHANGED;

  StoreDescriptor snap;
  EFI_STATUS st = store_snapshot(store, &snap);
  if (EFI_ERROR(st)) return st;

  EFI_STATUS loaded = fa->load(fa, store->base, store->size, FALSE, &store->header_size);
  if (EFI_ERROR(loaded)) {
    scratch_put(snap.base);
    return loaded;
  }
  // A store re-created empty has nothing of the other agent's to respect.
  bool merge = changed && loaded != STATUS_STORE_RECREATED;

  store_init(store);
  store_finish_scan(store);
  store_clear_stale(store);
  if (merge)
    st = store_copy_variables(&snap, store, copy_filter_any, preserved_filter_list, preserved_post_step);
  else
    st = store_copy_variables(&snap, store, nullptr, nullptr, nullptr);
  if (EFI_ERROR(st)) st = store_rewrite(store, &snap);
  scratch_put(snap.base);
  if (EFI_ERROR(st)) return st;

  store_renew_derived(store);
  return merge ? STATUS_COPY_TAKEN_OVER : STATUS_STORE_RECREATED;
}
