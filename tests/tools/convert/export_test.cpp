// export and import as processes: round trips through JSON and through
// reference-format stores (Debian's OVMF files as the measure of the layout),
// refusals reported one by one, and bad input that changes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "support/auth_fixture.h"
#include "support/flash_fixture.h"
#include "support/image_builder.h"
#include "support/reference_store.h"
#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::ToolDir;
using nvtest::reference_store;

namespace {

const char *kOvmfMs = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
const std::string kGuid = "6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44";

struct Var {
  std::vector<std::string> attrs;
  std::string data;
  bool operator==(const Var &) const = default;
};
using Vars = std::map<std::string, Var>;  // NAME-GUID -> attributes and data

// Every non-volatile variable of an image, read with list and get (not with
// export, which is what is being measured).
Vars nv_variables(const ToolDir &d, const std::string &image, const std::string &extra = "") {
  Result r = d.run("--image " + image + " " + extra + " list --json");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string script;
  for (const auto &v : nlohmann::json::parse(r.out))
    script += "get '" + v["name"].get<std::string>() + "-" + v["guid"].get<std::string>() + "' --json\n";
  r = d.run("--image " + image + " run --no-echo -", script);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Vars out;
  size_t at = 0;
  for (size_t end; (end = r.out.find("\n}\n", at)) != std::string::npos; at = end + 3) {
    nlohmann::json j = nlohmann::json::parse(r.out.substr(at, end + 2 - at));
    std::vector<std::string> attrs = j["attributes"];
    if (std::find(attrs.begin(), attrs.end(), "NV") == attrs.end()) continue;
    out[j["name"].get<std::string>() + "-" + j["guid"].get<std::string>()] = {attrs, j["data"]};
  }
  return out;
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An image that holds OVMF's boot options and consoles, variables of our own
// (a name outside ASCII, binary data, an appended value, one near the record
// size limit) and a deleted one.
void fill(const ToolDir &d, const std::string &image) {
  ASSERT_EQ(d.run("--image " + image + " init --size 256K").exit_code, 0);
  if (std::filesystem::exists(kOvmfMs)) {
    Result r = d.run("--image " + image + " --variable-hob " + kOvmfMs + " list");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::vector<uint8_t> big(20000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  d.write("big.bin", big);
  std::string g = " --guid " + kGuid;
  Result r = d.run("--image " + image + " run -",
                   "set Grüße" + g + " --attrs NV,BS,RT --hex 00ff10\n"
                   "set Blob" + g + " --attrs NV,BS --file big.bin\n"
                   "set Log" + g + " --attrs NV,BS,RT --text one\n"
                   "set Log" + g + " --attrs NV,BS,RT --text ,two --append\n"
                   "set Gone" + g + " --attrs NV,BS --u8 1\n"
                   "delete Gone" + g + "\n"
                   "set Volatile" + g + " --attrs BS,RT --u8 2\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace

TEST(ToolExport, JsonRoundTripGivesTheSameVariables) {
  ToolDir d;
  fill(d, "a.img");
  Result r = d.run("--image a.img export --json a.json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(d.read("a.json"));
  EXPECT_EQ(j["version"], 2);
  bool saw_blob = false;
  for (const auto &v : j["variables"]) {
    EXPECT_NE(v["name"], "Volatile");  // only what the store keeps
    EXPECT_NE(v["name"], "Gone");
    EXPECT_TRUE(v["attr"].is_number_unsigned()) << v;
    EXPECT_FALSE(v.contains("time")) << v;  // no authenticated variable here
    if (v["name"] == "Blob") {
      saw_blob = true;
      EXPECT_EQ(v["guid"], kGuid);
      EXPECT_EQ(v["attr"], 3);
      EXPECT_EQ(v["data"].get<std::string>().substr(0, 8), "00070e15");
    }
  }
  EXPECT_TRUE(saw_blob);

  ASSERT_EQ(d.run("--image b.img init --size 256K").exit_code, 0);
  r = d.run("--image b.img import --json a.json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "imported " + std::to_string(j["variables"].size()) + " of " +
                       std::to_string(j["variables"].size()) + " variables\n");
  Vars a = nv_variables(d, "a.img"), b = nv_variables(d, "b.img");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.at("Grüße-" + kGuid).data, "00ff10");
  EXPECT_EQ(a.at("Log-" + kGuid).data, "6f6e652c74776f");  // "one,two"

  // Standard input and output work as files.
  r = d.run("--image a.img export --json -");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out), j);
  ASSERT_EQ(d.run("--image c.img init --size 256K").exit_code, 0);
  r = d.run("--image c.img import --json -", r.out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nv_variables(d, "c.img"), a);
}

TEST(ToolExport, ReferenceStoreRoundTripThroughTheVariableHobAndImport) {
  ToolDir d;
  fill(d, "a.img");
  Result r = d.run("--image a.img export --ovmf a.fd");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Vars a = nv_variables(d, "a.img");

  // The variable HOB of a new image brings in the same variables.
  ASSERT_EQ(d.run("--image hob.img init --size 256K").exit_code, 0);
  EXPECT_EQ(nv_variables(d, "hob.img", "--variable-hob a.fd"), a);
  // So does import.
  ASSERT_EQ(d.run("--image imp.img init --size 256K").exit_code, 0);
  r = d.run("--image imp.img import --ovmf a.fd");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nv_variables(d, "imp.img"), a);
}

// Only added records come in, from either header format, raw or in a volume.
TEST(ToolExport, ImportTakesTheAddedRecordsOfEitherHeaderFormat) {
  const std::string guid = "13121110-1514-1716-1819-1a1b1c1d1e1f";
  ToolDir d;
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain headers" : "authenticated headers");
    std::vector<uint8_t> store = reference_store({{.name = u"Kept", .data = {0xEE}, .state = 0x3E},
                                                  {.name = u"Kept", .data = {0xC0, 0xFF, 0xEE}},
                                                  {.name = u"Dropped", .data = {1}, .state = 0x3C}},
                                                 {.plain = plain});
    std::vector<uint8_t> fv(72, 0);
    std::memcpy(fv.data() + 40, "_FVH", 4);
    fv[48] = 72;
    fv.insert(fv.end(), store.begin(), store.end());
    for (const auto &[file, bytes] : {std::pair{"raw.bin", store}, std::pair{"fv.bin", fv}}) {
      SCOPED_TRACE(file);
      d.write(file, bytes);
      std::filesystem::remove(d.file("i.img"));
      ASSERT_EQ(d.run("--image i.img init").exit_code, 0);
      Result r = d.run(std::string("--image i.img import --ovmf ") + file);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "imported 1 of 1 variable\n");
      EXPECT_EQ(d.run("--image i.img get Kept --guid " + guid + " --hex").out, "c0ffee\n");
      EXPECT_EQ(d.run("--image i.img get Dropped --guid " + guid).exit_code, 1);
    }
  }
}

// An empty variable store in our layout is Debian's file byte for byte: the
// firmware volume header, the store header and the areas behind the store.
TEST(ToolExport, ReferenceLayoutsMatchTheShippedOvmfFiles) {
  struct Case {
    const char *size_option, *shipped;
    size_t store_end;
  };
  const Case cases[] = {{"", "/usr/share/OVMF/OVMF_VARS_4M.fd", 0x40000},
                        {"--ovmf-size 528K", "/usr/share/OVMF/OVMF_VARS_4M.fd", 0x40000},
                        {"--ovmf-size 128K", "/usr/share/OVMF/OVMF_VARS.fd", 0xE000}};
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shipped);
    if (!std::filesystem::exists(c.shipped)) GTEST_SKIP() << c.shipped << " is not installed (Debian package ovmf)";
    Result r = d.run(std::string("export --ovmf out.fd --force ") + c.size_option);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<uint8_t> ours = d.read("out.fd");
    std::vector<uint8_t> theirs = read_file(c.shipped);
    ASSERT_EQ(ours.size(), theirs.size());
    const size_t headers = 72 + 28;
    EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + headers, theirs.begin()));
    EXPECT_TRUE(std::equal(ours.begin() + long(c.store_end), ours.end(), theirs.begin() + long(c.store_end)));
    // The first record follows the store header: StartId 0x55AA, State added.
    EXPECT_EQ(ours[headers], 0xAA);
    EXPECT_EQ(ours[headers + 1], 0x55);
    EXPECT_EQ(ours[headers + 2], 0x3F);
  }
}

