// --flash-time: the device time and work of the simulated flash that a
// command's calls into the driver cost, printed on standard error after the
// command (after the whole script for run).
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::ToolDir;

namespace {

const std::string kGuid = "6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44";

struct FlashTime {
  double longest_ms = -1, total_ms = -1;
  long programmed = -1, erased = -1;
};

// The report line, which must be the last line on standard error.
bool parse_flash_time(const std::string &err, FlashTime *out) {
  static const std::regex line(
      R"((?:^|\n)flash time: longest call (\d+\.\d{3}) ms, total (\d+\.\d{3}) ms, programmed (\d+) bytes, erased (\d+) sectors\n$)");
  std::smatch m;
  if (!std::regex_search(err, m, line)) return false;
  out->longest_ms = std::stod(m[1]);
  out->total_ms = std::stod(m[2]);
  out->programmed = std::stol(m[3]);
  out->erased = std::stol(m[4]);
  return true;
}

}  // namespace

// Bytes from the record format: a new variable is a head record of 10
// header bytes, the full 16-byte GUID, the 8-bit name with its NUL, the data
// and the 4-byte checksummed extended header; an update is a 10-byte header,
// the data and the 7-byte extended header with its back link, plus the 3 link
// bytes of the old tail; a delete clears the valid flag (1 byte). Reads
// program nothing.
TEST(ToolFlashTime, ReportsWhatTheCommandsCallsCostAfterTheCommand) {
  ToolDir d;
  ASSERT_EQ(d.run("list").exit_code, 0);  // the first boot makes the store
  struct Case {
    const char *what;
    std::string args, input;
    long programmed;
    std::string out;  // what the command prints on standard output, before the report
  };
  const Case cases[] = {
      {"new variable", "--flash-time set Counter --guid " + kGuid + " --attrs NV,BS,RT --u32 1", "",
       10 + 16 + 8 + 4 + 4, ""},
      {"update", "set Counter --guid " + kGuid + " --attrs NV,BS,RT --u32 2 --flash-time", "", 10 + 4 + 7 + 3, ""},
      {"read", "--flash-time get Counter --guid " + kGuid + " --hex", "", 0, "02000000\n"},
      {"script of two updates and a read", "--flash-time run --no-echo -",
       "set Counter --guid " + kGuid + " --attrs NV,BS,RT --u32 3\nset Counter --guid " + kGuid +
           " --attrs NV,BS,RT --u32 4\nget Counter --guid " + kGuid + " --hex\n",
       2 * (10 + 4 + 7 + 3), "04000000\n"},
      {"delete", "--flash-time delete Counter --guid " + kGuid, "", 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = d.run(c.args, c.input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    FlashTime t;
    ASSERT_TRUE(parse_flash_time(r.err, &t)) << r.err;
    EXPECT_EQ(t.programmed, c.programmed);
    EXPECT_EQ(t.erased, 0);
    EXPECT_LE(t.longest_ms, t.total_ms);
    // Every program call pays at least the first byte's 30 us.
    if (c.programmed > 0) EXPECT_GE(t.longest_ms, 0.030);
    if (c.programmed == 0) EXPECT_EQ(t.longest_ms, 0.0);
  }
  // A script of two updates: two calls, the total above the dearest and above one update alone.
  FlashTime one, script;
  ASSERT_TRUE(
      parse_flash_time(d.run("--flash-time set Counter --guid " + kGuid + " --attrs NV,BS,RT --u32 5").err, &one));
  ASSERT_TRUE(parse_flash_time(
      d.run("--flash-time run -", "set Counter --guid " + kGuid + " --attrs NV,BS,RT --u32 6\nset Counter --guid " +
                                      kGuid + " --attrs NV,BS,RT --u32 7\n")
          .err,
      &script));
  EXPECT_GT(script.total_ms, script.longest_ms);
  EXPECT_GT(script.total_ms, one.total_ms);
  // Without the option there is no report.
  Result quiet = d.run("get Counter --guid " + kGuid + " --hex");
  EXPECT_EQ(quiet.err, "");
  // A command that fails still reports what it cost, after its error.
  Result failed = d.run("--flash-time get Missing --guid " + kGuid);
  EXPECT_EQ(failed.exit_code, 1);
  FlashTime t;
  ASSERT_TRUE(parse_flash_time(failed.err, &t)) << failed.err;
  EXPECT_EQ(failed.err.find("nvstore: get: EFI_NOT_FOUND\n"), 0u) << failed.err;
}

// A compaction shows as erased sectors and as the longest call.
TEST(ToolFlashTime, AScriptThatFillsTheStoreShowsItsCompactions) {
  ToolDir d;
  ASSERT_EQ(d.run("init --size 16K").exit_code, 0);
  ASSERT_EQ(d.run("list").exit_code, 0);
  std::string script;
  for (int i = 0; i < 400; ++i)
    script += "set Big --guid " + kGuid + " --attrs NV,BS,RT --hex " + std::string(2 * 200, "ab"[i % 2]) + "\n";
  Result r = d.run("--flash-time run --no-echo -", script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  FlashTime t;
  ASSERT_TRUE(parse_flash_time(r.err, &t)) << r.err;
  EXPECT_GT(t.erased, 0);
  EXPECT_GE(t.programmed, 400 * (10 + 200 + 3));
  // The dearest call is one that compacts: more than any single update.
  EXPECT_GT(t.longest_ms, 1.0);
}

// A store at 90 % live: the compactions its updates force are made in steps
// (docs/format.md), so no call of the script costs more than one 4 KB sector
// erase (45 ms in the part's time model) and a share of copying that fits
// beside it; a compaction in one call would program the 118 KB of live records
// alone in over 300 ms.
TEST(ToolFlashTime, ScriptOnAMostlyFullImageHasNoCallBeyondOneStep) {
  ToolDir d;
  ASSERT_EQ(d.run("init --size 128K").exit_code, 0);
  ASSERT_EQ(d.run("list").exit_code, 0);
  auto name = [](int i) {
    char b[16];
    std::snprintf(b, sizeof b, "Fill%04d", i);
    return std::string(b);
  };
  auto value = [](int i) {
    std::string hex;
    for (int k = 0; k < 32; ++k) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", (i * 7 + k) & 0xFF);
      hex += b;
    }
    return hex;
  };
  // Head records of 71 bytes (10 header, 16 GUID, 9 name, 32 value, 4
  // extended header) up to 90 % of the 130,976-byte record area.
  const int vars = 130976 * 9 / 10 / 71;
  std::string fill;
  for (int i = 0; i < vars; ++i)
    fill += "set " + name(i) + " --guid " + kGuid + " --attrs NV,BS,RT --hex " + value(i) + "\n";
  ASSERT_EQ(d.run("run --no-echo -", fill).exit_code, 0);
  // Updates through three cycles of the room left (about 13 KB, 49-byte update records).
  std::string updates;
  for (int u = 0; u < 800; ++u)
    updates += "set " + name((u * 37) % vars) + " --guid " + kGuid + " --attrs NV,BS,RT --hex " + value(u + 5) + "\n";
  Result r = d.run("--flash-time run --no-echo -", updates);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  FlashTime t;
  ASSERT_TRUE(parse_flash_time(r.err, &t)) << r.err;
  EXPECT_GT(t.erased, 32) << "the updates compacted the store";
  EXPECT_GE(t.longest_ms, 45.0) << "a call erased a sector of the superseded copy";
  EXPECT_LE(t.longest_ms, 50.0);
  // The last values are there after it all.
  Result g = d.run("get " + name((799 * 37) % vars) + " --guid " + kGuid + " --hex");
  EXPECT_EQ(g.out, value(799 + 5) + "\n");
}
