// The SMM interfaces on the booted simulated platform: what start-up
// publishes and locks, the communication-buffer lock and property commands,
// 'VCPC' messages through the communicate entry, trusted and untrusted
// writers across ready-to-lock and the exit of boot services, and the
// memory-overwrite-request lock with its key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/comm_client.h"
#include "host/platform.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_state.h"
#include "smm/check.h"
#include "smm/policy.h"
#include "smm/policy_comm.h"
#include "support/boot_support.h"
#include "support/policy_entry.h"
#include "update/update.h"
#include "update/preserved.h"

namespace {

using nvhost::Platform;
using Bytes = std::vector<uint8_t>;
namespace comm = nvhost::comm;

// Drives the SMM variable services of a booted simulated platform and checks which writes get
// through at each stage of the boot. Requests take three ways in: the communication buffer, which
// counts as an untrusted caller, the SMM variable protocol, which counts as a trusted one, and
// 'VCPC' policy messages. The helpers build a request, send it and return the status or data from
// the answer; the tests mix them around ready_to_lock and exit_boot_services. That order matters,
// because rules are registered before ready-to-lock and refuse untrusted writes only after it.
constexpr EFI_GUID kNs = {0x5EC0A001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr EFI_GUID kSecureBootEnableGuid = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};

// A 'VCPC' message through the communicate entry, in ordinary memory.
EFI_STATUS vcpc(Platform &p, Bytes &msg, UINTN length) {
  // Eight-byte words give the buffer the alignment of a header with 64-bit fields. The sum is
  // rounded up to whole words, with one to spare.
  std::vector<uint64_t> storage((SMM_COMMUNICATE_HEADER_SIZE + msg.size() + 7) / 8 + 1, 0);
  uint8_t *h = reinterpret_cast<uint8_t *>(storage.data());
  guid_to_bytes(h, &POLICY_COMM_HANDLER_GUID);
  // The stated length is a separate argument so that a test can claim less than it sends; n below
  // stays the true size.
  st64(h + SMM_COMMUNICATE_OFF_LENGTH, length);
  std::memcpy(h + SMM_COMMUNICATE_HEADER_SIZE, msg.data(), msg.size());
  UINTN n = SMM_COMMUNICATE_HEADER_SIZE + msg.size();
  EFI_STATUS st = p.smm().communicate(h, &n);
  // The answer is written over the request, so it is copied back for the caller to inspect.
  std::memcpy(msg.data(), h + SMM_COMMUNICATE_HEADER_SIZE, msg.size());
  return st;
}
EFI_STATUS vcpc(Platform &p, Bytes &msg) { return vcpc(p, msg, msg.size()); }
// Takes the message by value, so the caller's copy stays a request and can be sent again.
uint64_t vcpc_result(Platform &p, Bytes msg) {
  EXPECT_EQ(vcpc(p, msg), EFI_SUCCESS);
  return nvtest::vcpc_result(msg);
}
uint64_t vcpc_register(Platform &p, const nvtest::PolicySpec &spec) {
  return vcpc_result(p, nvtest::vcpc_message(VCPC_REGISTER, nvtest::policy_entry(spec)));
}
// The whole table, page by page.
Bytes vcpc_dump(Platform &p) {
  // Fetches one page. The request payload begins with the page number; the answer must report
  // success.
  auto page = [&](uint32_t n) {
    Bytes payload(VCPC_DUMP_MESSAGE_MIN - VCPC_HEADER_SIZE, 0);
    st32(payload.data(), n);
    Bytes m = nvtest::vcpc_message(VCPC_DUMP, payload);
    EXPECT_EQ(vcpc(p, m), EFI_SUCCESS);
    EXPECT_EQ(nvtest::vcpc_result(m), EFI_SUCCESS) << "page " << n;
    return m;
  };
  // Page 0 carries no entries: it gives the total size at byte 24 and, at byte 32, whether there
  // are pages to read.
  Bytes p0 = page(0);
  Bytes table;
  // Data pages count from 1. The limit of 100 ends the loop even if the flag never drops.
  for (uint32_t n = 1; p0[32] == 1 && n < 100; n++) {
    Bytes m = page(n);
    // Entry bytes start at 33, right after the flag, and the number at byte 28 says how many this
    // page holds.
    table.insert(table.end(), m.begin() + 33, m.begin() + 33 + le32(m.data() + 28));
    if (m[32] == 0) break;
  }
  // The pages together must be as long as page 0 announced.
  EXPECT_EQ(table.size(), le32(p0.data() + 24));
  return table;
}

// Communication-buffer requests.
uint64_t comm_set(Platform &p, const std::u16string &name, const EFI_GUID &g, uint32_t attrs, const Bytes &data) {
  Bytes r = comm::set_variable(name, g, attrs, data);
  EXPECT_EQ(p.communicate(r), EFI_SUCCESS);
  return comm::status_of(r);
}
uint64_t comm_lock(Platform &p, const std::u16string &name, const EFI_GUID &g) {
  Bytes r = comm::lock_variable(name, g);
  EXPECT_EQ(p.communicate(r), EFI_SUCCESS);
  return comm::status_of(r);
}
Bytes property_bytes(const CheckProperty &prop) {
  Bytes b(CHECK_PROPERTY_SIZE);
  check_property_write(b.data(), prop);
  return b;
}
uint64_t comm_set_property(Platform &p, const std::u16string &name, const EFI_GUID &g, const CheckProperty &prop) {
  Bytes pb = property_bytes(prop);
  Bytes r = comm::property(COMM_SET_PROPERTY, name, g, pb.data());
  EXPECT_EQ(p.communicate(r), EFI_SUCCESS);
  return comm::status_of(r);
}
uint64_t comm_get_property(Platform &p, const std::u16string &name, const EFI_GUID &g, CheckProperty *out) {
  Bytes r = comm::property(COMM_GET_PROPERTY, name, g, nullptr);
  EXPECT_EQ(p.communicate(r), EFI_SUCCESS);
  // out is written on success alone; after a refusal it keeps what an earlier call put there.
  if (comm::status_of(r) == EFI_SUCCESS) check_property_read(r.data() + COMM_PROP_OFF_PROPERTY, out);
  return comm::status_of(r);
}
std::optional<Bytes> comm_get(Platform &p, const std::u16string &name, const EFI_GUID &g) {
  Bytes r = comm::get_variable(name, g, 64);
  EXPECT_EQ(p.communicate(r), EFI_SUCCESS);
  // Any status other than success gives no value, so an empty result says that the variable was
  // not readable, not why.
  if (comm::status_of(r) != EFI_SUCCESS) return std::nullopt;
  // The data follows the header and the name with its NUL, two bytes a character: for "Once" 2 *
  // (4 + 1) = 10 bytes.
  size_t at = COMM_VAR_HEADER + 2 * (name.size() + 1);
  return Bytes(r.begin() + at, r.begin() + at + comm::u64_at(r, COMM_VAR_OFF_DATA_SIZE));
}
// Through the SMM variable protocol: a trusted writer.
EFI_STATUS smm_set(Platform &p, const std::u16string &name, const EFI_GUID &g, uint32_t attrs, Bytes data) {
  // The protocol takes pointers that are not const, so it gets local copies.
  std::u16string n = name;
  EFI_GUID guid = g;
  // Empty data goes in as size 0 with a null pointer, the form a zero-byte append uses.
  return p.smm_variable()->SetVariable(n.data(), &guid, attrs, data.size(), data.empty() ? nullptr : data.data());
}

// Boots a fresh platform for each test. It is held by pointer because Platform::reset takes that
// pointer when a test restarts the machine.
class Booted : public ::testing::Test {
 protected:
  void SetUp() override {
    p = std::make_unique<Platform>();
    ASSERT_EQ(p->boot(), EFI_SUCCESS);
  }
  std::unique_ptr<Platform> p;
};

// Looks at the state right after boot, before anything is locked: both protocols are found, the
// policy engine is on and refuses to be switched off, and the key cell is zero.
TEST_F(Booted, StartUpPublishesTheProtocolsAndTheHandler) {
  void *iface = nullptr;
  ASSERT_EQ(p->smm().locate_protocol(VARIABLE_POLICY_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  auto *policy = static_cast<VariablePolicyProtocol *>(iface);
  EXPECT_EQ(policy->revision, 0x10000u);
  BOOLEAN on = FALSE;
  EXPECT_EQ(policy->is_enabled(&on), EFI_SUCCESS);
  EXPECT_EQ(on, TRUE);
  EXPECT_EQ(policy->disable(), EFI_WRITE_PROTECTED);

  ASSERT_EQ(p->smm().locate_protocol(VARIABLE_CHECK_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  auto *check = static_cast<VariableCheckProtocol *>(iface);
  EXPECT_EQ(static_cast<uint8_t *>(iface)[24], 1);  // the caller-origin flag byte
  const CheckProperty ro{CHECK_PROPERTY_REVISION, CHECK_PROPERTY_READ_ONLY, 0, 0, ~0ull};
  // Set through the protocol and read back through the communication buffer, which shows that both
  // ways work on the same list.
  EXPECT_EQ(check->property_set(u"ViaProtocol", &kNs, &ro), EFI_SUCCESS);
  CheckProperty out{};
  EXPECT_EQ(comm_get_property(*p, u"ViaProtocol", kNs, &out), EFI_SUCCESS);
  EXPECT_EQ(out.property, CHECK_PROPERTY_READ_ONLY);

  EXPECT_EQ(p->smm().smi_handler_count(POLICY_COMM_HANDLER_GUID), 1u);
  EXPECT_EQ(g_nv.check.handler_count, 2u);
  EXPECT_EQ(g_nv.mor.key, 0u);
}

// Expects exactly two start-up entries, in this order, and then follows one of them from the open
// phase into the locked one.
TEST_F(Booted, StartUpLocksHwErrRecSupportAndThePeiList) {
  Bytes expected = nvtest::policy_entry({.ns = EFI_GLOBAL_VARIABLE_GUID, .name = u"HwErrRecSupport",
                                         .lock = POLICY_LOCK_NOW});
  Bytes second = nvtest::policy_entry({.ns = PLATFORM_VENDOR_GUID, .name = u"OrvPeiVarStr", .lock = POLICY_LOCK_NOW});
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(vcpc_dump(*p), expected);
  EXPECT_EQ(comm_get(*p, u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID), (Bytes{1, 0}));

  // The layer is open until ready-to-lock: the lock does not hold yet.
  EXPECT_EQ(comm_set(*p, u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID, 7, {1, 0}), EFI_SUCCESS);
  p->ready_to_lock();
  EXPECT_EQ(comm_set(*p, u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID, 7, {0, 0}), EFI_WRITE_PROTECTED);
  // Attributes 0 with no data is a deletion; the lock has to stop that as well as an overwrite.
  EXPECT_EQ(comm_set(*p, u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(comm_get(*p, u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID), (Bytes{1, 0}));
  // SMM code writing through the SMM variable protocol is trusted.
  EXPECT_EQ(smm_set(*p, u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID, 7, {2, 0}), EFI_SUCCESS);
  EXPECT_EQ(comm_get(*p, u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID), (Bytes{2, 0}));
  // The trusted write just made must leave the caller-origin flag at 1, or later callers would be
  // judged by the wrong origin.
  EXPECT_EQ(g_nv.check.protocol.caller_origin, 1);
}

TEST_F(Booted, LockAndPropertyCommandsAcrossReadyToLock) {
  const CheckProperty ro{CHECK_PROPERTY_REVISION, CHECK_PROPERTY_READ_ONLY, 0, 0, ~0ull};
  // Demands attributes 7 and 2 to 4 bytes of data, and is not read-only, so a write of the right
  // shape passes for either caller.
  const CheckProperty shaped{CHECK_PROPERTY_REVISION, 0, 7, 2, 4};
  CheckProperty rev0 = ro;
  // Differs from ro in the revision alone, so the refusal below can have no other cause.
  rev0.revision = 0;
  EXPECT_EQ(comm_set_property(*p, u"Guarded", kNs, ro), EFI_SUCCESS);
  EXPECT_EQ(comm_set_property(*p, u"Shaped", kNs, shaped), EFI_SUCCESS);
  EXPECT_EQ(comm_set_property(*p, u"Unused", kNs, rev0), EFI_INVALID_PARAMETER);
  // Each # stands for one upper-case hexadecimal digit, so Boot000F finds this property and
  // Boot000f does not.
  EXPECT_EQ(comm_set_property(*p, u"Boot####", EFI_GLOBAL_VARIABLE_GUID, ro), EFI_SUCCESS);
  EXPECT_EQ(comm_lock(*p, u"Frozen", kNs), EFI_SUCCESS);
  // Locking the same name twice is a success, not an error.
  EXPECT_EQ(comm_lock(*p, u"Frozen", kNs), EFI_SUCCESS);
  CheckProperty out{};
  EXPECT_EQ(comm_get_property(*p, u"Boot000F", EFI_GLOBAL_VARIABLE_GUID, &out), EFI_SUCCESS);
  EXPECT_EQ(comm_get_property(*p, u"Boot000f", EFI_GLOBAL_VARIABLE_GUID, &out), EFI_NOT_FOUND);
  // Nothing is checked before ready-to-lock.
  EXPECT_EQ(comm_set(*p, u"Guarded", kNs, 3, {1}), EFI_SUCCESS);
  EXPECT_EQ(comm_set(*p, u"Frozen", kNs, 3, {1}), EFI_SUCCESS);
  EXPECT_EQ(comm_set(*p, u"Boot0001", EFI_GLOBAL_VARIABLE_GUID, 7, {1}), EFI_SUCCESS);

  p->ready_to_lock();
  // From here both commands that add a rule are denied, while reading a property still works.
  EXPECT_EQ(comm_set_property(*p, u"Late", kNs, ro), EFI_ACCESS_DENIED);
  EXPECT_EQ(comm_lock(*p, u"NeverLocked", kNs), EFI_ACCESS_DENIED);
  EXPECT_EQ(comm_get_property(*p, u"Guarded", kNs, &out), EFI_SUCCESS);
  EXPECT_EQ(out.property, CHECK_PROPERTY_READ_ONLY);
  // The denied request must not have left an entry behind.
  EXPECT_EQ(comm_get_property(*p, u"Late", kNs, &out), EFI_NOT_FOUND);

  struct Case {
    const char16_t *name;
    const EFI_GUID *guid;
    uint32_t attrs;
    Bytes data;
    // The status for a write through the communication buffer and for the same write through the
    // SMM protocol. Read-only rules and locks bind the first alone; the attribute and size limits
    // of "Shaped" bind both.
    EFI_STATUS untrusted, trusted;
  } cases[] = {
      {u"Guarded", &kNs, 3, {2}, EFI_WRITE_PROTECTED, EFI_SUCCESS},
      {u"Frozen", &kNs, 3, {2}, EFI_WRITE_PROTECTED, EFI_SUCCESS},
      {u"Boot0001", &EFI_GLOBAL_VARIABLE_GUID, 7, {2}, EFI_WRITE_PROTECTED, EFI_SUCCESS},
      {u"Shaped", &kNs, 3, {1, 2}, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {u"Shaped", &kNs, 7, {1}, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {u"Shaped", &kNs, 7, {1, 2, 3}, EFI_SUCCESS, EFI_SUCCESS},
      {u"NeverLocked", &kNs, 3, {1}, EFI_SUCCESS, EFI_SUCCESS},
  };
  // The untrusted write goes first, so its refusal is tested before the trusted one changes the
  // value.
  for (const Case &c : cases) {
    std::string n(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(comm_set(*p, c.name, *c.guid, c.attrs, c.data), c.untrusted) << n;
    EXPECT_EQ(smm_set(*p, c.name, *c.guid, c.attrs, c.data), c.trusted) << n;
  }
  EXPECT_EQ(comm_get(*p, u"Guarded", kNs), Bytes{2});  // only the trusted write went in
}

// Without its 'VCPC' handler the driver still starts and its policies hold.
TEST(BootedWithoutVcpc, PoliciesStillHold) {
  Platform p;
  // Has to be set before boot, because that is when the handler is registered.
  p.smm().fail_next_smi_registration(EFI_OUT_OF_RESOURCES, POLICY_COMM_HANDLER_GUID);
  ASSERT_EQ(p.boot(), EFI_SUCCESS);
  EXPECT_EQ(p.smm().smi_handler_count(POLICY_COMM_HANDLER_GUID), 0u);
  // The payload is one marker byte at position 20. A handler that answered would have stored the
  // enabled state there.
  Bytes m = nvtest::vcpc_message(VCPC_IS_ENABLED, {0xEE});
  vcpc(p, m);
  EXPECT_EQ(m[20], 0xEE);  // nobody answered
  p.ready_to_lock();
  EXPECT_EQ(comm_set(p, u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID, 7, {0, 0}), EFI_WRITE_PROTECTED);
}

// Shows that this list starts to bind at the exit of boot services: the same variable is still
// writable after ready-to-lock.
TEST_F(Booted, RuntimeReadOnlyListAfterExitOfBootServices) {
  // Two bytes: a one-byte SecureBootEnable is the alias of SecureBootSetup.
  p->ready_to_lock();
  EXPECT_EQ(comm_set(*p, u"SecureBootEnable", kSecureBootEnableGuid, 7, {1, 0}), EFI_SUCCESS);
  EXPECT_FALSE(g_nv.check.boot_services_ended);
  p->exit_boot_services();
  EXPECT_TRUE(g_nv.check.boot_services_ended);
  EXPECT_EQ(comm_set(*p, u"SecureBootEnable", kSecureBootEnableGuid, 7, {0, 0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(comm_get(*p, u"SecureBootEnable", kSecureBootEnableGuid), (Bytes{1, 0}));
  // A trusted writer is let through even at runtime.
  EXPECT_EQ(smm_set(*p, u"SecureBootEnable", kSecureBootEnableGuid, 7, {0, 0}), EFI_SUCCESS);
  // One letter longer than the listed name, so the list must compare whole names and not prefixes.
  EXPECT_EQ(comm_set(*p, u"SecureBootEnabled", kSecureBootEnableGuid, 7, {0}), EFI_SUCCESS);
}

// Registers one policy of each kind before ready-to-lock and then writes against them as both
// callers.
TEST_F(Booted, PoliciesThroughVcpcMessages) {
  EXPECT_EQ(vcpc_register(*p, {.ns = kNs, .name = u"Once", .lock = POLICY_LOCK_ON_CREATE}), EFI_SUCCESS);
  // The name already has a policy, so a second one is refused even though it asks for less.
  EXPECT_EQ(vcpc_register(*p, {.ns = kNs, .name = u"Once"}), EFI_ALREADY_STARTED);
  // Allows at most 2 bytes and forbids runtime access. Below, three bytes break the first limit,
  // and attributes 7, which are 3 plus the runtime bit 4, break the second.
  EXPECT_EQ(vcpc_register(*p, {.ns = kNs, .name = u"Cfg####", .max_size = 2, .cant = EFI_VARIABLE_RUNTIME_ACCESS}),
            EFI_SUCCESS);
  EXPECT_EQ(vcpc_register(*p, {.ns = kNs, .name = u"Sw", .lock = POLICY_LOCK_ON_VAR_STATE, .lock_guid = kNs,
                               .lock_value = 1, .lock_name = u"Switch"}),
            EFI_SUCCESS);

  p->ready_to_lock();
  EXPECT_EQ(vcpc_register(*p, {.ns = kNs, .name = u"Late"}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(vcpc_result(*p, nvtest::vcpc_message(VCPC_LOCK)), EFI_WRITE_PROTECTED);

  // The first write creates the variable and is allowed; from then on it exists and the policy
  // locks it.
  EXPECT_EQ(comm_set(*p, u"Once", kNs, 3, {1}), EFI_SUCCESS);
  EXPECT_EQ(comm_set(*p, u"Once", kNs, 3, {2}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(smm_set(*p, u"Once", kNs, 3, {2}), EFI_SUCCESS);  // the lock is overridden for trusted writers
  EXPECT_EQ(comm_set(*p, u"Cfg00A0", kNs, 3, {1, 2}), EFI_SUCCESS);
  EXPECT_EQ(comm_set(*p, u"Cfg00A0", kNs, 3, {1, 2, 3}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(comm_set(*p, u"Cfg00A0", kNs, 7, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smm_set(*p, u"Cfg00A0", kNs, 7, {1}), EFI_INVALID_PARAMETER);  // limits hold for everyone
  // Still open, because "Switch" does not exist yet. Once a trusted writer stores the value 1 in
  // it, the same kind of write is refused.
  EXPECT_EQ(comm_set(*p, u"Sw", kNs, 3, {1}), EFI_SUCCESS);
  EXPECT_EQ(smm_set(*p, u"Switch", kNs, 3, {1}), EFI_SUCCESS);
  EXPECT_EQ(comm_set(*p, u"Sw", kNs, 3, {2}), EFI_WRITE_PROTECTED);
}

// A zero-byte append names no value: to a variable that does not exist it
// creates nothing, so it cannot squat a name that a lock-on-create policy or
// a check property guards, and the value the rules allow can still be made.
TEST_F(Booted, AZeroByteAppendToAMissingVariableCreatesNothing) {
  // Attributes 3, non-volatile and boot-service access, fit the limits of "Shaped", so the append
  // is not turned away for its attributes.
  constexpr uint32_t kAppend = EFI_VARIABLE_APPEND_WRITE | 3;
  EXPECT_EQ(vcpc_register(*p, {.ns = kNs, .name = u"Once", .lock = POLICY_LOCK_ON_CREATE}), EFI_SUCCESS);
  EXPECT_EQ(vcpc_register(*p, {.ns = kNs, .name = u"Sized", .min_size = 4}), EFI_SUCCESS);
  EXPECT_EQ(comm_set_property(*p, u"Shaped", kNs, {CHECK_PROPERTY_REVISION, 0, 3, 2, 4}), EFI_SUCCESS);
  p->ready_to_lock();
  struct Case {
    // "Once", "Sized" and "Shaped" are each guarded by a different rule; "Plain" has none and
    // shows the bare behaviour.
    const char16_t *name;
    Bytes create;  // a value the rules accept from the same caller afterwards
  } cases[] = {{u"Once", {1}}, {u"Sized", {1, 2, 3, 4}}, {u"Shaped", {1, 2}}, {u"Plain", {1}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    // Comparing the whole store also catches a record that was written but cannot be read back.
    const Bytes nv_before = nvtest::smm_nv_image();
    EXPECT_EQ(comm_set(*p, c.name, kNs, kAppend, {}), EFI_SUCCESS);
    EXPECT_FALSE(comm_get(*p, c.name, kNs));
    EXPECT_TRUE(nvtest::smm_nv_image() == nv_before) << "nothing was written";
    EXPECT_EQ(smm_set(*p, c.name, kNs, kAppend, {}), EFI_SUCCESS);
    EXPECT_FALSE(comm_get(*p, c.name, kNs));
    // For "Once" this would be refused if the appends had created the variable, since its policy
    // locks it from creation on.
    EXPECT_EQ(comm_set(*p, c.name, kNs, 3, c.create), EFI_SUCCESS);
    EXPECT_EQ(comm_get(*p, c.name, kNs), c.create);
  }
  // On a variable that exists it still appends nothing and keeps the value.
  EXPECT_EQ(comm_set(*p, u"Plain", kNs, kAppend, {}), EFI_SUCCESS);
  EXPECT_EQ(comm_get(*p, u"Plain", kNs), Bytes{1});
}

// A boot-service-only lock variable is hidden from runtime callers, not from
// the engine: its lock holds after the exit of boot services.
TEST_F(Booted, LockOnVariableStateHoldsAtRuntime) {
  // The policy locks "Sw" while "Switch" holds the value 1.
  EXPECT_EQ(vcpc_register(*p, {.ns = kNs, .name = u"Sw", .lock = POLICY_LOCK_ON_VAR_STATE, .lock_guid = kNs,
                               .lock_value = 1, .lock_name = u"Switch"}),
            EFI_SUCCESS);
  EXPECT_EQ(comm_set(*p, u"Sw", kNs, 7, {1}), EFI_SUCCESS);
  EXPECT_EQ(smm_set(*p, u"Switch", kNs, 3, {1}), EFI_SUCCESS);  // no runtime access
  p->ready_to_lock();
  EXPECT_EQ(comm_set(*p, u"Sw", kNs, 7, {2}), EFI_WRITE_PROTECTED);
  p->exit_boot_services();
  // The variable still exists; attributes 3 lack runtime access, so a runtime caller cannot see
  // it. The next line shows that the policy check still can.
  EXPECT_FALSE(comm_get(*p, u"Switch", kNs));  // invisible to the runtime caller
  EXPECT_EQ(comm_set(*p, u"Sw", kNs, 7, {3}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(comm_get(*p, u"Sw", kNs), Bytes{1});
  // The policy lookup must leave this switch on, since runtime callers depend on the filter to
  // hide "Switch".
  EXPECT_TRUE(g_nv.filter_switch);
}

TEST_F(Booted, VcpcRefusalsAndTheLargestDump) {
  // The handler's refusals are not answers: the message stays as it was.
  Bytes m = nvtest::vcpc_message(VCPC_DISABLE);
  Bytes before = m;
  // Claims 19 bytes, one short of the 20 that come before a payload.
  vcpc(*p, m, 19);
  EXPECT_EQ(m, before);
  p->refuse_buffer(nullptr, ~size_t(0));  // every buffer
  vcpc(*p, m);
  EXPECT_EQ(m, before);
  p->accept_buffers();
  // The same message now gets a real answer, so the silence before came from the refused buffer.
  // Disabling is itself refused.
  EXPECT_EQ(vcpc_result(*p, m), EFI_WRITE_PROTECTED);

  // One byte over the largest request. The valid header at its start shows that size alone is the
  // reason it goes unanswered.
  Bytes big(POLICY_REQUEST_SIZE + 1, 0);
  std::memcpy(big.data(), m.data(), m.size());
  Bytes big_before = big;
  vcpc(*p, big);
  EXPECT_EQ(big, big_before);

  // 38 entries of 1000 bytes plus the two start-up locks.
  Bytes table = vcpc_dump(*p);
  // Goes on while another 1000-byte entry fits within 40000 - 4. table starts from the dumped
  // start-up locks and grows along with the registered entries, so at the end it is the expected
  // dump.
  for (int i = 0; table.size() + 1000 <= 40000 - 4; i++) {
    std::string id = std::to_string(i);
    std::u16string name(477, u'z');
    // The running number replaces the first letters, so each name is new while the length stays
    // 477 and each entry keeps its 1000 bytes.
    for (size_t k = 0; k < id.size(); k++) name[k] = char16_t(id[k]);
    Bytes e = nvtest::policy_entry({.ns = kNs, .name = name});
    ASSERT_EQ(e.size(), 1000u);
    ASSERT_EQ(vcpc_result(*p, nvtest::vcpc_message(VCPC_REGISTER, e)), EFI_SUCCESS);
    table.insert(table.end(), e.begin(), e.end());
  }
  // More than two pages of data, so the dump has to put entries together across page boundaries.
  EXPECT_GT(table.size(), 2 * POLICY_DUMP_PAGE_SIZE);
  EXPECT_EQ(vcpc_dump(*p), table);
}

// Every place a secret could linger: SMRAM and the module state.
bool key_anywhere(Platform &p, const Bytes &key) {
  auto contains = [&](const uint8_t *b, size_t n) {
    // std::search returns the end of the range when the key does not occur.
    return std::search(b, b + n, key.begin(), key.end()) != b + n;
  };
  // SMRAM is ordinary memory of the test process here, so it can be searched directly.
  const uint8_t *smram = reinterpret_cast<const uint8_t *>(uintptr_t(p.smm().smram_base()));
  return contains(smram, p.smm().smram_size()) ||
         contains(reinterpret_cast<const uint8_t *>(&g_nv), sizeof g_nv);
}

// Follows one key through setting, a wrong attempt, a reset and a proper unlock, checking each
// time what the lock variable shows and whether the key is still in memory.
TEST_F(Booted, MemoryOverwriteLockThroughTheCommunicationBuffer) {
  const Bytes key = {0xD1, 0x7E, 0x5A, 0xC3, 0x09, 0xB8, 0x42, 0x6F};
  Bytes wrong = key;
  // A single changed bit, D1 to D0, makes a key of the right length that must still fail.
  wrong[0] ^= 1;
  // Shows that the key bytes are not there by chance; otherwise the later searches would prove
  // nothing.
  ASSERT_FALSE(key_anywhere(*p, key));
  p->ready_to_lock();
  EXPECT_EQ(comm_get(*p, MOR_LOCK_NAME, MOR_LOCK_GUID), Bytes{0});
  EXPECT_EQ(comm_get(*p, MOR_CONTROL_NAME, MOR_CONTROL_GUID), Bytes{0});

  EXPECT_EQ(comm_set(*p, MOR_CONTROL_NAME, MOR_CONTROL_GUID, 7, {0x11}), EFI_SUCCESS);
  // Writing eight bytes sets the key and closes the lock. Reading gives the state 2 and never the
  // key.
  EXPECT_EQ(comm_set(*p, MOR_LOCK_NAME, MOR_LOCK_GUID, 7, key), EFI_SUCCESS);
  EXPECT_TRUE(key_anywhere(*p, key));  // held in the key cell, and nowhere else in SMRAM
  EXPECT_EQ(comm_get(*p, MOR_LOCK_NAME, MOR_LOCK_GUID), Bytes{2});
  EXPECT_EQ(comm_set(*p, MOR_CONTROL_NAME, MOR_CONTROL_GUID, 7, {0}), EFI_ACCESS_DENIED);
  EXPECT_EQ(comm_set(*p, MOR_LOCK_NAME, MOR_LOCK_GUID, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(comm_set(*p, MOR_LOCK_NAME, MOR_LOCK_GUID, 7, wrong), EFI_ACCESS_DENIED);
  // One wrong attempt wipes the stored key, and the wrong one must not be kept either. That is why
  // the right key is denied next: there is nothing left to compare it with, and the lock stays
  // closed for this boot.
  EXPECT_FALSE(key_anywhere(*p, key));
  EXPECT_FALSE(key_anywhere(*p, wrong));
  EXPECT_EQ(comm_set(*p, MOR_LOCK_NAME, MOR_LOCK_GUID, 7, key), EFI_ACCESS_DENIED);
  EXPECT_EQ(smm_set(*p, MOR_LOCK_NAME, MOR_LOCK_GUID, 7, key), EFI_ACCESS_DENIED);  // SMM code too
  // The refused write of 0 must not have changed the value stored before the lock.
  EXPECT_EQ(comm_get(*p, MOR_CONTROL_NAME, MOR_CONTROL_GUID), Bytes{0x11});

  // The lock lives for one boot: after a reset it opens again at ready-to-lock.
  Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(comm_get(*p, MOR_LOCK_NAME, MOR_LOCK_GUID), Bytes{2});  // stored, but not in force
  p->ready_to_lock();
  EXPECT_EQ(comm_get(*p, MOR_LOCK_NAME, MOR_LOCK_GUID), Bytes{0});
  // Opening the lock again does not reset the control value.
  EXPECT_EQ(comm_get(*p, MOR_CONTROL_NAME, MOR_CONTROL_GUID), Bytes{0x11});
  EXPECT_EQ(comm_set(*p, MOR_LOCK_NAME, MOR_LOCK_GUID, 7, key), EFI_SUCCESS);
  // The same write means two things: the first stores the key and locks, the second matches it and
  // unlocks, so the state reads 0 and the control variable is writable again.
  EXPECT_EQ(comm_set(*p, MOR_LOCK_NAME, MOR_LOCK_GUID, 7, key), EFI_SUCCESS);
  EXPECT_EQ(comm_get(*p, MOR_LOCK_NAME, MOR_LOCK_GUID), Bytes{0});
  EXPECT_EQ(comm_set(*p, MOR_CONTROL_NAME, MOR_CONTROL_GUID, 7, {0x01}), EFI_SUCCESS);
  // A successful unlock has to clear the key from memory just as a failed attempt does.
  EXPECT_FALSE(key_anywhere(*p, key));
}

}  // namespace
