// The booting commands as processes: one boot per command, the file as the
// flash, scripts with resets and power cuts, the platform options.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "support/reference_store.h"
#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::ToolDir;

namespace {

// The tests' shared vendor GUID, in lower case because the JSON output is compared with it
// literally. The same value appears as bytes in reference_store() and is typed out in several
// argument strings below, so a change here has to be made in those places too.
const std::string kGuid = "6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44";

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// Returns the first entry whose name matches and ignores the GUID, so it suits lists where a name
// occurs once. With no match the nullptr becomes a JSON null, which is why callers test is_null()
// before they index the result.
nlohmann::json find_var(const nlohmann::json &list, const std::string &name) {
  for (const auto &v : list)
    if (v["name"] == name) return v;
  return nullptr;
}

// A store in the reference format with one added (0x3F) and one deleted
// (0x3E) variable, plain headers.
std::vector<uint8_t> reference_store(const std::u16string &name, const std::vector<uint8_t> &data) {
  // kGuid in its binary layout: the first three fields are little-endian, so 6d1c1e0a becomes 0a
  // 1e 1c 6d and 6f3b becomes 3b 6f, while the last eight bytes keep their written order. If the
  // two disagree, lookups by kGuid miss the imported variable.
  const std::array<uint8_t, 16> vendor = {0x0a, 0x1e, 0x1c, 0x6d, 0x3b, 0x6f, 0x52, 0x4a,
                                          0x9c, 0x1e, 0x2f, 0x0d, 0x9a, 0x7b, 0x3c, 0x44};
  // The deleted copy holds other data.
  return nvtest::reference_store({{.name = name, .data = std::vector<uint8_t>(data.size(), 0xEE), .guid = vendor,
                                   .state = 0x3E},
                                  {.name = name, .data = data, .guid = vendor}},
                                 {.size = 0, .plain = true, .free_bytes = 64});
}

// The same store behind a firmware volume header.
std::vector<uint8_t> in_firmware_volume(const std::vector<uint8_t> &store) {
  // The header takes 72 bytes, and that number appears three times: in the buffer size, in the
  // header length field at offset 48 and as the place where the store starts. They must stay
  // equal. The length is a 16-bit little-endian field, so writing its low byte is enough while the
  // value stays below 256.
  std::vector<uint8_t> fv(72 + store.size(), 0);
  // The volume signature sits at offset 40. The other header fields stay zero, so this is just
  // enough of a volume for the tool to find the store in it.
  std::memcpy(fv.data() + 40, "_FVH", 4);
  fv[48] = 72;
  std::copy(store.begin(), store.end(), fv.begin() + 72);
  return fv;
}

}  // namespace

