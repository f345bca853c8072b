// The name index: bucket and prefix rules, definite answers, fall-back to the
// store scan, pool exhaustion, upkeep by the SetVariable core, and a seeded
// random workload whose every GetVariable answer must be the same with the
// index on and off.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "lookup/index.h"
#include "lookup/lookup.h"
#include "nv_state.h"
#include "nvar.h"
#include "record/record.h"
#include "support/boot_support.h"
#include "support/image_builder.h"
#include "support/index_pool.h"
#include "support/store_fixture.h"
#include "update/reclaim.h"
#include "update/setvar.h"

using namespace nvt;

namespace {

constexpr UINT32 kNvAttrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kVolAttrs = EFI_VARIABLE_BOOTSERVICE_ACCESS;

struct Read {
  EFI_STATUS status;
  UINT32 attributes;
  std::vector<uint8_t> data;
  bool operator==(const Read &) const = default;
};

Read get(const char16_t *name, const EFI_GUID &guid = kVendor) {
  Read r{};
  static uint8_t buf[4096];
  UINTN size = sizeof(buf);
  r.status = GetVariable(name, &guid, &r.attributes, &size, buf);
  if (r.status == EFI_SUCCESS) r.data.assign(buf, buf + size);
  return r;
}

// The same read with the index switched off: what a store scan answers.
Read get_by_scan(const char16_t *name, const EFI_GUID &guid = kVendor) {
  BOOLEAN was = g_nv.index_on;
  g_nv.index_on = FALSE;
  Read r = get(name, guid);
  g_nv.index_on = was;
  return r;
}

std::string describe_read(const Read &r) {
  std::ostringstream o;
  o << std::hex << "status " << r.status << " attrs " << r.attributes << " data";
  for (uint8_t b : r.data) o << ' ' << unsigned(b);
  return o.str();
}

// The node answer, checked against the scan: the same head record.
void expect_definite_hit(const char16_t *name, const EFI_GUID &guid = kVendor) {
  bool incomplete = true;
  uint32_t store = 99, name_size = 0;
  IndexNode *n = index_lookup(name, &guid, &name_size, &store, &incomplete);
  ASSERT_NE(n, nullptr);
  VariableLookup scan{};
  ASSERT_TRUE(variable_find_scan(name, &guid, &scan, false, 0, false));
  EXPECT_EQ(n->record, scan.read_record);
  EXPECT_EQ(&g_nv.list.stores[store], scan.read_store);
  EXPECT_EQ(n->tail, scan.read_tail);
  EXPECT_EQ(name_size, scan.name_size);
}

void expect_definite_miss(const char16_t *name, const EFI_GUID &guid = kVendor) {
  bool incomplete = true;
  EXPECT_EQ(index_lookup(name, &guid, nullptr, nullptr, &incomplete), nullptr);
  EXPECT_FALSE(incomplete);
  EXPECT_EQ(get(name, guid).status, EFI_NOT_FOUND);
}

std::string narrow(const std::u16string &s) {
  std::string o;
  for (char16_t c : s) o += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  return o;
}

}  // namespace

TEST(IndexBuckets, FirstCharacterCaseFoldedElseBucket26) {
  const struct {
    char16_t c;
    uint32_t bucket;
  } cases[] = {{u'A', 0}, {u'a', 0}, {u'Z', 25}, {u'z', 25}, {u'M', 12}, {u'0', 26},
               {u'$', 26}, {u'_', 26}, {u'@', 26}, {u'[', 26}, {0x00E9, 26}, {0x0141, 26}};
  for (const auto &c : cases) EXPECT_EQ(index_bucket_of(c.c), c.bucket) << unsigned(c.c);
}

