// A full rewrite that fails in the spare copy must leave the store as it was:
// the spare holds an older generation of the store, and none of it may come
// back into the image.
#include <gtest/gtest.h>

#include "nv_state.h"
#include "support/image_builder.h"
#include "support/store_fixture.h"
#include "update/setvar_util.h"

using namespace setvar_test;
using nvtest::StoreFixture;
using nvtest::StoreOptions;
using Op = nvhost::FlashDevice::Op;

namespace {

const EFI_GUID kGuid = nvt::kVendor;

uint64_t room(StoreDescriptor *nv) { return uint64_t(nv->guid_top - 16 * (nv->guid_count + 1) - 10 - nv->free_ptr); }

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
    ASSERT_EQ(set(u"Gone", kGuid, 0x07, {}), EFI_SUCCESS);
    // Second rewrite into the copy that holds the older generation fails.
    churn_until_full(f, &n);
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
