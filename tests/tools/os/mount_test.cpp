// nvstore mount end to end: the efivarfs-shaped FUSE mount of a booted image,
// used through plain system calls and by Debian's efibootmgr, efivar,
// efitools and mokutil, unchanged. The file forms of get, set, export and
// import.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::shell_quote;
using nvtool_test::ToolDir;

namespace {

// The cases that need authenticated writes (PK, KEK and db enrolment, the
// mode in SetupMode) run when the firmware verifies them; set this to false
// to build the tests against firmware without Secure Boot.
constexpr bool kSecureBootBuilt = true;

const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kTestGuid = "6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44";

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

std::string slurp(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<uint8_t> bytes(uint32_t attrs, const std::string &data) {
  std::vector<uint8_t> b = {uint8_t(attrs), uint8_t(attrs >> 8), uint8_t(attrs >> 16), uint8_t(attrs >> 24)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::string as_string(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

// One write(2) of `b`; the errno, 0 on success.
int write_errno(const std::string &path, const std::vector<uint8_t> &b, bool append = false) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : 0), 0644);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, b.data(), b.size());
  int e = n < 0 ? errno : (size_t(n) == b.size() ? 0 : EIO);
  ::close(fd);
  return e;
}

int unlink_errno(const std::string &path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

bool is_mount_point(const std::string &dir) {
  std::string mounts = slurp("/proc/self/mounts");
  return has(mounts, " " + dir + " ");
}

std::string fuse_unavailable() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not usable here";
  if (geteuid() != 0) return "mounting needs root here";
  if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0) return "fusermount3 is not installed";
  return "";
}

