// The setup-password walk-through as a user runs it: `nvstore password`,
// `arm-write-lock`, `lock-mailbox` and `live`, as processes on one image.
#include <gtest/gtest.h>

#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::ToolDir;
using nvtool_test::shell_quote;

namespace {

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

TEST(PasswordCommands, SetCheckAndClear) {
  ToolDir d;
  Result r = d.run("password check Admin1");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "EFI_NOT_STARTED")) << r.err;  // the option is off as shipped
  ASSERT_EQ(d.run("set Setup --field PciExpressLengthAdjustment --u8 1").exit_code, 0);

  r = d.run("password set --admin", "Admin1\n");  // from standard input
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "administrator password set")) << r.out;
  r = d.run("password check Admin2");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "EFI_SECURITY_VIOLATION")) << r.err;
  r = d.run("password check Admin1");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "accepted")) << r.out;
  // Stored encoded: the text is not in the image.
  std::vector<uint8_t> image = d.read("nvstore.img");
  const std::vector<uint8_t> clear = {'A', 0, 'd', 0, 'm', 0, 'i', 0, 'n', 0, '1', 0};
  EXPECT_EQ(std::search(image.begin(), image.end(), clear.begin(), clear.end()), image.end());

  r = d.run("password clear --admin --current Admin2");
  EXPECT_EQ(r.exit_code, 1);
  r = d.run("password clear --admin --current Admin1");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = d.run("password check Admin1");
  EXPECT_TRUE(has(r.err, "EFI_NOT_READY")) << r.err;  // no password any more

  r = d.run("password set Admin1");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "--admin or --user")) << r.err;
  r = d.run("password set --user Ab");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "EFI_INVALID_PARAMETER")) << r.err;
}

// A password stored through the tool and a password cleared with the setup
// screen in the same boot: the screen's read-modify-write must not bring the
// old field back.
TEST(PasswordCommands, StoreThenClearInOneBootKeepsTheStoredPassword) {
  ToolDir d;
  ASSERT_EQ(d.run("set Setup --field PciExpressLengthAdjustment --u8 1").exit_code, 0);
  ASSERT_EQ(d.run("password set --admin Admin1").exit_code, 0);
  d.write_text("both.nvs",
               "password set --user User01\n"
               "password clear --admin --current Admin1\n");
  Result r = d.run("run both.nvs");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = d.run("password check User01");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "accepted")) << r.out;
  r = d.run("password check Admin1");
  EXPECT_TRUE(has(r.err, "EFI_SECURITY_VIOLATION")) << r.err;
}

// Only an administrator login replaces or clears the administrator password,
// through the pseudo-variables and through the setup screen alike.
TEST(PasswordCommands, TheAdministratorPasswordNeedsTheAdministrator) {
  ToolDir d;
  ASSERT_EQ(d.run("set Setup --field PciExpressLengthAdjustment --u8 1").exit_code, 0);
  ASSERT_EQ(d.run("password set --admin Admin1").exit_code, 0);  // none set yet
  ASSERT_EQ(d.run("password set --user UserPw").exit_code, 0);
  const struct {
    const char *command;
    int exit_code;
    const char *says;
  } cases[] = {
      {"password set --admin Other1", 1, "EFI_SECURITY_VIOLATION"},
      {"password set --admin --current UserPw Other1", 1, "EFI_SECURITY_VIOLATION"},
      {"password clear --admin --current UserPw", 1, "EFI_SECURITY_VIOLATION"},
      {"password set --user --current UserPw UserP2", 0, "user password set"},
  };
  for (const auto &c : cases) {
    Result r = d.run(c.command);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, c.says)) << c.command << "\n" << r.out << r.err;
    EXPECT_EQ(d.run("password check Admin1").exit_code, 0) << "after " << c.command;
  }
  Result r = d.run("password set --admin --current Admin1 Other1");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(d.run("password check Other1").exit_code, 0);
  r = d.run("password clear --admin --current Other1");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(d.run("password check UserP2").exit_code, 0);  // the user password is kept
  EXPECT_EQ(d.run("password check Other1").exit_code, 1);
}

