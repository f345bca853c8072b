// Every SMM pool and page allocation failing in turn, on the simulated
// platform: on the communication-buffer and policy paths the request gets an
// error status, stores nothing and leaks nothing; at start-up the boot either
// fails or comes up with every protecting layer holding, and nothing stored
// before is lost.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

namespace {

using nvhost::Platform;
using nvtest::Bytes;
namespace comm = nvhost::comm;

constexpr EFI_GUID kNs = {0xA110CFA1, 0x0001, 0x0002, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
constexpr EFI_GUID kSecureBootEnableGuid = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};

enum class Kind { kPool, kPage };
const char *kind_name(Kind k) { return k == Kind::kPool ? "pool" : "page"; }

uint64_t calls(Platform &p, Kind k) { return k == Kind::kPool ? p.smm().pool_calls() : p.smm().page_calls(); }
void fail_nth(Platform &p, Kind k, uint64_t n) {
  if (k == Kind::kPool) {
    p.smm().fail_pool_allocation(n);
  } else {
    p.smm().fail_page_allocation(n);
  }
}

uint64_t request(Platform &p, Bytes r) {
  EXPECT_EQ(p.communicate(r), EFI_SUCCESS);
  return comm::status_of(r);
}

// A 'VCPC' message through the communicate entry; its result field.
uint64_t vcpc(Platform &p, Bytes msg) {
  std::vector<uint64_t> storage((SMM_COMMUNICATE_HEADER_SIZE + msg.size() + 7) / 8 + 1, 0);
  uint8_t *h = reinterpret_cast<uint8_t *>(storage.data());
  guid_to_bytes(h, &POLICY_COMM_HANDLER_GUID);
  st64(h + SMM_COMMUNICATE_OFF_LENGTH, msg.size());
  std::memcpy(h + SMM_COMMUNICATE_HEADER_SIZE, msg.data(), msg.size());
  UINTN n = SMM_COMMUNICATE_HEADER_SIZE + msg.size();
  EXPECT_EQ(p.smm().communicate(h, &n), EFI_SUCCESS);
  std::memcpy(msg.data(), h + SMM_COMMUNICATE_HEADER_SIZE, msg.size());
  return nvtest::vcpc_result(msg);
}

template <typename T>
T *smm_protocol(Platform &p, const EFI_GUID &guid) {
  void *iface = nullptr;
  EXPECT_EQ(p.smm().locate_protocol(guid, &iface), EFI_SUCCESS);
  return static_cast<T *>(iface);
}

// Everything a request may change: the stores in SMRAM and in flash, the
// policy table and the check lists.
Bytes state(Platform &p) {
  Bytes s = nvtest::smm_nv_image();
  Bytes v = nvtest::smm_volatile_image();
  s.insert(s.end(), v.begin(), v.end());
  s.insert(s.end(), p.flash().raw(), p.flash().raw() + p.flash().size());
  if (g_nv.policy.table) s.insert(s.end(), g_nv.policy.table, g_nv.policy.table + g_nv.policy.used);
  for (uint32_t i = 0; i < g_nv.check.property_count; i++) {
    const uint8_t *e = g_nv.check.properties[i];
    size_t end = 40;  // GUID and property, then the name with its NUL
    while (le16(e + end) != 0) end += 2;
    s.insert(s.end(), e, e + end + 2);
  }
  s.push_back(uint8_t(g_nv.check.handler_count));
  return s;
}

struct Op {
  const char *what;
  std::function<uint64_t(Platform &)> run;  // its status
  bool locked = false;                      // after ready-to-lock
};

// What each request meets: a variable to update, append to and delete, a
// lock-on-variable-state policy whose check reads another variable.
std::unique_ptr<Platform> prepared() {
  auto p = nvtest::boot_platform();
  EXPECT_EQ(nvtest::comm_set(*p, u"Existing", kNs, 7, {1, 2}), EFI_SUCCESS);
  EXPECT_EQ(vcpc(*p, nvtest::vcpc_message(VCPC_REGISTER,
                                          nvtest::policy_entry({.ns = kNs, .name = u"Guarded",
                                                                .lock = POLICY_LOCK_ON_VAR_STATE, .lock_guid = kNs,
                                                                .lock_value = 1, .lock_name = u"Switch"}))),
            EFI_SUCCESS);
  return p;
}

}  // namespace

