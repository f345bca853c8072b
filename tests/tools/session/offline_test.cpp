// init, dump and check as processes: geometry rules, refusal of bad images,
// the layout they report, and that they never change the file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "flash/flash.h"
#include "support/flash_fixture.h"
#include "support/image_builder.h"
#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::ToolDir;

namespace {

constexpr size_t kStore = 64 * 1024;

// A store copy with the region header in front of the record area.
nvt::StoreImage region_copy(uint8_t state = 0xF0) {
  uint32_t header = nvtest::region_header_bytes() + 24;
  nvt::StoreImage img(kStore, header);
  std::vector<uint8_t> region = nvtest::make_region(kStore, {.state = state});
  img.poke(0, std::span<const uint8_t>(region.data(), header));
  return img;
}

std::vector<uint8_t> two_copies(const nvt::StoreImage &a, const std::vector<uint8_t> &b) {
  std::vector<uint8_t> out = a.bytes();
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<uint8_t> erased(size_t n) { return std::vector<uint8_t>(n, 0xFF); }

// Three variables over two GUIDs, one of them updated, one deleted.
nvt::StoreImage clean_store() {
  nvt::StoreImage img = region_copy();
  size_t a = img.head({.name = u"Alpha", .guid = nvt::kVendor, .data = {1, 2, 3}});
  img.update(a, {.data = {4, 5, 6, 7}});
  img.head({.name = u"Beta", .guid = nvt::kVendor, .data = {9}, .deleted = true});
  img.head({.name = u"Gamma", .guid = nvt::kVendor2, .data = {0xAA, 0xBB}});
  return img;
}

}  // namespace

TEST(ToolInit, WritesErasedImagesAndRefusesToOverwrite) {
  ToolDir d;
  Result r = d.run("init");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(d.read("nvstore.img"), erased(2 * 128 * 1024));

  d.write("keep.img", {1, 2, 3});
  r = d.run("--image keep.img init");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  EXPECT_EQ(d.read("keep.img"), (std::vector<uint8_t>{1, 2, 3}));

  r = d.run("--image keep.img --copies 1 init --size 64K --force");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(d.read("keep.img"), erased(64 * 1024));

  for (const char *bad : {"--size 5000", "--size 4K", "--size 32M", "--size lots"}) {
    r = d.run(std::string("--image new.img init ") + bad);
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_FALSE(std::filesystem::exists(d.file("new.img"))) << bad;
  }
}

TEST(ToolImage, RefusesSizesThatDoNotDivideWithoutTouchingTheFile) {
  ToolDir d;
  std::vector<uint8_t> odd = erased(100000);
  odd[7] = 0x12;
  d.write("odd.img", odd);
  d.write("three.img", erased(132 * 1024));
  struct Case {
    const char *image;
    const char *args;
  } cases[] = {
      {"odd.img", "dump"},
      {"odd.img", "check"},
      {"odd.img", "list"},
      {"odd.img", "set X --attrs NV,BS --u8 1"},
      {"three.img", "dump"},  // two copies of 66K: not whole flash blocks
      {"three.img", "--copies 2 get X"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> before = d.read(c.image);
    Result r = d.run(std::string("--image ") + c.image + " " + c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.image), std::string::npos) << r.err;
    EXPECT_EQ(d.read(c.image), before) << c.args;
  }
  Result r = d.run("--image missing.img dump");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_FALSE(std::filesystem::exists(d.file("missing.img")));
}

TEST(ToolDump, JsonShapeOfRecordsCopiesAndGuidTable) {
  ToolDir d;
  d.write("s.img", two_copies(clean_store(), erased(kStore)));
  Result r = d.run("--image s.img dump --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["store_size"], kStore);
  EXPECT_EQ(j["active_copy"], 0);
  ASSERT_EQ(j["copies"].size(), 2u);
  const auto &c0 = j["copies"][0];
  EXPECT_EQ(c0["state_byte"], 0xF0);
  EXPECT_EQ(c0["state"], "in use");
  EXPECT_TRUE(c0["usable"]);
  EXPECT_TRUE(c0["active"]);
  EXPECT_EQ(c0["header_size"], nvtest::region_header_bytes() + 24);
  std::vector<std::string> kinds, names;
  for (const auto &rec : c0["records"]) {
    kinds.push_back(rec["kind"]);
    names.push_back(rec["name"].is_null() ? "" : rec["name"].get<std::string>());
    for (const char *key : {"offset", "size", "flags", "kind", "name", "guid", "guid_index", "next", "data_size"})
      EXPECT_TRUE(rec.contains(key)) << key;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"live", "update", "deleted", "live"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "", "Beta", "Gamma"}));
  const auto &alpha = c0["records"][0];
  EXPECT_EQ(alpha["guid"], "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(alpha["guid_index"], 0);
  EXPECT_EQ(alpha["data_size"], 3);
  EXPECT_EQ(alpha["next"], alpha["size"]);  // the update follows right after it
  EXPECT_EQ(c0["records"][1]["data_size"], 4);
  ASSERT_EQ(c0["guid_table"].size(), 2u);
  EXPECT_EQ(c0["guid_table"][1]["guid"], "a0a0a0a0-b1b1-c2c2-d3d3-e4e4e4e4e4e4");
  EXPECT_TRUE(c0["guid_table"][1]["used"]);
  EXPECT_EQ(c0["free_pointer"].get<uint64_t>(), clean_store().end());
  EXPECT_EQ(c0["free_space"].get<uint64_t>(), kStore - 32 - clean_store().end());
  EXPECT_EQ(j["copies"][1]["state"], "erased");
  EXPECT_FALSE(j["copies"][1]["usable"]);

  r = d.run("--image s.img dump");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char *s : {"in use", "Alpha", "Gamma", "deleted", "update", "a0a0a0a0-b1b1-c2c2-d3d3-e4e4e4e4e4e4"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s;
}

TEST(ToolCheck, ReportsEachKindOfDamageAndNeverChangesTheFile) {
  struct Case {
    const char *what;
    std::vector<uint8_t> image;
    const char *expect;  // nullptr: clean
  };
  std::vector<Case> cases;
  cases.push_back({"clean", two_copies(clean_store(), erased(kStore)), nullptr});
  cases.push_back({"erased image", erased(2 * kStore), nullptr});
  {
    nvt::StoreImage img = clean_store();
    img.torn(40);
    cases.push_back({"torn record", two_copies(img, erased(kStore)), "is torn"});
  }
  {
    nvt::StoreImage img = region_copy();
    size_t h = img.head({.name = u"Chain", .data = {1}});
    size_t t = img.torn(30);
    img.set_next(h, uint32_t(t - h));
    cases.push_back({"broken chain", two_copies(img, erased(kStore)), "chain broken"});
  }
  {
    nvt::StoreImage img = region_copy();
    size_t h = img.head({.name = u"Summed", .data = {1, 2, 3}, .ext = nvt::Ext{.body = {0, 0}, .checksum = true}});
    img.poke(h + 18, std::vector<uint8_t>{0x00});  // the first data byte loses a bit
    img.head({.name = u"After", .data = {5}});
    cases.push_back({"checksum", two_copies(img, erased(kStore)), "checksum failed"});
  }
  cases.push_back({"interrupted rewrite", two_copies(clean_store(), nvtest::make_region(kStore, {.state = 0xFC})),
                   "rewrite into it was interrupted"});
  {
    nvt::StoreImage img = clean_store();
    img.set_guid_entry(2, nvt::guid_n(7));
    cases.push_back({"entry past the count", two_copies(img, erased(kStore)), "programmed past the GUID count"});
  }
  {
    nvt::StoreImage img = region_copy();
    img.head({.name = u"NoEntry", .guid_index = 3, .data = {1}});
    cases.push_back({"index without entry", two_copies(img, erased(kStore)), "has no table entry"});
  }
  {
    nvt::StoreImage img = region_copy();
    img.set_guid_entry(0, nvt::kVendor);
    img.head({.name = u"Second", .guid_index = 1, .data = {1}});
    img.set_guid_entry(1, nvt::kVendor2);
    cases.push_back({"unused entry", two_copies(img, erased(kStore)), "used by no record"});
  }
  {
    nvt::StoreImage img = clean_store();
    img.poke(img.end() + 500, std::vector<uint8_t>{0x00});
    cases.push_back({"dirty free space", two_copies(img, erased(kStore)), "free space is not erased"});
  }
  cases.push_back({"no usable copy", two_copies(region_copy(0xFC), nvtest::make_region(kStore, {.state = 0xFF})),
                   "no usable copy"});
  {
    // A link cut short by a power loss: it leads into the free space.
    nvt::StoreImage img = clean_store();
    size_t h = img.head({.name = u"Ctr", .data = {1}});
    img.set_next(h, 0x2000);
    cases.push_back({"link into free space", two_copies(img, erased(kStore)), "link cut short"});
  }
  {
    // Such a link, later joined by another variable's update record.
    nvt::StoreImage img = clean_store();
    size_t ctr = img.head({.name = u"Ctr", .data = {1}});
    size_t vic = img.head({.name = u"Vic", .data = {2}});
    size_t u = img.update(vic, {.data = {3}});
    img.link(ctr, u);
    cases.push_back({"two chains joined", two_copies(img, erased(kStore)), "reaches too"});
  }
  {
    // A link the driver ended (next 0): the chain ends at the record.
    nvt::StoreImage img = clean_store();
    size_t h = img.head({.name = u"Ctr", .data = {1}});
    img.update(h, {.data = {2}}, false);
    img.set_next(h, 0);
    cases.push_back({"ended link", two_copies(img, erased(kStore)), nullptr});
  }

  // The region header the driver writes on an erased copy: its four fields
  // and the state byte, every other byte left erased.
  auto driver_header = [](nvt::StoreImage img) {
    std::vector<uint8_t> h(nvtest::region_header_bytes() + 24, 0xFF);
    region_header_prepare(h.data(), kStore);
    img.poke(0, h);
    return img;
  };
  cases.push_back(
      {"header as the driver writes it", two_copies(driver_header(clean_store()), erased(kStore)), nullptr});
  // One bit of a field the driver does not read, in either form of header,
  // and of the FFS file header fields.
  struct HeaderBit {
    const char *what;
    bool driver_form;
    size_t offset;
    uint8_t bit;
    const char *expect;
  };
  for (const HeaderBit &b : std::initializer_list<HeaderBit>{
           {"block map of a driver header", true, 56, 0x01, "field BlockMap (at 0x38)"},
           {"checksum of a driver header", true, 50, 0x80, "field Checksum (at 0x32)"},
           {"attributes of a full header", false, 44, 0x04, "checksum fails"},
           {"FFS name of a driver header", true, 72 + 3, 0x10, "FFS file header field Name (at 0x48)"},
           {"FFS name of a full header", false, 72 + 3, 0x10, "FFS file header field Name (at 0x48)"},
           {"FFS type", false, 72 + 18, 0x02, "FFS file header field Type (at 0x5a)"},
           {"FFS size", true, 72 + 21, 0x01, "FFS file header field Size (at 0x5c)"},
           {"FFS integrity check of a driver header", true, 72 + 16, 0x40, "field IntegrityCheck.Header (at 0x58)"},
           {"state byte 0xf1", false, 72 + 23, 0x01, "state byte 0xf1 of the copy in use"},
           {"state byte 0xf8", false, 72 + 23, 0x08, "state byte 0xf8 (fresh)"},
       }) {
    nvt::StoreImage img = b.driver_form ? driver_header(clean_store()) : clean_store();
    uint8_t v = uint8_t(img.bytes()[b.offset] ^ b.bit);
    img.poke(b.offset, std::vector<uint8_t>{v});
    cases.push_back({b.what, two_copies(img, erased(kStore)), b.expect});
  }
  {
    // The copy in use reads deleted; the superseded copy beside it carries
    // the superseded mark, so the boot loads the damaged one.
    nvt::StoreImage img = clean_store();
    img.poke(72 + 23, std::vector<uint8_t>{0xE0});
    nvt::StoreImage old = clean_store();
    old.poke(72 + 17, std::vector<uint8_t>{0x00});
    old.poke(72 + 23, std::vector<uint8_t>{0xE0});
    std::vector<uint8_t> both = img.bytes();
    both.insert(both.end(), old.bytes().begin(), old.bytes().end());
    cases.push_back({"copy in use reads deleted", both, "state byte 0xe0 (deleted) of the copy in use"});
  }
  {
    // Deleted records the driver wrote: their checksum, taken with the valid
    // flag restored, still holds; a bit lost after the delete breaks it.
    nvt::StoreImage img = region_copy();
    size_t h = img.head({.name = u"Gone", .data = {1, 2, 3}, .deleted = true, .written = true});
    img.head({.name = u"After", .data = {5}, .written = true});
    cases.push_back({"deleted, sound", two_copies(img, erased(kStore)), nullptr});
    img.poke(h + 32, std::vector<uint8_t>{uint8_t(img.bytes()[h + 32] ^ 0x08)});  // a data byte
    cases.push_back({"deleted, damaged", two_copies(img, erased(kStore)), "deleted record"});
  }
  {
    // A deleted record whose size lost a bit: stepped over by its checksum.
    nvt::StoreImage img = region_copy();
    size_t h = img.head({.name = u"Gone", .data = {1, 2, 3}, .deleted = true, .written = true});
    img.head({.name = u"After", .data = {5}, .written = true});
    img.poke(h + 4, std::vector<uint8_t>{uint8_t(img.bytes()[h + 4] ^ 0x04)});
    cases.push_back({"deleted, size damaged", two_copies(img, erased(kStore)), "size field damaged"});
  }
  {
    // A link into another variable's update record, which gives its own
    // record as the one it extends: the chain ends before it.
    nvt::StoreImage img = region_copy();
    size_t a = img.head({.name = u"A", .data = {1}, .written = true});
    size_t b = img.head({.name = u"B", .data = {2}, .written = true});
    size_t u = img.update(b, {.data = {3}, .written = true});
    img.set_next(a, uint32_t(u - a));
    cases.push_back({"link refused by the back link", two_copies(img, erased(kStore)), "back link"});
  }
  {
    // A deleted variable's chain leads where no update record starts.
    nvt::StoreImage img = region_copy();
    size_t h = img.head({.name = u"Gone", .data = {1}, .deleted = true, .written = true});
    img.head({.name = u"After", .data = {5}, .written = true});
    img.set_next(h, 3000);
    cases.push_back({"deleted chain broken", two_copies(img, erased(kStore)), "chain broken"});
  }
  {
    // The driver never clears the valid flag of an update record.
    nvt::StoreImage img = region_copy();
    size_t h = img.head({.name = u"Ctr", .data = {1}, .written = true});
    size_t u = img.update(h, {.data = {2}, .written = true});
    img.clear_valid(u);
    cases.push_back({"update without valid flag", two_copies(img, erased(kStore)), "valid flag cleared"});
  }

  ToolDir d;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    d.write("c.img", c.image);
    Result r = d.run("--image c.img check");
    if (c.expect == nullptr) {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_NE(r.out.find("clean"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    }
    EXPECT_EQ(d.run("--image c.img dump").exit_code, 0);
    EXPECT_EQ(d.run("--image c.img dump --json").exit_code, 0);
    EXPECT_EQ(d.read("c.img"), c.image) << "the file changed";
  }
}

// One copy, as a rewrite in place may leave it: marked before its erase, the
// copy still holds every record and the next boot loads it, so check calls
// it clean; a copy mid-rewrite is not usable.
TEST(ToolCheck, SingleCopyMarkedForRewriteIsTheStoreTheNextBootLoads) {
  auto store_with_state = [](uint8_t state) {
    nvt::StoreImage img = clean_store();
    std::vector<uint8_t> region = nvtest::make_region(kStore, {.state = state});
    uint32_t header = nvtest::region_header_bytes() + 24;
    img.poke(0, std::span<const uint8_t>(region.data(), header));
    return img.bytes();
  };
  struct Case {
    uint8_t state;
    const char *expect;  // nullptr: clean
  } cases[] = {{0xE0, nullptr}, {0x00, nullptr}, {0xFC, "no usable copy"}};
  ToolDir d;
  for (const Case &c : cases) {
    SCOPED_TRACE("state byte " + nvtest::hex(c.state));
    d.write("one.img", store_with_state(c.state));
    Result r = d.run("--image one.img --copies 1 check");
    if (c.expect == nullptr) {
      EXPECT_EQ(r.exit_code, 0) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    }
  }
}

// After a compaction the superseded copy is erased a sector per later write:
// dump, check and map name it as such (not as an unusable copy), and the map
// shows the copy in use first. The writes go through the firmware until the
// image is caught in that state.
TEST(ToolDump, ASupersededCopyBeingErasedAheadOfNeedIsNamedSo) {
  ToolDir d;
  ASSERT_EQ(d.run("init --size 64K").exit_code, 0);
  int value = 0;
  bool caught = false;
  for (int batch = 0; batch < 400 && !caught; ++batch) {
    std::string script;
    for (int i = 0; i < 4; ++i) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08x", ++value);
      script += "set Fill --guid 6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44 --attrs NV,BS --hex " + std::string(hex) +
                std::string(192, '0') + "\n";
    }
    ASSERT_EQ(d.run("run --no-echo -", script).exit_code, 0);
    nlohmann::json j = nlohmann::json::parse(d.run("dump --json").out);
    for (const auto &c : j["copies"]) caught |= !c["usable"].get<bool>() && c["state"] == "no header";
  }
  ASSERT_TRUE(caught) << "no write left the superseded copy part-erased";
  nlohmann::json j = nlohmann::json::parse(d.run("dump --json").out);
  int active = j["active_copy"].get<int>();
  const nlohmann::json &old = j["copies"][1 - active];
  ASSERT_TRUE(old.contains("being_erased")) << old;
  int done = old["being_erased"]["sectors_done"].get<int>(), total = old["being_erased"]["sectors"].get<int>();
  EXPECT_EQ(total, 16);
  EXPECT_GE(done, 1);
  EXPECT_LT(done, 16);
  std::string says = "superseded, being erased ahead of need: " + std::to_string(done) + " of 16 sectors done";
  Result dump = d.run("dump");
  EXPECT_TRUE(dump.out.find(says) != std::string::npos) << dump.out;
  EXPECT_TRUE(dump.out.find("not usable") == std::string::npos) << dump.out;
  Result check = d.run("check");
  EXPECT_EQ(check.exit_code, 0) << check.out;
  ASSERT_EQ(d.run("map --svg m.svg").exit_code, 0);
  std::vector<uint8_t> svg = d.read("m.svg");
  std::string text(svg.begin(), svg.end());
  size_t first = text.find("class=\"copy\">");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.compare(first + 13, 7, "copy " + std::to_string(active) + " "), 0) << text.substr(first, 80);
  EXPECT_TRUE(text.find(says) != std::string::npos);
}


// A record whose size field lost one bit is stepped over as the driver's
// walk steps over it (its checksum holds at the size with that bit back):
// check names that one record, and the records behind it are read as they
// stand, not reported as damage of their own.
TEST(ToolCheck, ARecordWhoseSizeLostABitHidesNothingBehindIt) {
  nvt::StoreImage img = region_copy();
  size_t hit = img.head({.name = u"Hit", .data = {1, 2, 3}, .written = true});
  img.head({.name = u"After", .data = {5}, .written = true});
  const uint8_t size_low = img.bytes()[hit + 4];
  img.poke(hit + 4, std::vector<uint8_t>{uint8_t(size_low ^ 0x04)});
  ToolDir d;
  d.write("c.img", two_copies(img, erased(kStore)));
  Result r = d.run("--image c.img check");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("c.img: 1 problem\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("size"), std::string::npos) << r.out;
  Result dump = d.run("--image c.img dump");
  EXPECT_NE(dump.out.find("live"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("After"), std::string::npos) << dump.out;
}
