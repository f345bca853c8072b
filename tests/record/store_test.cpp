// Store initialisation, the finishing scan, walks, store_find and defaults
// stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "flash/flash.h"
#include "nv_le.h"
#include "record/record.h"
#include "support/image_builder.h"

using namespace nvt;

namespace {

// Collects a walk as offsets from the store base, in the order visited, so a test can compare it
// with the offsets the image builder returned. The loop ends only when `next` returns null, so a
// walk that stopped advancing would not end here.
std::vector<size_t> offsets(const StoreDescriptor &d, uint8_t *first, uint8_t *(*next)(uint8_t *, const StoreDescriptor *)) {
  std::vector<size_t> out;
  for (uint8_t *r = first; r != nullptr; r = next(r, &d)) out.push_back(size_t(r - d.base));
  return out;
}
std::vector<size_t> live(const StoreDescriptor &d) { return offsets(d, store_first_live(&d), store_next_live); }
// Lists the valid records from `off` on, deleted and update records included. store_next_valid
// looks only behind the record it is given, so the one at `off` has to be tested separately or it
// would be missing from the list.
std::vector<size_t> valid_from(const StoreDescriptor &d, size_t off) {
  uint8_t *r = d.base + off;
  return offsets(d, nvar_is_valid(r, &d) ? r : store_next_valid(r, &d), store_next_valid);
}
// The free pointer as an offset: where the next record would be written, and the bound no walk may
// pass.
size_t free_off(const StoreDescriptor &d) { return size_t(d.free_ptr - d.base); }
size_t first_off(const StoreDescriptor &d) { return size_t(d.first_record - d.base); }

}  // namespace

// With no record present, the first record and the free pointer coincide right behind the store
// header, at 0 or 96. The GUID table grows down from the end of the image, so guid_top is the
// address of entry 0, in the last 16 bytes.
TEST(StoreInit, ErasedImageIsEmpty) {
  for (size_t header : {0u, 96u}) {
    StoreImage img(0x1000, header);
    StoreDescriptor d = describe(img, STORE_FLAG_NV);
    EXPECT_EQ(first_off(d), header);
    EXPECT_EQ(free_off(d), header);
    EXPECT_EQ(d.guid_count, 0);
    EXPECT_EQ(d.last_record_size, 0);
    EXPECT_EQ(d.guid_top, img.base() + 0x1000 - 16);
    EXPECT_EQ(d.enum_cursor, nullptr);
    EXPECT_EQ(store_first_live(&d), nullptr);
  }
}

// The 16-byte deleted "Old" sits right behind the 64-byte header, so first_record has to move to A
// at offset 80. Only leading deleted records are skipped this way; B, deleted between live
// records, stays in the record area.
TEST(StoreInit, LeadingDeletedRecordsAreSteppedOver) {
  StoreImage img(0x1000, 64);
  size_t del = img.head({.name = u"Old", .data = {1}, .deleted = true});
  size_t a = img.head({.name = u"A", .data = {2}});
  size_t upd = img.update(a, {.data = {3}});
  size_t del2 = img.head({.name = u"B", .deleted = true});
  size_t c = img.head({.name = u"C"});
  StoreDescriptor d = describe(img);
  EXPECT_EQ(first_off(d), a);
  // A live walk yields heads that are not deleted. The valid walk below also yields A's update and
  // the deleted B, because deletion does not make a record invalid.
  EXPECT_EQ(live(d), (std::vector<size_t>{a, c}));
  EXPECT_EQ(valid_from(d, first_off(d)), (std::vector<size_t>{a, upd, del2, c}));
  EXPECT_EQ(free_off(d), img.end());
  EXPECT_EQ(d.last_record_size, le16(img.at(c) + 4));
  (void)del;
}

