/*
 * Drives a simulated platform and its flash through seeded variable writes and keeps a plain model
 * of what the store should hold after them. make_workload builds ordinary operations against a
 * running State, and add_guarded_writes inserts signed, password and Timeout writes between them.
 * Rig::run sends an operation to the platform, apply_op makes the same change in the model, and
 * state_diff or model_after compares the model with what read_state finds. first_boot must come
 * before a Rig's other calls, because it creates the platform and the flash; reboot then puts a
 * new platform on that same flash. The helpers at the end handle replay ids, environment switches
 * and sample points.
 */
#include "reliability/harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <sstream>

#include "access/access.h"
#include "auth/auth.h"
#include "lookup/lookup.h"
#include "nv_state.h"
#include "nv_status.h"
#include "session/image.h"
#include "session/layout.h"
#include "support/auth_fixture.h"
#include "support/boot_support.h"
#include "support/flash_fixture.h"
#include "support/image_builder.h"
#include "update/writer.h"

namespace rel {

namespace {

// A workload name numbered n takes entry n % 3, so the number alone fixes the GUID: Rel04 goes
// with the second entry.
const EFI_GUID kGuids[] = {
    {0x6A0C1E51, 0x2B7D, 0x4C11, {0x9E, 0x01, 0x5D, 0x3A, 0x77, 0x10, 0xC2, 0x01}},
    {0x6A0C1E52, 0x2B7D, 0x4C11, {0x9E, 0x01, 0x5D, 0x3A, 0x77, 0x10, 0xC2, 0x02}},
    {0x6A0C1E53, 0x2B7D, 0x4C11, {0x9E, 0x01, 0x5D, 0x3A, 0x77, 0x10, 0xC2, 0x03}},
};
// Few enough that names repeat within a workload, which gives deletes and appends something to
// work on. make_workload writes the number as two decimal digits, so this must not exceed 100.
constexpr int kNames = 24;

// Each character from 0x80 up becomes '?', so two names that differ only in such characters give
// the same text.
std::string narrow(const std::u16string &s) {
  std::string o;
  for (char16_t c : s) o.push_back(c < 0x80 ? char(c) : '?');
  return o;
}

}  // namespace

// The GUID is compared as raw bytes, not field by field; the map needs only a consistent order,
// not a meaningful one.
bool Key::operator<(const Key &o) const {
  if (name != o.name) return name < o.name;
  return std::memcmp(&guid, &o.guid, sizeof guid) < 0;
}
bool Key::operator==(const Key &o) const { return name == o.name && guid_equal(guid, o.guid); }

std::string key_text(const Key &k) { return narrow(k.name) + "/" + nvt::guid_str(k.guid); }

// Shows the size and the first byte only, so two values that differ further in can read the same
// in a report even though state_diff found them unequal.
static std::string value_text(const std::optional<Value> &v) {
  if (!v) return "absent";
  std::ostringstream o;
  o << "attributes 0x" << std::hex << v->attributes << std::dec << ", " << v->data.size() << " bytes";
  if (!v->data.empty()) o << " starting 0x" << std::hex << int(v->data[0]);
  if (v->auth)
    o << std::hex << ", stamp 0x" << v->auth->stamp << ", key digest " << int(v->auth->digest[0]) << int(v->auth->digest[1])
      << "..";
  return o.str();
}

// Stops at the first difference: variables missing or changed come before ones that should not
// exist. An empty string means the two states agree.
std::string state_diff(const State &expected, const State &seen) {
  for (const auto &[k, v] : expected) {
    auto it = seen.find(k);
    if (it == seen.end()) return key_text(k) + " is missing (expected " + value_text(v) + ")";
    if (!(it->second == v)) return key_text(k) + " holds " + value_text(it->second) + ", expected " + value_text(v);
  }
  for (const auto &[k, v] : seen)
    if (!expected.count(k)) return key_text(k) + " appeared (" + value_text(v) + ")";
  return "";
}

std::string op_text(const Op &op) {
  // Indexed by op.kind, so the order must follow the enumerators of Op::Kind.
  static const char *const kinds[] = {"set", "delete", "append", "signed set", "signed append", "signed delete",
                                      "password store"};
  const char *kind = kinds[op.kind];
  return std::string(kind) + " " + key_text(op.key) + " (" + std::to_string(op.data.size()) + " bytes, " +
         (op.path == Path::BootDriver ? "boot-time driver" : "communication buffer") + ")";
}

void apply_op(State &s, const Op &op) {
  switch (op.kind) {
    case Op::Set:
      s[op.key] = Value{op.attributes, op.data};
      break;
    case Op::Delete:
      // A variable with a default does not vanish when deleted: the model goes back to the
      // fallback value.
      if (op.fallback)
        s[op.key] = *op.fallback;
      else
        s.erase(op.key);
      break;
    case Op::Append: {
      // operator[] creates an empty value when the key is absent, so an append to a missing
      // variable acts as a set.
      Value &v = s[op.key];
      v.attributes = op.attributes;
      v.data.insert(v.data.end(), op.data.begin(), op.data.end());
      break;
    }
    case Op::SignedSet:
      // data holds the whole signed file and payload the contents it stores, so the model takes
      // payload. The authentication state cannot be worked out here; model_after fills it in from
      // what was read.
      s[op.key] = Value{op.attributes, op.payload, std::nullopt};
      break;
    case Op::SignedAppend: {
      Value &v = s[op.key];
      v.attributes = op.attributes;
      v.data.insert(v.data.end(), op.payload.begin(), op.payload.end());
      break;
    }
    case Op::SignedDelete:
      s.erase(op.key);
      break;
    case Op::Password:
      break;  // the stored form is taken
  }
}

// Relies on enumerator order: SignedSet and the kinds after it count as guarded. A plain set or
// delete counts too when it carries a fallback, as the Timeout writes can.
bool guarded_op(const Op &op) { return op.kind >= Op::SignedSet || op.fallback; }

Op probe_op(const Op &like, Bytes data) {
  Op op;
  op.key = Key{u"RelProbe", kGuids[0]};
  op.attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // rfind from position 0 is a prefix test. Only plain workload operations pass; after a signed,
  // password or Timeout operation the probe keeps the default GUID and attributes, which ask for
  // no authentication. A delete hands on its GUID but not its attributes.
  if ((like.kind == Op::Set || like.kind == Op::Append || like.kind == Op::Delete) && !like.fallback &&
      like.key.name.rfind(u"Rel", 0) == 0) {
    op.key.guid = like.key.guid;
    if (like.kind != Op::Delete) op.attributes = like.attributes;
  }
  op.path = like.path;
  op.data = std::move(data);
  return op;
}

// A password operation lists only its own key in taken and so answers false; a Secure Boot key
// write lists the mode variables and answers true.
bool writes_several(const Op &op) {
  for (const Key &k : op.taken)
    if (!(k == op.key)) return true;
  return false;
}

// Judges each variable on its own, so a mix passes: with two variables changed, one may be old and
// the other new. Use it where an operation writes several variables and a cut may fall between
// them.
bool each_old_or_new(const State &seen, const State &before, const State &after) {
  auto at = [](const State &s, const Key &k) -> std::optional<Value> {
    auto it = s.find(k);
    return it == s.end() ? std::nullopt : std::optional<Value>(it->second);
  };
  std::vector<Key> keys;
  // Keys come from all three states, so a variable that appeared from nowhere or vanished is
  // checked too; absence compares as nullopt. Repeated keys only repeat the check.
  for (const State *s : {&seen, &before, &after})
    for (const auto &kv : *s) keys.push_back(kv.first);
  for (const Key &k : keys) {
    std::optional<Value> v = at(seen, k);
    if (v != at(before, k) && v != at(after, k)) return false;
  }
  return true;
}

// Builds the expected state in three steps that must stay in this order: apply the operation,
// overwrite what the model cannot predict with what was seen, then compare the rest. The result is
// the model to carry into the next operation.
State model_after(const State &before, const Op &op, const State &seen, std::string *problem) {
  State m = before;
  apply_op(m, op);
  // Keys in taken are copied from seen, or erased when absent there, so state_diff cannot report
  // them; their contents need a check of their own, such as modes_problem.
  for (const Key &k : op.taken) {
    auto it = seen.find(k);
    if (it == seen.end())
      m.erase(k);
    else
      m[k] = it->second;
  }
  problem->clear();
  if (op.kind == Op::SignedSet || op.kind == Op::SignedAppend) {
    auto it = seen.find(op.key);
    // read_state leaves auth empty when the attributes carry no authenticated-write bit or when
    // the variable was listed but could not be read.
    if (it != seen.end() && !it->second.auth) {
      *problem = key_text(op.key) + " has no authentication state";
      return m;
    }
    // Stamp and digest are adopted as read, so for this key the comparison below rests on
    // attributes and data. On later operations the adopted state is expected to stay unchanged.
    if (it != seen.end() && m.count(op.key)) m[op.key].auth = it->second.auth;
  }
  *problem = state_diff(m, seen);
  return m;
}

// The same seed, count and start state give the same operations. The generator's sequence is fixed
// by the C++ standard and reduced with %, since the standard distributions may differ between
// libraries. Adding, removing or moving a draw changes every operation after it, and with that
// what a recorded replay id means.
std::vector<Op> make_workload(uint64_t seed, int count, const State &start) {
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return rng() % n; };
  State s = start;
  std::vector<Op> ops;
  while (int(ops.size()) < count) {
    int n = int(pick(kNames));
    Op op;
    char16_t name[] = u"Rel00";
    name[3] = char16_t(u'0' + n / 10);
    name[4] = char16_t(u'0' + n % 10);
    op.key = Key{name, kGuids[n % 3]};
    // Depends on n alone, so a variable keeps its attributes through all its writes. Rel03, Rel07
    // and so on up to Rel23, six of the 24, have no runtime access.
    op.attributes = n % 4 == 3 ? (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)
                               : (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                  EFI_VARIABLE_RUNTIME_ACCESS);
    op.path = pick(2) ? Path::BootDriver : Path::Comm;
    auto it = s.find(op.key);
    uint64_t r = pick(100);
    // For an existing variable r gives 25% deletes, 15% appends and 60% sets; an absent one is
    // always set. With r = 30 a 100-byte variable is appended to, but one of 320 bytes is set
    // anew. An append therefore leaves at most 319 + 48 = 367 bytes.
    if (it != s.end() && r < 25) {
      op.kind = Op::Delete;
    } else if (it != s.end() && r < 40 && it->second.data.size() < 320) {
      op.kind = Op::Append;
      op.data.resize(1 + pick(48));
    } else {
      op.kind = Op::Set;
      // Between 1 and 160 bytes and never 0, because UEFI takes a set without data as a delete.
      op.data.resize(1 + pick(160));
    }
    for (uint8_t &b : op.data) b = uint8_t(rng());
    // The running state decides which kinds are possible next, so it must follow each operation
    // before the next one is drawn.
    apply_op(s, op);
    ops.push_back(op);
  }
  return ops;
}

