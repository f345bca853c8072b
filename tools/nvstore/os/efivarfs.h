// The kernel's efivarfs conventions, shared by the mount and by the file forms
// of get, set, export and import: file names Name-guid, file contents as the
// 4-byte attributes followed by the data, the errno each EFI status becomes,
// and which variables are created immutable.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "convert/conventions.h"
#include "session/session.h"

namespace nvtool {

// Attribute bits a file write may carry; any other bit is EINVAL.
constexpr uint32_t kEfivarfsAttrMask = 0x7F;

std::string efivarfs_name(const std::u16string &name, const EFI_GUID &guid);
// "Name-guid" as a variable; nothing when it is not of that shape (no name,
// no GUID suffix, a name outside UCS-2).
std::optional<VarRef> efivarfs_parse_name(const std::string &file_name);

// Attributes (little-endian) followed by the data.
std::vector<uint8_t> efivarfs_form(uint32_t attrs, const std::vector<uint8_t> &data);
// Splits a file's contents; throws UsageError when shorter than the
// attributes or carrying unknown attribute bits.
void efivarfs_split(const std::vector<uint8_t> &file, uint32_t *attrs, std::vector<uint8_t> *data,
                    const std::string &what);

// A file in that form; throws UsageError when unreadable or malformed.
void efivarfs_read_file(const std::string &path, uint32_t *attrs, std::vector<uint8_t> *data);

// The errno a failed call reports for `st` (positive).
int efivarfs_errno(EFI_STATUS st);

// Variables the kernel knows to be safe to delete; every other file starts
// with the immutable flag set.
bool efivarfs_removable(const std::u16string &name, const EFI_GUID &guid);

// Why the variable's Name-GUID cannot stand as a file name and come back
// unchanged (empty name, not valid UCS-2, a '/', longer than NAME_MAX
// bytes); nothing when it can.
std::optional<std::string> efivarfs_file_name_problem(const std::u16string &name, const EFI_GUID &guid);

// Writes every variable the session can read as one file per variable in
// `dir` (created when missing); each one it cannot write is reported on
// `err`. The exit status: 0, or 1 when a variable was left out.
int export_dir(Session &s, const std::string &dir, std::ostream &out, std::ostream &err);
// Sets the variable of every file in `dir`; each file that is not of that
// form, or that the firmware refuses, is reported on `err` with the reason
// or the status. Returns the number not set.
size_t import_dir(Session &s, const std::string &dir, std::ostream &out, std::ostream &err);

}  // namespace nvtool
