// nvstore: boots the simulated platform over a flash image file and serves
// UEFI variables from the command line, or reads the image offline.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <unistd.h>

#include "commands/cert.h"
#include "commands/access.h"
#include "commands/commands.h"
#include "commands/keys.h"
#include "convert/conventions.h"
#include "commands/fields.h"
#include "session/guard.h"
#include "session/hob_report.h"
#include "convert/export.h"
#include "session/image.h"
#include "session/image_lock.h"
#include "session/layout.h"
#include "picture/map.h"
#include "os/mount.h"
#include "commands/script.h"
#include "session/session.h"

using namespace nvtool;

namespace {

constexpr int kExitEfiError = 1;
// Also replaces a 0 status when a change was lost on a private copy; see kept().
constexpr int kExitUsage = 2;

const char *kConventions =
    "Conventions:\n"
    "  NAME       a variable name, or NAME-GUID (the efivarfs file-name form)\n"
    "  GUID       registry form, e.g. 8be4df61-93ca-11d2-aa0d-00e098032b8c (either case);\n"
    "             the default is EFI_GLOBAL_VARIABLE\n"
    "  ATTRS      comma list of NV, BS, RT, HR, AW, AT, AP, or a number (0x7)\n"
    "Options may stand before or after the command; nvstore --help lists the\n"
    "global ones (--image, --copies, the platform options, --flash-time).\n"
    "\"Reads only\": the command changes no variable; its boot still writes what firmware\n"
    "writes at start-up (the first store on an erased image, a variable HOB import).\n"
    "--read-only boots on a private copy and keeps the file byte for byte.\n"
    "A file that holds no usable store and is not erased is refused (exit 2) and left\n"
    "as it is; --format lets the boot create an empty store over it.\n"
    "Exit status: 0 on EFI_SUCCESS, 1 on an EFI error (its name on stderr),\n"
    "             2 on a usage or image error.\n"
    "See docs/cli.md for every command with examples.";

// Filled by add_global() during parsing. boot_options() works on a copy of `boot`, so these values
// stay as the user gave them.
struct Global {
  std::string image;
  std::string copies_text;
  BootOptions boot;
  std::string via = "comm";
  bool format = false;
  bool flash_time = false;

