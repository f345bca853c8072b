// Time-based authenticated writes on the booted platform with real
// signatures: a test PKI made with OpenSSL and efitools enrols db, dbx, KEK
// and PK in Setup mode, then every refused payload in User mode leaves the
// store as it was, appends merge, signed deletes move the modes, and a
// private variable stays bound to its first signer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "auth/secure_boot.h"
#include "auth/siglist.h"
#include "host/platform.h"
#include "nv_state.h"
#include "nv_signature.h"
#include "support/boot_support.h"
#include "support/pool_failure.h"
#include "support/auth_fixture.h"
#include "update/setvar.h"
#include "update/special.h"

namespace {

using nvtest::Bytes;
using nvtest::comm_get;
using nvtest::comm_set;

constexpr uint32_t kAuth = 0x27;  // NV, BS, RT, time-based authenticated
constexpr uint32_t kAppend = kAuth | EFI_VARIABLE_APPEND_WRITE;
constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;
constexpr EFI_GUID kDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
constexpr EFI_GUID kPrivate = {0x6A1EE763, 0xD47A, 0x43B4, {0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC}};
constexpr const char *kPrivateText = "6a1ee763-d47a-43b4-aabe-ef1de2ab56fc";

// The test keys PK, KEK, DB and Other (enrolled nowhere), made once.
class Keys {
 public:
  Keys() {
    for (const char *k : {"PK", "KEK", "DB", "Other"}) signers_[k] = pki_.make(std::string("nvstore test ") + k);
  }
  Bytes esl(const std::string &key) {
    auto it = esl_.find(key);
    if (it == esl_.end()) it = esl_.emplace(key, pki_.esl(signers_.at(key))).first;
    return it->second;
  }
  Bytes auth(const std::string &var, const Bytes &payload, const std::string &signer, const std::string &timestamp,
             bool append = false, const std::string &guid = "") {
    return pki_.auth(var, payload, signers_.at(signer), append, timestamp, guid);
  }
  Bytes auth_for_attributes(const std::string &var, const Bytes &payload, const std::string &signer,
                            uint32_t attributes, const std::string &timestamp) {
    return pki_.auth_for_attributes(var, payload, signers_.at(signer), attributes, timestamp);
  }

 private:
  nvtest::TestPki pki_;
  std::map<std::string, nvtest::TestSigner> signers_;
  std::map<std::string, Bytes> esl_;
};

bool tools_available() {
  return std::system("command -v sign-efi-sig-list >/dev/null && command -v cert-to-efi-sig-list >/dev/null") == 0;
}

std::unique_ptr<Keys> g_pki;

class Authenticated : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (tools_available()) g_pki = std::make_unique<Keys>();
  }
  static void TearDownTestSuite() { g_pki.reset(); }

  void SetUp() override {
    if (!g_pki) GTEST_SKIP() << "openssl and efitools are needed (scripts/bootstrap.sh installs them)";
    p = nvtest::boot_platform();
  }
  Keys &pki() { return *g_pki; }

  // db, KEK and PK enrolled in Setup mode (db signed by KEK, KEK by PK, PK by itself).
  void enroll() {
    ASSERT_EQ(set(u"db", kDb, kAuth, pki().auth("db", pki().esl("DB"), "KEK", "2026-01-01 00:00:00")), EFI_SUCCESS);
    ASSERT_EQ(set(u"KEK", kGlobal, kAuth, pki().auth("KEK", pki().esl("KEK"), "PK", "2026-01-01 00:00:00")),
              EFI_SUCCESS);
    ASSERT_EQ(set(u"PK", kGlobal, kAuth, pki().auth("PK", pki().esl("PK"), "PK", "2026-01-01 00:00:00")),
              EFI_SUCCESS);
    ASSERT_EQ(g_nv.secure_boot.mode, MODE_USER);
  }
  EFI_STATUS set(const std::u16string &name, const EFI_GUID &guid, uint32_t attrs, const Bytes &data) {
    return comm_set(*p, name, guid, attrs, data);
  }
  std::optional<Bytes> get(const std::u16string &name, const EFI_GUID &guid) { return comm_get(*p, name, guid); }
  void close_window() { p->close_provisioning_window(); }

  std::unique_ptr<nvhost::Platform> p;
};

