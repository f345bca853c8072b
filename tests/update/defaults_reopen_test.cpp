// After the NV image is rewritten the holders' data move; every defaults store
// must follow the holder it was built from.
#include <gtest/gtest.h>

#include "host/defaults_image.h"
#include "nv_state.h"
#include "record/record.h"
#include "support/defaults_fixture.h"
#include "support/store_fixture.h"
#include "update/defaults.h"
#include "flash/flash.h"
#include "support/image_builder.h"
#include "update/reclaim.h"
#include "update/setvar.h"

using namespace nvtest;

namespace {

constexpr UINT32 kNvBsRt = 0x07, kNvBs = 0x03;
const EFI_GUID &kGlobal = EFI_GLOBAL_VARIABLE_GUID;
const Value kStdTimeout = {5, 0}, kMfgTimeout = {0, 0};

std::vector<uint8_t> defaults_with_timeout(const Value &timeout, const char16_t *marker) {
  return nvhost::defaults_store_image(
      {{u"Timeout", kGlobal, kNvBsRt, timeout}, {marker, nvt::kVendor, kNvBsRt, {1}}});
}

enum Holders { kStd = 1, kMfg = 2 };

// An NV store with a filler variable ahead of the holders, so that a rewrite
// without it moves them; the store list as start-up builds it.
struct Rig {
  StoreFixture f;
  explicit Rig(uint32_t list_flags, unsigned holders) : f({.list_flags = list_flags}) {
    const Value filler(3000, 0xAB);
    EXPECT_EQ(variable_set_core(u"Filler", &nvt::kVendor, kNvBsRt, filler.size(), filler.data()), EFI_SUCCESS);
    if (holders & kStd) write_holder(u"StdDefaults", defaults_with_timeout(kStdTimeout, u"InStd"));
    if (holders & kMfg) write_holder(u"MfgDefaults", defaults_with_timeout(kMfgTimeout, u"InMfg"));
    f.rebuild_list();
    defaults_reopen();  // start-up pairs each store with its holder
  }
  static void write_holder(const char16_t *name, const std::vector<uint8_t> &image) {
    EXPECT_EQ(variable_set_core(name, &DEFAULTS_VARIABLE_GUID, kNvBs, image.size(), image.data()), EFI_SUCCESS);
  }
  // Deletes the filler (when still there) and rewrites the NV store
  // compacted: the first time, the holders move.
  void rewrite_nv() {
    EFI_STATUS st = variable_set_core(u"Filler", &nvt::kVendor, 0, 0, nullptr);
    ASSERT_TRUE(st == EFI_SUCCESS || st == EFI_NOT_FOUND);
    StoreDescriptor copy{};
    ASSERT_EQ(store_compact(f.nv(), nullptr, nullptr, &copy, nullptr), EFI_SUCCESS);
    ASSERT_EQ(store_rewrite(f.nv(), &copy), EFI_SUCCESS);
    scratch_put(copy.base);
  }
};

// What each defaults store of the list shows, in list order: "std", "mfg",
// "empty", or "stale" when its base is not the current data of a holder.
std::vector<std::string> defaults_layers() {
  std::vector<std::string> out;
  StoreDescriptor *nv = g_nv.list.nv;
  for (uint32_t i = 0; i < g_nv.list.count; ++i) {
    StoreDescriptor *s = &g_nv.list.stores[i];
    if (s->flags != STORE_FLAGS_DEFAULTS_STORE) continue;
    if (s->size == 0) {
      out.push_back(s->base == nv->base ? "empty" : "stale");
      continue;
    }
    std::string what = "stale";
    for (auto [name, label] : {std::pair{u"StdDefaults", "std"}, std::pair{u"MfgDefaults", "mfg"}}) {
      StoreDescriptor d{};
      if (store_open_defaults(name, nv, &d) && d.base == s->base && d.size == s->size) what = label;
    }
    out.push_back(what);
  }
  return out;
}

using Layers = std::vector<std::string>;

}  // namespace

