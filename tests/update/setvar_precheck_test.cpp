// Bad requests get their status and change nothing in any store or in flash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nv_state.h"
#include "support/image_builder.h"
#include "support/store_fixture.h"
#include "update/setvar_util.h"
#include "update/special.h"

using namespace setvar_test;
using nvtest::StoreFixture;

namespace {

const EFI_GUID kGuid = nvt::kVendor;

// size is passed on as given and is not tied to a buffer, so a request can claim bytes while
// with_data is false and the data pointer null.
struct Request {
  const char *what;
  const char16_t *name;
  const EFI_GUID *guid;
  uint32_t attributes;
  uint64_t size;
  bool with_data;
  EFI_STATUS want;
};

class Precheck : public ::testing::Test {
 protected:
  // The attributes pick the place: 0x07 goes to the NV store and 0x06 to the volatile one. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    // Something in every store, so a stray change would show.
    ASSERT_EQ(set(u"Keep", kGuid, 0x07, pattern(20, 1)), EFI_SUCCESS);
    ASSERT_EQ(set(u"KeepVol", kGuid, 0x06, pattern(20, 2)), EFI_SUCCESS);
    ASSERT_EQ(set(u"BootOrder", EFI_GLOBAL_VARIABLE_GUID, 0x07, pattern(4, 3)), EFI_SUCCESS);
  }

  // Each request goes to the core and then through the dispatch, and both must give the same
  // status. The snapshot is compared after the pair, so a change made by either call fails the
  // case.
  void run(const std::vector<Request> &cases) {
    // Longer than the largest size in the tables, 65536, so a call that did read the data would
    // stay inside the array.
    static const uint8_t data[70000] = {};
    for (const Request &r : cases) {
      auto before = f.snapshot();
      const void *d = r.with_data ? data : nullptr;
      EXPECT_EQ(status_name(variable_set_core(r.name, r.guid, r.attributes, r.size, d)), status_name(r.want))
          << r.what;
      EXPECT_EQ(status_name(variable_set_dispatch(r.name, r.guid, r.attributes, r.size, d)), status_name(r.want))
          << r.what << " (through the dispatch)";
      EXPECT_TRUE(f.snapshot() == before) << r.what << ": the stores changed";
    }
  }

  StoreFixture f;
};

// Named constants are needed because Request holds pointers to GUIDs.
const EFI_GUID kHwErr = HW_ERROR_RECORD_GUID;
const EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;
const EFI_GUID kSecDb = EFI_IMAGE_SECURITY_DATABASE_GUID;

// Most cases aim at "Keep", which exists with 20 bytes, so a write that slipped through would
// alter the snapshot. 0x04 and 0x05 both lack the boot-service bit 0x02. Size 65536 is one more
// than 16 bits can hold and gets EFI_OUT_OF_RESOURCES, not the invalid-parameter status of the
// other cases.
TEST_F(Precheck, ParameterRules) {
  run({
      {"null name", nullptr, &kGuid, 0x07, 4, true, EFI_INVALID_PARAMETER},
      {"empty name", u"", &kGuid, 0x07, 4, true, EFI_INVALID_PARAMETER},
      {"null GUID", u"Keep", nullptr, 0x07, 4, true, EFI_INVALID_PARAMETER},
      {"attribute 0x80", u"Keep", &kGuid, 0x80, 4, true, EFI_INVALID_PARAMETER},
      {"high attribute bit", u"Keep", &kGuid, 0x80000007, 4, true, EFI_INVALID_PARAMETER},
      {"runtime without boot-service access", u"Keep", &kGuid, 0x04, 4, true, EFI_INVALID_PARAMETER},
      {"runtime and NV without boot-service access", u"Keep", &kGuid, 0x05, 4, true, EFI_INVALID_PARAMETER},
      {"data size without data", u"Keep", &kGuid, 0x07, 4, false, EFI_INVALID_PARAMETER},
      {"delete with size but no data", u"Keep", &kGuid, 0x00, 1, false, EFI_INVALID_PARAMETER},
      {"value of 65536 bytes", u"Keep", &kGuid, 0x07, 65536, true, EFI_OUT_OF_RESOURCES},
      {"value of 65536 bytes, new", u"Big", &kGuid, 0x07, 65536, true, EFI_OUT_OF_RESOURCES},
  });
}

