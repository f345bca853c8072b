// The one loop over the variable names every listing uses, against
// enumerations a damaged store could produce.
#include <gtest/gtest.h>

#include "convert/conventions.h"
#include "session/session.h"

namespace {

// Hands back a fixed sequence of names, then EFI_NOT_FOUND.
class ScriptedNames : public nvtool::Session {
 public:
  explicit ScriptedNames(std::vector<std::u16string> names) : names_(std::move(names)) {}
  // The incoming name and GUID are ignored; the position lives in calls_. A scripted cycle
  // therefore still runs out: with A, B, A, B, A the sixth call gives EFI_NOT_FOUND, so a walk
  // that misses the repeat ends and fails the test instead of hanging.
  EFI_STATUS next_name(std::u16string &name, EFI_GUID &guid) override {
    if (calls_ >= names_.size()) return EFI_NOT_FOUND;
    name = names_[calls_++];
    // One GUID for all names, so two equal names are the same variable. The expected messages
    // below spell it out as text.
    guid = EFI_GUID{0x6d1c1e0a, 0x6f3b, 0x4a52, {0x9c, 0x1e, 0x2f, 0x0d, 0x9a, 0x7b, 0x3c, 0x44}};
    return EFI_SUCCESS;
  }
  EFI_STATUS get(const std::u16string &, const EFI_GUID &, uint32_t *, std::vector<uint8_t> *) override {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS set(const std::u16string &, const EFI_GUID &, uint32_t, const std::vector<uint8_t> &) override {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS query(uint32_t, uint64_t *, uint64_t *, uint64_t *) override { return EFI_UNSUPPORTED; }
  EFI_STATUS exit_boot_services() override { return EFI_SUCCESS; }
  EFI_STATUS ready_to_lock() override { return EFI_SUCCESS; }
  EFI_STATUS end_of_dxe() override { return EFI_SUCCESS; }
  EFI_STATUS reset() override { return EFI_SUCCESS; }
  void power_cut(uint64_t, uint64_t) override {}

 private:
  std::vector<std::u16string> names_;
  // Index of the next name to hand out. It never goes back, so an object serves a single walk.
  size_t calls_ = 0;
};

}  // namespace

TEST(SessionNames, AnEmptyOrRepeatedNameEndsTheWalkWithTheDamageNamed) {
  struct Case {
    const char *what;
    std::vector<std::u16string> names;
    size_t visited;    // names handed to the caller before the damage
    std::string says;  // empty: the walk ends normally
  } cases[] = {
      {"a clean list", {u"A", u"B", u"C"}, 3, ""},
      {"a cycle back to the first name", {u"A", u"B", u"A", u"B", u"A"}, 2, "A-6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44 a second time after 2 names"},
      {"the same name at once", {u"A", u"A"}, 1, "a second time after 1 name,"},
      {"an empty name", {u"A", u""}, 1, "an empty name (GUID 6d1c1e0a-6f3b-4a52-9c1e-2f0d9a7b3c44) after 1 name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedNames s(c.names);
    size_t visited = 0;
    // The comma expression counts the name, then returns true to keep the walk going.
    auto walk = [&] { return s.for_each_name([&](const std::u16string &, const EFI_GUID &) { return ++visited, true; }); };
    if (c.says.empty()) {
      // The closing EFI_NOT_FOUND of next_name must reach the caller as success.
      EXPECT_EQ(walk(), EFI_SUCCESS);
    } else {
      try {
        walk();
        ADD_FAILURE() << "the walk ended without naming the damage";
      } catch (const nvtool::UsageError &e) {
        EXPECT_NE(std::string(e.what()).find("variable list is damaged"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
    }
    // Also holds after a throw, since visited is captured by reference: the damaged name must not
    // reach the callback. In the cycle case the third name, A again, throws and leaves 2.
    EXPECT_EQ(visited, c.visited);
  }
}
