// The PE32+ driver images against the linked drivers: the same scripted
// workload (writes, updates, appends, deletes, compactions, power cuts,
// Secure Boot enrolment with efitools files) leaves the same flash image byte
// for byte and prints the same; a bad image directory is refused by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/auth_fixture.h"
#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::ToolDir;

namespace {

const std::string kGuid = "6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44";
constexpr const char *kDb = "--guid d719b2cb-3d3a-4596-a3bc-dad00e67656f";

bool images_built() {
  return std::filesystem::exists(nvtool_test::built_driver_images() + "/nvstore_smm.efi") &&
         std::filesystem::exists(nvtool_test::built_driver_images() + "/setup_field_map.efi");
}

// The second cut strikes after `cut` programmed bytes of a log that fills the
// store again and again, in an append or in a compaction.
std::string workload(uint64_t cut) {
  const std::string v = "-" + kGuid;
  return "set Counter --guid " + kGuid + " --attrs NV,BS,RT --u32 1\n"
         "set Note --guid " + kGuid + " --attrs NV,BS --text 'a note to be deleted'\n"
         "set Scratch --guid " + kGuid + " --attrs BS,RT --text volatile\n"
         "set Counter" + v + " --attrs NV,BS,RT --u32 2\n"
         "repeat 20 set Log --guid " + kGuid + " --attrs NV,BS --append --text 'an appended line of the log.  '\n"
         "delete Note" + v + "\n"
         "power-cut 12\n"
         "set Counter" + v + " --attrs NV,BS,RT --u32 3\n"
         "expect DEVICE_ERROR\n"
         "reset\n"
         "set Counter" + v + " --attrs NV,BS,RT --u32 3\n"
         "repeat 60 set Log --guid " + kGuid + " --attrs NV,BS --append --text 'one more line, the whole value again.  '\n"
         "power-cut " + std::to_string(cut) + "\n"
         "repeat 80 set Big --guid " + kGuid + " --attrs NV,BS --append --text 'a second log that fills the store.  '\n"
         "expect DEVICE_ERROR\n"
         "reset\n"
         "delete Big" + v + "\n"
         "set db " + kDb + " --attrs NV,BS,RT,AT --file db.auth\n"
         "set KEK --attrs NV,BS,RT,AT --file KEK.auth\n"
         "set PK --attrs NV,BS,RT,AT --file PK.auth\n"
         "set db " + kDb + " --attrs NV,BS,RT,AT --append --file more.auth\n"
         "reset\n"
         "get SetupMode --hex\n"
         "end-of-dxe\n"
         "get SecureBoot --hex\n"
         "exit-boot-services\n"
         "set Counter" + v + " --attrs NV,BS,RT --u32 4\n"
         "query --attrs NV,BS\n"
         "list\n";
}

TEST(ToolImages, AWorkloadLeavesTheSameFlashWithTheLinkedDriversAndTheImages) {
  if (std::system("command -v sign-efi-sig-list >/dev/null") != 0) GTEST_SKIP() << "efitools is not installed";
  if (!images_built())
    GTEST_SKIP() << "no driver images in " << nvtool_test::built_driver_images()
                 << ": the pe_images test builds them (it skips only without clang and lld)";
  nvtest::TestPki pki;
  nvtest::TestSigner pk = pki.make("image PK"), kek = pki.make("image KEK"), db = pki.make("image db"),
                     more = pki.make("image more");
  ToolDir d;
  d.write("db.auth", pki.auth("db", pki.esl(db), kek, false, "2026-01-01 00:00:00"));
  d.write("KEK.auth", pki.auth("KEK", pki.esl(kek), pk, false, "2026-01-01 00:00:00"));
  d.write("PK.auth", pki.auth("PK", pki.esl(pk), pk, false, "2026-01-01 00:00:00"));
  d.write("more.auth", pki.auth("db", pki.esl(more), kek, true, "2026-01-02 00:00:00"));
  const std::string images = "--driver-images " + nvtool_test::shell_quote(nvtool_test::built_driver_images());
  // With the store as the workload leaves it, the second cut strikes in an
  // append (3000), in a compaction with the spare copy half written (20000),
  // while the superseded copy is erased (41000), and in an append into the
  // new copy (77000).
  for (uint64_t cut : {3000u, 20000u, 41000u, 77000u}) {
    SCOPED_TRACE("second cut after " + std::to_string(cut) + " bytes");
    d.write_text("w.nvs", workload(cut));
    ASSERT_EQ(d.run_linked("--image linked.img init --force").exit_code, 0);
    ASSERT_EQ(d.run_linked("--image loaded.img init --force").exit_code, 0);
    Result linked = d.run_linked("--image linked.img run w.nvs");
    Result loaded = d.run_linked(images + " --image loaded.img run w.nvs");
    ASSERT_EQ(linked.exit_code, 0) << linked.out << linked.err;
    ASSERT_EQ(loaded.exit_code, 0) << loaded.out << loaded.err;
    EXPECT_NE(linked.out.find("-> EFI_DEVICE_ERROR (round"), std::string::npos) << linked.out;
    // Enrolled: User mode, and Secure Boot on once the window closes.
    EXPECT_NE(linked.out.find("> get SetupMode --hex\n00\n"), std::string::npos) << linked.out;
    EXPECT_EQ(loaded.out, linked.out);
    EXPECT_EQ(loaded.err, linked.err);
    std::vector<uint8_t> a = d.read("linked.img"), b = d.read("loaded.img");
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "the flash images differ";
  }
}

TEST(ToolImages, ABadImageDirectoryIsRefusedByName) {
  ToolDir d;
  ASSERT_EQ(d.run_linked("init").exit_code, 0);
  std::vector<uint8_t> before = d.read("nvstore.img");
  std::filesystem::create_directories(d.file("imgs"));
  Result r = d.run_linked("--driver-images imgs list");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("imgs/setup_field_map.efi: cannot be read"), std::string::npos) << r.err;
  d.write("imgs/setup_field_map.efi", std::vector<uint8_t>(512, 0));
  d.write("imgs/nvstore_smm.efi", std::vector<uint8_t>(512, 0));
  r = d.run_linked("--driver-images imgs list");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("imgs/setup_field_map.efi: not a PE image (no MZ signature)"), std::string::npos) << r.err;
  r = d.run_linked("--driver-images nowhere list");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("nowhere"), std::string::npos) << r.err;
  // Nothing was booted: the flash image is as it was.
  EXPECT_TRUE(d.read("nvstore.img") == before);
}

}  // namespace
