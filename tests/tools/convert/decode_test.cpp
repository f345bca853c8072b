// --decode: the well-known variables of a real OVMF store and of key lists
// made with openssl and efitools at test time, and data that does not have
// the shape its name promises.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "convert/decode.h"
#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::ToolDir;
using nvtool_test::shell_quote;

namespace {

const char *kOvmfMs = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const EFI_GUID kSecurityDb = {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

nlohmann::json find_var(const nlohmann::json &list, const std::string &name) {
  for (const auto &v : list)
    if (v["name"] == name) return v;
  return nullptr;
}

std::vector<uint8_t> unhex(const std::string &h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

}  // namespace

TEST(ToolDecode, OvmfBootOptionsConsolesAndLanguages) {
  if (!std::filesystem::exists(kOvmfMs)) GTEST_SKIP() << kOvmfMs << " is not installed (Debian package ovmf)";
  ToolDir d;
  Result r = d.run(std::string("--variable-hob ") + kOvmfMs + " list --json --decode");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json list = nlohmann::json::parse(r.out);

  nlohmann::json boot1 = find_var(list, "Boot0001")["decoded"];
  EXPECT_EQ(boot1["kind"], "load option");
  EXPECT_EQ(boot1["description"], "UEFI QEMU HARDDISK QM00001 ");
  EXPECT_EQ(boot1["device_path"], "PciRoot(0x0)/Pci(0x1f,0x2)/Sata(0,65535,0)");
  EXPECT_EQ(boot1["attributes"], nlohmann::json({"ACTIVE"}));
  EXPECT_EQ(boot1["optional_data"], "4eac0881119f594d850ee21a522c59b2");
  nlohmann::json boot0 = find_var(list, "Boot0000")["decoded"];
  EXPECT_EQ(boot0["description"], "UiApp");
  EXPECT_EQ(boot0["attributes"], nlohmann::json({"ACTIVE", "HIDDEN", "CATEGORY_APP"}));
  EXPECT_EQ(boot0["device_path"],
            "FvVol(7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1)/FvFile(462caa21-7614-4503-836e-8ab6f4662331)");

  // Every instance of a multi-instance console path.
  nlohmann::json conin = find_var(list, "ConIn")["decoded"]["device_paths"];
  ASSERT_EQ(conin.size(), 4u) << conin;
  EXPECT_EQ(conin[0], "PciRoot(0x0)/Pci(0x1f,0x0)/Acpi(0x030341d0,0x0)");
  EXPECT_EQ(conin[3], "UsbHID(0xffff,0xffff,1,1)");
  EXPECT_EQ(find_var(list, "ConOut")["decoded"]["device_paths"].size(), 2u);

  EXPECT_EQ(find_var(list, "Lang")["decoded"]["language"], "eng");
  EXPECT_EQ(find_var(list, "PlatformLang")["decoded"]["language"], "en");
  EXPECT_EQ(find_var(list, "Timeout")["decoded"]["seconds"], 0);
  // A variable without a decoded form has no "decoded" member.
  EXPECT_FALSE(find_var(list, "MTC").contains("decoded"));

  // The text forms carry the same fields.
  r = d.run(std::string("--variable-hob ") + kOvmfMs + " get Boot0001 --decode");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  device_path: PciRoot(0x0)/Pci(0x1f,0x2)/Sata(0,65535,0)\n"), std::string::npos) << r.out;
  r = d.run(std::string("--variable-hob ") + kOvmfMs + " list --decode");
  EXPECT_NE(r.out.find("    description: EFI Internal Shell\n"), std::string::npos) << r.out;
  // --decode goes with the text and JSON forms only.
  EXPECT_EQ(d.run("get Boot0001 --decode --hex").exit_code, 2);
}

TEST(ToolDecode, SignatureListsWithCertificatesMadeByOpenssl) {
  ToolDir d;
  const std::string owner = "3d1c5a7e-2b4f-4c8d-9e0a-1f2b3c4d5e6f";
  std::string key = d.file("k.key"), crt = d.file("k.crt"), esl = d.file("k.esl");
  ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + shell_quote(key) + " -out " + shell_quote(crt) +
               " -days 3650 -subj '/CN=Decode Test KEK/O=nvstore' -set_serial 0x1234"),
            0);
  ASSERT_EQ(sh("cert-to-efi-sig-list -g " + owner + " " + shell_quote(crt) + " " + shell_quote(esl)), 0)
      << "efitools is needed";
  // A second list of two SHA-256 hashes behind the certificate list.
  std::vector<uint8_t> lists = d.read("k.esl");
  std::vector<uint8_t> sha = unhex("2616c4c14c509240aca941f936934328");  // EFI_CERT_SHA256_GUID, stored order
  auto put32 = [](std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  put32(sha, 28 + 2 * 48);
  put32(sha, 0);
  put32(sha, 48);
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < 16; ++i) sha.push_back(uint8_t(0x40 + i));
    for (int i = 0; i < 32; ++i) sha.push_back(uint8_t(s * 32 + i));
  }
  lists.insert(lists.end(), sha.begin(), sha.end());
  d.write("lists.esl", lists);

  // dbDefault is volatile: set and read it in one boot.
  Result r = d.run("run --no-echo -", "set dbDefault --attrs BS,RT --file lists.esl\nget dbDefault --json --decode\n");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  nlohmann::json dec = nlohmann::json::parse(r.out)["decoded"];
  ASSERT_EQ(dec["kind"], "signature lists") << dec;
  ASSERT_EQ(dec["lists"].size(), 2u);
  nlohmann::json x509 = dec["lists"][0];
  EXPECT_EQ(x509["type"], "a5c059a1-94e4-4aa7-87b5-ab155c2bf072");
  EXPECT_EQ(x509["type_name"], "X.509 Certificate");
  ASSERT_EQ(x509["signatures"].size(), 1u);
  nlohmann::json cert = x509["signatures"][0];
  EXPECT_EQ(cert["owner"], owner);
  EXPECT_EQ(cert["subject"], "O=nvstore,CN=Decode Test KEK");
  EXPECT_EQ(cert["issuer"], cert["subject"]);  // self-signed
  EXPECT_EQ(cert["serial"], "1234");
  ASSERT_TRUE(cert["not_before"].is_string());
  std::string nb = cert["not_before"], na = cert["not_after"];
  EXPECT_EQ(nb.size(), 20u) << nb;  // 2026-01-01T00:00:00Z
  auto seconds = [](const std::string &iso) {
    std::tm tm{};
    EXPECT_NE(strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << iso;
    return int64_t(timegm(&tm));
  };
  EXPECT_EQ(seconds(na) - seconds(nb), int64_t(3650) * 86400) << nb << " " << na;
  nlohmann::json hashes = dec["lists"][1];
  EXPECT_EQ(hashes["type_name"], "SHA-256");
  ASSERT_EQ(hashes["signatures"].size(), 2u);
  EXPECT_EQ(hashes["signatures"][1]["data"].get<std::string>().substr(0, 4), "2021");
  EXPECT_EQ(hashes["signatures"][0]["owner"], "43424140-4544-4746-4849-4a4b4c4d4e4f");
}

