// nvstore keys end to end: enrolment of generated and of own keys, signed
// updates of db, dbx and KEK, extract and list, the import of an enrolled
// OVMF store, each checked with the standard tools (openssl, efitools,
// sbsigntool) and against the ovmf package's own files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::shell_quote;
using nvtool_test::ToolDir;

namespace {

constexpr const char *kDbGuid = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
constexpr const char *kOvmfMs = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
using Bytes = std::vector<uint8_t>;

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

bool tool_present(const std::string &tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string slurp(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A shell command in the test's directory, with nvstore on PATH.
Result sh(const ToolDir &d, const std::string &cmd, const std::string &env = "") {
  std::string out = d.file(".sh.out"), err = d.file(".sh.err");
  std::string bin = std::filesystem::path(nvtool_test::tool_path()).parent_path().string();
  std::string full = "cd " + shell_quote(d.path().string()) + " && PATH=" + shell_quote(bin) + ":\"$PATH\" " + env +
                     " sh -c " + shell_quote(cmd) + " </dev/null >" + shell_quote(out) + " 2>" + shell_quote(err);
  int st = std::system(full.c_str());
  Result r;
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

std::string one_byte(const ToolDir &d, const std::string &args) {
  Result r = d.run(args + " --hex");
  return r.exit_code == 0 ? r.out.substr(0, r.out.find('\n')) : "exit " + std::to_string(r.exit_code) + ": " + r.err;
}

Bytes raw(const ToolDir &d, const std::string &image, const std::string &var) {
  Result r = d.run("--image " + image + " get " + var + " --raw");
  EXPECT_EQ(r.exit_code, 0) << var << ": " << r.err;
  return Bytes(r.out.begin(), r.out.end());
}

std::string db_var(const char *name) { return std::string(name) + "-" + kDbGuid; }

// The added variables of an OVMF_VARS*.fd file (firmware volume, then an
// authenticated variable store), read here byte by byte.
std::map<std::string, Bytes> ovmf_variables(const std::string &path) {
  std::string f = slurp(path);
  auto u16 = [&](size_t at) { return size_t(uint8_t(f[at])) | size_t(uint8_t(f[at + 1])) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::map<std::string, Bytes> out;
  size_t store = u16(48), size = u32(store + 16);
  for (size_t at = 28; at + 60 <= size && u16(store + at) == 0x55AA;) {
    size_t h = store + at, name_size = u32(h + 36), data_size = u32(h + 40);
    std::string name;
    for (size_t i = 0; i + 2 < name_size; i += 2) name += char(f[h + 60 + i]);
    if (uint8_t(f[h + 2]) == 0x3F) out[name] = Bytes(f.begin() + long(h + 60 + name_size), f.begin() + long(h + 60 + name_size + data_size));
    at = (at + 60 + name_size + data_size + 3) & ~size_t(3);
  }
  return out;
}

// The lists of a signature-list payload whose entries all have this owner.
Bytes lists_owned_by(const Bytes &esl, const Bytes &owner) {
  Bytes out;
  for (size_t at = 0; at + 28 <= esl.size();) {
    size_t list = size_t(esl[at + 16]) | size_t(esl[at + 17]) << 8 | size_t(esl[at + 18]) << 16;
    size_t sig = size_t(esl[at + 24]) | size_t(esl[at + 25]) << 8;
    bool all = true;
    for (size_t s = at + 28; s < at + list; s += sig) all = all && Bytes(esl.begin() + long(s), esl.begin() + long(s + 16)) == owner;
    if (all) out.insert(out.end(), esl.begin() + long(at), esl.begin() + long(at + list));
    at += list;
  }
  return out;
}

// The project's own PE32+ driver image, built once by scripts/pe_images.sh
// into a directory of these tests (under a lock: tests run in parallel).
std::string driver_image() {
  std::string dir = std::string(NV_BINARY_DIR) + "/tool_tests/keys_pe";
  std::filesystem::create_directories(std::string(NV_BINARY_DIR) + "/tool_tests");
  std::string cmd = "flock " + shell_quote(dir + ".lock") + " sh -c " +
                    shell_quote("[ -f " + dir + "/nvstore_smm.efi ] || " + std::string(NV_SOURCE_DIR) +
                                "/scripts/pe_images.sh " + dir + " >/dev/null 2>&1");
  if (std::system(cmd.c_str()) != 0) return "";
  return dir + "/nvstore_smm.efi";
}

TEST(ToolKeys, EnrolGeneratedKeysEndsInUserModeWithSecureBoot) {
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  EXPECT_EQ(one_byte(d, "get SetupMode"), "01");
  Result r = d.run("keys enroll --generate k");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "User mode; SecureBoot is 1 at the end of DXE")) << r.out;
  // The test PKI: PEM keys and certificates that openssl reads, each key its certificate's.
  for (const char *k : {"PK", "KEK", "db"}) {
    SCOPED_TRACE(k);
    std::string base = std::string("k/") + k;
    Result a = sh(d, "openssl x509 -in " + base + ".crt -noout -pubkey && openssl pkey -in " + base + ".key -pubout");
    ASSERT_EQ(a.exit_code, 0) << a.err;
    size_t half = a.out.find("-----END PUBLIC KEY-----");
    ASSERT_NE(half, std::string::npos);
    EXPECT_EQ(a.out.substr(0, half), a.out.substr(half + 25, half)) << "the key is not the certificate's";
    EXPECT_TRUE(has(sh(d, "openssl x509 -in " + base + ".crt -noout -text").out, "Public-Key: (2048 bit)"));
  }
  EXPECT_EQ(one_byte(d, "get SetupMode"), "00");
  EXPECT_EQ(one_byte(d, "--after-end-of-dxe get SecureBoot"), "01");

  // One line per entry: PK, KEK and db certificates, the dbx placeholder.
  r = d.run("keys list");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> l;
  for (std::string line; std::getline(lines, line);) l.push_back(line);
  ASSERT_EQ(l.size(), 5u) << r.out;
  EXPECT_EQ(l[0], "User mode, 4 entries");
  EXPECT_TRUE(std::regex_search(l[1], std::regex("^PK-0  x509  owner [0-9a-f-]{36}  subject \"CN=nvstore test PK\"  "
                                                 "issuer \"CN=nvstore test PK\"  valid \\S+Z to \\S+Z  sha256 [0-9a-f]{64}$")))
      << l[1];
  EXPECT_TRUE(has(l[2], "KEK-0  x509") && has(l[2], "CN=nvstore test KEK")) << l[2];
  EXPECT_TRUE(has(l[3], "db-0  x509") && has(l[3], "CN=nvstore test db")) << l[3];
  EXPECT_TRUE(has(l[4], "dbx-0  sha256") &&
              has(l[4], "hash e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"))
      << l[4];
  // The certificate's hash in the list is openssl's fingerprint of it.
  std::string fp = sh(d, "openssl x509 -in k/PK.crt -noout -fingerprint -sha256").out;
  fp = fp.substr(fp.find('=') + 1);
  fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
  fp.erase(std::remove(fp.begin(), fp.end(), '\n'), fp.end());
  std::transform(fp.begin(), fp.end(), fp.begin(), ::tolower);
  EXPECT_TRUE(has(l[1], "sha256 " + fp)) << l[1] << " / " << fp;
  r = d.run("keys list --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j.size(), 4u) << r.out;
  EXPECT_EQ(j[0]["entry"], "PK-0");
  EXPECT_EQ(j[0]["type"], "x509");
  EXPECT_EQ(j[0]["subject"], "CN=nvstore test PK");
  EXPECT_EQ(j[0]["sha256"], fp);
  EXPECT_EQ(j[3]["entry"], "dbx-0");
  EXPECT_EQ(j[3]["type"], "sha256");
  EXPECT_FALSE(j[3].contains("subject"));

  // A second enrolment is refused in User mode; nothing is written, no keys are made.
  Bytes before = d.read("nvstore.img");
  r = d.run("keys enroll --generate k2");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "User mode") && has(r.err, "Setup mode")) << r.err;
  EXPECT_EQ(d.read("nvstore.img"), before);
  EXPECT_FALSE(std::filesystem::exists(d.file("k2")));
  // Nor are keys ever overwritten.
  ASSERT_EQ(d.run("--image fresh.img init").exit_code, 0);
  std::string pk = slurp(d.file("k/PK.key"));
  r = d.run("--image fresh.img keys enroll --generate k");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "never overwrites")) << r.err;
  EXPECT_EQ(slurp(d.file("k/PK.key")), pk);
}

