// What one power cut can cost on a single flash copy, measured through the
// whole platform: a write on a nearly full store compacts it, and the only
// copy is rewritten in place. Power is cut at programmed bytes and erased
// blocks of that write (a sample; NV_RELIABILITY_FULL=1 every one), and the
// next boot is inspected. Two writes: an authenticated APPEND to db with PK,
// KEK and db enrolled, and a new administrator password stored by the
// password logic. The rewrite programs the Secure Boot variables and the
// password store first and the variable being written next, so:
//  - no variable ever holds a value it never had;
//  - once any other variable came through with its own value, PK, KEK, db
//    (old or new), the password store (old or new password) came through;
//  - every case prints how many cut points lost PK, the protected state, the
//    written variable, every filler variable (the ones appended last), or the
//    whole store (the figures docs/format.md gives).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

#include "access/access.h"
#include "host/board_setup.h"
#include "host/platform.h"
#include "nv_status.h"
#include "reliability/harness.h"
#include "support/auth_fixture.h"
#include "support/boot_support.h"
#include "update/update.h"

namespace rel {
namespace {

using nvhost::FlashDevice;
using nvhost::Platform;

constexpr uint32_t kAuth = 0x27;
constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;
constexpr EFI_GUID kDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
constexpr EFI_GUID kFill = {0x6A0C1E5C, 0x2B7D, 0x4C11, {0x9E, 0x01, 0x5D, 0x3A, 0x77, 0x10, 0xC2, 0x0C}};

bool tools_available() {
  return std::system("command -v sign-efi-sig-list >/dev/null && command -v cert-to-efi-sig-list >/dev/null") == 0;
}

Bytes ucs2(const std::u16string &s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  b.insert(b.end(), {0, 0});
  return b;
}

// Fills the NV store until writes are refused (values of 1000, 100 and 20
// bytes), then deletes one large value: the next write of more than a few
// bytes finds no room at the free pointer and compacts the store.
void fill(Platform &p) {
  int n = 0;
  for (size_t size : {1000, 100, 20}) {
    for (;; ++n) {
      std::u16string name = u"Fill" + std::u16string(1, char16_t(u'A' + n / 26)) + char16_t(u'a' + n % 26);
      EFI_STATUS st = nvtest::comm_set(p, name, kFill, 7, Bytes(size, uint8_t(n)));
      if (st == EFI_OUT_OF_RESOURCES) break;
      ASSERT_EQ(st, EFI_SUCCESS);
      ASSERT_LT(n, 400);
    }
  }
  ASSERT_EQ(nvtest::comm_set(p, u"FillAa", kFill, 0, {}), EFI_SUCCESS);
}

// The NV variables through the SMM variable protocol.
State nv_state(Platform &p) {
  State s;
  NV_VARIABLE_SERVICES *v = p.smm_variable();
  std::vector<char16_t> name(512, 0);
  EFI_GUID guid{};
  for (int guard = 0; guard < 4096; ++guard) {
    UINTN size = name.size() * sizeof(char16_t);
    if (v->GetNextVariableName(&size, reinterpret_cast<CHAR16 *>(name.data()), &guid) != EFI_SUCCESS) break;
    const Key k{std::u16string(name.data()), guid};
    UINT32 attributes = 0;
    Bytes data;
    if (smm_read(v, k, &attributes, &data) != EFI_SUCCESS || !(attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    s[k] = Value{attributes, data};
  }
  return s;
}

struct Scenario {
  const char *name;
  nvhost::PlatformOptions options;
  std::function<void(Platform &)> prepare;  // up to the write, on a fresh one-copy platform
  std::function<EFI_STATUS(Platform &)> write;
  Key written;  // the variable the write changes
  // Whether the protected state came through after a boot (PK/KEK/db, or a
  // password); `what` names what is missing.
  std::function<bool(Platform &, const State &before, const State &after, std::string *what)> protected_ok;
};

struct Tally {
  uint64_t cuts = 0, pk_lost = 0, written_lost = 0, all_lost = 0, protected_lost = 0, recreated = 0;
  std::vector<std::string> violations;
};

void run(const Scenario &sc, Tally &t) {
  nvhost::PlatformOptions opt = sc.options;
  opt.two_copies = false;
  auto p = nvtest::boot_platform(opt);
  ASSERT_NE(p, nullptr);
  sc.prepare(*p);
  if (::testing::Test::HasFatalFailure()) return;
  FlashDevice &flash = p->flash();
  const Bytes image = flash.peek(flash.base(), flash.size());
  const State before = nv_state(*p);

  // An uninterrupted write: what it programs and erases, and the state after.
  flash.reset_counters();
  ASSERT_EQ(sc.write(*p), sc.written.name == u"ORVQXESetup" ? STATUS_PASSWORD_ACCEPTED : EFI_SUCCESS);
  const Activity total = activity(flash);
  ASSERT_GT(total.blocks, 0u) << "the write must rewrite the store";
  Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  const State after = nv_state(*p);
  std::string what;
  ASSERT_TRUE(sc.protected_ok(*p, before, after, &what)) << what;

  // What a boot over erased flash creates: values a re-created store gives.
  State fresh_state;
  {
    Bytes erased(flash.size(), 0xFF);
    flash.poke(flash.base(), erased.data(), erased.size());
    Platform::reset(p);
    ASSERT_EQ(p->boot(), EFI_SUCCESS);
    fresh_state = nv_state(*p);
  }
  const State &fresh = fresh_state;

  const bool full = full_run();
  std::vector<std::pair<FlashDevice::CutUnit, uint64_t>> cuts;
  for (uint64_t at : sample_points(total.bytes, sanitized_build() ? 24 : 240, full))
    cuts.push_back({FlashDevice::CutUnit::ProgrammedBytes, at});
  for (uint64_t at : sample_points(total.blocks, total.blocks, true)) cuts.push_back({FlashDevice::CutUnit::ErasedBlocks, at});

  for (const auto &[unit, at] : cuts) {
    const std::string id = std::string(sc.name) + (unit == FlashDevice::CutUnit::ProgrammedBytes ? " byte " : " block ") +
                           std::to_string(at);
    flash.disarm_power_cut();
    flash.power_on();
    flash.poke(flash.base(), image.data(), image.size());
    Platform::reset(p);
    ASSERT_EQ(p->boot(), EFI_SUCCESS) << id;
    p->flash().arm_power_cut(at, unit, at * 31 + 5);
    sc.write(*p);
    p->flash().disarm_power_cut();
    p->flash().power_on();
    Platform::reset(p);
    if (p->boot() != EFI_SUCCESS) {
      t.violations.push_back(id + ": the boot after the cut failed");
      continue;
    }
    ++t.cuts;
    const State seen = nv_state(*p);
    if (seen == fresh) ++t.recreated;
    // No value a variable never had.
    bool others = false;
    for (const auto &[k, v] : seen) {
      auto b = before.find(k), a = after.find(k), f = fresh.find(k);
      const bool had = (b != before.end() && b->second == v) || (a != after.end() && a->second == v);
      if (!had && !(f != fresh.end() && f->second == v)) {
        t.violations.push_back(id + ": " + key_text(k) + " holds a value it never had");
        break;
      }
      if (had && !(f != fresh.end() && f->second == v) && k.guid.Data1 == kFill.Data1) others = true;
    }
    const bool pk = seen.count(Key{u"PK", kGlobal}) != 0;
    if (before.count(Key{u"PK", kGlobal}) && !pk) ++t.pk_lost;
    auto w = seen.find(sc.written);
    auto wb = before.find(sc.written), wa = after.find(sc.written);
    const bool written_ok = w != seen.end() && ((wb != before.end() && wb->second == w->second) ||
                                                (wa != after.end() && wa->second == w->second));
    if (!written_ok) ++t.written_lost;
    if (!others) ++t.all_lost;
    std::string missing;
    const bool prot = sc.protected_ok(*p, before, after, &missing);
    if (!prot) ++t.protected_lost;
    // The bound: what is appended first is lost only with everything else.
    if (others && (!prot || !written_ok))
      t.violations.push_back(id + ": " + (prot ? "the variable being written" : missing) +
                             " lost although variables appended after it came through");
  }
}

void report(const Scenario &sc, const Tally &t) {
  std::printf("[ reliability ] one copy, %s: %llu cuts; protected state lost at %llu, the written variable at %llu, "
              "every filler variable at %llu, the store (created afresh) at %llu; PK lost at %llu\n",
              sc.name, (unsigned long long)t.cuts, (unsigned long long)t.protected_lost,
              (unsigned long long)t.written_lost, (unsigned long long)t.all_lost, (unsigned long long)t.recreated,
              (unsigned long long)t.pk_lost);
  std::string list;
  for (size_t i = 0; i < t.violations.size() && i < 20; ++i) list += "  " + t.violations[i] + "\n";
  EXPECT_TRUE(t.violations.empty()) << t.violations.size() << " violations:\n" << list;
}

class OneCopyRewrite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (tools_available()) pki_ = std::make_unique<nvtest::TestPki>();
  }
  static void TearDownTestSuite() { pki_.reset(); }
  static std::unique_ptr<nvtest::TestPki> pki_;
};
std::unique_ptr<nvtest::TestPki> OneCopyRewrite::pki_;

TEST_F(OneCopyRewrite, InterruptedDbAppendKeepsTheKeys) {
  if (!pki_) GTEST_SKIP() << "openssl and efitools are needed (scripts/bootstrap.sh installs them)";
  nvtest::TestSigner pk = pki_->make("one copy PK"), kek = pki_->make("one copy KEK"),
                     db = pki_->make("one copy DB"), other = pki_->make("one copy Other");
  const Bytes enrol_db = pki_->auth("db", pki_->esl(db), kek, false, "2026-01-01 00:00:00");
  const Bytes enrol_kek = pki_->auth("KEK", pki_->esl(kek), pk, false, "2026-01-01 00:00:00");
  const Bytes enrol_pk = pki_->auth("PK", pki_->esl(pk), pk, false, "2026-01-01 00:00:00");
  const Bytes append = pki_->auth("db", pki_->esl(other), kek, true, "2026-02-01 00:00:00");
  Scenario sc;
  sc.name = "db APPEND";
  sc.prepare = [&](Platform &p) {
    ASSERT_EQ(nvtest::comm_set(p, u"db", kDb, kAuth, enrol_db), EFI_SUCCESS);
    ASSERT_EQ(nvtest::comm_set(p, u"KEK", kGlobal, kAuth, enrol_kek), EFI_SUCCESS);
    ASSERT_EQ(nvtest::comm_set(p, u"PK", kGlobal, kAuth, enrol_pk), EFI_SUCCESS);
    fill(p);
  };
  sc.write = [&](Platform &p) { return nvtest::comm_set(p, u"db", kDb, kAuth | EFI_VARIABLE_APPEND_WRITE, append); };
  sc.written = Key{u"db", kDb};
  sc.protected_ok = [](Platform &p, const State &before, const State &after, std::string *what) {
    State seen = nv_state(p);
    for (const Key &k : {Key{u"PK", kGlobal}, Key{u"KEK", kGlobal}}) {
      auto s = seen.find(k);
      if (s == seen.end() || !(s->second == before.at(k))) {
        *what = key_text(k);
        return false;
      }
    }
    auto db = seen.find(Key{u"db", kDb});
    if (db == seen.end() || !(db->second == before.at(Key{u"db", kDb}) || db->second == after.at(Key{u"db", kDb}))) {
      *what = "db";
      return false;
    }
    // The mode follows PK: User mode.
    auto setup = nvtest::comm_get(p, u"SetupMode", kGlobal);
    if (setup != Bytes{0}) {
      *what = "User mode";
      return false;
    }
    return true;
  };
  Tally t;
  run(sc, t);
  if (HasFatalFailure()) return;
  report(sc, t);
}

TEST_F(OneCopyRewrite, InterruptedPasswordStoreKeepsAPassword) {
  Scenario sc;
  sc.name = "password store";
  sc.options = nvtest::password_logic_on();
  sc.prepare = [](Platform &p) {
    ASSERT_EQ(setup_browser_set_password(p, true, u"OldPass1"), EFI_SUCCESS);
    fill(p);
  };
  // Changing a set administrator password takes the administrator's login first.
  sc.write = [](Platform &p) {
    EFI_STATUS st = nvtest::comm_set(p, u"$SETUPPASSWD", PASSWORD_GUID, 7, ucs2(u"OldPass1"));
    if (st != STATUS_PASSWORD_ACCEPTED) return st;
    return nvtest::comm_set(p, u"$SETADMINPASSWD", PASSWORD_GUID, 7, ucs2(u"NewPass2"));
  };
  sc.written = Key{u"ORVQXESetup", SAVED_SETUP_GUID};
  sc.protected_ok = [](Platform &p, const State &, const State &, std::string *what) {
    const bool now_new = nvtest::comm_set(p, u"$SETUPPASSWD", PASSWORD_GUID, 7, ucs2(u"NewPass2")) ==
                         STATUS_PASSWORD_ACCEPTED;
    const bool now_old = nvtest::comm_set(p, u"$SETUPPASSWD", PASSWORD_GUID, 7, ucs2(u"OldPass1")) ==
                         STATUS_PASSWORD_ACCEPTED;
    *what = "the administrator password";
    return now_new || now_old;
  };
  Tally t;
  run(sc, t);
  if (HasFatalFailure()) return;
  report(sc, t);
}

}  // namespace
}  // namespace rel