namespace {

constexpr uint32_t kTimeAuth = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                               EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const EFI_GUID kSignedGuid = {0x6A0C1E5D, 0x2B7D, 0x4C11, {0x9E, 0x01, 0x5D, 0x3A, 0x77, 0x10, 0xC2, 0x0D}};
// The same GUID as kSignedGuid in text form. The signature covers the variable's GUID, so the two
// must be changed together.
constexpr char kSignedGuidText[] = "6a0c1e5d-2b7d-4c11-9e01-5d3a7710c20d";

// The signed writes, made once per process: key generation and signing
// take far longer than a replay of the workload.
struct SignedWrites {
  Bytes pk, kek, db, db_append;            // the .auth files
  Bytes pk_esl, kek_esl, db_esl, db2_esl;  // what they store
  Bytes own_create, own_update, own_delete;
  // The plain contents carried by own_create and own_update; own_delete carries none.
  Bytes own_v1, own_v2;
  std::string error;
};

const SignedWrites &signed_writes() {
  // Built on the first call and kept for the process. A failure is kept as well: error stays set
  // and later calls do not try again.
  static const SignedWrites w = [] {
    SignedWrites w;
    try {
      nvtest::TestPki pki;
      nvtest::TestSigner pk = pki.make("reliability PK"), kek = pki.make("reliability KEK"),
                         db = pki.make("reliability db"), db2 = pki.make("reliability db 2"),
                         own = pki.make("reliability signer");
      // Each variable's stamps must rise from write to write: db uses t1 then t2, RelSigned t1,
      // t3, t4. Different variables may share t1, since a stamp is compared only within its own
      // variable.
      const std::string t1 = "2026-01-01 00:00:00", t2 = "2026-02-01 00:00:00", t3 = "2026-03-01 00:00:00",
                        t4 = "2026-04-01 00:00:00";
      w.pk_esl = pki.esl(pk);
      w.kek_esl = pki.esl(kek);
      w.db_esl = pki.esl(db);
      w.db2_esl = pki.esl(db2);
      // PK signs itself, PK signs KEK and KEK signs db, so in user mode each key can be accepted
      // only once the one above it is enrolled. RelSigned has a signer of its own, outside this
      // chain.
      w.pk = pki.auth("PK", w.pk_esl, pk, false, t1);
      w.kek = pki.auth("KEK", w.kek_esl, pk, false, t1);
      w.db = pki.auth("db", w.db_esl, kek, false, t1);
      w.db_append = pki.auth("db", w.db2_esl, kek, true, t2);
      for (int i = 0; i < 24; ++i) w.own_v1.push_back(uint8_t(0x30 + i));
      for (int i = 0; i < 40; ++i) w.own_v2.push_back(uint8_t(0xA0 + i));
      w.own_create = pki.auth("RelSigned", w.own_v1, own, false, t1, kSignedGuidText);
      w.own_update = pki.auth("RelSigned", w.own_v2, own, false, t3, kSignedGuidText);
      // A correctly signed write with an empty payload deletes the variable.
      w.own_delete = pki.auth("RelSigned", {}, own, false, t4, kSignedGuidText);
    } catch (const std::exception &e) {
      w.error = std::string(e.what()) + " (openssl and efitools are needed: scripts/bootstrap.sh installs them)";
    }
    return w;
  }();
  return w;
}

}  // namespace