TEST_F(Authenticated, EnrolmentInSetupModeMovesToUserMode) {
  EXPECT_EQ(get(u"SetupMode", kGlobal), Bytes{1});
  ASSERT_EQ(set(u"dbx", kDb, kAuth, pki().auth("dbx", pki().esl("Other"), "KEK", "2026-01-01 00:00:00")),
            EFI_SUCCESS);
  enroll();
  EXPECT_EQ(get(u"db", kDb), pki().esl("DB"));
  EXPECT_EQ(get(u"dbx", kDb), pki().esl("Other"));
  EXPECT_EQ(get(u"KEK", kGlobal), pki().esl("KEK"));
  EXPECT_EQ(get(u"PK", kGlobal), pki().esl("PK"));
  EXPECT_EQ(get(u"SetupMode", kGlobal), Bytes{0});
  EXPECT_EQ(get(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID), Bytes{0});
  // The mode survives a reboot.
  nvhost::Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(g_nv.secure_boot.mode, MODE_USER);
  EXPECT_EQ(get(u"SetupMode", kGlobal), Bytes{0});
}

TEST_F(Authenticated, RefusedPayloadsInUserModeStoreNothing) {
  enroll();
  const Bytes good = pki().auth("db", pki().esl("Other"), "KEK", "2026-02-01 00:00:00");
  auto tamper = [&](size_t offset) {
    Bytes b = good;
    b[offset] ^= 0x01;
    return b;
  };
  const size_t descriptor = 16 + (good[16] | good[17] << 8 | good[18] << 16 | size_t(good[19]) << 24);
  Bytes nanosecond = good;
  nanosecond[8] = 1;
  Bytes wrong_type = good;
  wrong_type[22] = 0xF0;
  Bytes wrong_cert_guid = good;
  wrong_cert_guid[24] ^= 0xFF;
  Bytes truncated(good.begin(), good.begin() + 30);
  Bytes long_length = good;
  long_length[19] = 0x7F;
  Bytes bad_month = good;
  bad_month[2] = 13;
  struct Case {
    const char *what;
    Bytes data;
    EFI_STATUS expected;
  } cases[] = {
      {"replay of the enrolment", pki().auth("db", pki().esl("DB"), "KEK", "2026-01-01 00:00:00"),
       EFI_SECURITY_VIOLATION},
      {"older stamp", pki().auth("db", pki().esl("Other"), "KEK", "2025-12-31 23:59:59"), EFI_SECURITY_VIOLATION},
      {"nanosecond set", nanosecond, EFI_SECURITY_VIOLATION},
      {"month 13", bad_month, EFI_SECURITY_VIOLATION},
      {"truncated descriptor", truncated, EFI_SECURITY_VIOLATION},
      {"AuthInfo longer than the data", long_length, EFI_SECURITY_VIOLATION},
      {"wrong certificate type", wrong_type, EFI_SECURITY_VIOLATION},
      {"wrong certificate GUID", wrong_cert_guid, EFI_SECURITY_VIOLATION},
      {"tampered payload", tamper(good.size() - 5), EFI_SECURITY_VIOLATION},
      {"tampered signature", tamper(descriptor - 10), EFI_SECURITY_VIOLATION},
      {"tampered stamp", tamper(6), EFI_SECURITY_VIOLATION},
      {"signed by a key enrolled nowhere", pki().auth("db", pki().esl("Other"), "Other", "2026-02-01 00:00:00"),
       EFI_SECURITY_VIOLATION},
      {"signed by a key only in db", pki().auth("db", pki().esl("Other"), "DB", "2026-02-01 00:00:00"),
       EFI_SECURITY_VIOLATION},
  };
  const Bytes db = *get(u"db", kDb);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(set(u"db", kDb, kAuth, c.data), c.expected);
    EXPECT_EQ(get(u"db", kDb), db);
  }
  // KEK is verified against PK: a KEK signed by itself is refused.
  EXPECT_EQ(set(u"KEK", kGlobal, kAuth, pki().auth("KEK", pki().esl("Other"), "KEK", "2026-02-01 00:00:00")),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(get(u"KEK", kGlobal), pki().esl("KEK"));
  // PK holds one list only.
  Bytes two = pki().esl("PK");
  Bytes other = pki().esl("Other");
  two.insert(two.end(), other.begin(), other.end());
  EXPECT_EQ(set(u"PK", kGlobal, kAuth, pki().auth("PK", two, "PK", "2026-02-01 00:00:00")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(get(u"PK", kGlobal), pki().esl("PK"));
  // Without the non-volatile attribute a key variable is refused.
  EXPECT_NE(set(u"db", kDb, 0x26, good), EFI_SUCCESS);
  EXPECT_EQ(get(u"db", kDb), db);
}

TEST_F(Authenticated, SignedByKekOrPkIsAccepted) {
  enroll();
  EXPECT_EQ(set(u"db", kDb, kAuth, pki().auth("db", pki().esl("Other"), "PK", "2026-02-01 00:00:00")), EFI_SUCCESS);
  EXPECT_EQ(get(u"db", kDb), pki().esl("Other"));
  EXPECT_EQ(set(u"db", kDb, kAuth, pki().auth("db", pki().esl("DB"), "KEK", "2026-02-02 00:00:00")), EFI_SUCCESS);
  EXPECT_EQ(get(u"db", kDb), pki().esl("DB"));
}

TEST_F(Authenticated, AppendsMergeAndDuplicatesWriteNothing) {
  enroll();
  Bytes both = pki().esl("DB");
  Bytes other = pki().esl("Other");
  both.insert(both.end(), other.begin(), other.end());
  ASSERT_EQ(set(u"db", kDb, kAppend, pki().auth("db", other, "KEK", "2026-02-01 00:00:00", true)), EFI_SUCCESS);
  EXPECT_EQ(get(u"db", kDb), both);

  // The same signature again at the same stamp: success, nothing programmed.
  uint64_t programmed = p->flash().counters().bytes_programmed;
  EXPECT_EQ(set(u"db", kDb, kAppend, pki().auth("db", other, "KEK", "2026-02-01 00:00:00", true)), EFI_SUCCESS);
  EXPECT_EQ(p->flash().counters().bytes_programmed, programmed);
  EXPECT_EQ(get(u"db", kDb), both);
  // At a later stamp the stamp advances but no data is added; an append at
  // an older stamp is taken and keeps the later stamp.
  EXPECT_EQ(set(u"db", kDb, kAppend, pki().auth("db", other, "KEK", "2026-03-01 00:00:00", true)), EFI_SUCCESS);
  EXPECT_EQ(get(u"db", kDb), both);
  EXPECT_EQ(set(u"db", kDb, kAuth, pki().auth("db", other, "KEK", "2026-02-15 00:00:00")), EFI_SECURITY_VIOLATION);
  // An append to PK is refused.
  EXPECT_EQ(set(u"PK", kGlobal, kAppend, pki().auth("PK", pki().esl("Other"), "PK", "2026-02-01 00:00:00", true)),
            EFI_INVALID_PARAMETER);
}

TEST_F(Authenticated, SignedDeletesAndTheModes) {
  enroll();
  EXPECT_EQ(set(u"db", kDb, kAuth, pki().auth("db", {}, "KEK", "2026-02-01 00:00:00")), EFI_SUCCESS);
  EXPECT_FALSE(get(u"db", kDb));
  // Deleting PK at run time returns the platform to Setup mode.
  p->ready_to_lock();
  p->exit_boot_services();
  EXPECT_EQ(set(u"PK", kGlobal, kAuth, pki().auth("PK", {}, "PK", "2026-02-01 00:00:00")), EFI_SUCCESS);
  EXPECT_FALSE(get(u"PK", kGlobal));
  EXPECT_EQ(g_nv.secure_boot.mode, MODE_SETUP);
  EXPECT_EQ(get(u"SetupMode", kGlobal), Bytes{1});
  EXPECT_EQ(get(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID), Bytes{1});
}

TEST_F(Authenticated, PkChangesTheModesCannotFollowAreRefusedBeforeStoring) {
  // Audit mode: enrolling PK would need a move the modes do not make.
  ASSERT_EQ(variable_set_core(u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID, 7, 1, "\x02"), EFI_SUCCESS);
  nvhost::Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  ASSERT_EQ(g_nv.secure_boot.mode, MODE_AUDIT);
  EXPECT_EQ(set(u"PK", kGlobal, kAuth, pki().auth("PK", pki().esl("PK"), "PK", "2026-01-01 00:00:00")),
            EFI_INVALID_PARAMETER);
  EXPECT_FALSE(get(u"PK", kGlobal));
  EXPECT_EQ(g_nv.secure_boot.mode, MODE_AUDIT);
}

// Deployed mode never loses PK: a write is judged by what the core makes of
// it, so a payload under attributes without boot-service access (which the
// core stores as a deletion) is refused like a signed deletion.
TEST_F(Authenticated, DeployedModeRefusesEveryWriteThatWouldDeletePk) {
  enroll();
  ASSERT_EQ(variable_set_core(u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID, 7, 1, "\x03"), EFI_SUCCESS);
  nvhost::Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  ASSERT_EQ(g_nv.secure_boot.mode, MODE_DEPLOYED);
  Keys &k = pki();
  struct Case {
    const char *what;
    uint32_t attributes;
    Bytes data;
  } cases[] = {
      {"signed deletion", kAuth, k.auth("PK", {}, "PK", "2026-02-01 00:00:00")},
      {"payload under NV and time-based attributes only", 0x21,
       k.auth_for_attributes("PK", k.esl("PK"), "PK", 0x21, "2026-02-02 00:00:00")},
      {"payload under NV, time-based and append", 0x61,
       k.auth_for_attributes("PK", k.esl("PK"), "PK", 0x61, "2026-02-03 00:00:00")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(set(u"PK", kGlobal, c.attributes, c.data), EFI_INVALID_PARAMETER);
    EXPECT_EQ(get(u"PK", kGlobal), k.esl("PK"));
    EXPECT_EQ(g_nv.secure_boot.mode, MODE_DEPLOYED);
    EXPECT_EQ(get(u"SetupMode", kGlobal), Bytes{0});
  }
  // PK still decides: a key signed by anybody else is refused.
  EXPECT_EQ(set(u"KEK", kGlobal, kAuth, k.auth("KEK", k.esl("Other"), "Other", "2026-03-01 00:00:00")),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(get(u"KEK", kGlobal), k.esl("KEK"));
  // A signed replacement of PK is still taken and keeps Deployed mode.
  EXPECT_EQ(set(u"PK", kGlobal, kAuth, k.auth("PK", k.esl("PK"), "PK", "2026-03-02 00:00:00")), EFI_SUCCESS);
  EXPECT_EQ(g_nv.secure_boot.mode, MODE_DEPLOYED);
}

// A stored mode that disagrees with PK (left by other firmware, or by a power
// cut) follows PK at start: User and Deployed mode need PK, Setup and Audit
// mode have none, so SecureBoot is never published as 1 without PK.
TEST_F(Authenticated, StoredModesFollowPkAtStart) {
  struct Case {
    const char *what;
    bool pk;
    uint8_t stored;
    uint32_t mode;
  } cases[] = {
      {"Deployed without PK", false, MODE_DEPLOYED, MODE_SETUP},
      {"User without PK", false, MODE_USER, MODE_SETUP},
      {"Audit without PK", false, MODE_AUDIT, MODE_AUDIT},
      {"Setup with PK", true, MODE_SETUP, MODE_USER},
      {"Audit with PK", true, MODE_AUDIT, MODE_DEPLOYED},
      {"Deployed with PK", true, MODE_DEPLOYED, MODE_DEPLOYED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    p.reset();
    p = nvtest::boot_platform();
    if (c.pk) enroll();
    ASSERT_EQ(variable_set_core(u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID, 7, 1, &c.stored), EFI_SUCCESS);
    for (int boot = 0; boot < 2; boot++) {
      nvhost::Platform::reset(p);
      ASSERT_EQ(p->boot(), EFI_SUCCESS);
      EXPECT_EQ(g_nv.secure_boot.mode, c.mode);
      EXPECT_EQ(get(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID), Bytes{uint8_t(c.mode)});
      const bool has_pk = c.mode == MODE_USER || c.mode == MODE_DEPLOYED;
      EXPECT_EQ(get(u"SetupMode", kGlobal), Bytes{uint8_t(has_pk ? 0 : 1)});
      EXPECT_EQ(get(u"PK", kGlobal).has_value(), c.pk);
      close_window();
      EXPECT_EQ(get(u"SecureBoot", kGlobal), Bytes{uint8_t(has_pk ? 1 : 0)});
    }
  }
}

// Bytes a new record may still take in the NV store: the free space below
// the next GUID slot, less the 10 erased bytes always left there.
int64_t nv_room() {
  const StoreDescriptor *s = g_nv.list.nv;
  return int64_t(s->size) - 16 * (int64_t(s->guid_count) + 1) - 10 - int64_t(s->free_ptr - s->base);
}

// A key write whose hook then writes the mode variables, on an NV store left
// with room for the key's record but not for the mode record after it: the
// status says what is stored, and the modes agree with what is stored, in
// this boot and the next.
TEST_F(Authenticated, KeyWritesOnANearlyFullStoreTellTheTruth) {
  constexpr EFI_GUID kFiller = {0xF111E700, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
  struct Case {
    const char *what;
    bool user_mode;  // PK enrolled and the owner present
    std::u16string name;
    EFI_GUID guid;
    Bytes data;
    Bytes stored;  // the key's value once the write is taken
    bool garbage = false;  // a deleted value a compaction gives back: the write must then be taken
  };
  Keys &k = pki();
  const Case cases[] = {
      {"PK enrolment in Setup mode", false, u"PK", kGlobal, k.auth("PK", k.esl("PK"), "PK", "2026-01-01 00:00:00"),
       k.esl("PK")},
      {"new dbx by the owner in User mode", true, u"dbx", kDb,
       k.auth("dbx", k.esl("Other"), "Other", "2026-02-01 00:00:00"), k.esl("Other")},
      {"PK enrolment with room behind a compaction", false, u"PK", kGlobal,
       k.auth("PK", k.esl("PK"), "PK", "2026-01-01 00:00:00"), k.esl("PK"), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    p.reset();
    p = nvtest::boot_platform();
    if (c.user_mode) {
      enroll();
      ASSERT_EQ(set(u"SystemAccess", SYSTEM_ACCESS_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0}), EFI_SUCCESS);
      ASSERT_EQ(set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 3, {1, 1, 0, 0, 0, 0, 0}), EFI_SUCCESS);
    } else {
      ASSERT_EQ(set(u"db", kDb, kAuth, k.auth("db", k.esl("DB"), "KEK", "2026-01-01 00:00:00")), EFI_SUCCESS);
      ASSERT_EQ(set(u"KEK", kGlobal, kAuth, k.auth("KEK", k.esl("KEK"), "PK", "2026-01-01 00:00:00")), EFI_SUCCESS);
    }
    const std::optional<Bytes> before = get(c.name, c.guid);
    const uint32_t mode_before = g_nv.secure_boot.mode;
    const Bytes snapshot(p->flash().raw(), p->flash().raw() + p->flash().size());
    // What the write and the writes of its hook take, measured on a copy.
    const int64_t room = nv_room();
    ASSERT_EQ(set(c.name, c.guid, kAuth, c.data), EFI_SUCCESS);
    const int64_t need = room - nv_room();
    std::copy(snapshot.begin(), snapshot.end(), p->flash().raw());
    nvhost::Platform::reset(p);
    ASSERT_EQ(p->boot(), EFI_SUCCESS);
    if (c.user_mode) {
      ASSERT_EQ(set(u"SystemAccess", SYSTEM_ACCESS_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0}), EFI_SUCCESS);
    }

    if (c.garbage) {
      ASSERT_EQ(set(u"Junk", kFiller, 7, Bytes(size_t(need + 64), 0x4A)), EFI_SUCCESS);
      ASSERT_EQ(set(u"Junk", kFiller, 0, {}), EFI_SUCCESS);
    }
    // Filled up to one byte short of that: the key's own record still fits.
    // Two one-byte probes give the overhead of a filler record (the first
    // also takes the filler GUID's slot).
    int64_t overhead = 0;
    for (char16_t n : {u'A', u'B'}) {
      const int64_t r0 = nv_room();
      ASSERT_EQ(set(u"Fill" + std::u16string(1, n), kFiller, 7, {0}), EFI_SUCCESS);
      overhead = r0 - nv_room() - 1;
    }
    for (char16_t n = u'C'; nv_room() != need - 1; n++) {
      const int64_t left = nv_room() - (need - 1);
      ASSERT_GT(left, overhead);
      int64_t size = left - overhead;
      if (size > 16000) size = std::min<int64_t>(16000, size - overhead - 1);
      ASSERT_EQ(set(u"Fill" + std::u16string(1, n), kFiller, 7, Bytes(size_t(size), 0x5A)), EFI_SUCCESS);
    }
    ASSERT_EQ(nv_room(), need - 1);

    const EFI_STATUS st = set(c.name, c.guid, kAuth, c.data);
    if (c.garbage) EXPECT_EQ(st, EFI_SUCCESS) << "a compaction gives the room";
    for (int boot = 0; boot < 2; boot++) {
      SCOPED_TRACE(boot == 0 ? "same boot" : "next boot");
      const bool taken = get(c.name, c.guid) == std::optional<Bytes>(c.stored);
      EXPECT_EQ(st == EFI_SUCCESS, taken) << "status " << std::hex << st;
      if (!taken) EXPECT_EQ(get(c.name, c.guid), before);
      if (c.user_mode) {
        EXPECT_EQ(get(u"VendorKeys", kGlobal), Bytes{uint8_t(taken ? 0 : 1)});
      } else {
        EXPECT_EQ(g_nv.secure_boot.mode, taken ? MODE_USER : mode_before);
        EXPECT_EQ(get(u"SetupMode", kGlobal), Bytes{uint8_t(taken ? 0 : 1)});
      }
      nvhost::Platform::reset(p);
      ASSERT_EQ(p->boot(), EFI_SUCCESS);
    }
  }
}

TEST_F(Authenticated, VendorKeysClearWhenTheOwnerChangesKeysInUserMode) {
  enroll();
  ASSERT_EQ(set(u"SystemAccess", SYSTEM_ACCESS_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0}), EFI_SUCCESS);
  ASSERT_EQ(set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 3, {1, 1, 0, 0, 0, 0, 0}), EFI_SUCCESS);
  ASSERT_TRUE(secure_boot_owner_present());
  // The owner needs no signature.
  EXPECT_EQ(set(u"db", kDb, kAuth, pki().auth("db", pki().esl("Other"), "Other", "2026-02-01 00:00:00")),
            EFI_SUCCESS);
  EXPECT_EQ(get(u"VendorKeysNv", VENDOR_KEYS_NV_GUID), Bytes{0});
  EXPECT_EQ(get(u"VendorKeys", kGlobal), Bytes{0});
  EXPECT_EQ(set(u"db", kDb, kAuth, pki().auth("db", pki().esl("DB"), "Other", "2026-02-02 00:00:00")), EFI_SUCCESS);
  EXPECT_EQ(get(u"VendorKeys", kGlobal), Bytes{0});
  // Once the window closes the owner is gone and signatures count again.
  close_window();
  EXPECT_EQ(set(u"db", kDb, kAuth, pki().auth("db", pki().esl("Other"), "Other", "2026-02-03 00:00:00")),
            EFI_SECURITY_VIOLATION);
}

TEST_F(Authenticated, PrivateVariableStaysWithItsFirstSigner) {
  const Bytes v1 = {1, 2, 3};
  ASSERT_EQ(set(u"Private", kPrivate, kAuth, pki().auth("Private", v1, "Other", "2026-01-01 00:00:00", false,
                                                          kPrivateText)),
            EFI_SUCCESS);
  EXPECT_EQ(get(u"Private", kPrivate), v1);
  EXPECT_EQ(set(u"Private", kPrivate, kAuth,
                pki().auth("Private", {4}, "DB", "2026-01-02 00:00:00", false, kPrivateText)),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(set(u"Private", kPrivate, kAuth,
                pki().auth("Private", {5}, "Other", "2026-01-03 00:00:00", false, kPrivateText)),
            EFI_SUCCESS);
  EXPECT_EQ(get(u"Private", kPrivate), Bytes{5});
  // A certificate embedded in the signature that did not sign it proves nothing.
  Bytes forged = pki().auth("Private", {6}, "Other", "2026-01-04 00:00:00", false, kPrivateText);
  forged[forged.size() - 1] ^= 1;  // payload changed after signing
  EXPECT_EQ(set(u"Private", kPrivate, kAuth, forged), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(get(u"Private", kPrivate), Bytes{5});
}

// A signature list of `count` SHA-256 entries (16-byte owner, 32-byte hash).
Bytes sha256_list(size_t count, uint8_t seed) {
  static constexpr uint8_t kSha256Guid[16] = {0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40,
                                              0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28};
  Bytes l(kSha256Guid, kSha256Guid + 16);
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) l.push_back(uint8_t(v >> (8 * i)));
  };
  u32(uint32_t(28 + 48 * count));
  u32(0);
  u32(48);
  for (size_t i = 0; i < count; ++i)
    for (int b = 0; b < 48; ++b) l.push_back(uint8_t(b < 16 ? 0x11 : seed + i * 7 + b));
  return l;
}

// The largest variable QueryVariableInfo reports for a time-based
// authenticated variable is one a db write of exactly that size reaches
// (name and stored lists): the extended header is counted.
TEST_F(Authenticated, DbOfTheReportedMaximumSizeFits) {
  NV_VARIABLE_SERVICES *smm = p->smm_variable();
  ASSERT_NE(smm, nullptr);
  auto maximum = [&] {
    UINT64 a = 0, b = 0, c = 0;
    EXPECT_EQ(smm->QueryVariableInfo(kAuth, &a, &b, &c), EFI_SUCCESS);
    return c;
  };
  // A filler that leaves a few KB, sized so that the lists can fill the
  // reported size exactly: 3 bytes of name ("db"), 28 of list header, 48 per entry.
  UINT64 room = maximum();
  ASSERT_GT(room, 6000u);
  Bytes filler(size_t(room - 3000), 0x5A);
  ASSERT_EQ(set(u"Filler", kPrivate, 0x07, filler), EFI_SUCCESS);
  room = maximum();
  filler.resize(filler.size() + size_t((room - 3 - 28) % 48), 0x5A);
  ASSERT_EQ(set(u"Filler", kPrivate, 0x07, filler), EFI_SUCCESS);
  room = maximum();
  ASSERT_EQ((room - 3 - 28) % 48, 0u);
  const Bytes lists = sha256_list(size_t((room - 3 - 28) / 48), 0x40);
  ASSERT_EQ(lists.size() + 3, room);
  ASSERT_EQ(set(u"db", kDb, kAuth, pki().auth("db", lists, "KEK", "2026-01-01 00:00:00")), EFI_SUCCESS);
  EXPECT_EQ(get(u"db", kDb), lists);
  EXPECT_EQ(get(u"Filler", kPrivate), filler);
}

}  // namespace

namespace {

// Power cuts at programmed bytes of authenticated writes: after the cut and a
// reboot the key holds its old or its new value, the stored and published
// modes agree with PK, and the key database passes the check.
class AuthPowerCut : public Authenticated {
 protected:
  struct Outcome {
    std::optional<Bytes> value;
    uint32_t mode;
  };
  // Runs `op` on the enrolled image with a cut after `n` programmed bytes
  // (no cut when n is past the end), then boots again.
  Outcome cut_after(const Bytes &snapshot, uint64_t n, const std::u16string &name, const EFI_GUID &guid,
                    uint32_t attrs, const Bytes &data, bool *cut) {
    std::copy(snapshot.begin(), snapshot.end(), p->flash().raw());
    nvhost::Platform::reset(p);
    EXPECT_EQ(p->boot(), EFI_SUCCESS);
    p->flash().arm_power_cut(n, nvhost::FlashDevice::CutUnit::ProgrammedBytes, 0xA07 + n);
    (void)set(name, guid, attrs, data);
    *cut = p->flash().power_cut_happened();
    p->flash().disarm_power_cut();
    p->flash().power_on();
    nvhost::Platform::reset(p);
    EXPECT_EQ(p->boot(), EFI_SUCCESS);
    return {get(name, guid), g_nv.secure_boot.mode};
  }
  void expect_modes_agree_with_pk() {
    bool pk = get(u"PK", kGlobal).has_value();
    EXPECT_EQ(g_nv.secure_boot.mode, pk ? MODE_USER : MODE_SETUP);
    EXPECT_EQ(get(u"SetupMode", kGlobal), Bytes{uint8_t(pk ? 0 : 1)});
  }
  void sweep(const std::u16string &name, const EFI_GUID &guid, uint32_t attrs, const Bytes &data,
             const std::optional<Bytes> &old_value, const std::optional<Bytes> &new_value) {
    const Bytes snapshot(p->flash().raw(), p->flash().raw() + p->flash().size());
    bool cut = true;
    for (uint64_t n = 0; cut; n += (n < 64 ? 1 : 7)) {
      SCOPED_TRACE("cut after " + std::to_string(n) + " programmed bytes");
      Outcome o = cut_after(snapshot, n, name, guid, attrs, data, &cut);
      EXPECT_TRUE(o.value == old_value || o.value == new_value);
      expect_modes_agree_with_pk();
      if (o.value) EXPECT_EQ(siglist_check(o.value->data(), o.value->size(), nullptr), EFI_SUCCESS);
      if (HasFailure()) return;
    }
  }
};

TEST_F(AuthPowerCut, AppendToDb) {
  enroll();
  Bytes both = pki().esl("DB");
  Bytes other = pki().esl("Other");
  both.insert(both.end(), other.begin(), other.end());
  sweep(u"db", kDb, kAppend, pki().auth("db", other, "KEK", "2026-02-01 00:00:00", true), pki().esl("DB"), both);
}

TEST_F(AuthPowerCut, DeletePk) {
  enroll();
  sweep(u"PK", kGlobal, kAuth, pki().auth("PK", {}, "PK", "2026-02-01 00:00:00"), pki().esl("PK"), std::nullopt);
}

TEST_F(AuthPowerCut, EnrolPk) {
  sweep(u"PK", kGlobal, kAuth, pki().auth("PK", pki().esl("PK"), "PK", "2026-01-01 00:00:00"), std::nullopt,
        pki().esl("PK"));
}

// Every SMM pool allocation of an authenticated append failing in turn: the
// write is refused, nothing is stored, nothing leaks.
TEST_F(Authenticated, AllocationFailuresOnTheAuthenticatedPath) {
  enroll();
  const Bytes db = *get(u"db", kDb);
  const Bytes data = pki().auth("db", pki().esl("Other"), "KEK", "2026-02-01 00:00:00", true);
  for (int allow = 0;; allow++) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allow));
    auto in_use = p->smm().live_allocations();
    EFI_STATUS st;
    int refused;
    {
      nvtest::PoolFailure failure(allow);
      st = set(u"db", kDb, kAppend, data);
      refused = failure.refused();
    }
    EXPECT_EQ(p->smm().live_allocations(), in_use);
    if (refused == 0) {
      EXPECT_EQ(st, EFI_SUCCESS);
      break;
    }
    EXPECT_TRUE(EFI_ERROR(st));
    EXPECT_EQ(get(u"db", kDb), db);
    if (HasFailure()) break;
  }
}

}  // namespace

