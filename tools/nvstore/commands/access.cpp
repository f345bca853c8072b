#include "commands/access.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "access/access.h"
#include "commands/commands.h"
#include "convert/conventions.h"
#include "host/board_setup.h"
#include "host/platform.h"
#include "nv_le.h"
#include "nv_status.h"

namespace nvtool {

namespace {

constexpr uint32_t kNvBsRt = 7;

std::vector<uint8_t> ucs2_bytes(const std::u16string &s) {
  std::vector<uint8_t> b;
  for (char16_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  b.insert(b.end(), {0, 0});
  return b;
}

// The password from the argument, or a line of standard input when the
// argument is absent (it then stays out of the shell's history). An empty
// argument is an empty password. The refusal never quotes the text.
std::u16string password_text(const std::string &arg, bool given, const char *what) {
  std::string text = arg;
  if (!given) {
    if (!std::getline(std::cin, text)) throw UsageError(std::string("no ") + what + " on standard input");
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  secrets_note({"password", "--current", text});
  try {
    return utf8_to_ucs2(text);
  } catch (const UsageError &) {
    throw UsageError(std::string("the ") + what +
                     " is not UCS-2 text (valid UTF-8, characters up to U+FFFF, no NUL); it is not shown");
  }
}

std::vector<std::string> &noted_secrets() {
  static std::vector<std::string> secrets;
  return secrets;
}

std::string hex_of(const std::vector<uint8_t> &v) {
  std::ostringstream o;
  for (uint8_t b : v) o << std::hex << std::setw(2) << std::setfill('0') << int(b);
  return o.str();
}

EFI_STATUS accepted(EFI_STATUS st, std::ostream &out, const char *what) {
  if (st != STATUS_PASSWORD_ACCEPTED) return st;
  out << what << "\n";
  return EFI_SUCCESS;
}

}  // namespace

std::vector<std::string> password_words(const std::vector<std::string> &words) {
  std::vector<std::string> out;
  auto at = std::find(words.begin(), words.end(), "password");
  if (at == words.end()) return out;
  bool value_next = false;
  for (auto w = at + 1; w != words.end(); ++w) {
    const std::string &x = *w;
    if (value_next) {
      out.push_back(x);
      value_next = false;
    } else if (x == "--current" || x == "--unlock-code") {
      value_next = true;
    } else if (x.rfind("--current=", 0) == 0 || x.rfind("--unlock-code=", 0) == 0) {
      out.push_back(x.substr(x.find('=') + 1));
    } else if (x != "set" && x != "check" && x != "clear" && x != "--admin" && x != "--user" && x != "--help" &&
               x != "-h") {
      out.push_back(x);
    }
  }
  return out;
}

void secrets_note(const std::vector<std::string> &words) {
  for (const std::string &w : password_words(words))
    if (!w.empty() && std::find(noted_secrets().begin(), noted_secrets().end(), w) == noted_secrets().end())
      noted_secrets().push_back(w);
  // Longest first, so that a secret inside another is not left half shown.
  std::sort(noted_secrets().begin(), noted_secrets().end(),
            [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
}

std::string secrets_redact(std::string text) {
  for (const std::string &w : noted_secrets()) {
    for (size_t at = text.find(w); at != std::string::npos; at = text.find(w, at + 3)) text.replace(at, w.size(), "***");
  }
  return text;
}

void live_field_note(const Session &s, const std::u16string &name, const EFI_GUID &guid) {
  if (!s.read_from_boot_copy()) return;
  for (const LiveField &f : g_live_fields) {
    if (!guid_same(f.guid, guid) || std::u16string(reinterpret_cast<const char16_t *>(f.name)) != name) continue;
    std::cerr << "nvstore: note: " << ucs2_to_utf8(name)
              << " was read from the boot-time copy, which does not carry the board's live field values; "
                 "--via smm, or a read after exit-boot-services, shows them\n";
    return;
  }
}

bool AccessCommands::secret_given() const {
  const CLI::App *c = pw_set->parsed() ? pw_set : pw_check;
  return c->get_option("PASSWORD")->count() > 0;
}

bool AccessCommands::code_given() const { return pw_check->get_option("--unlock-code")->count() > 0; }

bool AccessCommands::current_given() const {
  const CLI::App *c = pw_set->parsed() ? pw_set : pw_clear;
  return c->get_option("--current")->count() > 0;
}

void AccessCommands::add(CLI::App &app) {
  password = app.add_subcommand("password", "Setup passwords through the password pseudo-variables");
  password->require_subcommand(1);
  pw_set = password->add_subcommand("set", "Store a new password ($SETADMINPASSWD or $SETUSERPASSWD)");
  pw_clear = password->add_subcommand(
      "clear", "Clear a password with the board's setup screen, after the current password unlocks it");
  pw_check = password->add_subcommand("check", "Verify a password ($SETUPPASSWD); the right one unlocks writes");
  for (CLI::App *c : {pw_set, pw_clear}) {
    auto *a = c->add_flag("--admin", admin, "The administrator password");
    auto *u = c->add_flag("--user", user, "The user password");
    a->excludes(u);
  }
  pw_set->add_option("PASSWORD", secret, "3 to 20 characters (default: a line of standard input)");
  pw_set->add_option("--current", current,
                     "A password that unlocks first, in the same boot (the administrator password is replaced "
                     "only after the administrator's)");
  pw_clear->add_option("--current", current, "A password that unlocks (default: a line of standard input)");
  pw_check->add_option("PASSWORD", secret, "The password (default: a line of standard input)");
  pw_check->add_option("--unlock-code", code, "Instead of a password: the board's 6-byte unlock code in hex");

  lock_mailbox = app.add_subcommand("lock-mailbox", "Show the lock mailbox (NvLockMailbox): locked or unlocked");
  arm = app.add_subcommand("arm-write-lock", "Arm the write lock (COMM_ARM_WRITE_LOCK); lasts until the next boot");

  live = app.add_subcommand("live", "The live setup fields and the board registers behind them");
  live->add_option("--board", board_set, "KEY HEX: the board register of a field key takes a value")->expected(2);
  live->add_option("--forget", forget, "KEY: the board register of a field key holds no value");
  auto *ro = live->add_flag("--read-only", read_only, "With --board: the register refuses new values");
  live->add_flag("--writable", writable, "With --board: the register takes new values again")->excludes(ro);
}

bool AccessCommands::chosen() const {
  return password->parsed() || lock_mailbox->parsed() || arm->parsed() || live->parsed();
}

std::string AccessCommands::which() const {
  if (pw_set->parsed()) return "password set";
  if (pw_clear->parsed()) return "password clear";
  if (pw_check->parsed()) return "password check";
  if (lock_mailbox->parsed()) return "lock-mailbox";
  if (arm->parsed()) return "arm-write-lock";
  if (live->parsed()) return "live";
  return "";
}

void AccessCommands::check_args() {
  if ((pw_set->parsed() || pw_clear->parsed()) && !admin && !user) throw UsageError(which() + " needs --admin or --user");
  if (pw_check->parsed() && code_given()) {
    if (secret_given()) throw UsageError("password check takes a password or --unlock-code, not both");
    if (hex_parse(code).size() != UNLOCK_CODE_SIZE) throw UsageError("--unlock-code needs 6 bytes of hex");
  }
  if (live->parsed()) {
    if (!board_set.empty()) {
      number_parse(board_set[0], "field key");
      hex_parse(board_set[1]);
    } else if (read_only || writable) {
      throw UsageError("--read-only and --writable go with --board");
    }
    if (!forget.empty()) number_parse(forget, "field key");
  }
}

EFI_STATUS AccessCommands::execute(Session &s, std::ostream &out) {
  check_args();
  if (pw_set->parsed()) {
    if (current_given()) {
      EFI_STATUS st =
          s.set(u"$SETUPPASSWD", PASSWORD_GUID, kNvBsRt, ucs2_bytes(password_text(current, true, "current password")));
      if (st != STATUS_PASSWORD_ACCEPTED) return st;
    }
    std::u16string pw = password_text(secret, secret_given(), "password");
    EFI_STATUS st = s.set(admin ? u"$SETADMINPASSWD" : u"$SETUSERPASSWD", PASSWORD_GUID, kNvBsRt, ucs2_bytes(pw));
    return accepted(st, out, admin ? "administrator password set" : "user password set");
  }
  if (pw_check->parsed()) {
    std::vector<uint8_t> data =
        !code_given() ? ucs2_bytes(password_text(secret, secret_given(), "password")) : hex_parse(code);
    return accepted(s.set(u"$SETUPPASSWD", PASSWORD_GUID, kNvBsRt, data), out, "accepted: unlocked");
  }
  if (pw_clear->parsed()) {
    nvhost::Platform *p = s.platform();
    if (p == nullptr) return EFI_UNSUPPORTED;
    std::u16string pw = password_text(current, current_given(), "current password");
    EFI_STATUS st = s.set(u"$SETUPPASSWD", PASSWORD_GUID, kNvBsRt, ucs2_bytes(pw));
    if (st != STATUS_PASSWORD_ACCEPTED) return st;
    // The screen clears the administrator password only for the administrator.
    st = nvhost::setup_browser_change_password(*p, admin, pw, u"");
    if (EFI_ERROR(st)) return st;
    out << (admin ? "administrator password cleared\n" : "user password cleared\n");
    return EFI_SUCCESS;
  }
  if (lock_mailbox->parsed()) {
    uint32_t attrs = 0;
    std::vector<uint8_t> v;
    EFI_STATUS st = s.get(u"NvLockMailbox", LOCK_MAILBOX_GUID, &attrs, &v);
    if (st == EFI_NOT_FOUND) {
      out << "NvLockMailbox: not found (not written yet, or hidden after the exit of boot services)\n";
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(st)) return st;
    if (v.size() != 8) {
      out << "NvLockMailbox: " << v.size() << " bytes, not a mailbox value\n";
      return EFI_SUCCESS;
    }
    uint64_t value = le64(v.data());
    out << "NvLockMailbox: " << value << (value == 1 ? " (locked)" : value == 0 ? " (unlocked)" : "") << "\n";
    return EFI_SUCCESS;
  }
  if (arm->parsed()) {
    EFI_STATUS st = s.arm_write_lock();
    if (!EFI_ERROR(st)) out << "write lock armed\n";
    return st;
  }
  // live
  nvhost::Platform *p = s.platform();
  nvhost::LiveFieldBoard *board = p ? p->live_fields() : nullptr;
  if (board == nullptr) {
    out << "the board publishes no live-field provider\n";
    return EFI_NOT_FOUND;
  }
  if (!board_set.empty()) {
    uint64_t key = number_parse(board_set[0], "field key");
    board->set_register(key, hex_parse(board_set[1]));
    if (read_only) board->set_read_only(key, true);
    if (writable) board->set_read_only(key, false);
  }
  if (!forget.empty()) board->clear_register(number_parse(forget, "field key"));
  out << " #  key                 variable                      offset  size  board\n";
  for (size_t i = 0; i < LIVE_FIELD_ROWS; ++i) {
    const LiveField &f = g_live_fields[i];
    std::string name;
    for (const CHAR16 *c = f.name; *c; ++c) name.push_back(char(*c));
    char line[128];
    std::snprintf(line, sizeof line, "%2zu  0x%016llx  %-28s  %6llu  %4llu  ", i + 1,
                  static_cast<unsigned long long>(f.key), name.c_str(), static_cast<unsigned long long>(f.offset),
                  static_cast<unsigned long long>(f.size));
    out << line;
    auto it = board->registers().find(f.key);
    out << (it == board->registers().end() ? std::string("-") : hex_of(it->second));
    if (board->is_read_only(f.key)) out << " (read-only)";
    out << "\n";
  }
  return EFI_SUCCESS;
}

}  // namespace nvtool
