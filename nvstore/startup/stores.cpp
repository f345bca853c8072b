// Set-up of the SMM stores: scratch pool, NV store (from flash or memory
// only), volatile store, store list and name index.
#include "startup/startup.h"

#include "board/board.h"
#include "flash/flash.h"
#include "lookup/lookup.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "nvar.h"
#include "pi_services.h"
#include "record/record.h"
#include "update/update.h"

namespace {

// This floor applies to the scratch pool's unit only; the NV store keeps the size its location
// gives. A located size of 32768 makes the unit 65536 and the pool 196608 bytes.
constexpr UINT64 UNIT_MIN = 65536;
constexpr UINT64 MEMORY_ONLY_NV_SIZE = 196608;

// Rounds up, so 4096 bytes take one page and 4097 take two. Taking and freeing both use it, so a
// block must be freed with the byte count it was taken with.
UINT64 pages_of(UINT64 bytes) { return (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

uint8_t *smram_pages(UINT64 bytes) {
  EFI_PHYSICAL_ADDRESS a = 0;
  if (bytes == 0 || EFI_ERROR(g_nv.smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData,
                                                          pages_of(bytes), &a))) {
    return nullptr;
  }
  return reinterpret_cast<uint8_t *>(uintptr_t(a));
}

void smram_pages_free(uint8_t *p, UINT64 bytes) {
  g_nv.smst->SmmFreePages(EFI_PHYSICAL_ADDRESS(uintptr_t(p)), pages_of(bytes));
}

bool read_store_location(StoreLocation *out) {
  UINT32 size = 0;
  const uint8_t *data = hob_find_guid(nullptr, STORE_LOCATION_HOB_GUID, &size);
  // A HOB shorter than the layout counts as absent: `out` stays untouched and startup_stores goes
  // on with a memory-only store.
  if (data == nullptr || size < STORE_LOCATION_SIZE) return false;
  out->first = le64(data + 0);
  out->second = le64(data + 8);
  out->size = le64(data + 16);
  out->flags = le32(data + 24);
  return true;
}

// The GCD descriptor of the flash region must cover both copies; otherwise
// there is no window.
void look_up_flash_window(UINT64 first, UINT64 second, UINT64 size) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
  nv_fill(&d, 0, sizeof(d));
  // Without the services or a descriptor, base and length both end as 0. That differs from the
  // length 1 that startup_nv_store takes as "not looked up yet", so a failed lookup is not
  // repeated.
  bool ok = g_nv.dxe_services != nullptr && g_nv.dxe_services->GetMemorySpaceDescriptor != nullptr &&
            !EFI_ERROR(g_nv.dxe_services->GetMemorySpaceDescriptor(first, &d));
  if (ok) {
    UINT64 end = d.BaseAddress + d.Length;
    // Each sum is compared with its own start first, because an end that wrapped past 64 bits
    // would be small and pass the bound.
    ok = end >= d.BaseAddress && first + size >= first && first + size <= end;
    if (ok && second != 0) ok = second + size >= second && second + size <= end;
  }
  g_nv.flash_window_base = ok ? d.BaseAddress : 0;
  g_nv.flash_window_length = ok ? d.Length : 0;
}

// The list keeps a copy. Flags must be final before the call, and later changes have to go through
// the returned pointer, not the caller's descriptor.
StoreDescriptor *list_push(const StoreDescriptor &d) {
  StoreList &list = g_nv.list;
  list.stores[list.count] = d;
  return &list.stores[list.count++];
}

// The store list around the NV descriptor: "MfgDefaults" first in
// manufacturing mode, "StdDefaults" ahead of or behind the NV store.
void build_store_list(StoreDescriptor &nv) {
  StoreList &list = g_nv.list;
  StoreDescriptor std_store, mfg_store;
  nv_fill(&std_store, 0, sizeof(std_store));
  nv_fill(&mfg_store, 0, sizeof(mfg_store));
  bool mfg_mode = (list.flags & STORE_LIST_MFG_MODE) != 0;
  bool have_std = store_open_defaults(u"StdDefaults", &nv, &std_store) != nullptr;
  bool have_mfg = mfg_mode && store_open_defaults(u"MfgDefaults", &nv, &mfg_store) != nullptr;

  list.count = 0;
  if (have_mfg) list_push(mfg_store);
  if (list.flags & STORE_LIST_DEFAULTS_FIRST) {
    if (have_std) list_push(std_store);
    // Set from the list flags alone, so the NV store is marked even when the holder ahead of it
    // was not found.
    nv.flags |= STORE_FLAG_SHADOWED;
    list.nv = list_push(nv);
  } else {
    if (mfg_mode) nv.flags |= STORE_FLAG_SHADOWED;
    list.nv = list_push(nv);
    if (have_std) list_push(std_store);
  }
  list.store_cursor = 0;
  // Records which holder each defaults store shows, for later re-opens.
  defaults_reopen();
}

}  // namespace

