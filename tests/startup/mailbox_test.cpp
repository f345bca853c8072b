// The hand-off record "NvramMailBox": nobody outside SMM can plant one, every
// copy is gone after start-up, and a record that names memory inside SMRAM
// is treated as missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nv_le.h"
#include "nv_protocols.h"
#include "nv_state.h"
#include "nv_status.h"
#include "record/record.h"
#include "support/boot_support.h"

using namespace nvhost;
using nvtest::Bytes;

namespace {

constexpr EFI_GUID kVendor = {0x4D41494C, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

// A record that points at whatever the operating system likes.
Bytes planted_record() {
  Bytes r(MAILBOX_SIZE, 0);
  st64(r.data() + MAILBOX_OFF_COMPLETION, 0x1000);
  st64(r.data() + MAILBOX_OFF_FLAGS, 0x2000);
  return r;
}

bool present_anywhere() {
  for (uint32_t i = 0; i < g_nv.list.count; i++) {
    if (store_find(MAILBOX_NAME, &NV_MAILBOX_GUID, &g_nv.list.stores[i], nullptr)) return true;
  }
  return false;
}

EFI_STATUS smm_set(Platform &p, const std::u16string &name, const EFI_GUID &g, uint32_t attrs, Bytes data) {
  std::u16string n = name;
  EFI_GUID guid = g;
  return p.smm_variable()->SetVariable(n.data(), &guid, attrs, data.size(), data.empty() ? nullptr : data.data());
}

}  // namespace

TEST(Mailbox, NoWriteFromOutsideSmmIsTaken) {
  auto p = nvtest::boot_platform();
  enum Phase { kBoot, kLocked, kRuntime };
  for (Phase phase : {kBoot, kLocked, kRuntime}) {
    if (phase == kLocked) p->ready_to_lock();
    if (phase == kRuntime) p->exit_boot_services();
    for (uint32_t attrs : {7u, 3u, 1u, 0x47u, 0u}) {
      SCOPED_TRACE("phase " + std::to_string(phase) + ", attributes " + std::to_string(attrs));
      const Bytes nv = nvtest::smm_nv_image(), vol = nvtest::smm_volatile_image();
      EXPECT_EQ(nvtest::comm_set(*p, MAILBOX_NAME, NV_MAILBOX_GUID, attrs, attrs ? planted_record() : Bytes{}),
                EFI_WRITE_PROTECTED);
      EXPECT_FALSE(present_anywhere());
      EXPECT_TRUE(nvtest::smm_nv_image() == nv && nvtest::smm_volatile_image() == vol);
    }
  }
  // The same name under another GUID is an ordinary variable.
  EXPECT_EQ(nvtest::comm_set(*p, MAILBOX_NAME, kVendor, 7, {1}), EFI_SUCCESS);
}

// Copies left in the NV store (by SMM code in an earlier boot) or handed in
// by the variable HOB do not outlive start-up, beside the boot-time driver's
// own record in its volatile image.
TEST(Mailbox, StartUpLeavesNoCopy) {
  {
    PlatformOptions opt;
    auto p = nvtest::boot_platform(opt);
    ASSERT_EQ(smm_set(*p, MAILBOX_NAME, NV_MAILBOX_GUID, 3, planted_record()), EFI_SUCCESS);
    ASSERT_TRUE(present_anywhere());
    Platform::reset(p);
    ASSERT_EQ(p->boot(), EFI_SUCCESS);
    EXPECT_FALSE(present_anywhere()) << "a copy in the NV store";
    EXPECT_TRUE(nvtest::boot_copies_equal(*p));
    Platform::reset(p);
    ASSERT_EQ(p->boot(), EFI_SUCCESS);
    EXPECT_FALSE(present_anywhere());
  }
  {
    PlatformOptions opt;
    opt.variable_hob = nvtest::reference_store(
        {{u"Imported", kVendor, 7, {1}}, {MAILBOX_NAME, NV_MAILBOX_GUID, 7, planted_record()}}, true, 4096);
    auto p = nvtest::boot_platform(opt);
    EXPECT_FALSE(present_anywhere()) << "a copy in the variable HOB";
    UINTN size = 8;
    uint8_t buf[8];
    EFI_GUID g = kVendor;
    std::u16string n = u"Imported";
    EXPECT_EQ(p->smm_variable()->GetVariable(n.data(), &g, nullptr, &size, buf), EFI_SUCCESS);
  }
}

namespace {

// A hand-off record that leads through copies of the boot-time driver's
// context and descriptors, so that a case can move any address it names.
struct Handoff {
  Bytes record;
  std::vector<uint8_t> context;
  StoreDescriptor nv{};
  uint8_t gap[64] = {};  // an SMRAM range beside one descriptor must not touch the other
  StoreDescriptor vol{};
  std::vector<uint8_t> elsewhere = std::vector<uint8_t>(8192, 0xFF);  // a record area or GUID table moved away