// Names that share buckets and prefixes, stored in both encodings.
TEST(IndexLookup, HitsAreTheScanAnswerAndMissesAreDefinite) {
  StoreImage nv(0x4000), vol(0x1000);
  nv.head({.name = u"Boot0001", .data = {1}});
  nv.head({.name = u"boot0001", .data = {2}});
  nv.head({.name = u"Boot0001", .guid = kVendor2, .data = {3}});
  nv.head({.name = u"B", .data = {4}});
  nv.head({.name = u"BootOrder", .data = {5}});
  nv.head({.name = u"BootOrderDefault", .data = {6}});
  nv.head({.name = u"1stBoot", .data = {7}});
  nv.head({.name = u"$Dollar", .data = {8}});
  nv.head({.name = u"ab\u00e9defghij", .data = {9}});  // U+00E9 at position 3, stored 8-bit
  nv.head({.name = u"Ab\u0100c", .data = {10}});        // UCS-2
  nv.head({.name = u"Gone", .data = {11}, .deleted = true});
  vol.head({.name = u"Volatile", .data = {12}});
  build_store_list({.nv = &nv, .vol = &vol});
  index_start();

  const char16_t *hits[] = {u"Boot0001", u"boot0001", u"B", u"BootOrder", u"BootOrderDefault",
                            u"1stBoot", u"$Dollar", u"ab\u00e9defghij", u"Ab\u0100c", u"Volatile"};
  for (const char16_t *name : hits) {
    SCOPED_TRACE(narrow(name));
    expect_definite_hit(name);
  }
  expect_definite_hit(u"Boot0001", kVendor2);
  EXPECT_EQ(get(u"Boot0001").data, std::vector<uint8_t>{1});
  EXPECT_EQ(get(u"boot0001").data, std::vector<uint8_t>{2});
  EXPECT_EQ(get(u"Boot0001", kVendor2).data, std::vector<uint8_t>{3});
  EXPECT_EQ(get(u"ab\u00e9defghij").data, std::vector<uint8_t>{9});

  // The 8-bit name was stored 8-bit and still found through its prefix.
  uint8_t *rec = store_find(u"ab\u00e9defghij", &kVendor, g_nv.list.nv, nullptr);
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec[NVAR_OFF_FLAGS] & NVAR_FLAG_ASCII_NAME);

  const char16_t *misses[] = {u"b",        u"BOOT0001", u"Boot0002", u"BootOrde", u"BootOrderDefaults",
                              u"Bx",       u"1stboot",  u"$dollar",  u"Gone",     u"ab\u00e9defghiJ",
                              u"Ab\u0101c", u"Q",       u"",         u"Volatil"};
  for (const char16_t *name : misses) {
    SCOPED_TRACE(narrow(name));
    expect_definite_miss(name);
  }
  expect_definite_miss(u"B", kVendor2);
}

// The store order decides which copy the index refers to, exactly as the scan.
TEST(IndexLookup, StoreOrderGivesTheScanCopies) {
  enum : unsigned { kNv = 1, kStd = 2, kMfg = 4, kVol = 8 };
  const struct {
    uint32_t flags;
    unsigned holders;
  } cases[] = {
      {0, kNv | kStd},
      {STORE_LIST_DEFAULTS_FIRST, kNv | kStd},
      {0, kStd},
      {STORE_LIST_MFG_MODE, kNv | kStd | kMfg},
      {STORE_LIST_MFG_MODE, kStd},
      {STORE_LIST_MFG_MODE | STORE_LIST_DEFAULTS_FIRST, kStd | kMfg},
      {0, kStd | kVol},
      {0, kNv | kVol},
      {STORE_LIST_DEFAULTS_FIRST, kVol},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " holders " << c.holders);
    StoreImage nv(0x4000), vol(0x1000), std_img(0x800), mfg_img(0x800);
    if (c.holders & kStd) std_img.head({.name = u"X", .data = {2}});
    if (c.holders & kMfg) mfg_img.head({.name = u"X", .data = {3}});
    if (c.holders & kNv) nv.head({.name = u"X", .data = {1}});
    if (c.holders & kVol) vol.head({.name = u"X", .data = {4}});
    add_defaults(nv, u"StdDefaults", std_img);
    add_defaults(nv, u"MfgDefaults", mfg_img);
    build_store_list({.nv = &nv, .vol = &vol, .flags = c.flags});
    index_start();

    VariableLookup by_index{}, by_scan{};
    ASSERT_TRUE(variable_find(u"X", &kVendor, &by_index, true));
    ASSERT_TRUE(variable_find_scan(u"X", &kVendor, &by_scan, true, 0, false));
    EXPECT_EQ(by_index.read_record, by_scan.read_record);
    EXPECT_EQ(by_index.read_store, by_scan.read_store);
    EXPECT_EQ(by_index.read_tail, by_scan.read_tail);
    EXPECT_EQ(by_index.write_record, by_scan.write_record);
    EXPECT_EQ(by_index.write_store, by_scan.write_store);
    EXPECT_EQ(by_index.write_tail, by_scan.write_tail);
    EXPECT_EQ(get(u"X"), get_by_scan(u"X"));
  }
}

