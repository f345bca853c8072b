// The firmware defaults description, the image composed from it, and the
// firmware volume path through which the driver reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "host/defaults_image.h"
#include "nv_state.h"
#include "record/record.h"
#include "support/defaults_fixture.h"
#include "support/image_builder.h"
#include "update/defaults.h"

using namespace nvtest;
using nvhost::DefaultsDescription;
using nvhost::DefaultVariable;

namespace {

constexpr uint32_t kNvBsRt = 0x07;
constexpr uint32_t kNvBs = 0x03;

// Every variable of `expected`, in order, and nothing else, with its
// attributes and value.
void expect_store_holds(StoreDescriptor *store, const std::vector<DefaultVariable> &expected) {
  // The names come in store order, so comparing by index also checks the order of the records.
  std::vector<NameGuid> names = store_names(store);
  // Stops here on a different count, because the loop indexes `names` by the positions of
  // `expected`.
  ASSERT_EQ(names.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const DefaultVariable &v = expected[i];
    SCOPED_TRACE(std::string(v.name.begin(), v.name.end()));
    EXPECT_EQ(names[i].first, v.name);
    EXPECT_TRUE(guid_equal(names[i].second, v.guid));
    uint32_t attributes = 0;
    // Looks the variable up by name and GUID, apart from the listing above, so both ways of
    // reading the store are checked.
    auto value = store_value(store, v.name.c_str(), v.guid, &attributes);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, v.value);
    EXPECT_EQ(attributes, v.attributes);
  }
}

}  // namespace

// The image is a store whose two variables each contain a store of their own. The test opens the
// outer one, then both inner ones, and compares them with the description they were composed from.
TEST(DefaultsDescription, RepositoryImageReadsBackAsDescribed) {
  DefaultsDescription d = nvhost::defaults_load_json_file(nvhost::firmware_defaults_json_path());
  ASSERT_TRUE(d.std_defaults.present);
  ASSERT_TRUE(d.mfg_defaults.present);
  std::vector<uint8_t> image = nvhost::defaults_firmware_image(d);

  StoreDescriptor outer = describe_defaults(image);
  std::vector<NameGuid> holders = store_names(&outer);
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders[0].first, u"StdDefaults");
  EXPECT_EQ(holders[1].first, u"MfgDefaults");
  for (const NameGuid &h : holders) {
    EXPECT_TRUE(guid_equal(h.second, DEFAULTS_VARIABLE_GUID));
    uint32_t attributes = 0;
    ASSERT_TRUE(store_value(&outer, h.first.c_str(), h.second, &attributes).has_value());
    EXPECT_EQ(attributes, kNvBs);
  }

  // Each inner store is opened from its holder inside `outer`. The two must be non-null before
  // their contents are compared.
  StoreDescriptor std_store{}, mfg_store{};
  ASSERT_NE(store_open_defaults(u"StdDefaults", &outer, &std_store), nullptr);
  ASSERT_NE(store_open_defaults(u"MfgDefaults", &outer, &mfg_store), nullptr);
  expect_store_holds(&std_store, d.std_defaults.variables);
  expect_store_holds(&mfg_store, d.mfg_defaults.variables);

  // Spot checks of what the file says, read through the driver's own code.
  auto lang = store_value(&std_store, u"PlatformLang", EFI_GLOBAL_VARIABLE_GUID);
  ASSERT_TRUE(lang);
  // These values are written out here rather than taken from the description, so an error shared
  // by the loader and the composer would still show. They must be updated when the JSON file
  // changes.
  EXPECT_EQ(*lang, (Value{'e', 'n', '-', 'U', 'S', 0}));
  // Timeout is a 16-bit little-endian number: {5, 0} is 5 in the standard defaults, and {0, 0} is
  // 0 in the manufacturing ones.
  EXPECT_EQ(*store_value(&std_store, u"Timeout", EFI_GLOBAL_VARIABLE_GUID), (Value{5, 0}));
  EXPECT_EQ(*store_value(&mfg_store, u"Timeout", EFI_GLOBAL_VARIABLE_GUID), (Value{0, 0}));
  auto setup = store_value(&std_store, u"Setup", nvhost::guid_parse("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"));
  ASSERT_TRUE(setup);
  // The size is that of the Setup value in the JSON file, and has to follow it.
  EXPECT_EQ(setup->size(), 3365u);
}

