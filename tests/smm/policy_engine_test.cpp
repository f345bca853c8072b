// Variable policy engine: entry validation, matching and priorities,
// registration and table growth, the four lock types, variable locks, and
// the protocol functions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lookup/lookup.h"
#include "nv_le.h"
#include "nv_state.h"
#include "smm/check.h"
#include "smm/policy.h"
#include "support/policy_entry.h"
#include "support/pool_failure.h"
#include "support/store_fixture.h"
#include "update/setvar.h"

namespace {

using nvtest::policy_entry;
using nvtest::PolicySpec;
using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kNs = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kOther = {0x99999999, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// The lock variable lives in a namespace of its own, so a lookup with the guarded variable's GUID
// would miss it.
constexpr EFI_GUID kLockNs = {0xAAAAAAAA, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x66}};

// Runs the engine on a real variable store. Policies go in through reg, check asks for a verdict
// without writing, and write changes the store without asking the engine. That separation lets a
// test create or delete a variable whose policy would refuse it.
class PolicyEngine : public ::testing::Test {
 protected:
  void SetUp() override { policy_engine_init(); }

  // The entry buffer is gone when this returns, so the table has to keep its own copy.
  EFI_STATUS reg(const PolicySpec &s) {
    Bytes e = policy_entry(s);
    return policy_register(e.data());
  }
  EFI_STATUS check(const char16_t *name, uint32_t attrs, size_t size, const EFI_GUID &guid = kNs) {
    Bytes data(size, 0x5A);
    // Size 0 passes a null pointer, the form a deletion takes.
    return policy_check_set_variable(name, &guid, attrs, size, size ? data.data() : nullptr);
  }
  EFI_STATUS write(const char16_t *name, const EFI_GUID &guid, const Bytes &data, uint32_t attrs = 3) {
    // Goes straight to the core, past the policy check: LockOnCreate deletes a variable this way
    // while check refuses the deletion.
    return variable_set_core(name, &guid, attrs, data.size(), data.data());
  }
  // Asks for the size first. A filled table answers EFI_BUFFER_TOO_SMALL and stores the size
  // needed, while an empty one answers success with size 0, so there is no second call.
  Bytes dump() {
    UINT32 size = 0;
    EFI_STATUS st = policy_dump(nullptr, &size);
    EXPECT_EQ(st, size ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS);
    Bytes out(size);
    if (size) EXPECT_EQ(policy_dump(out.data(), &size), EFI_SUCCESS);
    return out;
  }

