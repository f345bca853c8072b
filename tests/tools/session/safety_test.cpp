// What the tool does with files it must not destroy and input it must not
// trust: refusal of files without a usable store, --read-only, input checked
// at the edge, names that are not valid UCS-2 in every output, and the report
// of what a variable HOB import leaves out.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "support/flash_fixture.h"
#include "support/image_builder.h"
#include "support/reference_store.h"
#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::ToolDir;
using nvtest::reference_store;

namespace {

const std::string kGuid = "6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44";
const char *kOvmf4mMs = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

std::string sha256(const std::vector<uint8_t> &b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  std::string s;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) std::snprintf(buf, sizeof buf, "%02x", md[i]), s += buf;
  return s;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (uint8_t &x : b) x = uint8_t(rng());
  return b;
}

std::vector<uint8_t> file_bytes(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  std::vector<uint8_t> out;
  if (f == nullptr) return out;
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(uint8_t(c));
  std::fclose(f);
  return out;
}

// One store copy of `size` bytes with a region header in use and `heads` in it.
std::vector<uint8_t> store_copy(size_t size, const std::vector<nvt::Head> &heads) {
  uint32_t header = nvtest::region_header_bytes() + 24;
  nvt::StoreImage img(size, header);
  std::vector<uint8_t> region = nvtest::make_region(size, {});
  img.poke(0, std::span<const uint8_t>(region.data(), header));
  for (const nvt::Head &h : heads) img.head(h);
  return img.bytes();
}

constexpr std::array<uint8_t, 16> kVendorBytes = {0x0a, 0x1e, 0x1c, 0x6d, 0x3b, 0x6f, 0x52, 0x4a,
                                                  0x9c, 0x1e, 0x2f, 0x0d, 0x9a, 0x7b, 0x3c, 0x44};
constexpr std::array<uint8_t, 16> kGlobalBytes = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11,
                                                  0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};

}  // namespace