  // A memory-only image is one boot-time NV image, so it is one copy unless
  // --copies says otherwise.
  uint32_t copies() const {
    // The option's check admits only "1" and "2", so anything but "1" here is 2. The value is kept
    // as text so that an empty string can mean the option was not given.
    if (!copies_text.empty()) return copies_text == "1" ? 1 : 2;
    return boot.memory_only ? 1 : kDefaultCopies;
  }
  uint64_t default_store_size() const { return boot.memory_only ? kMemoryOnlyStoreSize : kDefaultStoreSize; }
};

void add_global(CLI::App &app, Global &g) {
  // Stays empty when the option is absent. Later code relies on that to tell the default path,
  // which may be created, from a path the user named, which is not created by a boot.
  app.add_option("--image", g.image,
                 "Image file (default ./nvstore.img, which a booting command creates when it is missing; "
                 "make any other with init)");
  app.add_option("--copies", g.copies_text, "Store copies in the image: 1 or 2 (default 2; 1 with --memory-only)")
      ->check(CLI::IsMember({"1", "2"}));
  auto *p = "Platform";
  app.add_flag("--mfg-mode", g.boot.mfg_mode, "Layer the manufacturing defaults ahead of everything")->group(p);
  app.add_flag("--defaults-first", g.boot.defaults_first, "Place the standard defaults ahead of the NV store")
      ->group(p);
  app.add_flag("--load-defaults", g.boot.load_defaults, "Apply the firmware defaults during the boot")->group(p);
  app.add_flag("--memory-only", g.boot.memory_only,
               "No store location HOB: the image is the boot-time NV image, one copy of 192K")
      ->group(p);
  app.add_option("--variable-hob", g.boot.variable_hob,
                 "Reference-format variable store (raw or in a firmware volume) handed over as the variable HOB; "
                 "each variable the boot does not import is reported with its status")
      ->group(p)
      ->check(CLI::ExistingFile);
  app.add_option("--via", g.via, "comm: the OS path through the communication buffer (default); smm: the SMM variable protocol")
      ->group(p)
      ->check(CLI::IsMember({"comm", "smm"}));
  app.add_flag("--runtime", g.boot.runtime, "Exit boot services before the command")->group(p);
  app.add_flag("--after-end-of-dxe", g.boot.end_of_dxe,
               "Pass the platform's end-of-DXE point before the command: the Secure Boot provisioning window closes")
      ->group(p);
  app.add_flag("--locked", g.boot.locked, "Signal ready-to-lock before the command")->group(p);
  app.add_option("--driver-images", g.boot.driver_images,
                 "Boot the PE32+ driver images in DIR (nvstore_smm.efi, setup_field_map.efi, as scripts/pe_images.sh "
                 "builds them) instead of the linked drivers")
      ->group(p)
      ->envname("NVSTORE_DRIVER_IMAGES")
      ->check(CLI::ExistingDirectory);
  auto *f = "File safety";
  app.add_flag("--read-only", g.boot.read_only,
               "Boot on a private copy of the image and never write the file (the default for a file you cannot "
               "write)")
      ->group(f);
  app.add_flag("--format", g.format,
               "Let the boot create an empty store over a file that holds no usable store; without it such a "
               "file is refused and left as it is")
      ->group(f);
  app.add_flag("--flash-time", g.flash_time,
               "After the command (for run, after the script), print on standard error the flash time its calls "
               "into the driver cost on the modelled SPI NOR part: longest call, total, bytes programmed, sectors "
               "erased");
}

// The image a booting command uses: the default one is created on first use.
// A file the user cannot write is booted on a private copy. A file that holds
// no usable store is refused unless --format. The image is locked against
// other boots from here on, for as long as `hold` lives.
BootOptions boot_options(const Global &g, ImageLock &hold) {
  // The order below matters: create the default file, lock it, read its geometry, decide whether
  // it can be written, then guard it. Each step relies on what the one before it has settled.
  BootOptions b = g.boot;
  b.via_smm = g.via == "smm";
  b.image = g.image.empty() ? kDefaultImage : g.image;
  if (g.image.empty() && !file_exists(b.image)) {
    if (b.read_only) throw UsageError("no image file " + b.image + ", and --read-only does not create one");
    image_init(b.image, Geometry{g.copies(), g.default_store_size()}, false);
  }
  // The lock comes before the geometry and the guard look at the file, so what they find still
  // holds when the boot starts. A missing path or a directory gets no lock and goes on to the
  // calls below as it is.
  if (file_exists(b.image) && !std::filesystem::is_directory(b.image)) hold = ImageLock(b.image);
  b.geometry = geometry_of_file(b.image, g.copies());
  // `unwritable` is kept apart from `read_only` so that kept() can tell a private copy the user
  // asked for from one forced by file permissions. With --read-only given, this test is skipped
  // and `unwritable` keeps its earlier value.
  if (!b.read_only && ::access(b.image.c_str(), W_OK) != 0) {
    b.read_only = true;
    b.unwritable = true;
    std::fprintf(stderr, "nvstore: %s is not writable for you: booting on a private copy, changes are not kept\n",
                 b.image.c_str());
  }
  // The memory-only size is checked by the boot, with a message of its own.
  bool memory_image = b.geometry.copies == 1 && b.geometry.store_size == kMemoryOnlyStoreSize;
  // The guard is skipped in one case only: --memory-only with a file that is not a single copy of
  // the memory-only size.
  if (!b.memory_only || memory_image) image_guard(b.image, b.geometry, b.memory_only, g.format);
  return b;
}

// A boot that fails on an image made with the other --copies says so.
void print_geometry_hint(const BootOptions &b) {
  if (b.memory_only) return;
  try {
    // Reads the file afresh, because the session that failed to boot is not available here. An
    // error on this path is swallowed so that it cannot replace the boot failure's exit status.
    Layout l = layout_read(b.image, image_read(b.image), b.geometry);
    if (std::optional<std::string> hint = geometry_hint(l)) std::fprintf(stderr, "nvstore: %s\n", hint->c_str());
  } catch (const std::exception &) {
    // Only a hint: the failure itself has been reported.
  }
}

// A command that changed a variable on a private copy the user did not ask
// for has lost the change: it does not end in success.
int kept(const Session &s, const BootOptions &b, int rc) {
  // An explicit --read-only leaves `unwritable` unset, so a change discarded on request is not
  // reported as lost. When a change is lost, status 0 becomes 2 and a command's own failure status
  // stays: 1 remains 1.
  if (!b.unwritable || !s.changed()) return rc;
  std::fprintf(stderr,
               "nvstore: the change was not kept: %s is not writable for you and the command ran on a private "
               "copy; give --read-only to work on a private copy on purpose\n",
               b.image.c_str());
  return rc == 0 ? kExitUsage : rc;
}

// Boots a session and moves it to the phase the options ask for. The phases run in the order
// end-of-DXE, ready-to-lock, exit boot services, whatever the order on the command line. A phase
// that fails throws BootFailed with its name, which main() prints with the status. The caller owns
// the session.
std::unique_ptr<Session> boot(const BootOptions &b) {
  if (!b.variable_hob.empty()) {
    // Variables of the HOB that will not be imported are reported before the boot, so the reasons
    // appear even when the boot then fails. They are a report only and do not stop the boot.
    VariableHob h = variable_hob_load(b.variable_hob);
    std::vector<HobRefusal> r = hob_refusals(b, h);
    if (!r.empty())
      std::fputs(hob_refusals_text(b.variable_hob, variable_hob_records(h).size(), r).c_str(), stderr);
  }
  std::unique_ptr<Session> s = Session::boot(b);
  if (b.end_of_dxe) {
    EFI_STATUS st = s->end_of_dxe();
    if (EFI_ERROR(st)) throw BootFailed("end-of-dxe", st);
  }
  if (b.locked) {
    EFI_STATUS st = s->ready_to_lock();
    if (EFI_ERROR(st)) throw BootFailed("ready-to-lock", st);
  }
  if (b.runtime) {
    EFI_STATUS st = s->exit_boot_services();
    if (EFI_ERROR(st)) throw BootFailed("exit-boot-services", st);
  }
  // --flash-time counts the command's calls, not the boot's.
  s->flash_time_reset();
  return s;
}

// The command's exit status (a change lost on an unasked private copy makes
// it a failure), after its flash time when asked for.
int finish(const Global &g, const Session &s, const BootOptions &b, int rc) {
  // Settles the exit status first, so the message about a lost change comes before the flash time.
  rc = kept(s, b, rc);
  if (g.flash_time) {
    // After everything the command printed, also where both go to one place.
    std::cout.flush();
    // Output goes through both std::cout and printf, so both buffers are flushed before writing to
    // stderr.
    std::fflush(stdout);
    std::fputs(flash_time_text(s.flash_time()).c_str(), stderr);
  }
  return rc;
}

// Path for the commands that read the image without booting. Unlike boot_options(), it never
// creates the default file; it throws, and the message repeats the user's --image in the suggested
// init command.
std::string offline_image(const Global &g) {
  std::string path = g.image.empty() ? kDefaultImage : g.image;
  if (!file_exists(path))
    throw UsageError("no image file " + path + " (create one with nvstore" +
                     (g.image.empty() ? std::string() : " --image " + g.image) + " init)");
  return path;
}

}  // namespace

