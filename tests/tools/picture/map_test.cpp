// map as a process: the picture of a store with every kind of record, its
// tooltips, links and summary, checked in the SVG text and in a screenshot
// that headless Chromium takes of the page.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/flash_fixture.h"
#include "support/image_builder.h"
#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::ToolDir;
using nvtool_test::shell_quote;

namespace {

constexpr size_t kStore = 16 * 1024;

// One copy with a region header, a live head, a chain of two updates, a
// deleted head, a record whose checksum fails, a torn record, free space and
// a GUID table of two entries; the second copy is erased.
std::vector<uint8_t> every_kind() {
  uint32_t header = nvtest::region_header_bytes() + 24;
  nvt::StoreImage img(kStore, header);
  std::vector<uint8_t> region = nvtest::make_region(kStore);
  img.poke(0, std::span<const uint8_t>(region.data(), header));
  std::vector<uint8_t> data(300, 0x11);
  img.head({.name = u"Solo", .guid = nvt::kVendor, .runtime = true, .data = data});
  size_t chain = img.head({.name = u"Chain", .guid = nvt::kVendor2, .data = data});
  size_t u1 = img.update(chain, {.data = data});
  img.update(u1, {.data = data});
  img.head({.name = u"Gone", .guid = nvt::kVendor, .data = data, .deleted = true});
  size_t bad = img.head({.name = u"Summed", .guid = nvt::kVendor, .data = data,
                         .ext = nvt::Ext{.body = {0, 0}, .checksum = true}});
  img.poke(bad + 20, std::vector<uint8_t>{0x00});  // a data byte loses bits: the checksum fails
  img.torn(300);
  std::vector<uint8_t> out = img.bytes();
  out.resize(2 * kStore, 0xFF);
  return out;
}

size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = 0; (at = hay.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

// Legend label -> colour, as the picture states them.
std::map<std::string, std::string> legend(const std::string &svg) {
  std::map<std::string, std::string> out;
  size_t from = svg.find("<g class=\"legend\">"), to = svg.find("</g>", from);
  std::string part = svg.substr(from, to - from);
  std::regex swatch("fill=\"(#[0-9a-f]{6})\"/><text[^>]*>([^<]+)</text>");
  for (std::sregex_iterator it(part.begin(), part.end(), swatch), end; it != end; ++it) out[(*it)[2]] = (*it)[1];
  return out;
}

struct Png {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes with libpng; empty on failure.
Png read_png(const std::string &path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Png p;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return p;
  image.format = PNG_FORMAT_RGBA;
  p.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) return {};
  p.width = image.width;
  p.height = image.height;
  return p;
}

size_t pixels_of(const Png &p, const std::string &colour) {
  unsigned v = unsigned(std::stoul(colour.substr(1), nullptr, 16));
  uint8_t r = uint8_t(v >> 16), g = uint8_t(v >> 8), b = uint8_t(v);
  size_t n = 0;
  for (size_t i = 0; i + 3 < p.rgba.size(); i += 4)
    if (p.rgba[i] == r && p.rgba[i + 1] == g && p.rgba[i + 2] == b) ++n;
  return n;
}

}  // namespace

TEST(ToolMap, EveryKindOfRecordWithTooltipsLinksAndSummary) {
  ToolDir d;
  std::vector<uint8_t> image = every_kind();
  d.write("k.img", image);
  Result r = d.run("--image k.img map --svg k.svg");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<uint8_t> bytes = d.read("k.svg");
  std::string svg(bytes.begin(), bytes.end());
  EXPECT_EQ(d.read("k.img"), image) << "map changed the image";

  for (const char *kind : {"header", "live", "update", "superseded", "deleted", "torn", "invalid", "free", "guid"})
    EXPECT_NE(svg.find(std::string("<g class=\"") + kind + "\">"), std::string::npos) << kind;
  EXPECT_EQ(count(svg, "<g class=\"live\">"), 2u);     // Solo and Chain
  EXPECT_EQ(count(svg, "<g class=\"update\">"), 1u);   // the chain's tail
  EXPECT_EQ(count(svg, "<g class=\"superseded\">"), 1u);
  EXPECT_EQ(count(svg, "<g class=\"guid\">"), 2u);
  EXPECT_EQ(count(svg, "<path class=\"chain\""), 2u);  // head to update, update to update
  EXPECT_EQ(count(svg, "<g"), count(svg, "</g>"));

  // Tooltips: name, GUID, attributes, sizes.
  EXPECT_NE(svg.find("<title>Solo\nGUID 11111111-2222-3333-4444-555555555555 (table entry 0)\nlive head at 0x60"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("data 300 bytes\nflags 0x83, attributes NV,BS,RT"), std::string::npos);
  EXPECT_NE(svg.find("<title>Chain\nGUID a0a0a0a0-b1b1-c2c2-d3d3-e4e4e4e4e4e4"), std::string::npos);
  EXPECT_NE(svg.find("checksum failed"), std::string::npos);

  // The summary agrees with the record sizes that dump reports.
  nlohmann::json dump = nlohmann::json::parse(d.run("--image k.img dump --json").out);
  uint64_t live = 0, reclaimable = 0;
  std::vector<nlohmann::json> recs = dump["copies"][0]["records"];
  for (size_t i = 0; i < recs.size(); ++i) {
    std::string k = recs[i]["kind"];
    bool current = k == "live" || (k == "update" && (i + 1 == recs.size() || recs[i + 1]["kind"] != "update") &&
                                   recs[i]["next"].is_null());
    (current ? live : reclaimable) += recs[i]["size"].get<uint64_t>();
  }
  EXPECT_NE(svg.find("live " + std::to_string(live) + " bytes, reclaimable " + std::to_string(reclaimable) +
                     " bytes, free " + std::to_string(dump["copies"][0]["free_space"].get<uint64_t>()) + " bytes"),
            std::string::npos)
      << svg;

  // Self-contained: no script, no link, no resource by URL.
  for (const char *ref : {"<script", "href", "src=", "url(", "@import", "<image", "<link"})
    EXPECT_EQ(svg.find(ref), std::string::npos) << ref;
  EXPECT_EQ(count(svg, "http"), 1u);  // the SVG namespace name only

  // The page, on standard output or in a file that is never overwritten unasked.
  r = d.run("--image k.img map");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(r.out.find("<svg"), std::string::npos);
  r = d.run("--image k.img map --svg k.svg");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--force"), std::string::npos);
  EXPECT_EQ(d.run("--image k.img map --svg k.svg --force").exit_code, 0);
}

// Images with nothing, or nothing usable, are drawn too.
TEST(ToolMap, ErasedAndUnusableImages) {
  struct Case {
    const char *what;
    std::vector<uint8_t> image;
    const char *expect;
  };
  std::vector<uint8_t> junk(2 * kStore);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 131 + 7);
  const Case cases[] = {
      {"erased", std::vector<uint8_t>(2 * kStore, 0xFF), "erased copy"},
      {"random bytes", junk, "no readable region header"},
  };
  ToolDir d;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    d.write("c.img", c.image);
    Result r = d.run("--image c.img map --svg -");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.expect), std::string::npos);
    EXPECT_EQ(d.read("c.img"), c.image);
  }
  EXPECT_EQ(d.run("--image none.img map").exit_code, 2);
}

