/*
 * Turns a JSON description of firmware default variables into store images and places them in a
 * firmware volume. Parsing checks the description strictly and reports the first problem as a
 * std::runtime_error that names the place. compose_store lays the variables out as records from
 * the bottom of an image and a GUID table from its top. It runs at two levels: each described
 * store becomes an image, and that image is then the value of a holder variable in an outer image,
 * which goes into the volume as a raw section.
 */
#include "host/defaults_image.h"

#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "host/guid_text.h"
#include "nv_le.h"
#include "nvar.h"

namespace nvhost {

namespace {

using nlohmann::json;

// Being noreturn lets callers such as parse_offset and parse_value end on a call to it without a
// return value.
[[noreturn]] void fail(const std::string &where, const std::string &what) {
  throw std::runtime_error("firmware defaults: " + where + ": " + what);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> parse_hex(const std::string &where, const std::string &text) {
  std::vector<uint8_t> out;
  // Holds the first digit of a pair, or -1 between pairs. Whitespace is skipped anywhere, even
  // inside a pair, so "1F a0" and "1 Fa0" both give 1F A0.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int d = hex_digit(c);
    if (d < 0) fail(where, std::string("not a hex digit: '") + c + "'");
    if (high < 0) {
      high = d;
    } else {
      out.push_back(uint8_t(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) fail(where, "odd number of hex digits");
  return out;
}

// UTF-8 to UCS-2; characters outside the basic plane cannot be stored.
std::u16string utf8_to_ucs2(const std::string &where, const std::string &s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      // The lead byte supplies the top bits and the loop below shifts in six more per continuation
      // byte: C3 A9 starts as 3 and becomes 3 << 6 | 0x29 = 0xE9.
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else {
      // Four-byte sequences end up here, and so does a continuation byte standing where a
      // character should start.
      fail(where, "character outside the basic multilingual plane");
    }
    // Checked before the loop, which reads up to s[i + n - 1].
    if (i + n > s.size()) fail(where, "truncated UTF-8");
    for (size_t k = 1; k < n; ++k) {
      uint8_t cc = uint8_t(s[i + k]);
      if ((cc & 0xC0) != 0x80) fail(where, "bad UTF-8");
      cp = cp << 6 | (cc & 0x3F);
    }
    // Names and text are stored NUL-terminated, so an embedded NUL would cut them short.
    if (cp == 0) fail(where, "NUL inside a string");
    out.push_back(char16_t(cp));
    i += n;
  }
  return out;
}

// Builds the place shown in error messages, such as StdDefaults[0] ("Lang"). It runs before the
// entry has been checked, so it tests the types itself and leaves the name out when there is none
// to show.
std::string describe(const char *store, size_t index, const json &var) {
  std::string s = std::string(store) + "[" + std::to_string(index) + "]";
  if (var.is_object() && var.contains("name") && var["name"].is_string())
    s += " (\"" + var["name"].get<std::string>() + "\")";
  return s;
}

uint32_t parse_attributes(const std::string &where, const json &j) {
  uint32_t a = 0;
  if (j.is_number_unsigned()) {
    a = j.get<uint32_t>();
  } else if (j.is_string()) {
    std::stringstream ss(j.get<std::string>());
    std::string tok;
    // Spaces around a token are dropped, so "NV | BS" works, but an empty token as in "NV||BS" is
    // refused as unknown. An empty string yields 0 and fails the mask check below.
    while (std::getline(ss, tok, '|')) {
      while (!tok.empty() && tok.front() == ' ') tok.erase(tok.begin());
      while (!tok.empty() && tok.back() == ' ') tok.pop_back();
      if (tok == "NV" || tok == "NON_VOLATILE")
        a |= EFI_VARIABLE_NON_VOLATILE;
      else if (tok == "BS" || tok == "BOOTSERVICE_ACCESS")
        a |= EFI_VARIABLE_BOOTSERVICE_ACCESS;
      else if (tok == "RT" || tok == "RUNTIME_ACCESS")
        a |= EFI_VARIABLE_RUNTIME_ACCESS;
      else
        fail(where, "unknown attribute \"" + tok + "\"");
    }
  } else {
    fail(where, "attributes must be a string such as \"NV|BS|RT\" or a number");
  }
  // A defaults store is non-volatile and read-only: plain NV|BS(|RT) only.
  const uint32_t need = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // The first test demands both required bits, the second refuses bits beyond the three allowed.
  // With NV 1, BS 2 and RT 4, the values 3 and 7 pass, while 1 lacks BS and 0x23 has a foreign
  // bit.
  if ((a & need) != need || (a & ~(need | EFI_VARIABLE_RUNTIME_ACCESS)) != 0)
    fail(where, "attributes must be NV|BS or NV|BS|RT");
  return a;
}

uint64_t parse_offset(const std::string &where, const std::string &key) {
  try {
    size_t used = 0;
    // Base 0 takes the base from the prefix: "16" and "0x10" are both 16, and "010" is 8. The
    // check on used refuses trailing characters such as "16z".
    uint64_t v = std::stoull(key, &used, 0);
    if (used != key.size()) throw std::invalid_argument(key);
    return v;
  } catch (const std::logic_error &) {
    fail(where, "bad offset \"" + key + "\"");
  }
}

// Accepts either a single-key form or a structure built from size, fill and at. A wrong JSON type
// inside a string form throws a json exception, which parse_store turns into an error with the
// place. An empty result is possible here and is refused by parse_store.
std::vector<uint8_t> parse_value(const std::string &where, const json &v) {
  if (!v.is_object() || v.empty()) fail(where, "value must be an object");
  auto integer = [&](const char *key, unsigned bytes) {
    const json &n = v[key];
    if (!n.is_number_unsigned()) fail(where, std::string(key) + " must be an unsigned number");
    uint64_t x = n.get<uint64_t>();
    // The bytes < 8 test keeps the shift below 64, where it would be undefined. For u16, 70000 >>
    // 16 is 1 and is refused.
    if (bytes < 8 && x >> (8 * bytes) != 0) fail(where, std::string("value does not fit in ") + key);
    std::vector<uint8_t> out(bytes);
    // Little-endian whatever the host: 4660 as u16 gives 34 12.
    for (unsigned i = 0; i < bytes; ++i) out[i] = uint8_t(x >> (8 * i));
    return out;
  };
  // A lone "size" key matches none of these forms and goes on to the structure case.
  if (v.size() == 1) {
    if (v.contains("hex")) return parse_hex(where, v["hex"].get<std::string>());
    if (v.contains("text")) {
      std::string t = v["text"].get<std::string>();
      // The terminator is added below, so "en" gives 65 6E 00. A zero byte in the input would end
      // the text early.
      for (unsigned char c : t)
        if (c == 0 || c >= 0x80) fail(where, "text must be printable ASCII");
      std::vector<uint8_t> out(t.begin(), t.end());
      out.push_back(0);
      return out;
    }
    if (v.contains("ucs2")) {
      std::u16string u = utf8_to_ucs2(where, v["ucs2"].get<std::string>());
      std::vector<uint8_t> out;
      // Low byte first, then a two-byte NUL: "en" gives 65 00 6E 00 00 00.
      for (char16_t c : u) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
      }
      out.push_back(0);
      out.push_back(0);
      return out;
    }
    if (v.contains("u8")) return integer("u8", 1);
    if (v.contains("u16")) return integer("u16", 2);
    if (v.contains("u32")) return integer("u32", 4);
    if (v.contains("u64")) return integer("u64", 8);
  }
  if (v.contains("size")) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key() != "size" && it.key() != "fill" && it.key() != "at")
        fail(where, "unexpected key \"" + it.key() + "\" in a structure value");
    if (!v["size"].is_number_unsigned()) fail(where, "size must be an unsigned number");
    const uint64_t size = v["size"].get<uint64_t>();
    // Bounds the allocation below. The record's header, GUID and name also count against its size
    // limit, which append_head checks later.
    if (size > 0xFFFF) fail(where, "a value holds at most 65535 bytes");
    uint8_t fill = 0;
    if (v.contains("fill")) {
      std::vector<uint8_t> f = parse_hex(where, v["fill"].get<std::string>());
      if (f.size() != 1) fail(where, "fill must be one byte");
      fill = f[0];
    }
    // Starts from the fill byte and lays the patches over it: size 4, fill "FF" and "1": "00 01"
    // give FF 00 01 FF.
    std::vector<uint8_t> out(size, fill);
    if (v.contains("at")) {
      if (!v["at"].is_object()) fail(where, "at must map offsets to hex bytes");
      // The JSON object iterates its keys in string order, so "10" comes before "2"; where patches
      // overlap, the later one wins.
      for (auto it = v["at"].begin(); it != v["at"].end(); ++it) {
        const uint64_t off = parse_offset(where, it.key());
        std::vector<uint8_t> bytes = parse_hex(where, it.value().get<std::string>());
        // Subtracting after testing off avoids the overflow that off + bytes.size() could have. An
        // empty patch exactly at the end is allowed.
        if (off > size || bytes.size() > size - off)
          fail(where, "bytes at offset " + it.key() + " pass the end of the value");
        std::memcpy(out.data() + off, bytes.data(), bytes.size());
      }
    }
    return out;
  }
  fail(where, "value needs exactly one of hex, text, ucs2, u8, u16, u32, u64, or size/fill/at");
}

DefaultsStoreDescription parse_store(const char *label, const json &j) {
  DefaultsStoreDescription d;
  // Set even when the variable list is empty, so an empty store still gets an image.
  d.present = true;
  if (!j.is_object()) fail(label, "must be an object with \"variables\"");
  // Unknown keys stop the load, so a misspelt one cannot go unnoticed.
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.key() != "size" && it.key() != "variables" && it.key() != "comment")
      fail(label, "unexpected key \"" + it.key() + "\"");
  if (j.contains("size")) {
    if (!j["size"].is_number_unsigned()) fail(label, "size must be an unsigned number");
    d.size = j["size"].get<size_t>();
  }
  if (!j.contains("variables") || !j["variables"].is_array()) fail(label, "\"variables\" must be an array");
  size_t i = 0;
  for (const json &var : j["variables"]) {
    const std::string where = describe(label, i++, var);
    if (!var.is_object()) fail(where, "must be an object");
    for (auto it = var.begin(); it != var.end(); ++it)
      if (it.key() != "name" && it.key() != "guid" && it.key() != "attributes" && it.key() != "value" &&
          it.key() != "comment")
        fail(where, "unexpected key \"" + it.key() + "\"");
    // Checked before the lookups below, which use operator[] on a const object and need the key to
    // exist.
    for (const char *k : {"name", "guid", "attributes", "value"})
      if (!var.contains(k)) fail(where, std::string("missing \"") + k + "\"");
    DefaultVariable v;
    if (!var["name"].is_string() || var["name"].get<std::string>().empty()) fail(where, "name must be a string");
    v.name = utf8_to_ucs2(where, var["name"].get<std::string>());
    if (!var["guid"].is_string()) fail(where, "guid must be a string");
    try {
      v.guid = guid_parse(var["guid"].get<std::string>());
    } catch (const std::runtime_error &e) {
      fail(where, e.what());
    }
    v.attributes = parse_attributes(where, var["attributes"]);
    try {
      v.value = parse_value(where, var["value"]);
    } catch (const json::exception &e) {
      fail(where, std::string("bad value: ") + e.what());
    }
    if (v.value.empty()) fail(where, "a default value cannot be empty");
    // Name and GUID together identify a variable, so the same name under another GUID is accepted.
    for (const DefaultVariable &prev : d.variables)
      if (prev.name == v.name && guid_equal(prev.guid, v.guid)) fail(where, "listed twice");
    d.variables.push_back(std::move(v));
  }
  return d;
}