TEST(AllocationFailure, CommunicationBufferAndPolicyRequests) {
  const CheckProperty ro{CHECK_PROPERTY_REVISION, CHECK_PROPERTY_READ_ONLY, 0, 0, ~0ull};
  Bytes ro_bytes(CHECK_PROPERTY_SIZE);
  check_property_write(ro_bytes.data(), ro);
  const Op ops[] = {
      {"create", [](Platform &p) { return request(p, comm::set_variable(u"Fresh", kNs, 7, {1, 2, 3})); }},
      {"create volatile", [](Platform &p) { return request(p, comm::set_variable(u"Fleeting", kNs, 6, {4})); }},
      {"update", [](Platform &p) { return request(p, comm::set_variable(u"Existing", kNs, 7, {3})); }},
      {"append", [](Platform &p) { return request(p, comm::set_variable(u"Existing", kNs, 0x47, {5})); }},
      {"delete", [](Platform &p) { return request(p, comm::set_variable(u"Existing", kNs, 0, {})); }},
      {"write under a lock-on-variable-state policy",
       [](Platform &p) { return request(p, comm::set_variable(u"Guarded", kNs, 7, {6})); }, true},
      {"read", [](Platform &p) { return request(p, comm::get_variable(u"Existing", kNs, 16)); }},
      {"next name", [](Platform &p) { return request(p, comm::get_next_name(u"Existing", kNs, 64)); }},
      {"query", [](Platform &p) { return request(p, comm::query(7)); }},
      {"lock command", [](Platform &p) { return request(p, comm::lock_variable(u"Frozen", kNs)); }},
      {"property command",
       [&](Platform &p) { return request(p, comm::property(COMM_SET_PROPERTY, u"Shielded", kNs, ro_bytes.data())); }},
      {"policy message",
       [](Platform &p) {
         return vcpc(p, nvtest::vcpc_message(VCPC_REGISTER, nvtest::policy_entry({.ns = kNs, .name = u"Cfg####",
                                                                                    .max_size = 4})));
       }},
      {"policy table page",
       [](Platform &p) {
         Bytes payload(VCPC_DUMP_MESSAGE_MIN - VCPC_HEADER_SIZE, 0);
         return vcpc(p, nvtest::vcpc_message(VCPC_DUMP, payload));
       }},
      {"policy through the protocol",
       [](Platform &p) {
         Bytes e = nvtest::policy_entry({.ns = kNs, .name = u"ViaProtocol", .lock = POLICY_LOCK_NOW});
         return smm_protocol<VariablePolicyProtocol>(p, VARIABLE_POLICY_PROTOCOL_GUID)->register_policy(e.data());
       }},
      {"property through the protocol",
       [&](Platform &p) {
         return smm_protocol<VariableCheckProtocol>(p, VARIABLE_CHECK_PROTOCOL_GUID)
             ->property_set(u"AlsoShielded", &kNs, &ro);
       }},
  };
  for (Kind kind : {Kind::kPool, Kind::kPage}) {
    for (const Op &op : ops) {
      for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(std::string(op.what) + ", " + kind_name(kind) + " allocation " + std::to_string(n) + " fails");
        auto p = prepared();
        if (op.locked) p->ready_to_lock();
        const Bytes before = state(*p);
        const size_t live = p->smm().live_allocations();
        const uint64_t start = calls(*p, kind);
        fail_nth(*p, kind, n);
        const uint64_t st = op.run(*p);
        const bool met = calls(*p, kind) - start >= n;
        fail_nth(*p, kind, 0);
        if (!met) {
          EXPECT_FALSE(EFI_ERROR(st)) << "without a failure the request succeeds";
          break;
        }
        EXPECT_TRUE(EFI_ERROR(st)) << "status " << std::hex << st;
        EXPECT_TRUE(state(*p) == before) << "something was stored";
        EXPECT_EQ(p->smm().live_allocations(), live) << "something was leaked";
        // A request that failed leaves no mark on later ones.
        if (!op.locked) p->ready_to_lock();
        EXPECT_EQ(nvtest::comm_set(*p, u"Later", kNs, 7, {1}), EFI_SUCCESS);
        if (n > 50) {
          ADD_FAILURE() << "more allocations than expected";
          break;
        }
      }
    }
  }
}