// Nothing but the image file carries state from one run to the next, so the steps depend on their
// order: a later read proves that an earlier process really wrote its value.
TEST(ToolBoot, FirstBootSetGetListDeleteAcrossProcesses) {
  ToolDir d;
  // No image yet: the default one is created and the first boot applies the defaults.
  Result r = d.run("list --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Two copies of 128 KiB make 262144 bytes.
  EXPECT_EQ(d.read("nvstore.img").size(), 2u * 128 * 1024);
  nlohmann::json list = nlohmann::json::parse(r.out);
  nlohmann::json timeout = find_var(list, "Timeout");
  ASSERT_FALSE(timeout.is_null()) << r.out;
  EXPECT_EQ(timeout["guid"], "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  EXPECT_EQ(timeout["attributes"], (nlohmann::json{"NV", "BS", "RT"}));
  EXPECT_EQ(timeout["size"], 2);

  r = d.run("set Greeting --guid " + kGuid + " --attrs NV,BS,RT --text hello");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each command is a new boot over the file: the value is read back from flash.
  std::string upper = kGuid;
  // The GUID is given in upper case and joined to the name with a dash, to show that lookup
  // ignores case while the output below still comes in lower case. The cast matters because
  // toupper() is undefined for negative char values.
  for (char &c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  r = d.run("get Greeting-" + upper + " --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json g = nlohmann::json::parse(r.out);
  EXPECT_EQ(g["name"], "Greeting");
  EXPECT_EQ(g["guid"], kGuid);
  EXPECT_EQ(g["attributes"], (nlohmann::json{"NV", "BS", "RT"}));
  // Five bytes for "hello": --text stores no terminator, which would also spoil the append below.
  EXPECT_EQ(g["size"], 5);
  EXPECT_EQ(g["data"], "68656c6c6f");
  EXPECT_EQ(d.run("get Greeting --guid " + kGuid + " --raw").out, "hello");

  // Appending the seven bytes of ", world" to the five stored ones gives the size of 12 that the
  // list is checked for below.
  r = d.run("set Greeting-" + kGuid + " --attrs NV,BS,RT --text ', world' --append");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(d.run("get Greeting-" + kGuid + " --raw").out, "hello, world");
  // The attributes may also be a number. The 16-bit value is stored low byte first, so 0x1234
  // reads back as 34 12.
  EXPECT_EQ(d.run("set Word-" + kGuid + " --attrs 0x3 --u16 0x1234").exit_code, 0);
  EXPECT_EQ(d.run("get Word-" + kGuid + " --hex").out, "3412\n");

  list = nlohmann::json::parse(d.run("list --json").out);
  ASSERT_FALSE(find_var(list, "Greeting").is_null());
  EXPECT_EQ(find_var(list, "Greeting")["size"], 12);

  r = d.run("query --attrs NV,BS --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json q = nlohmann::json::parse(r.out);
  EXPECT_EQ(q["attributes"], (nlohmann::json{"NV", "BS"}));
  // The maximum is the size of one copy, 131072 bytes, not of the whole file. The remaining space
  // must lie strictly below it, because variables are already stored.
  EXPECT_EQ(q["maximum_variable_storage_size"], 128 * 1024);
  EXPECT_GT(q["remaining_variable_storage_size"].get<uint64_t>(), 0u);
  EXPECT_LT(q["remaining_variable_storage_size"].get<uint64_t>(), 128u * 1024);
  EXPECT_GT(q["maximum_variable_size"].get<uint64_t>(), 0u);

  EXPECT_EQ(d.run("delete Greeting --guid " + kGuid).exit_code, 0);
  r = d.run("get Greeting --guid " + kGuid);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "EFI_NOT_FOUND")) << r.err;
  EXPECT_EQ(d.run("check").exit_code, 0) << d.run("check").out;
}

TEST(ToolBoot, ExitStatusSeparatesUsageErrorsFromEfiErrors) {
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  ASSERT_EQ(d.run("list").exit_code, 0);  // first boot done
  // Taken after the first boot, when the defaults are already in the image. A difference at the
  // end of the loop therefore means that a rejected command wrote something.
  std::vector<uint8_t> before = d.read("nvstore.img");
  const char *usage[] = {
      "set X --attrs NV,XX --u8 1",               // unknown attribute
      "set X --attrs NV,BS --u8 1 --text a",       // two values
      "set X --attrs NV,BS",                       // no value
      "set X --attrs NV,BS --u8 256",              // does not fit
      "get X --guid not-a-guid",
      "get X-6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44 --guid 8be4df61-93ca-11d2-aa0d-00e098032b8c",
      "get",
      "frobnicate",
      "--via tcp list",
  };
  // Usage errors exit with 2 and must explain themselves on standard error. Failures reported by
  // the variable services exit with 1, as the checks after the loop show.
  for (const char *args : usage) {
    Result r = d.run(args);
    EXPECT_EQ(r.exit_code, 2) << args << ": " << r.err;
    EXPECT_FALSE(r.err.empty()) << args;
  }
  EXPECT_EQ(d.read("nvstore.img"), before);

  Result r = d.run("get NoSuchVariable --guid " + kGuid);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "get: EFI_NOT_FOUND")) << r.err;
  // After exit of boot services a new variable needs runtime access.
  r = d.run("--runtime set Late --guid " + kGuid + " --attrs NV,BS --u8 1");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "EFI_INVALID_PARAMETER")) << r.err;
  EXPECT_EQ(d.run("--help").exit_code, 0);
  EXPECT_EQ(d.run("set --help").exit_code, 0);
}

