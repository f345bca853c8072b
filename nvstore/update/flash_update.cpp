#include "update/update.h"

#include "flash/flash.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "record/record.h"
#include "update/preserve.h"
#include "update/reclaim.h"
#include "update/resync.h"

const FlashUpdateProtocol flash_update_protocol = {flash_update_merge, flash_update_relocate};

namespace {

// Smallest region looked at: `load` refuses anything smaller, and
// region_header_size never reads beyond it.
constexpr UINT64 kMinRegion = REGION_PROBE_SIZE;
static_assert(REGION_HEADER_READ_LIMIT <= kMinRegion);

UINTN pages_for(UINT64 bytes) { return UINTN((bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE); }

uint8_t *alloc_pages(UINT64 bytes) {
  EFI_PHYSICAL_ADDRESS addr = 0;
  if (EFI_ERROR(g_nv.smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, pages_for(bytes), &addr)))
    return nullptr;
  return reinterpret_cast<uint8_t *>(uintptr_t(addr));
}

void free_pages(uint8_t *p, UINT64 bytes) {
  if (p) g_nv.smst->SmmFreePages(EFI_PHYSICAL_ADDRESS(uintptr_t(p)), pages_for(bytes));
}

bool window_set() { return g_nv.flash_window_length != 0 && g_nv.flash_window_length != 1; }

// [addr, addr + n) lies inside the flash window; n > 0.
bool inside_window(UINT64 addr, UINT64 n) {
  UINT64 base = g_nv.flash_window_base, len = g_nv.flash_window_length;
  return addr >= base && n <= len && addr - base <= len - n;
}

// A region image of n bytes whose header describes one raw store file that
// fills the rest of the region.
bool region_is_store(const uint8_t *img, UINT64 n) {
  if (n < kMinRegion) return false;
  UINT32 h = region_header_size(img);
  if (h == 0 || UINT64(h) + FFS_HEADER_SIZE > n) return false;
  const uint8_t *ffs = img + h;
  return nv_cmp(ffs, &STORE_FILE_GUID, sizeof(EFI_GUID)) == 0 && ffs[FFS_OFF_TYPE] == EFI_FV_FILETYPE_RAW &&
         le24(ffs + FFS_OFF_SIZE) == n - h;
}

// Checks the new flash copies through a scratch slot: the spare erased, the
// active one holding a store region of n bytes.
bool copies_acceptable(UINT64 active, UINT64 spare, UINT64 n) {
  uint8_t *slot = scratch_get(UINT32(n));
  if (!slot) return false;
  const FlashDeviceOps *dev = g_nv.flash.device;
  bool ok = true;
  if (spare != 0) ok = !EFI_ERROR(dev->Read(spare, UINTN(n), slot)) && range_erased(slot, n);
  if (ok) ok = !EFI_ERROR(dev->Read(active, UINTN(n), slot)) && region_is_store(slot, n);
  scratch_put(slot);
  return ok;
}

// Replaces the scratch pool with one of `total` bytes. When that fails the
// pool is allocated again at its old size and false is returned.
bool grow_scratch_pool(UINT64 total) {
  uint8_t *old = g_nv.scratch.base;
  UINT32 old_total = g_nv.scratch.total;
  free_pages(old, old_total);
  uint8_t *pool = total <= 0xFFFFFFFFu ? alloc_pages(total) : nullptr;
  if (pool) {
    scratch_pool_set(pool, UINT32(total));
    return true;
  }
  pool = alloc_pages(old_total);
  scratch_pool_set(pool, pool ? old_total : 0);
  return false;
}

// The defaults stores point into the NV image, and their re-open recognises
// them only inside the current image: when the image moves, carry them along.
void carry_defaults_stores(const uint8_t *old_base, UINT64 old_size, uint8_t *new_base) {
  for (UINT32 i = 0; i < g_nv.list.count && i < STORE_LIST_MAX; ++i) {
    StoreDescriptor *s = &g_nv.list.stores[i];
    if (s->flags != STORE_FLAGS_DEFAULTS_STORE || s->base < old_base || s->base > old_base + old_size) continue;
    s->base = new_base + (s->base - old_base);
    s->size = 0;
    store_init(s);
  }
}

}  // namespace