TEST(ToolSafety, ABootRefusesAFileWithoutAUsableStoreAndLeavesItByteForByte) {
  ToolDir d;
  struct Case {
    std::string what, file, options;
    std::vector<std::string> says;  // what the refusal tells about the file
  };
  std::vector<Case> cases;
  if (std::filesystem::exists(kOvmf4mMs)) {
    d.write("ovmf.fd", file_bytes(kOvmf4mMs));
    cases.push_back({"an OVMF variable store", "ovmf.fd", "",
                     {"open-source reference format", "--variable-hob ovmf.fd", "import --ovmf ovmf.fd"}});
  }
  // One copy: the whole file read as a single store. A firmware volume
  // header over anything but variable records is no store of this tool.
  for (const char *f : {kOvmf4mMs, "/usr/share/OVMF/OVMF_VARS.fd"})
    if (std::filesystem::exists(f)) {
      std::string name = "one-" + std::filesystem::path(f).filename().string();
      d.write(name, file_bytes(f));
      cases.push_back({std::string(f) + " as one copy", name, "--copies 1 ",
                       {"open-source reference format", "import --ovmf " + name}});
    }
  if (std::filesystem::exists("/usr/share/OVMF/OVMF_CODE_4M.fd")) {
    d.write("code.fd", file_bytes("/usr/share/OVMF/OVMF_CODE_4M.fd"));
    cases.push_back({"a firmware code volume as one copy", "code.fd", "--copies 1 ",
                     {"no variable records follow its region header"}});
  }
  d.write("random.img", random_bytes(256 * 1024, 7));
  cases.push_back({"random bytes", "random.img", "", {"no region header and is not erased"}});
  ASSERT_EQ(d.run("--image mem.img --memory-only init").exit_code, 0);
  ASSERT_EQ(d.run("--image mem.img --memory-only set Kept --guid " + kGuid + " --attrs NV,BS --u8 1").exit_code, 0);
  cases.push_back({"a memory-only image without --memory-only", "mem.img", "", {"Give --memory-only"}});
  ASSERT_EQ(d.run("--image flash.img --copies 1 init --size 192K").exit_code, 0);
  ASSERT_EQ(d.run("--image flash.img --copies 1 list").exit_code, 0);
  cases.push_back({"a flash image with --memory-only", "flash.img", "--memory-only ", {"leave out --memory-only"}});
  d.write("random192.img", random_bytes(192 * 1024, 8));
  cases.push_back({"random bytes with --memory-only", "random192.img", "--memory-only ",
                   {"does not start with a variable record"}});
  // Both copies cut off while being rewritten.
  {
    std::vector<uint8_t> two = nvtest::make_region(64 * 1024, {.state = 0xFC});
    std::vector<uint8_t> other = nvtest::make_region(64 * 1024, {.state = 0xFC});
    two.insert(two.end(), other.begin(), other.end());
    d.write("rewriting.img", two);
    cases.push_back({"no copy usable", "rewriting.img", "", {"region header, but no copy is usable", "state 0xfc"}});
  }

  const std::string commands[] = {"list", "get Kept --guid " + kGuid, "set X --guid " + kGuid + " --attrs NV,BS --u8 1",
                                  "delete Kept --guid " + kGuid, "run -"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = sha256(d.read(c.file));
    for (const std::string &cmd : commands) {
      Result r = d.run("--image " + c.file + " " + c.options + cmd, "list\n");
      EXPECT_EQ(r.exit_code, 2) << cmd << ": " << r.out << r.err;
      EXPECT_EQ(r.out, "") << cmd;
      EXPECT_TRUE(has(r.err, "nothing was changed")) << cmd << ": " << r.err;
      EXPECT_TRUE(has(r.err, "--format")) << r.err;
      for (const std::string &s : c.says) EXPECT_TRUE(has(r.err, s)) << s << ": " << r.err;
      EXPECT_EQ(sha256(d.read(c.file)), before) << cmd;
    }
    if (c.options.find("--memory-only") == std::string::npos) {
      // check describes the file too, and never points to the re-format.
      Result r = d.run("--image " + c.file + " " + c.options + "check");
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_TRUE(has(r.out, "no usable copy")) << r.out;
      for (const std::string &s : c.says) EXPECT_TRUE(has(r.out, s)) << s << ": " << r.out;
      EXPECT_FALSE(has(r.out + r.err, "--format")) << r.out;
    }
    // --read-only does not lift the refusal: a listing of an empty store
    // would say the file holds nothing.
    EXPECT_EQ(d.run("--image " + c.file + " " + c.options + "--read-only list").exit_code, 2);
    EXPECT_EQ(sha256(d.read(c.file)), before);
  }

  // --format is the consent: the boot creates an empty store over the file.
  Result r = d.run("--image random.img --format set X --guid " + kGuid + " --attrs NV,BS --u8 5");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(d.run("--image random.img get X --guid " + kGuid + " --hex").out, "05\n");
  EXPECT_EQ(d.run("--image random.img check").exit_code, 0);
  // An erased file needs no consent, and a settled store is booted as it is.
  ASSERT_EQ(d.run("--image new.img init").exit_code, 0);
  EXPECT_EQ(d.run("--image new.img list").exit_code, 0);
  EXPECT_EQ(d.run("--image mem.img --memory-only get Kept --guid " + kGuid + " --hex").out, "01\n");
}

TEST(ToolSafety, ReadOnlyBootsOnAPrivateCopy) {
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  ASSERT_EQ(d.run("set Kept --guid " + kGuid + " --attrs NV,BS --u8 1").exit_code, 0);
  ASSERT_EQ(d.run("--image mem.img --memory-only init").exit_code, 0);
  ASSERT_EQ(d.run("--image mem.img --memory-only list").exit_code, 0);
  struct Case {
    const char *image, *options;
  } cases[] = {{"nvstore.img", ""}, {"mem.img", "--memory-only "}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.image);
    std::string img = std::string("--image ") + c.image + " " + c.options + "--read-only ";
    std::string before = sha256(d.read(c.image));
    // Within one run the private copy behaves as the flash, resets included.
    Result r = d.run(img + "run --no-echo -", "set New --guid " + kGuid + " --attrs NV,BS --u8 2\nreset\n"
                                              "get New --guid " + kGuid + " --hex\n"
                                              "repeat 300 set Fill --guid " + kGuid +
                                              " --attrs NV,BS --text 0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "02\n");
    EXPECT_EQ(d.run(img + "delete Kept --guid " + kGuid).exit_code, c.options[0] ? 1 : 0);
    EXPECT_EQ(sha256(d.read(c.image)), before);
    EXPECT_EQ(d.run(std::string("--image ") + c.image + " " + c.options + "get New --guid " + kGuid).exit_code, 1);
  }
  EXPECT_EQ(d.run("get Kept --guid " + kGuid + " --hex").out, "01\n");
  // No default image is created for a read-only boot.
  ToolDir e;
  Result r = e.run("--read-only list");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "--read-only")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(e.file("nvstore.img")));
}

