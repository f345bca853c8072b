// A full rewrite that fails in the spare copy must leave the store as it was:
// the spare holds an older generation of the store, and none of it may come
// back into the image.
#include <gtest/gtest.h>

#include "flash/flash.h"
#include "nv_state.h"
#include "support/image_builder.h"
#include "support/store_fixture.h"
#include "update/setvar_util.h"
#include "lookup/next_name.h"
#include "update/reclaim.h"
#include "update/writer.h"
#include <cstring>

using namespace setvar_test;
using nvtest::StoreFixture;
using nvtest::StoreOptions;
using Op = nvhost::FlashDevice::Op;

namespace {

const EFI_GUID kGuid = nvt::kVendor;


// Superseded values of "Churn" until the next 1500-byte value needs a rewrite.
void churn_until_full(StoreFixture &f, int *n) {
  while (room(f.nv()) > 1600) ASSERT_EQ(set(u"Churn", kGuid, 0x07, pattern(1000, uint8_t((*n)++))), EFI_SUCCESS);
}

TEST(RewriteFailure, FailedStepInTheSpareBringsNothingOfItBack) {
  for (Op op : {Op::EnableWrite, Op::Erase, Op::Write}) {
    SCOPED_TRACE(std::string("replay: fail the first ") + nvhost::op_name(op) + " of the second rewrite");
    StoreFixture f(StoreOptions{.nv_size = 16 * 1024, .two_copies = true});
    ASSERT_EQ(set(u"Gone", kGuid, 0x07, pattern(40, 1)), EFI_SUCCESS);
    ASSERT_EQ(set(u"Keep", kGuid, 0x07, pattern(40, 2)), EFI_SUCCESS);
    int n = 0;
    // First rewrite: the store moves to the other copy; the copy left behind
    // still holds "Gone" as a live variable.
    churn_until_full(f, &n);
    uint8_t *before = f.nv()->free_ptr;
    ASSERT_EQ(set(u"Churn", kGuid, 0x07, pattern(1500, 0xA0)), EFI_SUCCESS);
    ASSERT_LT(f.nv()->free_ptr, before) << "the store was rewritten";
    const uint64_t spare = g_nv.flash.spare_copy;
    const std::vector<uint8_t> older = f.dev().peek(spare, f.nv()->size);
    ASSERT_EQ(set(u"Gone", kGuid, 0x07, {}), EFI_SUCCESS);
    // Second rewrite into the copy that holds the older generation fails.
    // Later writes erase that copy ahead of need; it is put back as it was,
    // as it stands before that erase has begun.
    churn_until_full(f, &n);
    f.dev().poke(spare, older.data(), older.size());
    Bytes last = pattern(1000, uint8_t(n - 1));
    f.dev().fail_call(op, 1);
    EXPECT_EQ(set(u"Churn", kGuid, 0x07, pattern(1500, 0xEE)), EFI_DEVICE_ERROR);
    f.dev().clear_faults();
    EXPECT_EQ(get(u"Gone", kGuid), std::nullopt);
    EXPECT_EQ(get(u"Churn", kGuid), (Value{0x07, last}));
    EXPECT_EQ(set(u"Other", kGuid, 0x07, pattern(8, 3)), EFI_SUCCESS);
    EXPECT_EQ(get(u"Gone", kGuid), std::nullopt);
    EXPECT_EQ(get(u"Keep", kGuid), (Value{0x07, pattern(40, 2)}));
    ASSERT_EQ(f.reboot(), EFI_SUCCESS);
    EXPECT_EQ(get(u"Gone", kGuid), std::nullopt);
    EXPECT_EQ(get(u"Keep", kGuid), (Value{0x07, pattern(40, 2)}));
    EXPECT_EQ(get(u"Other", kGuid), (Value{0x07, pattern(8, 3)}));
  }
}

}  // namespace

namespace {

// Every variable an enumeration lists, with its GUID.
std::vector<std::pair<std::u16string, EFI_GUID>> listed() {
  std::vector<std::pair<std::u16string, EFI_GUID>> out;
  std::vector<CHAR16> buf(512, 0);
  EFI_GUID g{};
  for (;;) {
    UINTN size = buf.size() * 2;
    EFI_STATUS st = GetNextVariableName(&size, buf.data(), &g);
    if (st != EFI_SUCCESS) break;
    out.push_back({std::u16string(reinterpret_cast<char16_t *>(buf.data())), g});
  }
  return out;
}

// Writes of a bulk rewrite into the spare: 2 the records, 3 the GUID table,
// 4 the old copy's state byte, 5 the new copy's.
TEST(RewriteFailure, FailedBulkProgramLeavesOnlyTheOldVariables) {
  for (int nth : {2, 3, 4, 5}) {
    SCOPED_TRACE("replay: fail Write call #" + std::to_string(nth) + " of the rewrite");
    StoreFixture f(StoreOptions{.nv_size = 16 * 1024, .two_copies = true});
    const EFI_GUID other = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
    ASSERT_EQ(set(u"Keep", kGuid, 0x07, pattern(40, 2)), EFI_SUCCESS);
    ASSERT_EQ(set(u"Second", other, 0x07, pattern(40, 3)), EFI_SUCCESS);
    int n = 0;
    churn_until_full(f, &n);
    auto before = listed();
    f.dev().fail_call(Op::Write, uint64_t(nth));
    (void)set(u"Churn", kGuid, 0x07, pattern(1500, 0xEE));
    f.dev().clear_faults();
    auto after = listed();
    for (auto &[name, g] : after) {
      bool known = false;
      for (auto &[n2, g2] : before) known |= n2 == name && std::memcmp(&g, &g2, sizeof g) == 0;
      EXPECT_TRUE(known) << "unexpected variable listed after the failed rewrite";
    }
    EXPECT_EQ(get(u"Keep", kGuid), (Value{0x07, pattern(40, 2)}));
    EXPECT_EQ(get(u"Second", other), (Value{0x07, pattern(40, 3)}));
    ASSERT_EQ(f.reboot(), EFI_SUCCESS);
    EXPECT_EQ(listed().size(), before.size());
    EXPECT_EQ(get(u"Keep", kGuid), (Value{0x07, pattern(40, 2)}));
    EXPECT_EQ(get(u"Second", other), (Value{0x07, pattern(40, 3)}));
  }
}

}  // namespace

