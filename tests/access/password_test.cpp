// Setup passwords, the lock mailbox and the write lock on the booted
// simulated platform, through the communication buffer as an OS utility
// calls them, with the passwords written by the board's setup browser.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/hooks.h"
#include "host/board_setup.h"
#include "host/comm_client.h"
#include "host/platform.h"
#include "nv_le.h"
#include "nv_state.h"
#include "nv_status.h"
#include "support/boot_support.h"
#include "update/update.h"
#include "update/preserved.h"

namespace {

using nvhost::Platform;
using Bytes = std::vector<uint8_t>;
namespace comm = nvhost::comm;

// Non-volatile (1), boot-service (2) and runtime (4) access together: 1 | 2 | 4 = 7.
constexpr uint32_t kNvBsRt = 7;
// Vendor GUID for the write that falls outside every list: under the write lock a variable in this
// namespace is still accepted.
constexpr EFI_GUID kOwn = {0x5EC0A0F1, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x77}};

// Puts the low byte of each character first: u"Ad" gives 41 00 64 00, and with `nul` two more zero
// bytes. Without `nul` the length of the buffer alone marks the end of the password.
Bytes ucs2(const std::u16string &s, bool nul) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  if (nul) b.insert(b.end(), {0, 0});
  return b;
}

using nvtest::password_logic_on;

// Each test boots its own platform with the password option on. Entries go in through `call` and
// `check` as variable writes, the browser stores passwords by its own route, and the lock state is
// read straight from g_nv.
class Passwords : public ::testing::Test {
 protected:
  void SetUp() override { p = nvtest::boot_platform(password_logic_on()); }

  // The status of the variable write is the whole answer. A password that is taken gives
  // STATUS_PASSWORD_ACCEPTED and not EFI_SUCCESS, so compare with that value.
  EFI_STATUS call(const std::u16string &name, const Bytes &data) {
    return nvtest::comm_set(*p, name, PASSWORD_GUID, kNvBsRt, data);
  }
  EFI_STATUS check(const std::u16string &pw, bool nul = true) { return call(u"$SETUPPASSWD", ucs2(pw, nul)); }
  EFI_STATUS browser(bool admin, const std::u16string &pw) { return setup_browser_set_password(*p, admin, pw); }
  // When the variable is missing this records a test failure but does not stop the test: the
  // caller gets an empty vector and must not index it unchecked.
  Bytes saved_setup() {
    EFI_STATUS st = EFI_SUCCESS;
    auto v = nvtest::comm_get(*p, u"ORVQXESetup", SAVED_SETUP_GUID, nullptr, &st);
    EXPECT_EQ(st, EFI_SUCCESS);
    return v.value_or(Bytes{});
  }
  // Two statuses are involved: `communicate` says whether the buffer was delivered, and the
  // command's own result comes back inside the same buffer, which is why `r` is read again after
  // the call.
  EFI_STATUS arm() {
    Bytes r = comm::command(COMM_ARM_WRITE_LOCK);
    EXPECT_EQ(p->communicate(r), EFI_SUCCESS);
    return comm::status_of(r);
  }
  EFI_STATUS write(const std::u16string &name, const EFI_GUID &guid, const Bytes &data, uint32_t attrs = kNvBsRt) {
    return nvtest::comm_set(*p, name, guid, attrs, data);
  }
  bool locked() const { return g_nv.password.locked != FALSE; }
  // Comes from default-constructed board settings, not from the running platform, so encodings
  // computed with it match only while a test leaves the encoding constant alone.
  uint16_t k() const { return nvhost::BoardPasswordSettings{}.encoding_constant; }

  std::unique_ptr<Platform> p;
};