// Deleted records still occupy flash that cannot be written again without an erase, so the free
// pointer must stay behind them although no live record is left. Here A takes 13 bytes and B 15,
// which puts it at 28 with a last record size of 15.
TEST(StoreInit, AllDeletedStoreIsEmptyButKeepsItsRecordArea) {
  StoreImage img(0x1000);
  img.head({.name = u"A", .deleted = true});
  size_t last = img.head({.name = u"B", .data = {1, 2}, .deleted = true});
  StoreDescriptor d = describe(img);
  EXPECT_EQ(first_off(d), 0u);
  EXPECT_EQ(store_first_live(&d), nullptr);
  EXPECT_EQ(free_off(d), img.end());
  EXPECT_EQ(d.last_record_size, img.end() - last);
}

TEST(StoreInit, InvalidFirstRecordIsSteppedOverLikeAnyOther) {
  // A first record that is not valid (a damaged signature, say) hides
  // nothing behind it: the walk steps over it by its size and the records
  // after it are read.
  StoreImage img(0x1000);
  img.head({.name = u"A", .torn = true});
  size_t b = img.head({.name = u"B"});
  StoreDescriptor d = describe(img);
  ASSERT_NE(store_first_live(&d), nullptr);
  EXPECT_EQ(first_off(d), b);
  EXPECT_EQ(free_off(d), img.end());
  // Only B contributes to the count: its index 0 gives 0 + 1 = 1. The torn A is passed by its
  // size, but its index is not used.
  EXPECT_EQ(d.guid_count, 1);
}

// With no valid record behind it, the torn record does not move the free pointer, which stays at
// offset 0. Compare the torn record that follows a valid one in
// OneTornRecordAfterTheLastIsSteppedOver.
TEST(StoreInit, InvalidFirstRecordAloneLeavesTheStoreEmpty) {
  StoreImage img(0x1000);
  img.head({.name = u"A", .torn = true});
  StoreDescriptor d = describe(img);
  EXPECT_EQ(store_first_live(&d), nullptr);
  EXPECT_EQ(free_off(d), 0u);
  EXPECT_EQ(d.guid_count, 0);
}

// The count is the highest index named by a valid head plus one, not the number of distinct GUIDs:
// indices 0, 3 and 1 give 4. Appending a new GUID below a count that is too low would overwrite an
// entry still in use, so deleted heads have to be included.
TEST(StoreScan, GuidCount) {
  struct Case {
    const char *what;
    std::function<void(StoreImage &)> build;
    unsigned count;
  };
  const Case cases[] = {
      {"indices 0, 3 and 1",
       [](StoreImage &s) {
         s.head({.name = u"A", .guid_index = 0});
         s.head({.name = u"B", .guid_index = 3});
         s.head({.name = u"C", .guid_index = 1});
       },
       4},
      {"only full GUIDs", [](StoreImage &s) { s.head({.name = u"A", .full_guid = true}); }, 1},
      {"update records carry no index",
       [](StoreImage &s) {
         size_t h = s.head({.name = u"A", .guid_index = 1});
         s.update(h, {.data = {9, 9, 9}});  // 9 would sit where a head's index is
       },
       2},
      {"a deleted head counts",
       [](StoreImage &s) {
         s.head({.name = u"A", .guid_index = 0});
         s.head({.name = u"B", .guid_index = 5, .deleted = true});
       },
       6},
      {"deleted heads stepped over by store_init still count",
       [](StoreImage &s) {
         // The count has to cover the area before first_record too: store_init has moved that
         // pointer to A, yet index 7 of the deleted head must still give 8.
         s.head({.name = u"Old", .guid_index = 7, .deleted = true});
         s.head({.name = u"A", .guid_index = 0});
       },
       8},
      {"a torn head does not count",
       [](StoreImage &s) {
         s.head({.name = u"A", .guid_index = 0});
         s.head({.name = u"B", .guid_index = 9, .torn = true});
         s.head({.name = u"C", .guid_index = 1});
       },
       2},
      {"index 255", [](StoreImage &s) { s.head({.name = u"A", .guid_index = 255}); }, 256},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StoreImage img(0x2000);
    c.build(img);
    StoreDescriptor d = describe(img);
    EXPECT_EQ(d.guid_count, c.count);
  }
}

