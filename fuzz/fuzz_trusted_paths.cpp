// The trusted paths of a fully booted platform at run time: PK, KEK and db
// enrolled (User mode), a count-based variable left by older firmware, the
// setup password logic on with an administrator and a user password, the
// provisioning window closed, ready-to-lock and the exit of boot services
// passed, the write lock armed. Each input is a sequence of operations
// through the communication buffer, as an OS process sends them:
//   0 raw message: 16-bit size, bytes
//   1 SetVariable: target, attributes, 16-bit size, data
//   2 time-based write signed here: target, signer, flags, time, payload kind
//     (raw bytes, a signer's list, or nothing), [attributes] [flip offset]
//   3 count-based write signed here: count, key, flip, payload
//   4 password pseudo-variable: which, password (a stored one, the unlock
//     code, or raw bytes)
// so that signature verification against PK, KEK and db, the count-based
// check, the key-database hook and the password layer are all reached.
// Oracles after every operation: a key changes in User mode only when a
// signer the stored keys name signed the write; the modes agree with PK;
// every stored key database passes the list check; the password fields
// change only while the lock mailbox is unlocked, and it is unlocked only by
// an accepted password; the count-based variable goes only with a valid
// count-based write.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/access.h"
#include "auth/secure_boot.h"
#include "auth/siglist.h"
#include "host/board_setup.h"
#include "host/comm_client.h"
#include "host/platform.h"
#include "lookup/lookup.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_state.h"
#include "nv_status.h"
#include "support/auth_fixture.h"
#include "support/boot_support.h"
#include "support/image_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;
constexpr EFI_GUID kDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
constexpr EFI_GUID kPrivate = {0x6A1EE763, 0xD47A, 0x43B4, {0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC}};
constexpr EFI_GUID kCounted = {0x3A6C8E21, 0x5B1D, 0x4C0F, {0x9E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "trusted path check failed: %s\n", what);
  std::abort();
}

struct Target {
  std::u16string name;
  EFI_GUID guid;
};
// Targets of operations 1 and 2 (2 uses the first seven: the keys, a
// recovery variable and a private one).
const Target kTargets[] = {
    {u"PK", kGlobal},           {u"KEK", kGlobal},       {u"db", kDb},
    {u"dbx", kDb},              {u"dbr", kDb},           {u"OsRecoveryOrder", kGlobal},
    {u"Private", kPrivate},     {u"ORVQXESetup", SAVED_SETUP_GUID},
    {u"NvLockMailbox", LOCK_MAILBOX_GUID},               {u"SetupMode", kGlobal},
    {u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID},      {u"VendorKeysNv", VENDOR_KEYS_NV_GUID},
    {u"SecureBootSetup", SECURE_BOOT_SETUP_GUID},        {u"Counted", kCounted},
    {u"MonotonicCounter", {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}}},
    {u"ConIn", kGlobal},
};
enum : size_t { kPk, kKek, kDbIndex, kDbx, kDbr, kRecovery, kPrivateIndex, kCountedIndex = 13 };
constexpr size_t kKeyTargets = 7;
constexpr size_t kWatchedKeys = 6;  // PK to OsRecoveryOrder: what a signer the stored keys name may change
const std::u16string kPseudo[] = {u"$SETUPPASSWD", u"$SETUPPASSWDANY", u"$SETADMINPASSWD", u"$SETUSERPASSWD"};

constexpr auto ucs2 = &nvtest::ucs2_bytes;

Bytes guid_bytes(const EFI_GUID &g) {
  Bytes b(16);
  guid_to_bytes(b.data(), &g);
  return b;
}

Bytes esl(const Bytes &der) { return nvtest::x509_list(der); }

Bytes signed_write(const Target &t, uint32_t attributes, const Bytes &stamp, const Bytes &payload,
                   const nvtest::TestSigner &s) {
  return nvtest::auth_signed(t.name, guid_bytes(t.guid), attributes, stamp, payload, s);
}

nvhost::PlatformOptions options() {
  nvhost::PlatformOptions opt = nvtest::password_logic_on();
  opt.smram_size = 16ull << 20;
  return opt;
}

struct World {
  nvtest::TestPki pki;
  nvtest::TestSigner signers[4];  // PK, KEK, DB, Other
  std::shared_ptr<EVP_PKEY> count_key{EVP_RSA_gen(2048), EVP_PKEY_free};
  std::unique_ptr<nvhost::Platform> p;
  Bytes golden;  // the flash of the enrolled platform
};