// The user's own keys: certificates in PEM and DER, lists made by efitools;
// the lists enrolled as they are, and the keys then work with efitools' .auth files.
TEST(ToolKeys, EnrolOwnCertificatesAndLists) {
  for (const char *t : {"cert-to-efi-sig-list", "cert-to-efi-hash-list", "sign-efi-sig-list", "openssl"})
    if (!tool_present(t)) GTEST_SKIP() << t << " is not installed";
  ToolDir d;
  Result r = sh(d, "set -e\n"
                   "for k in PK KEK db more; do\n"
                   "  openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj \"/CN=own $k/\" "
                   "    -keyout $k.key -out $k.crt 2>/dev/null\n"
                   "done\n"
                   "openssl x509 -in PK.crt -outform der -out PK.der\n"
                   "cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 db.crt db.esl\n"
                   // dbx: the hash of a revoked certificate (EFI_CERT_X509_SHA256).
                   "cert-to-efi-hash-list -g 11111111-2222-3333-4444-555555555555 more.crt dbx.esl\n"
                   "cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 more.crt more.esl\n"
                   "sign-efi-sig-list -a -t '2099-01-01 00:00:00' -c KEK.crt -k KEK.key db more.esl more.auth\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(d.run("init").exit_code, 0);
  r = d.run("keys enroll --pk PK.der --pk-key PK.key --kek KEK.crt --db db.esl --dbx dbx.esl");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "User mode; SecureBoot is 1")) << r.out;
  EXPECT_EQ(raw(d, "nvstore.img", db_var("db")), d.read("db.esl"));
  EXPECT_EQ(raw(d, "nvstore.img", db_var("dbx")), d.read("dbx.esl"));
  r = d.run("keys list");
  EXPECT_TRUE(has(r.out, "PK-0  x509") && has(r.out, "CN=own PK")) << r.out;
  EXPECT_TRUE(has(r.out, "KEK-0  x509") && has(r.out, "CN=own KEK")) << r.out;
  EXPECT_TRUE(has(r.out, "db-0  x509  owner 11111111-2222-3333-4444-555555555555")) << r.out;
  // The enrolled KEK signs an efitools update of db.
  r = d.run(std::string("set db --guid ") + kDbGuid + " --attrs NV,BS,RT,AT --append --file more.auth");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(d.run("keys list").out, "db-1  x509  owner 11111111-2222-3333-4444-555555555555  subject \"CN=own more\""));
}

