#define FUSE_USE_VERSION 35
#include "os/mount.h"

#include <fuse.h>
#include <linux/fs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <iostream>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "os/efivarfs.h"
#include "os/mountinfo.h"
#include "session/image_lock.h"

namespace nvtool {

namespace {

// An open file, kept under the number in fuse_file_info::fh (the path is
// gone by the release of an unlinked file).
struct OpenFile {
  std::string file;
  bool append = false;
};

// What the mount keeps besides the firmware: the immutable flags as the
// kernel keeps them on its inodes (reset by a new mount), the open files, and
// the files shown empty while open with no variable behind them: created and
// not yet written, or deleted by a write while open (until the last close, as
// on efivarfs since Linux 6.14). Variable contents are never kept: every
// read, size and listing is asked of the firmware.
struct MountState {
  Session *s = nullptr;
  timespec started{};
  std::map<std::string, bool> immutable;  // set or cleared since the mount
  std::map<uint64_t, OpenFile> open;
  uint64_t next_fh = 1;
  std::map<std::string, int> opens;  // open files per name
  std::set<std::string> empty;       // shown with size 0 while open
};

MountState &state() { return *static_cast<MountState *>(fuse_get_context()->private_data); }

// "/Name-guid" as a variable; nothing for the root or other shapes.
std::optional<VarRef> var_of(const char *path) {
  // No path: an open file whose variable was deleted.
  if (path == nullptr || path[0] != '/' || std::strchr(path + 1, '/') != nullptr) return std::nullopt;
  // As on efivarfs, no file name is longer than NAME_MAX (FUSE would pass longer ones).
  if (std::strlen(path + 1) > NAME_MAX) return std::nullopt;
  return efivarfs_parse_name(path + 1);
}

bool is_immutable(MountState &m, const std::string &file, const VarRef &v) {
  auto it = m.immutable.find(file);
  if (it != m.immutable.end()) return it->second;
  return !efivarfs_removable(v.name, v.guid);
}

// The variable as its file: EFI status of the read.
EFI_STATUS read_form(MountState &m, const VarRef &v, std::vector<uint8_t> *form) {
  uint32_t attrs = 0;
  std::vector<uint8_t> data;
  EFI_STATUS st = m.s->get(v.name, v.guid, &attrs, &data);
  if (!EFI_ERROR(st)) *form = efivarfs_form(attrs, data);
  return st;
}

void file_stat(MountState &m, struct stat *st, size_t size) {
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = off_t(size);
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_atim = st->st_mtim = st->st_ctim = m.started;
}

void *fs_init(struct fuse_conn_info *, struct fuse_config *cfg) {
  // No caching: each lookup, size and read goes to the firmware.
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->hard_remove = 1;
  return fuse_get_context()->private_data;
}

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *) {
  MountState &m = state();
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atim = st->st_mtim = st->st_ctim = m.started;
    return 0;
  }
  std::optional<VarRef> v = var_of(path);
  if (!v) return -ENOENT;
  std::vector<uint8_t> form;
  EFI_STATUS s = read_form(m, *v, &form);
  if (!EFI_ERROR(s)) {
    file_stat(m, st, form.size());
    return 0;
  }
  if (s == EFI_NOT_FOUND && m.empty.count(path + 1)) {
    file_stat(m, st, 0);
    return 0;
  }
  return -efivarfs_errno(s);
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  MountState &m = state();
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  std::set<std::string> seen;
  EFI_STATUS s;
  try {
    s = m.s->for_each_name([&](const std::u16string &name, const EFI_GUID &guid) {
      if (efivarfs_file_name_problem(name, guid)) return true;
      std::string file = efivarfs_name(name, guid);
      if (seen.insert(file).second) fill(buf, file.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
      return true;
    });
  } catch (const UsageError &e) {
    // A damaged variable list: the listing fails as a read error would.
    std::fprintf(stderr, "nvstore: mount: %s\n", e.what());
    return -EIO;
  }
  if (EFI_ERROR(s)) return -efivarfs_errno(s);
  for (const std::string &file : m.empty)
    if (seen.insert(file).second) fill(buf, file.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
  return 0;
}

int open_common(MountState &m, const char *path, struct fuse_file_info *fi, bool created) {
  std::optional<VarRef> v = var_of(path);
  if (!v) return created ? -EINVAL : -ENOENT;
  std::string file = path + 1;
  if (created) {
    m.empty.insert(file);
  } else {
    bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (writing && is_immutable(m, file, *v)) return -EPERM;
    std::vector<uint8_t> form;
    EFI_STATUS s = read_form(m, *v, &form);
    if (EFI_ERROR(s) && !(s == EFI_NOT_FOUND && m.empty.count(file))) return -efivarfs_errno(s);
  }
  fi->fh = m.next_fh++;
  fi->direct_io = 1;
  m.open[fi->fh] = {file, (fi->flags & O_APPEND) != 0};
  ++m.opens[file];
  return 0;
}

int fs_open(const char *path, struct fuse_file_info *fi) { return open_common(state(), path, fi, false); }

int fs_create(const char *path, mode_t, struct fuse_file_info *fi) {
  MountState &m = state();
  if (path != nullptr && std::strlen(path) > NAME_MAX + 1) return -ENAMETOOLONG;
  std::optional<VarRef> v = var_of(path);
  if (!v) return -EINVAL;  // efivarfs only takes Name-GUID names
  std::vector<uint8_t> form;
  if (!EFI_ERROR(read_form(m, *v, &form))) return open_common(m, path, fi, false);
  return open_common(m, path, fi, true);
}

// The last close of a file shown empty removes it.
int fs_release(const char *, struct fuse_file_info *fi) {
  MountState &m = state();
  auto it = m.open.find(fi->fh);
  if (it == m.open.end()) return 0;
  std::string file = it->second.file;
  m.open.erase(it);
  if (--m.opens[file] <= 0) {
    m.opens.erase(file);
    m.empty.erase(file);
  }
  return 0;
}

int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *) {
  MountState &m = state();
  std::optional<VarRef> v = var_of(path);
  if (!v) return -ENOENT;
  std::vector<uint8_t> form;
  EFI_STATUS s = read_form(m, *v, &form);
  if (s == EFI_NOT_FOUND && m.empty.count(path + 1)) return 0;
  if (EFI_ERROR(s)) return -efivarfs_errno(s);
  if (off < 0 || size_t(off) >= form.size()) return 0;
  size_t n = std::min(size, form.size() - size_t(off));
  std::memcpy(buf, form.data() + off, n);
  return int(n);
}

// One write call is one SetVariable: the attributes, then the data.
int fs_write(const char *path, const char *buf, size_t size, off_t, struct fuse_file_info *fi) {
  MountState &m = state();
  std::optional<VarRef> v = var_of(path);
  if (!v) return -ENOENT;
  if (size < 4) return -EINVAL;
  uint32_t attrs = uint32_t(uint8_t(buf[0])) | uint32_t(uint8_t(buf[1])) << 8 | uint32_t(uint8_t(buf[2])) << 16 |
                   uint32_t(uint8_t(buf[3])) << 24;
  if (attrs & ~kEfivarfsAttrMask) return -EINVAL;
  auto of = m.open.find(fi->fh);
  if (of != m.open.end() && of->second.append) attrs |= EFI_VARIABLE_APPEND_WRITE;
  std::vector<uint8_t> data(buf + 4, buf + size);
  EFI_STATUS s = m.s->set(v->name, v->guid, attrs, data);
  if (EFI_ERROR(s)) return -efivarfs_errno(s);
  // A write that deleted the variable leaves the file, empty, for as long as
  // it is open anywhere; one that stored it makes it a plain file again.
  std::vector<uint8_t> form;
  if (read_form(m, *v, &form) == EFI_NOT_FOUND)
    m.empty.insert(path + 1);
  else
    m.empty.erase(path + 1);
  return int(size);
}

// Truncation does not reach the variable (the next write replaces it), as in
// efivarfs; an immutable file refuses it.
int fs_truncate(const char *path, off_t, struct fuse_file_info *) {
  MountState &m = state();
  std::optional<VarRef> v = var_of(path);
  if (!v) return -ENOENT;
  if (is_immutable(m, path + 1, *v) && !m.empty.count(path + 1)) return -EPERM;
  return 0;
}

int fs_unlink(const char *path) {
  MountState &m = state();
  std::optional<VarRef> v = var_of(path);
  if (!v) return -ENOENT;
  std::string file = path + 1;
  if (is_immutable(m, file, *v)) return -EPERM;
  EFI_STATUS s = m.s->set(v->name, v->guid, 0, {});
  if (s == EFI_NOT_FOUND && m.empty.count(file)) {
    m.empty.erase(file);
    return 0;
  }
  if (EFI_ERROR(s)) return -efivarfs_errno(s);
  m.immutable.erase(file);
  return 0;
}

int fs_ioctl(const char *path, unsigned int cmd, void *, struct fuse_file_info *, unsigned int flags, void *data) {
  if (flags & FUSE_IOCTL_DIR) return -ENOTTY;
  MountState &m = state();
  std::optional<VarRef> v = var_of(path);
  if (!v) return -ENOENT;
  std::string file = path + 1;
  if (cmd == unsigned(FS_IOC_GETFLAGS) || cmd == unsigned(FS_IOC32_GETFLAGS)) {
    int f = is_immutable(m, file, *v) ? FS_IMMUTABLE_FL : 0;
    std::memcpy(data, &f, sizeof f);
    return 0;
  }
  if (cmd == unsigned(FS_IOC_SETFLAGS) || cmd == unsigned(FS_IOC32_SETFLAGS)) {
    int f = 0;
    std::memcpy(&f, data, sizeof f);
    if (f & ~FS_IMMUTABLE_FL) return -EOPNOTSUPP;
    m.immutable[file] = (f & FS_IMMUTABLE_FL) != 0;
    return 0;
  }
  // The kernel asks through the extended form too (chattr's set reads it first).
  if (cmd == unsigned(FS_IOC_FSGETXATTR)) {
    struct fsxattr x {};
    x.fsx_xflags = is_immutable(m, file, *v) ? FS_XFLAG_IMMUTABLE : 0;
    std::memcpy(data, &x, sizeof x);
    return 0;
  }
  if (cmd == unsigned(FS_IOC_FSSETXATTR)) {
    struct fsxattr x {};
    std::memcpy(&x, data, sizeof x);
    if (x.fsx_xflags & ~FS_XFLAG_IMMUTABLE) return -EOPNOTSUPP;
    m.immutable[file] = (x.fsx_xflags & FS_XFLAG_IMMUTABLE) != 0;
    return 0;
  }
  return -ENOTTY;
}

int fs_statfs(const char *, struct statvfs *sv) {
  MountState &m = state();
  uint64_t max = 0, rem = 0, var = 0;
  std::memset(sv, 0, sizeof *sv);
  EFI_STATUS s = m.s->query(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                EFI_VARIABLE_RUNTIME_ACCESS,
                            &max, &rem, &var);
  sv->f_bsize = sv->f_frsize = 1;
  if (!EFI_ERROR(s)) {
    sv->f_blocks = max;
    sv->f_bfree = sv->f_bavail = rem;
  }
  sv->f_namemax = NAME_MAX;
  return 0;
}

// Mount-time failures and signals end the loop the same way: unmounted.
struct Fuse {
  struct fuse *f = nullptr;
  bool mounted = false;
  bool signals = false;
  ~Fuse() {
    if (!f) return;
    if (signals) fuse_remove_signal_handlers(fuse_get_session(f));
    if (mounted) fuse_unmount(f);
    fuse_destroy(f);
  }
};

}  // namespace

