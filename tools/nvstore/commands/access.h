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

}  // namespace nvtool