namespace {

// The Microsoft KEK and db lists that the ovmf package's store carries,
// signed with the test keys and appended: the databases then hold the test
// and the Microsoft certificates, every list the check takes.
TEST_F(Authenticated, MicrosoftListsFromTheOvmfStoreAreAppended) {
  const std::string path = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
  std::optional<Bytes> store = nvtest::ovmf_variable_store(path);
  if (!store) GTEST_SKIP() << path << " is not installed (Debian package ovmf)";
  std::map<std::u16string, Bytes> ms;
  for (const nvtest::RefRecord &r : nvtest::reference_records(*store, true)) {
    if (r.state == 0x3F) ms[r.name] = r.data;
  }
  ASSERT_TRUE(ms.count(u"KEK") && ms.count(u"db"));
  ASSERT_EQ(siglist_check(ms[u"db"].data(), ms[u"db"].size(), nullptr), EFI_SUCCESS);

  enroll();
  ASSERT_EQ(set(u"KEK", kGlobal, kAppend, pki().auth("KEK", ms[u"KEK"], "PK", "2026-02-01 00:00:00", true)),
            EFI_SUCCESS);
  ASSERT_EQ(set(u"db", kDb, kAppend, pki().auth("db", ms[u"db"], "KEK", "2026-02-01 00:00:00", true)),
            EFI_SUCCESS);
  Bytes kek = pki().esl("KEK");
  kek.insert(kek.end(), ms[u"KEK"].begin(), ms[u"KEK"].end());
  Bytes db = pki().esl("DB");
  db.insert(db.end(), ms[u"db"].begin(), ms[u"db"].end());
  EXPECT_EQ(get(u"KEK", kGlobal), kek);
  EXPECT_EQ(get(u"db", kDb), db);
  // Appending the same lists again adds nothing.
  ASSERT_EQ(set(u"db", kDb, kAppend, pki().auth("db", ms[u"db"], "KEK", "2026-02-01 00:00:00", true)),
            EFI_SUCCESS);
  EXPECT_EQ(get(u"db", kDb), db);
  // The stored databases still pass the check, and survive a reboot.
  nvhost::Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  std::optional<Bytes> stored = get(u"db", kDb);
  ASSERT_TRUE(stored);
  EXPECT_EQ(siglist_check(stored->data(), stored->size(), nullptr), EFI_SUCCESS);
}

}  // namespace
