// Loading, verifying and rewriting the flash copies of the NV store region.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "flash/flash.h"
#include "nv_le.h"
#include "nv_state.h"
#include "nv_status.h"
#include "support/flash_fixture.h"

using nvhost::FlashDevice;
using nvhost::StatusReport;
using nvtest::FlashRig;
using nvtest::fill_records;
using nvtest::make_region;
using nvtest::RegionOptions;
using Op = FlashDevice::Op;

namespace {

constexpr uint64_t kCopy = 32 * 1024;
constexpr uint8_t kErased = 0x00;  // marker: the whole copy is erased
constexpr int kRecreated = -1;

const StatusReport kRewriteStart{SC_TYPE_PROGRESS, SC_VALUE_REWRITE_START, 0, true, true};

std::vector<uint8_t> tagged_copy(uint8_t state, uint32_t tag, const RegionOptions &base = {}) {
  if (state == kErased) return std::vector<uint8_t>(kCopy, 0xFF);
  RegionOptions o = base;
  o.state = state;
  std::vector<uint8_t> img = make_region(kCopy, o);
  fill_records(img, tag);
  return img;
}

std::vector<uint8_t> record_area(const uint8_t *image, uint32_t header) {
  return std::vector<uint8_t>(image + header, image + kCopy);
}

struct Copies : ::testing::Test {
  std::optional<FlashRig> rig;
  void make(bool two = true) { rig.emplace(nvtest::RigOptions{.copy_size = kCopy, .two_copies = two}); }
  FlashAccess *fa() { return rig->iface(); }
  EFI_STATUS load(BOOLEAN read_only = FALSE, UINT32 *hs = nullptr) {
    return fa()->load(fa(), rig->image(), kCopy, read_only, hs);
  }
};

struct LoadCase {
  uint8_t copy0, copy1;  // state bytes; kErased = erased copy; copy1 unused without a spare
  bool two;
  BOOLEAN read_only;
  int loaded;  // boot index of the copy the image shows, or kRecreated
  EFI_STATUS result;
  uint8_t after0, after1;  // state bytes in flash afterwards (0xFF: none)
  UINT32 header_out;  // out header size: region header + FFS header, 0 without one
};

TEST_F(Copies, LoadPicksTheRightCopy) {
  const LoadCase cases[] = {
      // copy0  copy1  two  read-only  loaded  result  state bytes after  out header size
      {0xF0, 0xE0, true, FALSE, 0, EFI_SUCCESS, 0xF0, 0xE0, 120},
      {0xE0, 0xF0, true, FALSE, 1, EFI_SUCCESS, 0xE0, 0xF0, 120},
      {0xF0, 0xF8, true, FALSE, 1, STATUS_COPY_TAKEN_OVER, 0xE0, 0xF0, 120},
      {0xF8, 0xF0, true, FALSE, 0, STATUS_COPY_TAKEN_OVER, 0xF0, 0xE0, 120},
      {0xF8, 0xF8, true, FALSE, 0, STATUS_COPY_TAKEN_OVER, 0xF0, 0xE0, 120},
      {0xF8, kErased, true, FALSE, 0, STATUS_COPY_TAKEN_OVER, 0xF0, 0xFF, 120},
      {kErased, 0xF8, true, FALSE, 1, STATUS_COPY_TAKEN_OVER, 0xFF, 0xF0, 120},
      {0xFC, 0xE0, true, FALSE, 1, EFI_SUCCESS, 0xFC, 0xE0, 120},
      {0xFC, 0xF0, true, FALSE, 1, EFI_SUCCESS, 0xFC, 0xF0, 120},
      {0xF0, 0xFC, true, FALSE, 0, EFI_SUCCESS, 0xF0, 0xFC, 120},
      {0xE0, 0xE0, true, FALSE, 0, EFI_SUCCESS, 0xE0, 0xE0, 120},
      {kErased, kErased, true, FALSE, kRecreated, STATUS_STORE_RECREATED, 0xE0, 0xF0, 96},
      {0xFC, 0xFC, true, FALSE, kRecreated, STATUS_STORE_RECREATED, 0xE0, 0xF0, 120},
      {kErased, kErased, true, TRUE, 0, EFI_VOLUME_CORRUPTED, 0xFF, 0xFF, 0},
      {0xFC, kErased, true, TRUE, 0, EFI_VOLUME_CORRUPTED, 0xFC, 0xFF, 120},
      {0xF8, 0xF0, true, TRUE, 0, EFI_SUCCESS, 0xF8, 0xF0, 120},  // read-only: no take-over
      {0xF0, 0, false, FALSE, 0, EFI_SUCCESS, 0xF0, 0xFF, 120},
      {0xE0, 0, false, FALSE, 0, EFI_SUCCESS, 0xE0, 0xFF, 120},
      {0xF8, 0, false, FALSE, 0, STATUS_COPY_TAKEN_OVER, 0xF0, 0xFF, 120},
      {kErased, 0, false, FALSE, kRecreated, STATUS_STORE_RECREATED, 0xF0, 0xFF, 96},
      {0xFC, 0, false, TRUE, 0, EFI_VOLUME_CORRUPTED, 0xFC, 0xFF, 120},
      // a valid header with an unusable state byte: the re-created store is usable
      {0xFC, 0, false, FALSE, kRecreated, STATUS_STORE_RECREATED, 0xF0, 0xFF, 120},
      {0xFF, 0, false, FALSE, kRecreated, STATUS_STORE_RECREATED, 0xF0, 0xFF, 120},
      {0xFF, 0xFF, true, FALSE, kRecreated, STATUS_STORE_RECREATED, 0xE0, 0xF0, 120},
  };
  const RegionOptions ext{.ext_offset = 72, .ext_size = 20};  // header 96 + 24
  for (const LoadCase &c : cases) {
    SCOPED_TRACE("copy0 " + nvtest::hex(c.copy0) + " copy1 " + nvtest::hex(c.copy1) + (c.two ? "" : " single") +
                 (c.read_only ? " read-only" : ""));
    make(c.two);
    std::vector<uint8_t> src[2] = {tagged_copy(c.copy0, 100, ext), tagged_copy(c.copy1, 200, ext)};
    rig->put_copy(0, src[0]);
    if (c.two) rig->put_copy(1, src[1]);
    UINT32 hs = 0xDEAD;
    EXPECT_EQ(load(c.read_only, &hs), c.result);
    EXPECT_EQ(hs, c.header_out);
    EXPECT_EQ(rig->copy_state_byte(0), c.after0);
    if (c.two) EXPECT_EQ(rig->copy_state_byte(1), c.after1);

    int active = c.loaded == kRecreated ? (c.two ? 1 : 0) : c.loaded;
    EXPECT_EQ(rig->backed().active_copy, rig->copy_addr(active));
    EXPECT_EQ(rig->backed().spare_copy, c.two ? rig->copy_addr(1 - active) : 0);
    EXPECT_EQ(uint64_t(rig->backed().image_offset), rig->copy_addr(active) - uint64_t(uintptr_t(rig->image())));
    EXPECT_TRUE(rig->image_matches(active, 0, kCopy));
    if (c.loaded == kRecreated) {
      EXPECT_EQ(record_area(rig->image(), hs), std::vector<uint8_t>(kCopy - hs, 0xFF));
      EXPECT_EQ(le64(rig->image() + FV_OFF_LENGTH), kCopy);
    } else if (src[c.loaded][0] != 0xFF) {
      EXPECT_EQ(record_area(rig->image(), 120), record_area(src[c.loaded].data(), 120));
    }
    EXPECT_TRUE(rig->guards_intact());
    if (c.loaded == kRecreated) {
      // The store created here is the one the next start finds.
      EXPECT_EQ(fa()->verify(fa(), rig->image()), EFI_SUCCESS);
      std::vector<uint8_t> created = rig->image_bytes();
      rig->boot();
      EXPECT_EQ(load(), EFI_SUCCESS);
      EXPECT_EQ(rig->image_bytes(), created);
    }
  }
}

// After a take-over the next start still finds the copy that was taken over.
TEST_F(Copies, TakenOverCopyStaysCurrentAcrossRestarts) {
  make();
  rig->put_copy(0, tagged_copy(0xF0, 1));
  rig->put_copy(1, tagged_copy(0xF8, 2));  // a new image written behind the driver's back
  ASSERT_EQ(load(), STATUS_COPY_TAKEN_OVER);
  std::vector<uint8_t> current = rig->image_bytes();
  rig->boot();
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(rig->image_bytes(), current);
  EXPECT_EQ(rig->backed().active_copy, rig->copy_addr(1));
}

TEST_F(Copies, LoadRejectsBadSizesAndLength) {
  make();
  rig->put_copy(0, tagged_copy(0xF8, 1));
  rig->dev().set_trace(true);
  EXPECT_EQ(fa()->load(fa(), rig->image(), 255, FALSE, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(rig->dev().trace().empty());
  EXPECT_EQ(fa()->load(fa(), rig->image(), 511, FALSE, nullptr), EFI_OUT_OF_RESOURCES);
  // FvLength differs from the store size: rejected, and nothing taken over.
  std::vector<uint8_t> wrong = make_region(kCopy, {.state = 0xF8, .fv_length = 2 * kCopy});
  rig->put_copy(0, wrong);
  UINT32 hs = 0;
  EXPECT_EQ(load(FALSE, &hs), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hs, 96u);
  EXPECT_EQ(rig->copy_state_byte(0), 0xF8);
  // A failed read ends the load with the device's status.
  rig->dev().fail_call(Op::Read, 2, EFI_NO_RESPONSE);
  EXPECT_EQ(load(), EFI_NO_RESPONSE);
}

// A header long enough to put the state byte past the first 256 bytes: the
// state is read from the copy itself, not from the other copy's bytes.
TEST_F(Copies, LongHeaderStateByteIsReadFromItsOwnCopy) {
  make();
  RegionOptions big{.ext_offset = 80, .ext_size = 160};  // header 240, state at 263
  ASSERT_EQ(nvtest::region_header_bytes(big), 240u);
  rig->put_copy(0, tagged_copy(0xF0, 1, big));
  rig->put_copy(1, tagged_copy(0xE0, 2, big));
  UINT32 hs = 0;
  EXPECT_EQ(load(FALSE, &hs), EFI_SUCCESS);
  EXPECT_EQ(rig->backed().active_copy, rig->copy_addr(0));
  EXPECT_EQ(hs, 264u);
  // And the other way round: a fresh spare with a long header wins.
  make();
  rig->put_copy(0, tagged_copy(0xF0, 1, big));
  rig->put_copy(1, tagged_copy(0xF8, 2, big));
  EXPECT_EQ(load(), STATUS_COPY_TAKEN_OVER);
  EXPECT_EQ(rig->backed().active_copy, rig->copy_addr(1));
  EXPECT_EQ(rig->copy_state_byte(0), 0xE0);
  EXPECT_EQ(rig->copy_state_byte(1), 0xF0);
}

TEST_F(Copies, VerifyComparesImageAndFlashStates) {
  struct Case {
    const char *what;
    void (*change)(FlashRig &);
    EFI_STATUS expect;
  } cases[] = {
      {"nothing changed", [](FlashRig &) {}, EFI_SUCCESS},
      {"active replaced by a fresh image",
       [](FlashRig &r) { r.put_copy(0, tagged_copy(0xF8, 7)); }, EFI_MEDIA_CHANGED},
      {"spare replaced by a fresh image",
       [](FlashRig &r) { r.put_copy(1, tagged_copy(0xF8, 7)); }, EFI_MEDIA_CHANGED},
      {"spare now also in use", [](FlashRig &r) { r.put_copy(1, tagged_copy(0xF0, 7)); }, EFI_SUCCESS},
      {"active deleted behind our back",
       [](FlashRig &r) { r.dev().at(r.copy_addr(0))[72 + FFS_OFF_STATE] = 0xE0; }, EFI_VOLUME_CORRUPTED},
      {"active signature gone", [](FlashRig &r) { r.dev().at(r.copy_addr(0))[FV_OFF_SIGNATURE] = 0; },
       EFI_VOLUME_CORRUPTED},
      {"active erased", [](FlashRig &r) { r.put_copy(0, tagged_copy(kErased, 0)); }, EFI_VOLUME_CORRUPTED},
      {"flash unreadable", [](FlashRig &r) { r.dev().fail_call(Op::Read, 1); }, EFI_VOLUME_CORRUPTED},
      {"image header spoiled", [](FlashRig &r) { r.image()[FV_OFF_SIGNATURE] = 0; }, EFI_INVALID_PARAMETER},
      {"image state not usable", [](FlashRig &r) { r.image()[72 + FFS_OFF_STATE] = 0xFC; },
       EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make();
    rig->put_copy(0, tagged_copy(0xF0, 1));
    rig->put_copy(1, tagged_copy(0xE0, 2));
    ASSERT_EQ(load(), EFI_SUCCESS);
    c.change(*rig);
    EXPECT_EQ(fa()->verify(fa(), rig->image()), c.expect);
  }
  make(false);
  rig->put_copy(0, tagged_copy(0xF0, 1));
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(fa()->verify(fa(), rig->image()), EFI_SUCCESS);
  rig->put_copy(0, tagged_copy(0xF8, 3));
  EXPECT_EQ(fa()->verify(fa(), rig->image()), EFI_MEDIA_CHANGED);
}

// A full rewrite alternates between the copies; the old one stays untouched
// until the new one is complete.
TEST_F(Copies, RewriteAlternatesCopies) {
  make();
  rig->put_copy(0, tagged_copy(0xF0, 1));
  ASSERT_EQ(load(), EFI_SUCCESS);
  std::vector<uint8_t> old0 = rig->copy(0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int from = round % 2, to = 1 - from;
    std::vector<uint8_t> old = rig->copy(from);
    rig->core().clear_status_reports();
    ASSERT_EQ(fa()->begin_rewrite(fa(), rig->image(), kCopy), EFI_SUCCESS);
    EXPECT_EQ(rig->backed().active_copy, rig->copy_addr(to));
    EXPECT_EQ(rig->backed().spare_copy, rig->copy_addr(from));
    EXPECT_EQ(rig->image()[72 + FFS_OFF_STATE], 0xFC);
    EXPECT_EQ(record_area(rig->image(), 96), std::vector<uint8_t>(kCopy - 96, 0xFF));
    EXPECT_TRUE(rig->image_matches(to, 0, kCopy));
    EXPECT_EQ(rig->copy(from), old);
    EXPECT_EQ(rig->core().status_reports(), std::vector<StatusReport>{kRewriteStart});

    // New records go to the new copy through the interface.
    std::vector<uint8_t> recs(300);
    for (size_t i = 0; i < recs.size(); ++i) recs[i] = uint8_t(round * 50 + i);
    ASSERT_TRUE(fa()->enable_write(fa(), rig->image() + 96, recs.size()));
    ASSERT_TRUE(fa()->program_range(fa(), rig->image() + 96, recs.size(), recs.data()));
    fa()->disable_write(fa(), rig->image() + 96, recs.size());

    ASSERT_EQ(fa()->finish_rewrite(fa(), FALSE, rig->image()), EFI_SUCCESS);
    EXPECT_EQ(rig->copy_state_byte(from), 0xE0);
    EXPECT_EQ(rig->copy_state_byte(to), 0xF0);
    EXPECT_TRUE(rig->image_matches(to, 0, kCopy));
    EXPECT_EQ(fa()->verify(fa(), rig->image()), EFI_SUCCESS);
  }
  EXPECT_TRUE(rig->guards_intact());
  // A copy is erased only by a rewrite that moves onto it, and only where it
  // does not read erased: copy 1 was erased when round 0 moved onto it and
  // is erased once, by round 2.
  EXPECT_EQ(rig->dev().counters().block_erases[1], 1u);
  EXPECT_EQ(rig->dev().counters().block_erases[1 + kCopy / 4096], 1u);
}

TEST_F(Copies, AbandonedRewriteSwitchesBack) {
  make();
  rig->put_copy(0, tagged_copy(0xF0, 1));
  ASSERT_EQ(load(), EFI_SUCCESS);
  std::vector<uint8_t> old = rig->copy(0);
  ASSERT_EQ(fa()->begin_rewrite(fa(), rig->image(), kCopy), EFI_SUCCESS);
  ASSERT_EQ(fa()->finish_rewrite(fa(), TRUE, rig->image()), EFI_SUCCESS);
  EXPECT_EQ(rig->backed().active_copy, rig->copy_addr(0));
  EXPECT_EQ(rig->backed().spare_copy, rig->copy_addr(1));
  EXPECT_EQ(uint64_t(rig->backed().image_offset), rig->copy_addr(0) - uint64_t(uintptr_t(rig->image())));
  EXPECT_EQ(rig->copy(0), old);
  EXPECT_EQ(rig->copy_state_byte(1), 0xFC);  // the unfinished copy never wins
  rig->boot();
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(rig->image_bytes(), old);
}

TEST_F(Copies, SingleCopyRewritesInPlace) {
  make(false);
  rig->put_copy(0, tagged_copy(0xF0, 1));
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(fa()->begin_rewrite(fa(), rig->image(), kCopy), STATUS_REWRITE_IN_PLACE);
  EXPECT_EQ(rig->image()[72 + FFS_OFF_STATE], 0xF0);
  EXPECT_EQ(record_area(rig->image(), 96), std::vector<uint8_t>(kCopy - 96, 0xFF));
  EXPECT_TRUE(rig->image_matches(0, 0, kCopy));
  rig->dev().set_trace(true);
  EXPECT_EQ(fa()->finish_rewrite(fa(), FALSE, rig->image()), EFI_SUCCESS);
  EXPECT_EQ(fa()->finish_rewrite(fa(), TRUE, rig->image()), EFI_SUCCESS);
  EXPECT_TRUE(rig->dev().trace().empty());
  EXPECT_EQ(rig->backed().active_copy, rig->copy_addr(0));
}

// A single-copy rewrite whose erase is refused leaves the copy marked for
// rewrite but whole: the next start loads its records instead of creating the
// store afresh, and the next rewrite that gets through clears the mark.
TEST_F(Copies, SingleCopyMarkedForRewriteKeepsItsRecords) {
  make(false);
  std::vector<uint8_t> old = tagged_copy(0xF0, 1);
  rig->put_copy(0, old);
  ASSERT_EQ(load(), EFI_SUCCESS);
  rig->dev().fail_call(Op::Erase, 1);
  EXPECT_EQ(fa()->begin_rewrite(fa(), rig->image(), kCopy), EFI_DEVICE_ERROR);
  EXPECT_TRUE(rig->image_matches(0, 0, kCopy));
  EXPECT_EQ(fa()->verify(fa(), rig->image()), EFI_SUCCESS) << "the image still follows the copy";
  EXPECT_EQ(record_area(rig->image(), 96), record_area(old.data(), 96));
  for (BOOLEAN read_only : {FALSE, TRUE}) {
    rig->boot();
    EXPECT_EQ(load(read_only), EFI_SUCCESS);
    EXPECT_EQ(record_area(rig->image(), 96), record_area(old.data(), 96));
    EXPECT_EQ(fa()->verify(fa(), rig->image()), EFI_SUCCESS);
  }
  EXPECT_EQ(fa()->begin_rewrite(fa(), rig->image(), kCopy), STATUS_REWRITE_IN_PLACE);
  EXPECT_EQ(rig->copy_state_byte(0), 0xF0);
  EXPECT_TRUE(rig->image_matches(0, 0, kCopy));
}

// What a single copy left by an earlier rewrite in place may hold, and what a
// start makes of it: a marked copy whose header still holds is loaded; one
// whose header the erase damaged, or that is half erased, is created afresh.
TEST_F(Copies, SingleCopyLeftByAnInterruptedRewrite) {
  struct Case {
    const char *what;
    uint8_t state;
    uint64_t fv_length;     // 0: the region size
    bool erase_first_block;  // the erase reached past the header's block
    EFI_STATUS result;
  } cases[] = {
      {"marked 0xE0, erase never started", 0xE0, 0, false, EFI_SUCCESS},
      {"marked 0x00 by earlier firmware, erase never started", 0x00, 0, false, EFI_SUCCESS},
      {"marked, FvLength damaged", 0xE0, 3 * kCopy, false, STATUS_STORE_RECREATED},
      {"marked 0x00, FvLength damaged", 0x00, 3 * kCopy, false, STATUS_STORE_RECREATED},
      {"header block erased", 0xE0, 0, true, STATUS_STORE_RECREATED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make(false);
    std::vector<uint8_t> img = make_region(kCopy, {.state = c.state, .fv_length = c.fv_length});
    fill_records(img, 5, 9000);
    if (c.erase_first_block) std::fill(img.begin(), img.begin() + 4096, 0xFF);
    rig->put_copy(0, img);
    EXPECT_EQ(load(), c.result);
    if (c.result == EFI_SUCCESS) {
      EXPECT_EQ(record_area(rig->image(), 96), record_area(img.data(), 96));
      EXPECT_EQ(rig->copy_state_byte(0), c.state) << "nothing written at start";
    } else {
      EXPECT_EQ(record_area(rig->image(), 96), std::vector<uint8_t>(kCopy - 96, 0xFF));
      EXPECT_EQ(rig->copy_state_byte(0), 0xF0);
    }
    EXPECT_TRUE(rig->image_matches(0, 0, kCopy));
  }
}

// An image whose header had to be rebuilt: the old copy gets the rebuilt
// header first, so its state byte is where finish_rewrite marks it.
TEST_F(Copies, RewriteWithRebuiltHeader) {
  make();
  rig->put_copy(0, tagged_copy(0xF0, 1, {.ext_offset = 72, .ext_size = 20}));
  ASSERT_EQ(load(), EFI_SUCCESS);
  st64(rig->image() + FV_OFF_LENGTH, 0);  // spoil the image's header
  ASSERT_EQ(fa()->begin_rewrite(fa(), rig->image(), kCopy), EFI_SUCCESS);
  EXPECT_EQ(region_header_size(rig->image()), 72u);
  std::vector<uint8_t> c0 = rig->copy(0);
  EXPECT_EQ(region_header_size(c0.data()), 72u);
  EXPECT_EQ(c0[72 + FFS_OFF_STATE], 0xF0);
  EXPECT_EQ(std::vector<uint8_t>(c0.begin() + 96, c0.end()), std::vector<uint8_t>(kCopy - 96, 0xFF));
  EXPECT_EQ(rig->copy_state_byte(1), 0xFC);
  ASSERT_EQ(fa()->finish_rewrite(fa(), FALSE, rig->image()), EFI_SUCCESS);
  EXPECT_EQ(rig->copy_state_byte(0), 0xE0);
  EXPECT_EQ(rig->copy_state_byte(1), 0xF0);
}

TEST_F(Copies, NoProgressReportAtRuntime) {
  make();
  rig->put_copy(0, tagged_copy(0xF0, 1));
  ASSERT_EQ(load(), EFI_SUCCESS);
  g_nv.runtime = TRUE;
  ASSERT_EQ(fa()->begin_rewrite(fa(), rig->image(), kCopy), EFI_SUCCESS);
  ASSERT_EQ(fa()->finish_rewrite(fa(), FALSE, rig->image()), EFI_SUCCESS);
  EXPECT_TRUE(rig->core().status_reports().empty());
}

}  // namespace
