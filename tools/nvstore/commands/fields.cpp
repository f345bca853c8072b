#include "commands/fields.h"

#include <CLI/CLI.hpp>
#include <cstring>

#include <nlohmann/json.hpp>

#include "nv_le.h"
#include "setup_field_map.h"

namespace nvtool {

namespace {

// The platform GUIDs of the setup variables that have one.
constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kSaSetupGuid = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};

std::string lower(std::string s) {
  for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string names_list() {
  std::string o;
  for (const std::string &n : field_table_names()) o += (o.empty() ? "" : ", ") + n;
  return o;
}

FieldTable read_table(Session &s, uint8_t selector, EFI_STATUS *st) {
  FieldTable t;
  *st = field_table_read(s, selector, &t);
  return t;
}

const FieldRow &row_or_throw(const FieldTable &t, const std::string &field) {
  const FieldRow *r = t.find(field);
  if (r == nullptr)
    throw UsageError("no field '" + field + "' in the " + t.name + " table (nvstore fields " + t.name + " lists them)");
  return *r;
}

uint64_t value_of(const uint8_t *p, uint64_t size) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < size; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

nlohmann::ordered_json row_json(const FieldRow &r) {
  return {{"name", r.name}, {"offset", r.offset}, {"size", r.size}};
}

nlohmann::ordered_json table_json(const FieldTable &t) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const FieldRow &r : t.rows) rows.push_back(row_json(r));
  return {{"table", t.name}, {"selector", t.selector}, {"size", t.struct_size()}, {"fields", rows}};
}

void table_text(const FieldTable &t, std::ostream &out) {
  out << t.name << ": selector " << unsigned(t.selector) << ", " << t.rows.size() << " fields, " << t.struct_size()
      << " bytes\n";
  out << "  offset  size  name\n";
  char buf[32];
  for (const FieldRow &r : t.rows) {
    std::snprintf(buf, sizeof buf, "  %6llu  %4llu  ", static_cast<unsigned long long>(r.offset),
                  static_cast<unsigned long long>(r.size));
    out << buf << r.name << "\n";
  }
}

// The stored bytes of a field, checked against the stored size.
const uint8_t *field_bytes(const std::vector<uint8_t> &d, const VarRef &v, const FieldRow &r) {
  if (r.offset + r.size > d.size())
    throw UsageError(ucs2_to_utf8(v.name) + " holds " + std::to_string(d.size()) + " bytes; field " + r.name +
                     " (offset " + std::to_string(r.offset) + ", size " + std::to_string(r.size) + ") lies beyond");
  return d.data() + r.offset;
}

}  // namespace

const FieldRow *FieldTable::find(const std::string &field) const {
  for (const FieldRow &r : rows)
    if (r.name == field) return &r;
  return nullptr;
}

const std::vector<std::string> &field_table_names() {
  static const std::vector<std::string> names = {"Setup", "CpuSetup", "MeSetup", "SaSetup", "PchSetup"};
  return names;
}

std::optional<uint8_t> field_table_selector(const std::string &name, bool ignore_case) {
  const std::vector<std::string> &n = field_table_names();
  for (size_t i = 0; i < n.size(); ++i)
    if (ignore_case ? lower(n[i]) == lower(name) : n[i] == name) return uint8_t(i);
  return std::nullopt;
}

EFI_STATUS field_table_read(Session &s, uint8_t selector, FieldTable *out) {
  const SETUP_FIELD_MAP_PROTOCOL *p = s.field_map();
  if (p == nullptr || p->GetFieldTable == nullptr) return EFI_NOT_FOUND;
  UINT16 count = 0;
  const SETUP_FIELD_ROW *rows = nullptr;
  EFI_STATUS st = p->GetFieldTable(selector, &count, &rows);
  if (EFI_ERROR(st)) return st;
  if (rows == nullptr) return EFI_NOT_FOUND;
  out->name = field_table_names().at(selector);
  out->selector = selector;
  out->rows.clear();
  const uint8_t *b = reinterpret_cast<const uint8_t *>(rows);
  for (UINT16 i = 0; i < count; ++i, b += sizeof(SETUP_FIELD_ROW)) {
    const char *name = reinterpret_cast<const char *>(b);
    out->rows.push_back({std::string(name, strnlen(name, 48)), le64(b + 48), le64(b + 56)});
  }
  return EFI_SUCCESS;
}

VarRef field_var_ref(const std::string &name_arg, const std::string &guid_opt) {
  VarRef v = var_ref(name_arg, guid_opt);
  std::string name = ucs2_to_utf8(v.name);
  std::optional<uint8_t> sel = field_table_selector(name, false);
  if (!sel) throw UsageError("--field works on the setup variables " + names_list() + ", not on " + name);
  bool guid_given = !guid_opt.empty() || utf8_to_ucs2(name_arg) != v.name;
  if (!guid_given) {
    if (*sel == SETUP_FIELD_TABLE_SETUP)
      v.guid = kSetupGuid;
    else if (*sel == SETUP_FIELD_TABLE_SA)
      v.guid = kSaSetupGuid;
    else
      throw UsageError(name + " has no GUID the tool knows: give --guid or NAME-GUID");
  }
  return v;
}

