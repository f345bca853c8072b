// The memory-overwrite-request pair: the ready-to-lock handler, the lock
// state machine with its one-attempt key, the value rules, and refusals that
// change nothing. Writes go through the published mirroring SetVariable.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "nv_state.h"
#include "smm/check.h"
#include "smm/policy.h"
#include "startup/startup.h"
#include "support/policy_entry.h"
#include "support/store_fixture.h"
#include "update/update.h"
#include "update/setvar_util.h"

namespace {

using setvar_test::Bytes;
using setvar_test::get;

// Eight bytes is the length that ready-to-lock mode takes as a key; sizes 2 and 9 are refused
// below. The second key ends in 0x6A instead of 0x6B, so a comparison that stopped after seven
// bytes would accept it.
const Bytes kKey = {0x3C, 0x91, 0x0E, 0xA7, 0x55, 0x12, 0xF0, 0x6B};
const Bytes kWrongKey = {0x3C, 0x91, 0x0E, 0xA7, 0x55, 0x12, 0xF0, 0x6A};

// Empty data goes down as size 0 with a null pointer, the form of a delete. A non-zero size with a
// null pointer can't be expressed here, so the refusal table makes its own call.
EFI_STATUS set(const CHAR16 *name, const EFI_GUID &guid, uint32_t attrs, const Bytes &data) {
  return set_variable_mirroring(const_cast<CHAR16 *>(name), const_cast<EFI_GUID *>(&guid), attrs, data.size(),
                                data.empty() ? nullptr : const_cast<uint8_t *>(data.data()));
}
EFI_STATUS set_lock(const Bytes &data, uint32_t attrs = 7) { return set(MOR_LOCK_NAME, MOR_LOCK_GUID, attrs, data); }
EFI_STATUS set_mor(const Bytes &data, uint32_t attrs = 7) {
  return set(MOR_CONTROL_NAME, MOR_CONTROL_GUID, attrs, data);
}
// Reads the stored variable, not the state in g_nv.mor, so a test can check both; nullopt means
// the variable does not exist.
std::optional<Bytes> lock_value() {
  auto v = get(MOR_LOCK_NAME, MOR_LOCK_GUID);
  return v ? std::optional<Bytes>(v->data) : std::nullopt;
}
std::optional<Bytes> mor_value() {
  auto v = get(MOR_CONTROL_NAME, MOR_CONTROL_GUID);
  return v ? std::optional<Bytes>(v->data) : std::nullopt;
}

class Mor : public ::testing::Test {
 protected:
  // Runs after the store fixture member is constructed. Both layers are set up anew for each test
  // because the ready-to-lock handler closes them.
  void SetUp() override {
    policy_engine_init();
    check_layer_init(true, nullptr);
  }
  // Calling the handler directly lets each test choose when the special rules begin; writes before
  // this call follow the ordinary ones.
  void ready_to_lock() { ASSERT_EQ(ready_to_lock_handler(nullptr, nullptr, nullptr), EFI_SUCCESS); }

