// The defaults stores of the store list over the holders "StdDefaults" and
// "MfgDefaults" in the NV image: which variables are holders, and the
// re-open that follows every change of the NV image.
#include "update/defaults.h"

#include "nv_state.h"
#include "record/record.h"

namespace {

// The holder sequence of a re-open: "MfgDefaults" leads exactly when the list
// was built with a manufacturing defaults store, that is in manufacturing mode
// with the holder present.
bool mfg_store_layered(const StoreDescriptor *nv) {
  if (!(g_nv.list.flags & STORE_LIST_MFG_MODE)) return false;
  uint32_t name_size = 0;
  return store_find(MFG_DEFAULTS_NAME, &DEFAULTS_VARIABLE_GUID, nv, &name_size) != nullptr;
}

}  // namespace

bool defaults_holder(const CHAR16 *name, const EFI_GUID *guid) {
  return guid_equal(*guid, DEFAULTS_VARIABLE_GUID) &&
         (name_equal(name, STD_DEFAULTS_NAME) || name_equal(name, MFG_DEFAULTS_NAME));
}

namespace {

// A defaults store over the NV image (an emptied one sits at its base).
bool reopen_candidate(const StoreDescriptor *s, const StoreDescriptor *nv) {
  return s->flags == STORE_FLAGS_DEFAULTS_STORE && s->base >= nv->base && s->base <= nv->base + nv->size;
}
}  // namespace

void defaults_reopen() {
  StoreDescriptor *nv = g_nv.list.nv;
  if (nv == nullptr) return;
  const UINT32 count = g_nv.list.count < STORE_LIST_MAX ? g_nv.list.count : STORE_LIST_MAX;
  // Each store keeps the holder of its last re-open while its base sits where
  // that re-open put it in the NV image (a moved image keeps the offsets). A
  // list built afresh takes the sequence of the list build instead:
  // "MfgDefaults" first exactly when the build layered it.
  bool paired = true;
  for (UINT32 i = 0; i < count; i++) {
    const StoreDescriptor *s = &g_nv.list.stores[i];
    if (!reopen_candidate(s, nv)) continue;
    if (g_nv.defaults_shown[i] == 0 || g_nv.defaults_shown_offset[i] != UINT64(s->base - nv->base)) paired = false;
  }
  UINT8 next = paired ? 0 : mfg_store_layered(nv) ? DEFAULTS_SHOWS_MFG : DEFAULTS_SHOWS_STD;
  for (UINT32 i = 0; i < count; i++) {
    StoreDescriptor *s = &g_nv.list.stores[i];
    if (!reopen_candidate(s, nv)) continue;
    UINT8 shown = g_nv.defaults_shown[i];
    if (!paired) {
      if (next == 0) break;  // both holders are placed
      shown = next;
      next = next == DEFAULTS_SHOWS_MFG ? DEFAULTS_SHOWS_STD : 0;
    }
    const CHAR16 *name = shown == DEFAULTS_SHOWS_MFG ? MFG_DEFAULTS_NAME : STD_DEFAULTS_NAME;
    if (store_open_defaults(name, nv, s) == nullptr) store_describe_defaults(s, nv->base, 0);
    g_nv.defaults_shown[i] = shown;
    g_nv.defaults_shown_offset[i] = UINT64(s->base - nv->base);
  }
}

