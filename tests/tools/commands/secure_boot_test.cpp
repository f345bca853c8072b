// Keys enrolled through the tool the way OS tools do it: efitools-made .auth
// files written with `set --attrs NV,BS,RT,AT --file`, the modes read back,
// an append, a replay refused with the image unchanged, and the end-of-DXE
// point closing the provisioning window.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/auth_fixture.h"
#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::ToolDir;

namespace {

constexpr const char *kDb = "--guid d719b2cb-3d3a-4596-a3bc-dad00e67656f";

std::string hexbyte(const Result &r) {
  // The hex dump line of a one-byte value: "0000  01 ...".
  auto at = r.out.find("0000  ");
  return at == std::string::npos ? "" : r.out.substr(at + 6, 2);
}

TEST(ToolSecureBoot, EnrolTestKeysWithEfitoolsFiles) {
  if (std::system("command -v sign-efi-sig-list >/dev/null") != 0) GTEST_SKIP() << "efitools is not installed";
  nvtest::TestPki pki;
  nvtest::TestSigner pk = pki.make("tool PK"), kek = pki.make("tool KEK"), db = pki.make("tool db"),
                     more = pki.make("tool more");
  ToolDir d;
  d.write("db.auth", pki.auth("db", pki.esl(db), kek, false, "2026-01-01 00:00:00"));
  d.write("KEK.auth", pki.auth("KEK", pki.esl(kek), pk, false, "2026-01-01 00:00:00"));
  d.write("PK.auth", pki.auth("PK", pki.esl(pk), pk, false, "2026-01-01 00:00:00"));
  d.write("more.auth", pki.auth("db", pki.esl(more), kek, true, "2026-01-02 00:00:00"));
  d.write("nopk.auth", pki.auth("PK", {}, pk, false, "2026-01-03 00:00:00"));
  ASSERT_EQ(d.run("init").exit_code, 0);
  EXPECT_EQ(hexbyte(d.run("get SetupMode")), "01");
  EXPECT_EQ(hexbyte(d.run("--after-end-of-dxe get SecureBoot")), "00");

  Result r = d.run(std::string("set db ") + kDb + " --attrs NV,BS,RT,AT --file db.auth");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(d.run("set KEK --attrs NV,BS,RT,AT --file KEK.auth").exit_code, 0);
  EXPECT_EQ(d.run("set PK --attrs NV,BS,RT,AT --file PK.auth").exit_code, 0);
  EXPECT_EQ(hexbyte(d.run("get SetupMode")), "00");
  // The platform states at its end of DXE whether the boot enforces Secure Boot.
  EXPECT_EQ(hexbyte(d.run("--after-end-of-dxe get SecureBoot")), "01");

  EXPECT_EQ(d.run(std::string("set db ") + kDb + " --attrs NV,BS,RT,AT --append --file more.auth").exit_code, 0);
  r = d.run(std::string("get db ") + kDb + " --decode");
  EXPECT_NE(r.out.find("CN=tool db"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CN=tool more"), std::string::npos) << r.out;

  // A replay is refused and the image stays as it was.
  std::vector<uint8_t> before = d.read("nvstore.img");
  r = d.run(std::string("set db ") + kDb + " --attrs NV,BS,RT,AT --file db.auth");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("EFI_SECURITY_VIOLATION"), std::string::npos) << r.err;
  EXPECT_EQ(d.read("nvstore.img"), before);

  // Deleting PK returns to Setup mode.
  EXPECT_EQ(d.run("set PK --attrs NV,BS,RT,AT --file nopk.auth").exit_code, 0);
  EXPECT_EQ(hexbyte(d.run("get SetupMode")), "01");
}

TEST(ToolSecureBoot, EndOfDxeClosesTheProvisioningWindow) {
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  // Protected mode variables can be created once, and only while the window is open.
  Result r = d.run("--after-end-of-dxe set AuditMode --attrs BS,RT --u8 0");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("EFI_WRITE_PROTECTED"), std::string::npos) << r.err;
  d.write_text("w.nvs",
               "set AuditMode --attrs BS,RT --u8 0\n"
               "reset\n"
               "end-of-dxe\n"
               "set DeployedMode --attrs BS,RT --u8 0\n"
               "expect WRITE_PROTECTED\n");
  r = d.run("run w.nvs");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