// A miss in a bucket that holds all its variables must not read any store:
// the store image is made unreadable, and only the index may be consulted.
TEST(IndexLookup, CompleteBucketMissReadsNoStore) {
  StoreImage img(0x4000);
  img.head({.name = u"Boot0001", .data = {1}});
  img.head({.name = u"BootOrder", .data = {2}});
  img.head({.name = u"Lang", .data = {3}});
  const size_t len = img.size();
  void *mem = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::memcpy(mem, img.base(), len);

  nv_state_reset();
  StoreDescriptor &d = g_nv.list.stores[0];
  d.base = static_cast<uint8_t *>(mem);
  d.size = len;
  d.flags = STORE_FLAG_NV;
  store_init(&d);
  store_finish_scan(&d);
  g_nv.list.count = 1;
  g_nv.list.nv = &d;
  index_start();
  expect_definite_hit(u"Lang");

  ASSERT_EQ(mprotect(mem, len, PROT_NONE), 0);
  UINT8 buf[8];
  UINTN size = sizeof(buf);
  // Same buckets with other prefixes, and empty buckets. (A prefix candidate
  // would have its record compared in full, so none is asked for here.)
  for (const char16_t *name : {u"Boot0002", u"Bar", u"bootorder", u"Quiet", u"Lank", u"9"}) {
    size = sizeof(buf);
    EXPECT_EQ(GetVariable(name, &kVendor, nullptr, &size, buf), EFI_NOT_FOUND);
  }
  // The same miss without the index scans, and the scan faults on the
  // unreadable image: proof that the answers above read nothing.
  g_nv.index_on = FALSE;
  EXPECT_DEATH(
      {
        UINTN s = sizeof(buf);
        GetVariable(u"Quiet", &kVendor, nullptr, &s, buf);
      },
      "");
  g_nv.index_on = TRUE;
  ASSERT_EQ(mprotect(mem, len, PROT_READ | PROT_WRITE), 0);
  expect_definite_hit(u"Boot0001");
  nv_state_reset();
  munmap(mem, len);
}

// Nodes whose records no longer stand make misses undecided; the scan then
// gives the answer, never the stale node.
TEST(IndexLookup, StaleOrDeletedNodeRecordsFallBackToTheScan) {
  StoreImage nv(0x2000);
  nv.head({.name = u"First", .data = {0}});  // an invalid first record would empty the store
  size_t torn = nv.head({.name = u"Torn", .data = {1}});
  size_t gone = nv.head({.name = u"Gone", .data = {2}});
  nv.head({.name = u"Kept", .data = {3}});
  build_store_list({.nv = &nv});
  index_start();
  expect_definite_hit(u"Torn");
  expect_definite_hit(u"Gone");

  // Behind the index's back: one record loses its signature, one is deleted.
  nv.at(torn)[0] = 0x00;
  nv.clear_valid(gone);
  for (const char16_t *name : {u"Torn", u"Gone"}) {
    bool incomplete = false;
    EXPECT_EQ(index_lookup(name, &kVendor, nullptr, nullptr, &incomplete), nullptr);
    EXPECT_TRUE(incomplete);
    EXPECT_EQ(get(name).status, EFI_NOT_FOUND);
  }
  // Other buckets are unaffected.
  expect_definite_hit(u"Kept");
  // Switched off for good: every answer is undecided and the scan serves.
  index_switch_off();
  bool incomplete = false;
  EXPECT_EQ(index_lookup(u"Kept", &kVendor, nullptr, nullptr, &incomplete), nullptr);
  EXPECT_TRUE(incomplete);
  EXPECT_EQ(get(u"Kept").data, std::vector<uint8_t>{3});
}

