#include "convert/decode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

extern "C" {
#include <efivar/efiboot.h>
#include <efivar/efivar.h>
}

#include "convert/conventions.h"
#include "nv_le.h"

namespace nvtool {

namespace {

using json = nlohmann::ordered_json;

constexpr EFI_GUID kSecurityDatabaseGuid = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

// Load option attribute bits.
constexpr uint32_t kLoadOptionActive = 0x1;
constexpr uint32_t kLoadOptionForceReconnect = 0x2;
constexpr uint32_t kLoadOptionHidden = 0x8;
constexpr uint32_t kLoadOptionCategoryMask = 0x1F00;
constexpr uint32_t kLoadOptionCategoryApp = 0x100;

// The signature list header: type, list size, header size, signature size.
constexpr size_t kSigListHeader = 28;
constexpr size_t kSigOwner = 16;

bool is_hex4(const std::u16string &s, size_t at) {
  if (s.size() != at + 4) return false;
  for (size_t i = at; i < s.size(); ++i) {
    char16_t c = s[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

bool starts(const std::u16string &s, const std::u16string &prefix) { return s.rfind(prefix, 0) == 0; }

// Text from a library is shown as it comes, but JSON output must be valid
// UTF-8: a description with a lone surrogate comes back from libefiboot as
// bytes that are not; those become U+FFFD (the data itself is in "data").
std::string valid_utf8(const std::string &s) {
  return json::parse(json(s).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

json error(const char *kind, const std::string &what) { return json{{"kind", kind}, {"error", what}}; }

std::string option_name(const char *prefix, uint16_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%04X", prefix, n);
  return buf;
}

// libefivar's name for a GUID it knows ("X.509 Certificate", "Microsoft");
// nullopt when it only gives the GUID back.
std::optional<std::string> guid_name(const uint8_t *stored) {
  efi_guid_t g;
  std::memcpy(&g, stored, sizeof g);
  char *name = nullptr;
  if (efi_guid_to_name(&g, &name) < 0 || name == nullptr) return std::nullopt;
  std::string s = name;
  std::free(name);
  if (s == guid_str_bytes(stored) || s == "{" + guid_str_bytes(stored) + "}") return std::nullopt;
  return s;
}

json guid_json(const uint8_t *stored, const char *key) {
  json j;
  j[key] = guid_str_bytes(stored);
  if (std::optional<std::string> n = guid_name(stored)) j[std::string(key) + "_name"] = *n;
  return j;
}

}  // namespace

namespace {

constexpr uint8_t kEndType = 0x7F;
constexpr uint8_t kEndInstance = 0x01;
constexpr uint8_t kEndEntire = 0xFF;

std::optional<std::string> format_one(const std::vector<uint8_t> &dp) {
  auto p = reinterpret_cast<const_efidp>(dp.data());
  // libefivar reads nodes as it finds them: check the whole path first.
  if (efidp_is_valid(p, ssize_t(dp.size())) != 1) return std::nullopt;
  ssize_t need = efidp_format_device_path(nullptr, 0, p, ssize_t(dp.size()));
  if (need < 0) return std::nullopt;
  std::string out(size_t(need) + 1, '\0');
  if (efidp_format_device_path(out.data(), out.size(), p, ssize_t(dp.size())) < 0) return std::nullopt;
  out.resize(std::strlen(out.c_str()));
  return valid_utf8(out);
}

}  // namespace

std::optional<std::vector<std::string>> device_path_instances(const uint8_t *dp, size_t size) {
  // libefivar formats one instance: hand it each one, ended as a whole path.
  std::vector<std::string> texts;
  std::vector<uint8_t> inst;
  size_t at = 0;
  while (at + 4 <= size) {
    uint8_t type = dp[at], sub = dp[at + 1];
    uint16_t len = le16(dp + at + 2);
    if (len < 4 || len > size - at) return std::nullopt;
    if (type == kEndType && (sub == kEndInstance || sub == kEndEntire)) {
      inst.insert(inst.end(), {kEndType, kEndEntire, 4, 0});
      std::optional<std::string> t = format_one(inst);
      if (!t) return std::nullopt;
      texts.push_back(*t);
      inst.clear();
      at += len;
      if (sub == kEndEntire) return texts;  // bytes after the end are not part of the path
      continue;
    }
    inst.insert(inst.end(), dp + at, dp + at + len);
    at += len;
  }
  return std::nullopt;  // no end node
}

std::optional<std::string> device_path_text(const uint8_t *dp, size_t size) {
  std::optional<std::vector<std::string>> t = device_path_instances(dp, size);
  if (!t) return std::nullopt;
  std::string joined;
  for (const std::string &s : *t) joined += (joined.empty() ? "" : ",") + s;
  return joined;
}

namespace {

json decode_load_option(const std::vector<uint8_t> &data) {
  const char *kind = "load option";
  // libefiboot's accessors take a mutable option; work on a copy.
  std::vector<uint8_t> copy = data;
  auto *opt = reinterpret_cast<efi_load_option *>(copy.data());
  // libefiboot's own check reads past the data when the path length, the
  // description or a node length runs beyond it: those bounds are checked
  // here first.
  constexpr size_t kDescAt = 6;  // after Attributes and FilePathListLength
  size_t desc_end = kDescAt;
  while (desc_end + 2 <= copy.size() && le16(copy.data() + desc_end) != 0) desc_end += 2;
  if (desc_end + 2 > copy.size()) return error(kind, "not a valid load option: the description has no terminator");
  if (le16(copy.data() + 4) > copy.size() - desc_end - 2)
    return error(kind, "not a valid load option: the device path runs past the data");
  // It also walks the path's nodes by their own lengths.
  if (!device_path_instances(copy.data() + desc_end + 2, le16(copy.data() + 4)))
    return error(kind, "not a valid load option: the device path is not valid");
  if (!efi_loadopt_is_valid(opt, copy.size())) return error(kind, "not a valid load option");
  json j;
  j["kind"] = kind;
  uint32_t attrs = efi_loadopt_attrs(opt);
  json names = json::array();
  if (attrs & kLoadOptionActive) names.push_back("ACTIVE");
  if (attrs & kLoadOptionForceReconnect) names.push_back("FORCE_RECONNECT");
  if (attrs & kLoadOptionHidden) names.push_back("HIDDEN");
  if ((attrs & kLoadOptionCategoryMask) == kLoadOptionCategoryApp) names.push_back("CATEGORY_APP");
  j["attributes"] = names;
  j["attributes_value"] = attrs;
  const unsigned char *desc = efi_loadopt_desc(opt, ssize_t(copy.size()));
  j["description"] = desc ? valid_utf8(reinterpret_cast<const char *>(desc)) : std::string();
  uint16_t path_len = efi_loadopt_pathlen(opt, ssize_t(copy.size()));
  efidp path = efi_loadopt_path(opt, ssize_t(copy.size()));
  std::optional<std::string> text;
  if (path) {
    size_t avail = copy.size() - size_t(reinterpret_cast<uint8_t *>(path) - copy.data());
    text = device_path_text(reinterpret_cast<uint8_t *>(path), std::min<size_t>(path_len, avail));
  }
  j["device_path"] = text ? json(*text) : json(nullptr);
  if (!text) j["error"] = "the device path is not valid";
  unsigned char *opt_data = nullptr;
  size_t opt_len = 0;
  if (efi_loadopt_optional_data(opt, copy.size(), &opt_data, &opt_len) >= 0 && opt_len)
    j["optional_data"] = hex_str(opt_data, opt_len);
  return j;
}

json decode_order(const std::vector<uint8_t> &data, const char *prefix) {
  if (data.size() % 2) return error("option order", "odd number of bytes");
  json order = json::array();
  for (size_t i = 0; i < data.size(); i += 2) order.push_back(option_name(prefix, le16(data.data() + i)));
  return json{{"kind", "option order"}, {"order", order}};
}

json decode_option_number(const std::vector<uint8_t> &data, const char *prefix) {
  if (data.size() != 2) return error("option number", "expected 2 bytes");
  return json{{"kind", "option number"}, {"option", option_name(prefix, le16(data.data()))}};
}

json decode_timeout(const std::vector<uint8_t> &data) {
  if (data.size() != 2) return error("timeout", "expected 2 bytes");
  uint16_t t = le16(data.data());
  json j{{"kind", "timeout"}, {"seconds", t}};
  if (t == 0xFFFF) j["meaning"] = "wait for a key";
  return j;
}

json decode_device_paths(const std::vector<uint8_t> &data) {
  std::optional<std::vector<std::string>> list = device_path_instances(data.data(), data.size());
  if (!list) return error("device path", "not a valid device path");
  return json{{"kind", "device path"}, {"device_paths", *list}};
}

// Lang is three letters without a terminator; PlatformLang a NUL-terminated
// language tag. The code lists hold several of them.
json decode_language(const std::vector<uint8_t> &data, bool codes, bool tags) {
  std::string s;
  for (uint8_t b : data) {
    if (b == 0) break;
    if (b < 0x20 || b > 0x7E) return error("language", "not printable ASCII");
    s.push_back(char(b));
  }
  if (!codes) return json{{"kind", "language"}, {"language", s}};
  json list = json::array();
  if (tags) {
    size_t at = 0;
    while (at <= s.size()) {
      size_t semi = s.find(';', at);
      std::string item = s.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
      if (!item.empty()) list.push_back(item);
      if (semi == std::string::npos) break;
      at = semi + 1;
    }
  } else {
    if (s.size() % 3) return error("languages", "not a list of three-letter codes");
    for (size_t i = 0; i < s.size(); i += 3) list.push_back(s.substr(i, 3));
  }
  return json{{"kind", "languages"}, {"languages", list}};
}

json decode_mode(const std::vector<uint8_t> &data, const char *on, const char *off) {
  if (data.size() != 1) return error("mode", "expected 1 byte");
  json j{{"kind", "mode"}, {"value", data[0]}};
  j["meaning"] = data[0] == 1 ? on : data[0] == 0 ? off : "not a valid value";
  return j;
}

std::string x509_name(X509_NAME *n) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), n, 0, XN_FLAG_RFC2253);
  char *p = nullptr;
  long len = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, size_t(len));
}

std::string asn1_time(const ASN1_TIME *t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

json decode_certificate(const uint8_t *der, size_t size) {
  json j;
  const unsigned char *p = der;
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long(size)), X509_free);
  if (!cert) {
    j["error"] = "not a DER X.509 certificate";
    return j;
  }
  j["subject"] = x509_name(X509_get_subject_name(cert.get()));
  j["issuer"] = x509_name(X509_get_issuer_name(cert.get()));
  j["not_before"] = asn1_time(X509_get0_notBefore(cert.get()));
  j["not_after"] = asn1_time(X509_get0_notAfter(cert.get()));
  if (BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr)) {
    char *hex = BN_bn2hex(bn);
    j["serial"] = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
  }
  if (size_t(p - der) != size) j["note"] = "bytes follow the certificate";
  return j;
}

json decode_signature_lists(const std::vector<uint8_t> &data) {
  const char *kind = "signature lists";
  json lists = json::array();
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < kSigListHeader) return error(kind, "list at byte " + std::to_string(at) + " is cut off");
    const uint8_t *l = data.data() + at;
    uint32_t list_size = le32(l + 16), header_size = le32(l + 20), sig_size = le32(l + 24);
    if (list_size < kSigListHeader || list_size > data.size() - at)
      return error(kind, "list at byte " + std::to_string(at) + " has size " + std::to_string(list_size) +
                             ", which does not fit");
    if (sig_size <= kSigOwner || uint64_t(header_size) + kSigListHeader > list_size ||
        (list_size - kSigListHeader - header_size) % sig_size)
      return error(kind, "list at byte " + std::to_string(at) + " has inconsistent sizes");
    json lj = guid_json(l, "type");
    lj["signature_size"] = sig_size;
    if (header_size) lj["header"] = hex_str(l + kSigListHeader, header_size);
    bool x509 = std::memcmp(l, &efi_guid_x509_cert, 16) == 0;
    json sigs = json::array();
    for (size_t s = kSigListHeader + header_size; s < list_size; s += sig_size) {
      json sj = guid_json(l + s, "owner");
      const uint8_t *body = l + s + kSigOwner;
      size_t body_size = sig_size - kSigOwner;
      if (x509)
        sj.update(decode_certificate(body, body_size));
      else
        sj["data"] = hex_str(body, body_size);
      sigs.push_back(sj);
    }
    lj["signatures"] = sigs;
    lists.push_back(lj);
    at += list_size;
  }
  return json{{"kind", kind}, {"lists", lists}};
}

}  // namespace

