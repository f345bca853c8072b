// Power lost at every programmed byte and erased block of a full rewrite
// with two copies (and of a take-over): the next start loads either the old
// store or the new one, whole, and the old one until the new copy is marked
// complete.
#include <gtest/gtest.h>

#include <cstring>

#include "flash/flash.h"
#include "nv_state.h"
#include "nv_status.h"
#include "support/flash_fixture.h"

using nvhost::FlashDevice;
using nvtest::FlashRig;
using Cut = FlashDevice::CutUnit;

namespace {

constexpr uint64_t kCopy = 16 * 1024;
constexpr uint64_t kD = 96;
constexpr uint64_t kSeeds[] = {1, 0x5EED};

std::vector<uint8_t> region(uint8_t state, uint32_t tag, uint32_t records) {
  if (state == 0xFF) return std::vector<uint8_t>(kCopy, 0xFF);
  std::vector<uint8_t> img = nvtest::make_region(kCopy, {.state = state});
  nvtest::fill_records(img, tag, records);
  return img;
}

std::vector<uint8_t> records_of(const uint8_t *image) { return std::vector<uint8_t>(image + kD, image + kCopy); }

// The rewrite as the store rebuild drives it: begin, the record area and the
// GUID table in bulk, finish (abandoned when a step failed).
void full_rewrite(FlashRig &rig, const std::vector<uint8_t> &records, const std::vector<uint8_t> &guids) {
  FlashAccess *fa = rig.iface();
  uint8_t *b = rig.image();
  EFI_STATUS st = fa->begin_rewrite(fa, b, kCopy);
  if (EFI_ERROR(st)) return;
  bool ok = fa->enable_write(fa, b, kCopy);
  ok = ok && fa->program_range(fa, b + kD, records.size(), records.data());
  ok = ok && fa->program_range(fa, b + kCopy - guids.size(), guids.size(), guids.data());
  fa->disable_write(fa, b, kCopy);
  fa->finish_rewrite(fa, ok ? FALSE : TRUE, b);
}

struct Outcome {
  std::vector<uint8_t> old_records, new_records;
};

TEST(PowerLoss, FullRewriteWithTwoCopies) {
  struct Start {
    const char *spare;
    uint8_t state;
  } starts[] = {{"erased spare", 0xFF}, {"stale deleted spare", 0xE0}, {"spare from an unfinished rewrite", 0xFC}};
  std::vector<uint8_t> new_recs(700), guids(48);
  for (size_t i = 0; i < new_recs.size(); ++i) new_recs[i] = uint8_t(i * 13 + 1) & 0xFE;
  for (size_t i = 0; i < guids.size(); ++i) guids[i] = uint8_t(0x40 + i);

  for (const Start &s : starts) {
    // Clean run: the number of units the sequence takes, and the new store.
    FlashRig clean({.copy_size = kCopy});
    clean.put_copy(0, region(0xF0, 1, 3000));
    clean.put_copy(1, region(s.state, 2, 5000));
    ASSERT_EQ(clean.iface()->load(clean.iface(), clean.image(), kCopy, FALSE, nullptr), EFI_SUCCESS);
    Outcome out;
    out.old_records = records_of(clean.image());
    clean.dev().reset_counters();
    full_rewrite(clean, new_recs, guids);
    ASSERT_EQ(clean.copy_state_byte(1), 0xF0);
    out.new_records = records_of(clean.image());
    const nvhost::FlashCounters &c = clean.dev().counters();
    uint64_t units = c.bytes_programmed + c.blocks_erased;
    // The last unit programs the new copy's state byte: complete from then on.
    uint64_t complete_unit = units - 1;

    for (uint64_t seed : kSeeds) {
      for (uint64_t k = 0; k <= units; ++k) {
        FlashRig rig({.copy_size = kCopy});
        rig.put_copy(0, region(0xF0, 1, 3000));
        rig.put_copy(1, region(s.state, 2, 5000));
        ASSERT_EQ(rig.iface()->load(rig.iface(), rig.image(), kCopy, FALSE, nullptr), EFI_SUCCESS);
        rig.dev().arm_power_cut(k, Cut::Any, seed);
        full_rewrite(rig, new_recs, guids);
        SCOPED_TRACE(std::string("replay: ") + s.spare + ", seed " + std::to_string(seed) + ", power cut after " +
                     std::to_string(k) + " of " + std::to_string(units) + " units (programmed bytes + erased blocks)" +
                     (rig.dev().power_cut_happened() ? ", cut at " + nvtest::hex(rig.dev().cut_address()) : ", no cut"));
        ASSERT_EQ(rig.dev().power_cut_happened(), k < units);

        rig.boot();  // power on, fresh module state, copy 0 first
        EFI_STATUS st = rig.iface()->load(rig.iface(), rig.image(), kCopy, FALSE, nullptr);
        ASSERT_FALSE(EFI_ERROR(st));
        EXPECT_NE(st, STATUS_STORE_RECREATED);
        std::vector<uint8_t> got = records_of(rig.image());
        bool is_old = got == out.old_records, is_new = got == out.new_records;
        EXPECT_TRUE(is_old || is_new) << "the loaded store is neither the old nor the new one";
        if (k < complete_unit) EXPECT_TRUE(is_old) << "the new copy won before it was marked complete";
        if (k >= units) EXPECT_TRUE(is_new);
        EXPECT_EQ(rig.iface()->verify(rig.iface(), rig.image()), EFI_SUCCESS);
        EXPECT_TRUE(rig.guards_intact());
        if (HasFailure()) return;
      }
    }
  }
}

// Taking over a fresh copy marks the other copy deleted and then the fresh
// one in use; a cut anywhere in between still brings the fresh copy back.
TEST(PowerLoss, TakeOverOfAFreshSpare) {
  for (uint64_t seed : kSeeds) {
    for (uint64_t k = 0; k <= 2; ++k) {
      FlashRig rig({.copy_size = kCopy});
      rig.put_copy(0, region(0xF0, 1, 3000));
      rig.put_copy(1, region(0xF8, 2, 3000));
      std::vector<uint8_t> fresh = records_of(region(0xF8, 2, 3000).data());
      rig.dev().arm_power_cut(k, Cut::ProgrammedBytes, seed);
      rig.iface()->load(rig.iface(), rig.image(), kCopy, FALSE, nullptr);
      SCOPED_TRACE("replay: take-over, seed " + std::to_string(seed) + ", power cut after " + std::to_string(k) +
                   " programmed bytes" + (rig.dev().power_cut_happened() ? "" : ", no cut"));
      ASSERT_EQ(rig.dev().power_cut_happened(), k < 2);
      for (int restart = 0; restart < 2; ++restart) {
        rig.boot();
        EFI_STATUS st = rig.iface()->load(rig.iface(), rig.image(), kCopy, FALSE, nullptr);
        ASSERT_FALSE(EFI_ERROR(st));
        EXPECT_EQ(records_of(rig.image()), fresh);
        EXPECT_EQ(rig.backed().active_copy, rig.copy_addr(1));
      }
    }
  }
}

// Creating the store on an empty flash: a cut anywhere leaves a flash from
// which the next start creates or loads an empty store.
TEST(PowerLoss, CreatingTheStoreOnEmptyFlash) {
  FlashRig clean({.copy_size = kCopy});
  ASSERT_EQ(clean.iface()->load(clean.iface(), clean.image(), kCopy, FALSE, nullptr), STATUS_STORE_RECREATED);
  uint64_t units = clean.dev().counters().bytes_programmed + clean.dev().counters().blocks_erased;
  std::vector<uint8_t> empty(kCopy - kD, 0xFF);
  for (uint64_t seed : kSeeds) {
    for (uint64_t k = 0; k < units; ++k) {
      FlashRig rig({.copy_size = kCopy});
      rig.dev().arm_power_cut(k, Cut::Any, seed);
      rig.iface()->load(rig.iface(), rig.image(), kCopy, FALSE, nullptr);
      SCOPED_TRACE("replay: create on empty flash, seed " + std::to_string(seed) + ", power cut after " +
                   std::to_string(k) + " units");
      ASSERT_TRUE(rig.dev().power_cut_happened());
      rig.boot();
      EFI_STATUS st = rig.iface()->load(rig.iface(), rig.image(), kCopy, FALSE, nullptr);
      ASSERT_FALSE(EFI_ERROR(st));
      EXPECT_EQ(records_of(rig.image()), empty);
      EXPECT_EQ(rig.iface()->verify(rig.iface(), rig.image()), EFI_SUCCESS);
    }
  }
}

}  // namespace
