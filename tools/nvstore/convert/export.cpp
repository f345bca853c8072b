/*
 * Moves a whole variable set between a booted session and one of three outside forms: JSON, a
 * reference-format store or a directory of efivarfs files. An import from JSON or a store is
 * parsed in full while the arguments are checked, so execution works from a list already in
 * memory. Export enumerates the session, keeps the non-volatile variables, adds time stamps read
 * from the image file and opens its output last. Import writes what differs from the session's
 * values and hands key variables to a separate signed path at the end. The directory form branches
 * off to its own functions as soon as execution starts.
 */
#include "convert/export.h"

#include "os/efivarfs.h"
#include "commands/keys.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "auth/auth.h"
#include "convert/conventions.h"
#include "session/image.h"
#include "session/layout.h"
#include "nv_le.h"
#include "nvar.h"
#include "record/record.h"

namespace nvtool {

namespace {

using json = nlohmann::ordered_json;

// Goes into each exported file. The reader accepts a file by its shape and does not look at this
// number.
constexpr int kJsonVersion = 2;

std::string full_name(const StoreVariable &v) { return ucs2_to_utf8(v.name) + "-" + guid_str(v.guid); }

// UCS-2 has no surrogates, so even a well-formed UTF-16 pair such as D83D DE00 makes the name
// invalid.
bool valid_ucs2(const std::u16string &s) {
  return std::none_of(s.begin(), s.end(), [](char16_t c) { return c >= 0xD800 && c <= 0xDFFF; });
}

}  // namespace

// The stamp of a chain is the one its tail carries, or else its head. A head
// says in its extended flags that the variable is time-based; the driver's
// update records of such a variable carry the stamp with those flags 0.
std::map<std::pair<std::string, std::string>, uint64_t> auth_stamps(const BootOptions &b) {
  // Each early return gives an empty map, and the export then simply writes those variables
  // without a time.
  std::map<std::pair<std::string, std::string>, uint64_t> out;
  if (b.memory_only) return out;  // the store lives in SMRAM only
  std::vector<uint8_t> bytes = image_read(b.image);
  // The layout offsets hold only for a file of exactly the size the geometry gives.
  if (bytes.size() != b.geometry.file_size()) return out;
  Layout l = layout_read(b.image, bytes, b.geometry);
  if (l.active < 0) return out;
  const CopyInfo &c = l.copies[size_t(l.active)];
  // Index by offset within the copy, so that a chain can be followed from record to record.
  std::map<uint64_t, const RecordInfo *> at;
  for (const RecordInfo &r : c.records) at[r.offset] = &r;
  // Takes the stamp from the extended header, which occupies the last `ext` bytes of the record:
  // with a size of 100 and an extension of 43 it starts at byte 57.
  auto stamp_of = [&](const RecordInfo &r, bool time_based) -> std::optional<uint64_t> {
    if (!(r.flags & NVAR_FLAG_EXT_HEADER)) return std::nullopt;
    const uint8_t *rec = bytes.data() + c.file_offset + r.offset;
    uint32_t ext = nvar_ext_size(rec);
    // The flag byte, the 8-byte stamp and 2 more bytes make 11 the least useful size. The upper
    // bound keeps the subtraction below from pointing before the record.
    if (ext < 1 + 8 + 2 || ext > r.size) return std::nullopt;
    const uint8_t *e = rec + r.size - ext;
    // A record without the time flag still counts when the caller knows the variable is time-based
    // and the record itself is marked as an authenticated write.
    if (!(e[0] & NVAR_EXT_FLAG_AUTH_TIME) && !(time_based && (r.flags & NVAR_FLAG_AUTH_WRITE))) return std::nullopt;
    return le64(e + NVAR_EXT_OFF_STAMP);
  };
  // Only heads start a chain; update records are reached through them and have no entry of their
  // own.
  for (const RecordInfo &head : c.records) {
    if (head.kind != "live" || !head.name || !head.guid) continue;
    const RecordInfo *tail = &head;
    for (const RecordInfo *cur = &head; cur->next;) {
      // The link is relative to the record that holds it: offset 0x100 with next 0x40 leads to
      // 0x140. A link to nothing, or to a record that is not an update, ends the chain and leaves
      // the last good record as the tail.
      auto it = at.find(cur->offset + *cur->next);
      if (it == at.end() || it->second->kind != "update") break;
      cur = tail = it->second;
    }
    // The head is asked first because its stamp is what proves the variable time-based. Without
    // one the tail is not looked at, and a tail that yields no stamp falls back to the head's.
    std::optional<uint64_t> head_stamp = stamp_of(head, false);
    std::optional<uint64_t> s = tail != &head && head_stamp ? stamp_of(*tail, true) : std::nullopt;
    if (!s) s = head_stamp;
    if (s) out[{*head.name, *head.guid}] = *s;
  }
  return out;
}

namespace {

std::vector<uint8_t> read_input(const std::string &path) {
  // Standard input is drained to its end, so it can serve one read per run.
  if (path == "-") {
    std::string s((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  std::error_code ec;
  // The error_code overload makes a missing path return false instead of throwing, so it gets the
  // same message as a directory or a pipe.
  if (!std::filesystem::is_regular_file(path, ec)) throw UsageError("cannot read " + path + ": not a file");
  return image_read(path);
}

void write_output(const std::string &path, const std::string &bytes, bool force) {
  if (path == "-") {
    std::cout << bytes;
    return;
  }
  // This test has to come before the open, which truncates the file.
  if (file_exists(path) && !force) throw UsageError(path + " exists; use --force to overwrite it");
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  if (!o) throw UsageError("cannot create " + path);
  o.write(bytes.data(), std::streamsize(bytes.size()));
  // Closing flushes the buffer, so the check after it also catches a failure, such as a full disk,
  // that the write alone did not show.
  o.close();
  if (!o) throw UsageError("cannot write " + path);
}

// Variables the firmware keeps itself: the Secure Boot mode variables and
// key defaults it publishes, and the platform's SecureBootSetup, whose
// writes are confined to the provisioning window.
bool firmware_derived(const std::u16string &name, const EFI_GUID &guid) {
  static const char16_t *const global[] = {u"SetupMode",  u"SecureBoot", u"AuditMode",  u"DeployedMode",
                                           u"VendorKeys", u"SignatureSupport", u"PKDefault", u"KEKDefault",
                                           u"dbDefault",  u"dbxDefault", u"dbtDefault", u"dbrDefault"};
  // Name and GUID must both match: a variable called SecureBoot under some other GUID is an
  // ordinary one.
  if (guid_same(guid, SECURE_BOOT_SETUP_GUID)) return name == u"SecureBootSetup";
  if (!guid_same(guid, EFI_GLOBAL_VARIABLE_GUID)) return false;
  return std::any_of(std::begin(global), std::end(global), [&](const char16_t *n) { return name == n; });
}

}  // namespace

// The ordered JSON type keeps the fields in the order given here. A variable without a stamp gets
// no "time" key, which the reader accepts just like a null.
json variables_json(const std::vector<StoreVariable> &vars) {
  json list = json::array();
  for (const StoreVariable &v : vars) {
    json j{{"name", ucs2_to_utf8(v.name)},
           {"guid", guid_str(v.guid)},
           {"attr", v.attrs},
           {"data", hex_str(v.data.data(), v.data.size())}};
    if (v.time) j["time"] = hex_str(v.time->data(), v.time->size());
    list.push_back(j);
  }
  return json{{"version", kJsonVersion}, {"variables", list}};
}

// Works on the whole text and returns all entries or throws. Entries are counted from 0, and the
// name joins the message prefix once it is known to be a string, as in "vars.json: variable 3
// (Boot0001): ...".
std::vector<StoreVariable> variables_from_json(const std::string &text, const std::string &what) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error &e) {
    throw UsageError(what + ": not JSON: " + e.what());
  }
  if (!j.is_object() || !j.contains("variables") || !j["variables"].is_array())
    throw UsageError(what + ": expected an object with a \"variables\" array");
  std::vector<StoreVariable> out;
  size_t i = 0;
  for (const json &e : j["variables"]) {
    std::string where = what + ": variable " + std::to_string(i++);
    try {
      if (!e.is_object()) throw UsageError("not an object");
      // Presence is tested before the lookup because operator[] on a const object requires the key
      // to exist.
      for (const char *key : {"name", "guid", "data"})
        if (!e.contains(key) || !e[key].is_string()) throw UsageError(std::string("\"") + key + "\" is not a string");
      where += " (" + e["name"].get<std::string>() + ")";
      StoreVariable v;
      VarRef r = var_ref(e["name"].get<std::string>(), e["guid"].get<std::string>());
      v.name = r.name;
      v.guid = r.guid;
      if (!e.contains("attr")) throw UsageError("no \"attr\"");
      // A negative number or a fraction is not unsigned and 4294967296 is too large, so all of
      // these end in the error below. A string is read as an attribute list instead.
      if (e["attr"].is_number_unsigned() && e["attr"].get<uint64_t>() <= 0xFFFFFFFFu)
        v.attrs = uint32_t(e["attr"].get<uint64_t>());
      else if (e["attr"].is_string())
        v.attrs = attrs_parse(e["attr"].get<std::string>());
      else
        throw UsageError("\"attr\" is not a 32-bit number or an attribute list");
      v.data = hex_parse(e["data"].get<std::string>());
      if (e.contains("time") && !e["time"].is_null()) {
        if (!e["time"].is_string()) throw UsageError("\"time\" is not a string");
        std::vector<uint8_t> t = hex_parse(e["time"].get<std::string>());
        // That is 32 hex digits; the fixed-size copy below relies on this check.
        if (t.size() != 16) throw UsageError("\"time\" is not the 16 bytes of an EFI_TIME");
        std::array<uint8_t, 16> a;
        std::copy(t.begin(), t.end(), a.begin());
        v.time = a;
      }
      out.push_back(std::move(v));
    } catch (const UsageError &err) {
      // Adds the file and entry to whatever the helpers above threw, so they need not know where
      // their text came from.
      throw UsageError(where + ": " + err.what());
    }
  }
  return out;
}

// Both subcommands bind the same members, so later steps tell them apart by parsed(). The
// excludes() calls reject two sources or targets at once; check_args() rejects none at all.
void StoreCommands::add(CLI::App &app) {
  exp = app.add_subcommand("export", "Write every non-volatile variable to a JSON file or a reference-format store");
  auto *ej = exp->add_option("--json", json_file, "JSON file (- for standard output)");
  auto *eo = exp->add_option("--ovmf", ovmf_file, "Firmware volume in the OVMF_VARS layout");
  ej->excludes(eo);
  exp->add_option("DIR", dir, "Directory of efivarfs files, one Name-GUID file per variable (created when missing)")
      ->excludes(ej)
      ->excludes(eo);
  // No default is stored in the string, which lets check_args() see whether the option was given.
  exp->add_option("--ovmf-size", ovmf_size, "Layout of --ovmf: 528K (OVMF_VARS_4M.fd, the default) or 128K (OVMF_VARS.fd)")
      ->check(CLI::IsMember({"128K", "528K"}));
  exp->add_flag("--force", force, "Overwrite an existing output file");

  imp = app.add_subcommand("import", "Write the variables of a JSON file or a reference-format store (SetVariable each)");
  auto *ij = imp->add_option("--json", json_file, "JSON file as export writes it (- for standard input)");
  auto *io = imp->add_option("--ovmf", ovmf_file, "Reference-format store, raw or in a firmware volume (OVMF_VARS*.fd)");
  ij->excludes(io);
  imp->add_option("DIR", dir, "Directory of efivarfs files (Name-GUID: attributes, then the data)")
      ->excludes(ij)
      ->excludes(io)
      ->check(CLI::ExistingDirectory);
}

// Needs add() first, since both pointers are null until then.
bool StoreCommands::chosen() const { return exp->parsed() || imp->parsed(); }

void StoreCommands::check_args() {
  if (!dir.empty()) {
    // A directory import is not read here but during execute().
    if (exp->parsed() && (!ovmf_size.empty() || force)) throw UsageError("export DIR takes no --ovmf-size or --force");
    return;
  }
  // Equal emptiness means that neither or both were given.
  if (json_file.empty() == ovmf_file.empty())
    throw UsageError(std::string(exp->parsed() ? "export" : "import") + " needs one of DIR, --json FILE and --ovmf FILE");
  if (exp->parsed()) {
    if (!ovmf_size.empty() && ovmf_file.empty()) throw UsageError("--ovmf-size goes with --ovmf");
    // An omitted size selects the larger layout.
    ovmf_bytes_ = ovmf_size == "128K" ? kOvmfSize2M : kOvmfSize4M;
    return;
  }
  if (!json_file.empty()) {
    std::vector<uint8_t> b = read_input(json_file);
    import_ = variables_from_json(std::string(b.begin(), b.end()), json_file);
  } else {
    import_ = ovmf_store_read(read_input(ovmf_file), ovmf_file);
  }
}

ImportResult import_variable(Session &s, const std::u16string &name, const EFI_GUID &guid, uint32_t attrs,
                             const std::vector<uint8_t> &data, EFI_STATUS *status) {
  uint32_t held_attrs = 0;
  std::vector<uint8_t> held;
  *status = EFI_SUCCESS;
  // Attributes and data must both match to skip the write; the status then stays EFI_SUCCESS.
  if (s.get(name, guid, &held_attrs, &held) == EFI_SUCCESS && held_attrs == attrs && held == data)
    return ImportResult::Held;
  *status = s.set(name, guid, attrs, data);
  if (!EFI_ERROR(*status)) return ImportResult::Set;
  // The name is consulted only after a failure, so a derived variable whose write succeeds counts
  // as Set.
  return firmware_derived(name, guid) ? ImportResult::Derived : ImportResult::Refused;
}

void ImportTally::add(ImportResult r) {
  switch (r) {
    case ImportResult::Set: ++set; break;
    case ImportResult::Held: ++held; break;
    case ImportResult::Derived: ++derived; break;
    case ImportResult::Refused: ++refused; break;
  }
}

std::string ImportTally::summary(size_t total, const char *unit, const char *refused_word) const {
  // The plural follows the total, not the count before it: "1 of 1 variable", "0 of 0 variables".
  std::string o = std::to_string(set + held) + " of " + std::to_string(total) + " " + unit + (total == 1 ? "" : "s");
  if (derived) o += "; " + std::to_string(derived) + " skipped (derived by the firmware)";
  if (refused) o += "; " + std::to_string(refused) + " " + refused_word;
  return o;
}

int StoreCommands::execute(Session &s, const BootOptions &b, std::ostream &out, std::ostream &err) {
  // The import's result is reduced to 0 or 1, while the export's is passed on unchanged.
  if (!dir.empty()) return imp->parsed() ? (import_dir(s, dir, out, err) ? 1 : 0) : export_dir(s, dir, out, err);
  if (imp->parsed()) {
    ImportTally t;
    std::vector<StoreVariable> keys;  // enrolled after the others, through signed writes
    for (const StoreVariable &v : import_) {
      if (is_key_variable(v.name, v.guid)) {
        keys.push_back(v);
        continue;
      }
      EFI_STATUS st;
      ImportResult r = import_variable(s, v.name, v.guid, v.attrs, v.data, &st);
      t.add(r);
      if (r == ImportResult::Refused) {
        err << "nvstore: import: " << full_name(v) << ": " << status_name(st);
        if (v.attrs & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)
          err << " (time-based authenticated: a write must be signed by its own signer, whose key the file does not "
                 "carry)";
        err << "\n";
      } else if (r == ImportResult::Derived) {
        err << "nvstore: import: " << full_name(v) << ": skipped, the firmware derives it (" << status_name(st)
            << ")\n";
      }
    }
    std::ostringstream key_notes;  // said after the count
    // The return value is the number of keys refused: with 4 keys and 1 refused, `set` grows by 3
    // and `refused` by 1.
    const size_t keys_refused = keys_import(s, b, keys, key_notes, err);
    t.refused += keys_refused;
    t.set += keys.size() - keys_refused;
    out << "imported " << t.summary(import_.size(), "variable", "refused") << "\n" << key_notes.str();
    // Derived variables are reported but do not make the import fail.
    return t.refused ? 1 : 0;
  }

  std::vector<StoreVariable> vars;
  size_t skipped = 0;
  EFI_STATUS st = s.for_each_name([&](const std::u16string &name, const EFI_GUID &guid) {
    StoreVariable v;
    v.name = name;
    v.guid = guid;
    EFI_STATUS got = s.get(name, guid, &v.attrs, &v.data);
    // An unreadable variable is reported and counted, and leads to exit status 1 even though the
    // output is still written.
    if (EFI_ERROR(got)) {
      ++skipped;
      err << "nvstore: export: " << full_name(v) << ": " << status_name(got) << "\n";
      return true;
    }
    // Tested before the name, so a volatile variable is passed over silently and never counts as
    // skipped.
    if (!(v.attrs & EFI_VARIABLE_NON_VOLATILE)) return true;  // not part of the store
    if (!valid_ucs2(v.name)) {
      ++skipped;
      err << "nvstore: export: " << full_name(v) << ": the name is not valid UCS-2 text; not exported\n";
      return true;
    }
    vars.push_back(std::move(v));
    return true;
  });
  // A listing that broke off would give an incomplete export, so nothing is written.
  if (EFI_ERROR(st)) {
    err << "nvstore: export: GetNextVariableName: " << status_name(st) << "\n";
    return 1;
  }
  std::map<std::pair<std::string, std::string>, uint64_t> stamps = auth_stamps(b);
  for (StoreVariable &v : vars) {
    // The lookup must spell name and GUID exactly as auth_stamps() does; a mismatch would lose the
    // stamp without any message.
    auto it = stamps.find({ucs2_to_utf8(v.name), guid_str(v.guid)});
    if (it != stamps.end()) v.time = efi_time_from_seconds(it->second);
  }
  // The output is built in memory first. If the variables do not fit the store, the exception
  // comes before an existing file is touched.
  std::string bytes;
  if (!json_file.empty()) {
    bytes = variables_json(vars).dump(2) + "\n";
  } else {
    std::vector<uint8_t> f = ovmf_store_write(vars, ovmf_bytes_);
    bytes.assign(f.begin(), f.end());
  }
  std::string dest = json_file.empty() ? ovmf_file : json_file;
  write_output(dest, bytes, force);
  // On standard output this line would mix with the exported data.
  if (dest != "-")
    out << "exported " << vars.size() << " variable" << (vars.size() == 1 ? "" : "s") << " to " << dest << "\n";
  return skipped ? 1 : 0;
}

}  // namespace nvtool
