// `export` and `import`: every non-volatile variable of a booted image to a
// JSON file or a reference-format store, and back through SetVariable.
#pragma once
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "convert/ovmf_store.h"
#include "session/session.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace nvtool {

// The JSON file shape: {"version": 2, "variables": [{"name", "guid", "attr",
// "data", and "time" where there is one}]}; "attr" is the attribute number,
// "data" and "time" (an EFI_TIME) are lower-case hex.
nlohmann::ordered_json variables_json(const std::vector<StoreVariable> &vars);
// Throws UsageError naming the first entry that is not valid; nothing is
// written before the whole file has been read.
std::vector<StoreVariable> variables_from_json(const std::string &text, const std::string &what);

// The authentication time stamps (seconds since 1970) of the live variables
// in the copy the next boot loads, keyed by name (UTF-8) and GUID text; empty
// for a memory-only image.
std::map<std::pair<std::string, std::string>, uint64_t> auth_stamps(const BootOptions &b);
// One variable of an import, through SetVariable. A value the image already
// holds is not written (the write could only be refused by the rules for
// changing it); a variable the firmware derives itself (the Secure Boot mode
// variables, SecureBootSetup, ...) that it refuses is skipped, not failed.
enum class ImportResult { Set, Held, Derived, Refused };
ImportResult import_variable(Session &s, const std::u16string &name, const EFI_GUID &guid, uint32_t attrs,
                             const std::vector<uint8_t> &data, EFI_STATUS *status);

// Counts of an import and the summary line after "imported ".
struct ImportTally {
  size_t set = 0, held = 0, derived = 0, refused = 0;
  void add(ImportResult r);
  // "15 of 17 files; 2 skipped (derived by the firmware); 1 not set": the
  // values already held count as imported.
  std::string summary(size_t total, const char *unit, const char *refused_word) const;
};

struct StoreCommands {
  std::string json_file, ovmf_file, ovmf_size;
  std::string dir;  // a directory of efivarfs files (efivarfs.h)
  bool force = false;
  CLI::App *exp = nullptr, *imp = nullptr;

  void add(CLI::App &app);
  bool chosen() const;
  // Throws UsageError; reads an import's file whole before the boot.
  void check_args();
  // The exit status: 0, 1 when a variable was refused (each one reported on
  // `err` with its status), 2 when the output cannot be written.
  int execute(Session &s, const BootOptions &b, std::ostream &out, std::ostream &err);

 private:
  std::vector<StoreVariable> import_;
  uint64_t ovmf_bytes_ = kOvmfSize4M;
};

}  // namespace nvtool
