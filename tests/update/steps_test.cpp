// Compaction in steps: the copy built in the spare while the store fills must
// hold, at every write, exactly what a one-shot compaction of the store would
// keep, and the spare must hold the copy's bytes as far as they are
// programmed; the switch leaves the store with every value the writes gave.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <algorithm>

#include "flash/flash.h"
#include "nv_state.h"
#include "support/store_fixture.h"
#include "update/reclaim.h"
#include "update/setvar.h"
#include "update/upkeep_util.h"

using nvtest::StoreFixture;

namespace {

const EFI_GUID kVendor = nvt::kVendor;
using Bytes = std::vector<uint8_t>;

using Vars = std::map<std::u16string, std::pair<UINT32, Bytes>>;

// What a one-shot compaction of the store keeps.
Vars one_shot(StoreDescriptor *store) {
  StoreDescriptor copy{};
  EXPECT_EQ(store_compact(store, nullptr, nullptr, &copy, nullptr), EFI_SUCCESS);
  Vars v = upkeep_test::contents_with_attributes(&copy);
  scratch_put(copy.base);
  return v;
}

// The platform's start-up gives the copy its SMRAM; the fixture does it here.
void give_step_buffer(StoreFixture &f) {
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(f.core().allocate_pages(AllocateAnyPages, EfiRuntimeServicesData, f.nv()->size / EFI_PAGE_SIZE, &a),
            EFI_SUCCESS);
  g_nv.step.buffer = reinterpret_cast<uint8_t *>(uintptr_t(a));
  g_nv.step.buffer_size = f.nv()->size;
}

struct Workload {
  const char *what;
  uint64_t store;
  int names;
  size_t max_value;
  uint32_t seed;
};

// Random writes, appends, deletes and attribute changes of a set of names that
// keeps the store well filled, on stores whose copies take one step or many.
TEST(StepCompaction, TheCopyHoldsWhatAOneShotCompactionKeepsAtEveryWrite) {
  const Workload cases[] = {
      {"32 KB store, values up to 200 bytes", 32 * 1024, 60, 200, 25},
      {"64 KB store, 32-byte values, nearly full", 64 * 1024, 750, 32, 26},
  };
  for (const Workload &w : cases) {
    SCOPED_TRACE(w.what);
    StoreFixture f({.nv_size = w.store});
    ASSERT_NO_FATAL_FAILURE(give_step_buffer(f));
    std::mt19937 rng(w.seed);
    Vars model;
    int copies_seen = 0, switches = 0;
    for (int i = 0; i < 4000; ++i) {
      const unsigned pick = rng() % unsigned(w.names);
      std::u16string name = u"Step";
      for (unsigned d = 1000; d > 0; d /= 10) name += char16_t(u'0' + pick / d % 10);
      const unsigned roll = rng() % 100;
      auto it = model.find(name);
      const uint64_t active = g_nv.flash.active_copy;
      if (it != model.end() && roll < 8) {
        ASSERT_EQ(variable_set_core(name.c_str(), &kVendor, 0, 0, nullptr), EFI_SUCCESS) << i;
        model.erase(it);
      } else {
        // Attributes change only through a deletion, as the rules want.
        UINT32 attrs = it != model.end() ? it->second.first : (rng() % 4 == 0 ? 0x03u : 0x07u);
        Bytes data(1 + rng() % w.max_value);
        for (auto &b : data) b = uint8_t(rng());
        const bool append = it != model.end() && roll < 15 && it->second.second.size() + data.size() < 400;
        EFI_STATUS st = variable_set_core(name.c_str(), &kVendor, attrs | (append ? EFI_VARIABLE_APPEND_WRITE : 0),
                                          data.size(), data.data());
        if (st == EFI_OUT_OF_RESOURCES && it == model.end()) continue;  // a new variable that cannot fit
        ASSERT_EQ(st, EFI_SUCCESS) << i;
        if (append) {
          it->second.second.insert(it->second.second.end(), data.begin(), data.end());
        } else {
          model[name] = {attrs, data};
        }
      }
      if (g_nv.flash.active_copy != active) ++switches;
      if (!g_nv.step.on) continue;
      ++copies_seen;
      ASSERT_EQ(upkeep_test::contents_with_attributes(&g_nv.step.copy), one_shot(f.nv())) << "write " << i;
      const uint64_t h = g_nv.step.copy.header_size;
      const Bytes spare = f.dev().peek(g_nv.flash.spare_copy, g_nv.step.copied);
      ASSERT_TRUE(std::equal(spare.begin() + h, spare.end(), g_nv.step.copy.base + h)) << "write " << i;
      ASSERT_TRUE(std::all_of(spare.begin(), spare.begin() + h, [](uint8_t b) { return b == 0xFF; }))
          << "a copy in progress has no region header";
    }
    ASSERT_GT(copies_seen, 0) << "the workload never built a copy in steps";
    ASSERT_GT(switches, 1) << "the workload never switched copies";
    EXPECT_EQ(upkeep_test::contents_with_attributes(f.nv()), model);
    ASSERT_EQ(f.reboot(), EFI_SUCCESS);
    EXPECT_EQ(upkeep_test::contents_with_attributes(f.nv()), model) << "after a restart";
  }
}

}  // namespace
