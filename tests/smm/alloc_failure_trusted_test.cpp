// Every SMM pool and page allocation failing in turn on the trusted paths of
// a platform with keys enrolled (User mode) and an administrator password
// set: the authenticated append (its merge copy), the password
// pseudo-variables, and an append to a defaults holder (the copy of the
// defaults image it checks). The request answers EFI_OUT_OF_RESOURCES,
// stores nothing, changes no lock state, leaks nothing, and the same request
// afterwards answers as it does without a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "access/access.h"
#include "auth/secure_boot.h"
#include "host/board_setup.h"
#include "host/platform.h"
#include "nv_state.h"
#include "nvar.h"
#include "nv_status.h"
#include "support/auth_fixture.h"
#include "support/boot_support.h"
#include "update/update.h"

namespace {

using nvhost::Platform;
using nvtest::Bytes;
constexpr auto ucs2 = &nvtest::ucs2_bytes;


// The stores in SMRAM and in flash, and the password layer's lock state.
Bytes state(Platform &p) {
  Bytes s = nvtest::smm_nv_image();
  Bytes v = nvtest::smm_volatile_image();
  s.insert(s.end(), v.begin(), v.end());
  s.insert(s.end(), p.flash().raw(), p.flash().raw() + p.flash().size());
  // The two password fields are compared along with the stores, so an attempt that writes no
  // variable but moves the lock flag or the count still shows. Only the low byte of the count is
  // kept, enough for the few attempts of one run.
  s.push_back(g_nv.password.locked);
  s.push_back(uint8_t(g_nv.password.failures));
  return s;
}

// The shell's exit status is 0 only when both tools are found on the PATH; otherwise the test
// skips before it makes a key.
bool tools_available() {
  return std::system("command -v sign-efi-sig-list >/dev/null && command -v cert-to-efi-sig-list >/dev/null") == 0;
}

TEST(AllocationFailure, TrustedPaths) {
  if (!tools_available()) GTEST_SKIP() << "efitools are needed (scripts/bootstrap.sh installs them)";
  nvtest::TestPki pki;
  const nvtest::TestSigner pk = pki.make("alloc PK"), kek = pki.make("alloc KEK"), db = pki.make("alloc db"),
                           other = pki.make("alloc other");
  auto p = nvtest::boot_platform(nvtest::password_logic_on());
  // PK goes last because enrolling it ends Setup mode. 0x27 is non-volatile, boot and runtime
  // access (7) plus time-based authentication (0x20).
  ASSERT_EQ(nvtest::comm_set(*p, u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27,
                             pki.auth("db", pki.esl(db), kek, false, "2026-01-01 00:00:00")),
            EFI_SUCCESS);
  ASSERT_EQ(nvtest::comm_set(*p, u"KEK", EFI_GLOBAL_VARIABLE_GUID, 0x27,
                             pki.auth("KEK", pki.esl(kek), pk, false, "2026-01-01 00:00:00")),
            EFI_SUCCESS);
  ASSERT_EQ(nvtest::comm_set(*p, u"PK", EFI_GLOBAL_VARIABLE_GUID, 0x27,
                             pki.auth("PK", pki.esl(pk), pk, false, "2026-01-01 00:00:00")),
            EFI_SUCCESS);
  ASSERT_EQ(nvhost::setup_browser_set_password(*p, true, u"Admin1"), EFI_SUCCESS);
  p->close_provisioning_window();
  // This flash snapshot, with keys and password in it, is the starting point of each run below.
  const Bytes enrolled(p->flash().raw(), p->flash().raw() + p->flash().size());

  // The signature covers the attributes, so this payload is signed for an append and sent with
  // 0x67, which is 0x27 plus the append bit 0x40.
  const Bytes append = pki.auth("db", pki.esl(other), kek, true, "2026-02-01 00:00:00");
  struct Op {
    const char *what;
    std::function<EFI_STATUS(Platform &)> run;
  };
  const Op ops[] = {
      {"authenticated append to db",
       [&](Platform &q) { return nvtest::comm_set(q, u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x67, append); }},
      {"$SETUPPASSWD with the administrator password",
       [](Platform &q) { return nvtest::comm_set(q, u"$SETUPPASSWD", PASSWORD_GUID, 7, ucs2(u"Admin1")); }},
      {"$SETUPPASSWD with a wrong password",
       [](Platform &q) { return nvtest::comm_set(q, u"$SETUPPASSWD", PASSWORD_GUID, 7, ucs2(u"Wrong1")); }},
      {"$SETUSERPASSWD",
       [](Platform &q) { return nvtest::comm_set(q, u"$SETUSERPASSWD", PASSWORD_GUID, 7, ucs2(u"User01")); }},
      {"$SETADMINPASSWD",
       [](Platform &q) { return nvtest::comm_set(q, u"$SETADMINPASSWD", PASSWORD_GUID, 7, ucs2(u"Admin2")); }},
      {"append to StdDefaults through the SMM variable protocol",
       [](Platform &q) {
         // SetVariable takes non-const pointers, hence the local copies. 0x43 is append (0x40)
         // with non-volatile and boot access (3); with the append bit set, a size of zero is not a
         // delete.
         std::u16string name = u"StdDefaults";
         EFI_GUID g = DEFAULTS_VARIABLE_GUID;
         return q.smm_variable()->SetVariable(name.data(), &g, 0x43, 0, nullptr);
       }},
  };
  // Flash is put back before the reset so that the boot reads the enrolled state, whatever the
  // previous run wrote.
  auto fresh = [&] {
    std::copy(enrolled.begin(), enrolled.end(), p->flash().raw());
    Platform::reset(p);
    EXPECT_EQ(p->boot(), EFI_SUCCESS);
    EXPECT_EQ(g_nv.secure_boot.mode, MODE_USER);
  };
  for (const Op &op : ops) {
    fresh();
    // The reference status may itself be an error, as a wrong password can give, so later runs are
    // compared with it and not with EFI_SUCCESS.
    const EFI_STATUS without = op.run(*p);
    for (bool pages : {false, true}) {
      for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(std::string(op.what) + ", " + (pages ? "page" : "pool") + " allocation " + std::to_string(n) +
                     " fails");
        fresh();
        const Bytes before = state(*p);
        const size_t live = p->smm().live_allocations();
        // The count is taken after the boot, so that only the request's own allocations are
        // measured.
        const uint64_t start = pages ? p->smm().page_calls() : p->smm().pool_calls();
        if (pages) {
          p->smm().fail_page_allocation(n);
        } else {
          p->smm().fail_pool_allocation(n);
        }
        const EFI_STATUS st = op.run(*p);
        // A request making two pool allocations runs with n = 1 and 2 failing; at n = 3 the
        // difference is 2, nothing failed, and the loop ends.
        const bool met = (pages ? p->smm().page_calls() : p->smm().pool_calls()) - start >= n;
        // Zero disarms the failure, which would otherwise still be pending for the repeat below
        // when the request never reached it.
        p->smm().fail_page_allocation(0);
        p->smm().fail_pool_allocation(0);
        if (!met) {
          EXPECT_EQ(st, without) << "without a failure the request answers as before";
          break;
        }
        EXPECT_EQ(st, EFI_OUT_OF_RESOURCES);
        EXPECT_TRUE(state(*p) == before) << "something was stored or the lock state changed";
        EXPECT_EQ(p->smm().live_allocations(), live) << "something was leaked";
        EXPECT_TRUE(nvtest::boot_copies_equal(*p));
        // The repeat runs on the same platform without a fresh boot, so anything the failed
        // attempt left behind can change the answer.
        EXPECT_EQ(op.run(*p), without) << "the failure left a mark";
        // HasFailure covers the whole test, so after one failure each later loop stops at its
        // first failed allocation.
        if (n > 20 || HasFailure()) {
          if (n > 20) ADD_FAILURE() << "more allocations than expected";
          break;
        }
      }
    }
  }
}

}  // namespace