int mount_serve(Session &s, const std::string &dir, const std::string &image, bool foreground) {
  MountState m;
  m.s = &s;
  clock_gettime(CLOCK_REALTIME, &m.started);

  static fuse_operations ops{};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.create = fs_create;
  ops.release = fs_release;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.truncate = fs_truncate;
  ops.unlink = fs_unlink;
  ops.ioctl = fs_ioctl;
  ops.statfs = fs_statfs;

  std::string fsname = "fsname=nvstore:" + image;
  // The file-system name is a mount option: commas would split it.
  for (char &c : fsname)
    if (c == ',') c = '_';
  std::vector<std::string> argv_s = {"nvstore", "-o", fsname + ",subtype=nvstore"};
  std::vector<char *> argv;
  for (std::string &a : argv_s) argv.push_back(a.data());
  struct fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());

  Fuse fz;
  fz.f = fuse_new(&args, &ops, sizeof ops, &m);
  fuse_opt_free_args(&args);
  if (!fz.f) throw UsageError("cannot set up the FUSE file system");
  if (fuse_mount(fz.f, dir.c_str()) != 0)
    throw UsageError("cannot mount on " + dir + " (is /dev/fuse there, and the directory present?)");
  fz.mounted = true;
  if (fuse_daemonize(foreground ? 1 : 0) != 0) throw UsageError("cannot detach from the terminal");
  if (fuse_set_signal_handlers(fuse_get_session(fz.f)) != 0) throw UsageError("cannot install signal handlers");
  fz.signals = true;
  // A signal ends the loop with its number: a clean end too.
  int rc = fuse_loop(fz.f);
  return rc < 0 ? 1 : 0;
}

