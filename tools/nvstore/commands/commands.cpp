#include "commands/commands.h"

#include "commands/access.h"

#include "convert/decode.h"

#include <cctype>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/fields.h"
#include "session/image.h"
#include "os/efivarfs.h"
#include "update/update.h"

namespace nvtool {

namespace {

std::string full_name(const std::u16string &name, const EFI_GUID &g) { return ucs2_to_utf8(name) + "-" + guid_str(g); }

nlohmann::ordered_json attrs_json(uint32_t a) { return nlohmann::ordered_json(attrs_list(a)); }

// Size and attributes of a variable without reading its data.
EFI_STATUS probe(Session &s, const std::u16string &name, const EFI_GUID &g, uint32_t *attrs, uint64_t *size) {
  std::vector<uint8_t> d;
  EFI_STATUS st = s.get(name, g, attrs, &d);
  if (!EFI_ERROR(st)) *size = d.size();
  return st;
}

}  // namespace

std::string hexdump(const std::vector<uint8_t> &d) {
  std::string o;
  char buf[32];
  for (size_t off = 0; off < d.size(); off += 16) {
    std::snprintf(buf, sizeof buf, "%04zx ", off);
    o += buf;
    std::string ascii;
    for (size_t i = 0; i < 16; ++i) {
      if (off + i < d.size()) {
        std::snprintf(buf, sizeof buf, " %02x", d[off + i]);
        o += buf;
        ascii.push_back(std::isprint(d[off + i]) ? char(d[off + i]) : '.');
      } else {
        o += "   ";
      }
    }
    o += "  " + ascii + "\n";
  }
  return o;
}

EFI_STATUS cmd_list(Session &s, bool json, std::ostream &out, bool decode) {
  struct Entry {
    std::u16string name;
    EFI_GUID guid;
    uint32_t attrs;
    uint64_t size;
    std::optional<nlohmann::ordered_json> decoded;
    bool refused = false;  // listed, but the driver refuses to read it to this caller
  };
  std::vector<Entry> entries;
  EFI_STATUS failed = EFI_SUCCESS;
  EFI_STATUS st = s.for_each_name([&](const std::u16string &name, const EFI_GUID &guid) {
    Entry e{name, guid, 0, 0, std::nullopt, false};
    if (decode) {
      std::vector<uint8_t> d;
      failed = s.get(name, guid, &e.attrs, &d);
      e.size = d.size();
      if (!EFI_ERROR(failed)) e.decoded = decode_variable(name, guid, d);
    } else {
      failed = probe(s, name, guid, &e.attrs, &e.size);
    }
    // The setup passwords' variables, read from outside SMM at run time: the
    // name is known, the value is not given out.
    if (failed == EFI_SECURITY_VIOLATION) {
      e.refused = true;
      failed = EFI_SUCCESS;
    }
    if (EFI_ERROR(failed)) return false;
    entries.push_back(e);
    return true;
  });
  if (EFI_ERROR(st)) return st;
  if (EFI_ERROR(failed)) return failed;
  if (json) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const Entry &e : entries) {
      if (e.refused) {
        j.push_back({{"name", ucs2_to_utf8(e.name)}, {"guid", guid_str(e.guid)}, {"refused", "EFI_SECURITY_VIOLATION"}});
        continue;
      }
      j.push_back({{"name", ucs2_to_utf8(e.name)},
                   {"guid", guid_str(e.guid)},
                   {"attributes", attrs_json(e.attrs)},
                   {"size", e.size}});
      if (e.decoded) j.back()["decoded"] = *e.decoded;
    }
    out << j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return EFI_SUCCESS;
  }
  char buf[128];
  for (const Entry &e : entries) {
    if (e.refused) {
      std::snprintf(buf, sizeof buf, "%s  %-9s %6s  ", guid_str(e.guid).c_str(), "-", "-");
      out << buf << ucs2_to_utf8(e.name) << "  (read refused: EFI_SECURITY_VIOLATION)\n";
      continue;
    }
    std::snprintf(buf, sizeof buf, "%s  %-9s %6llu  ", guid_str(e.guid).c_str(), attrs_str(e.attrs).c_str(),
                  static_cast<unsigned long long>(e.size));
    out << buf << printable(ucs2_to_utf8(e.name)) << "\n";
    if (e.decoded) out << decoded_text(*e.decoded, "    ");
  }
  return EFI_SUCCESS;
}

