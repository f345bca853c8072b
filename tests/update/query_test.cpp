// QueryVariableInfo: attribute rules, store choice, space measured on a
// compacted copy, the largest-variable rule, and a copy that cannot be made.
#include <gtest/gtest.h>

#include <vector>

#include "flash/flash.h"
#include "update/update.h"
#include "nv_state.h"
#include "support/image_builder.h"
#include "support/store_fixture.h"
#include "update/setvar.h"
#include "update/writer.h"

using namespace nvt;

namespace {

constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kVol = EFI_VARIABLE_BOOTSERVICE_ACCESS;

struct Info {
  EFI_STATUS status;
  UINT64 max_storage = 0xAAAA, remaining = 0xBBBB, max_variable = 0xCCCC;
};

Info query(UINT32 attributes) {
  Info i{};
  i.status = QueryVariableInfo(attributes, &i.max_storage, &i.remaining, &i.max_variable);
  return i;
}

// A head record with an 8-bit name as the driver writes it: full GUID and a
// checksummed extended header.
uint64_t head_size(size_t name_chars, size_t data) { return 10 + 16 + name_chars + 1 + data + 4; }

}  // namespace

TEST(QueryVariableInfo, AttributesChooseTheStoreOrAreRefused) {
  nvtest::StoreFixture f({.nv_size = 32 * 1024, .volatile_size = 16 * 1024});
  const struct {
    UINT32 attributes;
    EFI_STATUS status;
    bool nv;
  } cases[] = {
      {0x03, EFI_SUCCESS, true},  {0x07, EFI_SUCCESS, true},  {0x47, EFI_SUCCESS, true},
      {0x0B, EFI_SUCCESS, true},  {0x23, EFI_SUCCESS, true},  {0x7F, EFI_SUCCESS, true},
      {0x02, EFI_SUCCESS, false}, {0x06, EFI_SUCCESS, false}, {0x42, EFI_SUCCESS, false},
      {0x00, EFI_INVALID_PARAMETER, false}, {0x01, EFI_INVALID_PARAMETER, false},
      {0x04, EFI_INVALID_PARAMETER, false}, {0x05, EFI_INVALID_PARAMETER, false},
      {0x83, EFI_INVALID_PARAMETER, false}, {0x80, EFI_INVALID_PARAMETER, false},
      {0x103, EFI_INVALID_PARAMETER, false}, {0x45, EFI_INVALID_PARAMETER, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "attributes 0x" << std::hex << c.attributes);
    Info i = query(c.attributes);
    EXPECT_EQ(i.status, c.status);
    if (c.status != EFI_SUCCESS) continue;
    const StoreDescriptor *s = c.nv ? f.nv() : f.vol();
    EXPECT_EQ(i.max_storage, s->size);
    EXPECT_EQ(i.remaining, s->size - s->header_size - 16);  // both stores are empty
  }
  UINT64 a = 0, b = 0;
  EXPECT_EQ(QueryVariableInfo(kNv, nullptr, &a, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(kNv, &a, nullptr, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(kNv, &a, &b, nullptr), EFI_INVALID_PARAMETER);
}

// Superseded and deleted records count as free: the answer is that of the
// compacted store, and the live store is left untouched.
TEST(QueryVariableInfo, RemainingSpaceIsThatOfTheCompactedStore) {
  nvtest::StoreFixture f({.nv_size = 32 * 1024, .volatile_size = 16 * 1024});
  const StoreDescriptor *nv = f.nv();
  std::vector<uint8_t> value(100);
  for (int i = 0; i < 10; ++i) {
    value.assign(100, uint8_t(i));
    ASSERT_EQ(variable_set_core(u"Var", &kVendor, kNv, value.size(), value.data()), EFI_SUCCESS);
  }
  ASSERT_EQ(variable_set_core(u"Gone", &kVendor2, kNv, value.size(), value.data()), EFI_SUCCESS);
  ASSERT_EQ(variable_set_core(u"Gone", &kVendor2, 0, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(variable_set_core(u"V", &kVendor, kVol, 5, "abcde"), EFI_SUCCESS);

  const nvtest::StoreSnapshot before = f.snapshot();
  Info i = query(kNv);
  ASSERT_EQ(i.status, EFI_SUCCESS);
  // One head record with the last value, one GUID in the table ("Gone" and
  // its GUID are left behind).
  EXPECT_EQ(i.remaining, nv->size - nv->header_size - 16 * 2 - head_size(3, 100));
  // Header, full GUID and extended header, and the 10 erased bytes every
  // write leaves (no table slot: no entry is written).
  EXPECT_EQ(i.max_variable, i.remaining - 40);
  EXPECT_EQ(i.max_storage, nv->size);
  // More than the live store would show.
  EXPECT_GT(i.remaining, uint64_t(nv->base + nv->size - 16 * (nv->guid_count + 1) - nv->free_ptr));

  Info v = query(kVol);
  ASSERT_EQ(v.status, EFI_SUCCESS);
  EXPECT_EQ(v.remaining, f.vol()->size - 16 * 2 - head_size(1, 5));

  EXPECT_TRUE(f.snapshot() == before);
  EXPECT_EQ(g_nv.scratch.mask, 0);

  // Only deleted variables: the copy is empty and has no GUID.
  ASSERT_EQ(variable_set_core(u"Var", &kVendor, 0, 0, nullptr), EFI_SUCCESS);
  i = query(kNv);
  ASSERT_EQ(i.status, EFI_SUCCESS);
  EXPECT_EQ(i.remaining, nv->size - nv->header_size - 16);
}

// The largest variable: the remaining space capped at 65535, less 30 (header,
// full GUID, extended header), and never more than a head record can take
// (also the erased gap, and in an empty store the one slot its first record
// makes the count cover); never below 0.
TEST(QueryVariableInfo, MaximumVariableSizeFollowsTheRemainingSpace) {
  const struct {
    size_t store_size;  // an empty volatile store: remaining = size - 16
    UINT64 remaining;
    UINT64 max_variable;
  } cases[] = {
      {65616, 65600, 65504}, {65551, 65535, 65479}, {1016, 1000, 944}, {42, 26, 0}, {36, 20, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.store_size);
    StoreImage vol(c.store_size);
    build_store_list({.vol = &vol, .vol_flash = memory_flash_iface()});
    const size_t slot = (c.store_size + 15) & ~size_t(15);  // slots stay aligned, as in page-sized pools
    std::vector<uint8_t> pool(3 * slot);
    scratch_pool_set(pool.data(), UINT32(pool.size()));
    Info i = query(kVol);
    ASSERT_EQ(i.status, EFI_SUCCESS);
    EXPECT_EQ(i.max_storage, c.store_size);
    EXPECT_EQ(i.remaining, c.remaining);
    EXPECT_EQ(i.max_variable, c.max_variable);
    nv_state_reset();
  }
}

// No room for the compacted copy: the copy's error, every slot given back,
// nothing changed.
TEST(QueryVariableInfo, CopyThatCannotBeMadeReturnsItsErrorAndTheSlots) {
  nvtest::StoreFixture f({.nv_size = 32 * 1024, .volatile_size = 16 * 1024});
  ASSERT_EQ(variable_set_core(u"Var", &kVendor, kNv, 3, "abc"), EFI_SUCCESS);
  const nvtest::StoreSnapshot before = f.snapshot();
  for (int taken = 1; taken <= 3; ++taken) {
    SCOPED_TRACE(taken);
    std::vector<uint8_t *> held;
    for (int k = 0; k < taken; ++k) held.push_back(scratch_get(1));
    const UINT8 mask = g_nv.scratch.mask;
    EXPECT_EQ(query(kNv).status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(g_nv.scratch.mask, mask);
    for (uint8_t *p : held) scratch_put(p);
  }
  EXPECT_TRUE(f.snapshot() == before);
  EXPECT_EQ(query(kNv).status, EFI_SUCCESS);
  // No store to report on.
  g_nv.list.volatile_store = nullptr;
  EXPECT_EQ(query(kVol).status, EFI_INVALID_PARAMETER);
}

// The size reported is one that any name and data of that total reach, under
// a GUID the store already holds, under one it lacks, and once the GUID table
// is full (the GUID is then carried in full and still reserves its slot).
// For a GUID the store lacks it is also the exact limit: one byte more fails.
TEST(QueryVariableInfo, MaximumVariableSizeIsReachableUnderAnyGuid) {
  const struct {
    const char *what;
    int other_guids;  // distinct GUIDs written before the query
    bool known_guid;  // the write uses a GUID already in the table
  } cases[] = {
      {"a GUID the table holds", 3, true},
      {"a GUID the table lacks", 3, false},
      {"a GUID the full table lacks", 256, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    nvtest::StoreFixture f({.nv_size = 32 * 1024, .volatile_size = 16 * 1024});
    for (int g = 0; g < c.other_guids; ++g) {
      const EFI_GUID other = guid_n(uint32_t(g));
      ASSERT_EQ(variable_set_core(u"G", &other, kNv, 1, "x"), EFI_SUCCESS);
    }
    const EFI_GUID first = guid_n(0);
    // Superseded records, so that the live store differs from the measured copy.
    std::vector<uint8_t> filler(3000, 0x5A);
    for (int k = 0; k < 3; ++k)
      ASSERT_EQ(variable_set_core(u"Filler", &first, kNv, filler.size(), filler.data()), EFI_SUCCESS);
    Info i = query(kNv);
    ASSERT_EQ(i.status, EFI_SUCCESS);
    ASSERT_LT(i.remaining, 65535u);
    const EFI_GUID guid = c.known_guid ? first : kVendor2;
    // A UCS-2 name of 9 characters: 20 bytes with its NUL.
    const std::u16string name(9, u'\u0101');
    const UINT64 name_bytes = 20;
    ASSERT_GT(i.max_variable, name_bytes + 1024);  // large enough to get no reduced attempt
    std::vector<uint8_t> data(i.max_variable - name_bytes + 1, 0xC3);
    const nvtest::StoreSnapshot before = f.snapshot();
    if (!c.known_guid) {
      EXPECT_EQ(variable_set_core(name.c_str(), &guid, kNv, data.size(), data.data()), EFI_OUT_OF_RESOURCES);
      EXPECT_TRUE(f.snapshot() == before);
    }
    data.pop_back();
    EXPECT_EQ(variable_set_core(name.c_str(), &guid, kNv, data.size(), data.data()), EFI_SUCCESS);
  }
}

// Asked for an authenticated-write variable, the size reported leaves room
// for the extended header such a record carries: the answer is that much
// below the plain one, a head record of exactly that name and data fits
// under a GUID the store lacks, and on a nearly full store one byte more
// does not. Near the 16-bit record size limit the answer is the capped one,
// less the header.
TEST(QueryVariableInfo, MaximumVariableSizeCountsTheAuthenticatedHeader) {
  constexpr UINT32 kTimeAuth = kNv | EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  constexpr UINT32 kCountAuth = kNv | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
  const struct {
    const char *what;
    UINT32 attributes;
    size_t filler;  // bytes of value already stored; 0: an empty 128 KB store
  } cases[] = {
      {"time-based, nearly full", kTimeAuth, 24 * 1024},
      {"count-based, nearly full", kCountAuth, 24 * 1024},
      {"time-based and append, nearly full", kTimeAuth | EFI_VARIABLE_APPEND_WRITE, 24 * 1024},
      {"time-based, at the record size limit", kTimeAuth, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    nvtest::StoreFixture f({.nv_size = c.filler != 0 ? 32 * 1024u : 128 * 1024u, .volatile_size = 16 * 1024});
    if (c.filler != 0) {
      std::vector<uint8_t> filler(c.filler, 0x5A);
      ASSERT_EQ(variable_set_core(u"Filler", &kVendor, kNv, filler.size(), filler.data()), EFI_SUCCESS);
    }
    const Info plain = query(kNv);
    const Info auth = query(c.attributes);
    ASSERT_EQ(plain.status, EFI_SUCCESS);
    ASSERT_EQ(auth.status, EFI_SUCCESS);
    EXPECT_EQ(auth.remaining, plain.remaining);
    EXPECT_EQ(auth.max_variable + 40, plain.max_variable);  // a 44-byte extended header in place of 4
    if (c.filler == 0) EXPECT_EQ(auth.max_variable, 65504u - 40u);
    // The record the write of a new variable composes: "db" stored 8-bit
    // (3 bytes with its NUL) and the value, under a GUID the store lacks.
    const UINT64 name_bytes = 3;
    ASSERT_GT(auth.max_variable, name_bytes + 1024);
    const UINT32 stored = c.attributes & ~EFI_VARIABLE_APPEND_WRITE;
    std::vector<uint8_t> data(auth.max_variable - name_bytes + 1, 0xC3);
    if (c.filler != 0) {
      const nvtest::StoreSnapshot before = f.snapshot();
      EXPECT_EQ(record_append_head(u"db", &kVendor2, stored, data.size(), data.data(), f.nv(), nullptr, nullptr,
                                   nullptr, 0),
                EFI_OUT_OF_RESOURCES);
      EXPECT_TRUE(f.snapshot() == before);
    }
    data.pop_back();
    EXPECT_EQ(
        record_append_head(u"db", &kVendor2, stored, data.size(), data.data(), f.nv(), nullptr, nullptr, nullptr, 0),
        EFI_SUCCESS);
  }
}