// Leaves ops untouched when the signed files could not be made and hands the reason back in error.
// start supplies the Timeout default that a delete falls back to.
void add_guarded_writes(std::vector<Op> &ops, uint64_t seed, const State &start, std::string *error) {
  const SignedWrites &w = signed_writes();
  *error = w.error;
  if (!error->empty()) return;
  const Key pk{u"PK", EFI_GLOBAL_VARIABLE_GUID}, kek{u"KEK", EFI_GLOBAL_VARIABLE_GUID},
      db{u"db", EFI_IMAGE_SECURITY_DATABASE_GUID}, own{u"RelSigned", kSignedGuid},
      password{u"ORVQXESetup", SAVED_SETUP_GUID}, timeout{u"Timeout", EFI_GLOBAL_VARIABLE_GUID};
  // What a key write may change besides the key.
  const std::vector<Key> modes = {{u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID},
                                  {u"VendorKeysNv", VENDOR_KEYS_NV_GUID},
                                  {u"SecureBootSetup", SECURE_BOOT_SETUP_GUID}};
  // A generator of its own, so these draws do not disturb the sequence make_workload takes from
  // the same seed.
  std::mt19937_64 rng(seed ^ 0x5EC0B007ull);
  auto path = [&] { return rng() % 2 ? Path::BootDriver : Path::Comm; };
  auto signed_op = [&](Op::Kind kind, const Key &k, const Bytes &data, const Bytes &payload, bool key_variable) {
    Op op;
    op.kind = kind;
    op.key = k;
    op.attributes = kTimeAuth;
    op.data = data;
    op.payload = payload;
    op.path = path();
    if (key_variable) op.taken = modes;
    return op;
  };
  // before is the password now in force and becomes the login that run sends first; it is empty
  // when none has been set yet.
  auto password_op = [&](const std::u16string &now, const std::u16string &before) {
    Op op;
    op.kind = Op::Password;
    op.key = password;
    op.attributes = kNvBsRt;
    op.data = nvtest::ucs2_bytes(now);
    if (!before.empty()) op.login = nvtest::ucs2_bytes(before);
    op.path = Path::Comm;
    op.taken = {password};
    return op;
  };
  auto timeout_op = [&](std::optional<uint16_t> seconds) {
    Op op;
    op.kind = seconds ? Op::Set : Op::Delete;
    op.key = timeout;
    op.attributes = seconds ? kNvBsRt : 0;
    // Stored low byte first: 10 becomes 0A 00.
    if (seconds) op.data = {uint8_t(*seconds), uint8_t(*seconds >> 8)};
    op.path = path();
    auto d = start.find(timeout);
    // Set on the writes as well as the delete, which makes guarded_op true for them; apply_op uses
    // the value only for a delete. Without a Timeout in start there is no fallback and a delete
    // simply removes the variable.
    if (d != start.end()) op.fallback = d->second;
    return op;
  };
  // The order carries dependencies: PK, KEK, db, then the db append; RelPass1 before the change
  // that logs in with it; RelSigned created, updated, then deleted. A braced list is evaluated
  // left to right, so the path draws are reproducible too.
  const std::vector<Op> guarded = {
      signed_op(Op::SignedSet, pk, w.pk, w.pk_esl, true),
      timeout_op(10),
      password_op(u"RelPass1", u""),
      signed_op(Op::SignedSet, kek, w.kek, w.kek_esl, true),
      signed_op(Op::SignedSet, own, w.own_create, w.own_v1, false),
      signed_op(Op::SignedSet, db, w.db, w.db_esl, true),
      timeout_op(3),
      password_op(u"RelPass2", u"RelPass1"),
      signed_op(Op::SignedAppend, db, w.db_append, w.db2_esl, true),
      signed_op(Op::SignedSet, own, w.own_update, w.own_v2, false),
      timeout_op(std::nullopt),
      signed_op(Op::SignedDelete, own, w.own_delete, {}, false),
  };
  // Evenly spread with a seeded jitter, in order.
  const size_t n = ops.size(), m = guarded.size();
  // With 240 operations and these 12, step is 240 / 13 = 18 and the jitter 0 to 8, so the first
  // lands at 18 to 26 and the second at 36 to 44. Jitter stays below half a step, so positions
  // never cross. With fewer than 13 operations step is 0 and all go to the front, still in order.
  std::vector<size_t> at;
  for (size_t j = 0; j < m; ++j) {
    const size_t step = n / (m + 1);
    size_t p = (j + 1) * step + (step > 2 ? rng() % (step / 2) : 0);
    at.push_back(std::min(p, n));
  }
  // Inserts from the last to the first, so the smaller positions still refer to the original list
  // and equal positions keep their order.
  for (size_t j = m; j-- > 0;) ops.insert(ops.begin() + long(at[j]), guarded[j]);
}

