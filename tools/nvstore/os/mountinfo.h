// The mounts the kernel lists for this process (/proc/self/mountinfo).
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace nvtool {

struct MountEntry {
  std::string point;   // absolute, as the kernel gives it
  std::string type;    // "fuse.nvstore" for a mount of this tool
  std::string source;  // "nvstore:/abs/image" for a mount of this tool
};

std::vector<MountEntry> mounts_read();
// The mount whose mount point is `dir` (made absolute and canonical), if any;
// the last one when mounts are stacked there.
std::optional<MountEntry> mount_at(const std::string &dir);
// The image file a mount of this tool serves, from its source; empty for
// other mounts.
std::string mount_image(const MountEntry &m);

}  // namespace nvtool
