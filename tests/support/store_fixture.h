// A g_nv booted far enough for reads and writes: an NV store over the
// simulated flash (one or two copies), the volatile store, the defaults stores
// the NV store holds, the scratch pool, and the host SMM system table with the
// Super I/O chip on its port services.
//
//   nvtest::StoreFixture f({.nv_size = 32 * 1024, .two_copies = false});
//   variable_set_core(u"Var", &guid, 7, 4, "abcd");
//   f.reboot();   // load the NV store from flash again, as a restart does
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "host/superio.h"
#include "store.h"
#include "support/flash_fixture.h"

namespace nvtest {

struct StoreOptions {
  uint64_t nv_size = 64 * 1024;  // each flash copy; a multiple of 4096
  bool two_copies = true;
  uint64_t volatile_size = VOLATILE_STORE_SIZE;
  uint32_t list_flags = 0;  // STORE_LIST_*
};

// Everything a write may change: both images, the whole flash device and the
// descriptors' positions.
struct StoreSnapshot {
  std::vector<uint8_t> nv_image;
  std::vector<uint8_t> volatile_image;
  std::vector<uint8_t> flash;
  uint64_t nv_free = 0, nv_guids = 0, nv_last = 0;
  uint64_t vol_free = 0, vol_guids = 0, vol_last = 0;
  bool operator==(const StoreSnapshot &) const = default;
};

class StoreFixture {
 public:
  explicit StoreFixture(const StoreOptions &opt = {});
  ~StoreFixture();
  StoreFixture(const StoreFixture &) = delete;
  StoreFixture &operator=(const StoreFixture &) = delete;

  const StoreOptions &options() const { return opt_; }
  FlashRig &rig() { return *rig_; }
  nvhost::SmmCore &core() { return rig_->core(); }
  nvhost::FlashDevice &dev() { return rig_->dev(); }
  nvhost::SuperIo &superio() { return superio_; }

  StoreDescriptor *nv();
  StoreDescriptor *vol();

  // A fresh g_nv over the same flash, as a restart leaves it: the NV store
  // loaded from flash and scanned, the store list built again. The volatile
  // store starts erased unless kept. Returns the status of the flash load.
  EFI_STATUS reboot(bool keep_volatile = false);
  // Builds the store list again around the current NV and volatile stores,
  // re-opening the defaults stores held by the NV store (after one was written).
  void rebuild_list();

  StoreSnapshot snapshot() const;
  // Bytes of the flash copy the NV image is loaded from.
  std::vector<uint8_t> active_copy() const;

 private:
  void attach_platform();

  StoreOptions opt_;
  std::unique_ptr<FlashRig> rig_;
  nvhost::SuperIo superio_;
  uint8_t *scratch_ = nullptr;
  uint8_t *volatile_ = nullptr;
};

}  // namespace nvtest
