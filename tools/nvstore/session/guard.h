// The check before a boot: a boot that finds no usable store creates an empty
// one over the whole file, so a file that holds anything but erased bytes and
// no usable store is refused unless the user asked for that with --format.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/image.h"

namespace nvtool {

// What an image file holds, as far as a boot is concerned.
struct ImageVerdict {
  bool bootable = true;  // erased, or a store the boot loads
  // When not bootable: what the file looks like, and what the user can do
  // instead, one sentence each. Neither suggests --format.
  std::string looks_like;
  std::string advice;
};

// `bytes` is the whole file read as `g`; `memory_only` reads it as the
// boot-time NV image of a memory-only store instead of a flash region.
ImageVerdict image_inspect(const std::string &path, const std::vector<uint8_t> &bytes, const Geometry &g,
                           bool memory_only);

// Throws UsageError (exit 2, nothing written) for a file that is not
// bootable, unless `format`.
void image_guard(const std::string &path, const Geometry &g, bool memory_only, bool format);

}  // namespace nvtool