// A key that is not its certificate's, a file that is not a certificate, an
// update signed by the wrong key: refused with a message, nothing written.
TEST(ToolKeys, BadInputIsRefusedAndNothingIsWritten) {
  ToolDir d;
  ASSERT_EQ(d.run("--image user.img init").exit_code, 0);
  ASSERT_EQ(d.run("--image user.img keys enroll --generate k").exit_code, 0);
  ASSERT_EQ(d.run("--image setup.img init").exit_code, 0);
  ASSERT_EQ(d.run("--image setup.img list").exit_code, 0);
  // Audit mode, as firmware code would store it (the protected variable may
  // be created once while the provisioning window is open).
  ASSERT_EQ(d.run("--image audit.img init").exit_code, 0);
  ASSERT_EQ(d.run("--image audit.img set DeploymentModeNv --guid 97e8965f-c761-4f48-b6e4-9ffa9cb2a2d6 --attrs NV,BS,RT "
                  "--u8 2").exit_code,
            0);
  ASSERT_EQ(sh(d, "openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=other/ "
                  "-keyout other.key -out other.crt 2>/dev/null")
                .exit_code,
            0);
  d.write_text("junk.crt", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  d.write_text("text.txt", "hello, not a certificate\n");
  struct Case {
    const char *what, *image, *args;
    int exit_code;
    const char *message;
    const char *env = "";
  };
  const Case cases[] = {
      {"a PK key that is not the certificate's", "setup.img", "keys enroll --pk k/PK.crt --pk-key other.key", 2,
       "does not match the certificate"},
      {"a PK that is not X.509", "setup.img", "keys enroll --pk junk.crt --pk-key other.key", 2,
       "is not an X.509 certificate"},
      {"a db that is neither a certificate nor a list", "setup.img",
       "keys enroll --pk other.crt --pk-key other.key --db text.txt", 2,
       "neither an X.509 certificate (PEM or DER) nor a signature list"},
      {"a dbx that is not a list", "setup.img", "keys enroll --pk other.crt --pk-key other.key --dbx text.txt", 2,
       "nor a signature list"},
      {"--microsoft without the ovmf store", "setup.img", "keys enroll --generate ms --microsoft", 2,
       "install the Debian package ovmf", "NVSTORE_MS_VARS=/nonexistent/OVMF_VARS_4M.ms.fd"},
      {"an enrolment in Audit mode", "audit.img", "keys enroll --generate audit", 2,
       "the platform is in Audit mode, where the firmware refuses a new PK"},
      {"an enrolment in User mode", "user.img", "keys enroll --pk other.crt --pk-key other.key", 2,
       "PK is enrolled (User mode)"},
      {"a KEK update signed by KEK's own key", "user.img", "keys add KEK other.crt --key k/KEK.key --cert k/KEK.crt",
       1, "EFI_SECURITY_VIOLATION (the firmware did not accept the signature: KEK is signed with PK's key)"},
      {"a KEK update signed by a stranger", "user.img", "keys add KEK other.crt --key other.key --cert other.crt --append",
       1, "nothing was written"},
      {"a db update signed by db's key", "user.img", "keys add db other.crt --key k/db.key --cert k/db.crt --append", 1,
       "EFI_SECURITY_VIOLATION"},
      {"a signing key that is not its certificate's", "user.img",
       "keys add db other.crt --key k/KEK.key --cert k/PK.crt", 2, "does not match the certificate"},
      {"a hash of a file that is not PE/COFF", "user.img",
       "keys add dbx --hash text.txt --key k/KEK.key --cert k/KEK.crt", 2, "is not a PE/COFF image"},
      {"an update certificate that is not X.509", "user.img",
       "keys add db junk.crt --key k/KEK.key --cert k/KEK.crt --append", 2, "is not an X.509 certificate"},
      {"add without an entry", "user.img", "keys add db --key k/KEK.key --cert k/KEK.crt", 2,
       "needs one of FILE and --hash"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes before = d.read(c.image);
    Result r = sh(d, std::string("nvstore --image ") + c.image + " " + c.args, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_EQ(d.read(c.image), before) << "the image changed";
  }
  EXPECT_FALSE(std::filesystem::exists(d.file("ms")));
  EXPECT_FALSE(std::filesystem::exists(d.file("audit")));
  EXPECT_EQ(one_byte(d, "--image setup.img get SetupMode"), "01");
}

// A write the firmware refuses part way (a dbx too large for one variable,
// after db went in) takes back what the enrolment wrote, and the keys it made.
TEST(ToolKeys, AnEnrolmentRefusedPartWayIsTakenBack) {
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  ASSERT_EQ(d.run("list").exit_code, 0);
  // One EFI_CERT_SHA256_GUID list of 2000 hashes: 96 KiB.
  const size_t n = 2000;
  Bytes esl = {0x26, 0x16, 0xc4, 0xc1, 0x4c, 0x50, 0x92, 0x40, 0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28};
  size_t list = 28 + 48 * n;
  for (int i = 0; i < 4; ++i) esl.push_back(uint8_t(list >> (8 * i)));
  esl.insert(esl.end(), {0, 0, 0, 0, 48, 0, 0, 0});
  for (size_t i = 0; i < n; ++i) {
    esl.insert(esl.end(), 16, 0x11);
    for (int b = 0; b < 32; ++b) esl.push_back(uint8_t(i * 31 + b));
  }
  d.write("big.esl", esl);
  Result before = d.run("list");
  Result r = d.run("keys enroll --generate k --dbx big.esl");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "nvstore: keys enroll: dbx: EFI_") && has(r.err, "nothing was enrolled")) << r.err;
  EXPECT_EQ(d.run("list").out, before.out);
  EXPECT_EQ(d.run("keys list").out, "Setup mode, 0 entries\n");
  EXPECT_EQ(one_byte(d, "get SetupMode"), "01");
  EXPECT_FALSE(std::filesystem::exists(d.file("k/PK.key")));
}

// A stored stamp ahead of the clock (an append signed for 2099): export shows
// it, and the next replacing write is stamped after it.
TEST(ToolKeys, WritesAfterAStampAheadOfTheClock) {
  for (const char *t : {"cert-to-efi-sig-list", "sign-efi-sig-list", "openssl"})
    if (!tool_present(t)) GTEST_SKIP() << t << " is not installed";
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  ASSERT_EQ(d.run("keys enroll --generate k").exit_code, 0);
  Result r = sh(d, "set -e\n"
                   "openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=later/ "
                   "  -keyout later.key -out later.crt 2>/dev/null\n"
                   "cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 later.crt later.esl\n"
                   "sign-efi-sig-list -a -t '2099-01-01 00:00:00' -c k/KEK.crt -k k/KEK.key db later.esl later.auth\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = d.run(std::string("set db --guid ") + kDbGuid + " --attrs NV,BS,RT,AT --append --file later.auth");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(d.run("export --json vars.json").exit_code, 0);
  nlohmann::json vars = nlohmann::json::parse(slurp(d.file("vars.json")));
  std::string time;
  for (const auto &v : vars["variables"])
    if (v["name"] == "db") time = v.value("time", "");
  EXPECT_EQ(time, "33080101000000000000000000000000");  // 2099-01-01 00:00:00
  r = d.run("keys add db later.crt --key k/KEK.key --cert k/KEK.crt");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(d.run("keys list").out, "db-0  x509  owner 6e7a2b3c-91d4-4f0e-8c55-2a1d9b703e61  subject \"CN=later\""));
}

TEST(ToolKeys, MicrosoftListsAreTheOvmfPackages) {
  if (!std::filesystem::exists(kOvmfMs)) GTEST_SKIP() << kOvmfMs << " is not installed (Debian package ovmf)";
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  Result r = d.run("keys enroll --generate k --microsoft");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::map<std::string, Bytes> ovmf = ovmf_variables(kOvmfMs);
  const Bytes ms = {0xbd, 0x9a, 0xfa, 0x77, 0x59, 0x03, 0x32, 0x4d, 0xbd, 0x60, 0x28, 0xf4, 0xe7, 0x8f, 0x78, 0x4b};
  Bytes ms_kek = lists_owned_by(ovmf["KEK"], ms), ms_db = lists_owned_by(ovmf["db"], ms);
  ASSERT_FALSE(ms_kek.empty());
  ASSERT_FALSE(ms_db.empty());
  // Our own list first, then Microsoft's as the package has them, byte for byte.
  Bytes kek = raw(d, "nvstore.img", "KEK"), db = raw(d, "nvstore.img", db_var("db"));
  ASSERT_GT(kek.size(), ms_kek.size());
  ASSERT_GT(db.size(), ms_db.size());
  EXPECT_EQ(Bytes(kek.end() - long(ms_kek.size()), kek.end()), ms_kek);
  EXPECT_EQ(Bytes(db.end() - long(ms_db.size()), db.end()), ms_db);
  r = d.run("keys list");
  EXPECT_TRUE(has(r.out, "KEK-1  x509  owner 77fa9abd-0359-4d32-bd60-28f4e78f784b  subject \"CN=Microsoft Corporation KEK CA 2011"))
      << r.out;
  EXPECT_TRUE(has(r.out, "CN=Microsoft Windows Production PCA 2011")) << r.out;
  EXPECT_TRUE(has(r.out, "CN=Microsoft Corporation UEFI CA 2011")) << r.out;
  EXPECT_EQ(one_byte(d, "--after-end-of-dxe get SecureBoot"), "01");
}

// --hash gives what hash-to-efi-sig-list gives for the project's own driver
// image; a binary signed by the db key with sbsign verifies with sbverify
// against the db certificate that extract writes.
TEST(ToolKeys, AuthenticodeHashAndSbsignAgainstTheExtractedDbCertificate) {
  for (const char *t : {"hash-to-efi-sig-list", "sbsign", "sbverify", "openssl"})
    if (!tool_present(t)) GTEST_SKIP() << t << " is not installed (scripts/bootstrap.sh installs it)";
  std::string image = driver_image();
  ASSERT_FALSE(image.empty()) << "scripts/pe_images.sh failed";
  ToolDir d;
  std::filesystem::copy_file(image, d.file("driver.efi"));
  ASSERT_EQ(d.run("init").exit_code, 0);
  ASSERT_EQ(d.run("keys enroll --generate k").exit_code, 0);

  // The same digest as hash-to-efi-sig-list for both driver images, for data
  // after the last section (a multiple of 8 bytes or not), and for signed files.
  Result made = sh(d, "set -e\n"
                      "cp " + shell_quote(std::filesystem::path(image).parent_path().string() + "/setup_field_map.efi") +
                          " map.efi\n"
                      "cp driver.efi tail8.efi && printf 'TRAILING' >> tail8.efi\n"
                      "cp driver.efi tail21.efi && printf 'twenty-one bytes more' >> tail21.efi\n"
                      "sbsign --key k/db.key --cert k/db.crt --output signed21.efi tail21.efi 2>/dev/null\n");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  for (const char *pe : {"driver.efi", "map.efi", "tail8.efi", "tail21.efi", "signed21.efi"}) {
    SCOPED_TRACE(pe);
    Result theirs = sh(d, std::string("hash-to-efi-sig-list ") + pe + " /dev/null 2>/dev/null");
    ASSERT_EQ(theirs.out.rfind("HASH IS ", 0), 0u) << theirs.out;
    Result ours = d.run(std::string("keys add dbx --hash ") + pe + " --key k/KEK.key --cert k/KEK.crt --append");
    ASSERT_EQ(ours.exit_code, 0) << ours.err;
    EXPECT_TRUE(has(ours.out, "(" + theirs.out.substr(8, 64) + ")")) << ours.out << theirs.out;
  }

  Result r = d.run("keys add db --hash driver.efi --key k/KEK.key --cert k/KEK.crt --append");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(sh(d, "hash-to-efi-sig-list driver.efi driver.esl").exit_code, 0);
  Bytes esl = d.read("driver.esl"), db = raw(d, "nvstore.img", db_var("db"));
  ASSERT_EQ(esl.size(), 28u + 16 + 32);
  ASSERT_GE(db.size(), 32u);
  EXPECT_EQ(Bytes(db.end() - 32, db.end()), Bytes(esl.end() - 32, esl.end())) << "a different Authenticode hash";

  // sbsign with the db key; the signature table does not change the hash.
  r = sh(d, "sbsign --key k/db.key --cert k/db.crt --output signed.efi driver.efi");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = d.run("keys add dbx --hash signed.efi --key k/KEK.key --cert k/KEK.crt");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Bytes dbx = raw(d, "nvstore.img", db_var("dbx"));
  EXPECT_EQ(Bytes(dbx.end() - 32, dbx.end()), Bytes(esl.end() - 32, esl.end()));

  r = d.run("keys extract out");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "extracted 3 certificates and 2 hashes to out\n");
  std::string hashes = slurp(d.file("out/hashes.txt"));
  std::string h = sh(d, "hash-to-efi-sig-list driver.efi x.esl").out;  // "HASH IS <hex>"
  h = h.substr(h.find("HASH IS ") + 8, 64);
  EXPECT_TRUE(has(hashes, "db-1 sha256 " + h)) << hashes;
  EXPECT_TRUE(has(hashes, "dbx-0 sha256 " + h)) << hashes;
  // The DER files are the enrolled certificates.
  EXPECT_EQ(sh(d, "openssl x509 -inform der -in out/db-0.der -noout -subject").out, "subject=CN = nvstore test db\n");
  EXPECT_EQ(sh(d, "openssl x509 -in k/PK.crt -outform der | cmp - out/PK-0.der").exit_code, 0);
  r = sh(d, "openssl x509 -inform der -in out/db-0.der -out db.pem && sbverify --cert db.pem signed.efi");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  r = sh(d, "openssl x509 -inform der -in out/KEK-0.der -out kek.pem && sbverify --cert kek.pem signed.efi");
  EXPECT_NE(r.exit_code, 0) << "verified against the wrong certificate";
  // An extract does not write into a directory that holds files, unasked.
  r = d.run("keys extract out");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "--force")) << r.err;
}