void mount_unmount(const std::string &dir) {
  pid_t pid = fork();
  if (pid < 0) throw UsageError(std::string("cannot start fusermount3: ") + std::strerror(errno));
  if (pid == 0) {
    execlp("fusermount3", "fusermount3", "-u", "--", dir.c_str(), static_cast<char *>(nullptr));
    std::fprintf(stderr, "nvstore: cannot run fusermount3: %s\n", std::strerror(errno));
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw UsageError("could not unmount " + dir);
}

}  // namespace nvtool

namespace nvtool {

void OsCommands::add(CLI::App &app) {
  mount = app.add_subcommand(
      "mount", "Serve the variables as an operating system sees them, at DIR, in the shape of efivarfs");
  mount->add_option("DIR", dir, "Mount point (an existing directory)")->required()->check(CLI::ExistingDirectory);
  mount->add_flag("--foreground", foreground, "Stay in the foreground; SIGINT or SIGTERM unmounts");
  mount->add_option("--lock", locks,
                    "Lock this variable (NAME or NAME-GUID) with a variable-lock request before ready-to-lock; "
                    "repeatable")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  umount = app.add_subcommand("umount", "Unmount a mount made by nvstore mount");
  umount->add_option("DIR", dir, "Mount point")->required();
}

bool OsCommands::chosen() const { return mount->parsed() || umount->parsed(); }

int OsCommands::unmount() const {
  std::optional<MountEntry> m = mount_at(dir);
  std::string image = m ? mount_image(*m) : "";
  mount_unmount(dir);
  // The server ends a moment after the kernel lets go of the mount; the
  // image is free for the next command once it has.
  if (!image.empty() && !image_wait_free(image, 10000))
    std::fprintf(stderr, "nvstore: unmounted %s, but %s is still in use by %s\n", dir.c_str(), image.c_str(),
                 image_holder(image).who.c_str());
  return 0;
}

void OsCommands::check_args() const {
  if (!mount->parsed()) return;
  if (std::optional<MountEntry> m = mount_at(dir))
    throw UsageError(dir + " is already a mount point (" + m->type + " " + m->source +
                     "); unmount it first or mount on another directory");
}

void OsCommands::prepare(BootOptions &b) const {
  // A memory-only store's writes after ready-to-lock do not reach the
  // boot-time NV image, so the file would not hold what the mount shows.
  if (b.memory_only)
    throw UsageError("mount serves a flash image: with --memory-only the writes after ready-to-lock would not reach " +
                     b.image);
  for (const std::string &l : locks) var_ref(l, "");  // a bad name fails before the boot
  b.end_of_dxe = false;
  b.locked = false;
  b.runtime = false;
  // A detached server leaves the working directory.
  b.image = std::filesystem::absolute(b.image).string();
}

void OsCommands::boot_os(Session &s) const {
  for (const std::string &l : locks) {
    VarRef v = var_ref(l, "");
    EFI_STATUS st = s.lock_variable(v.name, v.guid);
    if (EFI_ERROR(st)) throw BootFailed("variable lock of " + l, st);
  }
  // A real boot passes the end of DXE and locks the platform before it
  // starts the loader, and the loader ends boot services.
  EFI_STATUS st = s.end_of_dxe();
  if (EFI_ERROR(st)) throw BootFailed("end-of-dxe", st);
  st = s.ready_to_lock();
  if (EFI_ERROR(st)) throw BootFailed("ready-to-lock", st);
  st = s.exit_boot_services();
  if (EFI_ERROR(st)) throw BootFailed("exit-boot-services", st);
}

int OsCommands::execute(Session &s, const BootOptions &b) const {
  return mount_serve(s, std::filesystem::absolute(dir).string(), b.image, foreground);
}

}  // namespace nvtool