  explicit Handoff(Platform &p) : record(MAILBOX_SIZE), context(BootVariableDriver::kContextSize) {
    UINTN size = MAILBOX_SIZE;
    EFI_GUID g = NV_MAILBOX_GUID;
    std::u16string n = MAILBOX_NAME;
    EXPECT_EQ(p.boot_runtime()->GetVariable(n.data(), &g, nullptr, &size, record.data()), EFI_SUCCESS);
    std::memcpy(context.data(), p.boot_driver().context(), context.size());
    nv = p.boot_driver().nv_descriptor();
    vol = p.boot_driver().volatile_descriptor();
    st64(record.data() + MAILBOX_OFF_CONTEXT, addr(context.data()));
    st64(context.data() + BOOT_CONTEXT_OFF_NV, addr(&nv));
    st64(context.data() + BOOT_CONTEXT_OFF_VOLATILE, addr(&vol));
  }
  static uint64_t addr(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
  void hand_over(Platform &p) {
    ASSERT_EQ(p.boot_driver().set_variable(MAILBOX_NAME, &NV_MAILBOX_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                           record.size(), record.data()),
              EFI_SUCCESS);
  }
};

struct Span {
  uint64_t start, size;
};

}  // namespace

// Each address the record gives, and each range behind one, in turn: an SMRAM
// range that takes in its first or its last byte makes the record count as
// missing (no service, nothing called or written, a status code); one that
// ends just before it or starts just after it does not.
TEST(Mailbox, ARecordNamingSmramIsTreatedAsMissing) {
  struct Target {
    const char *what;
    bool rewrite;
    Span (*span)(Handoff &, Platform &);
  } targets[] = {
      {"context fields", false,
       [](Handoff &h, Platform &) { return Span{Handoff::addr(h.context.data()) + BOOT_CONTEXT_OFF_NV, 16}; }},
      {"NV descriptor", false, [](Handoff &h, Platform &) { return Span{Handoff::addr(&h.nv), 72}; }},
      {"volatile descriptor", false, [](Handoff &h, Platform &) { return Span{Handoff::addr(&h.vol), 72}; }},
      {"NV image", false, [](Handoff &h, Platform &) { return Span{Handoff::addr(h.nv.base), h.nv.size}; }},
      {"volatile image", false, [](Handoff &h, Platform &) { return Span{Handoff::addr(h.vol.base), h.vol.size}; }},
      {"mirror flags", false,
       [](Handoff &h, Platform &) { return Span{le64(h.record.data() + MAILBOX_OFF_FLAGS), 2}; }},
      {"completion function", false,
       [](Handoff &h, Platform &) { return Span{le64(h.record.data() + MAILBOX_OFF_COMPLETION), 1}; }},
      {"record area to rewrite from", true,
       [](Handoff &h, Platform &) {
         // The descriptor says the records lie elsewhere.
         uint64_t len = uint64_t(h.nv.free_ptr - h.nv.first_record);
         std::memcpy(h.elsewhere.data(), h.nv.first_record, len);
         h.nv.first_record = h.elsewhere.data();
         h.nv.free_ptr = h.elsewhere.data() + len;
         return Span{Handoff::addr(h.elsewhere.data()), len};
       }},
      {"GUID table to rewrite from", true,
       [](Handoff &h, Platform &) {
         uint64_t len = uint64_t(GUID_SIZE) * h.nv.guid_count;
         uint8_t *top = h.elsewhere.data() + h.elsewhere.size() - GUID_SIZE;
         std::memcpy(top + GUID_SIZE - len, h.nv.guid_top + GUID_SIZE - len, len);
         h.nv.guid_top = top;
         return Span{Handoff::addr(top + GUID_SIZE - len), len};
       }},
  };
  struct Placement {
    const char *what;
    bool refused;
    Span (*smram)(Span);
  } placements[] = {
      {"takes in the first byte", true, [](Span s) { return Span{s.start - 8, 9}; }},
      {"takes in the last byte", true, [](Span s) { return Span{s.start + s.size - 1, 8}; }},
      {"ends just before", false, [](Span s) { return Span{s.start - 8, 8}; }},
      {"starts just after", false, [](Span s) { return Span{s.start + s.size, 8}; }},
  };
  for (const Target &t : targets) {
    for (const Placement &pl : placements) {
      SCOPED_TRACE(std::string(t.what) + ": an SMRAM range that " + pl.what);
      PlatformOptions opt;
      opt.rewrite_flag = t.rewrite;
      auto booted = std::make_unique<Platform>(opt);
      if (t.rewrite) {
        // A boot-time NV copy with records and GUIDs to rewrite from.
        ASSERT_EQ(booted->boot(), EFI_SUCCESS);
        Platform::reset(booted);
      }
      Platform &p = *booted;
      Handoff h(p);
      Span s = t.span(h, p);
      EXPECT_NE(s.size, 0u);
      h.hand_over(p);
      Span r = pl.smram(s);
      p.smm().smram_map().push_back({r.start, r.start, r.size, EFI_SMRAM_CLOSED});
      const Bytes boot_nv = p.boot_driver().nv_image(), boot_vol = p.boot_driver().volatile_image();
      const std::vector<uint8_t> flash_before(p.flash().raw(), p.flash().raw() + p.flash().size());
      EFI_STATUS st = p.boot();
      const nvhost::StatusReport refused{SC_TYPE_ERROR_MAJOR, SC_VALUE_MAILBOX_REFUSED, 0, true, true};
      const auto &reports = p.smm().status_reports();
      const bool reported = std::find(reports.begin(), reports.end(), refused) != reports.end();
      if (pl.refused) {
        EXPECT_EQ(st, EFI_NOT_FOUND);
        EXPECT_TRUE(reported);
        EXPECT_FALSE(p.boot_driver().completed());
        EXPECT_EQ(p.boot_driver().mirror_flags()[0], 0);
        EXPECT_EQ(p.boot_driver().mirror_flags()[1], 0);
        EXPECT_TRUE(p.boot_driver().nv_image() == boot_nv && p.boot_driver().volatile_image() == boot_vol);
        EXPECT_TRUE(std::equal(flash_before.begin(), flash_before.end(), p.flash().raw()));
        EXPECT_EQ(p.smm().smi_handler_count(NV_MAILBOX_GUID), 0u);
      } else {
        EXPECT_EQ(st, EFI_SUCCESS);
        EXPECT_FALSE(reported);
        EXPECT_TRUE(p.boot_driver().completed());
      }
    }
  }
}
