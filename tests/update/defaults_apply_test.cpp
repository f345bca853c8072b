// Applying the defaults to the NV store: what is kept, what falls back to its
// default, where the holders come from, and what is left alone.
#include <gtest/gtest.h>

#include <cstring>

#include "flash/flash.h"
#include "host/defaults_image.h"
#include "lookup/lookup.h"
#include "nv_state.h"
#include "nv_status.h"
#include "record/record.h"
#include "support/defaults_fixture.h"
#include "support/store_fixture.h"
#include "update/defaults.h"
#include "update/reclaim.h"
#include "update/setvar.h"

using namespace nvtest;
using nvhost::DefaultsDescription;

namespace {

constexpr UINT32 kNvBsRt = 0x07;
constexpr EFI_GUID kOem = {0x6A1C2E01, 0x5B7D, 0x4E3A, {0x9C, 0x21, 0x0D, 0x4F, 0x88, 0x12, 0x73, 0xB5}};
const EFI_GUID &kGlobal = EFI_GLOBAL_VARIABLE_GUID;

// Standard defaults for Timeout, PlatformLang, ConIn (preserved), Boot0001
// (listed by BootOrder) and OemKnob; manufacturing default for Timeout.
const char *kDescription = R"({
  "StdDefaults": {"variables": [
    {"name": "Timeout", "guid": "EFI_GLOBAL_VARIABLE", "attributes": "NV|BS|RT", "value": {"u16": 5}},
    {"name": "PlatformLang", "guid": "EFI_GLOBAL_VARIABLE", "attributes": "NV|BS|RT", "value": {"text": "en-US"}},
    {"name": "ConIn", "guid": "EFI_GLOBAL_VARIABLE", "attributes": "NV|BS|RT", "value": {"hex": "c0ffee"}},
    {"name": "Boot0001", "guid": "EFI_GLOBAL_VARIABLE", "attributes": "NV|BS|RT", "value": {"hex": "0100"}},
    {"name": "OemKnob", "guid": "6A1C2E01-5B7D-4E3A-9C21-0D4F881273B5", "attributes": "NV|BS|RT", "value": {"u8": 1}}
  ]},
  "MfgDefaults": {"variables": [
    {"name": "Timeout", "guid": "EFI_GLOBAL_VARIABLE", "attributes": "NV|BS|RT", "value": {"u16": 0}}
  ]}
})";

struct NvVar {
  const char16_t *name;
  const EFI_GUID *guid;
  Value value;
};

// What the NV store holds before the defaults are applied.
const NvVar kNvContent[] = {
    {u"Timeout", &kGlobal, {10, 0}},                   // standard default, not preserved
    {u"PlatformLang", &kGlobal, {'f', 'r', '-', 'F', 'R', 0}},
    {u"ConIn", &kGlobal, {1, 2, 3}},                   // standard default, preserved
    {u"Boot0001", &kGlobal, {9, 9}},                   // standard default, listed by BootOrder
    {u"BootOrder", &kGlobal, {0x01, 0x00}},            // no default
    {u"Boot0002", &kGlobal, {7}},                      // no default, not listed
    {u"OemOnly", &kOem, {0x42}},                       // no default
    {u"OemKnob", &kOem, {0}},                          // standard default
};

void write_nv_content() {
  for (const NvVar &v : kNvContent)
    ASSERT_EQ(variable_set_core(v.name, v.guid, kNvBsRt, v.value.size(), v.value.data()), EFI_SUCCESS);
}

class DefaultsApply : public ::testing::Test {
 protected:
  DefaultsApply() : desc_(nvhost::defaults_parse_json(kDescription)), fw_(desc_) {}

  // A restart over the same flash: g_nv again, with the firmware side.
  void reboot() {
    ASSERT_EQ(f_.reboot(), EFI_SUCCESS);
    fw_.attach();
  }
  void SetUp() override { fw_.attach(); }

  Value holder_in_firmware(const char16_t *name) {
    std::vector<uint8_t> image = fw_.image();
    StoreDescriptor outer = describe_defaults(image);
    return *store_value(&outer, name, DEFAULTS_VARIABLE_GUID);
  }

