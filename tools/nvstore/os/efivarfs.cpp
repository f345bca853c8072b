/*
 * Converts between UEFI variables and files in efivarfs form, and moves whole directories of them
 * in and out of a session. Export walks the session's variables and writes a file for each; import
 * goes the other way, parsing each file's name and contents before setting the variable. Both
 * report a problem with a single item, count it and carry on. The conversions keep no state, so
 * other callers can use them in any order.
 */
#include "os/efivarfs.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "convert/export.h"
#include "host/guid_text.h"
#include "session/image.h"

namespace nvtool {

namespace {

// Linux's crash-record vendor: every variable under it may be deleted.
constexpr EFI_GUID kLinuxCrashGuid = {0xcfc8fc79, 0xbe2e, 0x4ddc, {0x97, 0xf0, 0x9f, 0x98, 0xbf, 0xe2, 0x98, 0xa0}};

// The total length must match exactly and hex digits of either case count. With the prefix "Boot",
// "Boot0001" passes while "Boot001" and "BootOrder" fail on length.
bool hex4_after(const std::u16string &name, const std::u16string &prefix) {
  if (name.size() != prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    char16_t c = name[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}


}  // namespace

std::string efivarfs_name(const std::u16string &name, const EFI_GUID &guid) {
  return ucs2_to_utf8(name) + "-" + guid_str(guid);
}

std::optional<VarRef> efivarfs_parse_name(const std::string &file_name) {
  // A GUID takes 36 characters and the dash one more, so 38 is the shortest name with at least one
  // character before them. The dash is looked up from the end, so the variable's name may hold
  // dashes itself: "my-var-<guid>" gives "my-var".
  if (file_name.size() < 38 || file_name[file_name.size() - 37] != '-') return std::nullopt;
  std::optional<EFI_GUID> g = nvhost::guid_from_text(file_name.substr(file_name.size() - 36));
  if (!g) return std::nullopt;
  try {
    return VarRef{utf8_to_ucs2(file_name.substr(0, file_name.size() - 37)), *g};
  } catch (const UsageError &) {
    return std::nullopt;
  }
}

std::vector<uint8_t> efivarfs_form(uint32_t attrs, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> f(4 + data.size());
  // Shifting fixes the byte order whatever the host uses: attributes 0x7 are stored as 07 00 00
  // 00.
  for (int i = 0; i < 4; ++i) f[i] = uint8_t(attrs >> (8 * i));
  if (!data.empty()) std::memcpy(f.data() + 4, data.data(), data.size());
  return f;
}

void efivarfs_split(const std::vector<uint8_t> &file, uint32_t *attrs, std::vector<uint8_t> *data,
                    const std::string &what) {
  if (file.size() < 4)
    throw UsageError(what + ": " + std::to_string(file.size()) +
                     " bytes, shorter than the 4 attribute bytes an efivarfs file starts with");
  // Each byte is widened before the shift, as 0x80 << 24 would not fit a signed int.
  uint32_t a = uint32_t(file[0]) | uint32_t(file[1]) << 8 | uint32_t(file[2]) << 16 | uint32_t(file[3]) << 24;
  // Both checks come before the outputs are written, so a throw leaves the caller's values as they
  // were. A file of exactly 4 bytes is accepted and gives empty data.
  if (a & ~kEfivarfsAttrMask) throw UsageError(what + ": unknown attribute bits in " + attrs_str(a));
  *attrs = a;
  data->assign(file.begin() + 4, file.end());
}

void efivarfs_read_file(const std::string &path, uint32_t *attrs, std::vector<uint8_t> *data) {
  std::vector<uint8_t> file = file_read(path, "efivarfs file", kMaxValueFile);
  efivarfs_split(file, attrs, data, path);
}

// For failed calls only: the default would turn a success status into EINVAL too.
int efivarfs_errno(EFI_STATUS st) {
  switch (st) {
    case EFI_INVALID_PARAMETER: return EINVAL;
    case EFI_OUT_OF_RESOURCES: return ENOSPC;
    case EFI_DEVICE_ERROR: return EIO;
    case EFI_WRITE_PROTECTED: return EROFS;
    case EFI_SECURITY_VIOLATION: return EACCES;
    case EFI_NOT_FOUND: return ENOENT;
    case EFI_ABORTED: return EINTR;
    default: return EINVAL;
  }
}

// The crash vendor is tested first because it is not the global GUID and the next test would turn
// it away. Within the global GUID, the fixed names and the numbered Boot and Driver entries
// qualify.
bool efivarfs_removable(const std::u16string &name, const EFI_GUID &guid) {
  if (guid_same(guid, kLinuxCrashGuid)) return true;
  if (!guid_same(guid, EFI_GLOBAL_VARIABLE_GUID)) return false;
  static const char16_t *const kNames[] = {u"BootOrder", u"BootNext", u"BootCurrent", u"DriverOrder",
                                           u"ConIn",     u"ConInDev", u"ConOut",      u"ConOutDev",
                                           u"ErrOut",    u"ErrOutDev", u"Lang",       u"LangCodes",
                                           u"PlatformLang", u"PlatformLangCodes", u"Timeout"};
  for (const char16_t *n : kNames)
    if (name == n) return true;
  return hex4_after(name, u"Boot") || hex4_after(name, u"Driver");
}

int export_dir(Session &s, const std::string &dir, std::ostream &out, std::ostream &err) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw UsageError("cannot create " + dir + ": " + ec.message());
  size_t n = 0, skipped = 0;
  // The callback returns true on every path, so one unreadable or unwritable variable does not end
  // the walk.
  EFI_STATUS st = s.for_each_name([&](const std::u16string &name, const EFI_GUID &guid) {
    std::string file = efivarfs_name(name, guid);
    uint32_t attrs = 0;
    std::vector<uint8_t> data;
    EFI_STATUS got = s.get(name, guid, &attrs, &data);
    if (EFI_ERROR(got)) {
      ++skipped;
      err << "nvstore: export: " << file << ": " << status_name(got) << "\n";
      return true;
    }
    // Checked before a path is built, since a '/' in the name would point into another directory.
    if (std::optional<std::string> why = efivarfs_file_name_problem(name, guid)) {
      ++skipped;
      err << "nvstore: export: " << file << ": " << *why << "; not exported\n";
      return true;
    }
    std::vector<uint8_t> form = efivarfs_form(attrs, data);
    std::filesystem::path p = std::filesystem::path(dir) / file;
    std::FILE *f = std::fopen(p.c_str(), "wb");
    bool written = f != nullptr && std::fwrite(form.data(), 1, form.size(), f) == form.size();
    // Saved at once, because the fclose() below may change errno.
    int e = errno;
    // Buffered data may reach the disk only at fclose(), so a full disk can show up here first. An
    // earlier write error keeps its own errno.
    if (f != nullptr && std::fclose(f) != 0 && written) written = false, e = errno;
    if (!written) {
      ++skipped;
      err << "nvstore: export: cannot write " << p.string() << ": " << std::strerror(e)
          << "; not exported\n";
      return true;
    }
    ++n;
    return true;
  });
  // The walk itself failed. Files written up to then stay in the directory, and no summary is
  // printed.
  if (EFI_ERROR(st)) {
    err << "nvstore: export: GetNextVariableName: " << status_name(st) << "\n";
    return 1;
  }
  out << "exported " << n << (n == 1 ? " variable to " : " variables to ") << dir;
  if (skipped) out << "; " << skipped << " skipped";
  out << "\n";
  return skipped ? 1 : 0;
}

size_t import_dir(Session &s, const std::string &dir, std::ostream &out, std::ostream &err) {
  if (!std::filesystem::is_directory(dir)) throw UsageError("no directory " + dir);
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  // Directory iteration has no defined order; sorting makes the order of the sets, and of the
  // messages, repeatable.
  std::sort(files.begin(), files.end());
  ImportTally t;
  for (const auto &p : files) {
    std::string fname = p.filename().string();
    std::optional<VarRef> v = efivarfs_parse_name(fname);
    if (!v) {
      err << "nvstore: import: " << fname << ": not a Name-GUID file name; not set\n";
      // Counted by hand here and in the catch below, because these files never reach
      // import_variable() and its tally.
      ++t.refused;
      continue;
    }
    uint32_t attrs = 0;
    std::vector<uint8_t> data;
    try {
      efivarfs_split(file_read(p.string(), "file", kMaxValueFile), &attrs, &data, fname);
    } catch (const UsageError &e) {
      err << "nvstore: import: " << e.what() << "; not set\n";
      ++t.refused;
      continue;
    }
    EFI_STATUS st;
    ImportResult r = import_variable(s, v->name, v->guid, attrs, data, &st);
    t.add(r);
    if (r == ImportResult::Refused)
      err << "nvstore: import: " << fname << ": " << status_name(st) << "\n";
    else if (r == ImportResult::Derived)
      err << "nvstore: import: " << fname << ": skipped, the firmware derives it (" << status_name(st) << ")\n";
  }
  out << "imported " << t.summary(files.size(), "file", "not set") << "\n";
  return t.refused;
}

// The tests run from cheap to dependent: the text must be valid before efivarfs_name() converts it
// to measure its length. The limit counts UTF-8 bytes and includes the 37 for the dash and GUID,
// so a NAME_MAX of 255 leaves 218 for the name.
std::optional<std::string> efivarfs_file_name_problem(const std::u16string &name, const EFI_GUID &guid) {
  if (name.empty()) return "the name is empty";
  if (!ucs2_valid(name)) return "the name is not valid UCS-2 text";
  if (name.find(u'/') != std::u16string::npos) return "the name holds a '/'";
  size_t bytes = efivarfs_name(name, guid).size();
  if (bytes > NAME_MAX)
    return "the name is longer than a file name may be (" + std::to_string(bytes) + " bytes as Name-GUID, at most " +
           std::to_string(NAME_MAX) + ")";
  return std::nullopt;
}

}  // namespace nvtool
