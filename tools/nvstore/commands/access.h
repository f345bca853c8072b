// Commands for the setup passwords, the lock mailbox, the write lock and the
// live setup fields: password set|clear|check, lock-mailbox, arm-write-lock
// and live. The same definitions serve the command line and run scripts.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "session/session.h"

namespace CLI {
class App;
}

namespace nvtool {

struct AccessCommands {
  CLI::App *password = nullptr, *pw_set = nullptr, *pw_clear = nullptr, *pw_check = nullptr;
  CLI::App *lock_mailbox = nullptr, *arm = nullptr, *live = nullptr;
  bool admin = false, user = false, read_only = false, writable = false;
  std::string secret, current, code;
  // Given on the line (an empty value included), else read from standard input.
  bool secret_given() const;
  bool current_given() const;
  bool code_given() const;
  std::vector<std::string> board_set;  // KEY HEX
  std::string forget;

  void add(CLI::App &app);
  bool chosen() const;
  std::string which() const;
  // Throws UsageError.
  void check_args();
  // A password accepted gives EFI_SUCCESS (and says so); other statuses are
  // returned as the driver answered.
  EFI_STATUS execute(Session &s, std::ostream &out);
};

// After a get of `name`: when the value came from the boot-time copy and the
// variable has live setup fields, a note on standard error that the board's
// values are not in it, and where they show.
void live_field_note(const Session &s, const std::u16string &name, const EFI_GUID &guid);

// The words of a command (the command line, or a script line) that may hold
// a password or an unlock code: every word after "password" that is not a
// subcommand or an option name, and the values of --current and
// --unlock-code. secrets_note remembers them for the rest of the process;
// secrets_redact replaces each remembered one in a text that is about to be
// printed.
std::vector<std::string> password_words(const std::vector<std::string> &words);
void secrets_note(const std::vector<std::string> &words);
std::string secrets_redact(std::string text);

}  // namespace nvtool