  DefaultsDescription desc_;
  StoreFixture f_;
  DefaultsPlatform fw_;
};

}  // namespace

TEST_F(DefaultsApply, FirstStartPlacesFirmwareHoldersAndDropsDefaultedVariables) {
  write_nv_content();
  f_.core().clear_status_reports();

  ASSERT_EQ(defaults_apply(f_.nv(), true, DEFAULTS_APPLY_STARTUP), EFI_SUCCESS);
  EXPECT_EQ(fw_.bs().pool_outstanding(), 0u);  // image and handle buffers freed
  const auto &reports = f_.core().status_reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().type, SC_TYPE_PROGRESS);
  EXPECT_EQ(reports.front().value, SC_VALUE_DEFAULTS_APPLY);

  // What flash holds after a restart.
  reboot();
  StoreDescriptor *nv = f_.nv();
  EXPECT_EQ(store_value(nv, u"StdDefaults", DEFAULTS_VARIABLE_GUID), holder_in_firmware(u"StdDefaults"));
  EXPECT_EQ(store_value(nv, u"MfgDefaults", DEFAULTS_VARIABLE_GUID), holder_in_firmware(u"MfgDefaults"));
  const char16_t *kept[] = {u"ConIn", u"Boot0001", u"BootOrder", u"Boot0002", u"OemOnly"};
  for (const NvVar &v : kNvContent) {
    bool expect_kept = false;
    for (const char16_t *k : kept) expect_kept = expect_kept || std::u16string(k) == v.name;
    auto value = store_value(nv, v.name, *v.guid);
    EXPECT_EQ(value.has_value(), expect_kept) << std::string(v.name, v.name + std::char_traits<char16_t>::length(v.name));
    if (value) EXPECT_EQ(*value, v.value);
  }

  // The dropped variables now read as their standard defaults.
  EXPECT_EQ(get_value(u"Timeout", kGlobal), (Value{5, 0}));
  EXPECT_EQ(get_value(u"PlatformLang", kGlobal), (Value{'e', 'n', '-', 'U', 'S', 0}));
  EXPECT_EQ(get_value(u"OemKnob", kOem), (Value{1}));
  EXPECT_EQ(get_value(u"ConIn", kGlobal), (Value{1, 2, 3}));  // the NV copy wins
}

