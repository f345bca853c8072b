// The Authenticode SHA-256 of a PE/COFF image: the digest by which db and dbx
// allow or revoke one binary.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nvtool {

// Throws UsageError naming `what` when the bytes are not a PE/COFF image whose
// headers and sections lie inside the file.
std::array<uint8_t, 32> authenticode_sha256(const std::vector<uint8_t> &image, const std::string &what);

}  // namespace nvtool