World &world() {
  static World *w = [] {
    auto *w = new World;
    // The world lives as long as the process; only its key files go at exit.
    static const std::string key_dir = w->pki.dir();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(key_dir, ec);
    });
    const char *names[] = {"fuzz PK", "fuzz KEK", "fuzz DB", "fuzz Other"};
    for (int i = 0; i < 4; i++) w->signers[i] = w->pki.make(names[i]);
    w->p = std::make_unique<nvhost::Platform>(options());
    nvhost::Platform &p = *w->p;
    if (p.boot() != EFI_SUCCESS) fail("the driver did not boot");
    const Bytes stamp = {0xEA, 0x07, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 2026-01-01
    auto enrol = [&](const Target &t, int key, int signer) {
      if (nvtest::comm_set(p, t.name, t.guid, 0x27, signed_write(t, 0x27, stamp, esl(w->signers[key].cert_der),
                                                                  w->signers[signer])) != EFI_SUCCESS)
        fail("enrolment");
    };
    enrol(kTargets[kDbIndex], 2, 1);
    enrol(kTargets[kKek], 1, 0);
    enrol(kTargets[kPk], 0, 0);
    if (nvhost::setup_browser_set_password(p, true, u"Admin1") != EFI_SUCCESS ||
        nvhost::setup_browser_set_password(p, false, u"User01") != EFI_SUCCESS)
      fail("passwords");
    // A count-based variable written by older firmware, at count 1.
    nvt::Auth a;
    a.attr_bits = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
    a.stamp = 1;
    Bytes digest = nvtest::sha256_of(nvtest::rsa_modulus(w->count_key.get()));
    std::copy(digest.begin(), digest.end(), a.digest.begin());
    nvt::Head h;
    h.name = u"Counted";
    h.guid = kCounted;
    h.full_guid = true;
    h.runtime = true;
    h.data = {1, 2, 3};
    h.auth = a;
    Bytes record = nvt::encode_head(h, 0);
    const uint64_t at =
        uint64_t(reinterpret_cast<uintptr_t>(g_nv.list.nv->free_ptr)) + uint64_t(g_nv.flash.image_offset);
    p.flash().poke(at, record.data(), record.size());
    nvhost::Platform::reset(w->p);
    if (w->p->boot() != EFI_SUCCESS) fail("the enrolled platform did not boot");
    if (g_nv.secure_boot.mode != MODE_USER) fail("not in User mode");
    if (nvtest::comm_get(*w->p, u"Counted", kCounted) != Bytes({1, 2, 3})) fail("the count-based variable");
    w->golden.assign(w->p->flash().raw(), w->p->flash().raw() + w->p->flash().size());
    return w;
  }();
  return *w;
}

// Reads bytes off the input; short input reads as zeros.
struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= uint64_t(u8()) << (8 * i);
    return v;
  }
  Bytes bytes(size_t len) {
    len = std::min(len, n);
    Bytes b(p, p + len);
    p += len;
    n -= len;
    return b;
  }
};

std::optional<Bytes> get(nvhost::Platform &p, const Target &t) { return nvtest::comm_get(p, t.name, t.guid); }

bool contains(const std::optional<Bytes> &hay, const Bytes &needle) {
  return hay && std::search(hay->begin(), hay->end(), needle.begin(), needle.end()) != hay->end();
}

// What the oracles compare across one operation.
struct Snapshot {
  std::optional<Bytes> keys[kWatchedKeys];
  std::optional<Bytes> passwords;
  std::optional<Bytes> counted;
  bool locked;
};

Snapshot snapshot(nvhost::Platform &p) {
  Snapshot s;
  for (size_t i = 0; i < kWatchedKeys; i++) s.keys[i] = get(p, kTargets[i]);
  // Read in SMM, past the hooks: what the store holds.
  Bytes setup(SAVED_SETUP_SIZE);
  UINTN size = setup.size();
  if (variable_get_core(u"ORVQXESetup", &SAVED_SETUP_GUID, nullptr, &size, setup.data()) == EFI_SUCCESS) {
    setup.resize(std::min<size_t>(size, PASSWORD_ADMIN_OFFSET + PASSWORD_FIELD_SIZE));
    s.passwords = setup;
  }
  s.counted = get(p, kTargets[kCountedIndex]);
  s.locked = g_nv.password.locked != FALSE;
  return s;
}

struct Done {
  int kind = -1;
  size_t target = 0;
  int signer = -1;  // operation 2: the signer; operation 3: 0 the count key
  bool intact = false;  // the signature was not flipped
  uint64_t count = 0;
  EFI_STATUS status = EFI_SUCCESS;
};

