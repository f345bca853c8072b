/*
 * Keeps two boots off one image with a non-blocking exclusive flock held through an open
 * descriptor. When the ImageLock constructor finds the lock taken, it asks image_holder for a
 * description, which searches /proc for processes holding a lock on the same file and the mount
 * table for a mount of it. image_wait_free polls the same lock without keeping it. Files are
 * compared by device and inode, so the path used to reach them does not matter.
 */
#include "session/image_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "convert/conventions.h"
#include "os/mountinfo.h"

namespace nvtool {

namespace {

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A file that cannot be opened yields an empty string, so a process that exits during the search
// simply does not match.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The processes with an open file on `file` that carries a whole-file lock
// (the kernel lists it in the file's fdinfo). Other users' processes are not
// readable and are missed.
std::vector<pid_t> lock_holders(const struct stat &file) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto &p : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = p.path().filename().string();
    // /proc also holds entries that are not processes; skipping them keeps std::stol from throwing
    // on a name without digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = pid_t(std::stol(name));
    if (pid == getpid()) continue;
    std::error_code e2;
    for (const auto &fd : std::filesystem::directory_iterator(p.path() / "fd", e2)) {
      struct stat st {};
      // stat follows the fd link to the open file itself. Descriptors whose target cannot be
      // examined are passed over.
      if (::stat(fd.path().c_str(), &st) != 0 || !same_file(st, file)) continue;
      std::string info = slurp((p.path() / "fdinfo" / fd.path().filename()).string());
      if (info.find("FLOCK") != std::string::npos) {
        out.push_back(pid);
        // One locked descriptor is enough, and stopping here lists each process once.
        break;
      }
    }
  }
  return out;
}

// The kernel separates the arguments with NUL bytes: the trailing ones are dropped and the inner
// ones become spaces, so "a\0b\0" reads "a b".
std::string command_line(pid_t pid) {
  std::string c = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  while (!c.empty() && c.back() == '\0') c.pop_back();
  for (char &ch : c)
    if (ch == '\0') ch = ' ';
  return c;
}

}  // namespace

ImageLock::ImageLock(const std::string &path) {
  // flock needs no write access, so read-only is enough. O_CLOEXEC stops a program started by exec
  // from inheriting the descriptor and holding the lock on.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw UsageError("cannot open " + path + ": " + std::strerror(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  int e = errno;
  ::close(fd_);
  // The destructor does not run for an object whose constructor throws, so the descriptor is
  // closed by hand above, after errno was saved.
  fd_ = -1;
  if (e != EWOULDBLOCK) throw UsageError("cannot lock " + path + ": " + std::strerror(e));
  ImageHolder h = image_holder(path);
  throw UsageError(path + " is in use by " + h.who + "; one boot at a time may use an image, so nothing was done" +
                   (h.mount_point.empty() ? "" : " (nvstore umount " + h.mount_point + " ends the mount)"));
}

ImageLock &ImageLock::operator=(ImageLock &&o) noexcept {
  if (this != &o) {
    // The lock held so far is given up before the other one is taken over; clearing o.fd_ leaves a
    // single owner to close it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

ImageLock::~ImageLock() {
  if (fd_ >= 0) ::close(fd_);
}

ImageHolder image_holder(const std::string &path) {
  struct stat file {};
  // The result is only a description for a message, so a failure gives the vague answer instead of
  // throwing.
  if (::stat(path.c_str(), &file) != 0) return {"another process", ""};
  std::string pids;
  std::vector<pid_t> holders = lock_holders(file);
  for (pid_t p : holders) pids += (pids.empty() ? "" : ", ") + std::to_string(p);
  std::string procs = holders.size() == 1 ? "process " + pids : "processes " + pids;
  // Mounts are tried first because they give a mount point the user can unmount. One is reported
  // even if no holder was visible, just without process numbers.
  for (const MountEntry &m : mounts_read()) {
    struct stat st {};
    std::string image = mount_image(m);
    if (image.empty() || ::stat(image.c_str(), &st) != 0 || !same_file(st, file)) continue;
    return {"the nvstore mount at " + m.point + (holders.empty() ? "" : " (" + procs + ")"), m.point};
  }
  // Also reached when the holder let go between the failed lock and this search.
  if (holders.empty()) return {"another process", ""};
  return {procs + " (" + command_line(holders.front()) + ")", ""};
}

bool image_wait_free(const std::string &path, int ms) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as free, so a later open has to report the error.
  if (fd < 0) return true;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool free = false;
  // The lock is tried before the clock is read, so even `ms` of 0 makes one attempt. The close
  // below releases a lock won here, so true describes that moment only and reserves nothing for
  // the caller.
  while (!(free = ::flock(fd, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::close(fd);
  return free;
}

}  // namespace nvtool
