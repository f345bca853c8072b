/*
 * Reads the kernel's mount table and answers two questions from it: what is mounted on a given
 * directory, and which image file such a mount serves. The table is parsed anew at each call, so
 * an answer shows the mounts of that moment; the entry mount_at finds is what mount_image takes.
 */
#include "os/mountinfo.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nvtool {

namespace {

// The kernel writes space, tab, newline and backslash in octal (\040).
std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash starts an escape only with three octal digits after it: "a\040b" becomes "a b",
    // while a shorter tail is copied as it stands.
    bool octal = s[i] == '\\' && i + 3 < s.size();
    for (size_t k = 1; octal && k <= 3; ++k) octal = s[i + k] >= '0' && s[i + k] <= '7';
    if (octal) {
      out += char(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<MountEntry> mounts_read() {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    size_t dash = 0;
    // The optional fields vary in number, so the separator is searched for from index 6, the first
    // place it can stand.
    for (size_t i = 6; i < w.size(); ++i)
      if (w[i] == "-") {
        dash = i;
        break;
      }
    if (w.size() < 5 || dash == 0 || dash + 2 >= w.size()) continue;
    out.push_back({unescape(w[4]), unescape(w[dash + 1]), unescape(w[dash + 2])});
  }
  return out;
}

std::optional<MountEntry> mount_at(const std::string &dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(dir), ec);
  if (ec) return std::nullopt;
  std::string want = p.string();
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  std::optional<MountEntry> found;
  for (const MountEntry &m : mounts_read())
    if (m.point == want) found = m;
  return found;
}

std::string mount_image(const MountEntry &m) {
  const std::string prefix = "nvstore:";
  if (m.type != "fuse.nvstore" || m.source.rfind(prefix, 0) != 0) return "";
  return m.source.substr(prefix.size());
}

}  // namespace nvtool