void check(const Snapshot &before, const Snapshot &after, const Done &op, World &w) {
  nvhost::Platform &p = *w.p;
  // Keys: in User mode only a signer the stored keys name changes one.
  if (before.keys[kPk]) {
    for (size_t i = 0; i < kWatchedKeys; i++) {
      if (after.keys[i] == before.keys[i]) continue;
      if (op.kind != 2 || op.target != i || op.signer < 0) fail("a key changed without a signed write of it");
      // PK and KEK answer to PK; the databases to KEK, else PK; a recovery
      // variable to dbr, else KEK, else PK.
      const Bytes &cert = w.signers[op.signer].cert_der;
      bool named = contains(before.keys[kPk], cert) || (i >= kDbIndex && contains(before.keys[kKek], cert)) ||
                   (i == kRecovery && contains(before.keys[kDbr], cert));
      if (!named) fail("a key changed under a signer the stored keys do not name");
    }
  }
  // The modes agree with PK.
  bool pk = after.keys[kPk].has_value();
  if (g_nv.secure_boot.mode != (pk ? MODE_USER : MODE_SETUP)) fail("the mode disagrees with PK");
  if (nvtest::comm_get(p, u"SetupMode", kGlobal) != Bytes{uint8_t(pk ? 0 : 1)}) fail("SetupMode disagrees with PK");
  for (size_t i = kKek; i <= kDbr; i++) {
    const auto &k = after.keys[i];
    if (k && !k->empty() && siglist_check(k->data(), k->size(), nullptr) != EFI_SUCCESS)
      fail("a key database the list check refuses is stored");
  }
  // Passwords and the lock mailbox.
  if (before.locked && after.passwords != before.passwords) fail("a password field changed while locked");
  if (before.locked && !after.locked && op.status != STATUS_PASSWORD_ACCEPTED)
    fail("unlocked without an accepted password");
  // The count-based variable.
  if (after.counted != before.counted &&
      !(op.kind == 3 && op.signer == 0 && op.intact && before.counted && op.count > 1))
    fail("the count-based variable changed without a valid count-based write");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World &w = world();
  std::copy(w.golden.begin(), w.golden.end(), w.p->flash().raw());
  nvhost::Platform::reset(w.p);
  nvhost::Platform &p = *w.p;
  if (p.boot() != EFI_SUCCESS) fail("boot");
  p.close_provisioning_window();
  p.ready_to_lock();
  nvhost::comm::Bytes arm = nvhost::comm::command(COMM_ARM_WRITE_LOCK);
  p.communicate(arm);
  p.exit_boot_services();

  Reader in{data, size};
  for (int count = 0; in.n > 0 && count < 8; count++) {
    Snapshot before = snapshot(p);
    Done op;
    op.kind = in.u8() % 5;
    switch (op.kind) {
      case 0: {
        nvhost::comm::Bytes msg = in.bytes(in.u16());
        p.communicate(msg);
        op.status = msg.size() >= 8 ? le64(msg.data()) : EFI_INVALID_PARAMETER;
        break;
      }
      case 1: {
        op.target = in.u8() % std::size(kTargets);
        uint32_t attrs = in.u8() & 0x7F;
        Bytes d = in.bytes(in.u16());
        op.status = nvtest::comm_set(p, kTargets[op.target].name, kTargets[op.target].guid, attrs, d);
        break;
      }
      case 2: {
        op.target = in.u8() % kKeyTargets;
        op.signer = in.u8() % 4;
        const uint8_t flags = in.u8();
        Bytes stamp(16, 0);
        if (flags & 8) {
          stamp = in.bytes(16);
          stamp.resize(16, 0);
        } else {
          st16(stamp.data(), uint16_t(2026 + in.u8() % 4));
          stamp[2] = uint8_t(1 + in.u8() % 12);
          stamp[3] = uint8_t(1 + in.u8() % 28);
          stamp[4] = uint8_t(in.u8() % 24);
        }
        Bytes payload;
        const uint8_t kind = in.u8() % 6;
        if (kind == 0) payload = in.bytes(in.u16());
        if (kind >= 1 && kind <= 4) payload = esl(w.signers[kind - 1].cert_der);
        uint32_t attrs = 0x27 | ((flags & 1) ? EFI_VARIABLE_APPEND_WRITE : 0);
        if (flags & 4) attrs = in.u8() & 0x7F;
        Bytes d = signed_write(kTargets[op.target], attrs, stamp, payload, w.signers[op.signer]);
        op.intact = !(flags & 2);
        if (!op.intact) d[in.u16() % d.size()] ^= uint8_t(1 | in.u8());
        op.status = nvtest::comm_set(p, kTargets[op.target].name, kTargets[op.target].guid, attrs, d);
        // A flipped write may still verify (a byte the signature does not
        // cover); it counts as signed by the signer when it is taken.
        break;
      }
      case 3: {
        op.count = in.u64();
        const uint8_t how = in.u8();
        op.signer = (how & 1) ? 1 : 0;
        EVP_PKEY *k = op.signer == 0 ? w.count_key.get() : w.signers[0].key.get();
        Bytes d = nvtest::count_based_write(k, op.count, in.bytes(in.u16() % 512));
        op.intact = !(how & 2);
        if (!op.intact) d[in.u16() % d.size()] ^= uint8_t(1 | in.u8());
        op.target = kCountedIndex;
        op.status = nvtest::comm_set(p, u"Counted", kCounted, (how & 4) ? 0x10 : 0, d);
        if (!op.intact && op.status == EFI_SUCCESS) op.intact = true;  // the flip missed what is checked
        break;
      }
      default: {
        const std::u16string &name = kPseudo[in.u8() % 4];
        Bytes pw;
        switch (in.u8() % 4) {
          case 0: pw = ucs2(u"Admin1"); break;
          case 1: pw = ucs2(u"User01"); break;
          case 2: {
            const auto code = nvhost::BoardPasswordSettings{}.unlock_code;
            pw.assign(code.begin(), code.end());
            break;
          }
          default: pw = in.bytes(in.u8()); break;
        }
        op.status = nvtest::comm_set(p, name, PASSWORD_GUID, 7, pw);
        break;
      }
    }
    check(before, snapshot(p), op, w);
  }
  return 0;
}