TEST_F(DefaultsApply, ModeDecidesWhatIsKept) {
  // K: kept in the NV store, -: dropped (reads as its default, or is gone).
  struct Case {
    UINT8 mode;
    const char *kept;  // one letter per kNvContent entry
  };
  const Case cases[] = {
      {DEFAULTS_APPLY_KEEP_UNDEFAULTED, "----KKK-"},
      {DEFAULTS_APPLY_KEEP_PRESERVED, "--KKK---"},
      {DEFAULTS_APPLY_STARTUP, "--KKKKK-"},
      {0, "--------"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    reboot();
    // Start each case from the same erased store.
    StoreDescriptor empty{};
    ASSERT_EQ(store_make_temp(&empty, f_.nv()->size, f_.nv()->header_size, f_.nv()->flags), EFI_SUCCESS);
    ASSERT_EQ(store_rewrite(f_.nv(), &empty), EFI_SUCCESS);
    scratch_put(empty.base);
    write_nv_content();

    ASSERT_EQ(defaults_apply(f_.nv(), true, c.mode), EFI_SUCCESS);
    reboot();
    for (size_t i = 0; i < std::size(kNvContent); ++i) {
      const NvVar &v = kNvContent[i];
      EXPECT_EQ(store_value(f_.nv(), v.name, *v.guid).has_value(), c.kept[i] == 'K') << "entry " << i;
    }
    EXPECT_TRUE(store_value(f_.nv(), u"StdDefaults", DEFAULTS_VARIABLE_GUID).has_value());
  }
}

TEST_F(DefaultsApply, OwnHoldersAreKeptAndAnAppliedStoreIsNotRewritten) {
  // A store that already went through the defaults once.
  write_nv_content();
  ASSERT_EQ(defaults_apply(f_.nv(), true, DEFAULTS_APPLY_STARTUP), EFI_SUCCESS);
  reboot();
  StoreSnapshot before = f_.snapshot();
  f_.dev().reset_counters();

  // Applying again from the store's own holders changes nothing: same used size, no flash write.
  ASSERT_EQ(defaults_apply(f_.nv(), false, DEFAULTS_APPLY_STARTUP), EFI_SUCCESS);
  EXPECT_EQ(f_.dev().counters().erase_calls, 0u);
  EXPECT_EQ(f_.dev().counters().program_calls, 0u);
  EXPECT_EQ(f_.snapshot(), before);

  // A defaulted variable written since is dropped again, from the own holders
  // and without asking the firmware.
  const Value ten = {10, 0};
  ASSERT_EQ(variable_set_core(u"Timeout", &kGlobal, kNvBsRt, ten.size(), ten.data()), EFI_SUCCESS);
  fw_.fv().clear();
  ASSERT_EQ(defaults_apply(f_.nv(), false, DEFAULTS_APPLY_STARTUP), EFI_SUCCESS);
  reboot();
  EXPECT_FALSE(store_value(f_.nv(), u"Timeout", kGlobal).has_value());
  EXPECT_EQ(store_value(f_.nv(), u"StdDefaults", DEFAULTS_VARIABLE_GUID), holder_in_firmware(u"StdDefaults"));
  EXPECT_EQ(get_value(u"Timeout", kGlobal), (Value{5, 0}));
}

TEST_F(DefaultsApply, NothingChangesWithoutAFirmwareImageOrWhenAStepFails) {
  write_nv_content();
  StoreSnapshot before = f_.snapshot();

  // No firmware defaults file: success, the NV store as it was.
  fw_.fv().clear();
  EXPECT_EQ(defaults_apply(f_.nv(), true, DEFAULTS_APPLY_STARTUP), EFI_SUCCESS);
  EXPECT_EQ(f_.snapshot(), before);
  g_nv.boot_services = nullptr;
  EXPECT_EQ(defaults_apply(f_.nv(), true, DEFAULTS_APPLY_STARTUP), EFI_SUCCESS);
  EXPECT_EQ(f_.snapshot(), before);
  fw_.attach();

  // A firmware image larger than a scratch slot cannot be read from.
  fw_.fv().add_section(nvhost::FIRMWARE_DEFAULTS_FILE_GUID, EFI_SECTION_RAW,
                       nvhost::defaults_store_image({}, 4 * f_.nv()->size));
  EXPECT_EQ(defaults_apply(f_.nv(), true, DEFAULTS_APPLY_STARTUP), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(f_.snapshot(), before);
  EXPECT_EQ(fw_.bs().pool_outstanding(), 0u);

  // Scratch slots taken: the copy cannot be built.
  fw_.fv().clear();
  nvhost::firmware_volume_add_defaults(fw_.fv(), desc_);
  uint8_t *held = scratch_get(1);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(defaults_apply(f_.nv(), true, DEFAULTS_APPLY_STARTUP), EFI_OUT_OF_RESOURCES);
  scratch_put(held);
  EXPECT_EQ(f_.snapshot(), before);
  EXPECT_EQ(fw_.bs().pool_outstanding(), 0u);

  // The rewrite fails on flash: with two copies the old one stays current.
  f_.dev().fail_call(nvhost::FlashDevice::Op::Write, 1);
  EXPECT_TRUE(EFI_ERROR(defaults_apply(f_.nv(), true, DEFAULTS_APPLY_STARTUP)));
  f_.dev().clear_faults();
  reboot();
  for (const NvVar &v : kNvContent) EXPECT_EQ(store_value(f_.nv(), v.name, *v.guid), v.value);
  EXPECT_FALSE(store_value(f_.nv(), u"StdDefaults", DEFAULTS_VARIABLE_GUID).has_value());
}