  nvtest::StoreFixture f{{.nv_size = 32 * 1024, .two_copies = false}};
};

// --- entry validation --------------------------------------------------------

struct ValidityCase {
  const char *what;
  PolicySpec spec;
  std::function<void(Bytes &)> edit;  // applied after building
  bool valid;
};

TEST_F(PolicyEngine, EntryValidation) {
  // Builds an edit that overwrites a 16-bit header field; offset 4 is the entry's size and offset
  // 6 the offset of its name.
  auto set16 = [](size_t off, uint16_t v) { return [=](Bytes &b) { st16(b.data() + off, v); }; };
  std::u16string hashes255(255, u'#'), hashes256(256, u'#');
  // With lock type 3 a lock record sits between the 44 fixed bytes and the name, and its lock name
  // starts at byte 62. The 'L' takes bytes 62 and 63, so the edit at 62 + 2 destroys its NUL. The
  // edits that lengthen an entry also raise its size field, so that the fault is in the layout and
  // not in a size that disagrees.
  const ValidityCase cases[] = {
      {"exact name", {.ns = kNs, .name = u"Setup"}, nullptr, true},
      {"no name", {.ns = kNs}, nullptr, true},
      {"explicit empty name", {.ns = kOther, .name = u""}, nullptr, true},
      {"255 wildcards", {.ns = kNs, .name = hashes255}, nullptr, true},
      {"256 wildcards", {.ns = kNs, .name = hashes256}, nullptr, false},
      {"lock on state with name", {.ns = kNs, .name = u"V", .lock = 3, .lock_name = u"L"}, nullptr, true},
      {"lock on state, no name", {.ns = kNs, .lock = 3, .lock_name = u"L"}, nullptr, true},
      {"lock type 4", {.ns = kNs, .name = u"V", .lock = 4}, nullptr, false},
      {"maximum size 0", {.ns = kNs, .name = u"V", .max_size = 0}, nullptr, false},
      {"version 0x10001", {.ns = kNs, .name = u"V"}, [](Bytes &b) { st32(b.data(), 0x10001); }, false},
      {"size 43", {.ns = kNs}, [](Bytes &b) { st16(b.data() + 4, 43); st16(b.data() + 6, 43); }, false},
      {"name offset 46 without lock-on-state", {.ns = kNs, .name = u"AB"}, set16(6, 46), false},
      {"lock on state with name offset 44",
       {.ns = kNs, .name = u"V", .lock = 3, .lock_name = u"L"}, set16(6, 44), false},
      {"lock name runs to the end of the entry",
       {.ns = kNs, .lock = 3, .lock_name = u"L"}, [](Bytes &b) { b[62 + 2] = 'x'; }, false},
      {"name without NUL",
       {.ns = kNs, .name = u"V"}, [](Bytes &b) { b[b.size() - 2] = 'x'; }, false},
      {"bytes behind the name's NUL",
       {.ns = kNs, .name = u"V"}, [](Bytes &b) { b.resize(b.size() + 2, 0); st16(b.data() + 4, uint16_t(b.size())); },
       false},
      {"odd size", {.ns = kNs, .name = u"V"}, [](Bytes &b) { b.push_back(0); st16(b.data() + 4, uint16_t(b.size())); },
       false},
      {"name offset past the size", {.ns = kNs}, set16(6, 46), false},
  };
  for (const ValidityCase &c : cases) {
    Bytes e = policy_entry(c.spec);
    if (c.edit) c.edit(e);
    EXPECT_EQ(policy_entry_is_valid(e.data()), c.valid) << c.what;
    // Registration must agree with the validator. The valid rows pile up in one table, so an exact
    // name may be valid only once per namespace; a second one would answer EFI_ALREADY_STARTED.
    EXPECT_EQ(policy_register(e.data()), c.valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER) << c.what;
  }
  EXPECT_FALSE(policy_entry_is_valid(nullptr));
}

// --- matching ----------------------------------------------------------------

TEST_F(PolicyEngine, ExactBeatsWildcardAndHexDigitsOnly) {
  // The wildcard goes in first, so the exact entry cannot win by its place in the table.
  ASSERT_EQ(reg({.ns = kNs, .name = u"Boot####", .lock = POLICY_NO_LOCK}), EFI_SUCCESS);
  ASSERT_EQ(reg({.ns = kNs, .name = u"Boot0001", .lock = POLICY_LOCK_NOW}), EFI_SUCCESS);
  Bytes t = dump();
  const uint8_t *wild = t.data();
  // Entries lie back to back in registration order, so the first one's size field leads to the
  // second: 62 bytes for the eight-character name.
  const uint8_t *exact = t.data() + le16(t.data() + 4);

  // Each '#' stands for exactly one hex digit in either case, so the lengths must agree and 'G'
  // fails. A '#' in the variable's name is no digit either, and the fixed part is case-sensitive.
  // The priority is the number of wildcards used: 0 for an exact name, 4 for Boot####.
  struct Case {
    const char16_t *name;
    const uint8_t *entry;  // in the dump; null: no match
    uint8_t priority;
  } cases[] = {
      {u"Boot0001", exact, 0}, {u"Boot00A1", wild, 4},  {u"Boot00a1", wild, 4}, {u"Boot00G1", nullptr, 0},
      {u"Boot00001", nullptr, 0}, {u"Boot001", nullptr, 0}, {u"Boot####", nullptr, 0}, {u"boot0001", nullptr, 0},
  };
  for (const Case &c : cases) {
    // A value no match here can produce: a lookup without a match must reset it to 0 and not leave
    // it alone.
    UINT8 pr = 77;
    const uint8_t *m = policy_best_match(c.name, &kNs, &pr);
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)).c_str());
    if (c.entry == nullptr) {
      EXPECT_EQ(m, nullptr);
    } else {
      ASSERT_NE(m, nullptr);
      // Compared by content, since the match points into the engine's table and the expected entry
      // into a dumped copy.
      EXPECT_EQ(std::memcmp(m, c.entry, le16(c.entry + 4)), 0);
    }
    EXPECT_EQ(pr, c.priority);
    EXPECT_EQ(policy_best_match(c.name, &kOther, nullptr), nullptr);
  }
  EXPECT_EQ(check(u"Boot0001", 3, 4), EFI_WRITE_PROTECTED);
  EXPECT_EQ(check(u"Boot00A1", 3, 4), EFI_SUCCESS);
}

