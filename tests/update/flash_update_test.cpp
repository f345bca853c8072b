// The flash update protocol: merging the preserved variables into a new store
// image, and moving the NV store to new flash copies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "nv_le.h"
#include "nv_status.h"
#include "update/defaults.h"
#include "update/update.h"
#include "update/reclaim.h"
#include "update/upkeep_util.h"

using namespace upkeep_test;
using setvar_test::get;
using setvar_test::set;

namespace {

const EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;
const EFI_GUID kVendor = nvt::kVendor;
constexpr uint64_t kSize = 16 * 1024;
constexpr uint64_t kVolatileSize = 4096;  // small, so that the scratch pool follows the NV store
constexpr uint64_t kDevSize = 8 * kSize;
FlashUpdateProtocol *proto() { return const_cast<FlashUpdateProtocol *>(&flash_update_protocol); }

// The data of a defaults holder: a store image without header.
Bytes defaults_image(const std::vector<Var> &defaults) {
  Bytes inner(1024, 0xFF);
  StoreDescriptor d{};
  d.base = inner.data();
  d.size = inner.size();
  d.flags = STORE_FLAGS_DEFAULTS_STORE;
  d.flash = memory_flash_iface();
  store_init(&d);
  for (const Var &v : defaults)
    if (put(&d, v.name.c_str(), v.guid, v.attrs, v.data) != EFI_SUCCESS) throw std::runtime_error("defaults");
  return inner;
}

// A device with room for the current copies and for the copies a relocation
// moves to, and a g_nv booted over the first two: the NV store (with the
// "StdDefaults" store it holds) and a small volatile store.
class Platform {
 public:
  // Device slots of kSize bytes: 0 and 1 the current copies, 2 to 3 and 4 to 5
  // room for new copies of up to twice that size.
  uint64_t slot(int i) const { return dev_->base() + uint64_t(i) * kSize; }

  // `current`: a region already in the first copy when the driver loads.
  explicit Platform(const nvtest::RegionOptions *current = nullptr) {
    core_ = std::make_unique<nvhost::SmmCore>();
    dev_ = std::make_unique<nvhost::FlashDevice>(kDevSize);
    if (current != nullptr) {
      std::vector<uint8_t> region = nvtest::make_region(kSize, *current);
      dev_->poke(slot(0), region.data(), region.size());
    }
    nv_state_reset();
    g_nv.smst = core_->smst();
    scratch_pool_set(pages(3 * kSize), 3 * kSize);
    g_nv.flash_window_base = dev_->base();
    g_nv.flash_window_length = kDevSize;

    uint8_t *image = pages(kSize);
    flash_backed_init(&g_nv.flash, slot(0), slot(1), image, dev_->bind());
    FlashAccess *fa = &g_nv.flash.ops;
    UINT32 header = 0;
    if (EFI_ERROR(fa->load(fa, image, kSize, FALSE, &header))) throw std::runtime_error("load");
    StoreDescriptor nv{};
    nv.base = image;
    nv.size = kSize;
    nv.header_size = header;
    nv.flags = STORE_FLAG_NV;
    nv.flash = fa;
    store_init(&nv);
    store_finish_scan(&nv);
    g_nv.list.stores[0] = nv;
    g_nv.list.nv = &g_nv.list.stores[0];

    StoreDescriptor vol{};
    vol.base = pages(kVolatileSize);
    std::memset(vol.base, 0xFF, kVolatileSize);
    vol.size = kVolatileSize;
    vol.flash = memory_flash_iface();
    store_init(&vol);
    g_nv.list.stores[1] = vol;
    g_nv.list.volatile_store = &g_nv.list.stores[1];
    g_nv.list.count = 2;
  }
  ~Platform() { nv_state_reset(); }

  nvhost::SmmCore &core() { return *core_; }
  nvhost::FlashDevice &dev() { return *dev_; }
  StoreDescriptor *nv() { return g_nv.list.nv; }