// An enrolled OVMF store brought in with import keeps its keys byte for byte
// and ends in User mode, as does the JSON export of the result.
TEST(ToolKeys, ImportOfAnEnrolledOvmfStoreKeepsItsKeys) {
  if (!std::filesystem::exists(kOvmfMs)) GTEST_SKIP() << kOvmfMs << " is not installed (Debian package ovmf)";
  std::map<std::string, Bytes> ovmf = ovmf_variables(kOvmfMs);
  ToolDir d;
  ASSERT_EQ(d.run("--image a.img init").exit_code, 0);
  Result r = d.run(std::string("--image a.img import --ovmf ") + kOvmfMs);
  // The reference firmware's own bookkeeping (certdb, its VendorKeysNv) cannot come in; the reason is given.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "nvstore: import: certdb-d9bee56e-75dc-49d9-b4d7-b534210f637a: EFI_SECURITY_VIOLATION (time-based"))
      << r.err;
  EXPECT_TRUE(has(r.out, "re-enrolled db dbx KEK PK through signed writes")) << r.out;
  EXPECT_TRUE(has(r.out, "throw-away key")) << r.out;
  EXPECT_TRUE(has(r.out, "the image is in User mode, as the source was")) << r.out;
  for (const char *k : {"PK", "KEK"}) EXPECT_EQ(raw(d, "a.img", k), ovmf[k]) << k;
  for (const char *k : {"db", "dbx"}) EXPECT_EQ(raw(d, "a.img", db_var(k)), ovmf[k]) << k;
  EXPECT_EQ(one_byte(d, "--image a.img get SetupMode"), "00");
  EXPECT_EQ(one_byte(d, "--image a.img --after-end-of-dxe get SecureBoot"), "01");

  // Through JSON into a new image: the same keys, the same mode.
  ASSERT_EQ(d.run("--image a.img export --json a.json").exit_code, 0);
  ASSERT_EQ(d.run("--image b.img init").exit_code, 0);
  r = d.run("--image b.img import --json a.json");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char *k : {"PK", "KEK"}) EXPECT_EQ(raw(d, "b.img", k), ovmf[k]) << k;
  for (const char *k : {"db", "dbx"}) EXPECT_EQ(raw(d, "b.img", db_var(k)), ovmf[k]) << k;
  EXPECT_EQ(one_byte(d, "--image b.img get SetupMode"), "00");

  // Into an image with keys of its own: the file's keys would need that
  // image's PK; they are named, and its keys stay.
  ASSERT_EQ(d.run("--image c.img init").exit_code, 0);
  ASSERT_EQ(d.run("--image c.img keys enroll --generate k").exit_code, 0);
  Bytes pk = raw(d, "c.img", "PK");
  r = d.run(std::string("--image c.img import --ovmf ") + kOvmfMs);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "nvstore: import: PK-8be4df61-93ca-11d2-aa0d-00e098032b8c: not brought in: the image holds a PK"))
      << r.err;
  EXPECT_EQ(raw(d, "c.img", "PK"), pk);

  // The package's snakeoil store: its certificates expire in 2120, past
  // 32-bit seconds; they are kept (validity is not enforced) and the image
  // ends in User mode like the source.
  const char *snakeoil = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd";
  if (!std::filesystem::exists(snakeoil)) return;
  ASSERT_EQ(d.run("--image s.img init").exit_code, 0);
  r = d.run(std::string("--image s.img import --ovmf ") + snakeoil);
  EXPECT_FALSE(has(r.err, "PK-8be4df61-93ca-11d2-aa0d-00e098032b8c")) << r.err;
  EXPECT_TRUE(has(r.out, "the image is in User mode, as the source was")) << r.out;
  EXPECT_EQ(one_byte(d, "--image s.img get SetupMode"), "00");
}

}  // namespace

