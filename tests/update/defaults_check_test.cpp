// A new value for an existing defaults holder must restate the current image.
#include <gtest/gtest.h>

#include <functional>

#include "flash/flash.h"
#include "host/defaults_image.h"
#include "nv_state.h"
#include "nvar.h"
#include "support/defaults_fixture.h"
#include "support/store_fixture.h"
#include "update/defaults.h"
#include "update/setvar.h"

using namespace nvtest;
using nvhost::DefaultVariable;

namespace {

// As UEFI attribute bits, 0x07 is NV|BS|RT and 0x03 is NV|BS. The holder is written with kNvBs,
// while the variables inside the image start with kNvBsRt.
constexpr UINT32 kNvBsRt = 0x07, kNvBs = 0x03;
constexpr EFI_GUID kOem = {0x6A1C2E01, 0x5B7D, 0x4E3A, {0x9C, 0x21, 0x0D, 0x4F, 0x88, 0x12, 0x73, 0xB5}};
const EFI_GUID &kGlobal = EFI_GLOBAL_VARIABLE_GUID;

// Appends the terminating zero, so "en-US" becomes 6 bytes. The size arithmetic of the
// PlatformLang cases counts that byte.
Value text(const char *s) {
  Value v(s, s + std::char_traits<char>::length(s));
  v.push_back(0);
  return v;
}

std::vector<DefaultVariable> current_defaults() {
  return {
      {u"Setup", kOem, kNvBsRt, Value(64, 0)},
      {u"PlatformLang", kGlobal, kNvBsRt, text("en-US")},
      {u"Timeout", kGlobal, kNvBsRt, {5, 0}},
      {u"OemKnob", kOem, kNvBsRt, {1}},
  };
}

// Returns a reference into `vars`, so an edit made through it stays in the vector that the test
// later compares with the store. An unknown name throws instead of leaving the case unedited.
DefaultVariable &find(std::vector<DefaultVariable> &vars, const char16_t *name) {
  for (DefaultVariable &v : vars)
    if (v.name == name) return v;
  throw std::runtime_error("no such default");
}

class DefaultsCheck : public ::testing::Test {
 protected:
  // No holder exists yet at this write, so the image is not compared with an earlier one. It
  // becomes the current image that later writes must restate.
  void SetUp() override {
    current_ = nvhost::defaults_store_image(current_defaults());
    ASSERT_EQ(variable_set_core(u"StdDefaults", &DEFAULTS_VARIABLE_GUID, kNvBs, current_.size(), current_.data()),
              EFI_SUCCESS);
    // The list has to be rebuilt after the holder is written, so that it gains the defaults store
    // through which get_value reads the variables.
    f_.rebuild_list();
  }
  // Returns the status rather than asserting on it, because many callers expect a refusal.
  EFI_STATUS write_std(const std::vector<uint8_t> &image) {
    return variable_set_core(u"StdDefaults", &DEFAULTS_VARIABLE_GUID, kNvBs, image.size(), image.data());
  }

  StoreFixture f_;
  std::vector<uint8_t> current_;
};

}  // namespace

