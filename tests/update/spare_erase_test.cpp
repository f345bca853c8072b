// The superseded copy is erased ahead of need, one sector per later write,
// so that the next compaction finds its spare ready. A power cut inside any
// of those erases never lets the superseded copy win and never touches the
// copy in use; the erase goes on after the restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/flash.h"
#include "nv_state.h"
#include "support/image_builder.h"
#include "support/store_fixture.h"
#include "update/setvar_util.h"

using namespace setvar_test;
using nvhost::FlashDevice;
using nvtest::StoreFixture;
using nvtest::StoreOptions;

namespace {

const EFI_GUID kGuid = nvt::kVendor;
constexpr uint64_t kSize = 16 * 1024;  // 4 sectors per copy

bool sector_erased(FlashDevice &dev, uint64_t addr) {
  for (uint8_t b : dev.peek(addr, 4096))
    if (b != 0xFF) return false;
  return true;
}

// Fills the store with superseded values of "Churn" and makes the write
// that compacts it; returns the value of "Churn" now current.
Bytes compact_once(StoreFixture &f, int *n) {
  while (room(f.nv()) > 1600) EXPECT_EQ(set(u"Churn", kGuid, 0x07, pattern(1000, uint8_t((*n)++))), EFI_SUCCESS);
  uint8_t *before = f.nv()->free_ptr;
  Bytes v = pattern(1500, uint8_t((*n)++));
  EXPECT_EQ(set(u"Churn", kGuid, 0x07, v), EFI_SUCCESS);
  EXPECT_LT(f.nv()->free_ptr, before) << "the store was rewritten";
  return v;
}

}  // namespace

// After a compaction the copy left behind is erased a sector per write,
// its header's sector first; the compacting write itself erases nothing,
// and the next compaction erases nothing either.
TEST(SpareErase, SectorPerWriteAndTheNextCompactionFindsItsSpareReady) {
  StoreFixture f(StoreOptions{.nv_size = kSize, .two_copies = true});
  FlashDevice &dev = f.dev();
  ASSERT_EQ(set(u"Keep", kGuid, 0x07, pattern(100, 1)), EFI_SUCCESS);
  int n = 0;
  compact_once(f, &n);  // the first one erases the never-used spare's sectors it needs
  while (room(f.nv()) > 1600) ASSERT_EQ(set(u"Churn", kGuid, 0x07, pattern(1000, uint8_t(n++))), EFI_SUCCESS);
  const uint64_t erased_before = dev.counters().blocks_erased;
  compact_once(f, &n);
  EXPECT_EQ(dev.counters().blocks_erased, erased_before) << "the spare was ready: the compaction erased nothing";

  const uint64_t old_copy = g_nv.flash.spare_copy;
  for (uint64_t s = 0; s < kSize / 4096; ++s) EXPECT_FALSE(sector_erased(dev, old_copy + s * 4096)) << s;
  for (uint64_t step = 0; step < kSize / 4096; ++step) {
    SCOPED_TRACE("write " + std::to_string(step));
    const uint64_t e = dev.counters().blocks_erased;
    ASSERT_EQ(set(u"Small", kGuid, 0x07, pattern(8, uint8_t(step))), EFI_SUCCESS);
    EXPECT_EQ(dev.counters().blocks_erased, e + 1) << "one sector per write";
    for (uint64_t s = 0; s < kSize / 4096; ++s) EXPECT_EQ(sector_erased(dev, old_copy + s * 4096), s <= step) << s;
  }
  const uint64_t e = dev.counters().blocks_erased;
  ASSERT_EQ(set(u"Small", kGuid, 0x07, pattern(8, 99)), EFI_SUCCESS);
  EXPECT_EQ(dev.counters().blocks_erased, e) << "nothing left to erase";
}

TEST(SpareErase, PowerCutInAnyStepKeepsTheCopyInUse) {
  StoreFixture f(StoreOptions{.nv_size = kSize, .two_copies = true});
  FlashDevice &dev = f.dev();
  ASSERT_EQ(set(u"Keep", kGuid, 0x07, pattern(100, 1)), EFI_SUCCESS);
  int n = 0;
  compact_once(f, &n);
  while (room(f.nv()) > 1600) ASSERT_EQ(set(u"Churn", kGuid, 0x07, pattern(1000, uint8_t(n++))), EFI_SUCCESS);
  const Bytes churn = compact_once(f, &n);
  const uint64_t active = g_nv.flash.active_copy;

  // The clean run: the flash before each step's write, and the copy in use after it.
  std::vector<std::vector<uint8_t>> before, active_after;
  for (uint64_t step = 0; step < kSize / 4096; ++step) {
    before.push_back(dev.peek(dev.base(), dev.size()));
    ASSERT_EQ(set(u"Small", kGuid, 0x07, pattern(8, uint8_t(step))), EFI_SUCCESS);
    active_after.push_back(dev.peek(active, kSize));
  }

  for (uint64_t step = 0; step < before.size(); ++step) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE("replay: cut in the erase of write " + std::to_string(step) + ", seed " + std::to_string(seed));
      dev.poke(dev.base(), before[step].data(), before[step].size());
      ASSERT_EQ(f.reboot(), EFI_SUCCESS);
      dev.arm_power_cut(0, FlashDevice::CutUnit::ErasedBlocks, seed);
      set(u"Small", kGuid, 0x07, pattern(8, uint8_t(step)));
      dev.disarm_power_cut();
      ASSERT_TRUE(dev.power_cut_happened());
      const uint64_t spare = g_nv.flash.spare_copy;
      EXPECT_TRUE(dev.cut_address() >= spare && dev.cut_address() < spare + kSize) << "the cut hit the old copy";
      dev.power_on();

      EXPECT_EQ(dev.peek(active, kSize), active_after[step]) << "the copy in use was touched";
      ASSERT_EQ(f.reboot(), EFI_SUCCESS);
      EXPECT_EQ(g_nv.flash.active_copy, active) << "the superseded copy won";
      EXPECT_EQ(get(u"Small", kGuid), (Value{0x07, pattern(8, uint8_t(step))}));
      EXPECT_EQ(get(u"Churn", kGuid), (Value{0x07, churn}));
      EXPECT_EQ(get(u"Keep", kGuid), (Value{0x07, pattern(100, 1)}));
      // The erase goes on: the next writes leave the old copy erased.
      for (uint64_t k = 0; k < kSize / 4096; ++k)
        ASSERT_EQ(set(u"After", kGuid, 0x07, pattern(4, uint8_t(k))), EFI_SUCCESS);
      for (uint64_t s = 0; s < kSize / 4096; ++s)
        EXPECT_TRUE(sector_erased(dev, g_nv.flash.spare_copy + s * 4096)) << "sector " << s;
      EXPECT_EQ(get(u"Churn", kGuid), (Value{0x07, churn}));
    }
  }
}
