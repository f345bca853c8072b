// The variable HOB import at start-up on a full store, through the whole
// platform: the import is a writer from outside SMM, so a variable that does
// not fit beside the others is left out, and no variable already stored is
// dropped to make room for it, on one copy or two. What fits is imported;
// the next boots serve the same store.
#include <gtest/gtest.h>

#include "reliability/harness.h"
#include "support/boot_support.h"

namespace rel {
namespace {

const WorkloadKind kFull{"hobfull", 16 * 1024, 0};
const EFI_GUID kVendor = {0x6A0C1E5B, 0x2B7D, 0x4C11, {0x9E, 0x01, 0x5D, 0x3A, 0x77, 0x10, 0xC2, 0x0B}};
constexpr uint32_t kAttrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

Op set_op(const std::u16string &name, size_t size, uint8_t fill) { return rel::set_op(Key{name, kVendor}, kAttrs, size, fill); }

TEST(VariableHobImport, AFullStoreDropsNothingForAHandedOverVariable) {
  const struct {
    int copies;
    bool authenticated;  // the HOB's header format
  } cases[] = {{2, true}, {1, true}, {2, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.copies) + (c.copies == 1 ? " copy" : " copies") +
                 (c.authenticated ? ", authenticated HOB format" : ", plain HOB format"));
    Rig rig(kFull, c.copies == 2);
    ASSERT_EQ(rig.first_boot(), EFI_SUCCESS);
    // Filled with 700-byte variables until the next one is refused, then
    // with 100-byte ones, then one of those deleted: between about 100 and
    // 250 bytes stay free, too few for the HOB's 1000-byte variable, enough
    // for its small one.
    int n = 0;
    for (size_t size : {700, 100}) {
      for (;; ++n) {
        char16_t name[] = u"Fill00";
        name[4] = char16_t(u'0' + n / 10);
        name[5] = char16_t(u'0' + n % 10);
        EFI_STATUS st = rig.run(set_op(name, size, uint8_t(0x40 + n)));
        if (st == EFI_OUT_OF_RESOURCES) break;
        ASSERT_EQ(st, EFI_SUCCESS);
        ASSERT_LT(n, 90) << "the store never filled up";
      }
    }
    ASSERT_GE(n, 6);
    Op gone = set_op(u"Fill00", 0, 0);
    gone.key.name[4] = char16_t(u'0' + (n - 1) / 10);
    gone.key.name[5] = char16_t(u'0' + (n - 1) % 10);
    gone.kind = Op::Delete;
    ASSERT_EQ(rig.run(gone), EFI_SUCCESS);
    const State stored = rig.read_state();

    rig.options().variable_hob = nvtest::reference_store(
        {{.name = u"HobLarge", .guid = kVendor, .attributes = kAttrs, .data = Bytes(1000, 0x77)},
         {.name = u"HobSmall", .guid = kVendor, .attributes = kAttrs, .data = Bytes(8, 0x55)}},
        c.authenticated);
    rig.options().variable_hob_authenticated = c.authenticated;
    ASSERT_EQ(rig.reboot(), EFI_SUCCESS);
    State want = stored;
    want[Key{u"HobSmall", kVendor}] = Value{kAttrs, Bytes(8, 0x55)};
    EXPECT_EQ(state_diff(want, rig.read_state()), "");
    EXPECT_EQ(rig.image_problems(), std::vector<std::string>{});

    // The import runs at every start; the store stays as it is.
    for (int boot = 0; boot < 2; ++boot) {
      ASSERT_EQ(rig.reboot(), EFI_SUCCESS);
      EXPECT_EQ(state_diff(want, rig.read_state()), "") << "boot " << boot + 2;
    }
  }
}

}  // namespace
}  // namespace rel