TEST_F(DefaultsCheck, NewImageMustRestateTheCurrentOne) {
  using Edit = std::function<std::vector<uint8_t>(std::vector<DefaultVariable> &)>;
  // Composes with the default size, so the image grows or shrinks with the values in it.
  auto image = [](std::vector<DefaultVariable> &v) { return nvhost::defaults_store_image(v); };
  struct Case {
    const char *what;
    // The edit may change the variables it is given, and returns the image to write. Where success
    // is expected, both must agree, since the loop checks the store against each.
    Edit edit;
    EFI_STATUS expect;
  };
  const Case cases[] = {
      {"identical", image, EFI_SUCCESS},
      {"another value of the same size", [&](auto &v) {
         find(v, u"OemKnob").value = {2};
         return image(v);
       }, EFI_SUCCESS},
      {"longer PlatformLang, image longer by as much", [&](auto &v) {
         // The text takes 10 bytes instead of 6, and the image grows by the same 4. PlatformLang
         // is the one variable here whose size may change.
         find(v, u"PlatformLang").value = text("en-GB-oed");
         return image(v);
       }, EFI_SUCCESS},
      {"shorter PlatformLang, image shorter by as much", [&](auto &v) {
         find(v, u"PlatformLang").value = text("en");
         return image(v);
       }, EFI_SUCCESS},
      {"longer PlatformLang and one more byte at the end", [&](auto &v) {
         find(v, u"PlatformLang").value = text("en-GB-oed");
         std::vector<uint8_t> i = image(v);
         // The image is now 5 bytes longer while PlatformLang accounts for only 4, so the lengths
         // no longer match.
         return nvhost::defaults_store_image(v, i.size() + 1);
       }, EFI_ACCESS_DENIED},
      {"longer PlatformLang and one more byte in Timeout", [&](auto &v) {
         find(v, u"PlatformLang").value = text("en-GB-oed");
         // Timeout goes from 2 to 3 bytes. A permitted change in PlatformLang must not hide the
         // growth of another variable.
         find(v, u"Timeout").value = {5, 0, 0};
         return image(v);
       }, EFI_ACCESS_DENIED},
      {"one more byte in a value other than PlatformLang", [&](auto &v) {
         find(v, u"OemKnob").value = {1, 0};
         return image(v);
       }, EFI_ACCESS_DENIED},
      {"same length, one more byte at the end only", [&](auto &v) {
         return nvhost::defaults_store_image(v, image(v).size() + 1);
       }, EFI_ACCESS_DENIED},
      {"other attributes", [&](auto &v) {
         find(v, u"OemKnob").attributes = kNvBs;
         return image(v);
       }, EFI_ACCESS_DENIED},
      {"a variable the current image lacks", [&](auto &v) {
         // The new name is as long as the old one, so the refusal cannot come from a changed image
         // length.
         find(v, u"OemKnob").name = u"OemKnoc";
         return image(v);
       }, EFI_ACCESS_DENIED},
      {"an image of one byte", [&](auto &) { return std::vector<uint8_t>{0x4E}; }, EFI_ACCESS_DENIED},
      {"a variable the pre-check refuses", [&](auto &v) {
         find(v, u"Timeout").attributes = kNvBs;  // Timeout must be NV|BS|RT
         return image(v);
       }, EFI_ACCESS_DENIED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from unedited variables, so that no case inherits the edit of the one before.
    std::vector<DefaultVariable> vars = current_defaults();
    std::vector<uint8_t> fresh = c.edit(vars);
    StoreSnapshot before = f_.snapshot();
    // Stops the test on a wrong status, because the following cases assume that the holder
    // contains the current image.
    ASSERT_EQ(write_std(fresh), c.expect);
    if (c.expect != EFI_SUCCESS) {
      // A refused write must leave the store exactly as it was. The edited variables were not
      // stored, so the checks below do not apply.
      EXPECT_EQ(f_.snapshot(), before);
      continue;
    }
    // The holder holds the new image, and the defaults store shows it.
    EXPECT_EQ(store_value(f_.nv(), u"StdDefaults", DEFAULTS_VARIABLE_GUID), fresh);
    // `vars` carries the edit by now, so this expects the new values, for example 2 for OemKnob.
    for (const DefaultVariable &v : vars) EXPECT_EQ(get_value(v.name.c_str(), v.guid), v.value);
    // Back to the current image for the next case.
    ASSERT_EQ(write_std(current_), EFI_SUCCESS);
  }
}

// An append makes the holder's new value the current image followed by the
// appended bytes: that whole image is what must restate the current one.
TEST_F(DefaultsCheck, AppendIsJudgedByTheImageItWouldLeave) {
  constexpr UINT32 kAppend = kNvBs | EFI_VARIABLE_APPEND_WRITE;
  // Appending the current image would leave it doubled, and one byte would leave it one byte too
  // long. Appending nothing leaves the current image, which restates itself.
  const struct {
    const char *what;
    std::vector<uint8_t> appended;
    EFI_STATUS expect;
  } cases[] = {
      {"the current image again", current_, EFI_ACCESS_DENIED},
      {"one byte", {0x00}, EFI_ACCESS_DENIED},
      {"nothing", {}, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StoreSnapshot before = f_.snapshot();
    EXPECT_EQ(variable_set_core(u"StdDefaults", &DEFAULTS_VARIABLE_GUID, kAppend, c.appended.size(),
                                c.appended.empty() ? nullptr : c.appended.data()),
              c.expect);
    if (c.expect != EFI_SUCCESS) EXPECT_EQ(f_.snapshot(), before);
    // Holds for the accepted case too, since an empty append changes nothing.
    EXPECT_EQ(store_value(f_.nv(), u"StdDefaults", DEFAULTS_VARIABLE_GUID), current_);
    // A restatement is still taken.
    std::vector<DefaultVariable> vars = current_defaults();
    // One byte replaces one byte, so the sizes stay equal and the image counts as a restatement.
    find(vars, u"OemKnob").value = {7};
    std::vector<uint8_t> restated = nvhost::defaults_store_image(vars);
    EXPECT_EQ(write_std(restated), EFI_SUCCESS);
    ASSERT_EQ(write_std(current_), EFI_SUCCESS);
  }
}

TEST_F(DefaultsCheck, MissingHolderOrScratchSlots) {
  // SetUp writes only "StdDefaults", so there is no "MfgDefaults" image to compare with.
  EXPECT_EQ(defaults_image_check(u"MfgDefaults", current_.size(), current_.data()), EFI_NOT_FOUND);
  EXPECT_EQ(defaults_image_check(u"StdDefaults", current_.size(), current_.data()), EFI_SUCCESS);

  // Keeps a scratch slot occupied, so that the write below runs short. It must fail with the store
  // untouched.
  uint8_t *held = scratch_get(1);
  ASSERT_NE(held, nullptr);
  StoreSnapshot before = f_.snapshot();
  EXPECT_EQ(write_std(current_), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(f_.snapshot(), before);
  // Must come before the last check, which needs the slots again and would fail if the refused
  // write had kept one.
  scratch_put(held);
  // Every slot came back.
  EXPECT_EQ(defaults_image_check(u"StdDefaults", current_.size(), current_.data()), EFI_SUCCESS);
}

TEST_F(DefaultsCheck, HolderCannotBeDeletedAndANewHolderIsNotChecked) {
  // Zero attributes and zero size ask for deletion, which is refused for a holder.
  EXPECT_EQ(variable_set_core(u"StdDefaults", &DEFAULTS_VARIABLE_GUID, 0, 0, nullptr), EFI_WRITE_PROTECTED);
  // "MfgDefaults" does not exist yet: any image is taken.
  std::vector<uint8_t> mfg = nvhost::defaults_store_image({{u"Timeout", kGlobal, kNvBsRt, {0, 0}}});
  // The image lists only Timeout, with another value than "StdDefaults" gives it. It is accepted
  // because the comparison is made per holder name.
  EXPECT_EQ(variable_set_core(u"MfgDefaults", &DEFAULTS_VARIABLE_GUID, kNvBs, mfg.size(), mfg.data()), EFI_SUCCESS);
  EXPECT_EQ(store_value(f_.nv(), u"MfgDefaults", DEFAULTS_VARIABLE_GUID), mfg);
}
