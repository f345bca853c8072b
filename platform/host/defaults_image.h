// The platform's firmware defaults: a reviewable JSON description of the
// "StdDefaults" and "MfgDefaults" variables, turned at run time into the image
// the firmware volume serves: a headerless NVAR store that holds the two
// holder variables, each of whose value is itself a headerless NVAR store of
// the default variables.
//
// Description format (one object; either store may be absent):
//   { "StdDefaults": { "size": <optional image size>, "variables": [ VAR, ... ] },
//     "MfgDefaults": { ... } }
//   VAR = { "name": "Timeout", "guid": "EFI_GLOBAL_VARIABLE" | "8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
//           "attributes": "NV|BS|RT", "value": VALUE }
//   VALUE, one of:
//     { "hex": "01 02 ff" }                      raw bytes (whitespace ignored)
//     { "text": "en-US" }                        ASCII, NUL-terminated
//     { "ucs2": "Boot" }                         UCS-2, NUL-terminated
//     { "u8" | "u16" | "u32" | "u64": N }        little-endian integer
//     { "size": N, "fill": "00", "at": { "OFFSET": "hex", ... } }  a structure
// Bad input throws std::runtime_error naming the variable and the problem.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "efi_types.h"
#include "host/boot_services.h"
#include "host/firmware_volume.h"

namespace nvhost {

// FFS file of the firmware defaults image {9221315B-30BB-46B5-813E-1B1BF4712BD3}.
constexpr EFI_GUID FIRMWARE_DEFAULTS_FILE_GUID = {
    0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};

struct DefaultVariable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;  // NV|BS, optionally RT
  std::vector<uint8_t> value;
};

struct DefaultsStoreDescription {
  bool present = false;
  size_t size = 0;  // 0: the smallest image that holds the variables
  std::vector<DefaultVariable> variables;
};

struct DefaultsDescription {
  DefaultsStoreDescription std_defaults;
  DefaultsStoreDescription mfg_defaults;
};

DefaultsDescription defaults_parse_json(const std::string &text);
DefaultsDescription defaults_load_json_file(const std::string &path);
// The description kept in the repository.
std::string firmware_defaults_json_path();

// One headerless NVAR store holding `vars` as head records in order, GUIDs in
// a table at the top assigned in order of first use. `size` 0 gives the
// smallest image that keeps the erased gap a writer would leave.
std::vector<uint8_t> defaults_store_image(const std::vector<DefaultVariable> &vars, size_t size = 0);
// The firmware defaults image: the holders "StdDefaults" then "MfgDefaults"
// (those present), attributes NV|BS, under the defaults vendor GUID.
std::vector<uint8_t> defaults_firmware_image(const DefaultsDescription &d);

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" or a known symbolic name.
EFI_GUID guid_parse(const std::string &text);

// Puts the firmware defaults image of `d` into `fv` as the RAW section of the
// firmware defaults file.
void firmware_volume_add_defaults(FirmwareVolume &fv, const DefaultsDescription &d);

}  // namespace nvhost