// Builds the same store in two ways, with the composer and with the test image builder, and
// expects identical bytes.
TEST(DefaultsDescription, ComposedStoreEqualsBuilderImageByteForByte) {
  const EFI_GUID g1 = nvt::kVendor, g2 = nvt::kVendor2;
  std::vector<DefaultVariable> vars = {
      {u"Alpha", g1, kNvBsRt, {1, 2, 3}},
      {u"Beta", g2, kNvBs, {4}},
      {u"\u0100wide", g1, kNvBsRt, {5, 6}},  // UCS-2 name
      {u"caf\u00e9", g2, kNvBs, {7}},         // 8-bit name above 0x7F
  };
  std::vector<uint8_t> image = nvhost::defaults_store_image(vars);

  // The builder gets the composer's size, because the GUID table sits at the end of the image and
  // moves with it.
  nvt::StoreImage expect(image.size());
  // The builder takes a runtime flag in place of an attribute mask. Bit 4 supplies it: 0x07 gives
  // true and 0x03 gives false.
  for (const DefaultVariable &v : vars)
    expect.head({.name = v.name, .guid = v.guid, .runtime = (v.attributes & 4) != 0, .data = v.value});
  EXPECT_EQ(image, expect.bytes());
  // The smallest image keeps the erased gap below the next GUID slot.
  EXPECT_EQ(image.size(), expect.end() + 16 * (2 + 1) + 10);

  // A larger size moves only the GUID table; a smaller one is refused.
  std::vector<uint8_t> big = nvhost::defaults_store_image(vars, image.size() + 100);
  // The records must be the same up to the end of the last one, whatever the image size.
  EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + expect.end()),
            std::vector<uint8_t>(image.begin(), image.begin() + expect.end()));
  // The last 32 bytes are the two GUIDs of 16 bytes each, now 100 bytes further on.
  EXPECT_EQ(std::vector<uint8_t>(big.end() - 32, big.end()), std::vector<uint8_t>(image.end() - 32, image.end()));
  // One byte less is refused, which shows that the default size really is the smallest.
  EXPECT_THROW(nvhost::defaults_store_image(vars, image.size() - 1), std::runtime_error);
}

// One variable for each way of writing a value. The entries also vary the spelling of GUIDs and
// attributes: with or without braces, by name, as a number, and with short or long flag names.
TEST(DefaultsDescription, ValueForms) {
  DefaultsDescription d = nvhost::defaults_parse_json(R"({"StdDefaults": {"variables": [
    {"name": "H", "guid": "11111111-2222-3333-4444-555555555555", "attributes": "NV|BS", "value": {"hex": "01 ab\nFF"}},
    {"name": "T", "guid": "{11111111-2222-3333-4444-555555555555}", "attributes": 7, "value": {"text": "en"}},
    {"name": "U", "guid": "EFI_GLOBAL_VARIABLE", "attributes": "NV|BS|RT", "value": {"ucs2": "A\u0100"}},
    {"name": "W", "guid": "EFI_GLOBAL_VARIABLE", "attributes": "NON_VOLATILE|BOOTSERVICE_ACCESS", "value": {"u32": 258}},
    {"name": "S", "guid": "EFI_GLOBAL_VARIABLE", "attributes": "NV|BS", "value": {"size": 6, "fill": "aa", "at": {"0x1": "0102", "5": "03"}}}
  ]}})");
  ASSERT_TRUE(d.std_defaults.present);
  // A holder missing from the description is not an error, only marked as not present.
  EXPECT_FALSE(d.mfg_defaults.present);
  const auto &v = d.std_defaults.variables;
  ASSERT_EQ(v.size(), 5u);
  // Blanks and line breaks between hex digits are skipped, and upper and lower case both count.
  EXPECT_EQ(v[0].value, (Value{0x01, 0xAB, 0xFF}));
  EXPECT_EQ(v[0].attributes, kNvBs);
  EXPECT_EQ(v[1].value, (Value{'e', 'n', 0}));
  // Characters are stored as two little-endian bytes, so U+0100 becomes 00 01, and a two-byte
  // terminator follows.
  EXPECT_EQ(v[2].value, (Value{'A', 0, 0x00, 0x01, 0, 0}));
  // 258 is 0x00000102, stored with the lowest byte first.
  EXPECT_EQ(v[3].value, (Value{2, 1, 0, 0}));
  // Six bytes of AA are laid down first, then overwritten at the given offsets: 01 02 from offset
  // 1 and 03 at offset 5. Offsets may be hexadecimal or decimal.
  EXPECT_EQ(v[4].value, (Value{0xAA, 0x01, 0x02, 0xAA, 0xAA, 0x03}));
  EXPECT_TRUE(guid_equal(v[1].guid, v[0].guid));
}