// Data that does not have the shape of its variable is reported as an error
// in the decoded form; the command itself succeeds.
TEST(ToolDecode, MisshapenDataIsReportedNotFatal) {
  struct Case {
    const char *name, *attrs, *hex, *error;
  };
  const Case cases[] = {
      {"Boot0007", "NV,BS,RT", "01000000ff00410000", "not a valid load option"},
      {"BootOrder", "NV,BS,RT", "010002", "odd number of bytes"},
      {"BootNext", "NV,BS,RT", "01", "expected 2 bytes"},
      {"Timeout", "NV,BS,RT", "050000", "expected 2 bytes"},
      {"ConOut", "NV,BS,RT", "02010c00d041030a00000000", "not a valid device path"},    // no end node
      {"ErrOut", "NV,BS,RT", "02014000d041030a000000007fff0400", "not a valid device path"},  // node runs past
      {"PlatformLang", "NV,BS,RT", "656e0a00", "not printable ASCII"},
      {"dbDefault", "BS,RT", "a159c0a5e494a74a87b5ab155c2bf072ff000000", "is cut off"},
      {"KEKDefault", "BS,RT", "a159c0a5e494a74a87b5ab155c2bf0721c0000000000000010000000", "inconsistent sizes"},
  };
  std::string script;
  for (const Case &c : cases)
    script += std::string("set ") + c.name + " --attrs " + c.attrs + " --hex " + c.hex + "\nget " + c.name +
              " --json --decode\n";
  ToolDir d;
  Result r = d.run("run --no-echo -", script);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // One JSON object per get, in order.
  std::vector<nlohmann::json> outs;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find("\n}\n", at);
    if (end == std::string::npos) break;
    outs.push_back(nlohmann::json::parse(r.out.substr(at, end + 2 - at)));
    at = end + 3;
  }
  ASSERT_EQ(outs.size(), std::size(cases)) << r.out;
  for (size_t i = 0; i < outs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(outs[i]["decoded"].is_object()) << outs[i];
    EXPECT_NE(outs[i]["decoded"].value("error", "").find(cases[i].error), std::string::npos) << outs[i]["decoded"];
  }

  // A description with a lone surrogate still gives valid JSON.
  r = d.run("run --no-echo -", "set Boot0009 --attrs NV,BS,RT --hex 010000000400410000d800007fff0400\n"
                               "get Boot0009 --json --decode\nlist --json --decode\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out.substr(0, r.out.find("\n}\n") + 2));
  std::string desc = j["decoded"]["description"];
  EXPECT_EQ(desc.rfind("A\xEF\xBF\xBD", 0), 0u) << j;  // U+FFFD where the surrogate was
}

