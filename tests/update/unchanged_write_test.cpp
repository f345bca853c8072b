// A write that changes nothing writes nothing, whatever state the store is
// in. Start-up restates "HwErrRecSupport" at every boot; after an append cut
// short by a power loss the store is no longer ready for appending, and a
// restatement must not compact it (on one copy a compaction erases the only
// copy).
#include <gtest/gtest.h>

#include "nv_state.h"
#include "support/image_builder.h"
#include "support/store_fixture.h"
#include "update/setvar_util.h"

using namespace setvar_test;
using nvhost::FlashDevice;
using nvtest::StoreFixture;
using nvtest::StoreOptions;

namespace {

const Bytes kOne = {1, 0};

// A store holding "HwErrRecSupport" whose last append was cut by a power loss
// after `cut` programmed bytes, as the next boot finds it.
void store_after_torn_append(StoreFixture &f, uint64_t cut) {
  ASSERT_EQ(set(u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID, 0x07, kOne), EFI_SUCCESS);
  ASSERT_EQ(set(u"Before", nvt::kVendor, 0x07, pattern(20, 1)), EFI_SUCCESS);
  f.dev().arm_power_cut(cut, FlashDevice::CutUnit::ProgrammedBytes, 17);
  (void)set(u"Torn", nvt::kVendor2, 0x07, pattern(60, 2));  // a GUID of its own
  ASSERT_TRUE(f.dev().power_cut_happened());
  f.dev().disarm_power_cut();
  f.dev().power_on();
  ASSERT_FALSE(EFI_ERROR(f.reboot()));
}

TEST(UnchangedWrite, RestatingAValueAfterATornAppendWritesNothing) {
  for (bool two : {false, true}) {
    // Cuts in the new GUID table entry, and in the record's header and body.
    for (uint64_t cut : {3, 30, 70}) {
      SCOPED_TRACE(std::string("replay: ") + (two ? "two copies" : "one copy") + ", cut after " +
                   std::to_string(cut) + " bytes of the torn append");
      StoreFixture f(StoreOptions{.nv_size = 16 * 1024, .two_copies = two});
      store_after_torn_append(f, cut);
      auto before = f.snapshot();
      f.dev().reset_counters();
      EXPECT_EQ(set(u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID, 0x07, kOne), EFI_SUCCESS);
      EXPECT_EQ(f.dev().counters().erase_calls + f.dev().counters().program_calls, 0u);
      EXPECT_TRUE(f.snapshot() == before);
      EXPECT_EQ(get(u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID), (Value{0x07, kOne}));
      EXPECT_EQ(get(u"Before", nvt::kVendor), (Value{0x07, pattern(20, 1)}));
    }
  }
}

// What still writes on such a store: a new value and an append of the same
// bytes. An unchanged volatile value is as much a no-op.
TEST(UnchangedWrite, OnlyAnIdenticalRestatementIsANoOp) {
  struct Case {
    const char *what;
    uint32_t attributes;
    Bytes data;
    bool writes;
    Bytes after;
  } cases[] = {
      {"same attributes, same bytes", 0x07, kOne, false, kOne},
      {"other bytes", 0x07, {2, 0}, true, {2, 0}},
      {"same bytes appended", 0x47, kOne, true, {1, 0, 1, 0}},
  };
  const EFI_GUID &g = EFI_GLOBAL_VARIABLE_GUID;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StoreFixture f(StoreOptions{.nv_size = 16 * 1024, .two_copies = false});
    store_after_torn_append(f, 30);
    auto before = f.snapshot();
    EXPECT_EQ(set(u"HwErrRecSupport", g, c.attributes, c.data), EFI_SUCCESS);
    EXPECT_EQ(!(f.snapshot() == before), c.writes);
    EXPECT_EQ(get(u"HwErrRecSupport", g), (Value{0x07, c.after}));
    EXPECT_EQ(get(u"Before", nvt::kVendor), (Value{0x07, pattern(20, 1)}));
    ASSERT_EQ(f.reboot(), EFI_SUCCESS);
    EXPECT_EQ(get(u"HwErrRecSupport", g), (Value{0x07, c.after}));
  }
  StoreFixture f;
  ASSERT_EQ(set(u"Vol", nvt::kVendor, 0x06, kOne), EFI_SUCCESS);
  auto before = f.snapshot();
  EXPECT_EQ(set(u"Vol", nvt::kVendor, 0x06, kOne), EFI_SUCCESS);
  EXPECT_TRUE(f.snapshot() == before);
}

}  // namespace
