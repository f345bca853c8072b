// Command-line conventions shared by every command: GUID and name forms,
// attribute lists, value encodings and UEFI status names.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "efi_types.h"

namespace nvtool {

// A bad argument: the command fails with exit status 2 and this message.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Lower-case registry form: 8be4df61-93ca-11d2-aa0d-00e098032b8c.
std::string guid_str(const EFI_GUID &g);
std::string guid_str_bytes(const uint8_t *stored);  // 16 bytes in stored order
bool guid_same(const EFI_GUID &a, const EFI_GUID &b);

// A variable named on the command line: NAME, or NAME-GUID (the efivarfs
// file-name form). An explicit --guid may not contradict the suffix.
struct VarRef {
  std::u16string name;
  EFI_GUID guid;
};
VarRef var_ref(const std::string &arg, const std::string &guid_opt);

// Strict: ill-formed UTF-8, characters beyond U+FFFF and NUL throw UsageError.
std::u16string utf8_to_ucs2(const std::string &s);
// Valid UCS-2 (no surrogate code unit) as UTF-8. A name that is not valid
// UCS-2 is written with each surrogate code unit as \uXXXX and each backslash
// doubled, so the output is always valid UTF-8 and names the code units.
std::string ucs2_to_utf8(const std::u16string &s);
bool ucs2_valid(const std::u16string &s);
// Text for a terminal: control characters (U+0000 to U+001F, U+007F) as
// \xNN, as the map shows them; everything else as it is.
std::string printable(const std::string &utf8);

// Comma list of NV, BS, RT, HR, AW, AT, AP (any case) or a number.
uint32_t attrs_parse(const std::string &text);
std::string attrs_str(uint32_t attrs);  // "NV,BS,RT"; "0" when empty; unknown bits as 0x..
std::vector<std::string> attrs_list(uint32_t attrs);

// UEFI status names; unknown values print as 0x...
std::string status_name(EFI_STATUS st);
// A name (with or without the EFI_ prefix, any case) or a number.
std::optional<EFI_STATUS> status_parse(const std::string &text);

std::string hex_str(const uint8_t *p, size_t n, bool spaced = false);
std::vector<uint8_t> hex_parse(const std::string &text);  // whitespace and ':' ignored
uint64_t number_parse(const std::string &text, const char *what);  // decimal or 0x hex

}  // namespace nvtool
