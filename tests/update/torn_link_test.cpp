// A power loss while the last byte of an old tail's next field is programmed
// leaves a link into free space. Records written later must never be reached
// through it: the link is ended when the store is loaded (or loaded again by
// a re-synchronisation), before anything is appended.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "nv_le.h"
#include "nv_state.h"
#include "nvar.h"
#include "record/record.h"
#include "support/image_builder.h"
#include "support/store_fixture.h"
#include "update/resync.h"
#include "update/setvar_util.h"

using namespace setvar_test;
using nvhost::FlashDevice;
using nvtest::StoreFixture;
using nvtest::StoreOptions;

namespace {

const EFI_GUID kGuid = nvt::kVendor;
constexpr uint64_t kStoreSize = 1024 * 1024;
// An update of a 4-byte value programs the 17 record bytes behind its
// erased signature (value and the 7-byte extended header), the 4-byte
// signature and the 3-byte link: a cut after 23 leaves the link's high byte
// partly programmed.
constexpr uint64_t kCutInLastLinkByte = 23;

Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

struct TornLink {
  uint64_t head;    // offset of Ctr's head record in the image
  uint64_t target;  // offset the torn link points at
};

// Writes Ctr = 1, then cuts the power inside the link of Ctr = 2, trying
// seeds until the torn link points into the store's free space.
std::optional<TornLink> tear_link(StoreFixture &f) {
  if (set(u"Ctr", kGuid, 0x07, u32(1)) != EFI_SUCCESS) return std::nullopt;
  const uint64_t head = uint64_t(store_find(u"Ctr", &kGuid, f.nv(), nullptr) - f.nv()->base);
  const std::vector<uint8_t> start = f.active_copy();
  const uint64_t copy = g_nv.flash.active_copy;
  for (uint64_t seed = 1; seed < 4000; ++seed) {
    f.dev().poke(copy, start.data(), start.size());
    if (f.reboot() != EFI_SUCCESS) return std::nullopt;
    f.dev().arm_power_cut(kCutInLastLinkByte, FlashDevice::CutUnit::ProgrammedBytes, seed);
    set(u"Ctr", kGuid, 0x07, u32(2));
    f.dev().disarm_power_cut();
    f.dev().power_on();
    std::vector<uint8_t> now = f.dev().peek(copy, start.size());
    uint32_t next = le24(now.data() + head + NVAR_OFF_NEXT);
    uint64_t target = head + next;
    // Inside the free space, with room left for fillers that reach it.
    if (next != NVAR_NEXT_NONE && target > head + 64 && target < kStoreSize - 4096) return TornLink{head, target};
  }
  return std::nullopt;
}

// Fills the store with head records until the free pointer stands at `target`.
void fill_to(StoreFixture &f, uint64_t target) {
  for (int n = 0;; ++n) {
    const uint64_t at = uint64_t(f.nv()->free_ptr - f.nv()->base);
    ASSERT_LE(at, target);
    if (at == target) return;
    char16_t name[] = u"F000";
    name[1] = char16_t(u'0' + n / 100);
    name[2] = char16_t(u'0' + n / 10 % 10);
    name[3] = char16_t(u'0' + n % 10);
    const uint64_t fixed = 10 + 16 + 5 + 4;  // header, full GUID, 8-bit name with NUL, extended header
    uint64_t gap = target - at;
    uint64_t record = gap > 60000 ? (gap - 60000 < 100 ? 50000 : 60000) : gap;
    ASSERT_GT(record, fixed);
    ASSERT_EQ(set(name, kGuid, 0x07, pattern(record - fixed, uint8_t(n))), EFI_SUCCESS);
  }
}

}  // namespace

// Another variable's record lands exactly where the torn link points: a new
// variable's head record, or an update record of a variable written before.
// Ctr keeps a value it had, and writing Ctr leaves the other variable alone.
TEST(TornLink, RecordWrittenAtTheTornTargetIsNeverReachedFromTheChain) {
  for (bool update_at_target : {false, true}) {
    SCOPED_TRACE(update_at_target ? "an update record at the target" : "a head record at the target");
    StoreFixture f(StoreOptions{.nv_size = kStoreSize, .two_copies = true});
    std::optional<TornLink> torn = tear_link(f);
    ASSERT_TRUE(torn.has_value()) << "no seed tore the link into free space";
    ASSERT_EQ(f.reboot(), EFI_SUCCESS);
    const std::optional<Value> ctr = get(u"Ctr", kGuid);
    ASSERT_TRUE(ctr == (Value{0x07, u32(1)}) || ctr == (Value{0x07, u32(2)}));

    if (update_at_target) ASSERT_EQ(set(u"Vic", kGuid, 0x07, u32(0x55667788)), EFI_SUCCESS);
    fill_to(f, torn->target);
    ASSERT_EQ(set(u"Vic", kGuid, 0x07, u32(0x11223344)), EFI_SUCCESS);
    ASSERT_EQ(uint64_t(f.nv()->free_ptr - f.nv()->base) - (update_at_target ? 21 : 38), torn->target)
        << "the test's record does not start at the torn target";

    EXPECT_EQ(get(u"Ctr", kGuid), ctr) << "Ctr reads another variable's record";
    EXPECT_EQ(get(u"Vic", kGuid), (Value{0x07, u32(0x11223344)}));
    ASSERT_EQ(set(u"Ctr", kGuid, 0x07, u32(7)), EFI_SUCCESS);
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "same boot" : "after a restart");
      EXPECT_EQ(get(u"Ctr", kGuid), (Value{0x07, u32(7)}));
      EXPECT_EQ(get(u"Vic", kGuid), (Value{0x07, u32(0x11223344)})) << "writing Ctr changed Vic";
      ASSERT_EQ(f.reboot(), EFI_SUCCESS);
    }
  }
}

// The link is ended in flash by the load itself, before any write: its next
// field no longer leads anywhere, and the variable reads its old value.
// A re-synchronisation that loads the store again does the same.
TEST(TornLink, LoadAndReSynchronisationEndTheChainInFlash) {
  for (bool by_resync : {false, true}) {
    SCOPED_TRACE(by_resync ? "re-synchronisation" : "load");
    StoreFixture f(StoreOptions{.nv_size = kStoreSize, .two_copies = true});
    std::optional<TornLink> torn = tear_link(f);
    ASSERT_TRUE(torn.has_value());
    if (by_resync) {
      // The session goes on with an image that no longer matches flash (its
      // state byte damaged): the next write reloads the store first.
      f.dev().power_on();
      uint8_t *state = f.nv()->base + f.nv()->header_size - 1;
      *state = 0x00;
      ASSERT_FALSE(EFI_ERROR(store_resync(f.nv())));
    } else {
      ASSERT_EQ(f.reboot(), EFI_SUCCESS);
    }
    const std::vector<uint8_t> flash = f.active_copy();
    const uint32_t next = le24(flash.data() + torn->head + NVAR_OFF_NEXT);
    EXPECT_TRUE(next < 19 || next == NVAR_NEXT_NONE) << "next field still leads to offset " << torn->head + next;
    EXPECT_EQ(0, std::memcmp(flash.data() + torn->head, f.nv()->base + torn->head, 19)) << "image and flash differ";
    EXPECT_EQ(get(u"Ctr", kGuid), (Value{0x07, u32(1)}));
    ASSERT_EQ(set(u"Ctr", kGuid, 0x07, u32(3)), EFI_SUCCESS);
    ASSERT_EQ(f.reboot(), EFI_SUCCESS);
    EXPECT_EQ(get(u"Ctr", kGuid), (Value{0x07, u32(3)}));
  }
}
