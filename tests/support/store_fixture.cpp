/*
 * Brings up g_nv over a simulated flash device. The constructor makes the rig, takes memory for
 * the scratch pool and the volatile store, and then calls reboot, which loads and scans the NV
 * image, scans the volatile store and builds the list from both. A test can call reboot again over
 * the same flash. The store accessors and snapshot read through the global g_nv, not through
 * descriptors of the fixture's own.
 */
#include "support/store_fixture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "flash/flash.h"
#include "nv_state.h"
#include "record/record.h"
#include "support/image_builder.h"

namespace nvtest {

namespace {

// Rounds up to whole pages: 5000 bytes need (5000 + 4095) / 4096 = 2.
uint8_t *smram_pages(nvhost::SmmCore &core, uint64_t bytes) {
  EFI_PHYSICAL_ADDRESS a = 0;
  if (EFI_ERROR(core.allocate_pages(AllocateAnyPages, EfiRuntimeServicesData,
                                    (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE, &a)))
    throw std::runtime_error("no SMRAM for the store fixture");
  return reinterpret_cast<uint8_t *>(uintptr_t(a));
}

}  // namespace

StoreFixture::StoreFixture(const StoreOptions &opt) : opt_(opt) {
  rig_ = std::make_unique<FlashRig>(RigOptions{.copy_size = opt.nv_size, .two_copies = opt.two_copies});
  uint64_t largest = std::max(opt.nv_size, opt.volatile_size);
  // attach_platform reports this same size to the scratch pool, so the two expressions must stay
  // equal.
  scratch_ = smram_pages(core(), 3 * largest);
  volatile_ = smram_pages(core(), opt.volatile_size);
  EFI_STATUS st = reboot();
  if (EFI_ERROR(st)) throw std::runtime_error("the NV store did not load");
}

StoreFixture::~StoreFixture() {
  superio_.detach(core().smst());
  nv_state_reset();
}

StoreDescriptor *StoreFixture::nv() { return g_nv.list.nv; }

StoreDescriptor *StoreFixture::vol() { return g_nv.list.volatile_store; }

void StoreFixture::attach_platform() {
  g_nv.smst = core().smst();
  superio_.attach(core().smst());
  scratch_pool_set(scratch_, uint32_t(3 * std::max(opt_.nv_size, opt_.volatile_size)));
}

EFI_STATUS StoreFixture::reboot(bool keep_volatile) {
  rig_->boot();
  attach_platform();
  g_nv.list.flags = opt_.list_flags;

  StoreDescriptor nv{};
  nv.base = rig_->image();
  nv.size = opt_.nv_size;
  nv.flags = STORE_FLAG_NV;
  nv.flash = &g_nv.flash.ops;
  UINT32 header = 0;
  EFI_STATUS st = nv.flash->load(nv.flash, nv.base, nv.size, FALSE, &header);
  if (EFI_ERROR(st)) return st;
  // The load supplies the header size, so it has to come before the scan.
  nv.header_size = header;
  store_init(&nv);
  store_finish_scan(&nv);

  StoreDescriptor vol{};
  // 0xFF is the erased state. Kept contents are scanned afresh, so the positions again follow from
  // the bytes.
  if (!keep_volatile) std::memset(volatile_, 0xFF, opt_.volatile_size);
  vol.base = volatile_;
  vol.size = opt_.volatile_size;
  vol.flash = memory_flash_iface();
  store_init(&vol);
  store_finish_scan(&vol);

  g_nv.list.count = 0;
  g_nv.list.stores[0] = nv;
  g_nv.list.nv = &g_nv.list.stores[0];
  g_nv.list.stores[1] = vol;
  g_nv.list.volatile_store = &g_nv.list.stores[1];
  g_nv.list.count = 2;
  rebuild_list();
  return st;
}

void StoreFixture::rebuild_list() {
  // Taken by value because volatile_store points into the list that is about to be rebuilt.
  StoreDescriptor vol = *g_nv.list.volatile_store;
  nvt::order_store_list(*g_nv.list.nv, &vol);
}

StoreSnapshot StoreFixture::snapshot() const {
  StoreSnapshot s;
  const StoreDescriptor *nv = g_nv.list.nv;
  const StoreDescriptor *vol = g_nv.list.volatile_store;
  s.nv_image.assign(nv->base, nv->base + nv->size);
  s.volatile_image.assign(vol->base, vol->base + vol->size);
  s.flash.assign(rig_->dev().raw(), rig_->dev().raw() + rig_->dev().size());
  // Kept as an offset from the base, so snapshots compare positions and not addresses.
  s.nv_free = uint64_t(nv->free_ptr - nv->base);
  s.nv_guids = nv->guid_count;
  s.nv_last = nv->last_record_size;
  s.vol_free = uint64_t(vol->free_ptr - vol->base);
  s.vol_guids = vol->guid_count;
  s.vol_last = vol->last_record_size;
  return s;
}

std::vector<uint8_t> StoreFixture::active_copy() const {
  return rig_->dev().peek(g_nv.flash.active_copy, opt_.nv_size);
}

}  // namespace nvtest
