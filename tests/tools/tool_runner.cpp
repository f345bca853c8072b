/*
 * Runs the nvstore binary through the shell and hands back its exit code and output. Each ToolDir
 * owns a scratch directory, and its run variants differ only in the command prefix they pass to
 * run_with, which exchanges standard input, output and error with the tool through dot files in
 * that directory. Before the tests start, a global environment sets up stack recording when driver
 * images are named.
 */
#include "tools/tool_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace nvtool_test {

namespace {

std::string slurp(const std::filesystem::path &p) {
  // A file that cannot be opened reads as an empty string, so callers cannot tell missing from
  // empty.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// With the driver images, every tool run of this test process keeps its
// deepest SMM stack use beside them (scripts/pe_stack.sh prints it). Without
// the images (pe_images skips only when clang or lld is missing) the tests on
// them are skipped, saying so.
class DriverImages : public ::testing::Environment {
 public:
  void SetUp() override {
    const char *images = std::getenv("NVSTORE_DRIVER_IMAGES");
    if (images == nullptr || *images == 0) return;
    std::string dir = images;
    if (!std::filesystem::exists(dir + "/nvstore_smm.efi") || !std::filesystem::exists(dir + "/setup_field_map.efi"))
      GTEST_SKIP() << "no driver images in " << dir << ": the pe_images test builds them (it skips only without "
                   << "clang and lld)";
    // The last argument 0 keeps a value the caller has already exported; the tool processes
    // inherit the variable.
    setenv("NV_SMM_STACK_RECORD", (dir + "/smm_stack.measured").c_str(), 0);
  }
};

// Registered during static initialization, before the tests run; googletest owns the object and
// deletes it.
const auto *const driver_images_environment = ::testing::AddGlobalTestEnvironment(new DriverImages);

std::string tool_path() { return std::string(NV_BINARY_DIR) + "/nvstore"; }

std::string built_driver_images() { return std::string(NV_BINARY_DIR) + "/pe"; }

std::string shell_quote(const std::string &s) {
  std::string q = "'";
  // A quote cannot be escaped inside single quotes, so it closes the string, adds an escaped quote
  // and reopens: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

ToolDir::ToolDir() {
  static std::atomic<int> counter{0};
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "tool";
  // Parameterized test names contain slashes, which would otherwise create nested directories.
  for (char &c : name)
    if (c == '/') c = '_';
  // The process id separates test processes running in parallel, the counter several ToolDirs
  // within one test.
  dir_ = std::filesystem::path(NV_BINARY_DIR) / "tool_tests" /
         (name + "." + std::to_string(getpid()) + "." + std::to_string(counter++));
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
}

ToolDir::~ToolDir() {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info && !info->result()->Failed()) std::filesystem::remove_all(dir_);
}

Result ToolDir::run(const std::string &args, const std::string &input) const { return run_with("", args, input); }

Result ToolDir::run_linked(const std::string &args, const std::string &input) const {
  return run_with("env -u NVSTORE_DRIVER_IMAGES ", args, input);
}

Result ToolDir::run_bounded(int seconds, const std::string &args, const std::string &input) const {
  return run_with("timeout " + std::to_string(seconds) + " ", args, input);
}

// prefix and args reach the shell unquoted so that it splits them into words; an argument with
// spaces or special characters needs shell_quote first.
Result ToolDir::run_with(const std::string &prefix, const std::string &args, const std::string &input) const {
  std::string in = (dir_ / ".stdin").string(), out = (dir_ / ".stdout").string(), err = (dir_ / ".stderr").string();
  write_text(".stdin", input);
  std::string cmd = "cd " + shell_quote(dir_.string()) + " && " + prefix + shell_quote(tool_path()) + " " + args + " <" +
                    shell_quote(in) + " >" + shell_quote(out) + " 2>" + shell_quote(err);
  int st = std::system(cmd.c_str());
  Result r;
  // Death by a signal maps to the shell's own convention, so signal 11 gives 139 whether the shell
  // reports it or is itself replaced by the tool.
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

std::vector<uint8_t> ToolDir::read(const std::string &name) const {
  std::string s = slurp(dir_ / name);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void ToolDir::write(const std::string &name, const std::vector<uint8_t> &bytes) const {
  std::ofstream o(dir_ / name, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

void ToolDir::write_text(const std::string &name, const std::string &text) const {
  std::ofstream o(dir_ / name, std::ios::binary | std::ios::trunc);
  o << text;
}

}  // namespace nvtool_test