TEST(ToolBoot, ABadArgumentDoesNotCreateTheDefaultImage) {
  ToolDir d;
  // The directory starts without an image and is shared by the whole loop, so a file created by
  // one bad command would also fail the checks of those after it.
  for (const char *args : {"get X --guid not-a-guid", "set X --guid 6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44 "
                                                      "--attrs NV,XX --u8 1",
                           "query --attrs QQ", "frobnicate"}) {
    Result r = d.run(args);
    EXPECT_EQ(r.exit_code, 2) << args << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists(d.file("nvstore.img"))) << args;
  }
  Result r = d.run("frobnicate");
  EXPECT_TRUE(has(r.err, "unknown command 'frobnicate'")) << r.err;
}

// What one copy cannot protect is said when such an image is made; the
// other images get no warning.
TEST(ToolBoot, InitWithOneCopyWarnsOfWhatItCannotProtect) {
  ToolDir d;
  struct Case {
    const char *args;
    bool warns;
  } cases[] = {{"--image one.img --copies 1 init", true},
               {"--image two.img init", false},
               {"--image mem.img --memory-only init", false}};
  // The warning is compared with the expectation in both directions, so a needless one fails as
  // well. The memory-only image also has one copy, yet it must stay silent.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    Result r = d.run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(has(r.err, "warning: one copy"), c.warns) << r.err;
  }
}

TEST(ToolBoot, AnImageUsedWithTheOtherCopyCountIsLeftAloneWithAHint) {
  ToolDir d;
  ASSERT_EQ(d.run("--image one.img --copies 1 init").exit_code, 0);
  // Writing a variable here, and booting two.img below, puts records into both images, so the
  // mismatch is tried on stores in use and not on erased files.
  ASSERT_EQ(d.run("--image one.img --copies 1 set Kept --guid " + kGuid + " --attrs NV,BS --u8 5").exit_code, 0);
  ASSERT_EQ(d.run("--image two.img init").exit_code, 0);
  ASSERT_EQ(d.run("--image two.img list").exit_code, 0);
  struct Case {
    // The wrong option ends in a space because it is pasted directly before the command. For
    // one.img it is empty: the default of two copies is already the wrong count.
    const char *image, *wrong, *right;
  } cases[] = {{"one.img", "", "--copies 1"}, {"two.img", "--copies 1 ", "--copies 2"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.image);
    std::string img = std::string("--image ") + c.image + " ";
    std::vector<uint8_t> before = d.read(c.image);
    // Both commands must refuse with exit status 1 and the same hint, but list prints it on
    // standard error and check on standard output.
    Result r = d.run(img + c.wrong + "list");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.err, std::string("(give ") + c.right + ")")) << r.err;
    r = d.run(img + c.wrong + "check");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.out, std::string("(give ") + c.right + ")")) << r.out;
    EXPECT_EQ(d.read(c.image), before);
  }
  // Opened with the right count, the image still yields its variable, so the refused commands did
  // no harm.
  EXPECT_EQ(d.run("--image one.img --copies 1 get Kept --guid " + kGuid + " --hex").out, "05\n");
}

TEST(ToolBoot, DefaultsLayeredAheadReadTheSameOnBothPaths) {
  ToolDir d;
  // Stores 3, a value that differs from both layered defaults, so the output tells which source
  // answered: 3 from the store, 5 with --defaults-first and 0 with --mfg-mode, each as a
  // little-endian 16-bit number.
  ASSERT_EQ(d.run("set Timeout --attrs NV,BS,RT --u16 3").exit_code, 0);
  struct Case {
    const char *flags, *hex;
  } cases[] = {{"", "0300\n"}, {"--defaults-first ", "0500\n"}, {"--mfg-mode ", "0000\n"}};
  for (const Case &c : cases) {
    // The third entry is not a transport but the runtime switch. It shares the loop because reads
    // after boot services have ended must give the same values.
    for (const char *via : {"--via comm ", "--via smm ", "--runtime "}) {
      SCOPED_TRACE(std::string(c.flags) + via);
      Result r = d.run(std::string(c.flags) + via + "get Timeout --hex");
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, c.hex);
    }
  }
}

