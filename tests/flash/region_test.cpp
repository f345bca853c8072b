// Region header length, copy state and the choice between two copies.
#include <gtest/gtest.h>

#include "flash/flash.h"
#include "nv_le.h"
#include "support/flash_fixture.h"

using nvtest::make_region;
using nvtest::RegionOptions;

namespace {

constexpr uint64_t kRegion = 8192;

// Without an extension the header is 72 bytes; with one it is offset plus size, rounded up to a
// multiple of 8. So 72 + 20 = 92 becomes 96, 212 + 160 = 372 becomes 376, and 76 + 28 = 104 stays.
TEST(RegionHeaderSize, Table) {
  struct Case {
    const char *what;
    uint16_t ext_offset;
    uint32_t ext_size;
    // 0 means the header is rejected, not that it is empty.
    uint32_t expect;
  } cases[] = {
      {"no extension", 0, 0, 72},
      {"extension 72 + 20, rounded up to 8", 72, 20, 96},
      {"extension size 19 is too small", 72, 19, 0},
      {"extension size 160, the largest", 72, 160, 232},
      {"extension size 161 is too large", 72, 161, 0},
      {"offset 71 lies inside the FV header", 71, 20, 0},
      {"offset 212, the last allowed", 212, 160, 376},
      {"offset 213 is too far", 213, 20, 0},
      {"odd offset, sum already aligned", 76, 28, 104},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = make_region(kRegion);
    st16(img.data() + FV_OFF_EXT_HEADER_OFFSET, c.ext_offset);
    // Offset 0 stands for no extension, so no size is stored: it would land in the FV header
    // itself.
    if (c.ext_offset) st32(img.data() + c.ext_offset + FV_EXT_OFF_SIZE, c.ext_size);
    EXPECT_EQ(region_header_size(img.data()), c.expect);
  }
}

TEST(RegionHeaderSize, SignatureAndHeaderLengthMustHold) {
  std::vector<uint8_t> img = make_region(kRegion);
  // Shows the undamaged header is accepted, so each 0 below comes from the one change made to its
  // copy.
  ASSERT_EQ(region_header_size(img.data()), 72u);
  std::vector<uint8_t> bad_sig = img;
  // Spoils the last of the four signature bytes, so a check that stopped earlier would be caught.
  bad_sig[FV_OFF_SIGNATURE + 3] = 'X';
  EXPECT_EQ(region_header_size(bad_sig.data()), 0u);
  std::vector<uint8_t> bad_len = img;
  st16(bad_len.data() + FV_OFF_HEADER_LENGTH, 0x78);
  EXPECT_EQ(region_header_size(bad_len.data()), 0u);
  std::vector<uint8_t> erased(kRegion, 0xFF);
  EXPECT_EQ(region_header_size(erased.data()), 0u);
}

// The state is the stored byte inverted, so 0xF0 gives 0x0F. The exception is an erased byte: 0xFF
// gives 0x20 instead of 0x00.
TEST(RegionState, ComplementOfTheStateByte) {
  struct Case {
    uint8_t byte;
    uint8_t state;
  } cases[] = {{0xFF, 0x20}, {0xFC, 0x03}, {0xF8, 0x07}, {0xF0, 0x0F}, {0xE0, 0x1F}, {0x00, 0xFF}};
  for (const Case &c : cases) {
    SCOPED_TRACE(nvtest::hex(c.byte));
    EXPECT_EQ(region_state(make_region(kRegion, {.state = c.byte}).data()), c.state);
    // The state byte follows the extension header when there is one.
    EXPECT_EQ(region_state(make_region(kRegion, {.state = c.byte, .ext_offset = 72, .ext_size = 20}).data()),
              c.state);
  }
  // The state byte still holds 0xF0, but with the signature broken the result is the same 0x20 as
  // for an erased one.
  std::vector<uint8_t> no_header = make_region(kRegion, {.state = 0xF0});
  no_header[FV_OFF_SIGNATURE] = 0;
  EXPECT_EQ(region_state(no_header.data()), 0x20);
}

// Derived by hand from the rules: an unfinished copy never wins, a deleted
// copy loses, a copy nobody has taken over (0xF8) beats one in use.
TEST(ChooseCopy, EveryPairOfStoredStates) {
  constexpr uint8_t kNoSpare = 0x20;
  struct Case {
    uint8_t active_byte;
    uint8_t spare_byte;  // kNoSpare: the copy state load uses without a spare
    // True when the active copy stays. False together with spare_usable false means neither copy
    // can be used, as with 0xFF against 0xFC.
    bool keep;
    // Independent of who wins: 0xF0 against 0xE0 keeps the active copy and still reports the spare
    // as usable.
    bool spare_usable;
  } cases[] = {
      // active erased or mid-rewrite: never kept
      {0xFF, 0xFF, false, false}, {0xFF, 0xFC, false, false}, {0xFF, 0xF8, false, true},
      {0xFF, 0xF0, false, true},  {0xFF, 0xE0, false, true},  {0xFF, kNoSpare, false, false},
      {0xFC, 0xFF, false, false}, {0xFC, 0xFC, false, false}, {0xFC, 0xF8, false, true},
      {0xFC, 0xF0, false, true},  {0xFC, 0xE0, false, true},  {0xFC, kNoSpare, false, false},
      // active fresh (0xF8)
      {0xF8, 0xFF, true, false},  {0xF8, 0xFC, true, false},  {0xF8, 0xF8, true, true},
      {0xF8, 0xF0, true, true},   {0xF8, 0xE0, true, true},   {0xF8, kNoSpare, true, false},
      // active in use (0xF0): loses only to a fresh spare
      {0xF0, 0xFF, true, false},  {0xF0, 0xFC, true, false},  {0xF0, 0xF8, false, true},
      {0xF0, 0xF0, true, true},   {0xF0, 0xE0, true, true},   {0xF0, kNoSpare, true, false},
      // active deleted (0xE0): loses to any usable spare that is not deleted
      {0xE0, 0xFF, true, false},  {0xE0, 0xFC, true, false},  {0xE0, 0xF8, false, true},
      {0xE0, 0xF0, false, true},  {0xE0, 0xE0, true, true},   {0xE0, kNoSpare, true, false},
  };
  // Same mapping as region_state, repeated here so that the table can list stored bytes.
  auto state = [](uint8_t b) -> uint8_t { return b == 0xFF ? 0x20 : uint8_t(~b); };
  for (const Case &c : cases) {
    uint8_t a = state(c.active_byte);
    // kNoSpare is already a state; inverting it would pass 0xDF instead.
    uint8_t s = c.spare_byte == kNoSpare ? kNoSpare : state(c.spare_byte);
    SCOPED_TRACE("active " + nvtest::hex(c.active_byte) + " spare " + nvtest::hex(c.spare_byte));
    // Starts as the opposite of the expected answer, so a choose_copy that leaves it unwritten
    // fails the check.
    bool usable = !c.spare_usable;
    EXPECT_EQ(choose_copy(a, s, &usable), c.keep);
    EXPECT_EQ(usable, c.spare_usable);
    // The output pointer is optional and must not influence the choice.
    EXPECT_EQ(choose_copy(a, s, nullptr), c.keep);
  }
}

// True means the header was accepted and no byte changed; false means it was rebuilt in place.
TEST(RegionHeaderPrepare, KeepsAGoodHeaderAndRebuildsABadOne) {
  std::vector<uint8_t> good = make_region(kRegion, {.state = 0xFC, .ext_offset = 72, .ext_size = 20});
  std::vector<uint8_t> before = good;
  EXPECT_TRUE(region_header_prepare(good.data(), kRegion));
  EXPECT_EQ(good, before);

  struct Case {
    const char *what;
    void (*spoil)(std::vector<uint8_t> &);
  } cases[] = {
      {"wrong FvLength", [](std::vector<uint8_t> &v) { st64(v.data() + FV_OFF_LENGTH, kRegion * 2); }},
      {"no signature", [](std::vector<uint8_t> &v) { v[FV_OFF_SIGNATURE] = 0; }},
      {"erased", [](std::vector<uint8_t> &v) { std::fill(v.begin(), v.end(), 0xFF); }},
      {"bad extension", [](std::vector<uint8_t> &v) { st32(v.data() + 72 + FV_EXT_OFF_SIZE, 7); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = make_region(kRegion, {.state = 0xFC, .ext_offset = 72, .ext_size = 20});
    c.spoil(img);
    // Taken after the damage, because the rebuild is compared with what it was given, not with the
    // good image.
    std::vector<uint8_t> spoiled = img;
    EXPECT_FALSE(region_header_prepare(img.data(), kRegion));
    EXPECT_EQ(le32(img.data() + FV_OFF_SIGNATURE), FV_SIGNATURE);
    EXPECT_EQ(le16(img.data() + FV_OFF_HEADER_LENGTH), 72);
    // Dropping the extension shrinks the header from 96 to 72 bytes, which also moves the place
    // where the state byte is read.
    EXPECT_EQ(le16(img.data() + FV_OFF_EXT_HEADER_OFFSET), 0);
    EXPECT_EQ(le64(img.data() + FV_OFF_LENGTH), kRegion);
    EXPECT_EQ(region_header_size(img.data()), 72u);
    // The rebuilt region is marked in use at the new position, although the image was made with
    // state 0xFC.
    EXPECT_EQ(img[72 + FFS_OFF_STATE], 0xF0);
    // Only those fields and the state byte change.
    for (size_t i = 0; i < img.size(); ++i) {
      // Bytes 32 to 39 are FvLength, 40 to 43 the signature, 48 and 49 the header length, 52 and
      // 53 the extension offset.
      bool field = (i >= 32 && i < 44) || i == 48 || i == 49 || i == 52 || i == 53 || i == 72 + FFS_OFF_STATE;
      if (!field) ASSERT_EQ(img[i], spoiled[i]) << "offset " << i;
    }
    // A rebuilt header must pass the same check, so a second call accepts it.
    EXPECT_TRUE(region_header_prepare(img.data(), kRegion));
  }
}

}  // namespace