TEST(ToolExport, ImportReportsEachRefusalAndKeepsTheRest) {
  if (!std::filesystem::exists(kOvmfMs)) GTEST_SKIP() << kOvmfMs << " is not installed (Debian package ovmf)";
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  Result r = d.run(std::string("import --ovmf ") + kOvmfMs);
  // The reference firmware's own authenticated bookkeeping (certdb, its
  // VendorKeysNv) cannot be written without its signer: each refusal is named
  // with its status, and the exit status says that not all came in. The
  // Secure Boot keys come in (tests/tools/keys_test.cpp).
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  size_t refused = 0;
  for (size_t at = 0; (at = r.err.find("nvstore: import: ", at)) != std::string::npos; ++at) ++refused;
  for (const char *bookkeeping : {"certdb-d9bee56e", "VendorKeysNv-9073e4e0"})
    EXPECT_NE(r.err.find(std::string("nvstore: import: ") + bookkeeping), std::string::npos) << bookkeeping << "\n" << r.err;
  for (const char *key : {"PK-8be4df61", "KEK-8be4df61", "db-d719b2cb", "dbx-d719b2cb"})
    EXPECT_EQ(r.err.find(std::string("nvstore: import: ") + key), std::string::npos) << key << "\n" << r.err;
  EXPECT_NE(r.err.find(": EFI_"), std::string::npos) << r.err;
  unsigned imported = 0, total = 0, said_refused = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "imported %u of %u variables; %u refused", &imported, &total, &said_refused), 3)
      << r.out;
  EXPECT_EQ(said_refused, refused);
  EXPECT_EQ(imported + refused, total);
  // What was not refused is there, Lang among it.
  EXPECT_EQ(d.run("get Lang --hex").out, "656e6700\n");
  EXPECT_EQ(d.run("get Boot0001 --hex").exit_code, 0);
}