// EFI_GUID byte order: the first three fields little-endian, then Data4.
void put_guid(uint8_t *p, const EFI_GUID &g) {
  st32(p, g.Data1);
  st16(p + 4, g.Data2);
  st16(p + 6, g.Data3);
  std::memcpy(p + 8, g.Data4, 8);
}

// Appends one head record for (name, guid) to `out`; `guids` is the table so far.
void append_head(std::vector<uint8_t> &out, std::vector<EFI_GUID> &guids, const std::u16string &name,
                 const EFI_GUID &guid, uint32_t attributes, const std::vector<uint8_t> &value) {
  bool ascii = true;
  for (char16_t c : name) ascii = ascii && c < 0x100;
  // Starts at the table size, which means "not found" and is also the index a newly added GUID
  // will get.
  size_t index = guids.size();
  for (size_t i = 0; i < guids.size(); ++i)
    if (guid_equal(guids[i], guid)) index = i;
  // With the table full, a new GUID goes into the record itself and the table stays unchanged.
  // GUIDs already listed keep using their index.
  const bool full_guid = index == guids.size() && guids.size() >= GUID_TABLE_MAX;
  if (index == guids.size() && !full_guid) guids.push_back(guid);

  uint8_t flags = NVAR_FLAG_VALID;
  if (attributes & EFI_VARIABLE_RUNTIME_ACCESS) flags |= NVAR_FLAG_RUNTIME;
  if (ascii) flags |= NVAR_FLAG_ASCII_NAME;
  if (full_guid) flags |= NVAR_FLAG_GUID;
  const size_t name_bytes = ascii ? name.size() + 1 : 2 * (name.size() + 1);
  // For the name "Lang" with a 3-byte value this is the header plus 1 + 5 + 3 bytes, or 16 + 5 + 3
  // when the GUID is stored in full.
  const size_t size = NVAR_HEADER_SIZE + (full_guid ? GUID_SIZE : 1) + name_bytes + value.size();
  if (size > NVAR_MAX_SIZE)
    throw std::runtime_error("firmware defaults: a record of " + std::to_string(size) +
                             " bytes does not fit the 16-bit size field");

  const size_t at = out.size();
  out.resize(at + size);
  // Taken after the resize, which may move the vector's storage.
  uint8_t *r = out.data() + at;
  st32(r + NVAR_OFF_SIGNATURE, NVAR_SIGNATURE);
  st16(r + NVAR_OFF_SIZE, uint16_t(size));
  st24(r + NVAR_OFF_NEXT, NVAR_NEXT_NONE);
  r[NVAR_OFF_FLAGS] = flags;
  uint8_t *p = r + NVAR_OFF_GUID;
  if (full_guid) {
    put_guid(p, guid);
    p += GUID_SIZE;
  } else {
    *p++ = uint8_t(index);
  }
  for (char16_t c : name) {
    if (ascii) {
      *p++ = uint8_t(c);
    } else {
      st16(p, c);
      p += 2;
    }
  }
  if (ascii) {
    *p++ = 0;
  } else {
    st16(p, 0);
    p += 2;
  }
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
}

