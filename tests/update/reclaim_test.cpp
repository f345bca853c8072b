// Compaction into a scratch copy and rewrite of the store from it, on two
// flash copies (bulk program, then commit) and on one (erase in place, then
// append record by record).
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>

#include "update/reclaim.h"
#include "update/writer_helpers.h"

using namespace wt;
using nvt::Head;
using nvt::StoreImage;
using nvt::kVendor;
using nvt::kVendor2;

namespace {

const EFI_GUID kThird = nvt::guid_n(3);
const EFI_GUID kFull = nvt::guid_n(4);

// The store before compaction: a deleted variable whose GUID took entry 0, a
// variable with ten updates, a variable with a full GUID, a third GUID.
StoreImage messy_store(size_t size, size_t header) {
  StoreImage img(size, header);
  size_t gone = img.head({.name = u"Gone", .guid = kVendor2, .data = {0xDE, 0xAD}});
  size_t tail = img.head({.name = u"Busy", .guid = kVendor, .runtime = true, .data = {0}});
  img.head({.name = u"Keep", .guid = kThird, .data = {1, 2, 3}});
  for (uint8_t i = 1; i <= 10; ++i) tail = img.update(tail, {.data = Bytes(i, i)});
  img.head({.name = u"Wide", .guid = kFull, .full_guid = true, .data = {4}});
  img.clear_valid(gone);
  return img;
}

// What compaction must produce: one head record per live variable in record
// order, in the form the driver writes (full GUID, checksummed), no GUID
// table entries. The only flash copy is rewritten with the copy's last
// variable first (the one a write brings).
StoreImage compacted_store(size_t size, size_t header, bool last_first = false) {
  StoreImage img(size, header);
  if (last_first) img.head({.name = u"Wide", .guid = kFull, .full_guid = true, .data = {4}, .written = true});
  img.head({.name = u"Busy", .guid = kVendor, .runtime = true, .data = Bytes(10, 10), .written = true});
  img.head({.name = u"Keep", .guid = kThird, .data = {1, 2, 3}, .written = true});
  if (!last_first) img.head({.name = u"Wide", .guid = kFull, .full_guid = true, .data = {4}, .written = true});
  return img;
}

// Record area and GUID table of a store equal those of a builder image.
void expect_same_store(const StoreDescriptor &d, const StoreImage &want) {
  const size_t h = want.header_size(), end = want.end();
  ASSERT_EQ(off(d, d.first_record), h);
  ASSERT_EQ(off(d, d.free_ptr), end);
  EXPECT_EQ(std::memcmp(d.base + h, want.base() + h, end - h), 0) << first_diff(d.base + h, want.base() + h, end - h);
  // A scan counts one entry once the store holds a record, whatever the table holds.
  ASSERT_EQ(d.guid_count, std::max(want.guid_count(), end > h ? 1u : 0u));
  const size_t t = 16 * want.guid_count();
  EXPECT_EQ(std::memcmp(d.base + d.size - t, want.base() + want.size() - t, t), 0);
}

// Puts a builder image into flash copy 0 (behind the region header) and loads it.
void install(FlashStore &fs, StoreImage &img) {
  std::vector<uint8_t> region = nvtest::make_region(fs.rig.copy_size());
  std::memcpy(img.base(), region.data(), img.header_size());
  fs.rig.boot();
  fs.rig.put_copy(0, img.bytes());
  fs.open();
}

}  // namespace

TEST(Reclaim, CompactAndRewriteLeaveOneHeadPerLiveVariable) {
  for (bool two_copies : {true, false}) {
    SCOPED_TRACE(two_copies ? "two flash copies" : "one flash copy");
    FlashStore fs(two_copies);
    const size_t size = fs.rig.copy_size(), header = fs.d.header_size;
    StoreImage before = messy_store(size, header);
    install(fs, before);
    ASSERT_EQ(value(fs.d, u"Busy", kVendor), Bytes(10, 10));
    g_nv.list.store_cursor = 2;

    StoreDescriptor k{};
    ASSERT_EQ(store_compact(&fs.d, nullptr, nullptr, &k, nullptr), EFI_SUCCESS);
    const StoreImage want = compacted_store(size, header);
    expect_same_store(k, want);
    EXPECT_EQ(g_nv.scratch.mask, 1) << "only the compacted copy is still out";

    EFI_STATUS st = store_rewrite(&fs.d, &k);
    scratch_put(k.base);
    ASSERT_EQ(st, EFI_SUCCESS);
    EXPECT_EQ(g_nv.scratch.mask, 0);
    EXPECT_EQ(g_nv.list.store_cursor, 0u);
    const StoreImage rewritten = compacted_store(size, header, !two_copies);
    expect_same_store(fs.d, rewritten);
    EXPECT_TRUE(fs.image_is_flash());
    if (two_copies) {
      EXPECT_EQ(fs.rig.copy_state_byte(0), 0xE0);
      EXPECT_EQ(fs.rig.copy_state_byte(1), 0xF0);
    }

    // After a restart the store loads from the new copy with the same records.
    fs.rig.boot();
    fs.open();
    expect_same_store(fs.d, rewritten);
    EXPECT_EQ(value(fs.d, u"Busy", kVendor), Bytes(10, 10));
    EXPECT_EQ(value(fs.d, u"Gone", kVendor2), std::nullopt);
    EXPECT_EQ(value(fs.d, u"Wide", kFull), Bytes{4});
    EXPECT_TRUE(fs.rig.guards_intact());
  }
}

