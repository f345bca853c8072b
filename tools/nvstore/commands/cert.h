// nvstore cert FILE [--json]: reads one DER certificate with the driver's
// own certificate parser, from a fresh parser pool, and prints the record
// the firmware would keep, or "refused" when the firmware would not take it.
#pragma once
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace nvtool {

// The parsed record as JSON (docs/cli.md), or null when it is refused.
nlohmann::json cert_json(const std::vector<uint8_t> &der);
// The same record as text.
std::string cert_text(const nlohmann::json &record);

struct CertCommand {
  std::string file;
  bool json = false;
  CLI::App *app = nullptr;

  void add(CLI::App &parent);
  bool parsed() const;
  // Exit status: 0 parsed, 1 refused; a file that cannot be read throws UsageError.
  int run(std::ostream &out, std::ostream &err) const;
};

}  // namespace nvtool
