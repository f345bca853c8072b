// `nvstore fields` and `--field` as processes: the tables the booted
// platform publishes, and setup options read and written by name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::ToolDir;

namespace {

// Setup is written below with this GUID and then read by name alone, so it must equal the one the
// tool itself uses for Setup.
const std::string kSetupGuid = "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
const std::string kMeGuid = "6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44";  // any GUID: the tool knows none for MeSetup

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

TEST(FieldsCommand, TablesAsPublished) {
  ToolDir d;
  Result r = d.run("fields --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json all = nlohmann::json::parse(r.out);
  ASSERT_EQ(all.size(), 5u);
  // Table name, number of fields and size in bytes. The order matters too: the position in this
  // list is the expected selector, so MeSetup, at index 2, has selector 2.
  const std::vector<std::tuple<std::string, size_t, uint64_t>> want = {
      {"Setup", 2445, 3364}, {"CpuSetup", 734, 962}, {"MeSetup", 53, 55}, {"SaSetup", 1279, 1434},
      {"PchSetup", 1748, 2063}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(all[i]["table"], std::get<0>(want[i]));
    EXPECT_EQ(all[i]["selector"], i);
    EXPECT_EQ(all[i]["fields"].size(), std::get<1>(want[i]));
    EXPECT_EQ(all[i]["size"], std::get<2>(want[i]));
  }

  r = d.run("fields MeSetup");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "MeSetup: selector 2, 53 fields, 55 bytes")) << r.out;
  // The column spacing is part of the expected text, and the newline pins the end of the name, so
  // a longer name with the same start would not match.
  EXPECT_TRUE(has(r.out, "      33     2  WatchDogTimerOs\n")) << r.out;

  r = d.run("fields setup PciExpressLengthAdjustment --json");  // table names in any case
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json row = nlohmann::json::parse(r.out);
  EXPECT_EQ(row["table"], "Setup");
  EXPECT_EQ(row["offset"], 3185);
  EXPECT_EQ(row["size"], 1);
  // An array element is addressed as a field of its own. Offset 961 plus size 1 is 962, the size
  // of CpuSetup above, so this is the last byte of the table.
  r = d.run("fields CpuSetup Reserved6[43]");
  EXPECT_EQ(r.out, "CpuSetup.Reserved6[43]  offset 961  size 1\n");
}

TEST(FieldsCommand, UnknownTablesAndNamesAreRefused) {
  ToolDir d;
  Result r = d.run("fields OemSetup");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "no field table 'OemSetup'")) << r.err;
  r = d.run("fields Setup Numlok");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "no field 'Numlok' in the Setup table")) << r.err;
}

// The board's factory defaults: a Setup of 3365 bytes, Numlock on.
TEST(FieldOption, DefaultsReadByName) {
  // No init is run first: get has to work in a directory that holds no image yet.
  ToolDir d;
  Result r = d.run("get Setup --field Numlock");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Setup.Numlock = 0x01 (1)  offset 0, 1 byte\n");
  r = d.run("get SaSetup --field SaSetupRevision");  // SaSetup has its own GUID
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SaSetup.SaSetupRevision = 0x01 (1)  offset 0, 1 byte\n");
}