// Registers the commands, parses the line, then runs the first command group that was chosen. The
// booting groups share one pattern: check the arguments, choose and lock the image with
// boot_options(), boot, execute, and pass the result through finish(). Checking first means that a
// bad argument leaves the image untouched. Exceptions become exit statuses at the end.
int main(int argc, char **argv) {
  CLI::App app{"nvstore: boots the simulated platform on a flash image and serves UEFI variables"};
  app.footer(kConventions);
  app.set_version_flag("--version", "nvstore " NVSTORE_VERSION);
  app.require_subcommand(1);
  // Lets global options stand after the command name. It is set before the subcommands are added
  // because CLI11 hands the setting down to a subcommand when it is created.
  app.fallthrough();
  Global g;
  add_global(app, g);

  // CLI11 keeps references to the variables bound to options, so this one and those like it below
  // must live until parsing is done.
  std::string init_size_text;
  bool init_force = false;
  auto *init = app.add_subcommand("init", "Write an erased image (the first boot creates the store)");
  init->footer("The number of copies is the global option --copies 1|2 (default 2; 1 with --memory-only),\n"
               "which may stand before or after init: nvstore --image one.img init --copies 1 --size 64K");
  init->add_option("--size", init_size_text,
                   "Size of one store copy: bytes, or with K/M (default 128K; 192K with --memory-only)");
  init->add_flag("--force", init_force, "Overwrite an existing file");

  VarCommands vc;
  vc.add(app);
  FieldCommands fc;
  fc.add(app);
  StoreCommands sc;
  sc.add(app);
  MapCommand mc;
  mc.add(app);
  AccessCommands ac;
  ac.add(app);

  bool dump_json = false;
  auto *dump = app.add_subcommand("dump", "Show the image layout without booting; reads only, never writes the file");
  dump->add_flag("--json", dump_json, "JSON output");
  auto *check = app.add_subcommand(
      "check", "Integrity check without booting; reads only, never writes the file; exit 1 with a report on problems");

  CertCommand cert;
  cert.add(app);

  std::string script_path;
  bool no_echo = false;
  auto *run = app.add_subcommand("run", "Boot once, then run a script: one command per line");
  run->add_option("SCRIPT", script_path, "Script file, or - for standard input (the default)");
  run->add_flag("--no-echo", no_echo, "Do not echo the script's commands and comments");
  run->footer(script_help());

  OsCommands os;
  os.add(app);
  KeysCommands kc;
  kc.add(app);

  // A password given on the command line is never printed back, not even
  // in a complaint about the line.
  secrets_note(std::vector<std::string>(argv + 1, argv + argc));
  try {
    // CLI11 also reports --help and --version by throwing a ParseError, with exit code 0. The
    // handler must therefore tell these from real errors by the code and not by the type.
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // "nvstore frob": CLI11 would only say that a subcommand is required.
    if (app.get_subcommands().empty() && !app.remaining().empty() && e.get_exit_code() != 0) {
      // The word is redacted because an argument in the wrong place could be a password.
      std::fprintf(stderr, "nvstore: unknown command '%s' (nvstore --help lists the commands)\n",
                   secrets_redact(app.remaining().front()).c_str());
      return kExitUsage;
    }
    // The text is collected in strings first so that it can be redacted as a whole before it is
    // printed. CLI11's own non-zero codes are all turned into 2, in line with the documented exit
    // statuses.
    std::ostringstream out, err;
    int rc = app.exit(e, out, err);
    std::cout << secrets_redact(out.str());
    std::cerr << secrets_redact(err.str());
    return rc == 0 ? 0 : kExitUsage;
  }

  // Declared outside the try block so that the BootFailed handler can still read it.
  BootOptions booting;  // set once a booting command has chosen its image
  // Each session below is local to its own block and is destroyed before this lock, so the lock
  // also covers the session's teardown.
  ImageLock hold;       // the booted image, until the process ends
  try {
    // Runs before any image is chosen, so it neither needs nor locks one.
    if (cert.parsed()) return cert.run(std::cout, std::cerr);
    if (init->parsed()) {
      // Without --size the default follows --memory-only, so the file fits a later boot with the
      // same option.
      uint64_t init_size = init_size_text.empty() ? g.default_store_size() : size_parse(init_size_text);
      std::string path = g.image.empty() ? kDefaultImage : g.image;
      Geometry geo{g.copies(), init_size};
      // Only an overwrite needs the lock: it keeps --force from replacing the file under a running
      // boot.
      if (init_force && file_exists(path) && !std::filesystem::is_directory(path)) hold = ImageLock(path);
      image_init(path, geo, init_force);
      std::printf("%s: %u %s of %llu bytes, erased\n", path.c_str(), geo.copies, geo.copies == 1 ? "copy" : "copies",
                  static_cast<unsigned long long>(geo.store_size));
      // With --memory-only one copy is the normal layout, so there is nothing to warn about.
      if (geo.copies == 1 && !g.boot.memory_only)
        std::fprintf(stderr, "nvstore: warning: one copy: a power loss while a compaction erases and rewrites it "
                             "loses variables (see docs/format.md); two copies do not\n");
      return 0;
    }
    // Both commands work from the file's bytes alone: no session is booted and no lock is taken.
    if (dump->parsed() || check->parsed()) {
      std::string path = offline_image(g);
      Geometry geo = geometry_of_file(path, g.copies());
      Layout l = layout_read(path, image_read(path), geo);
      if (dump->parsed()) {
        // The `replace` handler puts U+FFFD in place of invalid UTF-8; the default handler would
        // throw and end the dump.
        if (dump_json)
          std::cout << layout_json(l).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
        else
          std::cout << layout_text(l);
        return 0;
      }
      std::vector<std::string> issues = layout_check(l);
      if (issues.empty()) {
        std::printf("%s: clean\n", path.c_str());
        return 0;
      }
      std::printf("%s: %zu problem%s\n", path.c_str(), issues.size(), issues.size() == 1 ? "" : "s");
      for (const std::string &i : issues) std::printf("  %s\n", i.c_str());
      // Adds advice after the list of problems: what the file looks like when it cannot boot,
      // otherwise a hint about the copy count if there is one. The exit status is 1 either way.
      ImageVerdict v = image_inspect(path, image_read(path), geo, false);
      if (!v.bootable)
        std::printf("%s\n%s\n", v.looks_like.c_str(), v.advice.c_str());
      else if (std::optional<std::string> hint = geometry_hint(l))
        std::printf("%s\n", hint->c_str());
      return 1;
    }
    // Also offline: it takes its path from offline_image(), so a missing file is an error and is
    // not created.
    if (mc.chosen()) {
      std::string path = offline_image(g);
      return mc.execute(path, geometry_of_file(path, g.copies()), std::cout);
    }
    if (sc.chosen()) {
      sc.check_args();  // an import's file is read whole before the boot
      booting = boot_options(g, hold);
      std::unique_ptr<Session> s = boot(booting);
      // execute() runs while the arguments of finish() are evaluated, so by the time finish() asks
      // the session about changes and flash time, the command is done. The same holds for the
      // calls of this form below.
      return finish(g, *s, booting, sc.execute(*s, booting, std::cout, std::cerr));
    }
    if (run->parsed()) {
      // The whole script is read before the image is chosen, so an unreadable script or a syntax
      // error in its last line leaves no new image file and no half-run script.
      std::vector<std::string> lines = script_read(script_path);
      script_validate(lines);  // syntax errors end the run before the boot
      booting = boot_options(g, hold);
      std::unique_ptr<Session> s = boot(booting);
      return finish(g, *s, booting, script_run(*s, lines, !no_echo, std::cout, std::cerr));
    }
    if (os.chosen()) {
      // Unmounting needs no image and no session, so it returns before either is set up.
      if (os.umount->parsed()) return os.unmount();
      os.check_args();
      booting = boot_options(g, hold);
      // A mount is refused before it starts, since kept() could report the loss only after the
      // user had finished working in it. Other commands of this group go on and rely on kept().
      if (booting.unwritable && os.mount->parsed())
        throw UsageError("a mount of " + booting.image + " would run on a private copy and its changes would not "
                         "be kept; give --read-only to mount a private copy on purpose");
      // prepare() runs before the boot and boot_os() after it, as the latter needs the live
      // session.
      os.prepare(booting);
      std::unique_ptr<Session> s = boot(booting);
      os.boot_os(*s);
      return finish(g, *s, booting, os.execute(*s, booting));
    }
    if (kc.chosen()) {
      kc.check_args();  // every file is read and checked before the boot
      booting = boot_options(g, hold);
      std::unique_ptr<Session> s = boot(booting);
      return finish(g, *s, booting, kc.execute(*s, booting, std::cout, std::cerr));
    }
    if (ac.chosen()) {
      ac.check_args();
      booting = boot_options(g, hold);
      std::unique_ptr<Session> s = boot(booting);
      // This group returns an EFI status instead of an exit status, so it is translated here: an
      // error prints its name and becomes 1, anything else becomes 0.
      EFI_STATUS st = ac.execute(*s, std::cout);
      if (EFI_ERROR(st)) {
        std::fprintf(stderr, "nvstore: %s: %s\n", ac.which().c_str(), status_name(st).c_str());
        return finish(g, *s, booting, kExitEfiError);
      }
      return finish(g, *s, booting, 0);
    }
    // A variable or fields command. Its arguments are checked before the
    // image is created or touched.
    if (fc.chosen())
      fc.check_args();
    else
      vc.check_args();
    booting = boot_options(g, hold);
    std::unique_ptr<Session> s = boot(booting);
    // Reached when no other group was chosen, so what is left is a fields command or a variable
    // command.
    EFI_STATUS st = fc.chosen() ? fc.execute(*s, std::cout) : vc.execute(*s, std::cout);
    if (EFI_ERROR(st)) {
      // The condition covers both tests before the `?`, so the extra reason is printed only for a
      // variable command that has set one.
      std::string why = fc.chosen() || vc.reason.empty() ? "" : ": " + vc.reason;
      std::fprintf(stderr, "nvstore: %s: %s%s\n", fc.chosen() ? "fields" : vc.which().c_str(), status_name(st).c_str(),
                   why.c_str());
      return finish(g, *s, booting, kExitEfiError);
    }
    return finish(g, *s, booting, 0);
  } catch (const UsageError &e) {
    // Error texts can quote arguments, so they are redacted here as in the handlers below.
    std::fprintf(stderr, "nvstore: %s\n", secrets_redact(e.what()).c_str());
    return kExitUsage;
  } catch (const BootFailed &e) {
    std::fprintf(stderr, "nvstore: boot failed: %s: %s\n", secrets_redact(e.what()).c_str(),
                 status_name(e.status).c_str());
    // `booting` is assigned only once boot_options() has returned, so an empty path means that no
    // image was chosen and there is nothing to give a hint about.
    if (!booting.image.empty()) print_geometry_hint(booting);
    return kExitEfiError;
  } catch (const std::exception &e) {
    // Errors of other kinds, such as a failed file operation, share status 2, which leaves 1 for
    // EFI errors and for problems found by check.
    std::fprintf(stderr, "nvstore: %s\n", secrets_redact(e.what()).c_str());
    return kExitUsage;
  }
}
