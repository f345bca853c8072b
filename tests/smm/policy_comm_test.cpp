// 'VCPC' messages handed straight to policy_comm_dispatch: refusals that
// leave the message untouched, the per-command length rules, and the paged
// dump of the policy table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nv_le.h"
#include "nv_state.h"
#include "smm/policy.h"
#include "smm/policy_comm.h"
#include "support/policy_entry.h"
#include "support/pool_failure.h"
#include "support/store_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nvtest::vcpc_message;
using nvtest::vcpc_result;

// One namespace serves the whole file, so two entries clash when their exact names are equal;
// fill_table therefore numbers its names.
constexpr EFI_GUID kNs = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Start address that validate turns down. The comparison looks at the start only, not the size,
// and while this is null each real message buffer passes.
const void *g_refused_start = nullptr;
EFI_STATUS EFIAPI validate(const VOID *buffer, UINTN size) {
  return buffer == g_refused_start ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}
NV_BUFFER_VALIDATION_PROTOCOL kValidation = {validate};

// The bytes behind the page number are 0xCC, so a reply field the dispatcher fails to write reads
// as 0xCCCCCCCC instead of a believable zero. The size has to be at least 24: the 20-byte header
// plus the page number.
Bytes dump_message(uint32_t page, size_t size = VCPC_DUMP_MESSAGE_MIN) {
  Bytes payload(size - VCPC_HEADER_SIZE, 0xCC);
  st32(payload.data(), page);
  return vcpc_message(VCPC_DUMP, payload);
}

// Reply to one dump request, read from offsets 24 (total), 28 (size), 32 (more) and 33 onward
// (data). The data is filled in only when the result is a success, because a refusal need not
// leave a usable size.
struct Page {
  EFI_STATUS result;
  uint32_t total, size;
  uint8_t more;
  Bytes data;
};

// Sends messages to the dispatcher directly and reads the answer back out of the same buffer. A
// status can arrive in two places: the return value says whether the message was accepted at all,
// and the result field inside it says how the command went.
class PolicyComm : public ::testing::Test {
 protected:
  // DumpPageBoundaries calls this again after a reboot, so it has to put back everything a fresh
  // g_nv needs: the buffer check first, then the engine.
  void SetUp() override {
    g_refused_start = nullptr;
    g_nv.buffer_validation = &kValidation;
    policy_engine_init();
  }

  EFI_STATUS send(Bytes &m, UINTN size) { return policy_comm_dispatch(nullptr, nullptr, m.data(), &size); }
  EFI_STATUS send(Bytes &m) { return send(m, m.size()); }
  // Takes the message by value because the dispatcher writes its answer into the buffer; the
  // caller can send the same bytes again.
  uint64_t result_of(Bytes m) {
    EXPECT_EQ(send(m), EFI_SUCCESS);
    return vcpc_result(m);
  }
  Page page(uint32_t n) {
    Bytes m = dump_message(n);
    EXPECT_EQ(send(m), EFI_SUCCESS);
    Page p{vcpc_result(m), le32(m.data() + 24), le32(m.data() + 28), m[32], {}};
    if (p.result == EFI_SUCCESS) p.data.assign(m.begin() + 33, m.begin() + 33 + p.size);
    return p;
  }
  // Named entries whose sizes add up to `total` (even, at least 46).
  Bytes fill_table(uint32_t total) {
    Bytes table;
    for (int n = 0; table.size() < total; n++) {
      uint32_t left = total - uint32_t(table.size());
      // Splitting only while 4000 or more bytes are left keeps at least 2000 for the next entry,
      // so the rest cannot drop below the 46-byte minimum. A total of 5000 becomes 2000 + 3000,
      // and 40000 becomes twenty entries of 2000.
      uint32_t size = left >= 4000 ? 2000 : left;  // the last entry takes the rest
      // An entry is 44 fixed bytes plus the name and its NUL in two-byte characters: 2000 bytes
      // give 977 characters, and 46 bytes give an empty name.
      std::u16string name((size - 44) / 2 - 1, u'v');
      std::string id = std::to_string(n);
      id = "N" + std::string(5 - id.size(), '0') + id;
      // The number goes in front so that names differ; a repeated exact name would be refused with
      // EFI_ALREADY_STARTED.
      for (size_t i = 0; i < name.size() && i < id.size(); i++) name[i] = char16_t(id[i]);
      Bytes e = nvtest::policy_entry({.ns = kNs, .name = name});
      EXPECT_EQ(e.size(), size);
      EXPECT_EQ(policy_register(e.data()), EFI_SUCCESS);
      table.insert(table.end(), e.begin(), e.end());
    }
    return table;
  }

