// An NV store filled through the communication buffer until it refuses.
#include <gtest/gtest.h>

#include <algorithm>

#include "nv_state.h"
#include "support/boot_support.h"
#include "support/image_builder.h"

using namespace nvhost;
using nvt::kVendor;
using nvtest::Bytes;

namespace {

struct Named {
  std::u16string name;
  EFI_GUID guid;
  Bytes value;
};

const EFI_GUID kMorGuid = {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
const EFI_GUID kSecureBootSetupGuid = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
const EFI_GUID kTlsGuid = {0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}};

std::u16string fill_name(int i) {
  std::string s = "Fill" + std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

}  // namespace

TEST(StoreFull, FillUntilRefusedThenBootAgainAndMakeRoom) {
  PlatformOptions opt;
  opt.nv_size = 64 * 1024;
  auto p = nvtest::boot_platform(opt);
  // CMOS lets SecureBootSetup be written outside the owner's setup.
  p->board().set_cmos(0x78, 0x04);

  // Preserved variables first.
  const std::vector<Named> preserved = {
      {u"ConIn", EFI_GLOBAL_VARIABLE_GUID, Bytes(40, 0x11)},
      {u"ConOut", EFI_GLOBAL_VARIABLE_GUID, Bytes(60, 0x22)},
      {u"MemoryOverwriteRequestControl", kMorGuid, {0x01}},
      {u"SecureBootSetup", kSecureBootSetupGuid, Bytes(16, 0x33)},
      {u"TlsCaCertificate", kTlsGuid, Bytes(700, 0x44)},
  };
  for (const Named &v : preserved) ASSERT_EQ(nvtest::comm_set(*p, v.name, v.guid, 7, v.value), EFI_SUCCESS);

  // Values large enough that a failed write does not squeeze out others.
  int written = 0;
  EFI_STATUS last = EFI_SUCCESS;
  for (int i = 0; i < 100; ++i) {
    last = nvtest::comm_set(*p, fill_name(i), kVendor, 7, Bytes(2000, uint8_t(i)));
    if (last != EFI_SUCCESS) break;
    ++written;
  }
  ASSERT_EQ(last, EFI_OUT_OF_RESOURCES);
  ASSERT_GT(written, 10);
  EXPECT_TRUE(nvtest::boot_copies_equal(*p));

  Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  for (const Named &v : preserved) EXPECT_EQ(nvtest::comm_get(*p, v.name, v.guid), v.value);
  for (int i = 0; i < written; ++i) EXPECT_EQ(nvtest::comm_get(*p, fill_name(i), kVendor), Bytes(2000, uint8_t(i)));
  EXPECT_EQ(nvtest::comm_set(*p, u"Another", kVendor, 7, Bytes(2000, 0xEE)), EFI_OUT_OF_RESOURCES);

  for (int i : {1, 2, 3}) ASSERT_EQ(nvtest::comm_set(*p, fill_name(i), kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(nvtest::comm_set(*p, u"Another", kVendor, 7, Bytes(2000, 0xEE)), EFI_SUCCESS);
  EXPECT_TRUE(nvtest::boot_copies_equal(*p));

  Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(nvtest::comm_get(*p, u"Another", kVendor), Bytes(2000, 0xEE));
  for (const Named &v : preserved) EXPECT_EQ(nvtest::comm_get(*p, v.name, v.guid), v.value);
  EXPECT_EQ(nvtest::comm_get(*p, fill_name(2), kVendor), std::nullopt);
}

// The operating system keeps writing small values into a full store: once a
// write fits only by dropping other variables it is refused, and nothing is
// lost, the boot entries least of all.
TEST(StoreFull, OsWriteThatFitsOnlyByDroppingOthersIsRefused) {
  PlatformOptions opt;
  opt.nv_size = 64 * 1024;
  auto p = nvtest::boot_platform(opt);
  const Bytes order = {0x00, 0x00, 0x01, 0x00};
  ASSERT_EQ(nvtest::comm_set(*p, u"BootOrder", EFI_GLOBAL_VARIABLE_GUID, 7, order), EFI_SUCCESS);
  ASSERT_EQ(nvtest::comm_set(*p, u"Boot0000", EFI_GLOBAL_VARIABLE_GUID, 7, Bytes(80, 0xB0)), EFI_SUCCESS);
  ASSERT_EQ(nvtest::comm_set(*p, u"Boot0001", EFI_GLOBAL_VARIABLE_GUID, 7, Bytes(80, 0xB1)), EFI_SUCCESS);

  int written = 0;
  EFI_STATUS last = EFI_SUCCESS;
  std::vector<uint8_t> before_refusal;
  for (int i = 0; i < 2000 && last == EFI_SUCCESS; ++i) {
    before_refusal.assign(p->flash().raw(), p->flash().raw() + p->flash().size());
    last = nvtest::comm_set(*p, fill_name(i), kVendor, 7, Bytes(100, uint8_t(i)));
    if (last == EFI_SUCCESS) ++written;
  }
  ASSERT_EQ(last, EFI_OUT_OF_RESOURCES) << "every write succeeded: others were dropped to make room";
  EXPECT_TRUE(std::equal(before_refusal.begin(), before_refusal.end(), p->flash().raw())) << "the refused write changed the flash";
  EXPECT_TRUE(nvtest::boot_copies_equal(*p));

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "same boot" : "after a restart");
    EXPECT_EQ(nvtest::comm_get(*p, u"BootOrder", EFI_GLOBAL_VARIABLE_GUID), order);
    EXPECT_EQ(nvtest::comm_get(*p, u"Boot0000", EFI_GLOBAL_VARIABLE_GUID), Bytes(80, 0xB0));
    EXPECT_EQ(nvtest::comm_get(*p, u"Boot0001", EFI_GLOBAL_VARIABLE_GUID), Bytes(80, 0xB1));
    for (int i = 0; i < written; ++i) EXPECT_EQ(nvtest::comm_get(*p, fill_name(i), kVendor), Bytes(100, uint8_t(i)));
    Platform::reset(p);
    ASSERT_EQ(p->boot(), EFI_SUCCESS);
  }
}
