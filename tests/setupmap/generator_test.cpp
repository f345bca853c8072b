// The table generator on definitions of its own: the rows it writes, and a
// clear refusal of what a definition may not hold, with the previous output
// left as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the Python table generator as a child process on small definitions written for each test,
// then checks its exit code, error text and output file. Each test works in a directory of its
// own, where run writes the definition and captures the error stream. The refusal cases also plant
// an output file beforehand, to show that a failed run leaves it alone.
std::string read_file(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so tests running side by side do not share files.
    dir_ = fs::path(NV_BINARY_DIR) / "tests" / ("gen_" + std::string(::testing::UnitTest::GetInstance()
                                                                          ->current_test_info()
                                                                          ->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A failed test keeps its directory so that the files can be looked at.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Runs the generator on one definition whose body is `fields`; its exit code.
  int run(const std::string &table, const std::string &body) {
    fs::path def = dir_ / (table + ".h");
    std::ofstream(def) << "// test structure\n#pragma pack(push, 1)\ntypedef struct {\n" << body;
    std::string cmd = "python3 " + (fs::path(NV_SOURCE_DIR) / "setupmap" / "gen_field_tables.py").string() + " " +
                      out().string() + " " + def.string() + " 2>" + (dir_ / "err.txt").string();
    int rc = std::system(cmd.c_str());
    // A child that did not exit normally gives -1, which matches no expected code.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  fs::path out() const { return dir_ / "tables.cpp"; }
  std::string err() const { return read_file(dir_ / "err.txt"); }

  fs::path dir_;
};

// Offsets add up without padding: Width takes 0 and 1, Port 2 to 4, so the eight-byte Base lands
// on 5. Three fields become five rows because each array element has its own.
TEST_F(GeneratorTest, RowsFollowTheDeclarations) {
  ASSERT_EQ(run("Demo", "  UINT16 Width;  // a comment\n\n  UINT8  Port[3];\n  UINT64 Base;\n} DEMO;\n"
                        "#pragma pack(pop)\n"),
            0)
      << err();
  std::string text = read_file(out());
  for (const char *row : {"{\"Width\", 0, 2},", "{\"Port[0]\", 2, 1},", "{\"Port[1]\", 3, 1},", "{\"Port[2]\", 4, 1},",
                          "{\"Base\", 5, 8},", "{kDemoRows, 5},"})
    EXPECT_NE(text.find(row), std::string::npos) << row << "\n" << text;
}

TEST_F(GeneratorTest, RefusesWhatADefinitionMayNotHold) {
  struct Case {
    const char *what;
    std::string body;
    // Searched for as part of the error text, so wording around it may change.
    const char *message;
  };
  const std::string long_name(45, 'A');  // 45 + "[10]" is 49 characters
  const std::vector<Case> cases = {
      {"two-dimensional array", "  UINT8 Map[2][3];\n} T;\n", "Demo.h:4: not a scalar or one-dimensional array"},
      {"unknown type", "  UINT24 Odd;\n} T;\n", "Demo.h:4: not a scalar or one-dimensional array"},
      {"not a field", "  union { UINT8 a; };\n} T;\n", "Demo.h:4: not a scalar"},
      {"empty array", "  UINT8 None[0];\n} T;\n", "positive decimal"},
      {"leading zero", "  UINT8 Octal[010];\n} T;\n", "positive decimal"},
      {"name too long", "  UINT8 " + long_name + "[11];\n} T;\n", "longer than 47"},
      {"field twice", "  UINT8 Twice;\n  UINT16 Twice;\n} T;\n", "Demo.h:5: field Twice declared twice"},
      {"not closed", "  UINT8 Open;\n", "not closed"},
      {"after the end", "  UINT8 A;\n} T;\n  UINT8 B;\n", "after the end"},
      {"no fields", "} T;\n", "no fields"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so that one case cannot hide damage done by another.
    std::ofstream(out()) << "previous output";
    EXPECT_EQ(run("Demo", c.body), 1);
    EXPECT_NE(err().find(c.message), std::string::npos) << err();
    EXPECT_EQ(read_file(out()), "previous output");
  }
}

}  // namespace