std::vector<uint8_t> compose_store(const std::vector<DefaultVariable> &vars, size_t size) {
  std::vector<uint8_t> records;
  std::vector<EFI_GUID> guids;
  for (const DefaultVariable &v : vars) append_head(records, guids, v.name, v.guid, v.attributes, v.value);
  // The erased gap a writer keeps: 10 bytes below the slot of the next new GUID.
  const size_t need = records.size() + GUID_SIZE * (guids.size() + 1) + 10;
  // Size 0 asks for the smallest image that fits: 100 bytes of records and two GUIDs need 100 + 3
  // * 16 + 10 = 158.
  if (size == 0) size = need;
  if (size < need)
    throw std::runtime_error("firmware defaults: an image of " + std::to_string(size) + " bytes cannot hold " +
                             std::to_string(need) + " bytes of records, GUID table and gap");
  std::vector<uint8_t> image(size, 0xFF);
  if (!records.empty()) std::memcpy(image.data(), records.data(), records.size());
  // The table grows down from the end: in a 158-byte image GUID 0 sits at 142 and GUID 1 at 126.
  // Record indexes rely on this order.
  for (size_t i = 0; i < guids.size(); ++i) put_guid(&image[size - GUID_SIZE * (i + 1)], guids[i]);
  return image;
}

}  // namespace