TEST(ToolBoot, RuntimeHidesBootServiceVariablesOnBothPaths) {
  ToolDir d;
  ASSERT_EQ(d.run("set BootOnly --guid " + kGuid + " --attrs NV,BS --u8 7").exit_code, 0);
  for (const char *via : {"comm", "smm"}) {
    SCOPED_TRACE(via);
    std::string v = std::string("--via ") + via + " ";
    // Reading the variable without --runtime first proves that it exists, so the not-found result
    // below comes from its missing RT attribute.
    EXPECT_EQ(d.run(v + "get BootOnly --guid " + kGuid + " --hex").out, "07\n");
    Result r = d.run(v + "--runtime get BootOnly --guid " + kGuid);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.err, "EFI_NOT_FOUND")) << r.err;
    nlohmann::json list = nlohmann::json::parse(d.run(v + "--runtime list --json").out);
    EXPECT_TRUE(find_var(list, "BootOnly").is_null());
    // Timeout has runtime access and must still be listed. Without this check an empty list would
    // pass too.
    EXPECT_FALSE(find_var(list, "Timeout").is_null());
  }
  EXPECT_EQ(d.run("--locked list").exit_code, 0);
}

TEST(ToolRun, PowerCutInTheMiddleOfAWriteAndRecoveryAfterReset) {
  ToolDir d;
  // The power cut is armed before the write it is to interrupt, and each expect judges the command
  // just above it. The second get runs after the reset, so it shows what a new boot recovers from
  // the flash.
  d.write_text("cut.nvs",
               "# counter survives a cut write\n"
               "set Counter --guid " + kGuid + " --attrs NV,BS,RT --u32 1\n"
               "power-cut 12 --seed 3\n"
               "set Counter-" + kGuid + " --attrs NV,BS,RT --u32 2\n"
               "expect DEVICE_ERROR\n"
               "get Counter-" + kGuid + " --hex   # no flash needed\n"
               "reset\n"
               "get Counter-" + kGuid + " --hex\n");
  Result r = d.run("run cut.nvs");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Matches the echoed commands together with the output, which ties the value to the get after
  // the reset. 01000000 is the old value 1 as a little-endian 32-bit number: the interrupted
  // update to 2 must not show.
  EXPECT_TRUE(has(r.out, "> reset\n> get Counter-" + kGuid + " --hex\n01000000\n")) << r.out;
  // The cut record stays in the file until the next compaction.
  r = d.run("check");
  // A torn record makes check fail although the data is intact. The commands below show that the
  // store can still be read and updated in that state.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.out, "torn")) << r.out;
  EXPECT_EQ(d.run("get Counter-" + kGuid + " --hex").out, "01000000\n");
  EXPECT_EQ(d.run("set Counter-" + kGuid + " --attrs NV,BS,RT --u32 2").exit_code, 0);
  EXPECT_EQ(d.run("get Counter-" + kGuid + " --hex").out, "02000000\n");
}

