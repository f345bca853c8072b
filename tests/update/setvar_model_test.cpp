// Seeded random writes, appends, deletes, enumerations and restarts, checked
// after every step against a plain map of what each variable must hold.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "lookup/next_name.h"
#include "nv_state.h"
#include "support/image_builder.h"
#include "support/store_fixture.h"
#include "update/preserved.h"
#include "update/setvar_util.h"

using namespace setvar_test;
using nvtest::StoreFixture;
using nvtest::StoreOptions;

namespace {

// Both GUIDs are kept by every compaction attempt, so a write that does not
// fit after the first one fails without dropping anything: the model can
// predict every outcome.
const EFI_GUID kGuids[] = {
    PLATFORM_VENDOR_GUID,
    {0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}},
};
// Both name widths occur: the name with U+03A9 needs 16-bit characters, while the one with U+00E9
// still fits one byte per character.
const std::u16string kNames[] = {u"A", u"Boot", u"Setup", u"Long_variable_name_0", u"x1", u"x2", u"\u03A9mega",
                                 u"\u00E9t\u00E9"};

// guid is an index into kGuids, not a GUID, which makes the key easy to order in a map.
struct Key {
  std::u16string name;
  int guid;
  bool operator<(const Key &o) const { return std::tie(name, guid) < std::tie(o.name, o.guid); }
  bool operator==(const Key &) const = default;
};

struct Geometry {
  const char *label;
  bool volatile_store;
  bool two_copies;
};
void PrintTo(const Geometry &g, std::ostream *os) { *os << g.label; }

// Small enough that a few hundred random writes, some over 4000 bytes, fill the store and force
// compactions.
constexpr uint64_t kStoreSize = 8 * 1024;

bool is_8bit(const std::u16string &n) {
  for (char16_t c : n)
    if (c >= 0x100) return false;
  return true;
}

uint64_t head_size(const std::u16string &name, uint64_t data) {
  uint64_t name_bytes = is_8bit(name) ? name.size() + 1 : 2 * (name.size() + 1);
  // Header, full GUID, name, data, checksummed extended header.
  return 10 + 16 + name_bytes + data + 4;
}

class Model : public ::testing::TestWithParam<Geometry> {
 protected:
  Model()
      : f(StoreOptions{.nv_size = kStoreSize, .two_copies = GetParam().two_copies, .volatile_size = kStoreSize}) {}

  // Gives 0x02 or 0x06 for the volatile store and 0x03 or 0x07 for NV; bit 0x01 decides which
  // store a write goes to.
  uint32_t base_attrs(bool runtime) const {
    return (GetParam().volatile_store ? 0x02 : 0x03) | (runtime ? 0x04 : 0);
  }
  StoreDescriptor *store() { return GetParam().volatile_store ? f.vol() : f.nv(); }

  // Would the value fit into a compacted copy of the store?
  bool fits_compacted(const Key &k, uint64_t data_size) {
    uint64_t used = store()->header_size;
    for (const auto &[key, v] : model) {
      if (key.name == k.name && key.guid == k.guid) continue;
      used += head_size(key.name, v.data.size());
    }
    // No GUID table entries (every head carries its GUID); a store with
    // records counts one, and the next slot stays free with 10 bytes below.
    return used + head_size(k.name, data_size) <= kStoreSize - 16 * 2 - 10;
  }

  // Reads all 16 name and GUID pairs, so a deleted variable that comes back is caught as well as a
  // lost or altered one.
  void check_all(const std::string &where) {
    for (const auto &name : kNames) {
      for (int g = 0; g < 2; g++) {
        auto it = model.find({name, g});
        auto got = get(name.c_str(), kGuids[g]);
        if (it == model.end()) {
          EXPECT_EQ(got, std::nullopt) << where;
        } else {
          EXPECT_EQ(got, it->second) << where;
        }
      }
    }
  }

  void check_enumeration(const std::string &where) {
    std::set<Key> seen;
    std::vector<CHAR16> name(512, 0);
    EFI_GUID guid{};
    for (;;) {
      // The call overwrites size with the length of the name found, so the full capacity has to be
      // restored each time; name and guid carry the position forward.
      UINTN size = name.size() * sizeof(CHAR16);
      EFI_STATUS st = GetNextVariableName(&size, name.data(), &guid);
      if (st == EFI_NOT_FOUND) break;
      ASSERT_EQ(st, EFI_SUCCESS) << where;
      int g = guid_equal(guid, kGuids[0]) ? 0 : guid_equal(guid, kGuids[1]) ? 1 : -1;
      ASSERT_NE(g, -1) << where;
      Key k{std::u16string(name.data()), g};
      EXPECT_TRUE(seen.insert(k).second) << where << ": a variable enumerated twice";
    }
    std::set<Key> want;
    for (const auto &[k, v] : model) want.insert(k);
    EXPECT_TRUE(seen == want) << where << ": enumeration differs from the model";
  }