namespace {

// A rewrite into the spare fails at its commit (marking the old copy
// deleted), and reading the old copy back fails as well, `reads` times. The
// image held the new store, whose values are on no copy that a start would
// load: it may serve the old values once it has read them again, or nothing,
// but never the new ones; and it takes no write until it agrees with flash.
TEST(RewriteFailure, ReadBackFailureAfterAFailedCommitServesNothingUnstored) {
  const EFI_GUID fresh = {0x51, 0x52, 0x53, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (uint64_t reads : {1, 2, 40}) {
    SCOPED_TRACE("replay: commit fails, then " + std::to_string(reads) + " reads fail");
    StoreFixture f(StoreOptions{.nv_size = 16 * 1024, .two_copies = true});
    ASSERT_EQ(set(u"Keep", kGuid, 0x07, pattern(40, 2)), EFI_SUCCESS);
    // The compacted copy the rewrite starts from, with a value only it holds.
    StoreDescriptor copy{};
    ASSERT_EQ(store_compact(f.nv(), nullptr, nullptr, &copy, nullptr), EFI_SUCCESS);
    const Bytes v = pattern(24, 9);
    ASSERT_EQ(record_append_head(u"Fresh", &fresh, 0x07, v.size(), v.data(), &copy, nullptr, nullptr, nullptr, 0),
              EFI_SUCCESS);
    // Writes of the rewrite: 1 header, 2 records, 3 GUID table, 4 old copy deleted.
    f.dev().fail_call(Op::Write, 4);
    f.dev().fail_call(Op::Read, 1, EFI_DEVICE_ERROR, reads);
    EXPECT_EQ(store_rewrite(f.nv(), &copy), EFI_DEVICE_ERROR);
    scratch_put(copy.base);
    EXPECT_EQ(get(u"Fresh", fresh), std::nullopt) << "a value on neither copy is served";
    std::optional<Value> keep = get(u"Keep", kGuid);
    if (reads == 1)
      EXPECT_EQ(keep, (Value{0x07, pattern(40, 2)})) << "a second read brings the old copy back";
    else
      EXPECT_TRUE(keep == std::nullopt || keep == (Value{0x07, pattern(40, 2)}));
    if (reads > 2) EXPECT_TRUE(EFI_ERROR(set(u"Other", kGuid, 0x07, pattern(8, 3))));
    f.dev().clear_faults();
    // Once the flash reads again, image and flash agree and writes go on.
    EXPECT_EQ(set(u"Other", kGuid, 0x07, pattern(8, 3)), EFI_SUCCESS);
    EXPECT_EQ(get(u"Keep", kGuid), (Value{0x07, pattern(40, 2)}));
    EXPECT_EQ(get(u"Fresh", fresh), std::nullopt);
    ASSERT_EQ(f.reboot(), EFI_SUCCESS);
    EXPECT_EQ(get(u"Keep", kGuid), (Value{0x07, pattern(40, 2)}));
    EXPECT_EQ(get(u"Other", kGuid), (Value{0x07, pattern(8, 3)}));
    EXPECT_EQ(get(u"Fresh", fresh), std::nullopt);
  }
}

}  // namespace

namespace {

// One flash copy: the compaction of a full store marks the copy, and then its
// erase is refused. Nothing was erased, so nothing may be lost, neither in
// this boot nor at the next one.
TEST(RewriteFailure, SingleCopyWhoseEraseIsRefusedLosesNothing) {
  StoreFixture f(StoreOptions{.nv_size = 16 * 1024, .two_copies = false});
  ASSERT_EQ(set(u"Keep", kGuid, 0x07, pattern(40, 2)), EFI_SUCCESS);
  int n = 0;
  churn_until_full(f, &n);
  Bytes last = pattern(1000, uint8_t(n - 1));
  f.dev().fail_call(Op::Erase, 1);
  EXPECT_EQ(set(u"Churn", kGuid, 0x07, pattern(1500, 0xEE)), EFI_DEVICE_ERROR);
  f.dev().clear_faults();
  EXPECT_EQ(get(u"Keep", kGuid), (Value{0x07, pattern(40, 2)}));
  EXPECT_EQ(get(u"Churn", kGuid), (Value{0x07, last}));
  ASSERT_EQ(f.reboot(), EFI_SUCCESS) << "the store is loaded, not created afresh";
  EXPECT_EQ(get(u"Keep", kGuid), (Value{0x07, pattern(40, 2)}));
  EXPECT_EQ(get(u"Churn", kGuid), (Value{0x07, last}));
  // The write goes through once the erase does, and the copy is in use again.
  EXPECT_EQ(set(u"Churn", kGuid, 0x07, pattern(1500, 0xEE)), EFI_SUCCESS);
  ASSERT_EQ(f.reboot(), EFI_SUCCESS);
  EXPECT_EQ(get(u"Keep", kGuid), (Value{0x07, pattern(40, 2)}));
  EXPECT_EQ(get(u"Churn", kGuid), (Value{0x07, pattern(1500, 0xEE)}));
  EXPECT_EQ(f.rig().copy_state_byte(0), 0xF0);
}

}  // namespace