EFI_STATUS cmd_get_field(Session &s, const VarRef &v, const std::string &field, GetFormat f, std::ostream &out) {
  EFI_STATUS st;
  FieldTable t = read_table(s, *field_table_selector(ucs2_to_utf8(v.name), false), &st);
  if (EFI_ERROR(st)) return st;
  const FieldRow &r = row_or_throw(t, field);
  uint32_t attrs = 0;
  std::vector<uint8_t> d;
  st = s.get(v.name, v.guid, &attrs, &d);
  if (EFI_ERROR(st)) return st;
  const uint8_t *p = field_bytes(d, v, r);
  uint64_t value = value_of(p, r.size);
  char buf[64];
  switch (f) {
    case GetFormat::Raw:
      out.write(reinterpret_cast<const char *>(p), std::streamsize(r.size));
      break;
    case GetFormat::Hex:
      out << hex_str(p, r.size) << "\n";
      break;
    case GetFormat::Json:
      out << nlohmann::ordered_json{{"name", ucs2_to_utf8(v.name)}, {"guid", guid_str(v.guid)},
                                    {"field", r.name},           {"offset", r.offset},
                                    {"size", r.size},            {"value", value},
                                    {"data", hex_str(p, r.size)}}
                 .dump(2)
          << "\n";
      break;
    case GetFormat::Text:
      std::snprintf(buf, sizeof buf, "0x%0*llx (%llu)", int(2 * r.size), static_cast<unsigned long long>(value),
                    static_cast<unsigned long long>(value));
      out << ucs2_to_utf8(v.name) << "." << r.name << " = " << buf << "  offset " << r.offset << ", " << r.size
          << (r.size == 1 ? " byte\n" : " bytes\n");
      break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS cmd_set_field(Session &s, const VarRef &v, const std::string &field, std::optional<uint32_t> attrs,
                         const std::vector<uint8_t> &data) {
  EFI_STATUS st;
  FieldTable t = read_table(s, *field_table_selector(ucs2_to_utf8(v.name), false), &st);
  if (EFI_ERROR(st)) return st;
  const FieldRow &r = row_or_throw(t, field);
  if (data.size() != r.size)
    throw UsageError("field " + r.name + " is " + std::to_string(r.size) + (r.size == 1 ? " byte" : " bytes") +
                     "; the value given is " + std::to_string(data.size()));
  uint32_t stored_attrs = 0;
  std::vector<uint8_t> d;
  st = s.get(v.name, v.guid, &stored_attrs, &d);
  if (EFI_ERROR(st)) return st;
  field_bytes(d, v, r);
  std::copy(data.begin(), data.end(), d.begin() + std::ptrdiff_t(r.offset));
  return s.set(v.name, v.guid, attrs ? *attrs : stored_attrs, d);
}

void FieldCommands::add(CLI::App &app) {
  fields = app.add_subcommand("fields", "Setup field tables as the setup_field_map driver publishes them");
  fields->add_option("TABLE", table, "Setup, CpuSetup, MeSetup, SaSetup or PchSetup (default: all five)");
  fields->add_option("NAME", name, "One field of the table");
  fields->add_flag("--json", json, "JSON output");
}

bool FieldCommands::chosen() const { return fields->parsed(); }

void FieldCommands::check_args() {
  if (!table.empty() && !field_table_selector(table, true))
    throw UsageError("no field table '" + table + "' (the tables: " + names_list() + ")");
}

EFI_STATUS FieldCommands::execute(Session &s, std::ostream &out) {
  check_args();
  std::vector<uint8_t> selectors;
  if (table.empty()) {
    for (size_t i = 0; i < field_table_names().size(); ++i) selectors.push_back(uint8_t(i));
  } else {
    selectors.push_back(*field_table_selector(table, true));
  }
  std::vector<FieldTable> tables;
  for (uint8_t sel : selectors) {
    FieldTable t;
    EFI_STATUS st = field_table_read(s, sel, &t);
    if (EFI_ERROR(st)) return st;
    tables.push_back(std::move(t));
  }
  if (!name.empty()) {
    const FieldRow &r = row_or_throw(tables.front(), name);
    if (json) {
      nlohmann::ordered_json j = {{"table", tables.front().name}};
      j.update(row_json(r));
      out << j.dump(2) << "\n";
    } else {
      out << tables.front().name << "." << r.name << "  offset " << r.offset << "  size " << r.size << "\n";
    }
    return EFI_SUCCESS;
  }
  if (json) {
    nlohmann::ordered_json j;
    if (table.empty()) {
      j = nlohmann::ordered_json::array();
      for (const FieldTable &t : tables) j.push_back(table_json(t));
    } else {
      j = table_json(tables.front());
    }
    out << j.dump(2) << "\n";
    return EFI_SUCCESS;
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i) out << "\n";
    table_text(tables[i], out);
  }
  return EFI_SUCCESS;
}

}  // namespace nvtool