namespace {

// What every boot of this driver must give: the locks start-up takes and the
// read-only list hold for a caller outside SMM.
void expect_layers_hold(Platform &p) {
  // Two bytes: a one-byte SecureBootEnable is the alias of SecureBootSetup.
  EFI_GUID g = kSecureBootEnableGuid;
  std::u16string n = u"SecureBootEnable";
  uint8_t one[2] = {1, 0};
  EXPECT_EQ(p.smm_variable()->SetVariable(n.data(), &g, 7, 2, one), EFI_SUCCESS);
  p.ready_to_lock();
  EXPECT_EQ(nvtest::comm_set(p, u"HwErrRecSupport", EFI_GLOBAL_VARIABLE_GUID, 7, {0, 0}), EFI_WRITE_PROTECTED);
  p.exit_boot_services();
  EXPECT_EQ(nvtest::comm_set(p, u"SecureBootEnable", kSecureBootEnableGuid, 7, {0, 0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(nvtest::comm_get(p, u"SecureBootEnable", kSecureBootEnableGuid), (Bytes{1, 0}));
}

}  // namespace

TEST(AllocationFailure, StartUp) {
  // The NV store already holds variables; the HOBs bring more to import.
  nvhost::PlatformOptions opt;
  opt.variable_hob = nvtest::reference_store({{u"FromHob", kNs, 7, {8}}}, true, 4096);
  opt.pei_variables = {};
  auto p = std::make_unique<Platform>(opt);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  ASSERT_EQ(nvtest::comm_set(*p, u"Kept", kNs, 7, {7, 7}), EFI_SUCCESS);
  Platform::reset(p);
  for (Kind kind : {Kind::kPool, Kind::kPage}) {
    for (uint64_t n = 1;; n++) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " allocation " + std::to_string(n) + " of start-up fails");
      Platform::reset(p);
      const uint64_t start = calls(*p, kind);
      fail_nth(*p, kind, n);
      const EFI_STATUS st = p->boot();
      const bool met = calls(*p, kind) - start >= n;
      fail_nth(*p, kind, 0);
      if (!met) {
        EXPECT_EQ(st, EFI_SUCCESS);
        break;
      }
      if (EFI_ERROR(st)) {
        // Nothing leads into the driver the SMM core unloads.
        EXPECT_EQ(p->smm().smi_handler_count(NV_MAILBOX_GUID), 0u);
        EXPECT_EQ(p->smm_variable(), nullptr);
      } else {
        expect_layers_hold(*p);
        EXPECT_EQ(nvtest::comm_get(*p, u"Kept", kNs), (Bytes{7, 7}));
      }
      // The next boot has everything stored before.
      Platform::reset(p);
      ASSERT_EQ(p->boot(), EFI_SUCCESS);
      EXPECT_EQ(nvtest::comm_get(*p, u"Kept", kNs), (Bytes{7, 7}));
      EXPECT_EQ(nvtest::comm_get(*p, u"FromHob", kNs), Bytes{8});
      if (n > 100) {
        ADD_FAILURE() << "more allocations than expected";
        break;
      }
    }
  }
}