Rig::Rig(const WorkloadKind &kind, bool two_copies) {
  // Replaces the options as a whole, so it has to come before the two fields set below.
  if (kind.guarded) opt_ = nvtest::password_logic_on();
  opt_.nv_size = kind.nv_size;
  opt_.two_copies = two_copies;
}

Rig::~Rig() { p_.reset(); }

EFI_STATUS Rig::first_boot() {
  // The old platform must be gone before the new one is built; assigning the result of make_unique
  // alone would construct the new one first.
  p_.reset();
  p_ = std::make_unique<nvhost::Platform>(opt_);
  flash_ = p_->flash_ptr();
  return p_->boot();
}

// keep_cut leaves an armed power cut in place so that it can strike during this boot. Injected
// faults are cleared and power is restored before the new platform touches the flash.
EFI_STATUS Rig::reboot(bool keep_cut) {
  if (!keep_cut) flash_->disarm_power_cut();
  flash_->clear_faults();
  flash_->power_on();
  p_.reset();
  p_ = std::make_unique<nvhost::Platform>(opt_, flash_);
  return p_->boot();
}

EFI_STATUS Rig::run(const Op &op) {
  if (op.kind == Op::Password) {
    // Both answer STATUS_PASSWORD_ACCEPTED for success.
    EFI_STATUS st;
    if (!op.login.empty()) {
      st = nvtest::comm_set(*p_, u"$SETUPPASSWD", PASSWORD_GUID, kNvBsRt, op.login);
      // A plain EFI_SUCCESS is not the password answer, so it becomes an error instead of passing
      // as an accepted login.
      if (st != STATUS_PASSWORD_ACCEPTED) return st == EFI_SUCCESS ? EFI_PROTOCOL_ERROR : st;
    }
    st = nvtest::comm_set(*p_, u"$SETADMINPASSWD", PASSWORD_GUID, kNvBsRt, op.data);
    return st == STATUS_PASSWORD_ACCEPTED ? EFI_SUCCESS : st == EFI_SUCCESS ? EFI_PROTOCOL_ERROR : st;
  }
  // The append bit belongs to the call only; op.attributes leaves it out because the model
  // compares it with stored attributes. A plain delete sends zero attributes and no data, while a
  // signed delete sends its signed file like a set.
  uint32_t attributes = op.kind == Op::Delete                                   ? 0
                        : op.kind == Op::Append || op.kind == Op::SignedAppend ? op.attributes | EFI_VARIABLE_APPEND_WRITE
                                                                                : op.attributes;
  const Bytes none;
  const Bytes &data = op.kind == Op::Delete ? none : op.data;
  if (op.path == Path::Comm) return nvtest::comm_set(*p_, op.key.name, op.key.guid, attributes, data);
  std::vector<uint8_t> copy = data;
  return p_->boot_driver().set_variable(reinterpret_cast<const CHAR16 *>(op.key.name.c_str()), &op.key.guid,
                                        attributes, copy.size(), copy.empty() ? nullptr : copy.data());
}