// Each case breaks one rule and keeps the rest valid: "dbq" carries the time-based bit in 0x27, so
// its name alone is refused. In 0x46 the append bit 0x40 is set aside and 0x06 remains, which
// BootOrder does not accept.
TEST_F(Precheck, AttributeRulesOfSpecialNamespaces) {
  run({
      {"global name not in the tables", u"MyVar", &kGlobal, 0x07, 4, true, EFI_INVALID_PARAMETER},
      {"BootOrder with 0x06", u"BootOrder", &kGlobal, 0x06, 4, true, EFI_INVALID_PARAMETER},
      {"BootOrder append with 0x46", u"BootOrder", &kGlobal, 0x46, 4, true, EFI_INVALID_PARAMETER},
      {"Boot option, three digits", u"Boot001", &kGlobal, 0x07, 4, true, EFI_INVALID_PARAMETER},
      {"Boot option, not hex", u"Boot00G1", &kGlobal, 0x07, 4, true, EFI_INVALID_PARAMETER},
      {"PK without time-based bit", u"PK", &kGlobal, 0x07, 4, true, EFI_INVALID_PARAMETER},
      {"db without time-based bit", u"db", &kSecDb, 0x07, 4, true, EFI_INVALID_PARAMETER},
      {"unlisted database", u"dbq", &kSecDb, 0x27, 64, true, EFI_INVALID_PARAMETER},
      {"hardware error record, other GUID", u"HwErrRec0001", &kGuid, 0x0F, 4, true, EFI_INVALID_PARAMETER},
      {"hardware error record, three digits", u"HwErrRec001", &kHwErr, 0x0F, 4, true, EFI_INVALID_PARAMETER},
      {"hardware error record, letter beyond f", u"HwErrRec00g1", &kHwErr, 0x0F, 4, true,
       EFI_INVALID_PARAMETER},
      {"hardware error record, five digits", u"HwErrRec00001", &kHwErr, 0x0F, 4, true, EFI_INVALID_PARAMETER},
      {"hardware error record, other prefix", u"HwErrReq0001", &kHwErr, 0x0F, 4, true, EFI_INVALID_PARAMETER},
  });
}

TEST_F(Precheck, RuntimeStateRules) {
  // Set after SetUp has run, because creating "KeepVol" would be refused once this flag is on.
  // Each rule is tried on an existing variable and on a new one.
  g_nv.runtime = TRUE;
  run({
      {"volatile write", u"KeepVol", &kGuid, 0x06, 4, true, EFI_INVALID_PARAMETER},
      {"new volatile variable", u"New", &kGuid, 0x06, 4, true, EFI_INVALID_PARAMETER},
      {"boot-service-only write", u"Keep", &kGuid, 0x03, 4, true, EFI_INVALID_PARAMETER},
      {"boot-service-only new variable", u"New", &kGuid, 0x03, 4, true, EFI_INVALID_PARAMETER},
  });
}

// The accepted neighbours of the refused requests: "Boot00aF" against "Boot00G1", and 0x47 against
// 0x46 for BootOrder.
TEST_F(Precheck, WritesThatPass) {
  EXPECT_EQ(set(u"HwErrRec00af", kHwErr, 0x0F, pattern(4, 1)), EFI_SUCCESS) << "lower-case digits";
  EXPECT_EQ(set(u"HwErrRec12AB", kHwErr, 0x0F, pattern(4, 1)), EFI_SUCCESS);
  EXPECT_EQ(set(u"Boot00aF", kGlobal, 0x07, pattern(4, 1)), EFI_SUCCESS);
  // 0x06 passes here though BootOrder refuses it, so the attribute rule depends on the name and
  // not just on the GUID.
  EXPECT_EQ(set(u"PlatformRecovery0001", kGlobal, 0x06, pattern(4, 1)), EFI_SUCCESS);
  EXPECT_EQ(set(u"BootOrder", kGlobal, 0x47, pattern(2, 1)), EFI_SUCCESS) << "append is not part of the rule";
  EXPECT_EQ(set(u"HwErrRec00af", kHwErr, 0x00, {}), EFI_SUCCESS);
  // Deletes are not subject to the attribute rules.
  ASSERT_EQ(set(u"Boot00aF", kGlobal, 0x00, {}), EFI_SUCCESS);
  EXPECT_EQ(get(u"Boot00aF", kGlobal), std::nullopt);
  // The switch comes after the writes above, since the 0x06 one would be refused at runtime.
  g_nv.runtime = TRUE;
  EXPECT_EQ(set(u"Keep", kGuid, 0x07, pattern(4, 1)), EFI_SUCCESS);
  EXPECT_EQ(set(u"Keep", kGuid, 0x00, {}), EFI_SUCCESS) << "deletes carry no attributes";
}

// A name whose terminator lies beyond the size of the store it would go to.
TEST_F(Precheck, NameWithoutTerminatorWithinTheStore) {
  // size / 2 characters of two bytes fill exactly the store's size, which puts the terminator of
  // c_str() just past it. Attributes 0x07 make the NV store the target.
  std::u16string name(f.nv()->size / 2, u'N');
  run({{"no NUL within the store", name.c_str(), &kGuid, 0x07, 4, true, EFI_OUT_OF_RESOURCES}});
}

}  // namespace
