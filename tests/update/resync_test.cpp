// Re-synchronisation of the NV store with flash: what a reload keeps when
// another agent replaced the flash image, and when the flash copy is damaged.
#include <gtest/gtest.h>

#include "nv_status.h"
#include "support/store_fixture.h"
#include "update/reclaim.h"
#include "update/resync.h"
#include "update/upkeep_util.h"

using namespace upkeep_test;
using nvtest::StoreFixture;
using setvar_test::get;
using setvar_test::set;

namespace {

const EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;
const EFI_GUID kVendor = nvt::kVendor;
constexpr uint64_t kSize = 32 * 1024;

AuthState pk_auth() {
  AuthState a{};
  a.bits = 0x21;
  a.stamp = 0x1122334455667788ull;
  for (int i = 0; i < 32; i++) a.digest[i] = uint8_t(0xC0 + i);
  return a;
}

// The memory side before the flash changes: two preserved variables, a boot
// order naming one present and one missing option, and two variables that
// only memory holds.
void fill_memory(StoreFixture &f) {
  AuthState a = pk_auth();
  ASSERT_EQ(put(f.nv(), u"PK", kGlobal, 0x27, pattern(48, 1), &a), EFI_SUCCESS);
  ASSERT_EQ(put(f.nv(), u"ConOut", kGlobal, 0x07, pattern(20, 2)), EFI_SUCCESS);
  ASSERT_EQ(set(u"BootOrder", kGlobal, 0x07, {0x01, 0x00, 0x0A, 0x00}), EFI_SUCCESS);
  ASSERT_EQ(set(u"Boot0001", kGlobal, 0x07, pattern(30, 3)), EFI_SUCCESS);
  ASSERT_EQ(set(u"MemoryOnly", kVendor, 0x07, pattern(25, 4)), EFI_SUCCESS);
  ASSERT_EQ(set(u"Shared", kVendor, 0x07, pattern(10, 5)), EFI_SUCCESS);
}

uint64_t spare_addr() { return g_nv.flash.spare_copy; }
uint64_t active_addr() { return g_nv.flash.active_copy; }

std::map<std::u16string, Bytes> flash_contents(StoreFixture &f) {
  EXPECT_EQ(f.reboot(), EFI_SUCCESS);
  return contents(f.nv());
}

// Another agent writes a fresh image (state 0xF8, not taken over) into the
// active or the spare copy: the flash content wins, and memory gives back only
// the preserved variables and the boot options the new image lacks.
TEST(StoreResync, ReplacedFlashImageKeepsItsContentAndGetsThePreservedVariablesBack) {
  for (bool into_spare : {false, true}) {
    SCOPED_TRACE(into_spare ? "fresh image in the spare copy" : "fresh image over the active copy");
    StoreFixture f({.nv_size = kSize});
    fill_memory(f);
    std::vector<uint8_t> fresh = region_with(kSize, 0xF8,
                                             {{u"Fresh", kVendor, 0x07, pattern(16, 9)},
                                              {u"ConOut", kGlobal, 0x07, pattern(5, 8)},
                                              {u"Shared", kVendor, 0x07, pattern(7, 7)}});
    uint64_t target = into_spare ? spare_addr() : active_addr();
    f.dev().poke(target, fresh.data(), fresh.size());

    ASSERT_EQ(store_resync(f.nv()), STATUS_COPY_TAKEN_OVER);
    EXPECT_EQ(g_nv.scratch.mask, 0);
    EXPECT_EQ(active_addr(), target);

    std::map<std::u16string, Bytes> want = {
        {u"Fresh", pattern(16, 9)},   {u"ConOut", pattern(5, 8)},    // the new image's values win
        {u"Shared", pattern(7, 7)},   {u"PK", pattern(48, 1)},        // preserved, brought back
        {u"BootOrder", {1, 0, 10, 0}}, {u"Boot0001", pattern(30, 3)},  // boot options, Boot000A absent
    };
    EXPECT_EQ(contents(f.nv()), want) << "MemoryOnly is not preserved and is lost";
    uint8_t *pk = store_find(u"PK", &kGlobal, f.nv(), nullptr);
    ASSERT_NE(pk, nullptr);
    AuthState back{};
    auth_state_load(pk, nvar_chain_tail(pk, f.nv()), f.nv(), &back);
    EXPECT_EQ(back.stamp, pk_auth().stamp) << "the copy keeps its authentication state";

    EXPECT_EQ(f.dev().peek(target + region_header_size(fresh.data()) + FFS_OFF_STATE, 1)[0], 0xF0)
        << "the fresh copy is taken over";
    EXPECT_EQ(flash_contents(f), want) << "image and flash agree";
    EXPECT_EQ(store_resync(f.nv()), EFI_SUCCESS) << "nothing more to do";
  }
}

// The active copy's state byte is damaged and the spare holds the copy from
// before the last rewrite (its erase ahead of need not begun yet): that copy
// loads, keeps its values, and gets every variable that only memory still
// holds. Once the writes after the rewrite have erased that copy, the store
// is re-created from memory with every current value.
TEST(StoreResync, DamagedCopyLoadsTheOtherAndKeepsItsValues) {
  for (bool older_kept : {true, false}) {
    SCOPED_TRACE(older_kept ? "older copy still in the spare" : "older copy erased ahead of need");
    StoreFixture f({.nv_size = kSize});
    ASSERT_EQ(set(u"Kept", kVendor, 0x07, pattern(12, 1)), EFI_SUCCESS);
    StoreDescriptor copy{};
    ASSERT_EQ(store_compact(f.nv(), nullptr, nullptr, &copy, nullptr), EFI_SUCCESS);
    ASSERT_EQ(store_rewrite(f.nv(), &copy), EFI_SUCCESS);
    scratch_put(copy.base);
    uint64_t older = spare_addr();  // state 0xE0, holds "Kept" = pattern(12, 1)
    const std::vector<uint8_t> older_bytes = f.dev().peek(older, kSize);

    ASSERT_EQ(set(u"Kept", kVendor, 0x07, pattern(12, 2)), EFI_SUCCESS);
    ASSERT_EQ(set(u"Later", kVendor, 0x07, pattern(33, 3)), EFI_SUCCESS);
    if (older_kept) f.dev().poke(older, older_bytes.data(), older_bytes.size());
    uint8_t damaged = 0x00;
    f.dev().poke(active_addr() + (f.nv()->header_size - FFS_HEADER_SIZE) + FFS_OFF_STATE, &damaged, 1);

    ASSERT_EQ(store_resync(f.nv()), STATUS_STORE_RECREATED);
    std::map<std::u16string, Bytes> want = {{u"Kept", pattern(12, 1)}, {u"Later", pattern(33, 3)}};
    if (older_kept) {
      EXPECT_EQ(active_addr(), older);
    } else {
      want[u"Kept"] = pattern(12, 2);
    }
    EXPECT_EQ(contents(f.nv()), want) << "a variable in both keeps the flash value";
    EXPECT_EQ(flash_contents(f), want);
  }
}

// Both copies unusable: the store is re-created empty in flash and every
// variable of memory is written back.
TEST(StoreResync, UnreadableFlashIsRecreatedFromMemory) {
  StoreFixture f({.nv_size = kSize});
  fill_memory(f);
  auto before = contents(f.nv());
  f.dev().poke(active_addr(), std::vector<uint8_t>(64, 0).data(), 64);  // no FV signature any more

  ASSERT_EQ(store_resync(f.nv()), STATUS_STORE_RECREATED);
  EXPECT_EQ(contents(f.nv()), before);
  EXPECT_EQ(flash_contents(f), before);
}

// Through the SetVariable core: the write after a replacement lands in the
// reloaded store.
TEST(StoreResync, WriteAfterReplacementGoesIntoTheNewContent) {
  StoreFixture f({.nv_size = kSize});
  fill_memory(f);
  std::vector<uint8_t> fresh = region_with(kSize, 0xF8, {{u"Fresh", kVendor, 0x07, pattern(16, 9)}});
  f.dev().poke(active_addr(), fresh.data(), fresh.size());

  ASSERT_EQ(set(u"Shared", kVendor, 0x07, pattern(11, 6)), EFI_SUCCESS);
  EXPECT_EQ(get(u"Shared", kVendor)->data, pattern(11, 6));
  EXPECT_EQ(get(u"Fresh", kVendor)->data, pattern(16, 9));
  EXPECT_EQ(get(u"MemoryOnly", kVendor), std::nullopt);
  EXPECT_EQ(get(u"PK", kGlobal)->data, pattern(48, 1));
  auto now = contents(f.nv());
  EXPECT_EQ(flash_contents(f), now);
}

TEST(StoreResync, NothingToDoOrNothingToDoItWith) {
  StoreFixture f({.nv_size = kSize});
  fill_memory(f);
  auto before = f.snapshot();
  f.dev().reset_counters();
  EXPECT_EQ(store_resync(f.nv()), EFI_SUCCESS);
  EXPECT_EQ(store_resync(f.vol()), EFI_SUCCESS) << "memory-backed stores always agree";
  EXPECT_EQ(f.dev().counters().program_calls + f.dev().counters().erase_calls, 0u);
  EXPECT_TRUE(f.snapshot() == before);

  EXPECT_EQ(store_resync(nullptr), EFI_UNSUPPORTED);
  StoreDescriptor no_iface = *f.nv();
  no_iface.flash = nullptr;
  EXPECT_EQ(store_resync(&no_iface), EFI_UNSUPPORTED);
}

// A reload that cannot read the flash returns the error and its slot.
TEST(StoreResync, FailedReloadReturnsTheErrorAndItsSlot) {
  StoreFixture f({.nv_size = kSize});
  fill_memory(f);
  std::vector<uint8_t> fresh = region_with(kSize, 0xF8, {});
  f.dev().poke(active_addr(), fresh.data(), fresh.size());
  // Verify reads four times (signature and state byte of each copy); the
  // fifth read is load's first.
  f.dev().fail_call(nvhost::FlashDevice::Op::Read, 5);
  EXPECT_EQ(store_resync(f.nv()), EFI_DEVICE_ERROR);
  EXPECT_EQ(g_nv.scratch.mask, 0);
  f.dev().clear_faults();
  EXPECT_EQ(store_resync(f.nv()), STATUS_COPY_TAKEN_OVER) << "the next attempt reloads";
}

}  // namespace