// More variables than nodes (the smallest pool, as when SMRAM could not give
// a larger one): the rest are counted, found by the scan, and a released node
// serves the next new variable.
TEST(IndexPool, ExhaustedPoolCountsTheRestAndRecyclesReleasedNodes) {
  nvtest::StoreFixture f({.nv_size = 16 * 1024, .two_copies = false});
  const unsigned total = INDEX_NODE_CAPACITY + 30;
  auto name_of = [](unsigned i) {
    char16_t n[8] = {u'V', char16_t(u'0' + i / 1000), char16_t(u'0' + i / 100 % 10), char16_t(u'0' + i / 10 % 10),
                     char16_t(u'0' + i % 10), 0};
    return std::u16string(n);
  };
  for (unsigned i = 0; i < total; ++i) {
    UINT8 v = UINT8(i);
    ASSERT_EQ(variable_set_core(name_of(i).c_str(), &kVendor, kVolAttrs, 1, &v), EFI_SUCCESS) << i;
  }
  index_start(INDEX_POOL_SIZE);

  // Entered in store order: the first ones have nodes, the last ones not.
  expect_definite_hit(name_of(0).c_str());
  expect_definite_hit(name_of(INDEX_NODE_CAPACITY - 1).c_str());
  const std::u16string last = name_of(total - 1);
  bool incomplete = false;
  EXPECT_EQ(index_lookup(last.c_str(), &kVendor, nullptr, nullptr, &incomplete), nullptr);
  EXPECT_TRUE(incomplete);
  EXPECT_EQ(get(last.c_str()).data, std::vector<uint8_t>{UINT8(total - 1)});
  incomplete = false;
  EXPECT_EQ(index_lookup(u"V9999", &kVendor, nullptr, nullptr, &incomplete), nullptr);
  EXPECT_TRUE(incomplete);
  EXPECT_EQ(get(u"V9999").status, EFI_NOT_FOUND);
  // Other buckets stay complete.
  expect_definite_miss(u"W0000");

  // A delete releases a node; the next new variable takes it.
  ASSERT_EQ(variable_set_core(name_of(5).c_str(), &kVendor, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(get(name_of(5).c_str()).status, EFI_NOT_FOUND);
  UINT8 w = 0x77;
  ASSERT_EQ(variable_set_core(u"W0000", &kVendor, kVolAttrs, 1, &w), EFI_SUCCESS);
  expect_definite_hit(u"W0000");
  EXPECT_EQ(get(u"W0000").data, std::vector<uint8_t>{0x77});
  // With neither pool nor free list left, a new variable is counted only.
  ASSERT_EQ(variable_set_core(u"W0001", &kVendor, kVolAttrs, 1, &w), EFI_SUCCESS);
  incomplete = false;
  EXPECT_EQ(index_lookup(u"W0001", &kVendor, nullptr, nullptr, &incomplete), nullptr);
  EXPECT_TRUE(incomplete);
  EXPECT_EQ(get(u"W0001").data, std::vector<uint8_t>{0x77});
}

namespace {

// Packs an image with the smallest variables a name allows (two 8-bit
// characters, no data: 14-byte records) until `keep_free` bytes are left;
// returns their names. The first character is a letter, so the names spread
// over the 26 letter buckets.
std::vector<std::u16string> pack_smallest_variables(StoreImage &img, const EFI_GUID &guid, size_t keep_free) {
  std::vector<std::u16string> names;
  const std::u16string letters = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (char16_t second = 1; second <= 0xFF; ++second)
    for (char16_t first : letters) {
      if (img.end() + 14 + keep_free > img.guid_entry_offset(img.guid_count())) return names;
      std::u16string name{first, second};
      img.head({.name = name, .guid = guid, .form = NameForm::Ascii});
      names.push_back(name);
    }
  return names;
}

}  // namespace

// The node pool start-up takes covers every variable its stores can hold: on
// stores packed with the smallest variables there are, every variable is a
// definite hit after the driver entry, and a miss is still definite.
TEST(IndexPool, StartUpSizesThePoolForStoresPackedFull) {
  constexpr size_t kNvSize = 196608;
  StoreImage boot_nv(kNvSize), boot_vol(VOLATILE_STORE_SIZE);
  // Room left for what start-up itself writes (defaults, mode variables).
  const std::vector<std::u16string> nv_names = pack_smallest_variables(boot_nv, kVendor, 16 * 1024);
  const std::vector<std::u16string> vol_names = pack_smallest_variables(boot_vol, kVendor2, 8 * 1024);
  ASSERT_GT(nv_names.size(), 3000u + INDEX_NODE_CAPACITY);
  nvhost::PlatformOptions opt;
  opt.store_location = false;
  opt.memory_only_nv_size = kNvSize;
  opt.boot_nv_image = boot_nv.bytes();
  opt.boot_volatile_image = boot_vol.bytes();
  auto p = nvtest::boot_platform(opt);
  ASSERT_TRUE(index_active());

  for (const auto &[names, guid] : {std::pair{&nv_names, kVendor}, std::pair{&vol_names, kVendor2}})
    for (const std::u16string &name : *names) {
      SCOPED_TRACE(testing::Message() << "name " << unsigned(name[0]) << " " << unsigned(name[1]));
      expect_definite_hit(name.c_str(), guid);
      if (HasFailure()) return;
    }
  expect_definite_miss(u"Ab", kVendor2);
  expect_definite_miss(u"Zz\u00ff\u00ff", kVendor);
}

// When SMRAM cannot give the pool sized for the stores, start-up takes the
// smallest one: the index is on, the first variables get nodes, the rest are
// found by the scan.
TEST(IndexPool, WithoutSmramForTheSizedPoolTheSmallestServes) {
  constexpr size_t kNvSize = 196608;
  StoreImage boot_nv(kNvSize);
  const std::vector<std::u16string> names = pack_smallest_variables(boot_nv, kVendor, 16 * 1024);
  nvhost::PlatformOptions opt;
  opt.store_location = false;
  opt.memory_only_nv_size = kNvSize;
  opt.boot_nv_image = boot_nv.bytes();
  // Room for the stores and the scratch pool, not for 1.3 MB of nodes.
  opt.smram_size = 2u << 20;
  auto p = nvtest::boot_platform(opt);
  ASSERT_TRUE(index_active());
  EXPECT_EQ(g_nv.index->pool_size, INDEX_POOL_SIZE);
  expect_definite_hit(names.front().c_str());
  for (const std::u16string *name : {&names[INDEX_NODE_CAPACITY], &names.back()}) {
    bool incomplete = false;
    EXPECT_EQ(index_lookup(name->c_str(), &kVendor, nullptr, nullptr, &incomplete), nullptr);
    EXPECT_TRUE(incomplete);
    EXPECT_EQ(get(name->c_str()), get_by_scan(name->c_str()));
    EXPECT_EQ(get(name->c_str()).status, EFI_SUCCESS);
  }
}

namespace {

// Writes a defaults image as the value of its holder variable.
void install_defaults(const char16_t *holder, StoreImage &img) {
  ASSERT_EQ(variable_set_core(holder, &DEFAULTS_VARIABLE_GUID, EFI_VARIABLE_NON_VOLATILE |
                                                                   EFI_VARIABLE_BOOTSERVICE_ACCESS,
                              img.size(), img.base()),
            EFI_SUCCESS);
}

}  // namespace

// The SetVariable core keeps the index current: a value followed through its
// updates, a deleted NV copy handing over to its defaults copy, and a first
// write of a defaults-only variable re-pointing the node only when the new
// copy is the one a scan meets first.
TEST(IndexSetVariable, NodesFollowWritesDeletesAndDefaults) {
  const struct {
    const char *what;
    uint32_t flags;
    bool in_mfg;
    uint8_t expect_after_write;  // what GetVariable returns after writing 0x55
  } cases[] = {
      {"NV before StdDefaults", 0, false, 0x55},
      {"StdDefaults first", STORE_LIST_DEFAULTS_FIRST, false, 0x22},
      {"mfg mode, only StdDefaults holds it", STORE_LIST_MFG_MODE, false, 0x55},
      {"mfg mode, MfgDefaults holds it", STORE_LIST_MFG_MODE, true, 0x33},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    nvtest::StoreFixture f({.nv_size = 32 * 1024, .two_copies = true, .list_flags = c.flags});
    StoreImage std_img(0x400), mfg_img(0x400);
    std_img.head({.name = u"Def", .runtime = true, .data = {0x22}});
    std_img.head({.name = u"Both", .runtime = true, .data = {0x23}});
    mfg_img.head({.name = u"Other", .data = {0x30}});
    if (c.in_mfg) mfg_img.head({.name = u"Def", .runtime = true, .data = {0x33}});
    install_defaults(u"StdDefaults", std_img);
    install_defaults(u"MfgDefaults", mfg_img);
    f.rebuild_list();
    UINT8 v = 0x44;
    ASSERT_EQ(variable_set_core(u"Both", &kVendor, kNvAttrs, 1, &v), EFI_SUCCESS);
    index_start();

    // First write of the defaults-only variable.
    v = 0x55;
    ASSERT_EQ(variable_set_core(u"Def", &kVendor, kNvAttrs, 1, &v), EFI_SUCCESS);
    EXPECT_EQ(get(u"Def").data, std::vector<uint8_t>{c.expect_after_write});
    EXPECT_EQ(get(u"Def"), get_by_scan(u"Def"));
    expect_definite_hit(u"Def");

    // Updates appended after a hit are followed from the cached tail.
    for (UINT8 next : {UINT8(0x60), UINT8(0x61)}) {
      ASSERT_EQ(variable_set_core(u"Both", &kVendor, kNvAttrs, 1, &next), EFI_SUCCESS);
      EXPECT_EQ(get(u"Both"), get_by_scan(u"Both"));
    }
    if (!(c.flags & STORE_LIST_DEFAULTS_FIRST)) EXPECT_EQ(get(u"Both").data, std::vector<uint8_t>{0x61});

    // Deleting the NV copy leaves the defaults copy readable through the index.
    ASSERT_EQ(variable_set_core(u"Both", &kVendor, 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(get(u"Both").data, std::vector<uint8_t>{0x23});
    EXPECT_EQ(get(u"Both"), get_by_scan(u"Both"));
    expect_definite_hit(u"Both");
    // A variable without defaults copy leaves the index on delete.
    v = 0x70;
    ASSERT_EQ(variable_set_core(u"Solo", &kVendor, kNvAttrs, 1, &v), EFI_SUCCESS);
    expect_definite_hit(u"Solo");
    ASSERT_EQ(variable_set_core(u"Solo", &kVendor, 0, 0, nullptr), EFI_SUCCESS);
    expect_definite_miss(u"Solo");
  }
}

namespace {

struct Name {
  std::u16string name;
  EFI_GUID guid;
  bool nv;
  bool runtime;
};

std::vector<Name> workload_names() {
  std::vector<Name> v;
  auto add = [&v](std::u16string n, const EFI_GUID &g, bool nv, bool rt) { v.push_back({std::move(n), g, nv, rt}); };
  for (int i = 0; i < 6; ++i) add(u"Boot000" + std::u16string(1, char16_t(u'0' + i)), kVendor, true, true);
  add(u"BootOrder", kVendor, true, true);
  add(u"BootOrderDefault", kVendor, true, false);
  add(u"boot0001", kVendor, true, true);
  add(u"Boot0001", kVendor2, true, true);
  add(u"B", kVendor, true, false);
  add(u"b", kVendor, false, false);
  add(u"Lang", kVendor, true, true);
  add(u"Setup", kVendor, true, false);
  add(u"SetupX", kVendor, false, false);
  add(u"1st", kVendor, false, true);
  add(u"$x", kVendor, true, false);
  add(u"ab\u00e9defghij", kVendor, true, true);
  add(u"Ab\u0100c", kVendor, false, false);
  add(u"OnlyStd", kVendor, true, true);
  add(u"OnlyMfg", kVendor, true, false);
  add(u"VolatileOne", kVendor, false, false);
  add(u"VolatileTwo", kVendor, false, true);
  return v;
}

// Reads of every name of the workload, the defaults holders and a few names
// that never exist.
std::string read_all(const std::vector<Name> &names) {
  std::ostringstream o;
  for (const auto &n : names) o << narrow(n.name) << ": " << describe_read(get(n.name.c_str(), n.guid)) << '\n';
  for (const char16_t *h : {u"StdDefaults", u"MfgDefaults"})
    o << narrow(h) << ": " << describe_read(get(h, DEFAULTS_VARIABLE_GUID)) << '\n';
  for (const char16_t *absent : {u"Boot0009", u"BootOrde", u"Langx", u"c", u"Q"})
    o << narrow(absent) << ": " << describe_read(get(absent)) << '\n';
  return o.str();
}

struct Outcome {
  std::vector<std::string> steps;  // per step: the write's status and every read after it
  std::vector<uint8_t> flash;
  std::vector<uint8_t> volatile_image;
};

// One seeded run. With `check_scan`, every step also compares each read
// through the index with the same read by scan.
Outcome run_workload(uint64_t seed, uint32_t list_flags, bool with_index, int steps) {
  Outcome out;
  nvtest::StoreFixture f(
      {.nv_size = 12 * 1024, .two_copies = true, .volatile_size = 4 * 1024, .list_flags = list_flags});
  StoreImage std_img(0x600), mfg_img(0x400);
  std_img.head({.name = u"Boot0001", .runtime = true, .data = {0xD1}});
  std_img.head({.name = u"Lang", .runtime = true, .data = {'e', 'n', 'g'}});
  std_img.head({.name = u"Setup", .data = std::vector<uint8_t>(40, 0xD2)});
  std_img.head({.name = u"OnlyStd", .runtime = true, .data = {0xD3}});
  std_img.head({.name = u"ab\u00e9defghij", .runtime = true, .data = {0xD4}});
  mfg_img.head({.name = u"Setup", .data = std::vector<uint8_t>(40, 0xE2)});
  mfg_img.head({.name = u"OnlyMfg", .data = {0xE3}});
  mfg_img.head({.name = u"B", .data = {0xE4}});
  install_defaults(u"StdDefaults", std_img);
  install_defaults(u"MfgDefaults", mfg_img);
  f.rebuild_list();
  if (with_index) index_start();

  const std::vector<Name> names = workload_names();
  std::mt19937_64 rng(seed);
  auto pick = [&rng](size_t n) { return size_t(rng() % n); };
  std::map<size_t, std::vector<uint8_t>> last_value;
  uint64_t erases = f.dev().counters().erase_calls;
  for (int step = 0; step < steps; ++step) {
    const size_t k = pick(names.size());
    const Name &n = names[k];
    UINT32 attrs = (n.nv ? EFI_VARIABLE_NON_VOLATILE : 0) | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                   (n.runtime ? EFI_VARIABLE_RUNTIME_ACCESS : 0);
    std::vector<uint8_t> data;
    const unsigned op = unsigned(pick(20));
    const char *what = "write";
    if (op < 4) {
      what = "delete";
      attrs = 0;
    } else if (op < 7) {
      what = "append";
      attrs |= EFI_VARIABLE_APPEND_WRITE;
      data.resize(pick(24));
    } else if (op < 8) {
      what = "rewrite same";
      data = last_value[k];
    } else if (op < 9) {
      what = "wrong store";
      attrs ^= EFI_VARIABLE_NON_VOLATILE;
      data.resize(1 + pick(8));
    } else {
      data.resize(pick(260));
    }
    if (data.size() && op != 7)
      for (auto &b : data) b = uint8_t(rng());
    EFI_STATUS st = variable_set_core(n.name.c_str(), &n.guid, attrs, data.size(), data.empty() ? nullptr : data.data());
    if (st == EFI_SUCCESS && (what == std::string("write"))) last_value[k] = data;
    // A rewrite of the NV store moves the defaults images inside it: open
    // them again, as start-up's list would be.
    if (f.dev().counters().erase_calls != erases) {
      erases = f.dev().counters().erase_calls;
      f.rebuild_list();
      if (with_index) index_rebuild();
    }
    std::ostringstream line;
    line << "step " << step << ' ' << what << ' ' << narrow(n.name) << " -> " << std::hex << st << '\n';
    std::string reads = read_all(names);
    if (with_index) {
      BOOLEAN was = g_nv.index_on;
      g_nv.index_on = FALSE;
      std::string scan = read_all(names);
      g_nv.index_on = was;
      EXPECT_EQ(reads, scan) << "seed " << seed << " flags " << list_flags << " " << line.str();
      if (reads != scan) break;
    }
    out.steps.push_back(line.str() + reads);
  }
  out.flash = f.snapshot().flash;
  out.volatile_image = f.snapshot().volatile_image;
  return out;
}

}  // namespace

// The index changes no answer: the same seeded workload run with the index on
// and off gives the same GetVariable answers after every step and the same
// flash and store bytes, and within the indexed run every read through the
// index equals the store scan of the same state.
TEST(IndexEquivalence, SeededWorkloadAnswersAsTheScan) {
  const uint32_t flag_sets[] = {0, STORE_LIST_DEFAULTS_FIRST, STORE_LIST_MFG_MODE,
                                STORE_LIST_MFG_MODE | STORE_LIST_DEFAULTS_FIRST};
  const uint64_t seeds[] = {1, 2, 0x5eed};
  for (uint32_t flags : flag_sets) {
    for (uint64_t seed : seeds) {
      SCOPED_TRACE(testing::Message() << "replay: seed " << seed << " list flags " << flags);
      Outcome on = run_workload(seed, flags, true, 400);
      if (HasFailure()) return;
      Outcome off = run_workload(seed, flags, false, 400);
      ASSERT_EQ(on.steps.size(), off.steps.size());
      for (size_t i = 0; i < on.steps.size(); ++i) ASSERT_EQ(on.steps[i], off.steps[i]) << "first difference";
      EXPECT_TRUE(on.flash == off.flash);
      EXPECT_TRUE(on.volatile_image == off.volatile_image);
    }
  }
}

// A rewrite that fails part-way has already changed the store image (a single
// flash copy is erased and refilled in place; with two copies the image holds
// what the failed program read back); the index must not answer from the old
// layout. Every flash program call of the rewrite is failed in turn.
TEST(IndexRewrite, FailedRewriteLeavesNoAnswerFromTheOldLayout) {
  std::vector<std::u16string> names;
  for (int i = 0; i < 12; ++i) names.push_back(u"Var" + std::u16string(1, char16_t(u'A' + i)));
  for (uint64_t run = 0, nth = 1; run < 2; ++nth) {
    const bool two_copies = run == 1;
    SCOPED_TRACE(testing::Message() << "replay: program call " << nth << " of the rewrite fails, "
                                    << (two_copies ? "two copies" : "one copy"));
    nvtest::StoreFixture f({.nv_size = 16 * 1024, .two_copies = two_copies});
    // Each variable written and at once updated with a value of the same
    // size: the compacted layout then puts the next variable's head exactly
    // where the old update record was.
    for (size_t i = 0; i < names.size(); ++i)
      for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> v(8 + 9 * i, uint8_t(16 * i + round));
        ASSERT_EQ(variable_set_core(names[i].c_str(), &kVendor, kNvAttrs, v.size(), v.data()), EFI_SUCCESS);
      }
    index_start();
    for (const auto &n : names) get(n.c_str());  // every node caches its tail

    StoreDescriptor copy{};
    ASSERT_EQ(store_compact(f.nv(), nullptr, nullptr, &copy, nullptr), EFI_SUCCESS);
    f.dev().fail_call(nvhost::FlashDevice::Op::Write, nth);
    EFI_STATUS st = store_rewrite(f.nv(), &copy);
    scratch_put(copy.base);
    f.dev().clear_faults();
    for (const auto &n : names)
      EXPECT_EQ(describe_read(get(n.c_str())), describe_read(get_by_scan(n.c_str()))) << narrow(n);
    if (HasFailure()) break;
    if (st == EFI_SUCCESS) {
      ++run;
      nth = 0;
    }
  }
}