// No password reaches the output, also not one the tool or the driver
// refuses, on the command line, on standard input or in a script.
TEST(PasswordCommands, NoPasswordIsEverPrinted) {
  ToolDir d;
  ASSERT_EQ(d.run("set Setup --field PciExpressLengthAdjustment --u8 1").exit_code, 0);
  ASSERT_EQ(d.run("password set --admin Admin1").exit_code, 0);
  const std::string astral = "Se\xF0\x9F\x98\x80cret";  // a character beyond U+FFFF
  const std::string broken = "Se\xFFcret";               // not UTF-8
  d.write_text("s.nvs", "password check Admin1\npassword check Wrong1\nexpect SECURITY_VIOLATION\n");
  d.write_text("bad.nvs", "password check Admin1 Wrong1\n");
  d.write_text("quote.nvs", "password check \"Admin1\n");
  const struct {
    std::string command, input;
    std::string secret;
    int exit_code;
  } cases[] = {
      {"password check " + shell_quote(astral), "", astral, 2},
      {"password check", astral + "\n", astral, 2},
      {"password check " + shell_quote(broken), "", broken, 2},
      {"password set --user --current " + shell_quote(astral) + " UserPw", "", astral, 2},
      {"password set --user " + shell_quote(broken), "", broken, 2},
      {"password clear --user --current " + shell_quote(broken), "", broken, 2},
      {"password check Admin1 Wrong1", "", "Wrong1", 2},
      {"password check Admin1 --unlock-code 3c915e07a26d", "", "Admin1", 2},
      {"password check Wrong1", "", "Wrong1", 1},
      {"run s.nvs", "", "Admin1", 0},
      {"run s.nvs", "", "Wrong1", 0},
      {"run bad.nvs", "", "Wrong1", 2},
      {"run quote.nvs", "", "Admin1", 2},
  };
  for (const auto &c : cases) {
    Result r = d.run(c.command, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command << "\n" << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find(c.secret), std::string::npos) << c.command << "\n" << r.out << r.err;
    EXPECT_FALSE(r.err.empty() && c.exit_code != 0) << c.command << ": the failure says nothing";
  }
}

// An empty password is a password: it is sent, never replaced by a line of
// standard input.
TEST(PasswordCommands, AnEmptyPasswordDoesNotReadStandardInput) {
  ToolDir d;
  ASSERT_EQ(d.run("set Setup --field PciExpressLengthAdjustment --u8 1").exit_code, 0);
  ASSERT_EQ(d.run("password set --admin Admin1").exit_code, 0);
  const char *commands[] = {"password check ''", "password clear --admin --current ''",
                            "password set --user --current '' UserPw", "password set --user ''"};
  for (const char *c : commands) {
    Result r = d.run(c, "Admin1\n");
    EXPECT_EQ(r.exit_code, 1) << c << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("accepted"), std::string::npos) << c << "\n" << r.out;
  }
  EXPECT_EQ(d.run("password check Admin1").exit_code, 0);  // nothing was cleared
  EXPECT_EQ(d.run("password check UserPw").exit_code, 1);
}

TEST(PasswordCommands, WriteLockAndLiveFieldsInAScript) {
  ToolDir d;
  ASSERT_EQ(d.run("set Setup --field PciExpressLengthAdjustment --u8 1").exit_code, 0);
  ASSERT_EQ(d.run("password set --admin Admin1").exit_code, 0);
  d.write_text("lock.nvs",
               "arm-write-lock\n"
               "arm-write-lock\n"
               "expect ALREADY_STARTED\n"
               "exit-boot-services\n"
               "set ConIn --attrs NV,BS,RT --hex 01\n"
               "expect SECURITY_VIOLATION\n"
               "password check Admin1\n"
               "set ConIn --attrs NV,BS,RT --hex 01\n"
               "live --board 0x8000000000007001 01\n"
               "get SaSetup --guid 72C5E28C-7783-43A1-8767-FAD73FCCAFA4 --field VmdEnable\n");
  Result r = d.run("run lock.nvs");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "write lock armed")) << r.out;
  EXPECT_TRUE(has(r.out, "SaSetup.VmdEnable = 0x01")) << r.out;
  EXPECT_TRUE(has(r.out, " 8  0x8000000000007001  SaSetup                          250     1  01")) << r.out;
}

// Where the board's live values show: the boot-time copy that answers the
// default path before the exit of boot services does not carry them, and
// the tool says so when its value came from there; through SMM, and once
// every call is forwarded, the board's value is read.
TEST(PasswordCommands, LiveValuesShowWhereTheDriverAnswers) {
  ToolDir d;
  const std::string report = "Mt86Report1 --guid EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";
  const std::string zeros(360, '0'), nines = [] {
    std::string h;
    for (int i = 0; i < 180; ++i) h += "09";
    return h;
  }();
  ASSERT_EQ(d.run("set " + report + " --attrs NV,BS,RT --hex " + zeros).exit_code, 0);  // in the boot-time copy
  d.write_text("live.nvs", "live --board 0x800000000000700D " + nines + "\nget " + report + " --hex\n");
  d.write_text("late.nvs", "exit-boot-services\nlive --board 0x800000000000700D " + nines + "\nget " + report +
                               " --hex\n");
  const struct {
    std::string command;
    const std::string &value;
    bool note;
  } cases[] = {
      {"run live.nvs", zeros, true},
      {"--via smm run live.nvs", nines, false},
      {"run late.nvs", nines, false},
  };
  for (const auto &c : cases) {
    Result r = d.run(c.command);
    ASSERT_EQ(r.exit_code, 0) << c.command << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out, "\n" + c.value + "\n")) << c.command << "\n" << r.out;
    EXPECT_EQ(has(r.err, "boot-time copy"), c.note) << c.command << "\n" << r.err;
    if (c.note) EXPECT_TRUE(has(r.err, "--via smm")) << r.err;
  }
}

}  // namespace