  nvtest::StoreFixture f{{.nv_size = 32 * 1024, .two_copies = false}};
};

TEST_F(Mor, BeforeReadyToLockBothAreOrdinaryVariables) {
  EXPECT_EQ(set_lock({5}), EFI_SUCCESS);
  EXPECT_EQ(set_lock({}, 0), EFI_SUCCESS);
  EXPECT_EQ(set_mor({0x10}), EFI_SUCCESS);
  // Two bytes are fine at this stage; the same size is refused once the handler has run.
  EXPECT_EQ(set_mor({1, 2}), EFI_SUCCESS);
  EXPECT_EQ(mor_value(), (Bytes{1, 2}));
  // Asked directly, the handler declines even a key-sized lock write, and the lock state stays
  // unlocked.
  EXPECT_EQ(mor_handler(MOR_LOCK_NAME, &MOR_LOCK_GUID, 7, kKey.size(), kKey.data()), EFI_UNSUPPORTED);
  EXPECT_EQ(g_nv.mor.locked, MOR_LOCK_UNLOCKED);
}

TEST_F(Mor, ReadyToLockResetsTheLockCreatesTheControlAndClosesTheLayers) {
  // Starting from 1, with no control variable present, makes both the reset to 0 and the creation
  // visible.
  ASSERT_EQ(set_lock({1}), EFI_SUCCESS);
  ASSERT_FALSE(mor_value());
  ready_to_lock();
  EXPECT_TRUE(g_nv.ready_to_lock);
  EXPECT_TRUE(g_nv.mor.active);
  EXPECT_EQ(lock_value(), Bytes{0});
  EXPECT_EQ(get(MOR_LOCK_NAME, MOR_LOCK_GUID)->attributes, 7u);
  EXPECT_EQ(mor_value(), Bytes{0});
  EXPECT_TRUE(g_nv.check.closed);
  EXPECT_TRUE(g_nv.policy.interface_locked);
  auto e = nvtest::policy_entry({.ns = MOR_LOCK_GUID, .name = u"Late"});
  EXPECT_EQ(policy_register(e.data()), EFI_WRITE_PROTECTED);
}

TEST_F(Mor, ReadyToLockKeepsAnExistingControlValue) {
  // A value other than the 0 given to a newly created control, so an overwrite would show.
  ASSERT_EQ(set_mor({0x11}), EFI_SUCCESS);
  ready_to_lock();
  EXPECT_EQ(mor_value(), Bytes{0x11});
}

TEST_F(Mor, LockWithoutKey) {
  ready_to_lock();
  ASSERT_EQ(set_lock({1}), EFI_SUCCESS);
  EXPECT_EQ(lock_value(), Bytes{1});
  EXPECT_EQ(g_nv.mor.locked, MOR_LOCK_LOCKED);
  EXPECT_EQ(set_mor({1}), EFI_ACCESS_DENIED);
  EXPECT_EQ(set_lock({0}), EFI_ACCESS_DENIED);
  EXPECT_EQ(set_lock({1}), EFI_ACCESS_DENIED);
  EXPECT_EQ(set_lock(kKey), EFI_ACCESS_DENIED);  // no key to open it with
  EXPECT_EQ(lock_value(), Bytes{1});
  EXPECT_EQ(mor_value(), Bytes{0});
}

TEST_F(Mor, KeyedLockOpensWithTheRightKey) {
  ready_to_lock();
  // The first key write locks and the second, with the same bytes, unlocks. The stored value goes
  // 0, 2, 0, where a lock without a key stores 1.
  ASSERT_EQ(set_lock(kKey), EFI_SUCCESS);
  EXPECT_EQ(lock_value(), Bytes{2});  // the key itself is never stored
  EXPECT_EQ(set_mor({1}), EFI_ACCESS_DENIED);
  EXPECT_EQ(set_lock({0}), EFI_ACCESS_DENIED);
  ASSERT_EQ(set_lock(kKey), EFI_SUCCESS);
  EXPECT_EQ(lock_value(), Bytes{0});
  EXPECT_EQ(g_nv.mor.locked, MOR_LOCK_UNLOCKED);
  // Unlocking also erases the remembered key, which is why a different key can be set next.
  EXPECT_EQ(g_nv.mor.key, 0u);
  EXPECT_EQ(set_mor({1}), EFI_SUCCESS);
  EXPECT_EQ(mor_value(), Bytes{1});
  // A new key locks again; the old one means nothing now.
  ASSERT_EQ(set_lock(kWrongKey), EFI_SUCCESS);
  EXPECT_EQ(set_lock(kKey), EFI_ACCESS_DENIED);
}

TEST_F(Mor, OneAttemptPerKey) {
  ready_to_lock();
  ASSERT_EQ(set_lock(kKey), EFI_SUCCESS);
  EXPECT_EQ(set_lock(kWrongKey), EFI_ACCESS_DENIED);  // differs in the last byte only
  // The failed attempt uses up the key and leaves the same state as a lock set without one, so
  // even the right key is now refused. The stored value remains 2, so it does not tell whether a
  // key can still open the lock.
  EXPECT_EQ(g_nv.mor.key, 0u);
  EXPECT_EQ(g_nv.mor.locked, MOR_LOCK_LOCKED);
  EXPECT_EQ(set_lock(kKey), EFI_ACCESS_DENIED);
  EXPECT_EQ(lock_value(), Bytes{2});
  EXPECT_EQ(set_mor({0}), EFI_ACCESS_DENIED);
}

TEST_F(Mor, RefusalsChangeNothing) {
  ready_to_lock();
  // For the lock variable, empty data or attributes 0 count as a delete and give
  // EFI_WRITE_PROTECTED, even when data is supplied; other bad writes give EFI_INVALID_PARAMETER.
  // A control delete gets EFI_INVALID_PARAMETER too.
  struct Case {
    const char *what;
    bool lock_variable;
    uint32_t attrs;
    Bytes data;
    bool null_data;
    EFI_STATUS want;
  } unlocked_cases[] = {
      {"lock deleted", true, 0, {}, false, EFI_WRITE_PROTECTED},
      {"lock deleted with attributes", true, 7, {}, false, EFI_WRITE_PROTECTED},
      {"lock attributes 0", true, 0, {1}, false, EFI_WRITE_PROTECTED},
      {"lock, size without data", true, 7, {1}, true, EFI_INVALID_PARAMETER},
      {"lock attributes 3", true, 3, {1}, false, EFI_INVALID_PARAMETER},
      {"lock size 2", true, 7, {1, 0}, false, EFI_INVALID_PARAMETER},
      {"lock size 9", true, 7, Bytes(9, 1), false, EFI_INVALID_PARAMETER},
      {"lock value 2", true, 7, {2}, false, EFI_INVALID_PARAMETER},
      {"control 0x10", false, 7, {0x10}, false, EFI_INVALID_PARAMETER},
      {"control 0x02", false, 7, {0x02}, false, EFI_INVALID_PARAMETER},
      {"control 0x81", false, 7, {0x81}, false, EFI_INVALID_PARAMETER},
      {"control size 2", false, 7, {1, 0}, false, EFI_INVALID_PARAMETER},
      {"control attributes 3", false, 3, {1}, false, EFI_INVALID_PARAMETER},
      {"control deleted", false, 0, {}, false, EFI_INVALID_PARAMETER},
  };
  ASSERT_EQ(set_mor({0x11}), EFI_SUCCESS);
  for (const Case &c : unlocked_cases) {
    // Taken afresh for each case, so a change is reported against the write that caused it.
    nvtest::StoreSnapshot before = f.snapshot();
    const EFI_GUID &g = c.lock_variable ? MOR_LOCK_GUID : MOR_CONTROL_GUID;
    const CHAR16 *n = c.lock_variable ? MOR_LOCK_NAME : MOR_CONTROL_NAME;
    EFI_STATUS st = set_variable_mirroring(const_cast<CHAR16 *>(n), const_cast<EFI_GUID *>(&g), c.attrs,
                                           c.data.size(), c.null_data ? nullptr : const_cast<uint8_t *>(c.data.data()));
    EXPECT_EQ(st, c.want) << c.what;
    EXPECT_TRUE(f.snapshot() == before) << c.what;
    EXPECT_EQ(g_nv.mor.locked, MOR_LOCK_UNLOCKED) << c.what;
  }
  EXPECT_EQ(mor_value(), Bytes{0x11});
  EXPECT_EQ(lock_value(), Bytes{0});
  // The refused writes have not blocked valid ones. 0x11 passes although 0x10 alone was refused:
  // bit 4 is accepted here only together with bit 0.
  for (uint8_t v : {0x00, 0x01, 0x11}) EXPECT_EQ(set_mor({v}), EFI_SUCCESS) << int(v);
}

}  // namespace