// A file the user cannot write is booted on a private copy. What only reads
// succeeds; a command whose change would be thrown away fails (exit 2)
// unless --read-only asked for the private copy. As root, the tool runs as
// nobody, from a world-readable folder of its own with a copy of the binary:
// the checkout may sit in a directory other users cannot enter.
TEST(ToolSafety, AFileTheUserCannotWriteKeepsNoChangeAndSaysSo) {
  ToolDir d;
  std::filesystem::path home = d.path();
  std::string tool = nvtool_test::tool_path();
  std::string as_user;
  std::string scratch;
  if (::geteuid() == 0) {
    if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is missing";
    std::string templ = (std::filesystem::temp_directory_path() / "nvstore-user.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    scratch = templ;
    home = scratch;
    ASSERT_EQ(::chmod(scratch.c_str(), 0755), 0);
    std::filesystem::copy_file(tool, home / "nvstore");
    tool = (home / "nvstore").string();
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (!dir.empty()) std::filesystem::remove_all(dir);
    }
  } cleanup{scratch};
  std::string q = nvtool_test::shell_quote(tool);
  auto run = [&](const std::string &args) {
    std::string cmd = "cd " + nvtool_test::shell_quote(home.string()) + " && " + as_user + q + " " + args +
                      " </dev/null >out.txt 2>err.txt";
    int st = std::system(cmd.c_str());
    Result r;
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::vector<uint8_t> o = file_bytes((home / "out.txt").string()), e = file_bytes((home / "err.txt").string());
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
  };
  if (!as_user.empty() && run("--version").exit_code != 0)
    GTEST_SKIP() << "nobody cannot run a copy of the tool from " << home << " (a noexec temporary folder?)";
  std::string img = (home / "nvstore.img").string();
  ASSERT_EQ(std::system((q + " --image " + nvtool_test::shell_quote(img) + " init >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((q + " --image " + nvtool_test::shell_quote(img) + " set Kept --guid " + kGuid +
                         " --attrs NV,BS --u8 1").c_str()),
            0);
  std::ofstream(home / "s.nvs") << "set X --guid " << kGuid << " --attrs NV,BS --u8 1\n";
  ASSERT_EQ(std::system((q + " --image " + nvtool_test::shell_quote(img) + " export --json " +
                         nvtool_test::shell_quote((home / "all.json").string())).c_str()),
            0);
  // The export holds Kept as 1; the image holds 2, so the import changes it.
  ASSERT_EQ(std::system((q + " --image " + nvtool_test::shell_quote(img) + " set Kept --guid " + kGuid +
                         " --attrs NV,BS --u8 2").c_str()),
            0);
  std::filesystem::create_directories(home / "m");
  ASSERT_EQ(::chmod(img.c_str(), 0444), 0);
  std::string before = sha256(file_bytes(img));
  struct Case {
    std::string args;
    int exit_code;
  } cases[] = {
      {"list", 0},
      {"get Kept --guid " + kGuid + " --hex", 0},
      {"set X --guid " + kGuid + " --attrs NV,BS --u8 1", 2},
      {"delete Kept --guid " + kGuid, 2},
      {"run s.nvs", 2},
      {"import --json all.json", 2},
      {"mount m", 2},
      {"--read-only set X --guid " + kGuid + " --attrs NV,BS --u8 1", 0},
      {"--read-only run s.nvs", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    Result r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.args.rfind("--read-only", 0) != 0) EXPECT_TRUE(has(r.err, "private copy")) << r.err;
    if (c.exit_code != 0) EXPECT_TRUE(has(r.err, "not kept") && has(r.err, "--read-only")) << r.err;
    EXPECT_EQ(sha256(file_bytes(img)), before);
  }
}

