// Runs every read-path operation over an arbitrary store image and checks
// that walks end and stay inside the image. Shared by the randomized test
// and the fuzz harness.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace nvt {

// input[0] selects the store flags (bits 0-2) and the header size
// (bits 3-7, times 8); the rest is the image, copied into a heap buffer of
// exactly its size so that AddressSanitizer flags any read outside it.
// Returns an empty string, or what went wrong. Resets g_nv.
std::string exercise_store_image(const uint8_t *input, size_t size);

}  // namespace nvt
