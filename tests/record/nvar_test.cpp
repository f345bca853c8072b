// Record-level operations: validation, checksum, chain, data, attributes and
// name / GUID comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "nv_le.h"
#include "record/record.h"
#include "support/image_builder.h"

using namespace nvt;

namespace {

// A descriptor whose free pointer is at `free_off` (default: end of image),
// without running the store scans, so a test sees exactly its own bytes.
StoreDescriptor raw_store(StoreImage &img, uint8_t flags = 0, std::optional<size_t> free_off = std::nullopt) {
  StoreDescriptor d = describe(img, flags, false);
  d.free_ptr = img.base() + (free_off ? *free_off : img.size());
  return d;
}

struct ValidityCase {
  const char *what;
  // Builds the image; returns the offset of the record under test and
  // optionally sets a free pointer.
  std::function<size_t(StoreImage &, std::optional<size_t> &free_off)> build;
  bool valid;
};

Ext checksum_ext(size_t at = 0, size_t body = 2) {
  return Ext{.flags = 0, .body = Bytes(body, 0x5A), .checksum = true, .checksum_at = at};
}

}  // namespace

TEST(NvarValidation, Table) {
  const ValidityCase cases[] = {
      {"plain head record", [](StoreImage &s, auto &) { return s.head({.name = u"A", .data = {1}}); }, true},
      {"signature erased, size programmed",
       [](StoreImage &s, auto &) { return s.head({.name = u"A", .torn = true}); }, false},
      {"flags byte erased", [](StoreImage &s, auto &) { return s.head({.name = u"A", .flags = 0xFF}); }, false},
      {"size 10", [](StoreImage &s, auto &) { return s.head({.name = u"A", .size = 10}); }, false},
      {"size 0xFFFF", [](StoreImage &s, auto &) { return s.head({.name = u"A", .size = 0xFFFF}); }, false},
      {"size 11 update record with one data byte",
       [](StoreImage &s, auto &) { return s.update(0, {.data = {7}}, false); }, true},
      {"record one byte past the free pointer",
       [](StoreImage &s, auto &f) {
         size_t r = s.head({.name = u"AB"});
         f = s.end() - 1;
         return r;
       },
       false},
      {"record ending exactly at the free pointer",
       [](StoreImage &s, auto &f) {
         size_t r = s.head({.name = u"AB"});
         f = s.end();
         return r;
       },
       true},
      {"next equal to the distance to the free pointer",
       [](StoreImage &s, auto &f) {
         size_t r = s.head({.name = u"A", .next = 100});
         f = r + 100;
         return r;
       },
       true},
      // Out-of-range links are what a cut link programming leaves: the record
      // stays valid and its chain ends there.
      {"next one beyond the free pointer",
       [](StoreImage &s, auto &f) {
         size_t r = s.head({.name = u"A", .next = 101});
         f = r + 100;
         return r;
       },
       true},
      {"next pointing below the record's own end",
       [](StoreImage &s, auto &) { return s.head({.name = u"A", .next = 12}); }, true},
      {"next pointing right after the record", [](StoreImage &s, auto &) { return s.head({.name = u"A", .next = 13}); },
       true},
      {"correct checksum", [](StoreImage &s, auto &) { return s.head({.name = u"A", .ext = checksum_ext()}); }, true},
      {"checksum byte last in the ext body",
       [](StoreImage &s, auto &) { return s.head({.name = u"A", .ext = checksum_ext(3, 4)}); }, true},
      {"wrong checksum",
       [](StoreImage &s, auto &) {
         size_t r = s.head({.name = u"A", .data = {1}, .ext = checksum_ext()});
         s.at(r + 13)[0] ^= 1;  // the data byte
         return r;
       },
       false},
      {"deleted record with wrong checksum",
       [](StoreImage &s, auto &) {
         size_t r = s.head({.name = u"A", .data = {1}, .ext = checksum_ext(), .deleted = true});
         s.at(r + 13)[0] ^= 1;  // the data byte
         return r;
       },
       true},
      {"ext size larger than the record",
       [](StoreImage &s, auto &) {
         return s.head({.name = u"A", .ext = Ext{.body = {1, 2}, .size_field = 200}});
       },
       false},
      {"ext size 2 (no room for its flags byte)",
       [](StoreImage &s, auto &) { return s.head({.name = u"A", .ext = Ext{.size_field = 2}}); }, false},
      {"ext header reaching into the GUID index",
       [](StoreImage &s, auto &) {
         // size = 10 + 1 + 2 + 3 = 16; E = 6 would start at offset 10.
         return s.head({.name = u"A", .ext = Ext{.size_field = 6}});
       },
       false},
      {"ext header on a full-GUID record too short for its GUID",
       [](StoreImage &s, auto &) {
         return s.head({.name = u"", .guid_index = 0, .ext = Ext{.size_field = 3}, .extra_flags = NVAR_FLAG_GUID});
       },
       false},
      {"ext size past the start of a short full-GUID record",
       [](StoreImage &s, auto &) {
         return s.head({.name = u"", .guid_index = 0, .ext = Ext{.size_field = 20}, .extra_flags = NVAR_FLAG_GUID});
       },
       false},
      {"ext header reaching into the header of an update record",
       [](StoreImage &s, auto &) { return s.update(0, {.data = {1}, .ext = Ext{.size_field = 5}}, false); }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StoreImage img(0x400);
    std::optional<size_t> free_off;
    size_t off = c.build(img, free_off);
    StoreDescriptor d = raw_store(img, 0, free_off);
    EXPECT_EQ(nvar_is_valid(img.at(off), &d), c.valid);
  }
}

TEST(NvarValidation, NeverReadsOutsideTheImage) {
  // A record header at the very end of an exact-size buffer, and positions
  // outside the image: all invalid, and AddressSanitizer sees no stray read.
  StoreImage img(64);
  Bytes rec = encode_head({.name = u"ABCDEFGHIJ"}, 0);
  img.seek(64 - 12);
  img.raw(std::span(rec).first(12));
  StoreDescriptor d = raw_store(img);
  for (size_t off = 40; off < 64; off++) EXPECT_FALSE(nvar_is_valid(img.at(off), &d)) << off;
  EXPECT_FALSE(nvar_is_valid(img.base() + 64, &d));
  EXPECT_FALSE(nvar_is_valid(nullptr, &d));
}

TEST(NvarChecksum, LinkingAndNextChangesKeepItAndDeletingSkipsIt) {
  StoreImage img(0x400);
  size_t r = img.head({.name = u"Var", .data = {1, 2, 3}, .ext = checksum_ext(1)});
  StoreDescriptor d = raw_store(img);
  EXPECT_EQ(nvar_checksum(img.at(r)), 0);
  for (uint32_t next : {13u, 0x40u, 0x3F0u, 0u}) {
    img.set_next(r, next);
    EXPECT_EQ(nvar_checksum(img.at(r)), 0) << next;
  }
  img.set_next(r, NVAR_NEXT_NONE);
  img.at(r + 13)[0] ^= 0x10;  // a data bit flipped
  EXPECT_NE(nvar_checksum(img.at(r)), 0);
  EXPECT_FALSE(nvar_is_valid(img.at(r), &d));
  img.clear_valid(r);
  EXPECT_TRUE(nvar_is_valid(img.at(r), &d));
  // Without the checksum flag, or without an extended header, there is no sum.
  size_t plain = img.head({.name = u"P", .data = {9}});
  EXPECT_EQ(nvar_checksum(img.at(plain)), 0);
}

TEST(NvarChain, TailAndDataFollowTheLastValidRecord) {
  StoreImage img(0x400);
  size_t h = img.head({.name = u"Var", .data = {1}});
  size_t u1 = img.update(h, {.data = {2, 2}});
  size_t u2 = img.update(u1, {.data = {3, 3, 3}, .auth_stamp = 77});
  StoreDescriptor d = describe(img);
  uint32_t n = 0;
  ASSERT_TRUE(nvar_matches(img.at(h), u"Var", &kVendor, &d, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(nvar_chain_tail(img.at(h), &d), img.at(u2));
  uint32_t size = 0;
  uint8_t *data = nvar_data(img.at(h), n, &d, &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Bytes(data, data + size), (Bytes{3, 3, 3}));  // the 11-byte extended header is not data

  // The second update torn (its signature erased): the chain ends at the first.
  img.poke(u2, Bytes(4, 0xFF));
  EXPECT_EQ(nvar_chain_tail(img.at(h), &d), img.at(u1));
  data = nvar_data(img.at(h), n, &d, &size);
  EXPECT_EQ(Bytes(data, data + size), (Bytes{2, 2}));

  // A next field that leads into erased space ends the chain too.
  img.set_next(u1, 0x200);
  StoreDescriptor whole = raw_store(img);
  EXPECT_EQ(nvar_chain_tail(img.at(h), &whole), img.at(u1));
  // A link cut short by a power loss (low byte programmed, the rest still
  // 0xFF, or a value short of the record's own end) keeps the record it
  // extends as the tail.
  img.set_next(u1, 0xFFFF00 | 0x20);
  EXPECT_EQ(nvar_chain_tail(img.at(h), &d), img.at(u1));
  img.set_next(h, 0x05);
  EXPECT_EQ(nvar_chain_tail(img.at(h), &d), img.at(h));
  data = nvar_data(img.at(h), n, &d, &size);
  EXPECT_EQ(Bytes(data, data + size), (Bytes{1}));
  // A head record without a chain is its own tail; an invalid record has none.
  size_t lone = img.head({.name = u"Lone", .full_guid = true, .data = {4, 5}});
  d = describe(img);
  ASSERT_TRUE(nvar_matches(img.at(lone), u"Lone", &kVendor, &d, &n));
  data = nvar_data(img.at(lone), n, &d, &size);
  EXPECT_EQ(data, img.at(lone + 26 + 5));
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(nvar_chain_tail(img.at(0x300), &d), nullptr);
  EXPECT_EQ(nvar_data(img.at(0x300), 0, &d, &size), nullptr);
}

TEST(NvarChain, NameAndExtHeaderLeavingNoRoomForDataLocateNothing) {
  StoreImage img(0x400);
  // size 10 + 1 + 4 ("BCD") + 3 = 18; E = 7 passes validation (it stays
  // behind the GUID index) but overlaps the name.
  size_t r = img.head({.name = u"BCD", .ext = Ext{.size_field = 7}});
  StoreDescriptor d = describe(img);
  ASSERT_TRUE(nvar_is_valid(img.at(r), &d));
  uint32_t n = 0, size = 1234;
  ASSERT_TRUE(nvar_matches(img.at(r), u"BCD", &kVendor, &d, &n));
  EXPECT_EQ(nvar_data(img.at(r), n, &d, &size), nullptr);
  EXPECT_EQ(size, 1234u);
}

TEST(NvarAttributes, Table) {
  struct Case {
    const char *what;
    Head head;
    uint8_t store_flags;
    UINT32 want;
  };
  const Case cases[] = {
      {"boot service only", {.name = u"A"}, 0, 0x2},
      {"runtime", {.name = u"A", .runtime = true}, 0, 0x6},
      {"non-volatile comes from the store", {.name = u"A", .runtime = true}, STORE_FLAG_NV, 0x7},
      {"defaults store is non-volatile", {.name = u"A"}, STORE_FLAGS_DEFAULTS_STORE, 0x3},
      {"hardware error record", {.name = u"A", .runtime = true, .hw_error = true}, STORE_FLAG_NV, 0xF},
      {"time-based auth", {.name = u"A", .auth = Auth{.attr_bits = 0x20}}, STORE_FLAG_NV, 0x23},
      {"count-based auth", {.name = u"A", .auth = Auth{.attr_bits = 0x10}}, 0, 0x12},
      {"only auth bits of the ext flags",
       {.name = u"A", .ext = Ext{.flags = 0x31, .body = {0, 0}, .checksum = true}, .extra_flags = NVAR_FLAG_AUTH_WRITE},
       0,
       0x32},
      {"auth ext bits ignored without the auth flag", {.name = u"A", .ext = Ext{.flags = 0x30}}, 0, 0x2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StoreImage img(0x400);
    size_t r = img.head(c.head);
    StoreDescriptor d = describe(img, c.store_flags);
    UINT32 a = 0;
    ASSERT_EQ(nvar_attributes(img.at(r), &d, &a), EFI_SUCCESS);
    EXPECT_EQ(a, c.want);
  }
  StoreImage img(0x400);
  size_t u = img.update(0, {.data = {1}}, false);
  StoreDescriptor d = describe(img);
  UINT32 a = 0xAAAA;
  EXPECT_EQ(nvar_attributes(img.at(u), &d, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(a, 0xAAAAu);
}

TEST(NvarMatch, NameEncodingsAndExactComparison) {
  struct Case {
    const char *what;
    std::u16string stored;
    NameForm form;
    const char16_t *lookup;
    bool match;
    uint32_t name_size;
  };
  const Case cases[] = {
      {"eight ASCII characters in 9 bytes", u"BootOrde", NameForm::Auto, u"BootOrde", true, 9},
      {"U+00E9 stays 8-bit", u"Caf\u00e9", NameForm::Auto, u"Caf\u00e9", true, 5},
      {"U+0100 makes it UCS-2", u"X\u0100Y", NameForm::Auto, u"X\u0100Y", true, 8},
      {"UCS-2 of plain characters", u"Lang", NameForm::Ucs2, u"Lang", true, 10},
      {"one letter in another case", u"BootOrder", NameForm::Auto, u"Bootorder", false, 0},
      {"lookup is a prefix", u"Boot0001", NameForm::Auto, u"Boot", false, 0},
      {"stored is a prefix", u"Boot", NameForm::Auto, u"Boot0001", false, 0},
      {"empty name", u"", NameForm::Auto, u"", true, 1},
      {"empty UCS-2 name", u"", NameForm::Ucs2, u"", true, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StoreImage img(0x400);
    size_t r = img.head({.name = c.stored, .form = c.form, .data = {1, 2}});
    StoreDescriptor d = describe(img);
    uint32_t n = 0;
    EXPECT_EQ(nvar_matches(img.at(r), c.lookup, &kVendor, &d, &n), c.match);
    if (c.match) EXPECT_EQ(n, c.name_size);
    EXPECT_FALSE(nvar_matches(img.at(r), c.lookup, &kVendor2, &d, &n));
  }
}

TEST(NvarMatch, NameIsBoundedByTheRecord) {
  StoreImage img(0x400);
  // 12 bytes: header, GUID index and a 1-byte NUL: the smallest head that
  // matches anything.
  size_t r12 = img.head({.name = u""});
  size_t r11 = img.head({.name = u"", .size = 11});
  // A name whose NUL would lie past the record's end.
  size_t cut = img.head({.name = u"ABCD", .size = 14});
  // A UCS-2 name whose last character is cut in half.
  size_t half = img.head({.name = u"AB", .form = NameForm::Ucs2, .size = 16});
  StoreDescriptor d = raw_store(img);
  EXPECT_EQ(le16(img.at(r12) + 4), 12);
  EXPECT_TRUE(nvar_matches(img.at(r12), u"", &kVendor, &d, nullptr));
  EXPECT_FALSE(nvar_matches(img.at(r11), u"", &kVendor, &d, nullptr));
  EXPECT_FALSE(nvar_matches(img.at(cut), u"ABC", &kVendor, &d, nullptr));
  EXPECT_FALSE(nvar_matches(img.at(cut), u"ABCD", &kVendor, &d, nullptr));
  EXPECT_FALSE(nvar_matches(img.at(half), u"AB", &kVendor, &d, nullptr));
  // An update record has no name.
  size_t u = img.update(0, {.data = {'A', 0}}, false);
  d = raw_store(img);
  EXPECT_FALSE(nvar_matches(img.at(u), u"A", &kVendor, &d, nullptr));
}

TEST(NvarMatch, GuidThroughTheTableStaysInsideTheImage) {
  // An index whose entry was never programmed reads as 0xFF bytes and
  // matches no real GUID; one whose entry would lie below the image base
  // matches nothing at all.
  StoreImage img(0x80);
  size_t a = img.head({.name = u"A", .guid_index = 2});
  size_t b = img.head({.name = u"B", .guid_index = 200});
  StoreDescriptor d = raw_store(img);
  EFI_GUID ff;
  std::memset(&ff, 0xFF, sizeof ff);
  EXPECT_FALSE(nvar_matches(img.at(a), u"A", &kVendor, &d, nullptr));
  EXPECT_TRUE(nvar_matches(img.at(a), u"A", &ff, &d, nullptr));
  EXPECT_EQ(nvar_guid(img.at(b), &d), nullptr);
  EXPECT_FALSE(nvar_matches(img.at(b), u"B", &ff, &d, nullptr));
  // A full-GUID flag on a record too short to hold the GUID.
  size_t c = img.head({.name = u"", .guid_index = 0, .extra_flags = NVAR_FLAG_GUID, .size = 20});
  d = raw_store(img);
  EXPECT_EQ(nvar_guid(img.at(c), &d), nullptr);
}

TEST(NvarSameVariable, ComparesStoredFormsAcrossStores) {
  StoreImage nv1(0x400), nv2(0x400), vol(0x400);
  nv2.index_of(kVendor2);
  nv2.index_of(guid_n(1));
  size_t a = nv1.head({.name = u"Setup", .data = {1}});
  size_t b = nv2.head({.name = u"Setup", .data = {2, 3}});  // same GUID at index 2
  size_t wide = nv2.head({.name = u"Setup", .form = NameForm::Ucs2});
  size_t longer = nv2.head({.name = u"Setup2"});
  size_t other_guid = nv2.head({.name = u"Setup", .guid = kVendor2});
  size_t full = nv2.head({.name = u"Setup", .full_guid = true});
  size_t v = vol.head({.name = u"Setup"});
  StoreDescriptor d1 = describe(nv1, STORE_FLAG_NV), d2 = describe(nv2, STORE_FLAG_NV), dv = describe(vol);
  EXPECT_TRUE(nvar_same_variable(nv1.at(a), &d1, nv2.at(b), &d2));
  EXPECT_TRUE(nvar_same_variable(nv1.at(a), &d1, nv2.at(full), &d2));
  EXPECT_FALSE(nvar_same_variable(nv1.at(a), &d1, nv2.at(wide), &d2));
  EXPECT_FALSE(nvar_same_variable(nv1.at(a), &d1, nv2.at(longer), &d2));
  EXPECT_FALSE(nvar_same_variable(nv1.at(a), &d1, nv2.at(other_guid), &d2));
  EXPECT_FALSE(nvar_same_variable(nv1.at(a), &d1, vol.at(v), &dv));
  // Both forms still match a lookup by the name.
  EXPECT_TRUE(nvar_matches(nv2.at(b), u"Setup", &kVendor, &d2, nullptr));
  EXPECT_TRUE(nvar_matches(nv2.at(wide), u"Setup", &kVendor, &d2, nullptr));
}