// A small image whose record names an entry below the image: the count stops
// at the entries the image holds, so nothing looks through the table beyond it.
TEST(StoreScan, GuidCountStaysInsideASmallImage) {
  // The 0x200-byte image has room for 32 entries. Index 30 gives 31 and index 31 gives 32, while
  // 32, 200 and 255 are all held at 32.
  for (unsigned index : {0u, 30u, 31u, 32u, 200u, 255u}) {
    SCOPED_TRACE(index);
    StoreImage img(0x200);
    img.head({.name = u"A", .guid_index = uint8_t(index)});
    StoreDescriptor d = describe(img);
    EXPECT_EQ(d.guid_count, std::min(index + 1, 0x200u / 16));
  }
}

// Behind the last valid record a single torn record is passed, not a run of them. A takes 14 bytes
// and the first torn record 36, so the free pointer stops at 50, where the second one starts.
TEST(StoreScan, OneTornRecordAfterTheLastIsSteppedOver) {
  StoreImage img(0x1000);
  size_t a = img.head({.name = u"A", .data = {1}});
  size_t torn1 = img.head({.name = u"Torn", .data = Bytes(20, 0), .torn = true});
  size_t torn2 = img.torn(40);
  StoreDescriptor d = describe(img);
  EXPECT_EQ(free_off(d), torn2);  // the next write goes at the second torn record
  // The last record size is measured from the last valid record to the free pointer, so it
  // includes the torn bytes passed over: 14 + 36 = 50, not A's own 14.
  EXPECT_EQ(d.last_record_size, torn2 - a);
  EXPECT_EQ(live(d), (std::vector<size_t>{a}));
  (void)torn1;

  // A torn record that would reach into the next GUID slot is not stepped over.
  StoreImage small(0x100);
  small.head({.name = u"A", .guid_index = 0});
  // A ends at 13 and uses table entry 0 at 240, so the next GUID would go to 224..239. This size
  // is 256 - 32 - 13 + 1 = 212, and the record would end at 225, one byte inside that slot; the
  // free pointer stays at 13.
  size_t big = small.torn(uint16_t(0x100 - 16 * 2 - small.end() + 1));
  StoreDescriptor ds = describe(small);
  EXPECT_EQ(free_off(ds), big);
  StoreImage fits(0x100);
  fits.head({.name = u"A", .guid_index = 0});
  // One byte less, 211, ends exactly at 224. That leaves the slot untouched, so the record is
  // passed and the free pointer becomes 224.
  size_t exact = fits.torn(uint16_t(0x100 - 16 * 2 - fits.end()));
  StoreDescriptor df = describe(fits);
  EXPECT_EQ(free_off(df), 0x100u - 32);
  (void)exact;
}