  void run(uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    auto pick = [&rng](int n) { return int(rng() % uint32_t(n)); };
    int compactions = 0;
    for (int step = 0; step < steps; step++) {
      Key k{kNames[pick(8)], pick(2)};
      auto it = model.find(k);
      bool exists = it != model.end();
      // The ranges are 0-7 restart (enumeration for the volatile store), 8-15 enumerate, 16-29
      // delete, 30-35 flip an attribute, 36-39 rewrite the same value, 40-79 write and 80-99
      // append. For a missing variable, 30-39 become plain writes.
      int op = pick(100);
      std::string where = "replay: seed " + std::to_string(seed) + " step " + std::to_string(step) + " op " +
                          std::to_string(op);
      uint8_t *free_before = store()->free_ptr;

      if (op < 8 && !GetParam().volatile_store) {
        ASSERT_EQ(f.reboot(), EFI_SUCCESS) << where;
        check_all(where + " after restart");
      } else if (op < 16) {
        check_enumeration(where);
      } else if (op < 30) {
        // Both forms of delete are tried: zero attributes for 16-25, and valid attributes with no
        // data for 26-29.
        EFI_STATUS st = set(k.name.c_str(), kGuids[k.guid], op < 26 ? 0 : base_attrs(pick(2)), {});
        EXPECT_EQ(status_name(st), status_name(exists ? EFI_SUCCESS : EFI_NOT_FOUND)) << where << " delete";
        model.erase(k);
      } else if (op < 36 && exists) {
        // The other runtime-access setting: refused, nothing changes.
        uint32_t flipped = it->second.attributes ^ EFI_VARIABLE_RUNTIME_ACCESS;
        EXPECT_EQ(set(k.name.c_str(), kGuids[k.guid], flipped, pattern(5, 1)), EFI_INVALID_PARAMETER) << where;
      } else {
        bool append = op >= 80;
        // Mostly small values; now and then one big enough to leave no room.
        uint64_t size = pick(10) == 0 ? 1500 + pick(3000) : pick(400);
        // A plain write of no bytes would be a delete, which this branch does not model.
        if (!append && size == 0) size = 1;
        Bytes data = pattern(size, uint8_t(rng()));
        if (op < 40 && exists) data = it->second.data;  // the same value again
        uint32_t attrs = exists ? it->second.attributes : base_attrs(pick(2));
        Bytes want = data;
        if (append && exists) want.insert(want.begin(), it->second.data.begin(), it->second.data.end());
        // An append is judged by the joined length: 300 bytes held plus 200 appended must fit as
        // 500.
        bool fits = fits_compacted(k, want.size());
        EFI_STATUS st =
            set(k.name.c_str(), kGuids[k.guid], attrs | (append ? EFI_VARIABLE_APPEND_WRITE : 0), data);
        // A refusal leaves the model as it was, so check_all below also proves that the old value
        // survived.
        if (st == EFI_OUT_OF_RESOURCES) {
          EXPECT_FALSE(fits) << where << ": no room reported for a value that fits";
        } else {
          ASSERT_EQ(st, EFI_SUCCESS) << where;
          model[k] = Value{attrs, want};
        }
      }
      // Writes move free_ptr up, so a lower value than before the step is taken as a compaction.
      if (store()->free_ptr < free_before) {
        compactions++;
        if (op >= 80) append_compactions++;
      }
      check_all(where);
      // Stopping at the first mismatch keeps the replay text pointing at the step that caused it.
      if (HasFailure()) return;
    }
    EXPECT_GT(compactions, 0) << "seed " << seed << ": the sequence never compacted the store";
  }

  StoreFixture f;
  std::map<Key, Value> model;
  // Summed over all seeds, whereas compactions in run() must be above zero for each seed.
  int append_compactions = 0;
};

TEST_P(Model, RandomSequencesMatchTheModel) {
  for (uint32_t seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    model.clear();
    // Every copy is erased before the restart, so no seed inherits records from the one before.
    for (int copy = 0; copy < (GetParam().two_copies ? 2 : 1); copy++) {
      std::vector<uint8_t> erased(kStoreSize, 0xFF);
      f.rig().put_copy(copy, erased);
    }
    ASSERT_FALSE(EFI_ERROR(f.reboot()));  // both stores start empty
    run(seed, 400);
    if (HasFailure()) return;
  }
  EXPECT_GT(append_compactions, 0) << "no append went through a compaction";
}

INSTANTIATE_TEST_SUITE_P(Stores, Model,
                         ::testing::Values(Geometry{"VolatileStore", true, true}, Geometry{"NvTwoCopies", false, true},
                                           Geometry{"NvOneCopy", false, false}),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