TEST_F(PolicyEngine, FewerWildcardsWinEqualOnesKeepTheFirst) {
  ASSERT_EQ(reg({.ns = kNs, .name = u"Key####", .max_size = 100}), EFI_SUCCESS);
  ASSERT_EQ(reg({.ns = kNs, .name = u"Key##01", .max_size = 200}), EFI_SUCCESS);
  ASSERT_EQ(reg({.ns = kNs, .name = u"Key00##", .max_size = 300}), EFI_SUCCESS);
  ASSERT_EQ(reg({.ns = kNs, .max_size = 400}), EFI_SUCCESS);  // the whole namespace
  // Each policy has its own maximum size, so the value at offset 28 of the match tells which one
  // won.
  auto governing_max = [&](const char16_t *name) -> int64_t {
    UINT8 pr = 0;
    const uint8_t *m = policy_best_match(name, &kNs, &pr);
    return m ? le32(m + 28) : -1;
  };
  // Key#### also matches but has four wildcards, and loses although it was registered first.
  EXPECT_EQ(governing_max(u"Key0001"), 200);  // both two-'#' policies match: the first registered
  EXPECT_EQ(governing_max(u"Key0002"), 300);
  EXPECT_EQ(governing_max(u"Key1234"), 100);
  EXPECT_EQ(governing_max(u"Setup"), 400);    // no named policy matches: the namespace policy
  UINT8 pr = 0;
  policy_best_match(u"Setup", &kNs, &pr);
  // A namespace policy ranks as 255, the weakest value the priority byte can hold, so it decides
  // only where no named policy matches.
  EXPECT_EQ(pr, 255);
  EXPECT_EQ(governing_max(u"Key0001x"), 400);
}

// --- registration ------------------------------------------------------------