bool tool_present(const std::string &tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A scratch directory with an image mounted at m/; always unmounted at the end.
class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = fuse_unavailable();
    if (!why.empty()) GTEST_SKIP() << "FUSE mounts cannot be made on this machine: " << why;
    mnt_ = dir_.file("m");
    std::filesystem::create_directories(mnt_);
    ASSERT_EQ(dir_.run("--image nv.img init").exit_code, 0);
  }

  void TearDown() override {
    if (mounted_) unmount();
  }

  void mount(const std::string &opts = "") {
    Result r = sh(shell_quote(nvtool_test::tool_path()) + " --image nv.img mount m " + opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    mounted_ = true;
    ASSERT_TRUE(is_mount_point(mnt_));
  }

  void unmount() {
    // nvstore umount returns once the server has ended and the image is
    // free. Lazy as a last resort, so that a hung server cannot keep the
    // directory.
    if (dir_.run("umount m").exit_code != 0) sh("fusermount3 -u -z m");
    mounted_ = false;
  }

  // A shell command in the scratch directory, bounded in time.
  Result sh(const std::string &cmd, const std::string &env = "") const {
    std::string out = dir_.file(".sh.out"), err = dir_.file(".sh.err");
    std::string full = "cd " + shell_quote(dir_.path().string()) + " && " + env + " timeout 60 sh -c " +
                       shell_quote(cmd) + " </dev/null >" + shell_quote(out) + " 2>" + shell_quote(err);
    int st = std::system(full.c_str());
    Result r;
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // libefivar-based tools find the mount through EFIVARFS_PATH.
  Result efi(const std::string &cmd) const { return sh(cmd, "EFIVARFS_PATH=" + shell_quote(mnt_ + "/")); }

  // efitools look for a file system of type efivarfs in `mount -l`; a FUSE
  // mount is listed as fuse.nvstore, so a wrapper ahead in PATH lists it
  // under the kernel's type. The tools then use its mount point.
  Result efitools(const std::string &cmd) const {
    std::string shim = dir_.file("shim");
    std::filesystem::create_directories(shim);
    // Only this test's mount: the tools take the first efivarfs they find,
    // and other tests may have mounts of their own.
    std::ofstream(shim + "/mount") << "#!/bin/sh\n"
                                      "case \"$*\" in\n"
                                      "  ''|-l) /usr/bin/mount \"$@\" | awk -v m=" +
                                          shell_quote(mnt_) +
                                          " '$3 == m && $5 == \"fuse.nvstore\" { $5 = \"efivarfs\" } { print }' ;;\n"
                                          "  *) exec /usr/bin/mount \"$@\" ;;\n"
                                          "esac\n";
    std::filesystem::permissions(shim + "/mount", std::filesystem::perms::owner_all);
    return sh(cmd, "PATH=" + shell_quote(shim) + ":\"$PATH\"");
  }

  std::string var(const std::string &name, const std::string &guid = kGlobal) const {
    return mnt_ + "/" + name + "-" + guid;
  }
  // Clears the immutable flag, as libefivar does before it writes.
  void make_mutable(const std::string &path) const {
    Result r = sh("chattr -i " + shell_quote(path));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  bool exists(const std::string &path) const { return ::access(path.c_str(), F_OK) == 0; }

  // The image file as it stands, read offline: is a live record of `name` there?
  bool live_in_image(const std::string &name) const {
    Result r = dir_.run("--image nv.img dump");
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (has(line, " live ") && line.size() >= name.size() + 2 &&
          line.compare(line.size() - name.size() - 2, std::string::npos, "  " + name) == 0)
        return true;
    return false;
  }

  // Boot0000 and Boot0001 with BootOrder 0000,0001: made by efibootmgr -c on
  // a loop device holding a GPT disk where one can be had, else written as
  // load options through the mount.
  void make_boot_entries() {
    bool made = false;
    if (tool_present("sgdisk") && tool_present("losetup")) {
      Result d = sh("truncate -s 8M disk.img && sgdisk -n 1:2048:+4M -t 1:ef00 disk.img >/dev/null && "
                    "losetup -f --show disk.img");
      std::string loop = d.out.substr(0, d.out.find('\n'));
      if (d.exit_code == 0 && !loop.empty()) {
        Result a = efi("efibootmgr -c -d " + loop + " -p 1 -L 'nvstore one' -l '\\EFI\\one\\grubx64.efi' && "
                       "efibootmgr -c -d " + loop + " -p 1 -L 'nvstore two' -l '\\EFI\\two\\grubx64.efi' && "
                       "efibootmgr -o 0000,0001");
        sh("losetup -d " + loop);
        ASSERT_EQ(a.exit_code, 0) << a.err;
        made = true;
      }
    }
    if (!made) {
      // A load option: active, a one-node path list (the end node), the description.
      auto option = [](const std::string &desc) {
        std::string o = {1, 0, 0, 0, 4, 0};
        for (char c : desc) o += c, o += '\0';
        o += std::string("\0\0\x7f\xff\x04\x00", 6);
        return o;
      };
      ASSERT_EQ(write_errno(var("Boot0000"), bytes(7, option("nvstore one"))), 0);
      ASSERT_EQ(write_errno(var("Boot0001"), bytes(7, option("nvstore two"))), 0);
      ASSERT_EQ(write_errno(var("BootOrder"), bytes(7, std::string("\0\0\1\0", 4))), 0);
    }
  }

  ToolDir dir_;
  std::string mnt_;
  bool mounted_ = false;
};

TEST_F(MountTest, FilesAreTheRuntimeVariablesInEfivarfsForm) {
  // A boot-service-only variable, set before the OS boots, is not there at run time.
  ASSERT_EQ(dir_.run("--image nv.img set Hidden --guid " + kTestGuid + " --attrs NV,BS --text x").exit_code, 0);
  mount();
  Result ls = sh("ls m");
  EXPECT_TRUE(has(ls.out, "Timeout-" + kGlobal + "\n")) << ls.out;
  EXPECT_TRUE(has(ls.out, "PlatformLang-" + kGlobal + "\n")) << ls.out;
  EXPECT_FALSE(has(ls.out, "Hidden-")) << ls.out;
  EXPECT_FALSE(exists(var("Hidden", kTestGuid)));
  EXPECT_EQ(slurp(var("Timeout")), std::string("\x07\0\0\0\x05\0", 6));
  struct stat st {};
  ASSERT_EQ(::stat(var("Timeout").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A name that is not Name-GUID cannot be made.
  EXPECT_EQ(write_errno(mnt_ + "/NoGuid", bytes(7, "x")), EINVAL);
}

TEST_F(MountTest, WritesAppendsAndDeletesReachTheImageAtOnce) {
  mount();
  std::string v = var("MountTest", kTestGuid);
  ASSERT_EQ(write_errno(v, bytes(7, "abc")), 0);
  EXPECT_EQ(slurp(v), as_string(bytes(7, "abc")));
  EXPECT_TRUE(live_in_image("MountTest"));
  // Made immutable: not opened for writing until the flag is cleared.
  EXPECT_EQ(write_errno(v, bytes(7, "def"), true), EPERM);
  make_mutable(v);
  // Opened for appending: one SetVariable with EFI_VARIABLE_APPEND_WRITE.
  ASSERT_EQ(write_errno(v, bytes(7, "def"), true), 0);
  EXPECT_EQ(slurp(v), as_string(bytes(7, "abcdef")));
  // A write replaces the value.
  ASSERT_EQ(write_errno(v, bytes(7, "z")), 0);
  EXPECT_EQ(slurp(v), as_string(bytes(7, "z")));
  // Variables outside the known set are made immutable: unlink is refused
  // until the flag is cleared, and nothing is lost meanwhile.
  ASSERT_EQ(sh("chattr +i " + shell_quote(v)).exit_code, 0);
  Result attr = sh("lsattr " + shell_quote(v));
  EXPECT_TRUE(has(attr.out.substr(0, attr.out.find(' ')), "i")) << attr.out;
  EXPECT_EQ(unlink_errno(v), EPERM);
  EXPECT_EQ(slurp(v), as_string(bytes(7, "z")));
  ASSERT_EQ(sh("chattr -i " + shell_quote(v)).exit_code, 0);
  EXPECT_EQ(unlink_errno(v), 0);
  EXPECT_FALSE(exists(v));
  EXPECT_FALSE(live_in_image("MountTest"));
  // Attributes alone delete, as SetVariable with no data does.
  ASSERT_EQ(write_errno(v, bytes(7, "again")), 0);
  make_mutable(v);
  ASSERT_EQ(write_errno(v, bytes(7, "")), 0);
  EXPECT_FALSE(exists(v));
  // Known boot variables are removable without chattr.
  ASSERT_EQ(write_errno(var("BootNext"), bytes(7, std::string("\1\0", 2))), 0);
  Result bn = sh("lsattr " + shell_quote(var("BootNext")));
  EXPECT_FALSE(has(bn.out.substr(0, bn.out.find(' ')), "i")) << bn.out;
  EXPECT_EQ(unlink_errno(var("BootNext")), 0);
  // An immutable file cannot be opened for writing.
  EXPECT_EQ(write_errno(var("Setup", "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9"), bytes(7, "x")), EPERM);
}

// Each refusal reaches the caller with the errno the kernel's efivarfs
// gives for the firmware's status, and leaves the variable as it was.
TEST_F(MountTest, RefusalsGiveTheKernelsErrno) {
  ASSERT_EQ(dir_.run("--image nv.img set Frozen --guid " + kTestGuid + " --attrs NV,BS,RT --text cold").exit_code, 0);
  mount("--lock Frozen-" + kTestGuid);
  // Locked by a variable-lock request before ready-to-lock: write-protected.
  std::string frozen = var("Frozen", kTestGuid);
  make_mutable(frozen);
  EXPECT_EQ(write_errno(frozen, bytes(7, "warm")), EROFS);
  EXPECT_EQ(write_errno(frozen, bytes(7, "er"), true), EROFS);
  EXPECT_EQ(unlink_errno(frozen), EROFS);
  EXPECT_EQ(slurp(frozen), as_string(bytes(7, "cold")));

  ASSERT_EQ(write_errno(var("Mor", kTestGuid), bytes(7, "keep")), 0);
  make_mutable(var("Mor", kTestGuid));
  struct Case {
    const char *what;
    std::string path;
    std::vector<uint8_t> data;
    int err;
  } cases[] = {
      {"shorter than the attributes", var("Mor", kTestGuid), {7, 0}, EINVAL},
      {"unknown attribute bit", var("Mor", kTestGuid), bytes(0x80 | 7, "x"), EINVAL},
      {"no runtime access at run time", var("Mor", kTestGuid), bytes(3, "x"), EINVAL},
      {"runtime read-only variable", var("BoardInfoSetup", "1e785e1a-8ec4-49e4-8275-fbbdeded18e7"), bytes(7, "x"),
       EROFS},
      {"global name outside the known set", var("NotAGlobal"), bytes(7, "x"), EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(write_errno(c.path, c.data), c.err);
  }
  EXPECT_EQ(slurp(var("Mor", kTestGuid)), as_string(bytes(7, "keep")));

  // The memory-overwrite request once locked: further writes are denied
  // (EFI_ACCESS_DENIED, which efivarfs reports as EINVAL), a delete of the
  // lock is write-protected.
  std::string lock = var("MemoryOverwriteRequestControlLock", "bb983ccf-151d-40e1-a07b-4a17be168292");
  std::string mor = var("MemoryOverwriteRequestControl", "e20939be-32d4-41be-a150-897f85d49829");
  make_mutable(lock);
  make_mutable(mor);
  ASSERT_EQ(write_errno(lock, bytes(7, std::string("\1", 1))), 0);
  EXPECT_EQ(write_errno(mor, bytes(7, std::string("\1", 1))), EINVAL);
  EXPECT_EQ(write_errno(lock, bytes(7, std::string("\0", 1))), EINVAL);
  EXPECT_EQ(slurp(lock), as_string(bytes(7, std::string("\1", 1))));
  EXPECT_EQ(unlink_errno(lock), EROFS);
  EXPECT_TRUE(exists(lock));

  // The store full: ENOSPC, and what was stored before is intact.
  int last = 0;
  for (int i = 0; i < 64 && last == 0; ++i)
    last = write_errno(var("Fill" + std::to_string(i), kTestGuid), bytes(7, std::string(8000, char('a' + i % 26))));
  EXPECT_EQ(last, ENOSPC);
  EXPECT_EQ(slurp(var("Mor", kTestGuid)), as_string(bytes(7, "keep")));
  EXPECT_EQ(slurp(var("Fill0", kTestGuid)), as_string(bytes(7, std::string(8000, 'a'))));
}

// The setup passwords are not for the operating system: the file of
// "ORVQXESetup" is listed, but reading it is refused (EACCES) and nothing
// of its value comes out; the tool's default path before the exit of boot
// services (the setup screen's time) still reads it.
TEST_F(MountTest, ThePasswordFieldsCannotBeRead) {
  ASSERT_EQ(dir_.run("--image nv.img set Setup --field PciExpressLengthAdjustment --u8 1").exit_code, 0);
  ASSERT_EQ(dir_.run("--image nv.img password set --admin Admin1").exit_code, 0);
  const std::string get = "get ORVQXESetup --guid C811FA38-42C8-4579-A9BB-60E94EDDFB34 --hex";
  ASSERT_EQ(dir_.run("--image nv.img " + get).exit_code, 0);
  // The runtime path of the command line alike; SMM code still reads it.
  Result r = dir_.run("--image nv.img --runtime " + get);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "EFI_SECURITY_VIOLATION")) << r.err;
  EXPECT_EQ(dir_.run("--image nv.img --via smm --runtime " + get).exit_code, 0);
  r = dir_.run("--image nv.img --runtime list");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "ORVQXESetup  (read refused: EFI_SECURITY_VIOLATION)")) << r.out;
  mount();
  const std::string file = var("ORVQXESetup", "c811fa38-42c8-4579-a9bb-60e94eddfb34");
  EXPECT_TRUE(has(sh("ls m").out, "ORVQXESetup-c811fa38-42c8-4579-a9bb-60e94eddfb34\n"));
  int fd = ::open(file.c_str(), O_RDONLY);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    char buf[256];
    if (::read(fd, buf, sizeof buf) < 0) err = errno;
    ::close(fd);
  }
  EXPECT_EQ(err, EACCES);
  Result cat = sh("cat " + shell_quote(file) + " | od -An -tx1");
  EXPECT_TRUE(cat.out.empty()) << cat.out;
}