State Rig::read_state() {
  State s;
  NV_VARIABLE_SERVICES *v = p_->smm_variable();
  if (v == nullptr) return s;
  // The empty name asks for the first variable; each name and GUID returned is then the input for
  // the next call.
  std::vector<char16_t> name(512, 0);
  EFI_GUID guid{};
  // The bound ends an enumeration that would otherwise run in a circle. A name listed twice just
  // overwrites its entry here, so this function does not reveal repeats.
  for (int guard = 0; guard < 4096; ++guard) {
    UINTN size = name.size() * sizeof(char16_t);
    EFI_STATUS st = v->GetNextVariableName(&size, reinterpret_cast<CHAR16 *>(name.data()), &guid);
    if (st != EFI_SUCCESS) break;
    Key k{std::u16string(name.data()), guid};
    UINT32 attributes = 0;
    Bytes data;
    st = smm_read(v, k, &attributes, &data);
    if (st != EFI_SUCCESS) {
      // Listed but unreadable: shows up as a difference.
      s[k] = Value{0xFFFFFFFFu, {}};
      continue;
    }
    // Volatile variables are left out, since the model covers only what survives a restart.
    if (!(attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    s[k] = Value{attributes, data, auth_info(k, attributes)};
  }
  return s;
}

// Looks the variable up in the driver's current state, so it describes the platform now booted.
// nullopt means the attributes ask for no authentication; a variable that has the bit but is not
// found gives a default AuthInfo instead.
std::optional<AuthInfo> auth_info(const Key &k, uint32_t attributes) {
  if (!(attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)))
    return std::nullopt;
  // As the next write's authentication step loads it.
  VariableLookup l{};
  AuthInfo a;
  if (variable_find(reinterpret_cast<const CHAR16 *>(k.name.c_str()), &k.guid, &l, false)) {
    AuthState st{};
    auth_state_load(l.read_record, l.read_tail, l.read_store, &st);
    a.stamp = st.stamp;
    std::copy(std::begin(st.digest), std::end(st.digest), a.digest.begin());
  }
  return a;
}

Modes Rig::read_modes() {
  Modes m;
  NV_VARIABLE_SERVICES *v = p_->smm_variable();
  if (v == nullptr) return m;
  auto get = [&](const std::u16string &text) -> std::optional<Bytes> {
    std::u16string name = text;
    EFI_GUID g = EFI_GLOBAL_VARIABLE_GUID;
    Bytes data(64);
    UINTN size = data.size();
    UINT32 attributes = 0;
    if (v->GetVariable(reinterpret_cast<CHAR16 *>(name.data()), &g, &attributes, &size, data.data()) != EFI_SUCCESS)
      return std::nullopt;
    data.resize(size);
    return data;
  };
  m.setup_mode = get(u"SetupMode");
  m.secure_boot = get(u"SecureBoot");
  m.vendor_keys = get(u"VendorKeys");
  return m;
}

std::string modes_text(const Modes &m) {
  auto one = [](const char *name, const std::optional<Bytes> &b) {
    std::string s = std::string(name) + " ";
    if (!b) return s + "absent";
    for (uint8_t c : *b) s += nvtest::hex(c);
    return s;
  };
  return one("SetupMode", m.setup_mode) + ", " + one("SecureBoot", m.secure_boot) + ", " +
         one("VendorKeys", m.vendor_keys);
}

// Derives the modes from the stored variables and compares. With PK present and the switch byte 1,
// SetupMode must be 0 and SecureBoot 1; without PK they must be 1 and 0.
std::string modes_problem(const State &s, const Modes &m) {
  const bool pk = s.count(Key{u"PK", EFI_GLOBAL_VARIABLE_GUID}) != 0;
  const Bytes one_byte = {uint8_t(pk ? 0 : 1)};
  if (m.setup_mode != one_byte)
    return modes_text(m) + std::string(" with PK ") + (pk ? "present" : "absent");
  if (m.secure_boot) {
    // Published when the provisioning window closes: 1 in User or Deployed
    // mode (PK present) with the switch of "SecureBootSetup" on.
    auto sbs = s.find(Key{u"SecureBootSetup", SECURE_BOOT_SETUP_GUID});
    const bool on = sbs != s.end() && !sbs->second.data.empty() && sbs->second.data[0] != 0;
    if (*m.secure_boot != Bytes{uint8_t(pk && on ? 1 : 0)})
      return modes_text(m) + " with PK " + (pk ? "present" : "absent") + " and the Secure Boot switch " +
             (on ? "on" : "off");
  }
  auto nv = s.find(Key{u"VendorKeysNv", VENDOR_KEYS_NV_GUID});
  // A missing or empty VendorKeysNv counts as 1.
  const uint8_t vendor = nv == s.end() || nv->second.data.empty() ? 1 : nv->second.data[0];
  if (m.vendor_keys != Bytes{vendor})
    return modes_text(m) + " with VendorKeysNv " + (nv == s.end() ? "absent" : "0x" + nvtest::hex(vendor));
  return "";
}

std::vector<std::string> Rig::image_problems() {
  nvtool::Geometry g;
  g.copies = opt_.two_copies ? 2 : 1;
  g.store_size = opt_.nv_size;
  std::vector<uint8_t> bytes = flash_->peek(flash_->base(), flash_->size());
  return nvtool::layout_check(nvtool::layout_read("flash", bytes, g));
}

// Compares whole images byte for byte and returns the first match, so two identical copies give 0.
// -1 means memory and flash are out of step.
int Rig::image_matches_copy() {
  Bytes image = nvtest::smm_nv_image();
  for (int i = 0; i < (opt_.two_copies ? 2 : 1); ++i)
    if (image == flash_->peek(p_->copy_address(i), opt_.nv_size)) return i;
  return -1;
}

EFI_STATUS smm_read(NV_VARIABLE_SERVICES *v, const Key &k, UINT32 *attributes, Bytes *data) {
  std::vector<char16_t> n(k.name.begin(), k.name.end());
  n.push_back(0);
  EFI_GUID g = k.guid;
  UINTN size = 0;
  *attributes = 0;
  // Asks with size 0 first: the answer EFI_BUFFER_TOO_SMALL brings the size needed for the second
  // call.
  EFI_STATUS st = v->GetVariable(reinterpret_cast<CHAR16 *>(n.data()), &g, attributes, &size, nullptr);
  data->assign(size, 0);
  if (st == EFI_BUFFER_TOO_SMALL)
    st = v->GetVariable(reinterpret_cast<CHAR16 *>(n.data()), &g, attributes, &size, data->data());
  if (st == EFI_SUCCESS) data->resize(size);
  return st;
}

Activity activity(const nvhost::FlashDevice &f) {
  return Activity{f.counters().bytes_programmed, f.counters().blocks_erased};
}

// Five fields for one cut and seven for two, as in 7:2:sweep:b:1200 or 7:2:sweep:b:1200:e:3. parse
// splits at colons, so a kind name must not contain one.
std::string ReplayId::text() const {
  auto cut = [](const Cut &c) { return std::string(c.unit == Unit::Byte ? "b" : "e") + ":" + std::to_string(c.at); };
  std::string s = std::to_string(seed) + ":" + std::to_string(copies) + ":" + kind + ":" + cut(first);
  if (second) s += ":" + cut(*second);
  return s;
}

std::optional<ReplayId> ReplayId::parse(const std::string &s) {
  std::vector<std::string> f;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ':');) f.push_back(part);
  if (f.size() != 5 && f.size() != 7) return std::nullopt;
  auto cut = [](const std::string &u, const std::string &n) -> std::optional<Cut> {
    // Digits are checked first because stoull would also accept leading spaces and a sign.
    if ((u != "b" && u != "e") || n.empty() || n.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return Cut{u == "b" ? Unit::Byte : Unit::Block, std::stoull(n)};
  };
  ReplayId id;
  if (f[0].empty() || f[0].find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  id.seed = std::stoull(f[0]);
  if (f[1] != "1" && f[1] != "2") return std::nullopt;
  id.copies = f[1] == "1" ? 1 : 2;
  id.kind = f[2];
  auto c1 = cut(f[3], f[4]);
  if (!c1) return std::nullopt;
  id.first = *c1;
  if (f.size() == 7) {
    auto c2 = cut(f[5], f[6]);
    if (!c2) return std::nullopt;
    id.second = c2;
  }
  return id;
}

bool full_run() {
  const char *e = std::getenv("NV_RELIABILITY_FULL");
  return e != nullptr && *e != 0 && std::strcmp(e, "0") != 0;
}

// The value 2 satisfies full_run as well, so this adds to the full run and does not replace it.
bool every_second_cut() {
  const char *e = std::getenv("NV_RELIABILITY_FULL");
  return e != nullptr && std::strcmp(e, "2") == 0;
}

// Shards count from 0: 1/4 takes indices 1, 5, 9 and so on. An unset or malformed value, or n = 0,
// runs everything.
bool shard_mine(uint64_t index) {
  const char *e = std::getenv("NV_RELIABILITY_SHARD");
  unsigned k = 0, n = 0;
  if (e == nullptr || std::sscanf(e, "%u/%u", &k, &n) != 2 || n == 0) return true;
  return index % n == k;
}

std::optional<ReplayId> replay_request() {
  const char *e = std::getenv("NV_RELIABILITY_REPLAY");
  if (e == nullptr || *e == 0) return std::nullopt;
  return ReplayId::parse(e);
}

std::vector<uint64_t> sample_points(uint64_t total, uint64_t n, bool full) {
  std::vector<uint64_t> out;
  if (total == 0) return out;
  if (full || n >= total) {
    for (uint64_t i = 0; i < total; ++i) out.push_back(i);
    return out;
  }
  // Two points at least, or the division by n - 1 below would fail for n = 1.
  if (n < 2) n = 2;
  for (uint64_t i = 0; i < n; ++i) {
    // Spreads the points evenly and always includes the first and the last: total 10 with n = 4
    // gives 0, 3, 6, 9. The check below drops the repeat that total 1 with n = 0 would give.
    uint64_t p = i * (total - 1) / (n - 1);
    if (out.empty() || out.back() != p) out.push_back(p);
  }
  return out;
}

// GCC announces the address sanitizer with a macro, Clang through __has_feature. That test sits in
// a nested #if because a preprocessor without __has_feature could not parse it in the same
// condition.
bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace rel