EFI_STATUS EFIAPI flash_update_merge(FlashUpdateProtocol *, VOID *image, UINTN size, BOOLEAN commit) {
  StoreDescriptor *nv = g_nv.list.nv;
  if (image == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  if (nv == nullptr) return EFI_NOT_READY;
  if (commit && size != nv->size) return EFI_BAD_BUFFER_SIZE;

  uint8_t *img = static_cast<uint8_t *>(image);
  // The header is read only once the image is known to hold it.
  if (size < kMinRegion) return EFI_VOLUME_CORRUPTED;
  UINT32 h = region_header_size(img);
  if (h == 0 || le64(img + FV_OFF_LENGTH) != size) return EFI_VOLUME_CORRUPTED;
  if (UINT64(h) + FFS_HEADER_SIZE + GUID_SIZE > size) return EFI_VOLUME_CORRUPTED;

  StoreDescriptor target;
  nv_fill(&target, 0, sizeof(target));
  target.base = img;
  target.size = size;
  target.flags = nv->flags;
  target.header_size = h + FFS_HEADER_SIZE;
  target.flash = const_cast<FlashAccess *>(&memory_flash_access);
  store_init(&target);
  store_finish_scan(&target);

  EFI_STATUS st = store_copy_variables(nv, &target, copy_filter_any, preserved_filter_list, preserved_post_step);
  if (EFI_ERROR(st)) return st;
  if (!commit) return EFI_SUCCESS;
  st = store_rewrite(nv, &target);
  // The boot-time copy must not go on serving what the new image dropped.
  if (!EFI_ERROR(st)) mirror_while_on(true, false);
  return st;
}

EFI_STATUS EFIAPI flash_update_relocate(FlashUpdateProtocol *, EFI_PHYSICAL_ADDRESS active,
                                        EFI_PHYSICAL_ADDRESS spare, UINTN size) {
  StoreDescriptor *nv = g_nv.list.nv;
  if (nv == nullptr || nv->flash != &g_nv.flash.ops) return EFI_UNSUPPORTED;
  if (size == 0) return EFI_INVALID_PARAMETER;

  const UINT64 max = ~UINT64(0);
  if (!window_set() || active > max - size || spare > max - size) return EFI_SECURITY_VIOLATION;
  if (!inside_window(active, size) || (spare != 0 && !inside_window(spare, size))) return EFI_SECURITY_VIOLATION;

  const UINT64 old_size = nv->size;
  uint8_t *grown = nullptr;
  if (size > old_size) {
    // The scratch pool's size is 32 bits and must hold three images.
    if (UINT64(size) > 0xFFFFFFFFu / 3) return EFI_UNSUPPORTED;
    grown = alloc_pages(size);
    if (!grown) return EFI_UNSUPPORTED;
    if (3 * UINT64(size) > g_nv.scratch.total && !grow_scratch_pool(3 * UINT64(size))) {
      free_pages(grown, size);
      return EFI_UNSUPPORTED;
    }
  }

  if (!copies_acceptable(active, spare, size)) {
    free_pages(grown, size);
    return EFI_SECURITY_VIOLATION;
  }

  // Kept so that a relocation that cannot load leaves the store on the copies
  // its image came from.
  const FlashBacked before = g_nv.flash;
  g_nv.flash.active_copy = active;
  g_nv.flash.spare_copy = spare;

  StoreDescriptor snap;
  EFI_STATUS st = store_snapshot(nv, &snap);
  if (EFI_ERROR(st)) {
    g_nv.flash = before;
    free_pages(grown, size);
    return st;
  }

  if (grown) {
    carry_defaults_stores(nv->base, old_size, grown);
    free_pages(nv->base, old_size);
    nv->base = grown;
  }
  nv->size = size;

  FlashAccess *fa = &g_nv.flash.ops;
  EFI_STATUS loaded = fa->load(fa, nv->base, nv->size, FALSE, &nv->header_size);
  if (EFI_ERROR(loaded)) {
    g_nv.flash.active_copy = before.active_copy;
    g_nv.flash.spare_copy = before.spare_copy;
    g_nv.flash.image_offset = INT64(before.active_copy - UINT64(uintptr_t(nv->base)));
    nv->size = old_size;
    nv->header_size = snap.header_size;
    nv_copy(nv->base, snap.base, size_t(old_size));
    store_init(nv);
    store_finish_scan(nv);
    scratch_put(snap.base);
    // The image may have moved: defaults stores and index must follow it.
    store_renew_derived(nv);
    return loaded;
  }

  store_init(nv);
  store_finish_scan(nv);
  store_clear_stale(nv);
  st = store_copy_variables(&snap, nv, copy_filter_any, preserved_filter_list, preserved_post_step);
  scratch_put(snap.base);
  store_renew_derived(nv);
  // The boot-time copies follow the moved store (or learn that they no
  // longer can).
  mirror_while_on(true, true);
  return st;
}