// One boot at a time on an image: while a mount serves it, every command
// that boots it refuses (exit 2, naming the mount point and the server's
// process) and leaves the file byte for byte; a directory that is already a
// mount point takes no second mount. Once unmounted, the image is free.
TEST_F(MountTest, AnImageServedByAMountIsRefusedToEveryOtherBoot) {
  mount();
  ASSERT_EQ(write_errno(var("Kept", kTestGuid), bytes(7, "by the mount")), 0);
  std::vector<uint8_t> before = dir_.read("nv.img");
  std::string m2 = dir_.file("m2");
  std::filesystem::create_directories(m2);
  ASSERT_EQ(dir_.run("--image other.img init").exit_code, 0);
  dir_.write_text("s.nvs", "set Other --guid " + kTestGuid + " --attrs NV,BS,RT --text x\n");
  ASSERT_EQ(dir_.run("--image other.img export --json in.json").exit_code, 0);
  std::string tool = shell_quote(nvtool_test::tool_path());
  struct Case {
    std::string args;
    std::string says;
  } cases[] = {
      {"--image nv.img set Other --guid " + kTestGuid + " --attrs NV,BS,RT --text x", mnt_},
      {"--image nv.img delete Kept --guid " + kTestGuid, mnt_},
      {"--image nv.img list", mnt_},
      {"--image nv.img --read-only get Timeout", mnt_},
      {"--image nv.img run s.nvs", mnt_},
      {"--image nv.img import --json in.json", mnt_},
      {"--image nv.img export --json -", mnt_},
      {"--image nv.img mount m2", mnt_},
      {"--image nv.img init --force", mnt_},
      {"--image other.img mount m", "already a mount point"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    Result r = sh(tool + " " + c.args);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    if (c.says != mnt_) continue;
    // The process named is the mount's server.
    size_t at = r.err.find("process ");
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string pid = r.err.substr(at + 8, r.err.find_first_not_of("0123456789", at + 8) - at - 8);
    std::string cmdline = slurp("/proc/" + pid + "/cmdline");
    EXPECT_TRUE(has(cmdline, std::string("mount\0m", 7))) << pid;
  }
  for (const std::string &d : {m2, mnt_ + "/"})
    if (is_mount_point(d)) sh("fusermount3 -u " + shell_quote(d));
  EXPECT_FALSE(is_mount_point(m2));
  EXPECT_EQ(dir_.read("nv.img"), before);
  EXPECT_EQ(slurp(var("Kept", kTestGuid)), as_string(bytes(7, "by the mount")));
  unmount();
  EXPECT_EQ(dir_.run("--image nv.img check").exit_code, 0);
  Result free = dir_.run("--image nv.img set Other --guid " + kTestGuid + " --attrs NV,BS,RT --text x");
  EXPECT_EQ(free.exit_code, 0) << free.err;
  EXPECT_EQ(dir_.run("--image nv.img get Kept --guid " + kTestGuid + " --raw").out, "by the mount");
}

// Files held open by several processes behave as on the kernel's efivarfs
// (Linux 6.14 and later): a variable whose last write deleted it stays
// visible, empty, until the last open file on it is closed; a file created
// and never written leaves no variable.
TEST_F(MountTest, FilesOpenedSeveralTimesLingerEmptyUntilTheLastClose) {
  mount();
  std::string v = var("Shared", kTestGuid);
  ASSERT_EQ(write_errno(v, bytes(7, "held")), 0);
  make_mutable(v);
  auto size_of = [](const std::string &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? long(st.st_size) : -long(errno);
  };
  auto listed = [&](const std::string &name) { return has(sh("ls m").out, name + "-" + kTestGuid + "\n"); };

  int reader = ::open(v.c_str(), O_RDONLY);
  int writer = ::open(v.c_str(), O_WRONLY);
  ASSERT_GE(reader, 0);
  ASSERT_GE(writer, 0);
  std::vector<uint8_t> del = bytes(7, "");
  ASSERT_EQ(::write(writer, del.data(), del.size()), ssize_t(del.size()));
  EXPECT_FALSE(live_in_image("Shared"));
  EXPECT_EQ(size_of(v), 0);
  EXPECT_TRUE(listed("Shared"));
  char buf[16];
  EXPECT_EQ(::pread(reader, buf, sizeof buf, 0), 0);
  // Another process may still open it.
  Result other = sh("wc -c < " + shell_quote(v));
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(other.out, "0\n");
  ::close(writer);
  EXPECT_EQ(size_of(v), 0);
  ::close(reader);
  EXPECT_EQ(size_of(v), -ENOENT);
  EXPECT_FALSE(listed("Shared"));

  // Created, opened again, never written: nothing once both are closed.
  std::string n = var("NeverWritten", kTestGuid);
  int made = ::open(n.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(made, 0);
  int again = ::open(n.c_str(), O_RDONLY);
  ASSERT_GE(again, 0);
  EXPECT_EQ(size_of(n), 0);
  EXPECT_TRUE(listed("NeverWritten"));
  ::close(made);
  EXPECT_EQ(size_of(n), 0);
  ::close(again);
  EXPECT_EQ(size_of(n), -ENOENT);
  EXPECT_FALSE(live_in_image("NeverWritten"));

  // A lingering file written again holds the variable again.
  ASSERT_EQ(write_errno(v, bytes(7, "back")), 0);
  make_mutable(v);
  int keep = ::open(v.c_str(), O_RDONLY);
  ASSERT_GE(keep, 0);
  ASSERT_EQ(write_errno(v, bytes(7, "")), 0);
  EXPECT_EQ(size_of(v), 0);
  ASSERT_EQ(write_errno(v, bytes(7, "again")), 0);
  ::close(keep);
  EXPECT_EQ(slurp(v), as_string(bytes(7, "again")));
  EXPECT_TRUE(live_in_image("Shared"));
}

TEST_F(MountTest, Efivar) {
  if (!tool_present("efivar")) GTEST_SKIP() << "efivar is not installed (scripts/bootstrap.sh installs it)";
  mount();
  make_boot_entries();
  Result l = efi("efivar -l");
  ASSERT_EQ(l.exit_code, 0) << l.err;
  EXPECT_TRUE(has(l.out, kGlobal + "-Timeout\n")) << l.out;
  EXPECT_TRUE(has(l.out, kGlobal + "-BootOrder\n")) << l.out;
  Result p = efi("efivar -p -n " + kGlobal + "-BootOrder");
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_TRUE(has(p.out, "Name: \"BootOrder\"")) << p.out;
  EXPECT_TRUE(has(p.out, "Runtime Service Access")) << p.out;
  EXPECT_TRUE(has(p.out, "00 00 01 00")) << p.out;

  std::string name = kTestGuid + "-EfivarTest";
  sh("printf 'hello' > data.bin; printf ' world' > more.bin; : > empty.bin");
  ASSERT_EQ(efi("efivar -w -t 7 -n " + name + " -f data.bin").exit_code, 0);
  EXPECT_EQ(slurp(var("EfivarTest", kTestGuid)), as_string(bytes(7, "hello")));
  ASSERT_EQ(efi("efivar -a -n " + name + " -f more.bin").exit_code, 0);
  Result shown = efi("efivar -p -n " + name);
  EXPECT_TRUE(has(shown.out, "|hello world")) << shown.out;
  // Written with no data: the variable is deleted.
  Result del = efi("efivar -w -t 7 -n " + name + " -f empty.bin");
  EXPECT_FALSE(exists(var("EfivarTest", kTestGuid))) << del.err;
  EXPECT_FALSE(live_in_image("EfivarTest"));
  // Attributes 0 (efivar's default) with data is a delete of a variable that
  // does not exist: the firmware's EFI_NOT_FOUND, the kernel's ENOENT.
  Result zero = efi("efivar -w -n " + name + " -f data.bin");
  EXPECT_NE(zero.exit_code, 0);
  EXPECT_TRUE(has(zero.err, "No such file or directory")) << zero.err;
  // Refusals reach the tool as the kernel reports them.
  Result ro = efi("efivar -w -t 7 -n 1e785e1a-8ec4-49e4-8275-fbbdeded18e7-BoardInfoSetup -f data.bin");
  EXPECT_NE(ro.exit_code, 0);
  EXPECT_TRUE(has(ro.err, "Read-only file system")) << ro.err;
  sh("head -c 60000 /dev/zero > big.bin");
  Result full;
  for (int i = 0; i < 8 && !has(full.err, "No space left on device"); ++i)
    full = efi("efivar -w -t 7 -n " + kTestGuid + "-Big" + std::to_string(i) + " -f big.bin");
  EXPECT_TRUE(has(full.err, "No space left on device")) << full.err;
}

TEST_F(MountTest, Efibootmgr) {
  if (!tool_present("efibootmgr")) GTEST_SKIP() << "efibootmgr is not installed (scripts/bootstrap.sh installs it)";
  mount();
  make_boot_entries();
  Result l = efi("efibootmgr");
  ASSERT_EQ(l.exit_code, 0) << l.err;
  EXPECT_TRUE(has(l.out, "Timeout: 5 seconds")) << l.out;
  EXPECT_TRUE(has(l.out, "BootOrder: 0000,0001")) << l.out;
  EXPECT_TRUE(has(l.out, "Boot0000* nvstore one")) << l.out;
  EXPECT_TRUE(has(l.out, "Boot0001* nvstore two")) << l.out;

  struct Step {
    const char *args;
    const char *shows;
  } steps[] = {
      {"-o 0001,0000", "BootOrder: 0001,0000"},
      {"-n 0001", "BootNext: 0001"},
      {"-t 9", "Timeout: 9 seconds"},
      {"-b 0001 -A", "Boot0001  nvstore two"},
      {"-b 0001 -a", "Boot0001* nvstore two"},
      {"-N", "BootOrder: 0001,0000"},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.args);
    Result r = efi(std::string("efibootmgr ") + s.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Result after = efi("efibootmgr");
    EXPECT_TRUE(has(after.out, s.shows)) << after.out;
  }
  EXPECT_FALSE(exists(var("BootNext")));
  EXPECT_EQ(slurp(var("Timeout")), as_string(bytes(7, std::string("\x09\0", 2))));

  Result del = efi("efibootmgr -b 0000 -B");
  ASSERT_EQ(del.exit_code, 0) << del.err;
  EXPECT_FALSE(exists(var("Boot0000")));
  EXPECT_FALSE(live_in_image("Boot0000"));
  Result after = efi("efibootmgr");
  EXPECT_TRUE(has(after.out, "BootOrder: 0001\n")) << after.out;
  EXPECT_FALSE(has(after.out, "Boot0000")) << after.out;
}

// A test PKI made with openssl and efitools: PK, KEK and db certificates
// and their signed .auth updates.
void make_pki(const std::function<Result(const std::string &)> &sh) {
  std::string script =
      "set -e\n"
      "for k in PK KEK db; do\n"
      "  openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj \"/CN=nvstore test $k/\" "
      "    -keyout $k.key -out $k.crt 2>/dev/null\n"
      "  cert-to-efi-sig-list -g " + kTestGuid + " $k.crt $k.esl\n"
      "done\n"
      "sign-efi-sig-list -k PK.key -c PK.crt PK PK.esl PK.auth\n"
      "sign-efi-sig-list -k PK.key -c PK.crt KEK KEK.esl KEK.auth\n"
      "sign-efi-sig-list -k KEK.key -c KEK.crt db db.esl db.auth\n"
      // The same db update with one byte of the signed list changed, and
      // one cut short inside its authentication header.
      "head -c 40 db.auth > db-short.auth\n"
      "cp db.auth db-tampered.auth\n"
      "size=$(stat -c %s db-tampered.auth)\n"
      "printf '\\377' | dd of=db-tampered.auth bs=1 seek=$((size - 10)) conv=notrunc 2>/dev/null\n";
  Result r = sh(script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

bool efitools_missing(std::string *which) {
  for (const char *tool : {"efi-readvar", "efi-updatevar", "cert-to-efi-sig-list", "sign-efi-sig-list", "openssl"})
    if (!tool_present(tool)) {
      *which = tool;
      return true;
    }
  return false;
}

TEST_F(MountTest, EfitoolsReadAndRefuseAMalformedUpdate) {
  std::string missing;
  if (efitools_missing(&missing)) GTEST_SKIP() << missing << " is not installed (scripts/bootstrap.sh installs it)";
  mount();
  Result r = efitools("efi-readvar");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char *v : {"PK", "KEK", "db", "dbx"}) EXPECT_TRUE(has(r.out, std::string("Variable ") + v)) << r.out;

  make_pki([this](const std::string &c) { return sh(c); });
  if (::testing::Test::HasFatalFailure()) return;
  // An update cut short inside its authentication header is refused in
  // any mode, and db is not created.
  Result t = efitools("efi-updatevar -f db-short.auth db");
  EXPECT_NE(t.exit_code, 0) << t.out;
  EXPECT_FALSE(exists(var("db", "d719b2cb-3d3a-4596-a3bc-dad00e67656f")));
}

TEST_F(MountTest, SecureBootEnrolmentWithEfitoolsAndMokutil) {
  if (!kSecureBootBuilt) GTEST_SKIP() << "authenticated writes are not served by the firmware yet (kSecureBootBuilt)";
  std::string missing;
  if (efitools_missing(&missing)) GTEST_SKIP() << missing << " is not installed (scripts/bootstrap.sh installs it)";
  if (!tool_present("mokutil")) GTEST_SKIP() << "mokutil is not installed (scripts/bootstrap.sh installs it)";
  mount();
  make_pki([this](const std::string &c) { return sh(c); });
  if (::testing::Test::HasFatalFailure()) return;

  // The firmware publishes the mode in SetupMode, and the platform states at
  // its end of DXE whether this boot enforces Secure Boot (SecureBoot).
  EXPECT_EQ(slurp(var("SetupMode")), std::string("\x06\0\0\0\x01", 5));
  Result m = efi("mokutil --sb-state");
  EXPECT_TRUE(has(m.out + m.err, "SecureBoot disabled")) << m.out << m.err;
  EXPECT_TRUE(has(m.out + m.err, "Setup Mode")) << m.out << m.err;
  // Setup mode: db, KEK and PK enrol (no signature is checked while PK is
  // absent); PK's enrolment ends Setup mode.
  for (const char *v : {"db", "KEK", "PK"}) {
    SCOPED_TRACE(v);
    Result e = efitools(std::string("efi-updatevar -f ") + v + ".auth " + v);
    EXPECT_EQ(e.exit_code, 0) << e.out << e.err;
  }
  Result shown = efitools("efi-readvar");
  EXPECT_TRUE(has(shown.out, "CN=nvstore test PK")) << shown.out;
  EXPECT_TRUE(has(shown.out, "CN=nvstore test KEK")) << shown.out;
  EXPECT_TRUE(has(shown.out, "CN=nvstore test db")) << shown.out;
  // An existing key variable's file is immutable, as on efivarfs, and
  // efitools do not clear the flag: their update is refused (EPERM) until
  // chattr -i has cleared it.
  Result again = efitools("efi-updatevar -f db.auth db");
  EXPECT_NE(again.exit_code, 0);
  EXPECT_TRUE(has(again.out + again.err, "Operation not permitted")) << again.out << again.err;
  // User mode: the tampered update fails its signature check, EACCES.
  std::string db = var("db", "d719b2cb-3d3a-4596-a3bc-dad00e67656f");
  std::string before = slurp(db);
  make_mutable(db);
  EXPECT_EQ(write_errno(db, bytes(0x27, slurp(dir_.file("db-tampered.auth"))), true), EACCES);
  EXPECT_EQ(slurp(db), before);
  EXPECT_EQ(slurp(var("SetupMode")), std::string("\x06\0\0\0\0", 5));
  // SecureBoot is this boot's: the next boot, in User mode, enforces it.
  m = efi("mokutil --sb-state");
  EXPECT_TRUE(has(m.out + m.err, "SecureBoot disabled")) << m.out << m.err;
  unmount();
  mount();
  m = efi("mokutil --sb-state");
  EXPECT_TRUE(has(m.out + m.err, "SecureBoot enabled")) << m.out << m.err;
}

// Keys enrolled by nvstore keys, as the OS tools see them on the next boot:
// efi-readvar lists them, mokutil reports Secure Boot on and User mode.
TEST_F(MountTest, KeysEnrolledByTheToolAsOsToolsSeeThem) {
  std::string missing;
  if (efitools_missing(&missing)) GTEST_SKIP() << missing << " is not installed (scripts/bootstrap.sh installs it)";
  if (!tool_present("mokutil")) GTEST_SKIP() << "mokutil is not installed (scripts/bootstrap.sh installs it)";
  Result r = dir_.run("--image nv.img keys enroll --generate k");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  mount();
  Result shown = efitools("efi-readvar");
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  for (const char *cn : {"CN=nvstore test PK", "CN=nvstore test KEK", "CN=nvstore test db"})
    EXPECT_TRUE(has(shown.out, cn)) << cn << "\n" << shown.out;
  EXPECT_TRUE(has(shown.out, "Variable dbx, length 76")) << shown.out;
  EXPECT_EQ(slurp(var("SetupMode")), std::string("\x06\0\0\0\0", 5));
  EXPECT_EQ(slurp(var("SecureBoot")), std::string("\x06\0\0\0\x01", 5));
  Result m = efi("mokutil --sb-state");
  EXPECT_TRUE(has(m.out + m.err, "SecureBoot enabled")) << m.out << m.err;
  EXPECT_FALSE(has(m.out + m.err, "Setup Mode")) << m.out << m.err;
}

// The server's life: foreground until SIGINT or SIGTERM, each a clean
// unmount; nvstore umount; failures to mount reported without a hang.
TEST_F(MountTest, ForegroundSignalsAndUmount) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(126);
      execl(nvtool_test::tool_path().c_str(), "nvstore", "--image", "nv.img", "mount", "m", "--foreground",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    mounted_ = true;
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      up = is_mount_point(mnt_) && exists(var("Timeout"));
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up) << "the mount did not appear";
    std::string name = "Sig" + std::to_string(sig);
    ASSERT_EQ(write_errno(var(name, kTestGuid), bytes(7, "kept")), 0);
    kill(pid, sig);
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the server did not end on the signal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(is_mount_point(mnt_));
    mounted_ = false;
    EXPECT_TRUE(live_in_image(name));
  }

  mount();
  Result u = dir_.run("umount m");
  EXPECT_EQ(u.exit_code, 0) << u.err;
  EXPECT_FALSE(is_mount_point(mnt_));
  mounted_ = false;

  Result again = dir_.run("umount m");
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_TRUE(has(again.err, "could not unmount")) << again.err;
  Result missing = sh(shell_quote(nvtool_test::tool_path()) + " --image nv.img mount nowhere");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(has(missing.err, "nowhere")) << missing.err;
  ASSERT_EQ(dir_.run("--image mo.img --memory-only init").exit_code, 0);
  Result mo = sh(shell_quote(nvtool_test::tool_path()) + " --image mo.img --memory-only mount m");
  EXPECT_EQ(mo.exit_code, 2);
  EXPECT_TRUE(has(mo.err, "--memory-only")) << mo.err;
  EXPECT_FALSE(is_mount_point(mnt_));
  // The mount point is in use: a clear message, no hang.
  mount();
  Result twice = sh(shell_quote(nvtool_test::tool_path()) + " --image other.img mount m");
  EXPECT_NE(twice.exit_code, 0);
  EXPECT_NE(twice.exit_code, 124) << "the second mount hung";
}

// get --efivarfs, set --efivarfs, export DIR and import DIR move variables
// between an image and efivarfs files.
TEST(EfivarfsFiles, MoveBetweenImagesAndDirectories) {
  ToolDir d;
  ASSERT_EQ(d.run("--image a.img init").exit_code, 0);
  ASSERT_EQ(d.run("--image b.img init").exit_code, 0);
  ASSERT_EQ(d.run("--image a.img set Alpha --guid " + kTestGuid + " --attrs NV,BS,RT --text one").exit_code, 0);
  Result g = d.run("--image a.img get Alpha-" + kTestGuid + " --efivarfs");
  ASSERT_EQ(g.exit_code, 0) << g.err;
  EXPECT_EQ(g.out, as_string(bytes(7, "one")));

  d.write("beta.var", bytes(7, "two"));
  Result s = d.run("--image a.img set Beta --guid " + kTestGuid + " --efivarfs beta.var");
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(d.run("--image a.img get Beta-" + kTestGuid + " --efivarfs").out, as_string(bytes(7, "two")));
  Result ap = d.run("--image a.img set Beta --guid " + kTestGuid + " --efivarfs beta.var --append");
  ASSERT_EQ(ap.exit_code, 0) << ap.err;
  EXPECT_EQ(d.run("--image a.img get Beta-" + kTestGuid + " --hex").out, "74776f74776f\n");

  struct Bad {
    const char *what;
    std::vector<uint8_t> file;
    std::string args;
    const char *says;
  } bad[] = {
      {"shorter than the attributes", {7, 0}, "", "shorter than the 4 attribute bytes"},
      {"unknown attribute bits", bytes(0x100 | 7, "x"), "", "unknown attribute bits"},
      {"with --attrs", bytes(7, "x"), " --attrs NV,BS", "no --attrs or value option"},
      {"with a value", bytes(7, "x"), " --text y", "no --attrs or value option"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    d.write("bad.var", b.file);
    Result r = d.run("--image a.img set Beta --guid " + kTestGuid + " --efivarfs bad.var" + b.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(has(r.err, b.says)) << r.err;
  }
  EXPECT_EQ(d.run("--image a.img get Beta-" + kTestGuid + " --hex").out, "74776f74776f\n");

  Result e = d.run("--image a.img export vars");
  ASSERT_EQ(e.exit_code, 0) << e.err;
  EXPECT_EQ(d.read("vars/Alpha-" + kTestGuid), bytes(7, "one"));
  EXPECT_EQ(d.read("vars/Timeout-" + kGlobal), bytes(7, std::string("\x05\0", 2)));

  // Into a fresh image; files the firmware refuses or that are not
  // efivarfs files are each reported, and the rest is set.
  d.write("vars/NoGuidHere", bytes(7, "x"));
  d.write("vars/Short-" + kTestGuid, {7});
  d.write("vars/RtOnly-" + kTestGuid, bytes(4, "x"));
  Result i = d.run("--image b.img import vars");
  EXPECT_EQ(i.exit_code, 1);
  EXPECT_TRUE(has(i.err, "NoGuidHere: not a Name-GUID file name")) << i.err;
  EXPECT_TRUE(has(i.err, "Short-" + kTestGuid + ": 1 bytes, shorter")) << i.err;
  EXPECT_TRUE(has(i.err, "RtOnly-" + kTestGuid + ": EFI_INVALID_PARAMETER")) << i.err;
  EXPECT_TRUE(has(i.out, " not set")) << i.out;
  EXPECT_EQ(d.run("--image b.img get Alpha-" + kTestGuid + " --efivarfs").out, as_string(bytes(7, "one")));
  EXPECT_EQ(d.run("--image b.img get Beta-" + kTestGuid + " --efivarfs").out, as_string(bytes(7, "twotwo")));

  Result none = d.run("--image b.img import nosuchdir");
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_TRUE(has(none.err, "nosuchdir")) << none.err;
}

// A name the firmware takes but no file may carry (longer than NAME_MAX
// bytes as Name-GUID): export DIR names it with the reason and skips it,
// writes every other variable and ends with exit 1 and a summary.
TEST(EfivarfsFiles, ANameTooLongForAFileIsSkippedAndNamed) {
  ToolDir d;
  ASSERT_EQ(d.run("--image a.img init").exit_code, 0);
  std::string longer(600, 'L');
  ASSERT_EQ(d.run("--image a.img set " + longer + " --guid " + kTestGuid + " --attrs NV,BS,RT --u8 1").exit_code, 0);
  // Exactly as long as a file name may be: 255 bytes with "-GUID".
  std::string longest(255 - 37, 'M');
  ASSERT_EQ(d.run("--image a.img set " + longest + " --guid " + kTestGuid + " --attrs NV,BS,RT --u8 2").exit_code, 0);
  ASSERT_EQ(d.run("--image a.img set After --guid " + kTestGuid + " --attrs NV,BS,RT --u8 3").exit_code, 0);
  Result l = d.run("--image a.img list");
  ASSERT_EQ(l.exit_code, 0) << l.err;
  size_t listed = size_t(std::count(l.out.begin(), l.out.end(), '\n'));

  Result e = d.run("--image a.img export vars");
  EXPECT_EQ(e.exit_code, 1) << e.out << e.err;
  EXPECT_TRUE(has(e.err, longer + "-" + kTestGuid)) << e.err;
  EXPECT_TRUE(has(e.err, "longer than a file name may be")) << e.err;
  EXPECT_TRUE(has(e.out, "exported " + std::to_string(listed - 1) + " variables to vars; 1 skipped")) << e.out;
  size_t files = size_t(std::distance(std::filesystem::directory_iterator(d.file("vars")), {}));
  EXPECT_EQ(files, listed - 1);
  EXPECT_EQ(d.read("vars/" + longest + "-" + kTestGuid), bytes(7, "\x02"));
  EXPECT_EQ(d.read("vars/After-" + kTestGuid), bytes(7, "\x03"));
}

TEST_F(MountTest, ANameTooLongForAFileIsNotListed) {
  std::string longer(600, 'L');
  ASSERT_EQ(dir_.run("--image nv.img set " + longer + " --guid " + kTestGuid + " --attrs NV,BS,RT --u8 1").exit_code,
            0);
  ASSERT_EQ(dir_.run("--image nv.img set After --guid " + kTestGuid + " --attrs NV,BS,RT --u8 3").exit_code, 0);
  mount();
  Result ls = sh("ls m");
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_FALSE(has(ls.out, "LLLL")) << ls.out;
  EXPECT_TRUE(has(ls.out, "After-" + kTestGuid + "\n")) << ls.out;
  EXPECT_EQ(write_errno(var(longer, kTestGuid), bytes(7, "x")), ENAMETOOLONG);
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(mnt_.c_str(), &sv), 0);
  EXPECT_EQ(sv.f_namemax, 255u);
}

}  // namespace
