// Variables the earlier boot phase leaves in HOBs: the PEI variable list
// and the variable HOB in both header formats, with the ovmf package's
// OVMF_VARS variable store as real data.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "lookup/lookup.h"

#include "nv_le.h"
#include "nv_state.h"
#include "support/boot_support.h"
#include "support/image_builder.h"
#include "update/preserved.h"

using namespace nvhost;
using nvt::kVendor;
using nvt::kVendor2;
using nvtest::Bytes;
using nvtest::RefVariable;

namespace {

Bytes pei_entry(const std::u16string &name, const EFI_GUID &guid, const Bytes &extra = {}) {
  Bytes n = comm::name_bytes(name);
  Bytes e(18, 0);
  st16(e.data(), uint16_t(n.size() + extra.size()));
  std::memcpy(e.data() + 2, nvt::guid_bytes(guid).data(), 16);
  e.insert(e.end(), n.begin(), n.end());
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

std::optional<Bytes> smm_get(const std::u16string &name, const EFI_GUID &guid, uint32_t *attributes = nullptr) {
  Bytes buf(0x10000);
  UINTN size = buf.size();
  std::u16string n = name;
  EFI_GUID g = guid;
  if (GetVariable(n.data(), &g, attributes, &size, buf.data()) != EFI_SUCCESS) return std::nullopt;
  buf.resize(size);
  return buf;
}

}  // namespace

TEST(PeiList, EntriesAreCollectedInHobOrderAndADuplicateNameAndGuidGivesOneEntry) {
  PlatformOptions opt;
  opt.pei_variables = {pei_entry(u"First", kVendor, {1, 2}), pei_entry(u"Second", kVendor),
                       pei_entry(u"First", kVendor, {3}), pei_entry(u"First", kVendor2)};
  auto p = nvtest::boot_platform(opt);
  uint32_t attributes = 0;
  auto list = smm_get(PEI_LIST_NAME, PLATFORM_VENDOR_GUID, &attributes);
  ASSERT_TRUE(list);
  EXPECT_EQ(attributes, 3u);
  Bytes expect = {3, 0};
  for (const Bytes &e : {opt.pei_variables[0], opt.pei_variables[1], opt.pei_variables[3]})
    expect.insert(expect.end(), e.begin(), e.end());
  EXPECT_EQ(*list, expect);
  EXPECT_EQ(p->bs().pool_outstanding(), 0u);
}

TEST(PeiList, AListBeyond48KOrWithoutPoolIsNotWritten) {
  PlatformOptions opt;
  for (int i = 0; i < 5; ++i)
    opt.pei_variables.push_back(pei_entry(u"Big" + std::u16string(1, char16_t(u'0' + i)), kVendor, Bytes(10000, 0)));
  {
    auto p = nvtest::boot_platform(opt);
    EXPECT_FALSE(smm_get(PEI_LIST_NAME, PLATFORM_VENDOR_GUID));
    EXPECT_EQ(p->bs().pool_outstanding(), 0u);
  }
  opt.pei_variables.resize(1);
  opt.firmware_volume = false;  // the defaults would take the pool first
  Platform p(opt);
  p.bs().fail_next_allocations(1);
  ASSERT_EQ(p.boot(), EFI_SUCCESS);
  EXPECT_FALSE(smm_get(PEI_LIST_NAME, PLATFORM_VENDOR_GUID));
}

TEST(VariableHob, OnlyAddedRecordsAreImportedInBothFormats) {
  for (bool auth : {true, false}) {
    SCOPED_TRACE(auth ? "authenticated format" : "plain format");
    std::vector<RefVariable> vars = {
        {u"Kept", kVendor, 7, {1, 2, 3}},
        {u"DeletedInPei", kVendor, 7, {4}, 0x3E},
        {u"Volatile", kVendor, 3, Bytes(5, 6)},
        {u"Transition", kVendor, 7, {7}, 0x3C},
        {u"AfterThem", kVendor2, 7, Bytes(300, 8)},
    };
    PlatformOptions opt;
    opt.variable_hob = nvtest::reference_store(vars, auth, 4096);
    opt.variable_hob_authenticated = auth;
    auto p = nvtest::boot_platform(opt);
    uint32_t a = 0;
    EXPECT_EQ(smm_get(u"Kept", kVendor, &a), (Bytes{1, 2, 3}));
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(smm_get(u"Volatile", kVendor, &a), Bytes(5, 6));
    EXPECT_EQ(a, 3u);
    EXPECT_EQ(smm_get(u"AfterThem", kVendor2), Bytes(300, 8));
    EXPECT_FALSE(smm_get(u"DeletedInPei", kVendor));
    EXPECT_FALSE(smm_get(u"Transition", kVendor));
  }
}

TEST(VariableHob, AnErasedRecordIsSteppedOverByItsHeaderAndAFailedWriteDoesNotStopTheImport) {
  std::vector<RefVariable> vars = {
      {u"Refused", EFI_GLOBAL_VARIABLE_GUID, 7, {1}},  // not a global variable name: refused
      {u"", kVendor, 0xFFFFFFFF, {}, 0xFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {u"Imported", kVendor, 7, {2}},
  };
  PlatformOptions opt;
  opt.variable_hob = nvtest::reference_store(vars, true);
  auto p = nvtest::boot_platform(opt);
  EXPECT_FALSE(smm_get(u"Refused", EFI_GLOBAL_VARIABLE_GUID));
  EXPECT_EQ(smm_get(u"Imported", kVendor), Bytes{2});
}

TEST(VariableHob, ARecordReachingPastTheHobEndsTheWalk) {
  std::vector<RefVariable> vars = {{u"Good", kVendor, 7, {1}}, {u"Liar", kVendor, 7, {2}, 0x3F, {}, 0x100000}};
  PlatformOptions opt;
  opt.variable_hob = nvtest::reference_store(vars, false);
  opt.variable_hob_authenticated = false;
  auto p = nvtest::boot_platform(opt);
  EXPECT_EQ(smm_get(u"Good", kVendor), Bytes{1});
  EXPECT_FALSE(smm_get(u"Liar", kVendor));
}

// An added record whose data size reads erased is stepped over by its
// header like an erased one: its name size is never trusted, however large.
TEST(VariableHob, AnAddedRecordWithAnErasedSizeFieldIsNotImported) {
  for (bool auth : {true, false}) {
    SCOPED_TRACE(auth ? "authenticated" : "plain");
    std::vector<RefVariable> vars = {
        {u"Good", kVendor, 7, {1}},
        {u"Wild", kVendor, 7, {2}, 0x3F, 0x7FFFFFF0, 0xFFFFFFFF},
    };
    PlatformOptions opt;
    opt.variable_hob = nvtest::reference_store(vars, auth);
    opt.variable_hob_authenticated = auth;
    auto p = nvtest::boot_platform(opt);
    EXPECT_EQ(smm_get(u"Good", kVendor), Bytes{1});
    EXPECT_FALSE(smm_get(u"Wild", kVendor));
  }
}

// The ovmf package's variable store with the Microsoft keys enrolled: many
// records, deleted ones among them, in the authenticated format.
TEST(VariableHob, OvmfVariableStore) {
  const std::string path = "/usr/share/OVMF/OVMF_VARS.ms.fd";
  auto store = nvtest::ovmf_variable_store(path);
  ASSERT_TRUE(store) << path << " missing: install the ovmf package (scripts/bootstrap.sh)";
  PlatformOptions opt;
  opt.nv_size = 256 * 1024;
  opt.variable_hob = *store;
  auto p = nvtest::boot_platform(opt);

  // What the walk sees; the last added record of a name is the value.
  std::map<std::pair<std::u16string, std::string>, nvtest::RefRecord> added;
  std::map<std::pair<std::u16string, std::string>, bool> seen;
  for (const nvtest::RefRecord &r : nvtest::reference_records(*store, true)) {
    auto key = std::make_pair(r.name, nvt::guid_str(r.guid));
    seen[key] = true;
    if (r.state == VARIABLE_STATE_ADDED) added[key] = r;
  }
  ASSERT_GT(added.size(), 20u);
  size_t plain = 0;
  for (const auto &[key, r] : added) {
    SCOPED_TRACE(std::string(key.first.begin(), key.first.end()));
    // A one-byte read of SecureBootEnable shows SecureBoot, not the stored value.
    if (key.first == u"SecureBootEnable") continue;
    uint32_t a = 0;
    auto v = smm_get(r.name, r.guid, &a);
    if (r.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) {
      // Stored values without their authentication descriptor: refused.
      EXPECT_FALSE(v);
      continue;
    }
    ++plain;
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, r.data);
    EXPECT_EQ(a, r.attributes);
  }
  EXPECT_GT(plain, 15u);
  // Names that only have deleted records are not imported.
  size_t only_deleted = 0;
  for (const auto &[key, s] : seen) {
    if (added.count(key)) continue;
    ++only_deleted;
    bool imported = false;
    for (const nvtest::RefRecord &r : nvtest::reference_records(*store, true)) {
      if (r.name == key.first && nvt::guid_str(r.guid) == key.second) imported = imported || smm_get(r.name, r.guid);
    }
    EXPECT_FALSE(imported) << std::string(key.first.begin(), key.first.end());
  }
  EXPECT_GT(only_deleted, 0u);
}

// The package's plain variable store holds no variable: start-up imports
// nothing from it and the NV store holds only what start-up writes.
TEST(VariableHob, EmptyOvmfVariableStore) {
  auto store = nvtest::ovmf_variable_store("/usr/share/OVMF/OVMF_VARS.fd");
  ASSERT_TRUE(store) << "install the ovmf package (scripts/bootstrap.sh)";
  ASSERT_TRUE(nvtest::reference_records(*store, true).empty());
  PlatformOptions opt;
  opt.variable_hob = *store;
  auto with = nvtest::boot_platform(opt);
  Bytes image = nvtest::smm_nv_image();
  uint64_t free_off = uint64_t(g_nv.list.nv->free_ptr - g_nv.list.nv->base);
  with.reset();
  auto without = nvtest::boot_platform();
  EXPECT_EQ(uint64_t(g_nv.list.nv->free_ptr - g_nv.list.nv->base), free_off);
  EXPECT_EQ(nvtest::smm_nv_image(), image);
}
