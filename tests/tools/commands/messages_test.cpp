// Refusals say why: a truncated image, a value too large for the store, a
// file too large for any value, a name or attributes the firmware's rules
// refuse; names with control characters are escaped in the text outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::ToolDir;

namespace {

const std::string kGuid = "6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44";

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

TEST(ToolMessages, ARefusalSaysWhy) {
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  ASSERT_EQ(d.run("list").exit_code, 0);
  std::vector<uint8_t> img = d.read("nvstore.img");
  d.write("cut.img", std::vector<uint8_t>(img.begin(), img.begin() + 200000));
  d.write("cut2.img", std::vector<uint8_t>(img.begin(), img.begin() + 196608));
  d.write("big.bin", std::vector<uint8_t>(70000, 0x5a));
  std::ofstream(d.file("huge.bin")).close();
  std::filesystem::resize_file(d.file("huge.bin"), uint64_t(6) << 30);  // sparse
  d.write("huge.var", {7, 0, 0, 0});
  std::filesystem::resize_file(d.file("huge.var"), uint64_t(6) << 30);
  struct Case {
    std::string args;
    int exit_code;
    std::vector<std::string> says;
  } cases[] = {
      {"--image cut.img list", 2, {"truncated: the header describes 262144 bytes, the file has 200000"}},
      {"--image cut.img check", 2, {"truncated: the header describes 262144 bytes, the file has 200000"}},
      {"--image cut2.img list", 2, {"truncated: the header describes 262144 bytes, the file has 196608"}},
      {"set Big --guid " + kGuid + " --attrs NV,BS --file big.bin", 1,
       {"EFI_OUT_OF_RESOURCES", "70000 bytes", "the largest that fits is"}},
      {"set Big --guid " + kGuid + " --attrs NV,BS --file huge.bin", 2, {"huge.bin", "larger than any value"}},
      {"set Big --guid " + kGuid + " --efivarfs huge.var", 2, {"huge.var", "larger than any value"}},
      {"set NotAGlobal --attrs NV,BS,RT --u8 1", 1,
       {"EFI_INVALID_PARAMETER", "NotAGlobal is not a name defined for EFI_GLOBAL_VARIABLE", "--guid"}},
      {"set Timeout --attrs NV,BS --u16 1", 1, {"Timeout under EFI_GLOBAL_VARIABLE takes the attributes NV,BS,RT"}},
      {"set db --guid d719b2cb-3d3a-4596-a3bc-dad00e67656f --attrs NV,BS,RT --u8 1", 1,
       {"db under d719b2cb-3d3a-4596-a3bc-dad00e67656f takes the attributes NV,BS,RT,AT"}},
      {"set RtOnly --guid " + kGuid + " --attrs RT --u8 1", 1, {"RT needs BS"}},
      {"--runtime set Vol --guid " + kGuid + " --attrs BS,RT --u8 1", 1,
       {"after the exit of boot services only non-volatile (NV) variables can be written"}},
      {"--runtime set NoRt --guid " + kGuid + " --attrs NV,BS --u8 1", 1,
       {"after the exit of boot services only variables with RT can be written"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    Result r = d.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    for (const std::string &s : c.says) EXPECT_TRUE(has(r.err + r.out, s)) << s << "\n" << r.out << r.err;
    EXPECT_FALSE(has(r.err, "bad_alloc")) << r.err;
  }
  // An existing variable is written with the attributes it has.
  ASSERT_EQ(d.run("set Held --guid " + kGuid + " --attrs NV,BS,RT --u8 1").exit_code, 0);
  Result r = d.run("set Held --guid " + kGuid + " --attrs NV,BS --u8 2");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "Held-" + kGuid + " has the attributes NV,BS,RT")) << r.err;
}

TEST(ToolMessages, ControlCharactersInNamesAreEscapedInList) {
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  ASSERT_EQ(d.run(std::string("set 'Ctl\x01x\x7f' --guid ") + kGuid + " --attrs NV,BS --u8 1").exit_code, 0);
  for (const char *cmd : {"list", "dump", "list --decode"}) {
    SCOPED_TRACE(cmd);
    Result r = d.run(cmd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Ctl\\x01x\\x7f")) << r.out;
    EXPECT_FALSE(has(r.out, "\x01")) << r.out;
  }
}
