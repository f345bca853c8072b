// The preserved list, the preserved-list filter and the boot options step,
// run through store_copy_variables between two memory stores.
#include <gtest/gtest.h>

#include "update/preserve.h"
#include "update/preserved.h"
#include "update/special.h"
#include "update/upkeep_util.h"

using namespace upkeep_test;

namespace {

const EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;
const EFI_GUID kVendor = nvt::kVendor;
const EFI_GUID kSecurityDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
const EFI_GUID kMorLock = {0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
const EFI_GUID kVendorList = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

TEST(PreservedList, Membership) {
  struct Case {
    const char16_t *name;
    const EFI_GUID *guid;
    bool preserved, vendor;
  };
  const Case cases[] = {
      {u"PK", &kGlobal, true, false},
      {u"pk", &kGlobal, false, false},  // case-sensitive
      {u"PK", &kVendor, false, false},  // the GUID must match
      {u"PKX", &kGlobal, false, false},
      {u"db", &kSecurityDb, true, false},
      {u"AnythingAtAll", &kSecurityDb, true, false},  // "*" entry
      {u"MemoryOverwriteRequestControlLock", &kMorLock, true, false},
      {u"BootOrder", &kGlobal, false, false},  // comes back through the boot options step only
      {u"Whatever", &kVendorList, false, true},
      {nullptr, &kGlobal, false, false},
      {u"PK", nullptr, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? narrow(c.name) : "null name");
    EXPECT_EQ(preserved_list_member(c.name, c.guid), c.preserved);
    EXPECT_EQ(vendor_list_member(c.name, c.guid), c.vendor);
  }
}

// Two header-less memory stores on the host heap, with a scratch pool.
class PreservedCopy : public testing::Test {
 protected:
  void SetUp() override {
    nv_state_reset();
    std::fill(source_image_.begin(), source_image_.end(), 0xFF);
    std::fill(target_image_.begin(), target_image_.end(), 0xFF);
    scratch_pool_set(pool_.data(), uint32_t(pool_.size()));
    source_ = make(source_image_);
    target_ = make(target_image_);
  }
  void TearDown() override { nv_state_reset(); }

  static StoreDescriptor make(std::vector<uint8_t> &image) {
    StoreDescriptor d{};
    d.base = image.data();
    d.size = image.size();
    d.flags = STORE_FLAG_NV;
    d.flash = memory_flash_iface();
    store_init(&d);
    return d;
  }
  EFI_STATUS copy_preserved() {
    return store_copy_variables(&source_, &target_, copy_filter_any, preserved_filter_list, preserved_post_step);
  }

  std::vector<uint8_t> pool_ = std::vector<uint8_t>(3 * 8192);
  std::vector<uint8_t> source_image_ = std::vector<uint8_t>(8192, 0xFF);
  std::vector<uint8_t> target_image_ = std::vector<uint8_t>(8192, 0xFF);
  StoreDescriptor source_{}, target_{};
};

Bytes order_of(std::initializer_list<uint16_t> options) {
  Bytes b;
  for (uint16_t o : options) {
    b.push_back(uint8_t(o));
    b.push_back(uint8_t(o >> 8));
  }
  return b;
}

TEST_F(PreservedCopy, FilterKeepsPreservedVariablesAndTheBootOptionsInOrder) {
  ASSERT_EQ(put(&source_, u"KEK", kGlobal, 0x07, pattern(9, 1)), EFI_SUCCESS);
  ASSERT_EQ(put(&source_, u"Setup", kVendor, 0x07, pattern(9, 2)), EFI_SUCCESS);
  // An odd length: the trailing byte names no option.
  Bytes order = order_of({0x00AB, 0x0001, 0x0002});
  order.push_back(0x33);
  ASSERT_EQ(put(&source_, u"BootOrder", kGlobal, 0x07, order), EFI_SUCCESS);
  ASSERT_EQ(put(&source_, u"Boot00AB", kGlobal, 0x07, pattern(5, 3)), EFI_SUCCESS);
  ASSERT_EQ(put(&source_, u"Boot0002", kGlobal, 0x07, pattern(5, 4)), EFI_SUCCESS);
  ASSERT_EQ(put(&source_, u"Boot0009", kGlobal, 0x07, pattern(5, 5)), EFI_SUCCESS);  // not in the order
  ASSERT_EQ(put(&source_, u"Boot00ab", kGlobal, 0x07, pattern(5, 6)), EFI_SUCCESS);  // names are upper case
  // The target already has its own Boot0002: it is kept.
  ASSERT_EQ(put(&target_, u"Boot0002", kGlobal, 0x07, pattern(2, 7)), EFI_SUCCESS);

  ASSERT_EQ(copy_preserved(), EFI_SUCCESS);
  std::map<std::u16string, Bytes> want = {{u"KEK", pattern(9, 1)},
                                          {u"BootOrder", order},
                                          {u"Boot00AB", pattern(5, 3)},
                                          {u"Boot0002", pattern(2, 7)}};
  EXPECT_EQ(contents(&target_), want) << "Boot0001 is missing in the source and skipped";
  EXPECT_EQ(g_nv.scratch.mask, 0);
}

// The step reads "BootOrder" into a 100-byte buffer: 50 options are copied,
// 51 (102 bytes) copy nothing and still succeed.
TEST_F(PreservedCopy, BootOrderLongerThanOneHundredBytesCopiesNothing) {
  for (int entries : {50, 51}) {
    SCOPED_TRACE(std::to_string(entries) + " entries");
    SetUp();
    Bytes order;
    for (int i = 0; i < entries; i++) order.push_back(uint8_t(i)), order.push_back(0);
    ASSERT_EQ(put(&source_, u"BootOrder", kGlobal, 0x07, order), EFI_SUCCESS);
    ASSERT_EQ(put(&source_, u"Boot0000", kGlobal, 0x07, pattern(3, 1)), EFI_SUCCESS);
    ASSERT_EQ(copy_preserved(), EFI_SUCCESS);
    std::map<std::u16string, Bytes> want;
    if (entries == 50) want = {{u"BootOrder", order}, {u"Boot0000", pattern(3, 1)}};
    EXPECT_EQ(contents(&target_), want);
  }
}

// A copy that fails for another reason than a missing or present option ends
// the step with that error.
TEST_F(PreservedCopy, CopyErrorEndsTheStep) {
  ASSERT_EQ(put(&source_, u"BootOrder", kGlobal, 0x07, order_of({1})), EFI_SUCCESS);
  ASSERT_EQ(put(&source_, u"Boot0001", kGlobal, 0x07, pattern(3000, 1)), EFI_SUCCESS);
  target_image_.assign(2048, 0xFF);
  target_ = make(target_image_);
  EXPECT_EQ(copy_preserved(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(g_nv.scratch.mask, 0);
}

}  // namespace