EFI_STATUS startup_nv_store(const StoreLocation *location) {
  UINT64 size = MEMORY_ONLY_NV_SIZE;
  UINT64 first = 0;
  UINT64 second = 0;
  if (location != nullptr) {
    g_nv.list.flags = location->flags;
    size = location->size & 0xFFFFFFFFu;
    first = location->first;
    second = location->second;
    if (first == 0 || size == 0) return EFI_INVALID_PARAMETER;
    if (g_nv.flash_window_length == 1) look_up_flash_window(first, second, size);
  } else {
    g_nv.list.flags = STORE_LIST_MEMORY_ONLY;
  }
  bool memory_only = (g_nv.list.flags & STORE_LIST_MEMORY_ONLY) != 0;

  uint8_t *image = smram_pages(size);
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;

  UINT32 header_size = 0;
  if (first != 0) {
    VOID *iface = nullptr;
    EFI_STATUS st = g_nv.smst->SmmLocateProtocol(&FLASH_DEVICE_PROTOCOL_GUID, nullptr, &iface);
    if (EFI_ERROR(st) || iface == nullptr) return EFI_NOT_FOUND;
    flash_backed_init(&g_nv.flash, first, second, image, static_cast<const FlashDeviceOps *>(iface));
    st = g_nv.flash.ops.load(&g_nv.flash.ops, image, size, memory_only ? TRUE : FALSE, &header_size);
    if (EFI_ERROR(st)) return st;
  } else {
    nv_fill(image, 0xFF, size);
  }

  StoreDescriptor nv;
  nv_fill(&nv, 0, sizeof(nv));
  nv.base = image;
  nv.size = size;
  nv.header_size = header_size;
  nv.flags = STORE_FLAG_NV;
  nv.flash = memory_only ? memory_flash_iface() : &g_nv.flash.ops;
  store_init(&nv);
  // A rewrite of the only copy cut short leaves old records behind the new
  // ones: cleared before anything is appended.
  store_finish_scan(&nv);
  store_clear_stale(&nv);

  bool missing = store_find(u"StdDefaults", &DEFAULTS_VARIABLE_GUID, &nv, nullptr) == nullptr;
  if (missing) g_nv.list.flags |= STORE_LIST_LOAD_DEFAULTS;
  if (g_nv.list.flags & STORE_LIST_LOAD_DEFAULTS) {
    // A failed application leaves the store as it was; start-up goes on.
    defaults_apply(&nv, missing, DEFAULTS_APPLY_STARTUP);
    g_nv.list.flags &= ~STORE_LIST_LOAD_DEFAULTS;
  }

  build_store_list(nv);
  store_finish_scan(g_nv.list.nv);
  return EFI_SUCCESS;
}

EFI_STATUS startup_stores() {
  StoreLocation location;
  nv_fill(&location, 0, sizeof(location));
  bool located = read_store_location(&location);

  UINT64 unit = MEMORY_ONLY_NV_SIZE;
  if (located) unit = (location.size & 0xFFFFFFFFu) < UNIT_MIN ? UNIT_MIN : (location.size & 0xFFFFFFFFu);

  nv_fill(&g_nv.list, 0, sizeof(g_nv.list));
  nv_fill(&g_nv.scratch, 0, sizeof(g_nv.scratch));

  // The pool size is kept in 32 bits.
  if (3 * unit > 0xFFFFFFFFu) return EFI_OUT_OF_RESOURCES;
  uint8_t *pool = smram_pages(3 * unit);
  if (pool == nullptr) return EFI_OUT_OF_RESOURCES;
  scratch_pool_set(pool, UINT32(3 * unit));

  EFI_STATUS status = startup_nv_store(located ? &location : nullptr);
  if (EFI_ERROR(status)) return status;
  // With two flash copies the store is compacted in steps into the spare,
  // from a copy in SMRAM of the store's size; without that memory every
  // compaction is done in one call.
  if (g_nv.list.nv != nullptr && g_nv.flash.spare_copy != 0) {
    g_nv.step.buffer = smram_pages(g_nv.list.nv->size);
    g_nv.step.buffer_size = g_nv.step.buffer != nullptr ? g_nv.list.nv->size : 0;
  }

  StoreDescriptor vol;
  nv_fill(&vol, 0, sizeof(vol));
  vol.base = smram_pages(VOLATILE_STORE_SIZE);
  if (vol.base == nullptr) return EFI_OUT_OF_RESOURCES;
  nv_fill(vol.base, 0xFF, VOLATILE_STORE_SIZE);
  vol.size = VOLATILE_STORE_SIZE;
  vol.flash = memory_flash_iface();
  store_init(&vol);
  g_nv.list.volatile_store = list_push(vol);

  // The node pool has a node for every variable the stores can hold; when
  // SMRAM cannot give that much, the smallest pool still serves the first
  // variables and the rest fall back to the scan. Without any pool the index
  // stays off and lookups scan the stores. With one, the index stays off too
  // until the driver entry has taken over the boot-time stores and rebuilds
  // it, once.
  UINT64 index_bytes = index_pool_size_for_stores();
  uint8_t *index_pool = smram_pages(index_bytes);
  if (index_pool == nullptr && index_bytes > INDEX_POOL_SIZE) {
    index_bytes = INDEX_POOL_SIZE;
    index_pool = smram_pages(index_bytes);
  }
  if (index_pool != nullptr) {
    index_setup(index_pool, index_bytes);
    g_nv.index_on = FALSE;
  }

  UINT64 largest = 0;
  for (UINT32 i = 0; i < g_nv.list.count; i++) {
    const StoreDescriptor &s = g_nv.list.stores[i];
    if (!(s.flags & STORE_FLAG_DEFAULTS) && s.size > largest) largest = s.size;
  }
  if (largest > unit) {
    smram_pages_free(g_nv.scratch.base, g_nv.scratch.total);
    pool = 3 * largest <= 0xFFFFFFFFu ? smram_pages(3 * largest) : nullptr;
    if (pool == nullptr) return EFI_OUT_OF_RESOURCES;
    scratch_pool_set(pool, UINT32(3 * largest));
  }
  return status;
}