TEST_F(PolicyEngine, RegistrationRules) {
  EXPECT_EQ(reg({.ns = kNs, .name = u"Setup"}), EFI_SUCCESS);
  // A second policy for the same exact name is refused even when its content differs, so a later
  // caller cannot change the rule. Wildcard and whole-namespace policies may repeat; among equal
  // ones the first keeps governing.
  EXPECT_EQ(reg({.ns = kNs, .name = u"Setup", .lock = POLICY_LOCK_NOW}), EFI_ALREADY_STARTED);
  EXPECT_EQ(reg({.ns = kOther, .name = u"Setup"}), EFI_SUCCESS);
  EXPECT_EQ(reg({.ns = kNs, .name = u"Key####"}), EFI_SUCCESS);
  EXPECT_EQ(reg({.ns = kNs, .name = u"Key####"}), EFI_SUCCESS);
  EXPECT_EQ(reg({.ns = kNs}), EFI_SUCCESS);
  EXPECT_EQ(reg({.ns = kNs}), EFI_SUCCESS);
  // The refused duplicate is not counted: two exact names, two wildcard entries and two namespace
  // entries make 6.
  EXPECT_EQ(g_nv.policy.count, 6u);

  EXPECT_EQ(policy_lock_interface(), EFI_SUCCESS);
  EXPECT_EQ(policy_lock_interface(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(reg({.ns = kNs, .name = u"Late"}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(g_nv.policy.count, 6u);
  // Checks go on after the lock.
  EXPECT_EQ(check(u"Setup", 3, 1), EFI_SUCCESS);
}

TEST_F(PolicyEngine, TableGrowsInPagesAndKeepsEntriesInOrder) {
  // The buffer is a whole number of 4096-byte pages just large enough.
  Bytes expected;
  std::u16string name(1000, u'a');
  for (int i = 0; i < 4; i++) {
    // The first letter changes so that the four long names are distinct exact names.
    name[0] = char16_t(u'A' + i);
    Bytes e = policy_entry({.ns = kNs, .name = name});  // 44 + 2002 = 2046 bytes
    ASSERT_EQ(policy_register(e.data()), EFI_SUCCESS);
    expected.insert(expected.end(), e.begin(), e.end());
    // The running totals are 2046, 4092, 6138 and 8184: two entries just fit one page, and the
    // third brings the second page.
    EXPECT_EQ(g_nv.policy.allocated, expected.size() <= 4096 ? 4096u : 8192u) << expected.size();
  }
  EXPECT_EQ(expected.size(), 8184u);
  EXPECT_EQ(dump(), expected);
  EXPECT_EQ(g_nv.policy.used, 8184u);

  Bytes e = policy_entry({.ns = kNs, .name = u"ABCD"});  // 54 bytes: 8238 needs a third page
  ASSERT_EQ(policy_register(e.data()), EFI_SUCCESS);
  EXPECT_EQ(g_nv.policy.allocated, 12288u);
  expected.insert(expected.end(), e.begin(), e.end());
  EXPECT_EQ(dump(), expected);
}

TEST_F(PolicyEngine, GrowthPastOnePageGivesTwoPages) {
  std::u16string name(2004, u'n');  // 44 + 4010 = 4054
  ASSERT_EQ(reg({.ns = kNs, .name = name}), EFI_SUCCESS);
  EXPECT_EQ(g_nv.policy.allocated, 4096u);
  // Only 42 bytes of the first page are free, so this entry has to enlarge the buffer, sized for
  // old and new content together.
  ASSERT_EQ(reg({.ns = kNs, .name = u"Seventeen_c"}), EFI_SUCCESS);  // 44 + 24 = 68: 4122 bytes
  EXPECT_EQ(g_nv.policy.used, 4122u);
  EXPECT_EQ(g_nv.policy.allocated, 8192u);
}

TEST_F(PolicyEngine, NoMemoryLeavesTheTableUnchanged) {
  ASSERT_EQ(reg({.ns = kNs, .name = u"First"}), EFI_SUCCESS);
  Bytes before = dump();
  std::u16string big(3000, u'b');
  {
    nvtest::PoolFailure dry;
    // The 6046-byte entry does not fit the first page. The larger buffer has to be obtained before
    // the table or the count changes.
    EXPECT_EQ(reg({.ns = kNs, .name = big}), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(g_nv.policy.count, 1u);
    // A registration that fits the allocated page needs no memory.
    EXPECT_EQ(reg({.ns = kNs, .name = u"Second"}), EFI_SUCCESS);
    // Unlike a plain registration this needs memory even when the table has room.
    EXPECT_EQ(policy_lock_variable(u"Third", &kNs), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(g_nv.policy.count, 2u);
  }
  // The same name succeeds now, so the failed attempt left no trace that would make it a
  // duplicate.
  EXPECT_EQ(reg({.ns = kNs, .name = big}), EFI_SUCCESS);
}

// --- the check ---------------------------------------------------------------

TEST_F(PolicyEngine, SizeAndAttributeLimits) {
  ASSERT_EQ(reg({.ns = kNs, .name = u"Sized", .min_size = 8, .max_size = 16, .must = 0x3, .cant = 0x4}),
            EFI_SUCCESS);
  ASSERT_EQ(reg({.ns = kNs, .name = u"NoMin", .min_size = 0, .max_size = POLICY_NO_MAX_SIZE}), EFI_SUCCESS);
  // Both limits are inclusive, 8 and 16. Attributes pass when the bits of 0x3 are all set and 0x4
  // is clear; other bits are not judged, so 0x43 passes. Size 0 counts as a deletion unless the
  // append bit 0x40 is set, which makes it a write of 0 bytes, below the minimum of 8.
  struct Case {
    const char16_t *name;
    uint32_t attrs;
    size_t size;
    EFI_STATUS want;
  } cases[] = {
      {u"Sized", 3, 8, EFI_SUCCESS},
      {u"Sized", 3, 16, EFI_SUCCESS},
      {u"Sized", 3, 7, EFI_INVALID_PARAMETER},
      {u"Sized", 3, 17, EFI_INVALID_PARAMETER},
      {u"Sized", 2, 8, EFI_INVALID_PARAMETER},   // must-have bit 0x1 missing
      {u"Sized", 7, 8, EFI_INVALID_PARAMETER},   // forbidden bit 0x4 set
      {u"Sized", 0x43, 8, EFI_SUCCESS},
      {u"Sized", 0x43, 0, EFI_INVALID_PARAMETER},  // an append of nothing is still a write
      {u"Sized", 0, 0, EFI_SUCCESS},              // a deletion is not held to sizes or attributes
      {u"Sized", 7, 0, EFI_SUCCESS},
      {u"NoMin", 3, 0x10000, EFI_SUCCESS},
      {u"Other", 7, 1, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(check(c.name, c.attrs, c.size), c.want)
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) << " attrs " << c.attrs
        << " size " << c.size;
  }
}

TEST_F(PolicyEngine, LockNowRefusesDeletionsToo) {
  ASSERT_EQ(reg({.ns = kNs, .name = u"Frozen", .min_size = 8, .lock = POLICY_LOCK_NOW}), EFI_SUCCESS);
  // A deletion skips the size and attribute limits but not the lock, otherwise a frozen variable
  // could be removed.
  EXPECT_EQ(check(u"Frozen", 0, 0), EFI_WRITE_PROTECTED);
  EXPECT_EQ(check(u"Frozen", 3, 8), EFI_WRITE_PROTECTED);
  EXPECT_EQ(check(u"Frozen", 3, 4), EFI_INVALID_PARAMETER);  // the size rule answers first
}

// The lock follows the variable's existence at the time of the check and is not remembered: once
// the variable is gone, it may be created again.
TEST_F(PolicyEngine, LockOnCreate) {
  ASSERT_EQ(reg({.ns = kNs, .name = u"Once", .lock = POLICY_LOCK_ON_CREATE}), EFI_SUCCESS);
  EXPECT_EQ(check(u"Once", 3, 4), EFI_SUCCESS);
  ASSERT_EQ(write(u"Once", kNs, {1, 2, 3, 4}), EFI_SUCCESS);
  EXPECT_EQ(check(u"Once", 3, 4), EFI_WRITE_PROTECTED);
  EXPECT_EQ(check(u"Once", 0, 0), EFI_WRITE_PROTECTED);
  ASSERT_EQ(write(u"Once", kNs, {}, 0), EFI_SUCCESS);
  EXPECT_EQ(check(u"Once", 3, 4), EFI_SUCCESS);
}

TEST_F(PolicyEngine, LockOnVariableState) {
  // Another entry in front: the lock record is not at the start of the table.
  ASSERT_EQ(reg({.ns = kNs, .name = u"Pad"}), EFI_SUCCESS);
  // The lock name has to be located from the start of this entry; an offset taken from the start
  // of the table would land at the wrong place because Pad lies in front.
  ASSERT_EQ(reg({.ns = kNs, .name = u"Guarded", .lock = POLICY_LOCK_ON_VAR_STATE, .lock_guid = kLockNs,
                 .lock_value = 0x5A, .lock_name = u"GuardSwitch"}),
            EFI_SUCCESS);
  EXPECT_EQ(check(u"Guarded", 3, 4), EFI_SUCCESS);  // lock variable absent
  ASSERT_EQ(write(u"GuardSwitch", kLockNs, {0x5A}), EFI_SUCCESS);
  EXPECT_EQ(check(u"Guarded", 3, 4), EFI_WRITE_PROTECTED);
  EXPECT_EQ(check(u"Guarded", 0, 0), EFI_WRITE_PROTECTED);
  // The value is read anew at each check, so changing it lifts the lock.
  ASSERT_EQ(write(u"GuardSwitch", kLockNs, {0x5B}), EFI_SUCCESS);
  EXPECT_EQ(check(u"Guarded", 3, 4), EFI_SUCCESS);
  ASSERT_EQ(write(u"GuardSwitch", kLockNs, {0x5A, 0x5A}), EFI_SUCCESS);  // two bytes: never locks
  EXPECT_EQ(check(u"Guarded", 3, 4), EFI_SUCCESS);
}

// Takes the place of the engine's variable reader and reports neither found nor not found.
EFI_STATUS EFIAPI failing_get(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *) {
  return EFI_DEVICE_ERROR;
}

TEST_F(PolicyEngine, UnreadableLockVariableRefusesTheWrite) {
  ASSERT_EQ(reg({.ns = kNs, .name = u"Guarded", .lock = POLICY_LOCK_ON_VAR_STATE, .lock_guid = kLockNs,
                 .lock_value = 1, .lock_name = u"L"}),
            EFI_SUCCESS);
  ASSERT_EQ(reg({.ns = kNs, .name = u"Once", .lock = POLICY_LOCK_ON_CREATE}), EFI_SUCCESS);
  // Replaced by another function, not by null: a null reader would make the engine count as
  // uninitialized.
  g_nv.policy.get_variable = failing_get;
  // When the lock's state cannot be known the write is refused, with a status that differs from
  // that of a real lock.
  EXPECT_EQ(check(u"Guarded", 3, 4), EFI_ABORTED);
  EXPECT_EQ(check(u"Once", 3, 4), EFI_SUCCESS);  // only "exists" locks it
}

// --- policy_lock_variable ----------------------------------------------------

TEST_F(PolicyEngine, LockVariable) {
  EXPECT_EQ(policy_lock_variable(u"Fresh", &kNs), EFI_SUCCESS);
  EXPECT_EQ(check(u"Fresh", 3, 1), EFI_WRITE_PROTECTED);
  Bytes t = dump();
  // The convenience call leaves the same bytes as registering an exact-name policy with default
  // limits and POLICY_LOCK_NOW.
  EXPECT_EQ(t, policy_entry({.ns = kNs, .name = u"Fresh", .lock = POLICY_LOCK_NOW}));

  EXPECT_EQ(policy_lock_variable(u"Fresh", &kNs), EFI_SUCCESS);  // already locked
  ASSERT_EQ(reg({.ns = kNs, .name = u"Open", .lock = POLICY_NO_LOCK}), EFI_SUCCESS);
  // An exact-name policy of another lock type is neither replaced nor tightened; the caller is
  // told that the lock did not take effect.
  EXPECT_EQ(policy_lock_variable(u"Open", &kNs), EFI_ACCESS_DENIED);
  ASSERT_EQ(reg({.ns = kNs, .name = u"Boot####"}), EFI_SUCCESS);
  EXPECT_EQ(policy_lock_variable(u"Boot0001", &kNs), EFI_SUCCESS);  // a wildcard is no exact-name policy
  EXPECT_EQ(check(u"Boot0001", 3, 1), EFI_WRITE_PROTECTED);
  // Fresh, Open, Boot#### and Boot0001; locking Fresh a second time added nothing.
  EXPECT_EQ(g_nv.policy.count, 4u);

  EXPECT_EQ(policy_lock_variable(nullptr, &kNs), EFI_INVALID_PARAMETER);
  EXPECT_EQ(policy_lock_variable(u"", &kNs), EFI_INVALID_PARAMETER);
  EXPECT_EQ(policy_lock_variable(u"X", nullptr), EFI_INVALID_PARAMETER);
  // An entry's size is a 16-bit field, so 65536 no longer fits and 65534 is the largest even size.
  std::u16string longest(32745, u'x');  // 44 + 2 * 32746 = 65536
  EXPECT_EQ(policy_lock_variable(longest.c_str(), &kNs), EFI_BUFFER_TOO_SMALL);
  longest.pop_back();  // 65534 bytes
  EXPECT_EQ(policy_lock_variable(longest.c_str(), &kNs), EFI_SUCCESS);
  // This needs 44 + 2 * 70001 = 140046 bytes, which cut to 16 bits would be 8974 and look
  // acceptable; the limit has to be tested before any narrowing.
  std::u16string huge(70000, u'y');
  EXPECT_EQ(policy_lock_variable(huge.c_str(), &kNs), EFI_BUFFER_TOO_SMALL);

  EXPECT_EQ(policy_lock_interface(), EFI_SUCCESS);
  EXPECT_EQ(policy_lock_variable(u"Late", &kNs), EFI_WRITE_PROTECTED);
}

// --- lifecycle and protocol --------------------------------------------------

TEST(PolicyEngineUninitialized, EveryFunctionAnswersNotReady) {
  // The store is up but policy_engine_init has not run.
  nvtest::StoreFixture f{{.nv_size = 32 * 1024, .two_copies = false}};
  Bytes e = policy_entry({.ns = kNs, .name = u"V"});
  // Neither TRUE nor FALSE, so the answer below must have been written. This query succeeds even
  // without an engine, because being off is a valid answer.
  BOOLEAN on = 7;
  UINT32 size = 0;
  EXPECT_EQ(policy_register(e.data()), EFI_NOT_READY);
  EXPECT_EQ(policy_disable(), EFI_NOT_READY);
  EXPECT_EQ(policy_is_enabled(&on), EFI_SUCCESS);
  EXPECT_EQ(on, FALSE);
  EXPECT_EQ(policy_dump(nullptr, &size), EFI_NOT_READY);
  EXPECT_EQ(policy_lock_interface(), EFI_NOT_READY);
  EXPECT_EQ(policy_check_set_variable(u"V", &kNs, 3, 1, "x"), EFI_NOT_READY);
  EXPECT_EQ(policy_lock_variable(u"V", &kNs), EFI_NOT_READY);
  EXPECT_EQ(g_nv.policy.table, nullptr);
}

TEST_F(PolicyEngine, ProtocolFunctions) {
  const VariablePolicyProtocol &p = g_variable_policy_protocol;
  EXPECT_EQ(p.revision, 0x10000u);
  BOOLEAN on = 0;
  // Disabling is refused from the start, not just after the interface is locked.
  EXPECT_EQ(p.disable(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(p.is_enabled(&on), EFI_SUCCESS);
  EXPECT_EQ(on, TRUE);

  UINT32 size = 0;
  EXPECT_EQ(p.dump(nullptr, &size), EFI_SUCCESS);  // empty table
  EXPECT_EQ(size, 0u);
  Bytes e = policy_entry({.ns = kNs, .name = u"Setup"});
  EXPECT_EQ(p.register_policy(e.data()), EFI_SUCCESS);
  EXPECT_EQ(p.dump(nullptr, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, e.size());
  size = 0;
  EXPECT_EQ(p.dump(nullptr, nullptr), EFI_INVALID_PARAMETER);
  size = 4;
  // A null buffer is accepted with size 0 alone, as a question for the size; with a nonzero size
  // it is an error.
  EXPECT_EQ(p.dump(nullptr, &size), EFI_INVALID_PARAMETER);
  // Ten spare bytes show that size comes back as the bytes used and that nothing is written past
  // them.
  Bytes out(e.size() + 10, 0xEE);
  size = UINT32(out.size());
  EXPECT_EQ(p.dump(out.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(size, e.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + size), e);
  EXPECT_EQ(out[size], 0xEE);

  EXPECT_EQ(p.lock_interface(), EFI_SUCCESS);
  // This entry is also a duplicate, so the answer shows that the lock is tested before
  // EFI_ALREADY_STARTED.
  EXPECT_EQ(p.register_policy(e.data()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(p.disable(), EFI_WRITE_PROTECTED);
}

TEST_F(PolicyEngine, InitRegistersTheCheckOnceAndKeepsTheTable) {
  ASSERT_EQ(reg({.ns = kNs, .name = u"Setup"}), EFI_SUCCESS);
  UINT32 handlers = g_nv.check.handler_count;
  EXPECT_EQ(handlers, 1u);
  EXPECT_EQ(g_nv.check.handlers[0], &policy_check_set_variable);
  // A repeated start must not add the handler again, which would run the check twice per write,
  // nor drop the policies already registered.
  policy_engine_init();
  EXPECT_EQ(g_nv.check.handler_count, handlers);
  EXPECT_EQ(g_nv.policy.count, 1u);
}

}  // namespace