EFI_GUID guid_parse(const std::string &text) {
  // The two symbolic names are tried before the textual GUID form.
  if (text == "EFI_GLOBAL_VARIABLE") return EFI_GLOBAL_VARIABLE_GUID;
  if (text == "DEFAULTS") return DEFAULTS_VARIABLE_GUID;
  if (std::optional<EFI_GUID> g = guid_from_text(text)) return *g;
  throw std::runtime_error("bad GUID \"" + text + "\"");
}

DefaultsDescription defaults_parse_json(const std::string &text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error &e) {
    fail("description", e.what());
  }
  if (!j.is_object()) fail("description", "must be a JSON object");
  DefaultsDescription d;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "StdDefaults")
      d.std_defaults = parse_store("StdDefaults", it.value());
    else if (it.key() == "MfgDefaults")
      d.mfg_defaults = parse_store("MfgDefaults", it.value());
    else if (it.key() != "comment")
      fail("description", "unexpected key \"" + it.key() + "\"");
  }
  return d;
}

DefaultsDescription defaults_load_json_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("firmware defaults: cannot read " + path);
  std::stringstream ss;
  // Reads the whole file at once; syntax and content are checked by defaults_parse_json.
  ss << in.rdbuf();
  return defaults_parse_json(ss.str());
}

std::string firmware_defaults_json_path() { return NV_FIRMWARE_DEFAULTS_JSON; }

std::vector<uint8_t> defaults_store_image(const std::vector<DefaultVariable> &vars, size_t size) {
  return compose_store(vars, size);
}

std::vector<uint8_t> defaults_firmware_image(const DefaultsDescription &d) {
  const uint32_t holder_attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  std::vector<DefaultVariable> holders;
  // A store's complete image, with its own GUID table, becomes the value of one record, so it must
  // fit the record size limit too. Both holders share one GUID and thus one slot in the outer
  // table.
  if (d.std_defaults.present)
    holders.push_back({u"StdDefaults", DEFAULTS_VARIABLE_GUID, holder_attributes,
                       compose_store(d.std_defaults.variables, d.std_defaults.size)});
  if (d.mfg_defaults.present)
    holders.push_back({u"MfgDefaults", DEFAULTS_VARIABLE_GUID, holder_attributes,
                       compose_store(d.mfg_defaults.variables, d.mfg_defaults.size)});
  // With neither store present this is still a valid size: no records, 16 + 10 = 26 bytes of 0xFF.
  return compose_store(holders, 0);
}

void firmware_volume_add_defaults(FirmwareVolume &fv, const DefaultsDescription &d) {
  fv.add_section(FIRMWARE_DEFAULTS_FILE_GUID, EFI_SECTION_RAW, defaults_firmware_image(d));
}

}  // namespace nvhost
