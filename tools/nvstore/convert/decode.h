// `--decode`: the well-known variables shown the way users of OS tools read
// them. Device paths are formatted by libefivar, load options are taken apart
// by libefiboot, certificates are read by OpenSSL.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "efi_types.h"

namespace nvtool {

// The decoded form of a variable whose name and GUID this tool knows;
// nullopt for any other. Data that does not have the expected shape gives an
// object with "kind" and "error" (never an exception).
std::optional<nlohmann::ordered_json> decode_variable(const std::u16string &name, const EFI_GUID &guid,
                                                      const std::vector<uint8_t> &data);

// The decoded form as indented "key: value" lines, each starting with `indent`.
std::string decoded_text(const nlohmann::ordered_json &decoded, const std::string &indent);

// A device path as text, one string per instance; nullopt when the bytes are
// not a valid device path that ends within `size` bytes. The text form joins
// the instances with commas.
std::optional<std::vector<std::string>> device_path_instances(const uint8_t *dp, size_t size);
std::optional<std::string> device_path_text(const uint8_t *dp, size_t size);

}  // namespace nvtool
