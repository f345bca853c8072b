// One boot at a time on an image file: an exclusive lock on the file, held
// for as long as the object lives. The lock belongs to the open file, so a
// forked child keeps it (the mount's server after it detaches).
#pragma once
#include <string>

namespace nvtool {

class ImageLock {
 public:
  ImageLock() = default;
  // Throws UsageError (exit 2) naming the holder when another process has it.
  explicit ImageLock(const std::string &path);
  ImageLock(ImageLock &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ImageLock &operator=(ImageLock &&o) noexcept;
  ImageLock(const ImageLock &) = delete;
  ImageLock &operator=(const ImageLock &) = delete;
  ~ImageLock();

 private:
  int fd_ = -1;
};

// Who holds the lock on `path`: "the nvstore mount at DIR (process N)",
// "process N (its command line)", or "another process" when it cannot be
// seen (another user's process). `mount_point` is set for a mount.
struct ImageHolder {
  std::string who;
  std::string mount_point;
};
ImageHolder image_holder(const std::string &path);
// Waits up to `ms` milliseconds for no process to hold the lock on `path`.
bool image_wait_free(const std::string &path, int ms);

}  // namespace nvtool