std::optional<json> decode_variable(const std::u16string &name, const EFI_GUID &guid,
                                    const std::vector<uint8_t> &data) {
  if (guid_same(guid, kSecurityDatabaseGuid)) {
    if (name == u"db" || name == u"dbx" || name == u"dbt" || name == u"dbr") return decode_signature_lists(data);
    return std::nullopt;
  }
  if (!guid_same(guid, EFI_GLOBAL_VARIABLE_GUID)) return std::nullopt;
  for (const char16_t *prefix : {u"Boot", u"Driver", u"SysPrep", u"PlatformRecovery"}) {
    std::u16string p = prefix;
    if (starts(name, p) && is_hex4(name, p.size())) return decode_load_option(data);
  }
  if (name == u"BootOrder") return decode_order(data, "Boot");
  if (name == u"DriverOrder") return decode_order(data, "Driver");
  if (name == u"SysPrepOrder") return decode_order(data, "SysPrep");
  if (name == u"BootNext" || name == u"BootCurrent") return decode_option_number(data, "Boot");
  if (name == u"Timeout") return decode_timeout(data);
  for (const char16_t *n : {u"ConIn", u"ConOut", u"ErrOut", u"ConInDev", u"ConOutDev", u"ErrOutDev"})
    if (name == n) return decode_device_paths(data);
  if (name == u"Lang" || name == u"PlatformLang") return decode_language(data, false, false);
  if (name == u"LangCodes") return decode_language(data, true, false);
  if (name == u"PlatformLangCodes") return decode_language(data, true, true);
  if (name == u"SecureBoot") return decode_mode(data, "enabled", "disabled");
  if (name == u"SetupMode") return decode_mode(data, "setup mode", "user mode");
  if (name == u"AuditMode") return decode_mode(data, "audit mode", "off");
  if (name == u"DeployedMode") return decode_mode(data, "deployed mode", "off");
  if (name == u"VendorKeys") return decode_mode(data, "vendor keys unchanged", "keys changed");
  for (const char16_t *n : {u"PK", u"KEK", u"PKDefault", u"KEKDefault", u"dbDefault", u"dbxDefault", u"dbtDefault",
                            u"dbrDefault"})
    if (name == n) return decode_signature_lists(data);
  return std::nullopt;
}

std::string decoded_text(const json &j, const std::string &indent) {
  std::string o;
  auto scalar = [](const json &v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  for (auto it = j.begin(); it != j.end(); ++it) {
    const json &v = it.value();
    if (v.is_object()) {
      o += indent + it.key() + ":\n" + decoded_text(v, indent + "  ");
    } else if (v.is_array()) {
      bool flat = std::all_of(v.begin(), v.end(), [](const json &e) { return !e.is_structured(); });
      if (flat) {
        std::string line;
        for (const json &e : v) line += (line.empty() ? "" : ", ") + scalar(e);
        o += indent + it.key() + ": " + line + "\n";
      } else {
        o += indent + it.key() + ":\n";
        for (const json &e : v) {
          std::string item = decoded_text(e, indent + "    ");
          // The first line of each element carries the list marker.
          item.replace(indent.size() + 2, 2, "- ");
          o += item;
        }
      }
    } else {
      o += indent + it.key() + ": " + scalar(v) + "\n";
    }
  }
  return o;
}

}  // namespace nvtool