// The modes and code lists that the store cannot be made to hold here (the
// driver keeps the mode variables itself), decoded in-process.
TEST(ToolDecode, ModesAndLanguageCodeLists) {
  struct Case {
    std::u16string name;
    std::vector<uint8_t> data;
    const char *key;
    nlohmann::json expect;
  };
  const Case cases[] = {
      {u"SecureBoot", {1}, "meaning", "enabled"},
      {u"SecureBoot", {0}, "meaning", "disabled"},
      {u"SetupMode", {1}, "meaning", "setup mode"},
      {u"SetupMode", {0}, "meaning", "user mode"},
      {u"VendorKeys", {1}, "meaning", "vendor keys unchanged"},
      {u"SecureBoot", {2}, "meaning", "not a valid value"},
      {u"SecureBoot", {1, 0}, "error", "expected 1 byte"},
      {u"LangCodes", {'e', 'n', 'g', 'f', 'r', 'a'}, "languages", {"eng", "fra"}},
      {u"LangCodes", {'e', 'n', 'g', 'f'}, "error", "not a list of three-letter codes"},
      {u"PlatformLangCodes", {'e', 'n', '-', 'U', 'S', ';', 'f', 'r', 0}, "languages", {"en-US", "fr"}},
      {u"BootOrder", {1, 0, 0x0A, 0}, "order", {"Boot0001", "Boot000A"}},
      {u"DriverOrder", {0xFF, 0xFF}, "order", {"DriverFFFF"}},
      {u"BootNext", {3, 0}, "option", "Boot0003"},
      {u"Timeout", {0xFF, 0xFF}, "meaning", "wait for a key"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()) + " " + c.expect.dump());
    std::optional<nlohmann::ordered_json> j = nvtool::decode_variable(c.name, EFI_GLOBAL_VARIABLE_GUID, c.data);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(nlohmann::json((*j)[c.key]), c.expect) << j->dump();
  }
  // Names are matched with their GUID.
  EXPECT_FALSE(nvtool::decode_variable(u"SecureBoot", kSecurityDb, {1}).has_value());
  EXPECT_TRUE(nvtool::decode_variable(u"db", kSecurityDb, {}).has_value());
  EXPECT_FALSE(nvtool::decode_variable(u"db", EFI_GLOBAL_VARIABLE_GUID, {}).has_value());
  EXPECT_FALSE(nvtool::decode_variable(u"Boot12345", EFI_GLOBAL_VARIABLE_GUID, {}).has_value());
  EXPECT_FALSE(nvtool::decode_variable(u"Bootabcd", EFI_GLOBAL_VARIABLE_GUID, {}).has_value());
}

// Every cut and every bent byte of real load options and console paths
// either decodes or says why not; libefivar is never handed a path that runs
// past the data (the sanitizer build checks the reads).
TEST(ToolDecode, EveryCutOfRealDataIsHandledSafely) {
  if (!std::filesystem::exists(kOvmfMs)) GTEST_SKIP() << kOvmfMs << " is not installed (Debian package ovmf)";
  ToolDir d;
  for (const char *name : {"Boot0001", "ConIn"}) {
    Result r = d.run(std::string("--variable-hob ") + kOvmfMs + " get " + name + " --hex");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<uint8_t> full = unhex(r.out);
    std::u16string n(name, name + std::strlen(name));
    for (size_t len = 0; len < full.size(); ++len) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + long(len));
      std::optional<nlohmann::ordered_json> j = nvtool::decode_variable(n, EFI_GLOBAL_VARIABLE_GUID, cut);
      ASSERT_TRUE(j.has_value());
      if (std::string(name) == "ConIn") EXPECT_TRUE(j->contains("error")) << len;  // the end node is missing
    }
    // Sizes and lengths that lie: every byte set to 0x00 and to 0xFF in turn.
    for (size_t at = 0; at < full.size(); ++at)
      for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF)}) {
        std::vector<uint8_t> bent = full;
        bent[at] = v;
        EXPECT_TRUE(nvtool::decode_variable(n, EFI_GLOBAL_VARIABLE_GUID, bent).has_value()) << at;
      }
  }
}
