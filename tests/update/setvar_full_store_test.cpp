// Full stores: compaction makes room, a value that cannot fit changes
// nothing, a damaged tail is compacted away, and the reduced second attempt.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "lookup/next_name.h"
#include "update/update.h"
#include "nv_state.h"
#include "nvar.h"
#include "support/flash_fixture.h"
#include "support/image_builder.h"
#include "support/store_fixture.h"
#include "update/preserved.h"
#include "update/setvar_util.h"

using namespace setvar_test;
using nvtest::StoreFixture;
using nvtest::StoreOptions;
using Op = nvhost::FlashDevice::Op;

namespace {

const EFI_GUID kGuid = nvt::kVendor;

struct Geometry {
  const char *label;
  bool volatile_store;
  bool two_copies;
};
void PrintTo(const Geometry &g, std::ostream *os) { *os << g.label; }

class FullStore : public ::testing::TestWithParam<Geometry> {
 protected:
  FullStore() : f(StoreOptions{.nv_size = 16 * 1024, .two_copies = GetParam().two_copies,
                               .volatile_size = 16 * 1024}) {}
  uint32_t attrs() const { return GetParam().volatile_store ? 0x06 : 0x07; }
  StoreDescriptor *store() { return GetParam().volatile_store ? f.vol() : f.nv(); }
  uint64_t room() { return setvar_test::room(store()); }
  void check_survives_restart(const char16_t *name, const Bytes &want) {
    if (GetParam().volatile_store) return;
    ASSERT_EQ(f.reboot(), EFI_SUCCESS);
    EXPECT_EQ(get(name, kGuid), (Value{attrs(), want}));
  }
  StoreFixture f;
};

TEST_P(FullStore, CompactionMakesRoom) {
  ASSERT_EQ(set(u"Keep", kGuid, attrs(), pattern(300, 1)), EFI_SUCCESS);
  // Superseded values fill the store until the next one does not fit.
  int n = 0;
  while (room() > 1200) ASSERT_EQ(set(u"Churn", kGuid, attrs(), pattern(1000, uint8_t(n++))), EFI_SUCCESS);
  uint8_t *free_before = store()->free_ptr;
  EXPECT_EQ(set(u"Churn", kGuid, attrs(), pattern(1500, 0xEE)), EFI_SUCCESS);
  EXPECT_LT(store()->free_ptr, free_before) << "the store was rebuilt";
  EXPECT_EQ(get(u"Churn", kGuid), (Value{attrs(), pattern(1500, 0xEE)}));
  EXPECT_EQ(get(u"Keep", kGuid), (Value{attrs(), pattern(300, 1)}));
  check_survives_restart(u"Churn", pattern(1500, 0xEE));
  EXPECT_EQ(get(u"Keep", kGuid), (Value{attrs(), pattern(300, 1)}));
}

TEST_P(FullStore, ValueThatCannotFitChangesNothing) {
  int n = 0;
  while (room() > 1200) {
    std::u16string name = u"Live" + std::u16string(1, char16_t(u'A' + n));
    ASSERT_EQ(set(name.c_str(), kGuid, attrs(), pattern(1100, uint8_t(n++))), EFI_SUCCESS);
  }
  ASSERT_EQ(set(u"LiveA", kGuid, attrs(), pattern(1100, 0x55)), EFI_SUCCESS);  // some garbage to reclaim
  auto before = f.snapshot();
  EXPECT_EQ(set(u"Huge", kGuid, attrs(), pattern(4000, 9)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(set(u"LiveB", kGuid, attrs(), pattern(4000, 9)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(set(u"LiveB", kGuid, attrs() | EFI_VARIABLE_APPEND_WRITE, pattern(3000, 9)), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(f.snapshot() == before);
  EXPECT_EQ(get(u"LiveB", kGuid), (Value{attrs(), pattern(1100, 1)}));
  check_survives_restart(u"LiveA", pattern(1100, 0x55));
}

// Bytes at the free pointer that are not erased (a write cut short): the next
// write compacts the store first.
TEST_P(FullStore, TornTailIsCompactedAway) {
  ASSERT_EQ(set(u"Before", kGuid, attrs(), pattern(64, 1)), EFI_SUCCESS);
  StoreDescriptor *s = store();
  const uint8_t torn[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x7F, 0xFF, 0xFF, 0xFF, 0xC7};
  ASSERT_TRUE(s->flash->enable_write(s->flash, s->free_ptr, sizeof torn));
  ASSERT_TRUE(s->flash->program_range(s->flash, s->free_ptr, sizeof torn, torn));
  s->flash->disable_write(s->flash, s->free_ptr, sizeof torn);
  if (!GetParam().volatile_store) {
    ASSERT_EQ(f.reboot(), EFI_SUCCESS);
    s = store();
    ASSERT_EQ(s->free_ptr[4], 0x40) << "the torn bytes are still at the free pointer after a restart";
  }
  uint8_t *torn_at = s->free_ptr;
  EXPECT_EQ(set(u"After", kGuid, attrs(), pattern(32, 2)), EFI_SUCCESS);
  EXPECT_NE(torn_at[4], 0x40) << "the torn record is gone";
  EXPECT_EQ(get(u"Before", kGuid), (Value{attrs(), pattern(64, 1)}));
  EXPECT_EQ(get(u"After", kGuid), (Value{attrs(), pattern(32, 2)}));
  check_survives_restart(u"After", pattern(32, 2));
}

INSTANTIATE_TEST_SUITE_P(Stores, FullStore,
                         ::testing::Values(Geometry{"VolatileStore", true, true}, Geometry{"NvTwoCopies", false, true},
                                           Geometry{"NvOneCopy", false, false}),
                         [](const auto &info) { return std::string(info.param.label); });

// The reduced second compaction: only preserved, vendor and defaults-backed
// variables are kept to make room for a value that grew a little.
class ReducedCompaction : public ::testing::Test {
 protected:
  const EFI_GUID kNotReduced = PRESERVED_NOT_REDUCED_GUID;
  const EFI_GUID kVendor = PLATFORM_VENDOR_GUID;

  void SetUp() override {
    nvt::StoreImage d(0x100);
    d.head({.name = u"Backed", .guid = kGuid, .runtime = true, .data = pattern(8, 0x30)});
    ASSERT_EQ(set(u"StdDefaults", DEFAULTS_VARIABLE_GUID, 0x03, d.bytes()), EFI_SUCCESS);
    f.rebuild_list();
    ASSERT_EQ(set(u"Backed", kGuid, 0x07, pattern(8, 0x31)), EFI_SUCCESS);
    ASSERT_EQ(set(u"ConIn", EFI_GLOBAL_VARIABLE_GUID, 0x07, pattern(30, 2)), EFI_SUCCESS);
    ASSERT_EQ(set(u"VendorVar", kVendor, 0x07, pattern(30, 3)), EFI_SUCCESS);
    ASSERT_EQ(set(u"NotReduced", kNotReduced, 0x07, pattern(30, 4)), EFI_SUCCESS);
  }

  // Fills the store with plain variables until fewer than `slack` bytes are left.
  void fill(uint64_t slack) {
    int n = 0;
    for (;;) {
      uint64_t room = setvar_test::room(f.nv());
      std::u16string name = u"Filler" + std::u16string(1, char16_t(u'A' + n++));
      uint64_t overhead = 10 + 1 + name.size() + 1;
      if (room < slack + overhead) break;
      uint64_t size = std::min<uint64_t>(1100, room - slack - overhead);
      ASSERT_EQ(set(name.c_str(), kGuid, 0x07, pattern(size, uint8_t(n))), EFI_SUCCESS);
      fillers.push_back(name);
    }
  }

  StoreFixture f{StoreOptions{.nv_size = 16 * 1024, .two_copies = true}};
  std::vector<std::u16string> fillers;
};

TEST_F(ReducedCompaction, LargeGrowthFailsAfterOneAttempt) {
  ASSERT_EQ(set(u"Grow", kGuid, 0x07, pattern(1400, 1)), EFI_SUCCESS);
  fill(50);
  auto before = f.snapshot();
  EXPECT_EQ(set(u"Grow", kGuid, 0x07, pattern(2000, 2)), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(f.snapshot() == before) << "no second, reduced attempt dropped anything";
}

TEST_F(ReducedCompaction, SmallGrowthGetsTheReducedAttempt) {
  ASSERT_EQ(set(u"Grow", kGuid, 0x07, pattern(1900, 1)), EFI_SUCCESS);
  fill(50);
  ASSERT_FALSE(fillers.empty());
  ASSERT_EQ(set(u"Grow", kGuid, 0x07, pattern(2000, 2)), EFI_SUCCESS);
  f.rebuild_list();
  EXPECT_EQ(get(u"Grow", kGuid), (Value{0x07, pattern(2000, 2)}));
  EXPECT_EQ(get(u"ConIn", EFI_GLOBAL_VARIABLE_GUID), (Value{0x07, pattern(30, 2)}));
  EXPECT_EQ(get(u"VendorVar", kVendor), (Value{0x07, pattern(30, 3)}));
  EXPECT_EQ(get(u"Backed", kGuid), (Value{0x07, pattern(8, 0x31)})) << "a defaults store holds it";
  EXPECT_EQ(get(u"NotReduced", kNotReduced), std::nullopt);
  for (const auto &name : fillers) EXPECT_EQ(get(name.c_str(), kGuid), std::nullopt);
  ASSERT_EQ(f.reboot(), EFI_SUCCESS);
  EXPECT_EQ(get(u"Grow", kGuid), (Value{0x07, pattern(2000, 2)}));
  EXPECT_EQ(get(u"Backed", kGuid), (Value{0x07, pattern(8, 0x31)}));
}

// The reduced attempt also keeps "BootOrder" and the boot options it names:
// without them the machine loses its boot entries. An option that
// "BootOrder" does not name is not kept.
TEST_F(ReducedCompaction, ReducedAttemptKeepsBootOrderAndTheOptionsItNames) {
  const Bytes order = {0x01, 0x00, 0x0A, 0x00};  // Boot0001, Boot000A
  ASSERT_EQ(set(u"BootOrder", EFI_GLOBAL_VARIABLE_GUID, 0x07, order), EFI_SUCCESS);
  for (const char16_t *option : {u"Boot0001", u"Boot000A", u"Boot0002"})
    ASSERT_EQ(set(option, EFI_GLOBAL_VARIABLE_GUID, 0x07, pattern(40, uint8_t(option[7]))), EFI_SUCCESS);
  ASSERT_EQ(set(u"Grow", kGuid, 0x07, pattern(1900, 1)), EFI_SUCCESS);
  fill(50);
  ASSERT_EQ(set(u"Grow", kGuid, 0x07, pattern(2000, 2)), EFI_SUCCESS);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "after the write" : "after a restart");
    EXPECT_EQ(get(u"BootOrder", EFI_GLOBAL_VARIABLE_GUID), (Value{0x07, order}));
    EXPECT_EQ(get(u"Boot0001", EFI_GLOBAL_VARIABLE_GUID), (Value{0x07, pattern(40, uint8_t(u'1'))}));
    EXPECT_EQ(get(u"Boot000A", EFI_GLOBAL_VARIABLE_GUID), (Value{0x07, pattern(40, uint8_t(u'A'))}));
    EXPECT_EQ(get(u"Boot0002", EFI_GLOBAL_VARIABLE_GUID), std::nullopt);
    EXPECT_EQ(get(u"Grow", kGuid), (Value{0x07, pattern(2000, 2)}));
    ASSERT_EQ(f.reboot(), EFI_SUCCESS);
  }
}

// When the write that needs the reduced attempt is "BootOrder" itself, the
// options its new value names are kept too.
TEST_F(ReducedCompaction, NewBootOrderKeepsTheOptionsItNames) {
  ASSERT_EQ(set(u"BootOrder", EFI_GLOBAL_VARIABLE_GUID, 0x07, {0x01, 0x00}), EFI_SUCCESS);
  for (const char16_t *option : {u"Boot0001", u"Boot0002", u"Boot0003"})
    ASSERT_EQ(set(option, EFI_GLOBAL_VARIABLE_GUID, 0x07, pattern(40, uint8_t(option[7]))), EFI_SUCCESS);
  fill(50);
  Bytes order = {0x02, 0x00};  // Boot0002 first, then options that do not exist
  for (uint16_t n = 0x100; order.size() < 300; ++n) order.insert(order.end(), {uint8_t(n), uint8_t(n >> 8)});
  ASSERT_EQ(set(u"BootOrder", EFI_GLOBAL_VARIABLE_GUID, 0x07, order), EFI_SUCCESS);
  ASSERT_FALSE(fillers.empty());
  EXPECT_EQ(get(fillers.front().c_str(), kGuid), std::nullopt) << "the reduced attempt ran";
  EXPECT_EQ(get(u"BootOrder", EFI_GLOBAL_VARIABLE_GUID), (Value{0x07, order}));
  EXPECT_EQ(get(u"Boot0001", EFI_GLOBAL_VARIABLE_GUID), (Value{0x07, pattern(40, uint8_t(u'1'))}));
  EXPECT_EQ(get(u"Boot0002", EFI_GLOBAL_VARIABLE_GUID), (Value{0x07, pattern(40, uint8_t(u'2'))}));
  EXPECT_EQ(get(u"Boot0003", EFI_GLOBAL_VARIABLE_GUID), std::nullopt);
}

// A value in a variable of the preserved list always gets the second attempt.
TEST_F(ReducedCompaction, PreservedVariableGetsTheReducedAttemptWhateverItsGrowth) {
  ASSERT_EQ(set(u"ConOut", EFI_GLOBAL_VARIABLE_GUID, 0x07, pattern(1400, 1)), EFI_SUCCESS);
  fill(50);
  ASSERT_EQ(set(u"ConOut", EFI_GLOBAL_VARIABLE_GUID, 0x07, pattern(2000, 2)), EFI_SUCCESS);
  EXPECT_EQ(get(u"ConOut", EFI_GLOBAL_VARIABLE_GUID), (Value{0x07, pattern(2000, 2)}));
}

// The spare copy as a rewrite leaves it before its erase ahead of need has
// begun: a deleted copy that still holds records, so that the next rewrite
// has to erase it.
void leave_old_generation_in_spare(StoreFixture &f) {
  std::vector<uint8_t> img = nvtest::make_region(f.nv()->size, {.state = 0xE0});
  nvtest::fill_records(img, 9, 6000);
  f.dev().poke(g_nv.flash.spare_copy, img.data(), img.size());
}

// A rewrite that fails in flash leaves the old store in flash: a restart
// finds every old value, and the next write succeeds.
TEST(CompactionFailure, FlashErrorDuringRewriteKeepsTheOldStore) {
  StoreFixture f(StoreOptions{.nv_size = 16 * 1024, .two_copies = true});
  ASSERT_EQ(set(u"Keep", kGuid, 0x07, pattern(100, 1)), EFI_SUCCESS);
  int n = 0;
  StoreDescriptor *nv = f.nv();
  while (room(nv) > 1200)
    ASSERT_EQ(set(u"Churn", kGuid, 0x07, pattern(1000, uint8_t(n++))), EFI_SUCCESS);
  Bytes churn = pattern(1000, uint8_t(n - 1));
  leave_old_generation_in_spare(f);
  f.dev().fail_call(Op::Erase, 1);
  EXPECT_EQ(set(u"Churn", kGuid, 0x07, pattern(1500, 0xEE)), EFI_DEVICE_ERROR);
  f.dev().clear_faults();
  ASSERT_EQ(f.reboot(), EFI_SUCCESS);
  EXPECT_EQ(get(u"Churn", kGuid), (Value{0x07, churn}));
  EXPECT_EQ(get(u"Keep", kGuid), (Value{0x07, pattern(100, 1)}));
  EXPECT_EQ(set(u"Churn", kGuid, 0x07, pattern(1500, 0xEE)), EFI_SUCCESS);
  EXPECT_EQ(get(u"Churn", kGuid), (Value{0x07, pattern(1500, 0xEE)}));
}

}  // namespace

namespace {

// Every variable of the store list by name and GUID, as GetNextVariableName
// and GetVariable show them.
std::map<std::pair<std::u16string, std::string>, Bytes> all_variables() {
  std::map<std::pair<std::u16string, std::string>, Bytes> out;
  std::vector<CHAR16> name(2048, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    if (GetNextVariableName(&size, name.data(), &guid) != EFI_SUCCESS) break;
    auto v = get(reinterpret_cast<const char16_t *>(name.data()), guid);
    out[{std::u16string(name.data()), nvt::guid_str(guid)}] = v ? v->data : Bytes{};
  }
  return out;
}

// A compaction whose rewrite of the spare copy fails at any step reports
// EFI_DEVICE_ERROR and leaves every variable as it was, in the session and
// after a restart: the half-built copy in the image is not taken for the
// store (its GUID table may be missing, which would rename every variable).
TEST(CompactionFailure, FailedRewriteStepLeavesEveryVariableAsItWas) {
  const struct {
    const char *what;
    Op op;
    uint64_t nth;
  } cases[] = {
      {"erase of the spare copy", Op::Erase, 1},
      {"record area", Op::Write, 2},
      {"GUID table", Op::Write, 3},
      {"old copy marked deleted", Op::Write, 4},
      {"new copy marked complete", Op::Write, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StoreFixture f(StoreOptions{.nv_size = 16 * 1024, .two_copies = true});
    ASSERT_EQ(set(u"Keep", kGuid, 0x07, pattern(100, 1)), EFI_SUCCESS);
    ASSERT_EQ(set(u"Other", nvt::kVendor2, 0x07, pattern(50, 3)), EFI_SUCCESS);
    int n = 0;
    StoreDescriptor *nv = f.nv();
    while (room(nv) > 1200)
      ASSERT_EQ(set(u"Churn", kGuid, 0x07, pattern(1000, uint8_t(n++))), EFI_SUCCESS);
    const auto before = all_variables();
    leave_old_generation_in_spare(f);
    f.dev().fail_call(c.op, c.nth);
    EXPECT_EQ(set(u"New", nvt::guid_n(7), 0x07, pattern(1500, 0xEE)), EFI_DEVICE_ERROR);
    f.dev().clear_faults();
    EXPECT_EQ(all_variables(), before);
    ASSERT_EQ(f.reboot(), EFI_SUCCESS);
    EXPECT_EQ(all_variables(), before);
    EXPECT_EQ(set(u"New", nvt::guid_n(7), 0x07, pattern(1500, 0xEE)), EFI_SUCCESS);
    EXPECT_EQ(get(u"Keep", kGuid), (Value{0x07, pattern(100, 1)}));
  }
}

// An update whose link to the chain failed leaves a valid record the chain
// does not reach, at the free pointer: the write is retried at once through
// a compaction.
TEST(CompactionFailure, FailedLinkIsRetriedThroughCompaction) {
  StoreFixture f(StoreOptions{.nv_size = 16 * 1024, .two_copies = true});
  ASSERT_EQ(set(u"Var", kGuid, 0x07, pattern(40, 1)), EFI_SUCCESS);
  ASSERT_EQ(set(u"Other", kGuid, 0x07, pattern(10, 2)), EFI_SUCCESS);
  f.dev().fail_call(Op::Write, 3);  // record, signature, then the link
  EXPECT_EQ(set(u"Var", kGuid, 0x07, pattern(40, 3)), EFI_SUCCESS);
  f.dev().clear_faults();
  EXPECT_EQ(get(u"Var", kGuid), (Value{0x07, pattern(40, 3)}));
  ASSERT_EQ(f.reboot(), EFI_SUCCESS);
  EXPECT_EQ(get(u"Var", kGuid), (Value{0x07, pattern(40, 3)}));
  EXPECT_EQ(get(u"Other", kGuid), (Value{0x07, pattern(10, 2)}));
}

}  // namespace

namespace {

// A new value must still fit as one head record: that is the form every
// compaction gives it. A value that only fits as an update record (no name,
// no GUID byte) would leave a store that no compaction can rebuild.
TEST(RecordLimit, UpdateThatCouldNeverBeCompactedIsRefused) {
  // A UCS-2 name of 299 characters plus NUL: 600 bytes in the head record.
  std::u16string name(299, u'\u0101');
  constexpr uint64_t kHeadFixed = 10 + 16 + 600 + 4;  // header, full GUID, name, extended header
  const uint64_t largest = NVAR_MAX_SIZE - kHeadFixed;
  const struct {
    const char *what;
    uint32_t attrs;
    uint64_t size;
    EFI_STATUS expect;
  } cases[] = {
      {"largest value a head record holds", 0x07, largest, EFI_SUCCESS},
      {"one byte more", 0x07, largest + 1, EFI_OUT_OF_RESOURCES},
      {"an append that takes the value one byte past it", 0x47, largest + 1 - 100, EFI_OUT_OF_RESOURCES},
      {"an append that reaches it exactly", 0x47, largest - 100, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StoreFixture f(StoreOptions{.nv_size = 256 * 1024, .two_copies = true});
    ASSERT_EQ(set(name.c_str(), kGuid, 0x07, pattern(100, 1)), EFI_SUCCESS);
    const auto before = f.snapshot();
    Bytes value = pattern(c.size, 2);
    ASSERT_EQ(set(name.c_str(), kGuid, c.attrs, value), c.expect);
    if (c.expect != EFI_SUCCESS) {
      EXPECT_TRUE(f.snapshot() == before) << "nothing is written";
      EXPECT_EQ(get(name.c_str(), kGuid), (Value{0x07, pattern(100, 1)}));
    } else if (c.attrs & EFI_VARIABLE_APPEND_WRITE) {
      Bytes whole = pattern(100, 1);
      whole.insert(whole.end(), value.begin(), value.end());
      EXPECT_EQ(get(name.c_str(), kGuid), (Value{0x07, whole}));
    }
    // Whatever was taken, the store can still be compacted and written.
    UINT64 max_storage = 0, remaining = 0, max_var = 0;
    EXPECT_EQ(QueryVariableInfo(0x07, &max_storage, &remaining, &max_var), EFI_SUCCESS);
    EXPECT_EQ(set(u"After", kGuid, 0x07, pattern(20, 3)), EFI_SUCCESS);
  }
}

}  // namespace