TEST(ToolInput, BadInputIsRefusedAtTheEdgeWithNothingChanged) {
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  ASSERT_EQ(d.run("list").exit_code, 0);
  std::filesystem::create_directory(d.file("adir"));
  std::vector<uint8_t> before = d.read("nvstore.img");
  auto q = nvtool_test::shell_quote;
  struct Case {
    std::string args, says;
  } cases[] = {
      {"--image big.img init --size 18446744073709551615K", "does not fit 64 bits"},
      {"--image big.img init --size 18014398509481984K", "does not fit 64 bits"},
      {"--image big.img init --size 99999999999999999999", "not a number"},
      // A lone surrogate (U+D800 encoded), overlong '/', overlong NUL, a
      // truncated sequence, a stray continuation byte, a character beyond U+FFFF.
      {"get " + q("A\xed\xa0\x80") + " --guid " + kGuid, "not valid UTF-8"},
      {"set " + q("\xc0\xaf") + " --guid " + kGuid + " --attrs NV,BS --u8 1", "not valid UTF-8"},
      {"set " + q("A\xc0\x80") + " --guid " + kGuid + " --attrs NV,BS --u8 1", "not valid UTF-8"},
      {"delete " + q("A\xc3") + " --guid " + kGuid, "not valid UTF-8"},
      {"get " + q("\x80" "A") + " --guid " + kGuid, "not valid UTF-8"},
      {"get " + q("\xf0\x9f\x98\x80") + " --guid " + kGuid, "beyond U+FFFF"},
      {"set X --guid " + kGuid + " --attrs NV,BS --file adir", "--file adir is a directory"},
      {"--image adir list", "adir is a directory"},
      {"--image adir dump", "adir is a directory"},
      {"--image adir init --force", "adir is a directory"},
      {"run adir", "script adir is a directory"},
      {"--variable-hob adir list", "adir"},
  };
  for (const Case &c : cases) {
    Result r = d.run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args << ": " << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << c.args << ": " << r.err;
    EXPECT_FALSE(has(r.err, "basic_")) << r.err;  // no raw stream error
  }
  EXPECT_EQ(d.read("nvstore.img"), before);
  EXPECT_FALSE(std::filesystem::exists(d.file("big.img")));
  EXPECT_TRUE(std::filesystem::is_directory(d.file("adir")));
  // Names of the Basic Multilingual Plane pass.
  ASSERT_EQ(d.run("set " + q("Gr\xc3\xbc\xc3\x9f" "e\xe2\x82\xac") + " --guid " + kGuid + " --attrs NV,BS --u8 1").exit_code, 0);
  Result r = d.run("list --json");
  ASSERT_EQ(r.exit_code, 0);
  bool found = false;
  for (const auto &v : nlohmann::json::parse(r.out)) found |= v["name"] == "Gr\xc3\xbc\xc3\x9f" "e\xe2\x82\xac";
  EXPECT_TRUE(found) << r.out;
}

// A store whose enumeration hands back an empty name would keep every loop
// over the names going until memory ran out: list, export and a script's
// list stop with an error that names the damage (or, where the firmware
// leaves such a record out, end normally without it).
TEST(ToolInput, AnEnumerationThatGivesAnEmptyNameStopsWithTheDamageNamed) {
  struct Damage {
    const char *what;
    std::vector<nvt::Head> heads;
    const char *says;
  } damages[] = {
      {"an empty name", {{.name = u"First", .data = {1}}, {.name = u"", .data = {2}}, {.name = u"Last", .data = {3}}},
       "an empty name"},
  };
  const std::string commands[] = {"list", "list --json", "export --json -", "export vars", "run -"};
  for (const Damage &dmg : damages) {
    SCOPED_TRACE(dmg.what);
    ToolDir d;
    std::vector<uint8_t> img = store_copy(64 * 1024, dmg.heads);
    std::vector<uint8_t> erased(64 * 1024, 0xFF);
    img.insert(img.end(), erased.begin(), erased.end());
    d.write("s.img", img);
    for (const std::string &cmd : commands) {
      SCOPED_TRACE(cmd);
      // Bounded, so that a loop that never ends fails instead of hanging.
      Result r = d.run_bounded(30, "--image s.img " + cmd, "list\n");
      const int rc = r.exit_code;
      const std::string &err = r.err, &out = r.out;
      if (rc == 0) {
        EXPECT_FALSE(has(out, "  \n") || has(out, "\"\"")) << "an empty name was listed: " << out.substr(0, 2000);
        continue;
      }
      EXPECT_EQ(rc, 2) << err.substr(0, 2000);
      EXPECT_TRUE(has(err, "variable list is damaged") && has(err, dmg.says)) << err.substr(0, 2000);
    }
  }
}