// The wrong entries between the right ones matter: each puts the lock back, so that the next
// acceptance has something to unlock.
TEST_F(Passwords, AdministratorPasswordWithAndWithoutNulUnlocks) {
  ASSERT_EQ(browser(true, u"Admin1"), EFI_SUCCESS);
  EXPECT_EQ(check(u"wrong1"), EFI_SECURITY_VIOLATION);
  ASSERT_TRUE(locked());
  EXPECT_EQ(check(u"Admin1", true), STATUS_PASSWORD_ACCEPTED);
  EXPECT_FALSE(locked());
  EXPECT_EQ(check(u"wrong1"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(check(u"Admin1", false), STATUS_PASSWORD_ACCEPTED);
  EXPECT_EQ(call(u"$SETUPPASSWDANY", ucs2(u"Admin1", true)), STATUS_PASSWORD_ACCEPTED);
  // Nothing is stored under a pseudo-variable's name.
  EFI_STATUS st = EFI_SUCCESS;
  EXPECT_FALSE(nvtest::comm_get(*p, u"$SETUPPASSWD", PASSWORD_GUID, nullptr, &st).has_value());
  EXPECT_EQ(st, EFI_NOT_FOUND);
}

TEST_F(Passwords, EntriesOutsideTheLengthLimitsAreMismatches) {
  ASSERT_EQ(browser(true, u"Adm"), EFI_SUCCESS);  // 3 characters: the shortest
  // "Ad" with its NUL is six bytes, 41 00 64 00 00 00, as long as three characters without one.
  // The terminator must therefore not count towards the minimum of three.
  const struct {
    const char *what;
    Bytes data;
    EFI_STATUS want;
  } cases[] = {
      {"3 characters", ucs2(u"Adm", false), STATUS_PASSWORD_ACCEPTED},
      {"2 characters", ucs2(u"Ad", false), EFI_SECURITY_VIOLATION},
      {"2 characters and a NUL", ucs2(u"Ad", true), EFI_SECURITY_VIOLATION},
      {"21 characters", ucs2(u"Adm123456789012345678", false), EFI_SECURITY_VIOLATION},
      {"nothing", Bytes{}, EFI_SECURITY_VIOLATION},
  };
  for (const auto &c : cases) {
    // Unlocked before each case, so that the failure counter stays at 0.
    ASSERT_EQ(check(u"Adm"), STATUS_PASSWORD_ACCEPTED);
    EXPECT_EQ(call(u"$SETUPPASSWD", c.data), c.want) << c.what;
  }
  // The loop ended on a mismatch, yet the browser can still store a password, because this test
  // never arms the write lock.
  ASSERT_EQ(browser(true, u"Admin123456789012345"), EFI_SUCCESS);  // 20 characters: the longest
  EXPECT_EQ(check(u"Admin123456789012345"), STATUS_PASSWORD_ACCEPTED);
}

// It takes four wrong entries to get there. The first meets an unlocked platform and leaves the
// counter at 0; the next three bring it to 1, 2 and 3.
TEST_F(Passwords, ThreeWrongPasswordsWhileLockedEndTheTries) {
  ASSERT_EQ(browser(false, u"UserPw"), EFI_SUCCESS);
  // A wrong attempt while unlocked resets the counter and locks.
  EXPECT_EQ(check(u"nope11"), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(locked());
  EXPECT_EQ(g_nv.password.failures, 0);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(check(u"nope11"), EFI_SECURITY_VIOLATION) << "attempt " << i;
    EXPECT_EQ(g_nv.password.failures, i);
  }
  // With the counter at 3 even the right password is turned away, and with a different status from
  // a mismatch, so a caller can tell that the tries are used up.
  EXPECT_EQ(check(u"UserPw"), EFI_ACCESS_DENIED);
  EXPECT_TRUE(locked());
  // A new boot starts again.
  Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  // The stored password outlives the reset while the used-up tries do not.
  EXPECT_EQ(check(u"UserPw"), STATUS_PASSWORD_ACCEPTED);
}

TEST_F(Passwords, EitherPasswordUnlocksAndAnUnsetFieldNeverMatches) {
  // An entry whose encoding is all zeros: every character is i * K.
  std::u16string zero_encoding;
  // The product wraps at 16 bits, as the inner cast makes explicit. Twenty characters of two bytes
  // cover the full 40-byte field, so no part of the encoding is left non-zero.
  for (int i = 1; i <= 20; ++i) zero_encoding.push_back(char16_t(uint16_t(i * k())));
  // Without this the refusals below would prove nothing: they count only if the entry really
  // encodes to 40 zero bytes.
  ASSERT_EQ(nvhost::setup_password_encode(zero_encoding, k()), (std::array<uint8_t, 40>{}));

  ASSERT_EQ(browser(true, u"Admin1"), EFI_SUCCESS);
  EXPECT_EQ(check(zero_encoding, false), EFI_SECURITY_VIOLATION) << "the unset user field matched";
  EXPECT_EQ(check(u"Admin1"), STATUS_PASSWORD_ACCEPTED);

  // An empty password clears the administrator field, so now that field is the unset one and the
  // user field is in use.
  ASSERT_EQ(browser(true, u""), EFI_SUCCESS);
  ASSERT_EQ(browser(false, u"UserPw"), EFI_SUCCESS);
  EXPECT_EQ(check(zero_encoding, false), EFI_SECURITY_VIOLATION) << "the unset administrator field matched";
  EXPECT_EQ(check(u"UserPw"), STATUS_PASSWORD_ACCEPTED);

  ASSERT_EQ(browser(true, u"Admin1"), EFI_SUCCESS);
  EXPECT_EQ(check(u"UserPw"), STATUS_PASSWORD_ACCEPTED);
  EXPECT_EQ(check(u"Admin1"), STATUS_PASSWORD_ACCEPTED);
  EXPECT_EQ(check(u"Admin2"), EFI_SECURITY_VIOLATION);
}

// A password whose stored form would be 40 zero bytes would read back as
// "no password": it is refused, and nothing is written.
TEST_F(Passwords, APasswordThatEncodesToNothingIsRefused) {
  std::u16string zero_encoding;
  for (int i = 1; i <= 20; ++i) zero_encoding.push_back(char16_t(uint16_t(i * k())));
  ASSERT_EQ(nvhost::setup_password_encode(zero_encoding, k()), (std::array<uint8_t, 40>{}));
  const Bytes before = saved_setup();
  const struct {
    const char *what;
    std::u16string name;
    Bytes data;
  } cases[] = {
      {"administrator, 20 characters", u"$SETADMINPASSWD", ucs2(zero_encoding, false)},
      {"administrator, 20 characters and a NUL", u"$SETADMINPASSWD", ucs2(zero_encoding, true)},
      {"user", u"$SETUSERPASSWD", ucs2(zero_encoding, true)},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(call(c.name, c.data), EFI_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(saved_setup(), before) << c.what;
  }
  // Still no password: the unlock code is what unlocks.
  const auto code = nvhost::BoardPasswordSettings{}.unlock_code;
  EXPECT_EQ(call(u"$SETUPPASSWD", Bytes(code.begin(), code.end())), STATUS_PASSWORD_ACCEPTED);
}

// Wrong unlock codes count like wrong passwords: three while locked end the
// tries for this boot, the right code included.
TEST_F(Passwords, ThreeWrongUnlockCodesWhileLockedEndTheTries) {
  const auto code = nvhost::BoardPasswordSettings{}.unlock_code;
  const Bytes right(code.begin(), code.end());
  Bytes wrong = right;
  wrong[0] ^= 0x80;
  EXPECT_EQ(call(u"$SETUPPASSWD", wrong), EFI_NOT_READY);  // while unlocked: locks, counter 0
  EXPECT_EQ(g_nv.password.failures, 0);
  const Bytes tries[] = {wrong, ucs2(u"Guess1", true), Bytes{}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call(u"$SETUPPASSWD", tries[i]), EFI_NOT_READY) << "attempt " << i + 1;
    EXPECT_EQ(g_nv.password.failures, i + 1);
  }
  EXPECT_EQ(call(u"$SETUPPASSWD", right), EFI_ACCESS_DENIED);
  EXPECT_TRUE(locked());
  Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(call(u"$SETUPPASSWD", wrong), EFI_NOT_READY);
  EXPECT_EQ(call(u"$SETUPPASSWD", right), STATUS_PASSWORD_ACCEPTED);
  EXPECT_EQ(g_nv.password.failures, 0);
}

TEST_F(Passwords, WithoutAPasswordTheBoardsUnlockCodeUnlocks) {
  const auto code = nvhost::BoardPasswordSettings{}.unlock_code;
  Bytes right(code.begin(), code.end());
  Bytes wrong = right;
  // A single flipped bit in the sixth byte must be enough for a refusal.
  wrong[5] ^= 1;
  // Starts with the complete right code, so only a comparison that also checks the length refuses
  // it.
  Bytes longer = right;
  longer.push_back(0);
  const struct {
    const char *what;
    Bytes data;
    EFI_STATUS want;
    bool locked_after;
  } cases[] = {
      {"wrong code", wrong, EFI_NOT_READY, true},
      {"right code", right, STATUS_PASSWORD_ACCEPTED, false},
      {"code and a byte more", longer, EFI_NOT_READY, true},
      {"a password", ucs2(u"Admin1", true), EFI_NOT_READY, true},
  };
  // The order carries the lock state along: the wrong code locks, the right one unlocks, and the
  // longer one has to lock again. EFI_NOT_READY, where a mismatch gives EFI_SECURITY_VIOLATION,
  // tells the caller that no password is set.
  for (const auto &c : cases) {
    EXPECT_EQ(call(u"$SETUPPASSWD", c.data), c.want) << c.what;
    EXPECT_EQ(locked(), c.locked_after) << c.what;
  }
  // The unlock code stands in only while no password is set.
  ASSERT_EQ(browser(false, u"UserPw"), EFI_SUCCESS);
  EXPECT_EQ(call(u"$SETUPPASSWD", right), EFI_SECURITY_VIOLATION);
}

TEST_F(Passwords, BoardWithoutAnUnlockCodeHasNone) {
  nvhost::PlatformOptions opt = password_logic_on();
  opt.password_settings->unlock_code.fill(0);
  Platform::reset(p, opt);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  // These six bytes equal the code the board was just given, so a plain comparison would accept
  // them. A code filled with zeros has to count as no code.
  EXPECT_EQ(call(u"$SETUPPASSWD", Bytes(6, 0)), EFI_NOT_READY);
  EXPECT_TRUE(locked());
}

TEST_F(Passwords, NewPasswordsAreStoredEncodedInTheirOwnField) {
  Bytes before = saved_setup();
  ASSERT_EQ(before.size(), SAVED_SETUP_SIZE);
  // The user field is bytes 0 to 39, the administrator field 40 to 79, and one byte follows.
  // Giving each byte its own index as value makes a shifted or overwritten byte show up in the
  // comparison below.
  for (size_t i = 40; i < before.size(); ++i) before[i] = uint8_t(i);  // administrator field and byte 80
  ASSERT_EQ(write(u"ORVQXESetup", SAVED_SETUP_GUID, before), EFI_SUCCESS);

  EXPECT_EQ(call(u"$SETUSERPASSWD", ucs2(u"UserPw", true)), STATUS_PASSWORD_ACCEPTED);
  Bytes after = saved_setup();
  auto encoded = nvhost::setup_password_encode(u"UserPw", k());
  // All 40 bytes are compared although "UserPw" has only six characters, so the field behind the
  // password's end is fixed too.
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 40), Bytes(encoded.begin(), encoded.end()));
  EXPECT_EQ(Bytes(after.begin() + 40, after.end()), Bytes(before.begin() + 40, before.end()));
  // The clear text is nowhere in the stored value.
  Bytes clear = ucs2(u"UserPw", false);
  EXPECT_EQ(std::search(after.begin(), after.end(), clear.begin(), clear.end()), after.end());
  EXPECT_EQ(check(u"UserPw"), STATUS_PASSWORD_ACCEPTED);

  // The platform is unlocked here, so these are refused for their length alone. A bad length is
  // EFI_INVALID_PARAMETER when setting a password, but an ordinary mismatch when checking one.
  const struct {
    const char *what;
    std::u16string name;
    Bytes data;
    EFI_STATUS want;
  } refused[] = {
      {"2 characters", u"$SETADMINPASSWD", ucs2(u"Ab", true), EFI_INVALID_PARAMETER},
      {"21 characters", u"$SETADMINPASSWD", ucs2(u"Abcdefghij0123456789X", false), EFI_INVALID_PARAMETER},
      {"empty", u"$SETUSERPASSWD", Bytes{}, EFI_INVALID_PARAMETER},
  };
  for (const auto &c : refused) EXPECT_EQ(call(c.name, c.data), c.want) << c.what;
  EXPECT_EQ(saved_setup(), after);

  // While locked no new password is taken.
  EXPECT_EQ(check(u"wrong1"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(call(u"$SETADMINPASSWD", ucs2(u"Admin1", true)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(saved_setup(), after);
}

// Which password unlocked decides whether the administrator password may be
// replaced: only the administrator's, or any unlock while none is set.
TEST_F(Passwords, OnlyAnAdministratorUnlockStoresTheAdministratorPassword) {
  struct Step {
    enum { Browser, Check, Store } kind;
    bool admin;
    std::u16string pw;
    EFI_STATUS want;
  };
  const struct {
    const char *what;
    std::vector<Step> steps;
    bool admin_replaced;
  } cases[] = {
      {"user unlock",
       {{Step::Check, false, u"UserPw", STATUS_PASSWORD_ACCEPTED},
        {Step::Store, false, u"UserP2", STATUS_PASSWORD_ACCEPTED},
        {Step::Store, true, u"Evil12", EFI_SECURITY_VIOLATION}},
       false},
      {"no unlock at all (unlocked since the boot)", {{Step::Store, true, u"Evil12", EFI_SECURITY_VIOLATION}}, false},
      {"administrator unlock", {{Step::Check, false, u"Admin1", STATUS_PASSWORD_ACCEPTED},
                                {Step::Store, true, u"Evil12", STATUS_PASSWORD_ACCEPTED}},
       true},
      {"administrator unlock forgotten at the next lock",
       {{Step::Check, false, u"Admin1", STATUS_PASSWORD_ACCEPTED},
        {Step::Check, false, u"wrong1", EFI_SECURITY_VIOLATION},
        {Step::Check, false, u"UserPw", STATUS_PASSWORD_ACCEPTED},
        {Step::Store, true, u"Evil12", EFI_SECURITY_VIOLATION}},
       false},
      {"user unlock, no administrator password set",
       {{Step::Browser, true, u"", EFI_SUCCESS},
        {Step::Check, false, u"UserPw", STATUS_PASSWORD_ACCEPTED},
        {Step::Store, true, u"Evil12", STATUS_PASSWORD_ACCEPTED}},
       true},
  };
  for (const auto &c : cases) {
    Platform::reset(p);
    ASSERT_EQ(p->boot(), EFI_SUCCESS);
    ASSERT_EQ(browser(true, u"Admin1"), EFI_SUCCESS);
    ASSERT_EQ(browser(false, u"UserPw"), EFI_SUCCESS);
    for (const Step &s : c.steps) {
      EFI_STATUS st = s.kind == Step::Browser ? browser(s.admin, s.pw)
                      : s.kind == Step::Check ? check(s.pw)
                                              : call(s.admin ? u"$SETADMINPASSWD" : u"$SETUSERPASSWD", ucs2(s.pw, true));
      EXPECT_EQ(st, s.want) << c.what;
    }
    Bytes stored = saved_setup();
    ASSERT_EQ(stored.size(), SAVED_SETUP_SIZE);
    auto evil = nvhost::setup_password_encode(u"Evil12", k());
    EXPECT_EQ(Bytes(stored.begin() + 40, stored.begin() + 80) == Bytes(evil.begin(), evil.end()), c.admin_replaced)
        << c.what;
  }
}

TEST_F(Passwords, PasswordIsRefusedWhenTheStoredFieldIsCutShort) {
  // Sixty bytes hold the whole user field but only 20 of the administrator field's 40 bytes (40 to
  // 59).
  ASSERT_EQ(write(u"ORVQXESetup", SAVED_SETUP_GUID, Bytes(60, 0)), EFI_SUCCESS);
  EXPECT_EQ(call(u"$SETADMINPASSWD", ucs2(u"Admin1", true)), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(saved_setup(), Bytes(60, 0));
  // The user field fits.
  EXPECT_EQ(call(u"$SETUSERPASSWD", ucs2(u"UserPw", true)), STATUS_PASSWORD_ACCEPTED);
  // Storing a password changes bytes in place and does not extend the value to its full size.
  EXPECT_EQ(saved_setup().size(), 60u);
  EXPECT_EQ(check(u"UserPw"), STATUS_PASSWORD_ACCEPTED);
}

TEST_F(Passwords, LogicOffAnswersNotStartedAndLetsWritesThrough) {
  // The platform from SetUp must be gone first. Assigning directly would boot the second one while
  // the first still exists, and both would share the global g_nv.
  p.reset();
  p = nvtest::boot_platform();  // the shipped defaults: option off
  EXPECT_EQ(check(u"Admin1"), EFI_NOT_STARTED);
  EXPECT_EQ(call(u"$SETADMINPASSWD", ucs2(u"Admin1", true)), EFI_NOT_STARTED);
  EXPECT_EQ(arm(), EFI_SUCCESS);
  p->exit_boot_services();
  EXPECT_EQ(write(u"ConIn", EFI_GLOBAL_VARIABLE_GUID, Bytes{1, 2, 3, 4}), EFI_SUCCESS);
  EXPECT_FALSE(locked());
}

TEST_F(Passwords, BoardWithoutPasswordSettingsKeepsTheLogicOff) {
  nvhost::PlatformOptions opt = password_logic_on();
  // The option in the defaults stays on, so this shows that the option alone does not start the
  // logic: the board must supply settings as well.
  opt.password_settings.reset();
  Platform::reset(p, opt);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(check(u"Admin1"), EFI_NOT_STARTED);
  EXPECT_EQ(call(u"$SETUSERPASSWD", ucs2(u"UserPw", true)), EFI_NOT_STARTED);
}

// After the exit of boot services no caller outside SMM reads the password
// fields, through whichever variable they are served; the setup screen
// before it, and SMM code at any time, read them whole.
TEST_F(Passwords, TheOperatingSystemNeverReadsThePasswordFields) {
  ASSERT_EQ(browser(true, u"Admin1"), EFI_SUCCESS);
  ASSERT_EQ(browser(false, u"UserPw"), EFI_SUCCESS);
  const Bytes full = saved_setup();
  ASSERT_EQ(full.size(), SAVED_SETUP_SIZE);
  Bytes saved_copy(163, 0);
  std::copy(full.begin(), full.end(), saved_copy.begin() + 1);
  ASSERT_EQ(write(u"SaveORVQXESetup", SAVE_SAVED_SETUP_GUID, saved_copy), EFI_SUCCESS);
  // What SMM code reads (the SMM variable protocol).
  auto smm_read = [&](const std::u16string &name, const EFI_GUID &guid, Bytes *out) {
    std::u16string n = name;
    EFI_GUID g = guid;
    Bytes b(200, 0);
    UINTN size = b.size();
    EFI_STATUS st = p->smm_variable()->GetVariable(reinterpret_cast<CHAR16 *>(n.data()), &g, nullptr, &size,
                                                   b.data());
    b.resize(size);
    *out = b;
    return st;
  };
  // Through the communication buffer, with the data area marked so that a
  // value written into it and then refused would still show.
  auto os_read = [&](const std::u16string &name, const EFI_GUID &guid, uint64_t room, Bytes *data_area) {
    Bytes r = nvhost::comm::get_variable(name, guid, room);
    const size_t data_at = r.size() - room;
    std::fill(r.begin() + data_at, r.end(), 0xEE);
    EXPECT_EQ(p->communicate(r), EFI_SUCCESS);
    *data_area = Bytes(r.begin() + data_at, r.end());
    return EFI_STATUS(nvhost::comm::status_of(r));
  };
  const struct {
    const char *what;
    std::u16string name;
    EFI_GUID guid;
    Bytes keld;  // "KELDPSWFlagTable"
  } reads[] = {
      {"ORVQXESetup", u"ORVQXESetup", SAVED_SETUP_GUID, Bytes{0, 0}},
      {"ORVQXESetup served from the saved copy", u"ORVQXESetup", SAVED_SETUP_GUID, Bytes{1, 0}},
      {"SaveORVQXESetup", u"SaveORVQXESetup", SAVE_SAVED_SETUP_GUID, Bytes{0, 0}},
  };
  // Boot time: the setup screen's reads.
  for (const auto &c : reads) {
    ASSERT_EQ(write(u"KELDPSWFlagTable", KELD_PSW_FLAG_TABLE_GUID, c.keld), EFI_SUCCESS);
    Bytes area;
    EXPECT_EQ(os_read(c.name, c.guid, 200, &area), EFI_SUCCESS) << c.what;
  }
  p->exit_boot_services();
  for (const auto &c : reads) {
    ASSERT_EQ(variable_set_core(u"KELDPSWFlagTable", &KELD_PSW_FLAG_TABLE_GUID, kNvBsRt, c.keld.size(), c.keld.data()),
              EFI_SUCCESS);
    for (uint64_t room : {uint64_t(0), uint64_t(1), uint64_t(200)}) {
      Bytes area;
      EXPECT_EQ(os_read(c.name, c.guid, room, &area), EFI_SECURITY_VIOLATION) << c.what << ", " << room << " bytes";
      EXPECT_EQ(area, Bytes(room, 0xEE)) << c.what << ": the refused value was written out";
    }
    // The boot-time driver forwards the operating system's calls.
    Bytes b(200, 0);
    UINTN size = b.size();
    EXPECT_EQ(p->boot_driver().get_variable(reinterpret_cast<const CHAR16 *>(c.name.c_str()), &c.guid, nullptr, &size,
                                            b.data()),
              EFI_SECURITY_VIOLATION)
        << c.what;
    Bytes smm;
    EXPECT_EQ(smm_read(c.name, c.guid, &smm), EFI_SUCCESS) << c.what;
    EXPECT_EQ(Bytes(smm.begin() + (c.name == u"SaveORVQXESetup" ? 1 : 0),
                    smm.begin() + (c.name == u"SaveORVQXESetup" ? 1 : 0) + 80),
              Bytes(full.begin(), full.begin() + 80))
        << c.what << ": SMM code reads the fields";
  }
  // The names still show, and the passwords still work.
  bool listed = false;
  std::vector<char16_t> name(256, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * 2;
    if (p->boot_driver().get_next_variable_name(&size, reinterpret_cast<CHAR16 *>(name.data()), &guid) != EFI_SUCCESS)
      break;
    listed |= std::u16string(name.data()) == u"ORVQXESetup";
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(check(u"Admin1"), STATUS_PASSWORD_ACCEPTED);
}

// Started as a driver loaded outside SMM, the password hook takes its lock
// state from three boot-time notifications instead of the runtime lock and
// the SMM configuration tables, and first removes a stored "$SETUPPASSWD".
TEST_F(Passwords, OutsideSmmTheBootTimeNotificationsDriveTheLock) {
  const EFI_GUID lock_note = {0x3677770F, 0xEFB2, 0x43B2, {0xB8, 0xAE, 0xB3, 0x02, 0xE9, 0x60, 0x48, 0x82}};
  const EFI_GUID check_note = {0x8C12A959, 0x70BC, 0x4362, {0xB4, 0x37, 0xB8, 0x05, 0x14, 0xA1, 0x91, 0x6E}};
  const EFI_GUID unlock = {0x71202EEE, 0x5F53, 0x40D9, {0xAB, 0x3D, 0x9E, 0x0C, 0x26, 0xD9, 0x66, 0x57}};
  // A "$SETUPPASSWD" someone stored, there before the boot.
  const Bytes planted = ucs2(u"Admin1", true);
  ASSERT_EQ(variable_set_core(u"$SETUPPASSWD", &PASSWORD_GUID, kNvBsRt, planted.size(), planted.data()), EFI_SUCCESS);
  nvhost::PlatformOptions opt = password_logic_on();
  opt.in_smm = false;
  Platform::reset(p, opt);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  ASSERT_EQ(browser(true, u"Admin1"), EFI_SUCCESS);  // the first call of the hook
  EFI_STATUS st = EFI_SUCCESS;
  EXPECT_FALSE(nvtest::comm_get(*p, u"$SETUPPASSWD", PASSWORD_GUID, nullptr, &st).has_value());
  EXPECT_EQ(st, EFI_NOT_FOUND);

  auto mailbox = [&]() -> std::optional<uint64_t> {
    uint8_t b[8];
    UINTN size = sizeof b;
    if (variable_get_core(u"NvLockMailbox", &LOCK_MAILBOX_GUID, nullptr, &size, b) != EFI_SUCCESS || size != 8)
      return std::nullopt;
    return le64(b);
  };
  static int producer_interface;
  auto produce = [&](const EFI_GUID &g) {
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(p->bs().install_protocol(&h, g, &producer_interface), EFI_SUCCESS);
  };
  EXPECT_FALSE(locked());
  produce(lock_note);
  EXPECT_TRUE(locked());
  EXPECT_EQ(mailbox(), 1u);
  EXPECT_EQ(call(u"$SETUSERPASSWD", ucs2(u"UserPw", true)), EFI_SECURITY_VIOLATION);
  produce(unlock);
  EXPECT_FALSE(locked());
  EXPECT_EQ(mailbox(), 0u);
  EXPECT_EQ(call(u"$SETUSERPASSWD", ucs2(u"UserPw", true)), STATUS_PASSWORD_ACCEPTED);

  // The check notification unlocks only while no password is set.
  EXPECT_EQ(check(u"wrong1"), EFI_SECURITY_VIOLATION);
  produce(check_note);
  EXPECT_TRUE(locked());
  EXPECT_EQ(check(u"Admin1"), STATUS_PASSWORD_ACCEPTED);
  ASSERT_EQ(browser(true, u""), EFI_SUCCESS);
  ASSERT_EQ(browser(false, u""), EFI_SUCCESS);
  EXPECT_EQ(check(u"wrong1"), EFI_NOT_READY);
  EXPECT_TRUE(locked());
  produce(check_note);
  EXPECT_FALSE(locked());
  EXPECT_EQ(mailbox(), 0u);

  // No runtime lock and no SMM configuration tables outside SMM.
  EXPECT_EQ(p->smm().configuration_table(LOCK_SWITCH_TABLE_GUID), nullptr);
  EXPECT_EQ(p->smm().configuration_table(LOCK_ENABLE_TABLE_GUID), nullptr);
  p->exit_boot_services();
  EXPECT_EQ(write(u"Mine", kOwn, Bytes{1}), EFI_SUCCESS);
  EXPECT_FALSE(locked());
}

// Writes under the armed write lock after the runtime lock.
TEST_F(Passwords, WriteLockAdmitsOnlyWhatItMay) {
  ASSERT_EQ(browser(true, u"Admin1"), EFI_SUCCESS);
  const Bytes counter = {5, 0, 0, 0};
  // Has to be stored while writes are still free; the counter cases below start from this 5.
  ASSERT_EQ(write(u"MonotonicCounter", PLATFORM_VENDOR_GUID, counter), EFI_SUCCESS);
  ASSERT_EQ(arm(), EFI_SUCCESS);
  EXPECT_EQ(arm(), EFI_ALREADY_STARTED);
  // Armed but unlocked: nothing is refused.
  EXPECT_EQ(write(u"ConIn", EFI_GLOBAL_VARIABLE_GUID, Bytes{1, 2}), EFI_SUCCESS);
  // Leaving boot services with the write lock armed locks the platform without any wrong password.
  p->exit_boot_services();

  // The counter rows depend on their order. From 5, the value 7 is refused and 6 is accepted; then
  // the same bytes for 7 pass, being one more than the stored 6. The eight-byte 6 fails on its
  // size alone.
  const struct {
    const char *what;
    std::u16string name;
    EFI_GUID guid;
    Bytes data;
    EFI_STATUS want;
  } cases[] = {
      {"ConIn", u"ConIn", EFI_GLOBAL_VARIABLE_GUID, Bytes{1, 2, 3}, EFI_SECURITY_VIOLATION},
      {"Setup, held by the defaults", u"Setup", SETUP_GUID, Bytes(3365, 0), EFI_SECURITY_VIOLATION},
      {"ORVQXESetup, held by the defaults", u"ORVQXESetup", SAVED_SETUP_GUID, Bytes(81, 0), EFI_SECURITY_VIOLATION},
      {"a vendor variable", u"VendorThing", PLATFORM_VENDOR_GUID, Bytes{1}, EFI_SECURITY_VIOLATION},
      {"outside every list", u"Scratch", kOwn, Bytes{1}, EFI_SUCCESS},
      {"preserved, not kept by a reduced compaction", u"Anything", PRESERVED_NOT_REDUCED_GUID, Bytes{1},
       EFI_SUCCESS},
      {"MonotonicCounter + 2", u"MonotonicCounter", PLATFORM_VENDOR_GUID, Bytes{7, 0, 0, 0},
       EFI_SECURITY_VIOLATION},
      {"MonotonicCounter in 8 bytes", u"MonotonicCounter", PLATFORM_VENDOR_GUID, Bytes{6, 0, 0, 0, 0, 0, 0, 0},
       EFI_SECURITY_VIOLATION},
      {"MonotonicCounter + 1", u"MonotonicCounter", PLATFORM_VENDOR_GUID, Bytes{6, 0, 0, 0}, EFI_SUCCESS},
      {"MonotonicCounter + 1 again", u"MonotonicCounter", PLATFORM_VENDOR_GUID, Bytes{7, 0, 0, 0}, EFI_SUCCESS},
  };
  for (const auto &c : cases) EXPECT_EQ(write(c.name, c.guid, c.data), c.want) << c.what;
  EXPECT_TRUE(locked());

  // The admission test itself, for what the communication path cannot show.
  EXPECT_TRUE(password_write_admitted(u"ConIn", &EFI_GLOBAL_VARIABLE_GUID,
                                      kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 1, "x"));
  EXPECT_TRUE(password_write_admitted(MOR_CONTROL_NAME, &MOR_CONTROL_GUID, kNvBsRt, 1, "\1"));
  EXPECT_TRUE(password_write_admitted(MOR_LOCK_NAME, &MOR_LOCK_GUID, kNvBsRt, 1, "\1"));
  // Size 0 with a null pointer is a deletion, which is no step to the next count. The size must be
  // looked at before the data is read.
  EXPECT_FALSE(password_write_admitted(u"MonotonicCounter", &PLATFORM_VENDOR_GUID, kNvBsRt, 0, nullptr));

  // The right password unlocks writes until the next wrong one.
  EXPECT_EQ(browser(true, u"Admin2"), EFI_SECURITY_VIOLATION);  // the browser's writes too
  // Admin1 is still the password, because the browser's attempt to replace it was refused; that
  // also makes Admin2 the wrong entry further down.
  EXPECT_EQ(check(u"Admin1"), STATUS_PASSWORD_ACCEPTED);
  EXPECT_EQ(write(u"ConIn", EFI_GLOBAL_VARIABLE_GUID, Bytes{1, 2, 3}), EFI_SUCCESS);
  EXPECT_EQ(check(u"Admin2"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(write(u"ConIn", EFI_GLOBAL_VARIABLE_GUID, Bytes{1, 2, 3, 4}), EFI_SECURITY_VIOLATION);
}

TEST_F(Passwords, LockEnableByteAndLockSwitchSuspendTheWriteLock) {
  ASSERT_EQ(arm(), EFI_SUCCESS);
  p->exit_boot_services();
  // No password is set in this test, and the armed lock refuses the write all the same. This is
  // the state that the two switches below lift.
  ASSERT_EQ(write(u"ConIn", EFI_GLOBAL_VARIABLE_GUID, Bytes{1}), EFI_SECURITY_VIOLATION);

  auto *enable = static_cast<uint8_t *>(p->smm().configuration_table(LOCK_ENABLE_TABLE_GUID));
  auto *switch_table = static_cast<uint8_t *>(p->smm().configuration_table(LOCK_SWITCH_TABLE_GUID));
  ASSERT_NE(enable, nullptr);
  ASSERT_NE(switch_table, nullptr);
  // The table's first eight bytes hold the function's address, low byte first. The EFIAPI in the
  // cast must stay, or the call could use the wrong calling convention.
  auto lock_switch = reinterpret_cast<EFI_STATUS(EFIAPI *)(UINT8)>(uintptr_t(le64(switch_table)));

  *enable = 0;
  EXPECT_EQ(write(u"ConIn", EFI_GLOBAL_VARIABLE_GUID, Bytes{2}), EFI_SUCCESS);
  *enable = 1;
  EXPECT_EQ(write(u"ConIn", EFI_GLOBAL_VARIABLE_GUID, Bytes{3}), EFI_SECURITY_VIOLATION);
  // The enable byte is back at 1, so what lifts the lock here is the switch alone.
  EXPECT_EQ(lock_switch(0), EFI_SUCCESS);
  EXPECT_EQ(write(u"ConIn", EFI_GLOBAL_VARIABLE_GUID, Bytes{4}), EFI_SUCCESS);
  EXPECT_TRUE(locked());  // lifted, not unlocked
  // A value other than 1 puts the lock back too, so the argument acts as a flag.
  EXPECT_EQ(lock_switch(7), EFI_SUCCESS);
  EXPECT_EQ(write(u"ConIn", EFI_GLOBAL_VARIABLE_GUID, Bytes{5}), EFI_SECURITY_VIOLATION);
}

TEST_F(Passwords, LockMailboxCanOnlyBeLockedFromOutside) {
  ASSERT_EQ(browser(true, u"Admin1"), EFI_SUCCESS);
  auto mailbox = [&](uint64_t v) {
    Bytes b(8, 0);
    st64(b.data(), v);
    return b;
  };
  // Each row departs from the one accepted form: boot-service access only, eight bytes, value 1. A
  // refused write must also leave the platform unlocked, or it would alter the state for the next
  // row.
  const struct {
    const char *what;
    uint32_t attrs;
    Bytes data;
    EFI_STATUS want;
  } cases[] = {
      {"runtime access", kNvBsRt, mailbox(1), EFI_ACCESS_DENIED},
      {"unlock without a password", EFI_VARIABLE_BOOTSERVICE_ACCESS, mailbox(0), EFI_ACCESS_DENIED},
      {"another value", EFI_VARIABLE_BOOTSERVICE_ACCESS, mailbox(2), EFI_ACCESS_DENIED},
      {"a short value", EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes{1}, EFI_ACCESS_DENIED},
      {"deletion", 0, Bytes{}, EFI_ACCESS_DENIED},
      {"a non-volatile copy", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, mailbox(1),
       EFI_ACCESS_DENIED},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(write(u"NvLockMailbox", LOCK_MAILBOX_GUID, c.data, c.attrs), c.want) << c.what;
    EXPECT_FALSE(locked()) << c.what;
  }
  // Locking passes on down the chain and takes hold at the next call.
  EXPECT_EQ(write(u"NvLockMailbox", LOCK_MAILBOX_GUID, mailbox(1), EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS);
  // The same entry is accepted at the end of the test, so the lock is the only reason for this
  // refusal.
  EXPECT_EQ(call(u"$SETUSERPASSWD", ucs2(u"UserPw", true)), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(locked());
  // Only a password unlocks, and the variable follows.
  EXPECT_EQ(check(u"Admin1"), STATUS_PASSWORD_ACCEPTED);
  uint32_t attrs = 0;
  auto stored = nvtest::comm_get(*p, u"NvLockMailbox", LOCK_MAILBOX_GUID, &attrs);
  ASSERT_TRUE(stored.has_value());
  // Nobody wrote this 0 through the mailbox: the accepted password changed the stored 1, and kept
  // the attributes at boot-service access.
  EXPECT_EQ(*stored, mailbox(0));
  EXPECT_EQ(attrs, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(call(u"$SETUSERPASSWD", ucs2(u"UserPw", true)), STATUS_PASSWORD_ACCEPTED);
}

// A power cut at any point of a password store leaves the old password or
// the new one, never neither.
TEST_F(Passwords, PowerCutDuringAPasswordStoreLeavesOldOrNew) {
  ASSERT_EQ(browser(true, u"OldPass1"), EFI_SUCCESS);
  nvhost::FlashDevice &flash = p->flash();
  const Bytes before = flash.peek(flash.base(), flash.size());
  bool saw_old = false;
  for (uint64_t cut = 1;; ++cut) {
    flash.poke(flash.base(), before.data(), before.size());
    Platform::reset(p);
    ASSERT_EQ(p->boot(), EFI_SUCCESS);
    ASSERT_EQ(check(u"OldPass1"), STATUS_PASSWORD_ACCEPTED);  // only an administrator login replaces it
    p->flash().arm_power_cut(cut, nvhost::FlashDevice::CutUnit::ProgrammedBytes, cut);
    EFI_STATUS st = call(u"$SETADMINPASSWD", ucs2(u"NewPass2", true));
    const bool happened = p->flash().power_cut_happened();
    p->flash().disarm_power_cut();
    p->flash().power_on();
    Platform::reset(p);
    ASSERT_EQ(p->boot(), EFI_SUCCESS) << "cut " << cut;
    const bool now_new = check(u"NewPass2") == STATUS_PASSWORD_ACCEPTED;
    const bool now_old = check(u"OldPass1") == STATUS_PASSWORD_ACCEPTED;
    EXPECT_NE(now_new, now_old) << "cut " << cut;
    if (!happened) {
      EXPECT_EQ(st, STATUS_PASSWORD_ACCEPTED);
      EXPECT_TRUE(now_new);
      break;
    }
    saw_old |= now_old;
    ASSERT_LT(cut, 4096u) << "the store never completed";
  }
  EXPECT_TRUE(saw_old);
}

}  // namespace