TEST(DefaultsReopen, EachStoreFollowsItsHolderAcrossRewrites) {
  struct Case {
    const char *what;
    uint32_t list_flags;
    unsigned holders;
    Layers layers;
    Value timeout;  // what GetVariable then reads
  };
  const Case cases[] = {
      {"standard", 0, kStd | kMfg, {"std"}, kStdTimeout},
      {"defaults first", STORE_LIST_DEFAULTS_FIRST, kStd, {"std"}, kStdTimeout},
      {"mfg mode", STORE_LIST_MFG_MODE, kStd | kMfg, {"mfg", "std"}, kMfgTimeout},
      {"mfg mode, defaults first", STORE_LIST_MFG_MODE | STORE_LIST_DEFAULTS_FIRST, kStd | kMfg, {"mfg", "std"},
       kMfgTimeout},
      {"mfg mode without MfgDefaults", STORE_LIST_MFG_MODE, kStd, {"std"}, kStdTimeout},
      {"mfg mode without MfgDefaults, defaults first", STORE_LIST_MFG_MODE | STORE_LIST_DEFAULTS_FIRST, kStd,
       {"std"}, kStdTimeout},
      {"mfg mode without StdDefaults", STORE_LIST_MFG_MODE, kMfg, {"mfg"}, kMfgTimeout},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.list_flags, c.holders);
    ASSERT_EQ(defaults_layers(), c.layers);
    StoreDescriptor *nv = rig.f.nv();
    uint8_t *std_before = nullptr;
    StoreDescriptor d{};
    if (store_open_defaults(u"StdDefaults", nv, &d)) std_before = d.base;

    rig.rewrite_nv();
    if (std_before) {
      ASSERT_NE(store_open_defaults(u"StdDefaults", nv, &d), nullptr);
      ASSERT_NE(d.base, std_before) << "the rewrite did not move the holder";
    }
    EXPECT_EQ(defaults_layers(), c.layers);
    EXPECT_EQ(get_value(u"Timeout", kGlobal), c.timeout);
    EXPECT_EQ(get_value(u"InStd", nvt::kVendor).has_value(), (c.holders & kStd) != 0);

    // Once more: the pairing holds from one re-open to the next.
    rig.rewrite_nv();
    EXPECT_EQ(defaults_layers(), c.layers);
  }
}

TEST(DefaultsReopen, AHolderWrittenLaterDoesNotTakeOverTheStandardStore) {
  Rig rig(STORE_LIST_MFG_MODE, kStd);
  ASSERT_EQ(defaults_layers(), Layers{"std"});
  // "MfgDefaults" appears after the list was built: the one defaults store
  // still shows the standard defaults, also after the next rewrite.
  Rig::write_holder(u"MfgDefaults", defaults_with_timeout(kMfgTimeout, u"InMfg"));
  EXPECT_EQ(defaults_layers(), Layers{"std"});
  rig.rewrite_nv();
  EXPECT_EQ(defaults_layers(), Layers{"std"});
  EXPECT_EQ(get_value(u"Timeout", kGlobal), kStdTimeout);

  // The NV image moves (a relocation to a larger image): the defaults stores
  // are carried along at the same offsets and keep their holders.
  StoreDescriptor *nv = rig.f.nv();
  std::vector<uint8_t> moved(nv->base, nv->base + nv->size);
  uint8_t *old_base = nv->base;
  for (uint32_t i = 0; i < g_nv.list.count; ++i) {
    StoreDescriptor *s = &g_nv.list.stores[i];
    if (s->flags != STORE_FLAGS_DEFAULTS_STORE) continue;
    s->base = moved.data() + (s->base - old_base);
    s->size = 0;
    store_init(s);
  }
  nv->base = moved.data();
  store_init(nv);
  store_finish_scan(nv);
  defaults_reopen();
  EXPECT_EQ(defaults_layers(), Layers{"std"});
  EXPECT_EQ(get_value(u"Timeout", kGlobal), kStdTimeout);
  nv->base = old_base;
  store_init(nv);
  store_finish_scan(nv);

  // A start-up builds the list with it.
  rig.f.rebuild_list();
  defaults_reopen();
  EXPECT_EQ(defaults_layers(), (Layers{"mfg", "std"}));
}

TEST(DefaultsReopen, AHolderThatIsGoneLeavesAnEmptyStore) {
  Rig rig(0, kStd);
  // Rebuild the NV store without its holders (as a flash image from elsewhere would).
  ASSERT_EQ(variable_set_core(u"Filler", &nvt::kVendor, 0, 0, nullptr), EFI_SUCCESS);
  StoreDescriptor copy{};
  auto not_holder = [](const void *, const CHAR16 *, const EFI_GUID *guid) {
    return !guid_equal(*guid, DEFAULTS_VARIABLE_GUID);
  };
  ASSERT_EQ(store_compact(rig.f.nv(), not_holder, nullptr, &copy, nullptr), EFI_SUCCESS);
  ASSERT_EQ(store_rewrite(rig.f.nv(), &copy), EFI_SUCCESS);
  scratch_put(copy.base);
  EXPECT_EQ(defaults_layers(), Layers{"empty"});
  EXPECT_FALSE(get_value(u"Timeout", kGlobal).has_value());
  // The holder coming back is shown again.
  Rig::write_holder(u"StdDefaults", defaults_with_timeout(kStdTimeout, u"InStd"));
  EXPECT_EQ(defaults_layers(), Layers{"std"});
  EXPECT_EQ(get_value(u"Timeout", kGlobal), kStdTimeout);
}