TEST(ToolExport, BadInputIsRefusedAndChangesNothing) {
  struct Case {
    const char *what, *option;
    std::string content;  // empty: the file is not there
    const char *message;
  };
  auto json_with = [](const std::string &entries) { return "{\"version\": 2, \"variables\": [" + entries + "]}"; };
  const std::string good = "{\"name\": \"Fine\", \"guid\": \"" + kGuid + "\", \"attr\": 7, \"data\": \"01\"}";
  auto bytes = [](const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); };
  std::vector<uint8_t> cut = reference_store({{.name = u"Cut", .data = {1, 2, 3}}}, {.size = 0});
  cut.resize(cut.size() - 2);  // the data runs past the store's end
  for (int i = 0; i < 4; ++i) cut[16 + i] = uint8_t(cut.size() >> (8 * i));
  const Case cases[] = {
      {"not JSON", "--json", "{\"variables\": [", "not JSON"},
      {"no list", "--json", "{\"variables\": 5}", "\"variables\" array"},
      {"bad GUID", "--json", json_with("{\"name\": \"X\", \"guid\": \"nope\", \"attr\": 7, \"data\": \"01\"}"),
       "not a GUID"},
      {"bad hex after a good entry", "--json",
       json_with(good + ", {\"name\": \"X\", \"guid\": \"" + kGuid + "\", \"attr\": 7, \"data\": \"0g\"}"),
       "variable 1 (X)"},
      {"attr too wide", "--json",
       json_with("{\"name\": \"X\", \"guid\": \"" + kGuid + "\", \"attr\": 8589934592, \"data\": \"01\"}"), "32-bit"},
      {"short time", "--json",
       json_with("{\"name\": \"X\", \"guid\": \"" + kGuid + "\", \"attr\": 39, \"data\": \"01\", \"time\": \"00\"}"),
       "EFI_TIME"},
      {"missing file", "--json", "", "cannot read"},
      {"junk store", "--ovmf", std::string(200, '\x11'), "no variable store"},
      {"record past the end", "--ovmf", bytes(cut), "runs past the store's end"},
      {"name without terminator", "--ovmf", bytes(reference_store({{.name = u"Name", .data = {1}, .name_size = 4}})),
       "without its terminator"},
  };
  ToolDir d;
  ASSERT_EQ(d.run("init").exit_code, 0);
  ASSERT_EQ(d.run("list").exit_code, 0);  // a formatted store
  std::vector<uint8_t> before = d.read("nvstore.img");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(d.file("in"));
    if (!c.content.empty()) d.write_text("in", c.content);
    Result r = d.run(std::string("import ") + c.option + " in");
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(d.read("nvstore.img"), before) << "the image changed";
  }
  // A directory is not a file.
  std::filesystem::create_directory(d.file("dir"));
  Result r = d.run("import --json dir");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("not a file"), std::string::npos) << r.err;
  EXPECT_EQ(d.run("import").exit_code, 2);  // one of --json and --ovmf is needed
}