TEST(ToolOutput, NamesThatAreNotValidUcs2AreEscapedInEveryOutput) {
  // Names the command line cannot give, as a store from elsewhere may hold them.
  const std::u16string lone = std::u16string(u"Lone") + char16_t(0xD800);
  const std::u16string pair_and_slash = std::u16string(u"C:\\") + char16_t(0xDC00) + char16_t(0xD83D) + char16_t(0xDE00);
  const std::string lone_shown = "Lone\\uD800";
  const std::string pair_shown = "C:\\\\\\uDC00\\uD83D\\uDE00";
  std::vector<uint8_t> img = store_copy(64 * 1024, {{.name = lone, .data = {1}}, {.name = pair_and_slash, .data = {2}},
                                                    {.name = u"Back\\slash", .data = {3}}});
  std::vector<uint8_t> erased(64 * 1024, 0xFF);
  img.insert(img.end(), erased.begin(), erased.end());
  ToolDir d;
  d.write("s.img", img);

  auto names_of = [](const nlohmann::json &list) {
    std::vector<std::string> n;
    for (const auto &v : list) n.push_back(v["name"]);
    return n;
  };
  Result r = d.run("--image s.img list --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> names = names_of(nlohmann::json::parse(r.out));
  EXPECT_NE(std::find(names.begin(), names.end(), lone_shown), names.end()) << r.out;
  EXPECT_NE(std::find(names.begin(), names.end(), pair_shown), names.end()) << r.out;
  // A valid name is never escaped.
  EXPECT_NE(std::find(names.begin(), names.end(), "Back\\slash"), names.end()) << r.out;
  r = d.run("--image s.img list");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, lone_shown)) << r.out;
  r = d.run("--image s.img dump");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, lone_shown)) << r.out;
  r = d.run("--image s.img dump --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string dumped = nlohmann::json::parse(r.out).dump();
  EXPECT_TRUE(has(dumped, nlohmann::json(lone_shown).dump())) << dumped;
  EXPECT_TRUE(has(dumped, nlohmann::json(pair_shown).dump())) << dumped;
}

