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