  nvtest::StoreFixture f{{.nv_size = 32 * 1024, .two_copies = false}};
};

// These refusals come back as the return value, with nothing written to the message. They cover
// missing pointers, a size below the 20-byte header or above POLICY_REQUEST_SIZE, and a buffer the
// validation protocol rejects or cannot be asked about.
TEST_F(PolicyComm, RefusedMessagesAreNotTouched) {
  Bytes m = vcpc_message(VCPC_DISABLE);
  const Bytes original = m;
  EXPECT_EQ(policy_comm_dispatch(nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  UINTN size = m.size();
  EXPECT_EQ(policy_comm_dispatch(nullptr, nullptr, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(policy_comm_dispatch(nullptr, nullptr, m.data(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(send(m, 19), EFI_INVALID_PARAMETER);
  Bytes big = dump_message(0, POLICY_REQUEST_SIZE + 1);
  const Bytes big_original = big;
  EXPECT_EQ(send(big), EFI_INVALID_PARAMETER);
  EXPECT_EQ(big, big_original);
  g_refused_start = m.data();
  EXPECT_EQ(send(m), EFI_INVALID_PARAMETER);
  g_refused_start = nullptr;
  g_nv.buffer_validation = nullptr;
  EXPECT_EQ(send(m), EFI_INVALID_PARAMETER);
  EXPECT_EQ(m, original);

  g_nv.buffer_validation = &kValidation;
  EXPECT_EQ(send(m, 20), EFI_SUCCESS);
  EXPECT_EQ(vcpc_result(m), EFI_WRITE_PROTECTED);
  // The answer occupies bytes 12 to 19, so the 12 bytes in front must survive an accepted message.
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 12), Bytes(original.begin(), original.begin() + 12));
}

// Here the dispatcher returns success and puts the refusal in the result field. The register row
// is one byte below the minimum of 64, which is the 20-byte header plus the 44 fixed bytes of an
// entry.
TEST_F(PolicyComm, HeaderAndLengthRules) {
  struct Case {
    const char *what;
    Bytes message;
    EFI_STATUS want;
  } cases[] = {
      {"revision 2", vcpc_message(VCPC_DISABLE, {}, VCPC_SIGNATURE, 2), EFI_INVALID_PARAMETER},
      {"signature VCPD", vcpc_message(VCPC_DISABLE, {}, 0x44504356), EFI_INVALID_PARAMETER},
      {"command 0", vcpc_message(0), EFI_UNSUPPORTED},
      {"command 6", vcpc_message(6), EFI_UNSUPPORTED},
      {"is-enabled without its byte", vcpc_message(VCPC_IS_ENABLED), EFI_INVALID_PARAMETER},
      {"register, 63 bytes", vcpc_message(VCPC_REGISTER, Bytes(43, 0)), EFI_INVALID_PARAMETER},
      {"dump one byte short", dump_message(0, VCPC_DUMP_MESSAGE_MIN - 1), EFI_INVALID_PARAMETER},
      {"dump at the shortest", dump_message(0), EFI_SUCCESS},
  };
  for (Case &c : cases) EXPECT_EQ(result_of(c.message), c.want) << c.what;
}

TEST_F(PolicyComm, IsEnabledWritesItsByte) {
  // The answer byte follows the header at offset 20. It starts as 0xEE, so neither 0 nor 1 can be
  // left over from the request.
  Bytes m = vcpc_message(VCPC_IS_ENABLED, {0xEE});
  EXPECT_EQ(send(m), EFI_SUCCESS);
  EXPECT_EQ(vcpc_result(m), EFI_SUCCESS);
  EXPECT_EQ(m[20], 1);
  g_nv.policy.get_variable = nullptr;  // as before initialization
  m[20] = 0xEE;
  EXPECT_EQ(send(m), EFI_SUCCESS);
  EXPECT_EQ(vcpc_result(m), EFI_SUCCESS);
  EXPECT_EQ(m[20], 0);
}

TEST_F(PolicyComm, RegisterChecksTheEntryAgainstTheMessage) {
  Bytes e = nvtest::policy_entry({.ns = kNs, .name = u"SetupVariableX", .lock = POLICY_LOCK_NOW});
  ASSERT_GE(e.size(), 44u + 20);  // long enough for the 64-byte minimum
  Bytes m = vcpc_message(VCPC_REGISTER, e);
  // The entry is 74 bytes and the message 94. Cut to 92, the message still passes the 64-byte
  // minimum, so it is the entry's own size field that gives it away.
  Bytes shortened(m.begin(), m.end() - 2);
  EXPECT_EQ(result_of(shortened), EFI_INVALID_PARAMETER);  // the entry's size reaches past the message
  EXPECT_EQ(g_nv.policy.count, 0u);
  Bytes bad_version = m;
  st32(bad_version.data() + 20, 0x20000);
  EXPECT_EQ(result_of(bad_version), EFI_INVALID_PARAMETER);

  Bytes padded = m;
  padded.resize(m.size() + 10, 0xAB);  // bytes behind the entry are not part of it
  EXPECT_EQ(result_of(padded), EFI_SUCCESS);
  EXPECT_EQ(result_of(m), EFI_ALREADY_STARTED);
  UINT32 size = 0;
  ASSERT_EQ(policy_dump(nullptr, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, e.size());
  EXPECT_EQ(policy_check_set_variable(u"SetupVariableX", &kNs, 3, 1, "x"), EFI_WRITE_PROTECTED);

  EXPECT_EQ(result_of(vcpc_message(VCPC_LOCK)), EFI_SUCCESS);
  EXPECT_EQ(result_of(vcpc_message(VCPC_LOCK)), EFI_WRITE_PROTECTED);
  // Long enough at 96 bytes to pass the length rule, so the refusal can only come from the lock.
  Bytes later = vcpc_message(VCPC_REGISTER, nvtest::policy_entry({.ns = kNs, .name = u"AnotherNameHere"}));
  EXPECT_EQ(result_of(later), EFI_WRITE_PROTECTED);
}

// Page 0 carries the total and no data. The data pages hold up to 16327 bytes each, so 40000
// splits into 16327 + 16327 + 7346.
TEST_F(PolicyComm, DumpOfFortyThousandBytes) {
  Bytes table = fill_table(40000);
  Page p0 = page(0);
  EXPECT_EQ(p0.result, EFI_SUCCESS);
  EXPECT_EQ(p0.total, 40000u);
  EXPECT_EQ(p0.size, 0u);
  EXPECT_EQ(p0.more, 1);

  // Pages may come in any order and more than once; only the last one ends the dump.
  Page p2 = page(2);
  Page p1 = page(1);
  Page p1_again = page(1);
  EXPECT_EQ(p1_again.data, p1.data);
  for (const Page *p : {&p1, &p2}) {
    EXPECT_EQ(p->result, EFI_SUCCESS);
    EXPECT_EQ(p->total, 40000u);
    EXPECT_EQ(p->size, 16327u);
    EXPECT_EQ(p->more, 1);
  }
  // A page past the end is refused but does not end the dump: page 3 still works afterwards.
  Page p4 = page(4);
  EXPECT_EQ(p4.result, EFI_INVALID_PARAMETER);
  Page p3 = page(3);
  EXPECT_EQ(p3.result, EFI_SUCCESS);
  EXPECT_EQ(p3.size, 7346u);
  EXPECT_EQ(p3.more, 0);
  Bytes joined = p1.data;
  joined.insert(joined.end(), p2.data.begin(), p2.data.end());
  joined.insert(joined.end(), p3.data.begin(), p3.data.end());
  EXPECT_EQ(joined, table);

  // Delivering the last page released the snapshot, so asking for it again finds no dump in
  // progress.
  Page after = page(3);
  EXPECT_EQ(after.result, EFI_TIMEOUT);
  EXPECT_EQ(after.total, 0u);
  EXPECT_EQ(after.size, 0u);
  EXPECT_EQ(after.more, 0);
  EXPECT_EQ(g_nv.policy_comm.snapshot, nullptr);
}

// Entry sizes are even and a page holds an odd 16327 bytes, so 16326 and 16328 are the closest
// totals around one full page. At 32654 two pages are exactly full, and the second must already
// report the end instead of promising an empty third.
TEST_F(PolicyComm, DumpPageBoundaries) {
  struct Case {
    uint32_t total;
    std::vector<uint32_t> pages;
  } cases[] = {
      {16326, {16326}},
      {16328, {16327, 1}},
      {32654, {16327, 16327}},
      {46, {46}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.total);
    f.reboot();
    SetUp();
    Bytes table = fill_table(c.total);
    ASSERT_EQ(page(0).total, c.total);
    Bytes joined;
    for (uint32_t n = 1; n <= c.pages.size(); n++) {
      Page p = page(n);
      EXPECT_EQ(p.result, EFI_SUCCESS);
      EXPECT_EQ(p.size, c.pages[n - 1]);
      EXPECT_EQ(p.more, n < c.pages.size() ? 1 : 0);
      joined.insert(joined.end(), p.data.begin(), p.data.end());
    }
    EXPECT_EQ(joined, table);
    EXPECT_EQ(page(1).result, EFI_TIMEOUT);
  }
}

TEST_F(PolicyComm, DumpOfAnEmptyTableAndOfNoEngine) {
  Page p0 = page(0);
  EXPECT_EQ(p0.result, EFI_SUCCESS);
  EXPECT_EQ(p0.total, 0u);
  EXPECT_EQ(p0.more, 0);
  // With nothing to deliver, page 0 opens no dump, so page 1 is answered like a page without a
  // dump.
  EXPECT_EQ(page(1).result, EFI_TIMEOUT);
  g_nv.policy.get_variable = nullptr;
  EXPECT_EQ(page(0).result, EFI_NOT_READY);
}

// A dump belongs to an unbroken run of dump messages. Another command with a valid header drops
// the snapshot, even one that merely asks for state.
TEST_F(PolicyComm, AnotherCommandInterruptsTheDump) {
  fill_table(20000);
  ASSERT_EQ(page(0).more, 1);
  EXPECT_EQ(page(1).result, EFI_SUCCESS);
  // A message with a bad header is not a command: the dump goes on.
  EXPECT_EQ(result_of(vcpc_message(VCPC_IS_ENABLED, {0}, VCPC_SIGNATURE, 9)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(page(1).result, EFI_SUCCESS);
  EXPECT_EQ(result_of(vcpc_message(VCPC_IS_ENABLED, {0})), EFI_SUCCESS);
  EXPECT_EQ(page(2).result, EFI_TIMEOUT);
  EXPECT_EQ(g_nv.policy_comm.snapshot, nullptr);

  // A new page 0 starts over from the current table.
  ASSERT_EQ(page(0).total, 20000u);
  Bytes late = nvtest::policy_entry({.ns = kNs, .name = u"Late"});
  ASSERT_EQ(policy_register(late.data()), EFI_SUCCESS);
  EXPECT_EQ(page(2).total, 20000u);  // the snapshot does not see it
  EXPECT_EQ(page(0).total, 20000u + late.size());
}

TEST_F(PolicyComm, NoMemoryForTheSnapshot) {
  fill_table(5000);
  size_t allocations = f.core().live_allocations();
  {
    nvtest::PoolFailure dry;
    Page p0 = page(0);
    EXPECT_EQ(p0.result, EFI_OUT_OF_RESOURCES);
    // The total is still reported although the copy could not be made, and more stays 0 so that
    // the caller does not go on to page 1.
    EXPECT_EQ(p0.total, 5000u);
    EXPECT_EQ(p0.more, 0);
  }
  EXPECT_EQ(page(1).result, EFI_TIMEOUT);
  EXPECT_EQ(f.core().live_allocations(), allocations);
  EXPECT_EQ(page(0).result, EFI_SUCCESS);
  // The one extra allocation is the snapshot; it is gone again once page 1, the last page of 5000
  // bytes, has been delivered.
  EXPECT_EQ(f.core().live_allocations(), allocations + 1);
  EXPECT_EQ(page(1).more, 0);
  EXPECT_EQ(f.core().live_allocations(), allocations);
}

}  // namespace