  // Puts a "StdDefaults" holder into the NV store and layers its store after
  // the NV store, as start-up does.
  void add_std_defaults(const std::vector<Var> &defaults) {
    ASSERT_EQ(put(nv(), u"StdDefaults", DEFAULTS_VARIABLE_GUID, 0x03, defaults_image(defaults)), EFI_SUCCESS);
    g_nv.list.stores[2] = g_nv.list.stores[1];
    g_nv.list.volatile_store = &g_nv.list.stores[2];
    ASSERT_NE(store_open_defaults(u"StdDefaults", nv(), &g_nv.list.stores[1]), nullptr);
    g_nv.list.count = 3;
  }

  // What a region of flash holds, read without touching g_nv.
  std::map<std::u16string, Bytes> flash_contents(uint64_t addr, uint64_t size) {
    std::vector<uint8_t> bytes = dev_->peek(addr, size);
    StoreDescriptor d = describe_region(bytes);
    return contents(&d);
  }

  uint8_t *pages(uint64_t bytes) {
    EFI_PHYSICAL_ADDRESS a = 0;
    if (EFI_ERROR(core_->allocate_pages(AllocateAnyPages, EfiRuntimeServicesData,
                                        (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE, &a)))
      throw std::runtime_error("no SMRAM");
    return reinterpret_cast<uint8_t *>(uintptr_t(a));
  }

 private:
  std::unique_ptr<nvhost::SmmCore> core_;
  std::unique_ptr<nvhost::FlashDevice> dev_;
};

std::optional<Bytes> data_of(const char16_t *name, const EFI_GUID &guid) {
  auto v = get(name, guid);
  if (!v) return std::nullopt;
  return v->data;
}

// Memory side: preserved variables, a boot order with one present and one
// missing option, and a variable that is not preserved.
void fill_store(StoreDescriptor *nv) {
  AuthState a{};
  a.bits = 0x21;
  ASSERT_EQ(put(nv, u"PK", kGlobal, 0x27, pattern(40, 1), &a), EFI_SUCCESS);
  ASSERT_EQ(set(u"BootOrder", kGlobal, 0x07, {0x03, 0x00, 0x07, 0x00}), EFI_SUCCESS);
  ASSERT_EQ(set(u"Boot0003", kGlobal, 0x07, pattern(24, 2)), EFI_SUCCESS);
  ASSERT_EQ(set(u"Boot0004", kGlobal, 0x07, pattern(24, 3)), EFI_SUCCESS);  // not in the order
  ASSERT_EQ(set(u"NotPreserved", kVendor, 0x07, pattern(30, 4)), EFI_SUCCESS);
}

const std::map<std::u16string, Bytes> kPreservedBack = {
    {u"PK", pattern(40, 1)}, {u"BootOrder", {3, 0, 7, 0}}, {u"Boot0003", pattern(24, 2)}};

std::map<std::u16string, Bytes> with(std::map<std::u16string, Bytes> m,
                                     const std::map<std::u16string, Bytes> &more) {
  m.insert(more.begin(), more.end());
  return m;
}

// ---------------------------------------------------------------- merge

TEST(FlashUpdateMerge, WithoutCommitFillsTheCallersImageOnly) {
  Platform p;
  fill_store(p.nv());
  auto nv_before = std::vector<uint8_t>(p.nv()->base, p.nv()->base + kSize);
  auto flash_before = p.dev().peek(p.dev().base(), kDevSize);
  // Another size than the NV store's: allowed without commit.
  std::vector<uint8_t> image = region_with(8192, 0xF8,
                                           {{u"Shipped", kVendor, 0x07, pattern(12, 9)},
                                            {u"PK", kGlobal, 0x07, pattern(3, 8)}});

  ASSERT_EQ(proto()->merge(proto(), image.data(), image.size(), FALSE), EFI_SUCCESS);
  StoreDescriptor merged = describe_region(image);
  EXPECT_EQ(contents(&merged), with({{u"Shipped", pattern(12, 9)}, {u"PK", pattern(3, 8)}}, kPreservedBack))
      << "the image's own PK stays; BootOrder and the option it names come in";
  EXPECT_EQ(std::vector<uint8_t>(p.nv()->base, p.nv()->base + kSize), nv_before);
  EXPECT_EQ(p.dev().peek(p.dev().base(), kDevSize), flash_before) << "nothing written to flash";
  EXPECT_EQ(g_nv.scratch.mask, 0);
}

TEST(FlashUpdateMerge, WithCommitRewritesTheStoreFromTheMergedImage) {
  Platform p;
  fill_store(p.nv());
  std::vector<uint8_t> image = region_with(kSize, 0xF8, {{u"Shipped", kVendor, 0x07, pattern(12, 9)}});

  ASSERT_EQ(flash_update_merge(proto(), image.data(), image.size(), TRUE), EFI_SUCCESS);
  auto want = with({{u"Shipped", pattern(12, 9)}}, kPreservedBack);
  EXPECT_EQ(contents(p.nv()), want);
  EXPECT_EQ(get(u"NotPreserved", kVendor), std::nullopt);
  EXPECT_EQ(p.flash_contents(g_nv.flash.active_copy, kSize), want);
  EXPECT_EQ(set(u"After", kVendor, 0x07, pattern(5, 5)), EFI_SUCCESS);
}

// Bad images get a clear status; neither the image nor the store changes, and
// nothing is read beyond a short image (exact-size buffers under ASan).
TEST(FlashUpdateMerge, RefusesBadImagesAndChangesNothing) {
  Platform p;
  fill_store(p.nv());
  struct Case {
    const char *what;
    std::function<std::vector<uint8_t>()> image;
    bool null_image;
    BOOLEAN commit;
    EFI_STATUS want;
  };
  auto good = [] { return region_with(kSize, 0xF8, {}); };
  const Case cases[] = {
      {"null image", good, true, FALSE, EFI_INVALID_PARAMETER},
      {"size 0", [] { return std::vector<uint8_t>(); }, false, FALSE, EFI_INVALID_PARAMETER},
      {"commit with another size", [] { return region_with(8192, 0xF8, {}); }, false, TRUE, EFI_BAD_BUFFER_SIZE},
      {"no FV signature",
       [] {
         auto v = region_with(kSize, 0xF8, {});
         v[FV_OFF_SIGNATURE] = 'X';
         return v;
       },
       false, TRUE, EFI_VOLUME_CORRUPTED},
      {"FvLength not the size", [] { return nvtest::make_region(kSize, {.state = 0xF8, .fv_length = 2 * kSize}); },
       false, FALSE, EFI_VOLUME_CORRUPTED},
      {"header longer than the image",
       [] {
         auto v = nvtest::make_region(kSize, {.state = 0xF8, .ext_offset = 200});
         v.resize(120);
         st64(v.data() + FV_OFF_LENGTH, 120);
         return v;
       },
       false, FALSE, EFI_VOLUME_CORRUPTED},
      // A small image whose one record names GUID table entry 200, far below
      // the image: no room, and nothing looked up outside the image.
      {"GUID index beyond a small image's table",
       [] {
         auto v = nvtest::make_region(512, {.state = 0xF8});
         const uint8_t rec[] = {'N', 'V', 'A', 'R', 14, 0, 0xFF, 0xFF, 0xFF, 0x82, 200, 'X', 0, 7};
         std::memcpy(v.data() + region_header_size(v.data()) + FFS_HEADER_SIZE, rec, sizeof rec);
         return v;
       },
       false, FALSE, EFI_OUT_OF_RESOURCES},
  };
  auto nv_before = std::vector<uint8_t>(p.nv()->base, p.nv()->base + kSize);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.image();
    auto heap = std::make_unique<uint8_t[]>(bytes.size() + 1);
    if (!bytes.empty()) std::memcpy(heap.get(), bytes.data(), bytes.size());
    EXPECT_EQ(flash_update_merge(proto(), c.null_image ? nullptr : heap.get(), bytes.size(), c.commit), c.want);
    if (!bytes.empty()) EXPECT_EQ(std::memcmp(heap.get(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(std::vector<uint8_t>(p.nv()->base, p.nv()->base + kSize), nv_before);
    EXPECT_EQ(g_nv.scratch.mask, 0);
  }
}

// The store's region header is longer than the image's: the image's record
// area is larger than the store's. What fits is committed; what does not is
// refused before anything is erased, and nothing is written past the copy.
TEST(FlashUpdateMerge, CommitOfAnImageWithAShorterHeaderMustFitTheStore) {
  const nvtest::RegionOptions long_header = {.state = 0xF0, .ext_offset = 72, .ext_size = 160};
  // One record filling the image's record area up to the room rule.
  const uint64_t image_area = kSize - (region_header_size(region_with(kSize, 0xF8, {}).data()) + FFS_HEADER_SIZE);
  const uint64_t full = image_area - 16 * 2 - 10 - (10 + 16 + 4 + 4);  // header, GUID, "Big", extended header
  struct Case {
    const char *what;
    uint64_t data_size;
    EFI_STATUS want;
  };
  const Case cases[] = {
      {"records fit the store's area", 4000, EFI_SUCCESS},
      {"records longer than the store's area", full, EFI_OUT_OF_RESOURCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Platform p(&long_header);
    ASSERT_EQ(region_header_size(p.nv()->base), region_header_bytes(long_header));
    ASSERT_EQ(set(u"Mine", kVendor, 0x07, pattern(30, 4)), EFI_SUCCESS);
    std::vector<uint8_t> image = region_with(kSize, 0xF8, {{u"Big", kVendor, 0x07, pattern(c.data_size, 9)}});
    auto before = contents(p.nv());
    auto flash_before = p.dev().peek(p.dev().base(), kDevSize);

    ASSERT_EQ(flash_update_merge(proto(), image.data(), image.size(), TRUE), c.want);
    EXPECT_EQ(g_nv.scratch.mask, 0);
    if (c.want == EFI_SUCCESS) {
      EXPECT_EQ(contents(p.nv()), (std::map<std::u16string, Bytes>{{u"Big", pattern(c.data_size, 9)}}));
      EXPECT_EQ(p.flash_contents(g_nv.flash.active_copy, kSize), contents(p.nv()));
      EXPECT_EQ(p.dev().peek(p.slot(2), kDevSize - 2 * kSize),
                std::vector<uint8_t>(flash_before.begin() + 2 * kSize, flash_before.end()))
          << "nothing written past the copies";
    } else {
      EXPECT_EQ(contents(p.nv()), before);
      EXPECT_EQ(p.dev().peek(p.dev().base(), kDevSize), flash_before) << "nothing erased or written";
      EXPECT_EQ(data_of(u"Mine", kVendor), pattern(30, 4));
    }
  }
}

// ---------------------------------------------------------------- relocate

TEST(FlashUpdateRelocate, MovesTheStoreAndBringsThePreservedVariablesAlong) {
  Platform p;
  fill_store(p.nv());
  std::vector<uint8_t> fresh = region_with(kSize, 0xF8, {{u"Shipped", kVendor, 0x07, pattern(12, 9)}});
  p.dev().poke(p.slot(2), fresh.data(), fresh.size());
  auto old_copies = p.dev().peek(p.slot(0), 2 * kSize);

  ASSERT_EQ(flash_update_relocate(proto(), p.slot(2), p.slot(3), kSize), EFI_SUCCESS);
  EXPECT_EQ(g_nv.flash.active_copy, p.slot(2));
  EXPECT_EQ(g_nv.flash.spare_copy, p.slot(3));
  auto want = with({{u"Shipped", pattern(12, 9)}}, kPreservedBack);
  EXPECT_EQ(contents(p.nv()), want);
  EXPECT_EQ(p.flash_contents(p.slot(2), kSize), want);
  EXPECT_EQ(p.dev().peek(p.slot(2) + region_header_size(fresh.data()) + FFS_OFF_STATE, 1)[0], 0xF0)
      << "the new copy is taken over";
  EXPECT_EQ(p.dev().peek(p.slot(0), 2 * kSize), old_copies) << "the old copies are left alone";
  EXPECT_EQ(g_nv.scratch.mask, 0);

  // Writes and a rewrite now use the new copies.
  ASSERT_EQ(set(u"After", kVendor, 0x07, pattern(9, 6)), EFI_SUCCESS);
  StoreDescriptor copy{};
  ASSERT_EQ(store_compact(p.nv(), nullptr, nullptr, &copy, nullptr), EFI_SUCCESS);
  ASSERT_EQ(store_rewrite(p.nv(), &copy), EFI_SUCCESS);
  scratch_put(copy.base);
  EXPECT_EQ(g_nv.flash.active_copy, p.slot(3));
  EXPECT_EQ(p.flash_contents(p.slot(3), kSize), with(want, {{u"After", pattern(9, 6)}}));
}

// A larger store: a new image and a larger scratch pool; the old image is
// given back, and the defaults store follows the new image's holder.
TEST(FlashUpdateRelocate, ToALargerStoreGrowsTheImageAndThePool) {
  Platform p;
  p.add_std_defaults({{u"Lang", kVendor, 0x07, {'e', 'n'}}});
  fill_store(p.nv());
  ASSERT_EQ(data_of(u"Lang", kVendor), Bytes({'e', 'n'}));
  const uint64_t big = 2 * kSize;
  Bytes holder = defaults_image({{u"Lang", kVendor, 0x07, {'f', 'r'}}});
  std::vector<uint8_t> fresh = region_with(big, 0xF8, {{u"StdDefaults", DEFAULTS_VARIABLE_GUID, 0x03, holder}});
  p.dev().poke(p.slot(2), fresh.data(), fresh.size());
  uint8_t *old_image = p.nv()->base;
  size_t allocations = p.core().live_allocations();

  ASSERT_EQ(flash_update_relocate(proto(), p.slot(2), p.slot(4), big), EFI_SUCCESS);
  EXPECT_EQ(p.nv()->size, big);
  EXPECT_NE(p.nv()->base, old_image);
  EXPECT_EQ(g_nv.scratch.total, 3 * big);
  EXPECT_EQ(p.core().live_allocations(), allocations) << "old image and old pool freed";
  EXPECT_EQ(contents(p.nv()), with({{u"StdDefaults", holder}}, kPreservedBack));
  StoreDescriptor &defaults = g_nv.list.stores[1];
  EXPECT_TRUE(defaults.base >= p.nv()->base && defaults.base < p.nv()->base + big)
      << "the defaults store does not point into the freed image";
  EXPECT_EQ(data_of(u"Lang", kVendor), Bytes({'f', 'r'})) << "read through the new image's holder";

  // Room the old size could not give.
  ASSERT_EQ(set(u"Large", kVendor, 0x07, pattern(20000, 7)), EFI_SUCCESS);
  EXPECT_EQ(p.flash_contents(p.slot(2), big).at(u"Large"), pattern(20000, 7));
}

// Every refusal leaves the store, its interface, the pool and the flash as
// they were.
TEST(FlashUpdateRelocate, RefusalsChangeNothing) {
  struct Case {
    const char *what;
    std::function<void(Platform &)> prepare;
    std::function<uint64_t(Platform &)> active, spare;
    uint64_t size;
    EFI_STATUS want;
  };
  auto fresh_at = [](int slot) {
    return [slot](Platform &p) {
      auto r = region_with(kSize, 0xF8, {});
      p.dev().poke(p.slot(slot), r.data(), r.size());
    };
  };
  auto at = [](int slot) { return [slot](Platform &p) { return p.slot(slot); }; };
  auto zero = [](Platform &) { return uint64_t(0); };
  auto with_ffs = [](size_t off, uint8_t value) {
    return [off, value](Platform &p) {
      auto r = region_with(kSize, 0xF8, {});
      r[region_header_size(r.data()) + off] = value;
      p.dev().poke(p.slot(2), r.data(), r.size());
    };
  };
  const Case cases[] = {
      {"one programmed byte in the spare",
       [&](Platform &p) {
         fresh_at(2)(p);
         uint8_t b = 0x7F;
         p.dev().poke(p.slot(3) + 1000, &b, 1);
       },
       at(2), at(3), kSize, EFI_SECURITY_VIOLATION},
      {"size 0", fresh_at(2), at(2), at(3), 0, EFI_INVALID_PARAMETER},
      {"window not looked up", [&](Platform &p) { fresh_at(2)(p), g_nv.flash_window_length = 1; }, at(2), at(3),
       kSize, EFI_SECURITY_VIOLATION},
      {"no window", [&](Platform &p) { fresh_at(2)(p), g_nv.flash_window_length = 0; }, at(2), zero, kSize,
       EFI_SECURITY_VIOLATION},
      {"active copy beyond the window", fresh_at(2), at(7), zero, 2 * kSize, EFI_SECURITY_VIOLATION},
      {"spare copy beyond the window", fresh_at(2), at(2), [](Platform &p) { return p.slot(8); }, kSize,
       EFI_SECURITY_VIOLATION},
      {"active range wraps", fresh_at(2), [](Platform &) { return ~uint64_t(0) - 100; }, zero, kSize,
       EFI_SECURITY_VIOLATION},
      {"active copy erased", [](Platform &) {}, at(2), zero, kSize, EFI_SECURITY_VIOLATION},
      {"file type not raw", with_ffs(FFS_OFF_TYPE, 0x02), at(2), zero, kSize, EFI_SECURITY_VIOLATION},
      {"file name not the store's", with_ffs(0, 0x00), at(2), zero, kSize, EFI_SECURITY_VIOLATION},
      {"file size not the region's", with_ffs(FFS_OFF_SIZE, 0x00), at(2), zero, kSize, EFI_SECURITY_VIOLATION},
      {"memory-only store",
       [&](Platform &p) {
         fresh_at(2)(p);
         p.nv()->flash = memory_flash_iface();
       },
       at(2), zero, kSize, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Platform p;
    fill_store(p.nv());
    c.prepare(p);
    auto flash = p.dev().peek(p.dev().base(), kDevSize);
    auto image = std::vector<uint8_t>(p.nv()->base, p.nv()->base + kSize);
    FlashBacked iface = g_nv.flash;
    ScratchPool pool = g_nv.scratch;
    size_t allocations = p.core().live_allocations();

    EXPECT_EQ(flash_update_relocate(proto(), c.active(p), c.spare(p), c.size), c.want);
    EXPECT_EQ(p.dev().peek(p.dev().base(), kDevSize), flash);
    EXPECT_EQ(std::vector<uint8_t>(p.nv()->base, p.nv()->base + kSize), image);
    EXPECT_EQ(std::memcmp(&iface, &g_nv.flash, sizeof iface), 0);
    EXPECT_EQ(std::memcmp(&pool, &g_nv.scratch, sizeof pool), 0);
    EXPECT_EQ(p.core().live_allocations(), allocations);
    EXPECT_EQ(p.nv()->size, kSize);
  }
}

// The new copy passes the header checks but does not load (its FvLength is not
// the size) while its state byte matches the image's: the store stays on the
// copies its image came from, and the next write goes there, not into the
// copy that failed.
TEST(FlashUpdateRelocate, LoadFailureLeavesTheStoreOnItsOldCopies) {
  for (uint64_t size : {kSize, 2 * kSize}) {
    SCOPED_TRACE(size == kSize ? "same size" : "larger store");
    Platform p;
    p.add_std_defaults({{u"Lang", kVendor, 0x07, {'e', 'n'}}});
    fill_store(p.nv());
    auto before = contents(p.nv());
    uint64_t old_active = g_nv.flash.active_copy, old_spare = g_nv.flash.spare_copy;
    std::vector<uint8_t> bad = nvtest::make_region(size, {.state = 0xF0, .fv_length = size + 4096});
    p.dev().poke(p.slot(2), bad.data(), bad.size());

    EXPECT_EQ(flash_update_relocate(proto(), p.slot(2), 0, size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(g_nv.flash.active_copy, old_active);
    EXPECT_EQ(g_nv.flash.spare_copy, old_spare);
    EXPECT_EQ(p.nv()->size, kSize);
    EXPECT_EQ(contents(p.nv()), before);
    EXPECT_EQ(data_of(u"Lang", kVendor), Bytes({'e', 'n'})) << "the defaults store reads the holder";
    EXPECT_EQ(g_nv.scratch.mask, 0);

    ASSERT_EQ(set(u"After", kVendor, 0x07, pattern(9, 6)), EFI_SUCCESS);
    EXPECT_EQ(p.flash_contents(old_active, kSize).at(u"After"), pattern(9, 6));
    EXPECT_EQ(p.dev().peek(p.slot(2), size), bad) << "the refused copy is not written";
  }
}

}  // namespace
