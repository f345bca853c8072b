// Runs the nvstore binary as a process in a scratch directory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nvtool_test {

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class ToolDir {
 public:
  ToolDir();   // a fresh directory under the build tree
  ~ToolDir();  // removed unless the test failed
  const std::filesystem::path &path() const { return dir_; }
  std::string file(const std::string &name) const { return (dir_ / name).string(); }

  // nvstore ARGS in this directory; `input` goes to standard input.
  Result run(const std::string &args, const std::string &input = "") const;
  // The same with the linked drivers, whatever the environment names as
  // driver images.
  Result run_linked(const std::string &args, const std::string &input = "") const;
  // The same, killed after `seconds`: a command that never ends fails
  // instead of hanging the test.
  Result run_bounded(int seconds, const std::string &args, const std::string &input = "") const;

  std::vector<uint8_t> read(const std::string &name) const;
  void write(const std::string &name, const std::vector<uint8_t> &bytes) const;
  void write_text(const std::string &name, const std::string &text) const;

 private:
  Result run_with(const std::string &prefix, const std::string &args, const std::string &input) const;
  std::filesystem::path dir_;
};

std::string tool_path();
// The driver images the build makes (build/<preset>/pe).
std::string built_driver_images();
std::string shell_quote(const std::string &s);

}  // namespace nvtool_test