// Names that are not text (a control character, a lone surrogate) are shown
// escaped, so that the SVG stays well-formed XML.
TEST(ToolMap, NamesThatAreNotTextAreEscaped) {
  uint32_t header = nvtest::region_header_bytes() + 24;
  nvt::StoreImage img(kStore, header);
  std::vector<uint8_t> region = nvtest::make_region(kStore);
  img.poke(0, std::span<const uint8_t>(region.data(), header));
  img.head({.name = u"Bell\x07<&>", .data = {1}});
  img.head({.name = std::u16string(u"Half") + char16_t(0xD800), .data = {2}});
  std::vector<uint8_t> image = img.bytes();
  image.resize(2 * kStore, 0xFF);
  ToolDir d;
  d.write("n.img", image);
  Result r = d.run("--image n.img map --svg -");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("<title>Bell\\x07&lt;&amp;&gt;\n"), std::string::npos);
  // The tool's escape for a name that is not valid UCS-2 (docs/cli.md).
  EXPECT_NE(r.out.find("<title>Half\\uD800"), std::string::npos);
  for (char c : r.out) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') << int(c);
}

TEST(ToolMap, ScreenshotInHeadlessChromiumShowsEveryColourOfTheLegend) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "chromium is not installed (Debian package chromium; scripts/bootstrap.sh installs it)";
  ToolDir d;
  d.write("k.img", every_kind());
  ASSERT_EQ(d.run("--image k.img map --html k.html").exit_code, 0);
  ASSERT_EQ(d.run("--image k.img map --svg k.svg").exit_code, 0);
  std::vector<uint8_t> bytes = d.read("k.svg");
  std::map<std::string, std::string> colours = legend(std::string(bytes.begin(), bytes.end()));
  const std::map<std::string, std::string> expected_labels = {
      {"region header", "header"},     {"live head", "live"}, {"update in a chain (current data)", "update"},
      {"superseded update", "superseded"}, {"deleted", "deleted"}, {"torn (interrupted write)", "torn"},
      {"invalid", "invalid"},          {"free space", "free"}, {"GUID table", "guid"}};
  for (const auto &[label, kind] : expected_labels) EXPECT_TRUE(colours.count(label)) << label;
  ASSERT_EQ(colours.size(), expected_labels.size());

  std::filesystem::create_directory(d.file("profile"));
  std::string png = d.file("shot.png");
  std::string cmd = "timeout 120 chromium --headless --disable-gpu --disable-quic --no-first-run "
                    "--disable-background-networking --disable-component-update --disable-sync "
                    "--force-color-profile=srgb --hide-scrollbars --window-size=1100,900 "
                    "--user-data-dir=" + shell_quote(d.file("profile")) + (geteuid() == 0 ? " --no-sandbox" : "") +
                    " --screenshot=" + shell_quote(png) + " " + shell_quote("file://" + d.file("k.html")) +
                    " >" + shell_quote(d.file("chromium.log")) + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Png shot = read_png(png);
  ASSERT_EQ(shot.width, 1100u);
  ASSERT_GT(shot.height, 0u);

  // Each colour shows in its legend swatch (12 x 12) and, for every kind the
  // store holds, in the drawing as well: at 2 bytes a pixel and 24 pixels a
  // row, a 300-byte record covers about 3600 pixels and the two GUID table
  // entries about 380.
  for (const auto &[label, colour] : colours) {
    SCOPED_TRACE(label + " " + colour);
    size_t n = pixels_of(shot, colour);
    EXPECT_GE(n, 12u * 12u / 2);
    EXPECT_GT(n, 12u * 12u + 200u);
  }
}