TEST(ToolExport, OutputFilesAreNeverOverwrittenUnasked) {
  ToolDir d;
  fill(d, "a.img");
  std::vector<uint8_t> more(40000, 0x5A);
  d.write("more.bin", more);
  ASSERT_EQ(d.run("--image a.img set More --guid " + kGuid + " --attrs NV,BS --file more.bin").exit_code, 0);
  d.write_text("keep.json", "precious");
  Result r = d.run("--image a.img export --json keep.json");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  EXPECT_EQ(d.read("keep.json"), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  EXPECT_EQ(d.run("--image a.img export --json keep.json --force").exit_code, 0);

  // The 20000- and 40000-byte variables do not fit the small layout: nothing
  // is written, and the message points to the larger one.
  r = d.run("--image a.img export --ovmf small.fd --ovmf-size 128K");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("do not fit"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("528K"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(d.file("small.fd")));
  EXPECT_EQ(d.run("--image a.img export --ovmf big.fd").exit_code, 0);
  EXPECT_EQ(d.run("--image a.img export --json x.json --ovmf-size 128K").exit_code, 2);  // a size without --ovmf
}

// Authenticated variables carry their time stamp into both forms; importing
// their plain data is refused like any unauthenticated write of them.
TEST(ToolExport, TimeStampsOfAuthenticatedVariables) {
  constexpr size_t kStore = 64 * 1024;
  uint32_t header = nvtest::region_header_bytes() + 24;
  nvt::StoreImage img(kStore, header);
  std::vector<uint8_t> region = nvtest::make_region(kStore);
  img.poke(0, std::span<const uint8_t>(region.data(), header));
  size_t h = img.head({.name = u"Stamped", .guid = nvt::kVendor, .data = {1, 2, 3}, .auth = nvt::Auth{.stamp = 1700000000}});
  img.update(h, {.data = {4, 5, 6}, .auth_stamp = 1700000100});  // 2023-11-14 22:15:00 UTC
  std::vector<uint8_t> file = img.bytes();
  file.resize(2 * kStore, 0xFF);
  ToolDir d;
  d.write("auth.img", file);

  Result r = d.run("--image auth.img export --json auth.json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json stamped, exported = nlohmann::json::parse(d.read("auth.json"));
  for (const auto &v : exported["variables"])
    if (v["name"] == "Stamped") stamped = v;
  ASSERT_FALSE(stamped.is_null());
  EXPECT_EQ(stamped["data"], "040506");
  EXPECT_EQ(stamped["time"], "e7070b0e160f00000000000000000000");
  EXPECT_NE(stamped["attr"].get<uint32_t>() & 0x20, 0u);

  r = d.run("--image auth.img export --ovmf auth.fd");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<uint8_t> fd = d.read("auth.fd");
  // Find the record by its name and read its TimeStamp field.
  std::vector<uint8_t> name = {'S', 0, 't', 0, 'a', 0, 'm', 0, 'p', 0, 'e', 0, 'd', 0, 0, 0};
  auto it = std::search(fd.begin(), fd.end(), name.begin(), name.end());
  ASSERT_NE(it, fd.end());
  size_t rec = size_t(it - fd.begin()) - 60;
  EXPECT_EQ(fd[rec], 0xAA);
  std::vector<uint8_t> time(fd.begin() + long(rec + 16), fd.begin() + long(rec + 32));
  EXPECT_EQ(time, std::vector<uint8_t>({0xe7, 0x07, 0x0b, 0x0e, 0x16, 0x0f, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  ASSERT_EQ(d.run("--image new.img init").exit_code, 0);
  r = d.run("--image new.img import --json auth.json");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("nvstore: import: Stamped-" + nvt::guid_str(nvt::kVendor) + ": EFI_"), std::string::npos)
      << r.err;
}

// After authenticated updates made by the firmware (an append, then a
// replacement, from efitools files), both forms carry the stamp of the
// latest accepted write.
TEST(ToolExport, TheStampIsTheLatestAcceptedWrites) {
  if (std::system("command -v sign-efi-sig-list >/dev/null") != 0) GTEST_SKIP() << "efitools is not installed";
  nvtest::TestPki pki;
  nvtest::TestSigner pk = pki.make("stamp PK"), kek = pki.make("stamp KEK"), db = pki.make("stamp db"),
                     more = pki.make("stamp more"), other = pki.make("stamp other");
  ToolDir d;
  d.write("PK.auth", pki.auth("PK", pki.esl(pk), pk, false, "2026-01-01 00:00:00"));
  d.write("KEK.auth", pki.auth("KEK", pki.esl(kek), pk, false, "2026-01-01 00:00:00"));
  d.write("db.auth", pki.auth("db", pki.esl(db), kek, false, "2026-01-01 00:00:00"));
  d.write("more.auth", pki.auth("db", pki.esl(more), kek, true, "2026-01-02 00:00:00"));
  d.write("other.auth", pki.auth("db", pki.esl(other), kek, false, "2026-01-03 04:05:06"));
  const std::string db_guid = " --guid d719b2cb-3d3a-4596-a3bc-dad00e67656f --attrs NV,BS,RT,AT --file ";
  ASSERT_EQ(d.run("init").exit_code, 0);
  ASSERT_EQ(d.run("set db" + db_guid + "db.auth").exit_code, 0);
  ASSERT_EQ(d.run("set KEK --attrs NV,BS,RT,AT --file KEK.auth").exit_code, 0);
  ASSERT_EQ(d.run("set PK --attrs NV,BS,RT,AT --file PK.auth").exit_code, 0);
  struct Step {
    const char *file;
    std::string append;
    std::vector<uint8_t> time;  // EFI_TIME of the write
  } steps[] = {
      {"more.auth", " --append", {0xea, 0x07, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"other.auth", "", {0xea, 0x07, 1, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.file);
    Result w = d.run("set db" + db_guid + st.file + st.append);
    ASSERT_EQ(w.exit_code, 0) << w.err;
    std::string hex;
    char b[3];
    for (uint8_t x : st.time) std::snprintf(b, sizeof b, "%02x", x), hex += b;

    Result r = d.run("export --force --json all.json");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    nlohmann::json found, all = nlohmann::json::parse(d.read("all.json"));
    for (const auto &v : all["variables"])
      if (v["name"] == "db") found = v;
    ASSERT_FALSE(found.is_null());
    EXPECT_EQ(found["time"], hex);

    r = d.run("export --force --ovmf all.fd");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<uint8_t> fd = d.read("all.fd");
    std::vector<uint8_t> name = {'d', 0, 'b', 0, 0, 0};
    // The record's name follows its 60-byte header; db's GUID sits at its end.
    bool seen = false;
    for (auto it = fd.begin(); (it = std::search(it, fd.end(), name.begin(), name.end())) != fd.end(); ++it) {
      size_t rec = size_t(it - fd.begin());
      if (rec < 60 || fd[rec - 60] != 0xAA || fd[rec - 59] != 0x55) continue;
      std::vector<uint8_t> time(fd.begin() + long(rec - 60 + 16), fd.begin() + long(rec - 60 + 32));
      EXPECT_EQ(time, st.time);
      seen = true;
    }
    EXPECT_TRUE(seen);
  }
}

// An export of a fresh image, in each form, imports into another fresh image
// with exit 0: values already held are skipped, and so are the variables the
// firmware derives itself (a machine's SetupMode of 0, say), each named as
// skipped rather than failed.
TEST(ToolImport, AnExportOfAFreshImageImportsWithExitZero) {
  ToolDir d;
  ASSERT_EQ(d.run("--image a.img init").exit_code, 0);
  ASSERT_EQ(d.run("--image a.img set Mine --guid " + kGuid + " --attrs NV,BS,RT --u8 7").exit_code, 0);
  ASSERT_EQ(d.run("--image a.img export --json a.json").exit_code, 0);
  ASSERT_EQ(d.run("--image a.img export --ovmf a.fd").exit_code, 0);
  ASSERT_EQ(d.run("--image a.img export vars").exit_code, 0);
  ASSERT_EQ(d.run("--image a.img export machine").exit_code, 0);
  // As a machine in User mode would hand them over.
  d.write("machine/SetupMode-8be4df61-93ca-11d2-aa0d-00e098032b8c", {6, 0, 0, 0, 0});
  d.write("machine/VendorKeys-8be4df61-93ca-11d2-aa0d-00e098032b8c", {6, 0, 0, 0, 0});
  struct Case {
    std::string from;
    std::vector<std::string> skipped;  // named on the output as skipped
  } cases[] = {
      {"--json a.json", {}},
      {"--ovmf a.fd", {}},
      {"vars", {}},
      {"machine", {"SetupMode-8be4df61-93ca-11d2-aa0d-00e098032b8c", "VendorKeys-8be4df61-93ca-11d2-aa0d-00e098032b8c"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.from);
    std::filesystem::remove(d.file("b.img"));
    ASSERT_EQ(d.run("--image b.img init").exit_code, 0);
    Result r = d.run("--image b.img import " + c.from);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("skipped") != std::string::npos, !c.skipped.empty()) << r.out;
    for (const std::string &n : c.skipped) {
      EXPECT_NE(r.err.find(n + ": skipped"), std::string::npos) << r.err;
    }
    EXPECT_EQ(d.run("--image b.img get Mine --guid " + kGuid + " --hex").out, "07\n");
    EXPECT_EQ(d.run("--image b.img get SetupMode --hex").out, "01\n");
  }
}
