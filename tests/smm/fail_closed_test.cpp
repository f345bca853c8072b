// Start-up that cannot put a protecting layer in place: the writes that layer
// would have judged are still refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/platform.h"
#include "nv_state.h"
#include "pi_services.h"
#include "support/boot_support.h"

namespace {

using nvhost::Platform;
using nvtest::Bytes;

constexpr EFI_GUID kSecureBootEnableGuid = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};
constexpr EFI_GUID kNs = {0x5EC0A001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x77, 0x77}};

EFI_STATUS smm_set(Platform &p, const std::u16string &name, const EFI_GUID &g, uint32_t attrs, Bytes data) {
  std::u16string n = name;
  EFI_GUID guid = g;
  return p.smm_variable()->SetVariable(n.data(), &guid, attrs, data.size(), data.empty() ? nullptr : data.data());
}

}  // namespace

// One notification registration failing at start-up in turn. The locks
// start-up requests and the read-only list after the exit of boot services
// must hold for a caller outside SMM as on a platform where nothing failed;
// what no layer judges stays writable.
TEST(FailClosed, ANotificationThatCannotBeRegistered) {
  struct Case {
    const char *what;
    const EFI_GUID *guid;
  } cases[] = {
      {"ready-to-lock", &EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID},
      {"exit of boot services", &SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Platform p;
    p.smm().fail_next_protocol_notify(EFI_OUT_OF_RESOURCES, *c.guid);
    ASSERT_EQ(p.boot(), EFI_SUCCESS);
    // Two bytes: a one-byte SecureBootEnable is the alias of SecureBootSetup.
    ASSERT_EQ(smm_set(p, u"SecureBootEnable", kSecureBootEnableGuid, 7, {1, 0}), EFI_SUCCESS);
    p.ready_to_lock();
    EXPECT_EQ(nvtest::comm_set(p, u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID, 7, {0, 0}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(nvtest::comm_get(p, u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID), (Bytes{1, 0}));
    EXPECT_EQ(nvtest::comm_set(p, u"Ordinary", kNs, 7, {1}), EFI_SUCCESS);
    p.exit_boot_services();
    EXPECT_EQ(nvtest::comm_set(p, u"SecureBootEnable", kSecureBootEnableGuid, 7, {0, 0}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(nvtest::comm_get(p, u"SecureBootEnable", kSecureBootEnableGuid), (Bytes{1, 0}));
    EXPECT_EQ(nvtest::comm_set(p, u"Ordinary", kNs, 7, {2}), EFI_SUCCESS);
  }
}