TEST(DefaultsDescription, BadDescriptionsAreRefusedWithTheReason) {
  // Wraps the text as the variable list of StdDefaults. The text may contain several objects,
  // which the duplicate case uses.
  auto var = [](const std::string &body) {
    return R"({"StdDefaults": {"variables": [)" + body + "]}}";
  };
  // A valid beginning of a variable, so that what follows it is the only thing to refuse.
  const std::string ok_head = R"("name": "X", "guid": "EFI_GLOBAL_VARIABLE", )";
  struct Case {
    std::string json;
    // Only a part of the message is given, so the rest of its wording may change without breaking
    // the test.
    const char *reason;
  };
  // In the "at" case two bytes at offset 3 would end at 5, past a value of 4 bytes. The index in
  // the duplicate message counts from zero, so [1] is the second entry.
  const Case cases[] = {
      {"[1, 2]", "must be a JSON object"},
      {"{\"StdDefaults\": {\"variables\": [}", "description"},
      {R"({"Defaults": {}})", "unexpected key \"Defaults\""},
      {R"({"StdDefaults": {"vars": []}})", "unexpected key \"vars\""},
      {var("{" + ok_head + R"("attributes": "NV|BS|XX", "value": {"u8": 1}})"), "unknown attribute \"XX\""},
      {var("{" + ok_head + R"("attributes": "BS|RT", "value": {"u8": 1}})"), "NV|BS or NV|BS|RT"},
      {var("{" + ok_head + R"("attributes": "NV|BS|RT", "value": {"hex": "abc"}})"), "odd number of hex digits"},
      {var("{" + ok_head + R"("attributes": "NV|BS|RT", "value": {"hex": "zz"}})"), "not a hex digit"},
      {var("{" + ok_head + R"("attributes": "NV|BS|RT", "value": {"u8": 256}})"), "does not fit in u8"},
      {var("{" + ok_head + R"("attributes": "NV|BS|RT", "value": {"u8": 1, "u16": 2}})"), "exactly one of"},
      {var("{" + ok_head + R"("attributes": "NV|BS|RT", "value": {"text": "caf\u00e9"}})"), "printable ASCII"},
      {var("{" + ok_head + R"("attributes": "NV|BS|RT", "value": {"hex": ""}})"), "cannot be empty"},
      {var("{" + ok_head + R"("attributes": "NV|BS|RT", "value": {"size": 4, "at": {"3": "0102"}}})"),
       "pass the end of the value"},
      {var("{" + ok_head + R"("attributes": "NV|BS|RT", "value": {"size": 70000}})"), "at most 65535"},
      {var(R"({"name": "X", "guid": "1234", "attributes": "NV|BS", "value": {"u8": 1}})"), "bad GUID"},
      {var(R"({"name": "X", "attributes": "NV|BS", "value": {"u8": 1}})"), "missing \"guid\""},
      {var("{" + ok_head + R"("attributes": "NV|BS", "value": {"u8": 1}}, {)" + ok_head +
           R"("attributes": "NV|BS", "value": {"u8": 2}})"),
       "StdDefaults[1] (\"X\"): listed twice"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    try {
      nvhost::defaults_parse_json(c.json);
      // Reached only when the parser did not throw. The loop goes on, so one run reports every
      // description wrongly accepted.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(DefaultsDescription, RecordTooLargeForTheSizeFieldIsRefused) {
  // The value is 65520 bytes. With the 15 other bytes of the record (10 + 1 + 4) that makes 65535,
  // the smallest size refused.
  std::vector<DefaultVariable> vars = {{u"Big", nvt::kVendor, kNvBs, Value(65535 - 10 - 1 - 4 - 1 + 1, 0)}};
  EXPECT_THROW(nvhost::defaults_store_image(vars), std::runtime_error);
  vars[0].value.pop_back();  // exactly 65534 bytes of record
  EXPECT_NO_THROW(nvhost::defaults_store_image(vars));
}

// --- the firmware volume path ---

class FirmwareImageLookup : public ::testing::Test {
 protected:
  // The tests point g_nv at the table of a local BootServices object. Resetting before and after
  // keeps that pointer from reaching another test.
  void SetUp() override { nv_state_reset(); }
  void TearDown() override { nv_state_reset(); }
};

// Volumes are tried in the order they are installed. The first three cannot deliver a raw section,
// the fourth has the image, and the last must not be touched.
TEST_F(FirmwareImageLookup, ReadsTheRawSectionFromTheFirstVolumeThatHasIt) {
  DefaultsDescription d = nvhost::defaults_load_json_file(nvhost::firmware_defaults_json_path());
  std::vector<uint8_t> image = nvhost::defaults_firmware_image(d);

  nvhost::BootServices bs;
  nvhost::FirmwareVolume empty, failing, other_type, serving, later;
  empty.install(bs);  // no such file
  failing.add_section(nvhost::FIRMWARE_DEFAULTS_FILE_GUID, EFI_SECTION_RAW, {1, 2, 3});
  // Only one read fails. Trying this volume again would yield {1, 2, 3}, which the size check
  // below would catch.
  failing.fail_next_reads(1, EFI_DEVICE_ERROR);
  failing.install(bs);
  other_type.add_section(nvhost::FIRMWARE_DEFAULTS_FILE_GUID, 0x10, {9});  // a PE32 section only
  other_type.install(bs);
  // The volume gets the defaults from the same description as `image`, so the two can be compared
  // byte for byte.
  nvhost::firmware_volume_add_defaults(serving, d);
  serving.install(bs);
  later.add_section(nvhost::FIRMWARE_DEFAULTS_FILE_GUID, EFI_SECTION_RAW, {4});
  later.install(bs);
  g_nv.boot_services = bs.table();

  VOID *address = nullptr;
  UINTN size = 0;
  ASSERT_EQ(defaults_find_firmware_image(&address, &size), EFI_SUCCESS);
  // Has to hold before the comparison, which reads `size` bytes from both buffers.
  ASSERT_EQ(size, image.size());
  EXPECT_EQ(std::memcmp(address, image.data(), size), 0);
  // The search must stop at the first hit, although this volume has a raw section under the same
  // file GUID.
  EXPECT_EQ(later.read_calls(), 0u);
  // The image buffer is the caller's; the handle buffer was freed.
  EXPECT_EQ(bs.pool_outstanding(), 1u);
  // The caller returns the buffer through the boot services that allocated it, which brings the
  // count from 1 to 0.
  bs.table()->FreePool(address);
  EXPECT_EQ(bs.pool_outstanding(), 0u);
}

// Adds one piece at a time, first boot services, then a volume, then a file with another GUID, and
// expects the same status at every step.
TEST_F(FirmwareImageLookup, NotFoundWithoutVolumesFileOrBootServices) {
  VOID *address = nullptr;
  UINTN size = 0;
  EXPECT_EQ(defaults_find_firmware_image(&address, &size), EFI_NOT_FOUND);  // no boot services

  nvhost::BootServices bs;
  g_nv.boot_services = bs.table();
  EXPECT_EQ(defaults_find_firmware_image(&address, &size), EFI_NOT_FOUND);  // no volume

  nvhost::FirmwareVolume fv;
  fv.add_section(nvt::kVendor, EFI_SECTION_RAW, {1});
  fv.install(bs);
  EXPECT_EQ(defaults_find_firmware_image(&address, &size), EFI_NOT_FOUND);  // no such file
  // A failed search must also free the handle buffer it used.
  EXPECT_EQ(bs.pool_outstanding(), 0u);

  nvhost::firmware_volume_add_defaults(fv, nvhost::DefaultsDescription{});
  bs.fail_next_allocations(1);  // the handle buffer cannot be allocated
  // A failed allocation is reported as EFI_NOT_FOUND too, so callers cannot tell it from a missing
  // image.
  EXPECT_EQ(defaults_find_firmware_image(&address, &size), EFI_NOT_FOUND);
}
