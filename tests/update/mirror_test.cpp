// The boot-time copies after writes whose hooks change other variables, in
// other stores, and after writes that answer a status with the error bit set
// although they stored something: the boot-time driver reads what SMM holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "access/access.h"
#include "auth/secure_boot.h"
#include "host/board_setup.h"
#include "host/platform.h"
#include "nv_state.h"
#include "nv_status.h"
#include "support/auth_fixture.h"
#include "support/boot_support.h"
#include "update/update.h"

namespace {

using nvtest::Bytes;
constexpr auto ucs2 = &nvtest::ucs2_bytes;
using nvtest::comm_set;

constexpr uint32_t kAuth = 0x27;
constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;
constexpr EFI_GUID kDb = EFI_IMAGE_SECURITY_DATABASE_GUID;

// What the boot-time driver answers, from its own copies while they are
// mirrored, as the setup screen and the OS loader read before the exit of
// boot services.
std::optional<Bytes> boot_read(nvhost::Platform &p, std::u16string name, EFI_GUID guid) {
  Bytes data(4096);
  UINTN size = data.size();
  if (p.boot_driver().get_variable(reinterpret_cast<CHAR16 *>(name.data()), &guid, nullptr, &size, data.data()) !=
      EFI_SUCCESS)
    return std::nullopt;
  data.resize(size);
  return data;
}

bool tools_available() {
  return std::system("command -v sign-efi-sig-list >/dev/null && command -v cert-to-efi-sig-list >/dev/null") == 0;
}

// Every Secure Boot write whose hook changes the published mode variables
// (volatile) next to the key (non-volatile): enrolment, the owner's key
// change, a signed deletion.
TEST(MirrorOfHookWrites, SecureBootModeVariablesFollowEveryKeyWrite) {
  if (!tools_available()) GTEST_SKIP() << "efitools are needed (scripts/bootstrap.sh installs them)";
  nvtest::TestPki pki;
  const nvtest::TestSigner pk = pki.make("mirror PK"), kek = pki.make("mirror KEK"), other = pki.make("mirror other");
  auto p = nvtest::boot_platform();
  ASSERT_EQ(boot_read(*p, u"SetupMode", kGlobal), Bytes{1});

  struct Step {
    const char *what;
    std::u16string name;
    EFI_GUID guid;
    uint32_t attributes;
    Bytes data;
    const char16_t *changed;  // the mode variable the step changes
    uint8_t value;
  };
  const Step steps[] = {
      {"KEK in Setup mode", u"KEK", kGlobal, kAuth, pki.auth("KEK", pki.esl(kek), pk, false, "2026-01-01 00:00:00"),
       u"SetupMode", 1},
      {"PK enrolment", u"PK", kGlobal, kAuth, pki.auth("PK", pki.esl(pk), pk, false, "2026-01-01 00:00:00"),
       u"SetupMode", 0},
      {"owner present", u"SystemAccess", SYSTEM_ACCESS_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0}, u"VendorKeys", 1},
      {"owner's switch", u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 3, {1, 1, 0, 0, 0, 0, 0}, u"VendorKeys", 1},
      {"db by the owner", u"db", kDb, kAuth, pki.auth("db", pki.esl(other), other, false, "2026-01-02 00:00:00"),
       u"VendorKeys", 0},
      {"signed PK deletion", u"PK", kGlobal, kAuth, pki.auth("PK", {}, pk, false, "2026-01-03 00:00:00"),
       u"SetupMode", 1},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(comm_set(*p, s.name, s.guid, s.attributes, s.data), EFI_SUCCESS);
    EXPECT_EQ(boot_read(*p, s.changed, kGlobal), Bytes{s.value});
    EXPECT_TRUE(nvtest::boot_copies_equal(*p));
  }
}

// A password stored through its pseudo-variable answers
// STATUS_PASSWORD_ACCEPTED (error bit set) and must still reach the copy the
// setup screen reads: its read-modify-write of "ORVQXESetup" in the same boot
// would otherwise write the old field back.
TEST(MirrorOfHookWrites, StoredPasswordSurvivesTheSetupScreenInTheSameBoot) {
  auto p = nvtest::boot_platform(nvtest::password_logic_on());
  // An earlier boot: the setup screen set the administrator password.
  ASSERT_EQ(nvhost::setup_browser_set_password(*p, true, u"Admin1"), EFI_SUCCESS);
  nvhost::Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);

  ASSERT_EQ(comm_set(*p, u"$SETUSERPASSWD", PASSWORD_GUID, 7, ucs2(u"User01")), STATUS_PASSWORD_ACCEPTED);
  EXPECT_TRUE(nvtest::boot_copies_equal(*p));
  EXPECT_EQ(boot_read(*p, u"ORVQXESetup", SAVED_SETUP_GUID), nvtest::comm_get(*p, u"ORVQXESetup", SAVED_SETUP_GUID));
  // The administrator unlocks; the setup screen clears the administrator field.
  ASSERT_EQ(comm_set(*p, u"$SETUPPASSWD", PASSWORD_GUID, 7, ucs2(u"Admin1")), STATUS_PASSWORD_ACCEPTED);
  ASSERT_EQ(nvhost::setup_browser_set_password(*p, true, u""), EFI_SUCCESS);

  nvhost::Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(comm_set(*p, u"$SETUPPASSWD", PASSWORD_GUID, 7, ucs2(u"User01")), STATUS_PASSWORD_ACCEPTED)
      << "the user password was lost";
  EXPECT_EQ(comm_set(*p, u"$SETUPPASSWD", PASSWORD_GUID, 7, ucs2(u"Admin1")), EFI_SECURITY_VIOLATION);
}

}  // namespace