// A setup option read and written by name; everything else in the variable,
// its size and its attributes stay as they were, also for a Setup one byte
// longer than the structure.
TEST(FieldOption, ReadAndWriteByName) {
  // 3364 is the size of the Setup table, and 3365 is one byte more, as in the factory defaults.
  for (size_t stored : {size_t(3364), size_t(3365)}) {
    SCOPED_TRACE(stored);
    ToolDir d;
    // Every byte starts as 0x5A, so a write that lands in the wrong place shows up in the full
    // comparison at the end.
    std::vector<uint8_t> setup(stored, 0x5A);
    d.write("setup.bin", setup);
    ASSERT_EQ(d.run("set Setup --guid " + kSetupGuid + " --attrs NV,BS,RT --file setup.bin").exit_code, 0);

    Result r = d.run("get Setup --field PciExpressLengthAdjustment");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Setup.PciExpressLengthAdjustment = 0x5a (90)  offset 3185, 1 byte\n");

    // Neither --guid nor --attrs is given, so the write has to find the stored variable by its
    // name and keep the attributes it has.
    ASSERT_EQ(d.run("set Setup --field PciExpressLengthAdjustment --u8 0").exit_code, 0);
    r = d.run("set Setup --field TzCpuCriticalTripPoint --u16 0x0e74");  // a 2-byte option
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = d.run("get Setup --field TzCpuCriticalTripPoint --json");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["value"], 0x0e74);
    EXPECT_EQ(j["data"], "740e");
    // The offset is taken from the tool's answer and used below to place the two expected bytes,
    // so the test does not fix where this option lies.
    uint64_t trip = j["offset"];

    r = d.run("get Setup-" + kSetupGuid + " --json");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["size"], stored);
    EXPECT_EQ(j["attributes"], nlohmann::json::array({"NV", "BS", "RT"}));
    // The expected contents are the original bytes with three changed: one for the 8-bit option
    // and two for the 16-bit one, low byte first, so 0x0e74 becomes 74 0e. Comparing the whole
    // variable also catches a lost 3365th byte.
    std::vector<uint8_t> want = setup;
    want[3185] = 0;
    want[trip] = 0x74;
    want[trip + 1] = 0x0e;
    std::string hex;
    for (uint8_t b : want) {
      // Two digits and the terminating zero.
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", b);
      hex += buf;
    }
    EXPECT_EQ(j["data"], hex);
  }
}

// The stored variable is deliberately shorter than its table. Revision, at offset 1, lies inside
// the two bytes, while Amt lies beyond them, so one variable serves both for refused writes and
// for a read that works.
TEST(FieldOption, BadRequestsChangeNothing) {
  ToolDir d;
  ASSERT_EQ(d.run("set MeSetup --guid " + kMeGuid + " --attrs NV,BS --hex 0102").exit_code, 0);  // 2 of 55 bytes
  // The message is a part of the expected error output. Status 2 marks a request the tool turns
  // down itself, and 1 an error status from the variable store, here EFI_NOT_FOUND.
  struct Case {
    std::string args, message;
    int exit_code;
  };
  // The first two cases also fix the order of the checks: Amt is outside the stored bytes in both,
  // but a value of the wrong width is reported before the short variable.
  const std::vector<Case> cases = {
      {"set MeSetup --guid " + kMeGuid + " --field Amt --u16 1", "field Amt is 1 byte; the value given is 2", 2},
      {"set MeSetup --guid " + kMeGuid + " --field Amt --u8 1", "MeSetup holds 2 bytes; field Amt", 2},
      {"set MeSetup --guid " + kMeGuid + " --field Amtt --u8 1", "no field 'Amtt' in the MeSetup table", 2},
      {"set MeSetup --field Revision --u8 1", "MeSetup has no GUID the tool knows", 2},
      {"set Boot0000 --field Revision --u8 1", "--field works on the setup variables", 2},
      {"set MeSetup --guid " + kMeGuid + " --u8 1", "set needs --attrs", 2},  // only --field may leave them out
      {"set PchSetup --guid " + kMeGuid + " --field Revision --u8 1", "set: EFI_NOT_FOUND", 1},  // reads first
  };
  // The cases share one image and run one after another, so the reads after the loop cover them
  // together.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    Result r = d.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
  }
  Result r = d.run("get MeSetup --guid " + kMeGuid + " --hex");
  EXPECT_EQ(r.out, "0102\n");
  // A field that lies inside a short variable can still be read.
  r = d.run("get MeSetup --guid " + kMeGuid + " --field Revision");
  EXPECT_EQ(r.out, "MeSetup.Revision = 0x02 (2)  offset 1, 1 byte\n");
  // The refused write to PchSetup must not have created the variable, so reading it fails as well.
  EXPECT_EQ(d.run("get PchSetup --guid " + kMeGuid + " --hex").exit_code, 1);
}

}  // namespace