namespace {

// An output line against a documented one, in which "..." stands for any text.
bool line_matches(const std::string &line, const std::string &doc) {
  std::vector<std::string> pieces;
  for (size_t at = 0;;) {
    size_t dots = doc.find("...", at);
    pieces.push_back(doc.substr(at, dots == std::string::npos ? std::string::npos : dots - at));
    if (dots == std::string::npos) break;
    at = dots + 3;
  }
  if (pieces.size() == 1) return line == doc;
  if (line.rfind(pieces.front(), 0) != 0) return false;
  size_t at = pieces.front().size();
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    at = line.find(pieces[i], at);
    if (at == std::string::npos) return false;
    at += pieces[i].size();
  }
  return line.size() >= at + pieces.back().size() &&
         line.compare(line.size() - pieces.back().size(), std::string::npos, pieces.back()) == 0;
}

// Every example of the provisioning section of docs/secure-boot.md, in
// order, in one directory: each "$ " command is run with its exit status
// ("(exit status N)", else 0) and its documented output lines, in order.
TEST(ToolKeys, ProvisioningExamplesOfTheDocsRun) {
  for (const char *t : {"openssl", "cert-to-efi-sig-list", "hash-to-efi-sig-list", "sbsign", "sbverify"})
    if (!tool_present(t)) GTEST_SKIP() << t << " is not installed (scripts/bootstrap.sh installs it)";
  if (!std::filesystem::exists(kOvmfMs)) GTEST_SKIP() << kOvmfMs << " is not installed (Debian package ovmf)";
  std::string image = driver_image();
  ASSERT_FALSE(image.empty()) << "scripts/pe_images.sh failed";
  ToolDir d;
  std::filesystem::copy_file(image, d.file("driver.efi"));

  std::istringstream doc(slurp(std::string(NV_SOURCE_DIR) + "/docs/secure-boot.md"));
  struct Example {
    std::string command;
    std::vector<std::string> output;
    int exit_code = 0;
  };
  std::vector<Example> examples;
  bool inside = false;
  for (std::string line; std::getline(doc, line);) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Provisioning with `nvstore keys`";
    if (!inside || line.rfind("    ", 0) != 0) continue;
    std::string text = line.substr(4);
    if (text.rfind("$ ", 0) == 0) {
      examples.push_back({text.substr(2), {}, 0});
    } else if (!examples.empty()) {
      if (std::sscanf(text.c_str(), "(exit status %d)", &examples.back().exit_code) == 1) continue;
      if (text != "...") examples.back().output.push_back(text);
    }
  }
  ASSERT_GE(examples.size(), 20u) << "the provisioning section was not found";
  for (const Example &e : examples) {
    SCOPED_TRACE(e.command);
    Result r = sh(d, e.command + " 2>&1");
    EXPECT_EQ(r.exit_code, e.exit_code) << r.out;
    std::istringstream got(r.out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(got, l);) lines.push_back(l);
    size_t at = 0;
    for (const std::string &want : e.output) {
      while (at < lines.size() && !line_matches(lines[at], want)) ++at;
      EXPECT_LT(at, lines.size()) << "not in the output, in order: " << want << "\n" << r.out;
      if (at < lines.size()) ++at;
    }
  }
}

}  // namespace