// Once the store is scanned, a next field that leads at or past the free
// pointer can only be a link cut short: the scan ends it (next 0) through the
// store's interface, so that no record appended later is taken for the next
// record of the chain. Links below the free pointer are left as they are; a
// store without an interface is only read.
TEST(StoreScan, LinksAtOrPastTheFreePointerAreEnded) {
  const struct {
    const char *what;
    int64_t from_free;  // where A's next field leads, relative to the free pointer
    bool interface;
    bool ended;
  } cases[] = {
      {"at the free pointer", 0, true, true},
      {"past it, inside the free space", 0x200, true, true},
      {"past the image", 0x10000, true, true},
      {"below it, at the update record", -12, true, false},  // the 12-byte update record
      {"past it, in a store that is only read", 0x200, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StoreImage img(0x1000);
    size_t a = img.head({.name = u"A", .data = {1}});
    size_t b = img.head({.name = u"B", .data = {2}});
    size_t u = img.update(b, {.data = {3, 4}}, false);  // never linked: A's link is what is checked
    const size_t free = img.end();
    // A next field is relative to its own record. A and B take 14 bytes each and the update 12, so
    // the free pointer is at 40; the -12 case stores 28 and reaches the update, while the 0x200
    // case stores 552.
    img.set_next(a, uint32_t(int64_t(free) + c.from_free - int64_t(a)));
    const uint32_t before = le24(img.base() + a + NVAR_OFF_NEXT);
    // The interface has to be passed to the scan itself, since that is when links are rewritten.
    // With a null one the field must keep its old bytes.
    StoreDescriptor d = describe(img, STORE_FLAG_NV, true, c.interface ? memory_flash_iface() : nullptr);
    EXPECT_EQ(free_off(d), free);
    const uint32_t after = le24(img.base() + a + NVAR_OFF_NEXT);
    EXPECT_EQ(after, c.ended ? 0u : before);
    uint32_t size = 0;
    // The name size 2 is "A" with its NUL. The value must be A's own even where the link could not
    // be rewritten, because following the chain ignores a link out of range by itself; the rewrite
    // matters for records appended later.
    uint8_t *value = nvar_data(d.base + a, 2, &d, &size);
    ASSERT_NE(value, nullptr);
    if (c.from_free < 0) {
      EXPECT_EQ(Bytes(value, value + size), (Bytes{3, 4}));
    } else {
      EXPECT_EQ(Bytes(value, value + size), (Bytes{1})) << "the chain ends at A";
    }
    EXPECT_EQ(free - u, 12u);
  }
}

// A chain goes on only through update records: a next field that reaches a
// head record ends the chain before it.
TEST(StoreScan, ChainNeverEntersAHeadRecord) {
  StoreImage img(0x1000);
  size_t a = img.head({.name = u"A", .data = {1}});
  size_t b = img.head({.name = u"B", .data = {2}});
  img.link(a, b);
  // The store has no interface, but that is not why the link stays: it leads to B at 14, below the
  // free pointer at 28. The chain stops because B is a head, so A's value can never be taken from
  // another variable.
  StoreDescriptor d = describe(img, STORE_FLAG_NV);
  EXPECT_EQ(nvar_chain_tail(d.base + a, &d), d.base + a);
  EXPECT_EQ(le24(img.base() + a + NVAR_OFF_NEXT), uint32_t(b - a)) << "a link below the free pointer stays";
}

// Three invalid records in a row, each with a usable size, are passed because a valid one follows.
// The limit of one torn record applies only at the tail, where the free pointer is being chosen.
TEST(StoreWalk, InvalidRecordsWithPlausibleSizesAreSteppedOver) {
  StoreImage img(0x1000);
  size_t a = img.head({.name = u"A"});
  img.torn(40);
  img.head({.name = u"X", .flags = 0xFF});
  img.head({.name = u"Y", .ext = Ext{.size_field = 300}});
  size_t b = img.head({.name = u"B"});
  StoreDescriptor d = describe(img);
  EXPECT_EQ(live(d), (std::vector<size_t>{a, b}));
  EXPECT_EQ(free_off(d), img.end());
}

TEST(StoreWalk, ImplausibleSizeStopsEveryWalk) {
  // Sizes 5 and 0 are shorter than a record header, and a step of 0 would never advance. 0xFFFF
  // leads out of the image. 0x0F00 stays inside it, but 13 + 3840 = 3853 lies far past B at 33, so
  // B is not reached either.
  for (uint16_t bad : {uint16_t(5), uint16_t(0), uint16_t(0xFFFF), uint16_t(0x0F00)}) {
    SCOPED_TRACE(bad);
    StoreImage img(0x1000);
    size_t a = img.head({.name = u"A"});
    size_t junk = img.head({.name = u"J", .torn = true, .size = bad});
    img.seek(junk + 20);
    img.head({.name = u"B"});
    StoreDescriptor d = describe(img, 0, false);  // free pointer at the image end
    EXPECT_EQ(live(d), (std::vector<size_t>{a}));
    EXPECT_EQ(store_next_valid(img.at(a), &d), nullptr);
  }
}

TEST(StoreWalk, NeverPassesTheFreePointer) {
  StoreImage img(0x1000);
  size_t a = img.head({.name = u"A"});
  size_t b = img.head({.name = u"B"});
  StoreDescriptor d = describe(img);
  // B's bytes are intact; only the pointer moves. The walk must therefore compare with the free
  // pointer before it accepts a record, and a start at the pointer itself, or null, yields null.
  d.free_ptr = img.at(b);
  EXPECT_EQ(live(d), (std::vector<size_t>{a}));
  EXPECT_EQ(store_next_valid(img.at(b), &d), nullptr);
  EXPECT_EQ(store_next_valid(nullptr, &d), nullptr);
}

TEST(StoreFind, FindsTheLiveHeadAndItsNameSize) {
  StoreImage img(0x1000);
  img.head({.name = u"Boot0001", .data = {1}, .deleted = true});
  size_t other = img.head({.name = u"Boot0001", .guid = kVendor2});
  size_t live_rec = img.head({.name = u"Boot0001", .data = {2}});
  // The data spells the start of the name in UCS-2. An update record has no name, so these bytes
  // must not be compared with the lookup.
  img.update(0, {.data = {'B', 0, 'o', 0}}, false);
  StoreDescriptor d = describe(img);
  uint32_t n = 0;
  EXPECT_EQ(store_find(u"Boot0001", &kVendor, &d, &n), img.at(live_rec));
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(store_find(u"Boot0001", &kVendor2, &d, &n), img.at(other));
  EXPECT_EQ(store_find(u"Boot0002", &kVendor, &d, &n), nullptr);
  EXPECT_EQ(store_find(nullptr, &kVendor, &d, &n), nullptr);
  EXPECT_EQ(store_find(u"Boot0001", nullptr, &d, &n), nullptr);
}

TEST(StoreDefaults, OpensTheCurrentValueOfTheHoldingVariable) {
  StoreImage defaults(0x400);
  defaults.head({.name = u"Setup", .data = {0xD1}});
  StoreImage nv(0x2000);
  nv.head({.name = u"Before", .data = {1}});
  size_t holder = add_defaults(nv, u"StdDefaults", StoreImage(0x100));
  // The update replaces the 0x100-byte image in the head, so a size of 0x400 below shows that the
  // end of the chain was opened.
  size_t upd = nv.update(holder, {.data = defaults.bytes()});
  StoreDescriptor dn = describe(nv, STORE_FLAG_NV);
  StoreDescriptor out{};
  ASSERT_EQ(store_open_defaults(u"StdDefaults", &dn, &out), &out);
  // The defaults store is read in place: its base is the update's data, right behind the 10-byte
  // record header, so `out` depends on the bytes of `nv` staying where they are.
  EXPECT_EQ(out.base, nv.at(upd + 10));
  EXPECT_EQ(out.size, 0x400u);
  EXPECT_EQ(out.flags, STORE_FLAGS_DEFAULTS_STORE);
  EXPECT_EQ(out.header_size, 0u);
  EXPECT_EQ(out.flash, nullptr);
  EXPECT_EQ(out.free_ptr, out.base + out.size);  // no finishing scan
  uint32_t n = 0;
  uint8_t *rec = store_find(u"Setup", &kVendor, &out, &n);
  ASSERT_NE(rec, nullptr);
  uint32_t size = 0;
  EXPECT_EQ(*nvar_data(rec, n, &out, &size), 0xD1);
  EXPECT_EQ(store_open_defaults(u"MfgDefaults", &dn, &out), nullptr);
}

TEST(StoreDefaults, ErasedImageOpensAsAnEmptyStore) {
  StoreImage nv(0x2000);
  add_defaults(nv, u"MfgDefaults", StoreImage(0x200));
  StoreDescriptor dn = describe(nv, STORE_FLAG_NV);
  StoreDescriptor out{};
  ASSERT_NE(store_open_defaults(u"MfgDefaults", &dn, &out), nullptr);
  EXPECT_EQ(store_first_live(&out), nullptr);
  // Opening without the finishing scan puts the free pointer at the end only if the image starts
  // with something. Here the first bytes are erased, so it is at the base.
  EXPECT_EQ(out.free_ptr, out.base);
  // A holder with the wrong GUID is not a defaults store.
  StoreImage nv2(0x2000);
  nv2.head({.name = u"StdDefaults", .data = Bytes(0x100, 0xFF)});
  StoreDescriptor d2 = describe(nv2, STORE_FLAG_NV);
  EXPECT_EQ(store_open_defaults(u"StdDefaults", &d2, &out), nullptr);
}

TEST(StoreDefaults, TinyAndEmptyValuesOpenSafely) {
  // These lengths surround the 10-byte record header and the 16-byte GUID entry. Below 16 bytes,
  // entry 0 would start before the base, so the length must be checked before either is read. The
  // store still opens, as an empty one.
  for (size_t size : {0u, 1u, 10u, 15u, 16u}) {
    SCOPED_TRACE(size);
    StoreImage nv(0x400);
    nv.head({.name = u"StdDefaults", .guid = DEFAULTS_VARIABLE_GUID, .data = Bytes(size, 0xFF)});
    StoreDescriptor dn = describe(nv, STORE_FLAG_NV);
    StoreDescriptor out{};
    ASSERT_NE(store_open_defaults(u"StdDefaults", &dn, &out), nullptr);
    EXPECT_EQ(out.size, size);
    EXPECT_EQ(store_first_live(&out), nullptr);
    EXPECT_EQ(store_find(u"A", &kVendor, &out, nullptr), nullptr);
  }
}

TEST(StoreWalk, ChecksummedRecordWithOneSizeBitFlippedIsSteppedOverExactly) {
  // Every bit of B's size field in turn, B live or deleted: B is not served
  // (or stays deleted), and A and C are found, C's value intact.
  for (bool deleted : {false, true}) {
    for (int bit = 0; bit < 16; ++bit) {
      SCOPED_TRACE("bit " + std::to_string(bit) + (deleted ? ", deleted" : ""));
      StoreImage img(0x1000);
      const Ext sealed{.flags = NVAR_EXT_FLAG_CHECKSUM, .body = {0}, .checksum = true};
      img.head({.name = u"A", .data = {1}, .ext = sealed});
      size_t b = img.head({.name = u"B", .data = {2, 2, 2, 2, 2, 2}, .ext = sealed, .deleted = deleted});
      size_t c = img.head({.name = u"C", .data = {3, 3}, .ext = sealed});
      uint16_t size = uint16_t(img.base()[b + 4] | img.base()[b + 5] << 8);
      // B is 23 bytes at 18 and C starts at 41. Flipping bit 0 gives 22 and a step to 40, one byte
      // short of C; flipping bit 3 gives 31 and a step to 49, inside C. Both look plausible, so
      // the stored size alone cannot lead the walk to C.
      size = uint16_t(size ^ (1u << bit));
      img.base()[b + 4] = uint8_t(size);
      img.base()[b + 5] = uint8_t(size >> 8);
      // The descriptor is built after the flip, so initialisation and the finishing scan also run
      // over the damaged size and must still put the free pointer behind C.
      StoreDescriptor d = describe(img);
      EXPECT_EQ(free_off(d), img.end());
      uint8_t *r = store_first_live(&d);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(size_t(r - d.base), 0u);
      r = store_next_live(r, &d);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(size_t(r - d.base), c);
      EXPECT_EQ(store_next_live(r, &d), nullptr);
    }
  }
}