TEST(Reclaim, FilterAndPostStep) {
  Pool pool(0x1000);
  MemStore src(0x1000), dst(0x1000);
  ASSERT_EQ(put_head(src.d, u"A", kVendor, NV_BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(put_head(src.d, u"B", kVendor2, NV_BS, {2}), EFI_SUCCESS);
  ASSERT_EQ(put_head(src.d, u"C", kVendor2, NV_BS, {3}), EFI_SUCCESS);

  // The list filter keeps kVendor variables only; the post step brings "C"
  // back through the two operations it is handed.
  static const CopyPredicate keep[] = {
      [](const CHAR16 *, const EFI_GUID *g) { return std::memcmp(g, &kVendor, 16) == 0; }, nullptr};
  static EFI_STATUS post_result;
  static Bytes read_back;
  CopyPostStep post = [](const CopyOps *ops) -> EFI_STATUS {
    UINT32 attrs = 0;
    uint8_t buf[8];
    UINTN n = sizeof buf;
    EFI_STATUS st = ops->read(ops, u"B", &kVendor2, &attrs, &n, buf);
    if (st != EFI_SUCCESS || attrs != NV_BS) return EFI_ABORTED;
    read_back.assign(buf, buf + n);
    st = ops->copy(ops, u"C", &kVendor2);
    return st == EFI_SUCCESS ? post_result : st;
  };

  post_result = EFI_SUCCESS;
  ASSERT_EQ(store_copy_variables(&src.d, &dst.d, copy_filter_any, keep, post), EFI_SUCCESS);
  EXPECT_EQ(value(dst.d, u"A", kVendor), Bytes{1});
  EXPECT_EQ(value(dst.d, u"B", kVendor2), std::nullopt);
  EXPECT_EQ(value(dst.d, u"C", kVendor2), Bytes{3});
  EXPECT_EQ(read_back, Bytes{2});
  EXPECT_EQ(g_nv.scratch.mask, 0);

  // A second copy finds everything in place: the variables are skipped, not
  // duplicated, and the post step's own result is the result.
  post_result = EFI_VOLUME_FULL;
  const Bytes before = dst.img.bytes();
  EXPECT_EQ(store_copy_variables(&src.d, &dst.d, copy_filter_any, keep, post), EFI_ALREADY_STARTED);
  post = [](const CopyOps *) { return post_result; };
  EXPECT_EQ(store_copy_variables(&src.d, &dst.d, copy_filter_any, keep, post), EFI_VOLUME_FULL);
  EXPECT_TRUE(dst.img.bytes() == before);
  EXPECT_EQ(g_nv.scratch.mask, 0);
}

TEST(Reclaim, CompactionFailuresChangeNothing) {
  Pool pool(0x1000);
  MemStore s(0x1000);
  ASSERT_EQ(put_head(s.d, u"A", kVendor, NV_BS, pattern(300, 1)), EFI_SUCCESS);
  ASSERT_EQ(put_head(s.d, u"B", kVendor, NV_BS, pattern(300, 2)), EFI_SUCCESS);
  const Bytes before = s.img.bytes();
  StoreDescriptor k{};

  // No scratch slot free.
  uint8_t *held[3] = {scratch_get(1), scratch_get(1), scratch_get(1)};
  EXPECT_EQ(store_compact(&s.d, nullptr, nullptr, &k, nullptr), EFI_OUT_OF_RESOURCES);
  // Two held: the copy gets a slot, the name buffer does not.
  scratch_put(held[2]);
  EXPECT_EQ(store_compact(&s.d, nullptr, nullptr, &k, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(g_nv.scratch.mask, 3) << "the copy's slot went back";
  scratch_put(held[0]);
  scratch_put(held[1]);

  // A target too small for the variables.
  StoreImage small_img(0x200);
  StoreDescriptor small = nvt::describe(small_img, STORE_FLAG_NV, true, mem_iface());
  EXPECT_EQ(store_copy_variables(&s.d, &small, nullptr, nullptr, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(g_nv.scratch.mask, 0);
  EXPECT_TRUE(s.img.bytes() == before);

  StoreDescriptor ro = s.d;
  ro.flash = nullptr;
  ASSERT_EQ(store_compact(&s.d, nullptr, nullptr, &k, nullptr), EFI_SUCCESS);
  EXPECT_EQ(store_rewrite(&ro, &k), EFI_UNSUPPORTED);
  scratch_put(k.base);
  EXPECT_TRUE(s.img.bytes() == before);
}

// A flash fault during a rewrite: with two copies the old copy stays current;
// with one, the store keeps what was appended before the fault and the image
// agrees with the flash.
TEST(Reclaim, RewriteFaults) {
  using Op = nvhost::FlashDevice::Op;
  struct Case {
    const char *what;
    bool two_copies;
    Op op;
    uint64_t nth;  // counted from the start of the rewrite
    bool old_kept;  // the store as it was before the rewrite
  } cases[] = {
      {"two copies: erase of the new copy fails", true, Op::Erase, 1, true},
      {"two copies: record area program fails", true, Op::Write, 2, true},
      {"two copies: GUID table program fails", true, Op::Write, 3, true},
      {"two copies: marking the old copy deleted fails", true, Op::Write, 4, true},
      {"two copies: marking the new copy complete fails", true, Op::Write, 5, true},
      {"one copy: marking the copy for rewrite fails", false, Op::Write, 1, true},
      // Marked, but never erased: the copy keeps every record.
      {"one copy: erase fails", false, Op::Erase, 1, true},
      {"one copy: the second record fails", false, Op::Write, 6, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FlashStore fs(c.two_copies);
    StoreImage before = messy_store(fs.rig.copy_size(), fs.d.header_size);
    install(fs, before);
    if (c.two_copies) {
      // The new copy holds an older generation, so the rewrite erases it.
      std::vector<uint8_t> older = nvtest::make_region(fs.rig.copy_size(), {.state = 0xE0});
      nvtest::fill_records(older, 5, 3000);
      fs.rig.put_copy(1, older);
    }
    StoreDescriptor k{};
    ASSERT_EQ(store_compact(&fs.d, nullptr, nullptr, &k, nullptr), EFI_SUCCESS);
    fs.rig.dev().fail_call(c.op, c.nth);
    EXPECT_EQ(store_rewrite(&fs.d, &k), EFI_DEVICE_ERROR);
    scratch_put(k.base);
    fs.rig.dev().clear_faults();
    EXPECT_EQ(g_nv.scratch.mask, 0);
    EXPECT_FALSE(fs.rig.dev().write_enabled());

    fs.rig.boot();
    fs.open();
    EXPECT_EQ(value(fs.d, u"Gone", kVendor2), std::nullopt);
    if (c.old_kept) {
      EXPECT_EQ(fs.active(), 0) << "the old copy is still the one in use";
      EXPECT_EQ(value(fs.d, u"Busy", kVendor), Bytes(10, 10));
      EXPECT_EQ(value(fs.d, u"Keep", kThird), (Bytes{1, 2, 3}));
      EXPECT_EQ(value(fs.d, u"Wide", kFull), Bytes{4});
    } else {
      // Only what was appended before the fault: the copy's last variable,
      // which goes first.
      EXPECT_EQ(value(fs.d, u"Wide", kFull), Bytes{4});
      EXPECT_EQ(value(fs.d, u"Busy", kVendor), std::nullopt);
      EXPECT_EQ(value(fs.d, u"Keep", kThird), std::nullopt);
    }
    // Either way the next write works.
    EXPECT_EQ(write_value(fs.d, u"Busy", kVendor, NV_BS_RT, {0x42}), EFI_SUCCESS);
    fs.rig.boot();
    fs.open();
    EXPECT_EQ(value(fs.d, u"Busy", kVendor), Bytes{0x42});
  }
}

// A source holding the same variable twice (a store another agent wrote)
// gives the copy one head record, with the value a lookup finds first;
// every other variable comes along once, in record order.
TEST(Reclaim, CopyOfASourceWithTwoLiveHeadsOfOneVariable) {
  Pool pool(0x2000);
  StoreImage img(0x2000, 0);
  img.head({.name = u"Dup", .guid = kVendor, .data = {1}});
  for (int i = 0; i < 40; ++i) {
    std::u16string n = u"V" + std::u16string(1, char16_t(u'A' + i % 26)) + std::u16string(1, char16_t(u'0' + i / 26));
    img.head({.name = n, .guid = i % 2 ? kVendor : kVendor2, .data = {uint8_t(i)}});
  }
  img.head({.name = u"Dup", .guid = kVendor, .data = {2}});
  StoreDescriptor src = nvt::describe(img, STORE_FLAG_NV, true, mem_iface());
  MemStore dst(0x2000);
  ASSERT_EQ(store_copy_variables(&src, &dst.d, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(value(dst.d, u"Dup", kVendor), Bytes{1});
  int heads = 0;
  for (uint8_t *r = store_first_live(&dst.d); r; r = store_next_live(r, &dst.d)) ++heads;
  EXPECT_EQ(heads, 41);
  EXPECT_EQ(value(dst.d, u"VZ0", kVendor), Bytes{25});
  EXPECT_EQ(g_nv.scratch.mask, 0);
}
