#include "convert/conventions.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "host/guid_text.h"
#include "nv_guid_bytes.h"

namespace nvtool {

std::string guid_str(const EFI_GUID &g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string guid_str_bytes(const uint8_t *stored) {
  EFI_GUID g;
  guid_from_bytes(&g, stored);
  return guid_str(g);
}

bool guid_same(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::u16string utf8_to_ucs2(const std::string &s) {
  // ICU's strict conversion refuses every ill-formed sequence: overlong
  // forms, encoded surrogates, truncated or stray continuation bytes.
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8(nullptr, 0, &n, s.data(), int32_t(s.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) throw UsageError("name is not valid UTF-8: " + s);
  std::u16string out(size_t(n), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), n, nullptr, s.data(), int32_t(s.size()), &err);
  if (U_FAILURE(err)) throw UsageError("name is not valid UTF-8: " + s);
  for (char16_t c : out) {
    if (U16_IS_SURROGATE(c)) throw UsageError("name has a character outside UCS-2 (beyond U+FFFF): " + s);
    if (c == 0) throw UsageError("name contains a NUL character");
  }
  return out;
}

bool ucs2_valid(const std::u16string &s) {
  for (char16_t c : s)
    if (U16_IS_SURROGATE(c)) return false;
  return true;
}

std::string ucs2_to_utf8(const std::u16string &s) {
  if (!ucs2_valid(s)) {
    std::string out;
    for (char16_t c : s) {
      if (U16_IS_SURROGATE(c)) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(c));
        out += buf;
      } else {
        if (c == u'\\') out += '\\';
        out += ucs2_to_utf8(std::u16string(1, c));
      }
    }
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strToUTF8(nullptr, 0, &n, s.data(), int32_t(s.size()), &err);
  std::string out(size_t(n), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n, nullptr, s.data(), int32_t(s.size()), &err);
  return out;  // cannot fail: the text has no surrogate
}

VarRef var_ref(const std::string &arg, const std::string &guid_opt) {
  VarRef r{};
  std::string name = arg;
  std::optional<EFI_GUID> suffix;
  if (arg.size() > 37 && arg[arg.size() - 37] == '-') {
    suffix = nvhost::guid_from_text(arg.substr(arg.size() - 36));
    if (suffix) name = arg.substr(0, arg.size() - 37);
  }
  std::optional<EFI_GUID> opt;
  if (!guid_opt.empty()) {
    opt = nvhost::guid_from_text(guid_opt);
    if (!opt) throw UsageError("not a GUID: " + guid_opt + " (expected xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
  }
  if (suffix && opt && !guid_same(*suffix, *opt))
    throw UsageError("the GUID in " + arg + " differs from --guid " + guid_opt);
  if (name.empty()) throw UsageError("empty variable name");
  r.name = utf8_to_ucs2(name);
  r.guid = suffix ? *suffix : opt ? *opt : EFI_GLOBAL_VARIABLE_GUID;
  return r;
}

namespace {

struct AttrName {
  const char *name;
  uint32_t bit;
};
constexpr AttrName kAttrs[] = {
    {"NV", EFI_VARIABLE_NON_VOLATILE},
    {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
    {"RT", EFI_VARIABLE_RUNTIME_ACCESS},
    {"HR", EFI_VARIABLE_HARDWARE_ERROR_RECORD},
    {"AW", EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS},
    {"AT", EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS},
    {"AP", EFI_VARIABLE_APPEND_WRITE},
};

std::string upper(std::string s) {
  for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

}  // namespace

uint64_t number_parse(const std::string &text, const char *what) {
  std::string t = trim(text);
  if (t.empty()) throw UsageError(std::string("missing ") + what);
  size_t used = 0;
  uint64_t v = 0;
  try {
    if (t[0] == '-') throw std::invalid_argument("negative");
    v = std::stoull(t, &used, 0);
  } catch (const std::exception &) {
    throw UsageError(std::string("not a number for ") + what + ": " + text);
  }
  if (used != t.size()) throw UsageError(std::string("not a number for ") + what + ": " + text);
  return v;
}

uint32_t attrs_parse(const std::string &text) {
  std::string t = trim(text);
  if (t.empty()) throw UsageError("empty attribute list");
  if (std::isdigit(static_cast<unsigned char>(t[0]))) {
    uint64_t v = number_parse(t, "attributes");
    if (v > 0xFFFFFFFFu) throw UsageError("attributes do not fit 32 bits: " + text);
    return uint32_t(v);
  }
  uint32_t attrs = 0;
  size_t pos = 0;
  while (pos <= t.size()) {
    size_t comma = t.find(',', pos);
    std::string item = upper(trim(t.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    bool found = false;
    for (const AttrName &a : kAttrs)
      if (item == a.name) {
        attrs |= a.bit;
        found = true;
      }
    if (!found) throw UsageError("unknown attribute '" + item + "' (use NV, BS, RT, HR, AW, AT, AP or a number)");
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return attrs;
}

std::vector<std::string> attrs_list(uint32_t attrs) {
  std::vector<std::string> out;
  for (const AttrName &a : kAttrs)
    if (attrs & a.bit) {
      out.push_back(a.name);
      attrs &= ~a.bit;
    }
  if (attrs) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", attrs);
    out.push_back(buf);
  }
  return out;
}

std::string attrs_str(uint32_t attrs) {
  std::vector<std::string> l = attrs_list(attrs);
  if (l.empty()) return "0";
  std::string s;
  for (const std::string &x : l) s += (s.empty() ? "" : ",") + x;
  return s;
}

namespace {

struct StatusName {
  EFI_STATUS value;
  const char *name;
};
const StatusName kStatus[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
    {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
};

}  // namespace

std::string status_name(EFI_STATUS st) {
  for (const StatusName &s : kStatus)
    if (s.value == st) return s.name;
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(st));
  return buf;
}

std::optional<EFI_STATUS> status_parse(const std::string &text) {
  std::string t = upper(trim(text));
  if (t.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(t[0]))) {
    try {
      return EFI_STATUS(number_parse(t, "status"));
    } catch (const UsageError &) {
      return std::nullopt;
    }
  }
  if (t.rfind("EFI_", 0) != 0) t = "EFI_" + t;
  for (const StatusName &s : kStatus)
    if (t == s.name) return s.value;
  return std::nullopt;
}

std::string hex_str(const uint8_t *p, size_t n, bool spaced) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (spaced && i) s.push_back(' ');
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::vector<uint8_t> hex_parse(const std::string &text) {
  std::string digits;
  std::string t = text;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  for (char c : t) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw UsageError("not hex: " + text);
    digits.push_back(c);
  }
  if (digits.size() % 2) throw UsageError("odd number of hex digits: " + text);
  std::vector<uint8_t> out(digits.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::string printable(const std::string &utf8) {
  std::string o;
  for (char c : utf8) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      o += buf;
    } else {
      o += c;
    }
  }
  return o;
}

}  // namespace nvtool
