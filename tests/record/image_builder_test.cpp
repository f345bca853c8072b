// The test image builder against hand-written bytes: other suites rely on it
// to check records byte for byte.
#include <gtest/gtest.h>

#include "record/record.h"
#include "support/image_builder.h"

using namespace nvt;

// Pins down the image builder that the other record suites use to make their input, so that a
// wrong byte shows up here and not as a puzzling failure elsewhere. Single records are first
// encoded and compared with literal bytes. Whole images are then built to check how GUID indices
// are handed out, how an update is linked to its predecessor and how a record is deleted. The last
// test reads a built image back through the record code, joining both sides.
TEST(ImageBuilder, EncodesRecordsByteForByte) {
  // The expected size 0x48 is 72: header 10, GUID 16, name 2, data 1 and extended header 43. Those
  // 43 bytes (0x2B, repeated at the end) are one flags byte, an 8-byte stamp, a 32-byte digest and
  // the 2-byte size itself.
  Bytes g = guid_bytes(kVendor);
  Bytes auth_head;
  for (const Bytes &part : {Bytes{'N', 'V', 'A', 'R', 0x48, 0x00, 0xFF, 0xFF, 0xFF, 0xD6}, g,
                            Bytes{'K', 0x00, 0xAA, 0x20, 8, 7, 6, 5, 4, 3, 2, 1}, Bytes(32, 0x11), Bytes{0x2B, 0x00}})
    for (uint8_t b : part) auth_head.push_back(b);
  Auth auth{.attr_bits = 0x20, .stamp = 0x0102030405060708};
  auth.digest.fill(0x11);

  struct Case {
    const char *what;
    Bytes got;
    Bytes want;
  };
  // The checksummed case can be added up by hand. Leaving out signature and next field, 0x12 +
  // 0x92 + 0x43 + 0x05 + 0x01 + 0x0F + 0x04 is 0x100, which is zero in one byte.
  const Case cases[] = {
      {"8-bit name, GUID index, runtime",
       encode_head({.name = u"AB", .runtime = true, .data = {1, 2}}, 0),
       {'N', 'V', 'A', 'R', 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0x83, 0x00, 'A', 'B', 0x00, 0x01, 0x02}},
      {"UCS-2 name, deleted, index 3", encode_head({.name = u"\u0100", .deleted = true}, 3),
       {'N', 'V', 'A', 'R', 0x0F, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00}},
      {"authenticated head, full GUID",
       encode_head({.name = u"K", .full_guid = true, .data = {0xAA}, .auth = auth}, 0), auth_head},
      {"authenticated update", encode_update({.data = {0x33}, .auth_stamp = 9}),
       {'N', 'V', 'A', 'R', 0x16, 0x00, 0xFF, 0xFF, 0xFF, 0xD8, 0x33, 0x00, 9, 0, 0, 0, 0, 0, 0, 0, 0x0B, 0x00}},
      {"plain update, torn, linked on", encode_update({.data = {1}, .torn = true, .next = 0x123456}),
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0B, 0x00, 0x56, 0x34, 0x12, 0x88, 0x01}},
      {"checksummed extended header",
       encode_head({.name = u"C", .data = {5}, .ext = Ext{.body = {0}, .checksum = true}}, 0),
       {'N', 'V', 'A', 'R', 0x12, 0x00, 0xFF, 0xFF, 0xFF, 0x92, 0x00, 'C', 0x00, 0x05, 0x01, 0x0F, 0x04, 0x00}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ImageBuilder, GuidTableAndLinks) {
  StoreImage img(0x2000);
  size_t a = img.head({.name = u"A", .guid = kVendor2});
  size_t b = img.head({.name = u"B", .guid = kVendor});
  size_t c = img.head({.name = u"C", .guid = kVendor2});
  EXPECT_EQ(img.guid_count(), 2u);
  // The table grows downwards from the image end, so the GUID used first sits in the last 16
  // bytes.
  EXPECT_EQ(img.slice(0x2000 - 16, 16), guid_bytes(kVendor2));
  EXPECT_EQ(img.slice(0x2000 - 32, 16), guid_bytes(kVendor));
  EXPECT_EQ(img.at(a)[10], 0);
  EXPECT_EQ(img.at(b)[10], 1);
  EXPECT_EQ(img.at(c)[10], 0);
  size_t u = img.update(b, {.data = {1}});
  // The next field counts from the start of the record that holds it: B and C take 13 bytes each,
  // so it reads 26.
  EXPECT_EQ(img.slice(b + 6, 3), (Bytes{uint8_t(u - b), 0, 0}));
  img.clear_valid(a);
  EXPECT_EQ(img.at(a)[9], NVAR_FLAG_ASCII_NAME);
}

TEST(ImageBuilder, The257thGuidIsCarriedInFull) {
  // Reader side of a full table: the count stays 256 and the record with
  // the full GUID is found by it.
  StoreImage img(0x3000);
  // Indices 0 to 255 use up the one-byte index field, so one more GUID has no index to get.
  for (uint32_t i = 0; i < 256; i++) img.head({.name = u"V", .guid = guid_n(i)});
  size_t last = img.head({.name = u"V", .guid = guid_n(256)});
  EXPECT_TRUE(img.at(last)[9] & NVAR_FLAG_GUID);
  StoreDescriptor d = describe(img);
  EXPECT_EQ(d.guid_count, 256);
  EFI_GUID g = guid_n(256), g255 = guid_n(255);
  EXPECT_EQ(store_find(u"V", &g, &d, nullptr), img.at(last));
  EXPECT_NE(store_find(u"V", &g255, &d, nullptr), nullptr);
}
