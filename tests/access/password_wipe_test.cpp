// The password code leaves no encoded password behind on the SMM stack: the
// hook runs on a stack of the test's own, which is searched afterwards for
// the stored forms of the passwords. The build under test is the optimised
// one, where a plain clearing before a return is a dead store the compiler
// may drop.
#include <gtest/gtest.h>
#include <ucontext.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/hooks.h"
#include "host/board_setup.h"
#include "host/platform.h"
#include "nv_state.h"
#include "nv_status.h"
#include "support/boot_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr size_t kStackSize = 512 * 1024;
constexpr uint8_t kUntouched = 0xA5;

ucontext_t g_main, g_call;
const std::function<void()> *g_body = nullptr;

void trampoline() { (*g_body)(); }

// Runs `body` on a fresh stack and returns that stack's bytes afterwards.
Bytes run_on_own_stack(const std::function<void()> &body) {
  Bytes stack(kStackSize, kUntouched);
  g_body = &body;
  getcontext(&g_call);
  g_call.uc_stack.ss_sp = stack.data();
  g_call.uc_stack.ss_size = stack.size();
  g_call.uc_link = &g_main;
  makecontext(&g_call, trampoline, 0);
  swapcontext(&g_main, &g_call);
  g_body = nullptr;
  return stack;
}

Bytes ucs2(const std::u16string &s) {
  Bytes b;
  for (char16_t c : s) b.insert(b.end(), {uint8_t(c), uint8_t(c >> 8)});
  b.insert(b.end(), {0, 0});
  return b;
}

bool holds(const Bytes &hay, const std::array<uint8_t, 40> &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(PasswordWipe, NoEncodedPasswordStaysOnTheStack) {
  if (kSanitized) GTEST_SKIP() << "instrumented frames keep their locals elsewhere";
  nvhost::PlatformOptions opt;
  nvhost::DefaultsDescription d = nvhost::defaults_load_json_file(nvhost::firmware_defaults_json_path());
  for (auto &v : d.std_defaults.variables)
    if (v.name == u"Setup") v.value.at(SETUP_PASSWORD_OPTION_OFFSET) = 1;
  opt.defaults = d;
  auto p = nvtest::boot_platform(opt);
  ASSERT_EQ(nvhost::setup_browser_set_password(*p, true, u"Admin1"), EFI_SUCCESS);
  ASSERT_EQ(nvhost::setup_browser_set_password(*p, false, u"UserPw"), EFI_SUCCESS);
  const uint16_t k = nvhost::BoardPasswordSettings{}.encoding_constant;
  const auto admin = nvhost::setup_password_encode(u"Admin1", k);
  const auto user = nvhost::setup_password_encode(u"UserPw", k);
  const auto fresh = nvhost::setup_password_encode(u"Fresh1", k);

  const struct {
    const char *what;
    std::u16string name;
    std::u16string password;
    EFI_STATUS want;
  } cases[] = {
      {"the right administrator password", u"$SETUPPASSWD", u"Admin1", STATUS_PASSWORD_ACCEPTED},
      {"a wrong password", u"$SETUPPASSWD", u"Wrong1", EFI_SECURITY_VIOLATION},
      {"the user password", u"$SETUPPASSWD", u"UserPw", STATUS_PASSWORD_ACCEPTED},
      {"a new user password", u"$SETUSERPASSWD", u"Fresh1", STATUS_PASSWORD_ACCEPTED},
  };
  for (const auto &c : cases) {
    // Heap copies: only what the driver puts on its stack is searched.
    auto name = std::make_unique<std::u16string>(c.name);
    auto data = std::make_unique<Bytes>(ucs2(c.password));
    EFI_STATUS st = EFI_SUCCESS;
    Bytes stack = run_on_own_stack([&] {
      st = setup_password_hook(reinterpret_cast<const CHAR16 *>(name->c_str()), &PASSWORD_GUID, 7, data->size(),
                               data->data());
    });
    ASSERT_EQ(st, c.want) << c.what;
    ASSERT_NE(stack[kStackSize - 256], kUntouched) << "the hook did not run on the stack searched";
    EXPECT_FALSE(holds(stack, admin)) << c.what << ": the administrator password's stored form stayed";
    EXPECT_FALSE(holds(stack, user)) << c.what << ": the user password's stored form stayed";
    EXPECT_FALSE(holds(stack, fresh)) << c.what << ": the new password's stored form stayed";
  }
}

}  // namespace