EFI_STATUS cmd_get(Session &s, const VarRef &v, GetFormat f, std::ostream &out, bool decode) {
  uint32_t attrs = 0;
  std::vector<uint8_t> d;
  EFI_STATUS st = s.get(v.name, v.guid, &attrs, &d);
  if (EFI_ERROR(st)) return st;
  switch (f) {
    case GetFormat::Raw:
      out.write(reinterpret_cast<const char *>(d.data()), std::streamsize(d.size()));
      break;
    case GetFormat::Efivarfs: {
      std::vector<uint8_t> form = efivarfs_form(attrs, d);
      out.write(reinterpret_cast<const char *>(form.data()), std::streamsize(form.size()));
      break;
    }
    case GetFormat::Hex:
      out << hex_str(d.data(), d.size()) << "\n";
      break;
    case GetFormat::Json: {
      nlohmann::ordered_json j{{"name", ucs2_to_utf8(v.name)},
                               {"guid", guid_str(v.guid)},
                               {"attributes", attrs_json(attrs)},
                               {"size", d.size()},
                               {"data", hex_str(d.data(), d.size())}};
      if (decode) j["decoded"] = decode_variable(v.name, v.guid, d).value_or(nullptr);
      out << j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
      break;
    }
    case GetFormat::Text:
      out << full_name(v.name, v.guid) << "  " << attrs_str(attrs) << "  " << d.size()
          << (d.size() == 1 ? " byte\n" : " bytes\n")
          << hexdump(d);
      if (decode) {
        std::optional<nlohmann::ordered_json> j = decode_variable(v.name, v.guid, d);
        out << (j ? decoded_text(*j, "  ") : std::string("  (no decoded form for this variable)\n"));
      }
      break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS cmd_set(Session &s, const VarRef &v, uint32_t attrs, const std::vector<uint8_t> &data) {
  return s.set(v.name, v.guid, attrs, data);
}

std::string set_refusal(Session &s, const VarRef &v, uint32_t attrs, const std::vector<uint8_t> &data, EFI_STATUS st) {
  const std::string name = ucs2_to_utf8(v.name), full = full_name(v.name, v.guid);
  const uint32_t given = attrs & ~EFI_VARIABLE_APPEND_WRITE;
  if (st == EFI_OUT_OF_RESOURCES) {
    uint64_t max = 0, remaining = 0, largest = 0;
    if (EFI_ERROR(s.query(given, &max, &remaining, &largest))) return "";
    std::string size = std::to_string(data.size()) + (data.size() == 1 ? " byte" : " bytes");
    if (data.size() + 2 * (v.name.size() + 1) > largest)
      return "the value is " + size + "; the largest that fits is " + std::to_string(largest) +
             " bytes for name and data together (QueryVariableInfo's maximum variable size)";
    return "the value is " + size + "; the store has " + std::to_string(remaining) + " bytes left";
  }
  if (st != EFI_INVALID_PARAMETER || attrs == 0) return "";
  if ((given & EFI_VARIABLE_RUNTIME_ACCESS) && !(given & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return "RT needs BS: a variable the operating system can see is a boot-service variable too";
  if (s.runtime() && !(given & EFI_VARIABLE_NON_VOLATILE))
    return "after the exit of boot services only non-volatile (NV) variables can be written";
  if (s.runtime() && !(given & EFI_VARIABLE_RUNTIME_ACCESS))
    return "after the exit of boot services only variables with RT can be written";
  bool carries = (given & EFI_VARIABLE_BOOTSERVICE_ACCESS) && ((attrs & EFI_VARIABLE_APPEND_WRITE) || !data.empty());
  const CHAR16 *n = reinterpret_cast<const CHAR16 *>(v.name.c_str());
  if (carries && !attributes_rule_ok(n, &v.guid, given)) {
    // The attributes the rule takes for this name, if it knows the name.
    std::vector<std::string> takes;
    for (uint32_t a = 1; a <= 0x7F; ++a)
      if ((a & EFI_VARIABLE_BOOTSERVICE_ACCESS) && attributes_rule_ok(n, &v.guid, a)) takes.push_back(attrs_str(a));
    std::string owner = guid_same(v.guid, EFI_GLOBAL_VARIABLE_GUID) ? "EFI_GLOBAL_VARIABLE" : guid_str(v.guid);
    if (takes.empty() && guid_same(v.guid, EFI_GLOBAL_VARIABLE_GUID))
      return name + " is not a name defined for EFI_GLOBAL_VARIABLE (the default GUID); give --guid GUID for a "
                    "vendor's variable";
    if (takes.empty())
      return name + " under " + owner + " is not a name these attributes may be used with";
    std::string list;
    for (const std::string &t : takes) list += (list.empty() ? "" : " or ") + t;
    return name + " under " + owner + " takes the attributes " + list + " (given " + attrs_str(given) + ")";
  }
  uint32_t held = 0;
  std::vector<uint8_t> value;
  if (s.get(v.name, v.guid, &held, &value) == EFI_SUCCESS && held != given)
    return full + " has the attributes " + attrs_str(held) + "; a write gives the same ones (delete it first to " +
           "change them)";
  return "";
}

EFI_STATUS cmd_delete(Session &s, const VarRef &v) {
  // No data and no attributes: the UEFI form of a delete.
  return s.set(v.name, v.guid, 0, {});
}

EFI_STATUS cmd_query(Session &s, uint32_t attrs, bool json, std::ostream &out) {
  uint64_t max = 0, rem = 0, var = 0;
  EFI_STATUS st = s.query(attrs, &max, &rem, &var);
  if (EFI_ERROR(st)) return st;
  if (json) {
    out << nlohmann::ordered_json{{"attributes", attrs_json(attrs)},
                          {"maximum_variable_storage_size", max},
                          {"remaining_variable_storage_size", rem},
                          {"maximum_variable_size", var}}
               .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
        << "\n";
  } else {
    out << "maximum variable storage size    " << max << "\n"
        << "remaining variable storage size  " << rem << "\n"
        << "maximum variable size            " << var << "\n";
  }
  return EFI_SUCCESS;
}

std::vector<uint8_t> ValueArgs::data() const {
  int given = has_hex + has_file + has_text + has_u8 + has_u16 + has_u32;
  if (given != 1) throw UsageError("set needs exactly one of --hex, --file, --text, --u8, --u16, --u32");
  if (has_hex) return hex_parse(hex);
  if (has_text) return std::vector<uint8_t>(text.begin(), text.end());
  if (has_file) return file_read(file, "--file", kMaxValueFile);
  auto le = [](uint64_t v, unsigned bytes, const char *what) {
    if (bytes < 8 && v >> (8 * bytes)) throw UsageError(std::string("value does not fit ") + what);
    std::vector<uint8_t> d(bytes);
    for (unsigned i = 0; i < bytes; ++i) d[i] = uint8_t(v >> (8 * i));
    return d;
  };
  if (has_u8) return le(number_parse(u8, "--u8"), 1, "--u8");
  if (has_u16) return le(number_parse(u16, "--u16"), 2, "--u16");
  return le(number_parse(u32, "--u32"), 4, "--u32");
}

}  // namespace nvtool

#include <CLI/CLI.hpp>

namespace nvtool {

void VarCommands::add(CLI::App &app) {
  const char *name_help = "Variable name, or NAME-GUID";
  const char *guid_help = "Vendor GUID (default EFI_GLOBAL_VARIABLE)";
  list = app.add_subcommand("list", "List every variable with GUID, attributes and size (GetNextVariableName); reads only");
  list->add_flag("--json", json, "JSON output");
  list->add_flag("--decode", decode, "Also show the well-known variables decoded (boot options, device paths, keys)");

  get = app.add_subcommand("get", "Read a variable; reads only");
  get->add_option("NAME", name, name_help)->required();
  get->add_option("--guid", guid, guid_help);
  auto *h = get->add_flag("--hex", hex, "Data as one line of hex");
  auto *r = get->add_flag("--raw", raw, "Data as raw bytes on standard output");
  auto *j = get->add_flag("--json", json, "JSON output");
  auto *dec = get->add_flag("--decode", decode, "Also show the data decoded, for a well-known variable");
  auto *e = get->add_flag("--efivarfs", efivarfs, "The efivarfs file form: 4 bytes of attributes, then the data");
  h->excludes(r)->excludes(j)->excludes(dec)->excludes(e);
  r->excludes(dec)->excludes(e);
  r->excludes(j);
  j->excludes(e);
  dec->excludes(e);
  get->add_option("--field", field, "Only this setup option, by its name in the variable's field table");

  set = app.add_subcommand("set", "Write a variable (SetVariable)");
  set->add_option("NAME", name, name_help)->required();
  set->add_option("--guid", guid, guid_help);
  o_attrs = set->add_option("--attrs", attrs,
                  "Attributes, e.g. NV,BS,RT; without BS and RT the variable is deleted (with --field: default the "
                  "stored ones)");
  auto *f = set->add_option("--field", field, "Write only this setup option, by its name in the variable's field table");
  o_efivarfs = set->add_option("--efivarfs", efivarfs_file, "Attributes and data from an efivarfs file");
  o_efivarfs->excludes(f);
  o_hex = set->add_option("--hex", value.hex, "Data in hex (spaces and colons ignored)");
  o_file = set->add_option("--file", value.file, "Data from a file");
  o_text = set->add_option("--text", value.text, "Data: the bytes of the text, no terminator");
  o_u8 = set->add_option("--u8", value.u8, "Data: an 8-bit number");
  o_u16 = set->add_option("--u16", value.u16, "Data: a 16-bit little-endian number");
  o_u32 = set->add_option("--u32", value.u32, "Data: a 32-bit little-endian number");
  set->add_flag("--append", append, "Append to the current value (adds AP)")->excludes(f);

  del = app.add_subcommand("delete", "Delete a variable (EFI_NOT_FOUND when there is none)");
  del->add_option("NAME", name, name_help)->required();
  del->add_option("--guid", guid, guid_help);

  query = app.add_subcommand("query", "QueryVariableInfo for an attribute set; reads only");
  query->add_option("--attrs", attrs, "Attributes, e.g. NV,BS")->required();
  query->add_flag("--json", json, "JSON output");
}

bool VarCommands::chosen() const {
  return list->parsed() || get->parsed() || set->parsed() || del->parsed() || query->parsed();
}

std::string VarCommands::which() const {
  if (list->parsed()) return "list";
  if (get->parsed()) return "get";
  if (set->parsed()) return "set";
  if (del->parsed()) return "delete";
  if (query->parsed()) return "query";
  return "";
}

void VarCommands::check_args() {
  bool by_field = (get->parsed() || set->parsed()) && !field.empty();
  if (get->parsed() || set->parsed() || del->parsed()) ref_ = by_field ? field_var_ref(name, guid) : var_ref(name, guid);
  if (get->parsed() && efivarfs && by_field) throw UsageError("get --efivarfs shows a whole variable, not a --field");
  if (set->parsed() && o_efivarfs->count()) {
    if (o_attrs->count() || o_hex->count() || o_file->count() || o_text->count() || o_u8->count() ||
        o_u16->count() || o_u32->count())
      throw UsageError("set --efivarfs takes the attributes and the data from the file: no --attrs or value option");
    efivarfs_read_file(efivarfs_file, &attr_value_, &data_);
    if (append) attr_value_ |= EFI_VARIABLE_APPEND_WRITE;
    return;
  }
  if (set->parsed() && attrs.empty() && !by_field) throw UsageError("set needs --attrs (or --efivarfs FILE)");
  if (query->parsed() || (set->parsed() && !attrs.empty())) attr_value_ = attrs_parse(attrs);
  if (set->parsed()) {
    value.has_hex = o_hex->count() > 0;
    value.has_file = o_file->count() > 0;
    value.has_text = o_text->count() > 0;
    value.has_u8 = o_u8->count() > 0;
    value.has_u16 = o_u16->count() > 0;
    value.has_u32 = o_u32->count() > 0;
    data_ = value.data();
    if (append) attr_value_ |= EFI_VARIABLE_APPEND_WRITE;
  }
}

EFI_STATUS VarCommands::execute(Session &s, std::ostream &out) {
  check_args();
  if (list->parsed()) return cmd_list(s, json, out, decode);
  GetFormat format = raw ? GetFormat::Raw : hex ? GetFormat::Hex : json ? GetFormat::Json : GetFormat::Text;
  if (get->parsed()) {
    EFI_STATUS st = field.empty() ? cmd_get(s, ref_, efivarfs ? GetFormat::Efivarfs : format, out, decode)
                                  : cmd_get_field(s, ref_, field, format, out);
    if (!EFI_ERROR(st)) live_field_note(s, ref_.name, ref_.guid);
    return st;
  }
  if (set->parsed() && !field.empty())
    return cmd_set_field(s, ref_, field, attrs.empty() ? std::nullopt : std::optional<uint32_t>(attr_value_), data_);
  if (set->parsed()) {
    EFI_STATUS st = cmd_set(s, ref_, attr_value_, data_);
    reason = EFI_ERROR(st) ? set_refusal(s, ref_, attr_value_, data_, st) : "";
    return st;
  }
  if (del->parsed()) return cmd_delete(s, ref_);
  return cmd_query(s, attr_value_, json, out);
}

}  // namespace nvtool