TEST(ToolRun, ExpectFailuresAndScriptErrors) {
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  // init alone leaves the image erased, and a first boot would write the defaults. Comparing with
  // these bytes later therefore reveals even a boot that ran no script line.
  std::vector<uint8_t> erased = d.read("nvstore.img");
  // A bad line is found before the boot: the erased image stays erased.
  Result r = d.run("run -", "list\nget\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "line 2")) << r.err;
  r = d.run("run -", "list\nfly away\n");
  EXPECT_EQ(r.exit_code, 2);
  // The quote is never closed, so the line cannot be split into arguments.
  r = d.run("run -", "set 'open --attrs NV\n");
  EXPECT_EQ(r.exit_code, 2);
  // Arguments are checked as well, not only the syntax: nothing runs.
  struct BadLine {
    const char *line, *message;
  } bad[] = {
      {"set B --guid not-a-guid --attrs NV,BS --u8 1", "line 2: not a GUID"},
      {"set B --guid 6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44 --attrs NV,QQ --u8 1", "line 2: unknown attribute"},
      {"set B --guid 6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44 --attrs NV,BS --u8 300", "line 2: value does not fit"},
      {"set B --guid 6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44 --attrs NV,BS --file missing.bin", "line 2: cannot read"},
      {"power-cut lots", "line 2: not a number"},
      {"repeat many list", "line 2: not a number"},
      {"dump", "line 2: dump runs on the command line"},
      {"--via smm list", "line 2: a line starts with its command"},
  };
  for (const BadLine &b : bad) {
    r = d.run("run -", "set A --guid " + kGuid + " --attrs NV,BS --u8 1\n" + b.line + "\n");
    EXPECT_EQ(r.exit_code, 2) << b.line;
    EXPECT_TRUE(has(r.err, b.message)) << b.line << ": " << r.err;
    EXPECT_EQ(r.out, "") << b.line;
  }
  EXPECT_EQ(d.read("nvstore.img"), erased);

  // An expected failure counts as success: the script goes on to the next line and exits with 0.
  r = d.run("run -", "get Missing --guid " + kGuid + "\nexpect EFI_NOT_FOUND\nget Timeout --hex\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "  -> EFI_NOT_FOUND\n")) << r.out;
  // An expect also fails when the command succeeded. The status may be written without its EFI_
  // prefix, while the message shows it in full.
  r = d.run("run -", "get Timeout --hex\nexpect NOT_FOUND\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "line 2: expected EFI_NOT_FOUND, got EFI_SUCCESS")) << r.err;
  // A failure without an expect stops the script.
  r = d.run("run --no-echo -", "get Missing --guid " + kGuid + "\nset After --guid " + kGuid +
                                   " --attrs NV,BS --u8 1\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "line 1: get: EFI_NOT_FOUND")) << r.err;
  // The variable of the second line must be missing, which proves that the script stopped at its
  // first failure.
  EXPECT_EQ(d.run("get After --guid " + kGuid).exit_code, 1);
  // exit-boot-services, ready-to-lock and repeat.
  r = d.run("run --no-echo -", "repeat 3 set N --guid " + kGuid + " --attrs NV,BS,RT --text x --append\n"
                               "ready-to-lock\nexit-boot-services\nget N --guid " + kGuid + " --hex\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "787878\n");
}

TEST(ToolPlatform, VariableHobRawOrInAFirmwareVolume) {
  ToolDir d;
  std::vector<uint8_t> store = reference_store(u"FromHob", {0xC0, 0xFF, 0xEE});
  d.write("raw.bin", store);
  d.write("fv.bin", in_firmware_volume(store));
  for (const char *file : {"raw.bin", "fv.bin"}) {
    SCOPED_TRACE(file);
    // Each input gets its own freshly initialised image, so the second pass cannot find the
    // variable that the first one imported.
    std::string img = std::string(file) + ".img";
    Result r = d.run("--image " + img + " init");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = d.run("--image " + img + " --variable-hob " + file + " get FromHob --guid " + kGuid + " --json");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["data"], "c0ffee");  // the added copy, not the deleted one
    EXPECT_EQ(j["attributes"], (nlohmann::json{"NV", "BS", "RT"}));
  }
  // These bytes are neither a variable store nor a firmware volume, and the tool treats that as a
  // usage error.
  d.write("junk.bin", std::vector<uint8_t>(200, 0x11));
  EXPECT_EQ(d.run("--variable-hob junk.bin list").exit_code, 2);

  // A store far larger than one HOB holds, mostly erased, as in a 4 MiB
  // OVMF image: its records are handed over all the same.
  std::vector<uint8_t> big = store;
  big.resize(256 * 1024, 0xFF);
  // The store header keeps its total size at offset 16 as a little-endian 32-bit number, and it
  // must follow the resize. For 262144 bytes, 0x40000, the loop writes 00 00 04 00.
  for (int i = 0; i < 4; ++i) big[16 + i] = uint8_t(big.size() >> (8 * i));
  d.write("big.bin", in_firmware_volume(big));
  ASSERT_EQ(d.run("--image big.img init").exit_code, 0);
  Result r = d.run("--image big.img --variable-hob big.bin get FromHob --guid " + kGuid + " --hex");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "c0ffee\n");
}

TEST(ToolPlatform, OvmfVarsAsTheVariableHob) {
  const char *ovmf = "/usr/share/OVMF/OVMF_VARS.fd";
  if (!std::filesystem::exists(ovmf)) GTEST_SKIP() << ovmf << " is not installed (Debian package ovmf)";
  ToolDir d;
  Result r = d.run(std::string("--variable-hob ") + ovmf + " list --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json list = nlohmann::json::parse(r.out);
  // The platform's own default must be present next to whatever the imported file holds.
  EXPECT_FALSE(find_var(list, "Timeout").is_null());
  EXPECT_EQ(d.run("check").exit_code, 0);
}

TEST(ToolPlatform, OvmfVars4MWithMicrosoftKeysAsTheVariableHob) {
  const char *ovmf = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
  if (!std::filesystem::exists(ovmf)) GTEST_SKIP() << ovmf << " is not installed (Debian package ovmf)";
  ToolDir d;
  Result r = d.run(std::string("--variable-hob ") + ovmf + " list --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json list = nlohmann::json::parse(r.out);
  // Its boot options are imported; its Secure Boot keys need authenticated writes.
  EXPECT_FALSE(find_var(list, "Boot0000").is_null()) << r.out;
  EXPECT_TRUE(find_var(list, "PK").is_null()) << r.out;
  EXPECT_EQ(d.run("check").exit_code, 0);
}

TEST(ToolPlatform, MemoryOnlyKeepsTheBootTimeImageInTheFile) {
  ToolDir d;
  // The 192K is the whole file, 196608 bytes in a single copy, which is the size that the
  // memory-only mode expects below.
  ASSERT_EQ(d.run("--copies 1 --image m.img init --size 192K").exit_code, 0);
  std::string m = "--copies 1 --image m.img --memory-only ";
  Result r = d.run(m + "set Kept --guid " + kGuid + " --attrs NV,BS --u8 9");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A memory-only image is one copy without being told.
  EXPECT_EQ(d.run("--image m.img --memory-only get Kept --guid " + kGuid + " --hex").out, "09\n");
  r = d.run("--image m.img --copies 2 --memory-only list");  // two copies of 96K: not the memory-only size
  EXPECT_EQ(r.exit_code, 2);
  ASSERT_EQ(d.run("--image n.img --memory-only init").exit_code, 0);
  EXPECT_EQ(d.read("n.img").size(), 196608u);
  // The default image, created on first use, has that size too.
  r = d.run("--memory-only list");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Without --memory-only the default image would be two copies of 128 KiB, so the size shows that
  // the option also governs how a missing image is created.
  EXPECT_EQ(d.read("nvstore.img").size(), 196608u);
}

TEST(ToolRun, TheDemoTourRunsToItsEndAndLeavesACleanImage) {
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  // The path is quoted because the source directory may contain spaces.
  Result r = d.run(std::string("run ") + nvtool_test::shell_quote(std::string(NV_SOURCE_DIR) + "/tools/nvstore/demo.nvs"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = d.run("check");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The fill forced a compaction: the second copy is the active one now.
  nlohmann::json j = nlohmann::json::parse(d.run("dump --json").out);
  // The index counts from zero, so 1 is the second copy.
  EXPECT_EQ(j["active_copy"], 1);
}

TEST(ToolBoot, AttributesWithoutAccessDeleteTheVariable) {
  ToolDir d;
  // Each round creates the variable, deletes it through a set and repeats that set. The first such
  // set finds something to delete and succeeds, the repeat finds nothing and reports
  // EFI_NOT_FOUND. The round ends with the variable gone, so the next one can start afresh.
  for (const char *attrs : {"NV", "0"}) {
    SCOPED_TRACE(attrs);
    ASSERT_EQ(d.run("set V --guid " + kGuid + " --attrs NV,BS --u8 1").exit_code, 0);
    // Neither BS nor RT: a delete, whatever the data.
    Result r = d.run("set V --guid " + kGuid + " --attrs " + attrs + " --u8 2");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = d.run("get V --guid " + kGuid);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.err, "EFI_NOT_FOUND")) << r.err;
    r = d.run("set V --guid " + kGuid + " --attrs " + attrs + " --u8 2");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.err, "set: EFI_NOT_FOUND")) << r.err;
  }
  // The loop left no variable behind, so the plain delete command must report the same status as
  // the set that acts as a delete.
  Result r = d.run("delete V --guid " + kGuid);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "delete: EFI_NOT_FOUND")) << r.err;
}
