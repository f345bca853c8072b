// `nvstore mount`: the booted platform's variables as the operating system
// sees them, served through FUSE in the shape of the kernel's efivarfs.
#pragma once
#include <string>
#include <vector>

#include "session/session.h"

namespace CLI {
class App;
}

namespace nvtool {

// mount and umount as CLI11 subcommands of `app`.
struct OsCommands {
  std::string dir;
  bool foreground = false;
  std::vector<std::string> locks;  // variables to lock before ready-to-lock
  CLI::App *mount = nullptr, *umount = nullptr;

  void add(CLI::App &app);
  bool chosen() const;
  // Unmounts, then waits for the server to end and free its image.
  int unmount() const;
  // Before the image is touched: a directory that is already a mount point
  // takes no second mount.
  void check_args() const;
  // The boot a command needs: the mount boots as for an operating system
  // (locked, then past the exit of boot services), so the boot itself is
  // left to boot_os.
  void prepare(BootOptions &b) const;
  // Sends the lock requests, then ready-to-lock and the exit of boot
  // services; throws BootFailed.
  void boot_os(Session &s) const;
  int execute(Session &s, const BootOptions &b) const;
};

// Serves `s` (booted, past the exit of boot services) at `dir` until the
// file system is unmounted or the process gets SIGINT, SIGTERM or SIGHUP.
// Without `foreground` the call returns in the parent once the mount is in
// place and the serving goes on in a detached child. Returns the exit status.
int mount_serve(Session &s, const std::string &dir, const std::string &image, bool foreground);

// Unmounts a mount made by mount_serve; throws UsageError with the reason.
void mount_unmount(const std::string &dir);

}  // namespace nvtool