TEST(ToolPlatform, VariableHobReportsEachVariableItDidNotImport) {
  ToolDir d;
  // The driver knows no global variable "Bogus", and refuses a write that
  // claims authenticated write access without an authentication header.
  d.write("ref.bin", reference_store({{.name = u"Kept", .data = {1, 2}, .guid = kVendorBytes, .attrs = 0x7},
                                      {.name = u"Bogus", .data = {3}, .guid = kGlobalBytes, .attrs = 0x7},
                                      {.name = u"Signed", .data = {4, 5, 6}, .guid = kVendorBytes, .attrs = 0x27},
                                      {.name = u"Also", .data = {7}, .guid = kVendorBytes, .attrs = 0x3}},
                                     {.size = 0, .plain = true, .free_bytes = 64}));
  ASSERT_EQ(d.run("init").exit_code, 0);
  Result r = d.run("--variable-hob ref.bin list --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "2 of 4 variables not imported")) << r.err;
  EXPECT_TRUE(has(r.err, "Bogus-8be4df61-93ca-11d2-aa0d-00e098032b8c  NV,BS,RT  1 bytes  EFI_INVALID_PARAMETER"))
      << r.err;
  EXPECT_TRUE(has(r.err, "Signed-" + kGuid + "  NV,BS,RT,AT  3 bytes  EFI_")) << r.err;
  EXPECT_FALSE(has(r.err, "Kept")) << r.err;
  EXPECT_FALSE(has(r.err, "Also")) << r.err;
  nlohmann::json list = nlohmann::json::parse(r.out);
  std::string all = list.dump();
  EXPECT_TRUE(has(all, "\"Kept\"") && has(all, "\"Also\"")) << all;

  if (!std::filesystem::exists(kOvmf4mMs)) GTEST_SKIP() << kOvmf4mMs << " is not installed (Debian package ovmf)";
  r = d.run(std::string("--variable-hob ") + kOvmf4mMs + " list --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Every variable is either listed or reported, with a status.
  list = nlohmann::json::parse(r.out);
  std::set<std::string> listed;
  for (const auto &v : list) listed.insert(v["name"].get<std::string>() + "-" + v["guid"].get<std::string>());
  for (const char *key : {"PK-8be4df61-93ca-11d2-aa0d-00e098032b8c", "KEK-8be4df61-93ca-11d2-aa0d-00e098032b8c",
                          "db-d719b2cb-3d3a-4596-a3bc-dad00e67656f", "dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f"}) {
    EXPECT_TRUE(has(r.err, std::string("  ") + key + "  NV,BS,RT,AT  ")) << key << ": " << r.err;
    EXPECT_EQ(listed.count(key), 0u) << key;
  }
  for (const char *key : {"Lang-8be4df61-93ca-11d2-aa0d-00e098032b8c", "Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c",
                          "Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8c"})
    EXPECT_TRUE(listed.count(key) == 1 || has(r.err, std::string("  ") + key + "  ")) << key << ": " << r.err;
  // Each reported line ends in a status name.
  std::istringstream lines(r.err);
  std::string line;
  std::getline(lines, line);
  EXPECT_TRUE(has(line, "variables not imported")) << line;
  while (std::getline(lines, line)) EXPECT_TRUE(has(line, "  EFI_")) << line;
}

// On a nearly full store the import drops nothing to take a variable that
// does not fit: that one is reported as refused for room (the report learns
// the status from a write made as the import makes it, from outside SMM),
// and every stored variable is still listed.
TEST(ToolPlatform, VariableHobOnAFullStoreIsReportedAndDropsNothing) {
  ToolDir d;
  ASSERT_EQ(d.run("init --size 64K").exit_code, 0);
  auto query = [&](const char *field) {
    Result q = d.run("query --attrs NV,BS,RT --json");
    EXPECT_EQ(q.exit_code, 0) << q.err;
    return nlohmann::json::parse(q.out)[field].get<uint64_t>();
  };
  // 1000-byte variables, then one that leaves about 200 bytes free.
  std::string script;
  const uint64_t fills = (query("remaining_variable_storage_size") - 2000) / 1030;
  d.write("fill.bin", std::vector<uint8_t>(1000, 0x46));
  for (uint64_t i = 0; i < fills; ++i)
    script += "set Fill" + std::to_string(i) + " --guid " + kGuid + " --attrs NV,BS,RT --file fill.bin\n";
  Result r = d.run("run - --no-echo", script);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  d.write("last.bin", std::vector<uint8_t>(size_t(query("maximum_variable_size") - 200), 0x4C));
  r = d.run("set Last --guid " + kGuid + " --attrs NV,BS,RT --file last.bin");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_LT(query("maximum_variable_size"), 1000u);

  d.write("ref.bin", reference_store({{.name = u"HobLarge", .data = std::vector<uint8_t>(1000, 0x77),
                                       .guid = kVendorBytes, .attrs = 0x7},
                                      {.name = u"HobSmall", .data = {1, 2, 3}, .guid = kVendorBytes, .attrs = 0x7}},
                                     {.size = 0, .plain = true, .free_bytes = 64}));
  r = d.run("--variable-hob ref.bin list --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "1 of 2 variables not imported")) << r.err;
  EXPECT_TRUE(has(r.err, "HobLarge-" + kGuid + "  NV,BS,RT  1000 bytes  EFI_OUT_OF_RESOURCES\n")) << r.err;
  const std::string all = nlohmann::json::parse(r.out).dump();
  for (uint64_t i = 0; i < fills; ++i)
    EXPECT_TRUE(has(all, "\"Fill" + std::to_string(i) + "\"")) << "Fill" << i << " was dropped: " << all;
  EXPECT_TRUE(has(all, "\"Last\"") && has(all, "\"HobSmall\"")) << all;
  EXPECT_FALSE(has(all, "\"HobLarge\"")) << all;
}

TEST(ToolHelp, VersionAndEveryOptionOfTheHelpIsInTheDocs) {
  ToolDir d;
  Result r = d.run("--version");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("nvstore ", 0), 0u) << r.out;
  std::vector<uint8_t> doc = file_bytes(std::string(NV_SOURCE_DIR) + "/docs/cli.md");
  std::string cli(doc.begin(), doc.end());
  ASSERT_FALSE(cli.empty());
  for (const char *cmd : {"", "init ", "list ", "get ", "set ", "delete ", "query ", "dump ", "check ", "run ",
                          "keys enroll ", "keys add ", "keys extract ", "keys list "}) {
    r = d.run(std::string(cmd) + "--help");
    ASSERT_EQ(r.exit_code, 0) << cmd;
    std::istringstream words(r.out);
    std::string w;
    while (words >> w) {
      if (w.rfind("--", 0) != 0 || w.size() < 3) continue;
      std::string opt = w.substr(0, w.find_first_of(",=[:).") == std::string::npos ? w.size() : w.find_first_of(",=[:)."));
      EXPECT_TRUE(has(cli, "`" + opt) || has(cli, " " + opt)) << cmd << "--help names " << opt << ", docs/cli.md does not";
    }
  }
  // init documents the copy count, which is a global option.
  EXPECT_TRUE(has(d.run("init --help").out, "--copies"));
}
