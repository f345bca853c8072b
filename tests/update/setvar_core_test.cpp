// The SetVariable core: where a write goes, deletes, defaults, runtime rules.
#include <gtest/gtest.h>

#include "nv_state.h"
#include "nvar.h"
#include "record/record.h"
#include "support/image_builder.h"
#include "support/store_fixture.h"
#include "update/setvar_util.h"
#include "update/writer.h"

using namespace setvar_test;
using nvtest::StoreFixture;
using nvtest::StoreOptions;

namespace {

// The tests drive set() and get() on a store built for each test and judge a call by its status,
// by the value read back and often by the whole image in f.snapshot(). A refused or needless write
// must leave that image equal, so a snapshot is taken before a group of such calls and compared
// after it. f.reboot() separates what reached flash from what lived only in memory. The Defaults
// fixture adds a defaults store behind the NV store.
const EFI_GUID kGuid = nvt::kVendor;
const EFI_GUID kOther = nvt::kVendor2;

TEST(SetVariableCore, WritesUpdatesAndDeletesSurviveARestart) {
  StoreFixture f;
  ASSERT_EQ(set(u"Alpha", kGuid, 0x07, pattern(40, 1)), EFI_SUCCESS);
  ASSERT_EQ(set(u"Beta", kOther, 0x03, pattern(3, 2)), EFI_SUCCESS);
  ASSERT_EQ(set(u"Alpha", kGuid, 0x07, pattern(12, 3)), EFI_SUCCESS);
  // 0x47 is 0x07 plus the append bit 0x40. The 5 bytes go behind the 12 of the second write, 17 in
  // all; nothing of the first 40 remains, and the append bit is not stored.
  ASSERT_EQ(set(u"Alpha", kGuid, 0x47, pattern(5, 4)), EFI_SUCCESS);
  ASSERT_EQ(set(u"Temp", kGuid, 0x06, pattern(9, 5)), EFI_SUCCESS);
  ASSERT_EQ(set(u"Beta", kOther, 0x00, {}), EFI_SUCCESS);

  Bytes alpha = pattern(12, 3);
  Bytes tail = pattern(5, 4);
  alpha.insert(alpha.end(), tail.begin(), tail.end());
  EXPECT_EQ(get(u"Alpha", kGuid), (Value{0x07, alpha}));
  EXPECT_EQ(get(u"Beta", kOther), std::nullopt);
  EXPECT_EQ(get(u"Temp", kGuid), (Value{0x06, pattern(9, 5)}));

  ASSERT_EQ(f.reboot(), EFI_SUCCESS);
  EXPECT_EQ(get(u"Alpha", kGuid), (Value{0x07, alpha}));
  EXPECT_EQ(get(u"Beta", kOther), std::nullopt);
  EXPECT_EQ(get(u"Temp", kGuid), std::nullopt) << "volatile variables do not survive a restart";
}

TEST(SetVariableCore, IdenticalValueProgramsNothing) {
  StoreFixture f;
  ASSERT_EQ(set(u"Same", kGuid, 0x07, pattern(30, 1)), EFI_SUCCESS);
  auto before = f.snapshot();
  // Reset after the first write, so that program_calls counts only the repeated one. The snapshot
  // alone would not notice the same bytes being programmed again.
  f.dev().reset_counters();
  EXPECT_EQ(set(u"Same", kGuid, 0x07, pattern(30, 1)), EFI_SUCCESS);
  EXPECT_EQ(f.dev().counters().program_calls, 0u);
  EXPECT_TRUE(f.snapshot() == before);
}

TEST(SetVariableCore, DeleteProgramsOnlyTheFlagsByte) {
  StoreFixture f;
  ASSERT_EQ(set(u"Gone", kGuid, 0x07, pattern(30, 1)), EFI_SUCCESS);
  auto before = f.snapshot();
  ASSERT_EQ(set(u"Gone", kGuid, 0x00, {}), EFI_SUCCESS);
  auto after = f.snapshot();
  // One differing byte means the name and data of the deleted record stay in flash; only its mark
  // changes.
  size_t diffs = 0;
  for (size_t i = 0; i < before.flash.size(); i++) diffs += before.flash[i] != after.flash[i];
  EXPECT_EQ(diffs, 1u);
  EXPECT_EQ(set(u"Gone", kGuid, 0x00, {}), EFI_NOT_FOUND);
  // Attributes with boot-service access but no data also delete.
  ASSERT_EQ(set(u"Gone", kGuid, 0x07, pattern(3, 1)), EFI_SUCCESS);
  EXPECT_EQ(set(u"Gone", kGuid, 0x07, {}), EFI_SUCCESS);
  EXPECT_EQ(get(u"Gone", kGuid), std::nullopt);
}

TEST(SetVariableCore, AVariableCannotMoveBetweenStoresOrChangeAttributes) {
  StoreFixture f;
  ASSERT_EQ(set(u"NvVar", kGuid, 0x07, pattern(8, 1)), EFI_SUCCESS);
  ASSERT_EQ(set(u"VolVar", kGuid, 0x02, pattern(8, 2)), EFI_SUCCESS);
  auto before = f.snapshot();
  // NvVar is stored with 0x07 and VolVar with 0x02. Against 0x07, 0x06 loses only the NV bit, 0x03
  // only the runtime bit 0x04, and 0x02 loses both.
  struct Case {
    const char16_t *name;
    uint32_t attrs;
  } cases[] = {
      {u"NvVar", 0x02},   // the NV variable written as volatile
      {u"NvVar", 0x06},
      {u"VolVar", 0x03},  // the volatile variable written as NV
      {u"NvVar", 0x03},   // runtime access dropped
      {u"VolVar", 0x06},  // runtime access added
      {u"NvVar", 0x0F},   // hardware error record added (other GUID: refused by the pre-check)
  };
  for (const Case &c : cases) {
    // Six characters stay in bounds for both names: VolVar has six, NvVar five and its NUL.
    EXPECT_EQ(set(c.name, kGuid, c.attrs, pattern(8, 9)), EFI_INVALID_PARAMETER)
        << std::string(c.name, c.name + 6) << " attrs " << c.attrs;
  }
  EXPECT_TRUE(f.snapshot() == before);
  EXPECT_EQ(get(u"NvVar", kGuid), (Value{0x07, pattern(8, 1)}));
  EXPECT_EQ(get(u"VolVar", kGuid), (Value{0x02, pattern(8, 2)}));
}

// A store whose tail is not ready for appending: attribute changes are still
// refused, not slipped in through the compaction.
TEST(SetVariableCore, AttributeChangeRefusedAlsoWhenTheStoreNeedsCompaction) {
  StoreFixture f;
  ASSERT_EQ(set(u"NvVar", kGuid, 0x07, pattern(8, 1)), EFI_SUCCESS);
  StoreDescriptor *nv = f.nv();
  uint8_t junk[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  // Programs the bytes straight through the flash interface, with no record made for them, so the
  // next append would land on flash that is not erased.
  ASSERT_TRUE(nv->flash->enable_write(nv->flash, nv->free_ptr, 6));
  ASSERT_TRUE(nv->flash->program_range(nv->flash, nv->free_ptr, 6, junk));
  nv->flash->disable_write(nv->flash, nv->free_ptr, 6);
  auto before = f.snapshot();
  EXPECT_EQ(set(u"NvVar", kGuid, 0x03, pattern(8, 9)), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(f.snapshot() == before);
  // The same data with the stored attributes goes through, which shows that the refusal above came
  // from the attributes and not from the damaged tail.
  EXPECT_EQ(set(u"NvVar", kGuid, 0x07, pattern(8, 9)), EFI_SUCCESS);
  EXPECT_EQ(get(u"NvVar", kGuid), (Value{0x07, pattern(8, 9)}));
}

// StdDefaults is an NV variable whose value is itself a store image. DefOnly exists only in that
// image, while Shared is also in NV with another value, so the pattern seed tells which copy
// answered: 0x50 is the default, 0x60 the NV one.
class Defaults : public ::testing::Test {
 protected:
  void SetUp() override {
    nvt::StoreImage d(0x400);
    d.head({.name = u"DefOnly", .guid = kGuid, .runtime = true, .data = pattern(16, 0x40)});
    d.head({.name = u"Shared", .guid = kGuid, .runtime = true, .data = pattern(4, 0x50)});
    ASSERT_EQ(set(u"StdDefaults", DEFAULTS_VARIABLE_GUID, 0x03, d.bytes()), EFI_SUCCESS);
    ASSERT_EQ(set(u"Shared", kGuid, 0x07, pattern(4, 0x60)), EFI_SUCCESS);
    f.rebuild_list();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // defaults store in the list.
    ASSERT_EQ(g_nv.list.count, 3u);
  }
  // Constructed with the fixture object, before SetUp runs, so the set() calls there already have
  // a store to write to.
  StoreFixture f;
};

TEST_F(Defaults, VariableOnlyInDefaults) {
  EXPECT_EQ(get(u"DefOnly", kGuid), (Value{0x07, pattern(16, 0x40)}));
  auto before = f.snapshot();
  EXPECT_EQ(set(u"DefOnly", kGuid, 0x00, {}), EFI_NOT_FOUND) << "defaults stores are never written";
  // Writing exactly what the defaults already show succeeds without creating an NV copy.
  EXPECT_EQ(set(u"DefOnly", kGuid, 0x07, pattern(16, 0x40)), EFI_SUCCESS);
  EXPECT_TRUE(f.snapshot() == before) << "the defaults value itself is not written";
  // The attribute rule also holds against a defaults copy: it shows as 0x07, and both 0x02 and
  // 0x06 lack the NV bit.
  EXPECT_EQ(set(u"DefOnly", kGuid, 0x02, pattern(4, 1)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(set(u"DefOnly", kGuid, 0x06, pattern(4, 1)), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(f.snapshot() == before);

  // A different value creates an NV copy. That gives the delete below something to remove, where
  // the same delete was EFI_NOT_FOUND before.
  ASSERT_EQ(set(u"DefOnly", kGuid, 0x07, pattern(5, 1)), EFI_SUCCESS);
  EXPECT_EQ(get(u"DefOnly", kGuid), (Value{0x07, pattern(5, 1)})) << "the NV copy comes ahead of the defaults";
  ASSERT_EQ(set(u"DefOnly", kGuid, 0x00, {}), EFI_SUCCESS);
  EXPECT_EQ(get(u"DefOnly", kGuid), (Value{0x07, pattern(16, 0x40)})) << "the default shows again";
}

TEST_F(Defaults, AppendToADefaultsValueKeepsItInFront) {
  Bytes want = pattern(16, 0x40);
  Bytes more = pattern(3, 0x77);
  want.insert(want.end(), more.begin(), more.end());
  // With no NV copy yet, the append has to start from the 16 default bytes, which gives 16 + 3 =
  // 19.
  ASSERT_EQ(set(u"DefOnly", kGuid, 0x47, more), EFI_SUCCESS);
  EXPECT_EQ(get(u"DefOnly", kGuid), (Value{0x07, want}));
}

TEST_F(Defaults, HoldersAreProtected) {
  auto before = f.snapshot();
  // Deleting a holder and replacing its contents are refused with different statuses, and neither
  // may change the image.
  EXPECT_EQ(set(u"StdDefaults", DEFAULTS_VARIABLE_GUID, 0x00, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(set(u"StdDefaults", DEFAULTS_VARIABLE_GUID, 0x03, pattern(64, 1)), EFI_ACCESS_DENIED)
      << "a new defaults image is not taken unchecked";
  EXPECT_TRUE(f.snapshot() == before);
  // A holder that does not exist yet may be created.
  nvt::StoreImage m(0x200);
  m.head({.name = u"Mfg", .guid = kGuid, .data = {1}});
  EXPECT_EQ(set(u"MfgDefaults", DEFAULTS_VARIABLE_GUID, 0x03, m.bytes()), EFI_SUCCESS);
}

TEST_F(Defaults, WriteCopyIsTheNvCopy) {
  ASSERT_EQ(set(u"Shared", kGuid, 0x07, pattern(4, 0x61)), EFI_SUCCESS);
  EXPECT_EQ(get(u"Shared", kGuid), (Value{0x07, pattern(4, 0x61)}));
  ASSERT_EQ(set(u"Shared", kGuid, 0x00, {}), EFI_SUCCESS);
  EXPECT_EQ(get(u"Shared", kGuid), (Value{0x07, pattern(4, 0x50)}));
  // Not found although get() still returns the default: a delete looks only for a copy it may
  // write.
  EXPECT_EQ(set(u"Shared", kGuid, 0x00, {}), EFI_NOT_FOUND);
}

TEST(SetVariableRuntime, RulesAfterExitBootServices) {
  StoreFixture f;
  ASSERT_EQ(set(u"BsOnly", kGuid, 0x03, pattern(4, 1)), EFI_SUCCESS);
  ASSERT_EQ(set(u"Rt", kGuid, 0x07, pattern(4, 2)), EFI_SUCCESS);
  ASSERT_EQ(set(u"Vol", kGuid, 0x06, pattern(4, 3)), EFI_SUCCESS);
  // The records above had to be stored first, because from here on volatile writes are refused and
  // variables without the runtime bit 0x04 are hidden.
  g_nv.runtime = TRUE;
  auto before = f.snapshot();
  EXPECT_EQ(set(u"BsOnly", kGuid, 0x03, pattern(4, 9)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(set(u"BsOnly", kGuid, 0x07, pattern(4, 9)), EFI_INVALID_PARAMETER) << "the stored copy is hidden";
  EXPECT_EQ(set(u"BsOnly", kGuid, 0x00, {}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(set(u"Vol", kGuid, 0x00, {}), EFI_INVALID_PARAMETER) << "volatile deletes end with boot services";
  EXPECT_EQ(set(u"Vol", kGuid, 0x06, pattern(4, 9)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(set(u"New", kGuid, 0x06, pattern(4, 9)), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(f.snapshot() == before);
  // Rt has both the NV and the runtime bit, so it stays writable.
  EXPECT_EQ(set(u"Rt", kGuid, 0x07, pattern(4, 9)), EFI_SUCCESS);

  g_nv.filter_switch = FALSE;  // trusted SMM code switched the filter off
  EXPECT_EQ(set(u"BsOnly", kGuid, 0x03, pattern(4, 9)), EFI_SUCCESS);
  EXPECT_EQ(set(u"BsNew", kGuid, 0x03, pattern(4, 9)), EFI_SUCCESS);
  EXPECT_EQ(set(u"BsOnly", kGuid, 0x00, {}), EFI_SUCCESS);
  // The rule on volatile variables does not depend on the filter, so this delete is still refused.
  EXPECT_EQ(set(u"Vol", kGuid, 0x00, {}), EFI_INVALID_PARAMETER);
}

TEST(SetVariableAuth, NothingAuthenticatedIsWritten) {
  StoreFixture f;
  // A time-based variable as a producer image could hold it.
  AuthState st{};
  st.bits = 0x21;
  st.stamp = 5;
  Bytes v = pattern(8, 1);
  // set() would refuse this variable, so its record is appended directly to the NV store, with the
  // bits and stamp from st.
  ASSERT_EQ(record_append_head(u"Priv", &kGuid, 0x27, v.size(), v.data(), f.nv(), nullptr, &st, nullptr, 0),
            EFI_SUCCESS);
  // 16 bytes of EFI_TIME, a 24-byte certificate header and 16 bytes of data make 56. dwLength at
  // offset 16 does not count the time, so it is 40 and fits the low byte; offsets 22 and 23 hold
  // the certificate type 0x0EF1, low byte first.
  Bytes descriptor(40 + 16, 0);
  descriptor[16] = 24 + 16;  // dwLength: header and 16 bytes of certificate data
  descriptor[22] = 0xF1;
  descriptor[23] = 0x0E;
  Bytes with_payload = descriptor;
  // One byte behind the descriptor makes this a write; a descriptor alone carries no new value and
  // asks for a delete.
  with_payload.push_back(0xAB);
  auto before = f.snapshot();
  // The row with 19 bytes is one short of the 16 + 4 needed to read dwLength.
  struct Case {
    const char16_t *name;
    uint32_t attrs;
    Bytes data;
    EFI_STATUS want;
  } cases[] = {
      {u"Priv", 0x27, with_payload, EFI_UNSUPPORTED},
      {u"Priv", 0x00, descriptor, EFI_UNSUPPORTED},
      {u"Priv", 0x00, {}, EFI_SECURITY_VIOLATION},
      {u"Priv", 0x07, pattern(4, 2), EFI_SECURITY_VIOLATION},
      {u"Fresh", 0x27, with_payload, EFI_UNSUPPORTED},
      {u"Fresh", 0x17, pattern(600, 1), EFI_UNSUPPORTED},
      {u"Fresh", 0x27, pattern(19, 1), EFI_SECURITY_VIOLATION},  // no room for the descriptor length
  };
  for (const Case &c : cases) {
    // Four characters exist in both names; Fresh shows as Fres.
    EXPECT_EQ(set(c.name, kGuid, c.attrs, c.data), c.want) << std::string(c.name, c.name + 4) << " " << c.attrs;
  }
  // The snapshot was taken after Priv was appended, so equality also covers that record.
  EXPECT_TRUE(f.snapshot() == before);
  EXPECT_EQ(get(u"Priv", kGuid), (Value{0x27, v}));
}

}  // namespace
