// Start-up on the simulated platform: where the NV store comes from, what is
// taken over from the boot-time side, the flash window, and the failures.
#include <gtest/gtest.h>

#include "flash/flash.h"
#include "nv_state.h"
#include "nv_status.h"
#include "nvar.h"
#include "record/record.h"
#include "smm/policy_comm.h"
#include "support/boot_support.h"
#include "support/image_builder.h"
#include "update/defaults.h"
#include "update/update.h"

using namespace nvhost;
using nvt::Head;
using nvt::kVendor;
using nvt::StoreImage;
using nvtest::Bytes;

namespace {

Bytes get_smm(Platform &p, const char16_t *name, const EFI_GUID &guid, EFI_STATUS *status = nullptr) {
  std::u16string n(name);
  EFI_GUID g = guid;
  Bytes buf(4096);
  UINTN size = buf.size();
  EFI_STATUS st = p.smm_variable()->GetVariable(n.data(), &g, nullptr, &size, buf.data());
  if (status) *status = st;
  buf.resize(st == EFI_SUCCESS ? size : 0);
  return buf;
}

}  // namespace

TEST(Startup, WithoutStoreLocationTheNvStoreIsMemoryOnlyAndTakenFromTheBootTimeCopy) {
  StoreImage boot_nv(196608);
  boot_nv.head({.name = u"HandedOver", .data = {1, 2, 3}});
  StoreImage boot_vol(VOLATILE_STORE_SIZE);
  boot_vol.head({.name = u"EarlyVolatile", .guid = nvt::kVendor2, .data = {9}});
  PlatformOptions opt;
  opt.store_location = false;
  opt.boot_nv_image = boot_nv.bytes();
  opt.boot_volatile_image = boot_vol.bytes();
  auto p = nvtest::boot_platform(opt);

  ASSERT_NE(g_nv.list.nv, nullptr);
  EXPECT_EQ(g_nv.list.nv->size, 196608u);
  EXPECT_EQ(g_nv.list.nv->header_size, 0u);
  EXPECT_EQ(g_nv.list.nv->flash, memory_flash_iface());
  EXPECT_TRUE(g_nv.list.flags & STORE_LIST_MEMORY_ONLY);
  EXPECT_EQ(g_nv.scratch.total, 3u * 196608);
  EXPECT_EQ(get_smm(*p, u"HandedOver", kVendor), (Bytes{1, 2, 3}));
  EXPECT_EQ(get_smm(*p, u"EarlyVolatile", nvt::kVendor2), (Bytes{9}));
  // Nothing touches the flash of a memory-only store.
  EXPECT_EQ(p->flash().counters().program_calls + p->flash().counters().erase_calls, 0u);
  EXPECT_TRUE(nvtest::boot_copies_equal(*p));
}

TEST(Startup, MemoryOnlyNvStoreOfAnotherSizeThanTheBootTimeCopyIsRefused) {
  PlatformOptions opt;
  opt.store_location = false;
  opt.memory_only_nv_size = 131072;
  Platform p(opt);
  EXPECT_EQ(p.boot(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.smm_variable(), nullptr);
  EXPECT_EQ(p.smm().smi_handler_count(NV_MAILBOX_GUID), 0u);
}

TEST(Startup, AfterStartUpTheBootTimeImagesEqualTheSmmImagesAndBothCopiedBitsAreSet) {
  auto p = nvtest::boot_platform();
  EXPECT_TRUE(nvtest::boot_copies_equal(*p));
  EXPECT_EQ(p->boot_driver().mirror_flags()[0], 0);
  EXPECT_EQ(p->boot_driver().mirror_flags()[1], MIRROR_COPIED_NV | MIRROR_COPIED_VOLATILE);
  EXPECT_TRUE(p->boot_driver().completed());
}

TEST(Startup, TheMailboxIsTakenOverWithTheVolatileImageAndThenDeleted) {
  auto p = nvtest::boot_platform();
  EFI_STATUS st = EFI_SUCCESS;
  get_smm(*p, MAILBOX_NAME, NV_MAILBOX_GUID, &st);
  EXPECT_EQ(st, EFI_NOT_FOUND);
  // The boot-time copy no longer holds it either.
  StoreDescriptor vol = p->boot_driver().volatile_descriptor();
  store_init(&vol);
  store_finish_scan(&vol);
  EXPECT_EQ(store_find(MAILBOX_NAME, &NV_MAILBOX_GUID, &vol, nullptr), nullptr);
}

TEST(Startup, TwoCopiesKeepEveryVariableAcrossResetsAndRewrites) {
  PlatformOptions opt;
  opt.nv_size = 32 * 1024;
  auto p = nvtest::boot_platform(opt);
  // Enough rewrites that the store moves between the copies several times.
  for (int i = 0; i < 200; ++i) {
    Bytes v(600, uint8_t(i));
    ASSERT_EQ(nvtest::comm_set(*p, u"Rolling", kVendor, 7, v), EFI_SUCCESS) << i;
    ASSERT_EQ(nvtest::comm_set(*p, u"Fixed" + std::u16string(1, char16_t(u'A' + i % 3)), kVendor, 3, {uint8_t(i)}),
              EFI_SUCCESS);
  }
  EXPECT_GT(p->flash().counters().erase_calls, 2u);
  uint64_t active = g_nv.flash.active_copy;
  Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(g_nv.flash.active_copy, active);
  EXPECT_EQ(nvtest::comm_get(*p, u"Rolling", kVendor), Bytes(600, 199));
  EXPECT_EQ(nvtest::comm_get(*p, u"FixedA", kVendor), Bytes{198});
  EXPECT_EQ(nvtest::comm_get(*p, u"FixedB", kVendor), Bytes{199});
  EXPECT_EQ(nvtest::comm_get(*p, u"FixedC", kVendor), Bytes{197});
}

TEST(Startup, AnNvStoreWithoutStdDefaultsGetsTheDefaultsAndTheFlagIsClearedAgain) {
  DefaultsDescription d;
  d.std_defaults.present = true;
  d.std_defaults.variables.push_back({u"Answer", kVendor, 7, {42}});
  PlatformOptions opt;
  opt.defaults = d;
  auto p = nvtest::boot_platform(opt);
  EXPECT_FALSE(g_nv.list.flags & STORE_LIST_LOAD_DEFAULTS);
  EXPECT_NE(store_find(u"StdDefaults", &DEFAULTS_VARIABLE_GUID, g_nv.list.nv, nullptr), nullptr);
  EXPECT_EQ(get_smm(*p, u"Answer", kVendor), Bytes{42});
  // The next start finds the holder and applies nothing.
  Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(get_smm(*p, u"Answer", kVendor), Bytes{42});
}

TEST(Startup, ABootTimeVolatileImageOfTheWrongSizeFailsAfterTheNvStoreWasLoaded) {
  PlatformOptions opt;
  opt.boot_volatile_size = 32768;
  Platform p(opt);
  EXPECT_EQ(p.boot(), EFI_INVALID_PARAMETER);
  EXPECT_GT(p.flash().counters().bytes_read, 0u);
  EXPECT_EQ(p.smm_variable(), nullptr);
}

TEST(Startup, FlashWindow) {
  struct Case {
    const char *what;
    uint64_t base_offset, length;  // window relative to the flash base; length 0: the device
    bool fails;
    bool expect_window;
  };
  const uint64_t copy = 64 * 1024;
  const Case cases[] = {
      {"covers both copies", 0, 0, false, true},
      {"second copy ends beyond it", 0, copy + copy / 2, false, false},
      {"only the first copy", 0, copy, false, false},
      {"descriptor lookup fails", 0, 0, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PlatformOptions opt;
    opt.window_fails = c.fails;
    opt.window_base = FlashDevice::default_base(2 * copy) + c.base_offset;
    opt.window_length = c.length;
    auto p = nvtest::boot_platform(opt);
    if (c.expect_window) {
      EXPECT_EQ(g_nv.flash_window_base, p->flash().base());
      EXPECT_EQ(g_nv.flash_window_length, p->flash().size());
    } else {
      EXPECT_EQ(g_nv.flash_window_base, 0u);
      EXPECT_EQ(g_nv.flash_window_length, 0u);
    }
  }
}

TEST(Startup, ASmallStoreStillGetsThreeSlotsOf64K) {
  PlatformOptions opt;
  opt.nv_size = 32 * 1024;
  auto p = nvtest::boot_platform(opt);
  EXPECT_EQ(g_nv.scratch.total, 196608u);
  EXPECT_EQ(g_nv.scratch.slot_size, 65536u);
}

TEST(Startup, ALargeStoreGetsSlotsOfItsOwnSize) {
  PlatformOptions opt;
  opt.nv_size = 128 * 1024;
  auto p = nvtest::boot_platform(opt);
  EXPECT_EQ(g_nv.scratch.slot_size, 128u * 1024);
}

namespace {

// A failing entry makes the SMM core unload the image: no handler,
// notification, protocol, table or runtime-services entry may still lead
// into it.
void expect_nothing_leads_into_the_driver(Platform &p) {
  SmmCore &smm = p.smm();
  EXPECT_EQ(smm.smi_handler_count(NV_MAILBOX_GUID), 0u);
  EXPECT_EQ(smm.smi_handler_count(POLICY_COMM_HANDLER_GUID), 0u);
  EXPECT_EQ(smm.notify_count(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID), 0u);
  EXPECT_EQ(smm.notify_count(SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID), 0u);
  for (const EFI_GUID *g : {&SMM_VARIABLE_PROTOCOL_GUID, &FLASH_UPDATE_PROTOCOL_GUID, &VARIABLE_CHECK_PROTOCOL_GUID,
                            &VARIABLE_POLICY_PROTOCOL_GUID, &NV_MAILBOX_GUID}) {
    void *iface = nullptr;
    EXPECT_NE(smm.locate_protocol(*g, &iface), EFI_SUCCESS) << nvt::guid_str(*g);
  }
  EXPECT_EQ(smm.configuration_table(NV_FILTER_TABLE_GUID), nullptr);
  EFI_RUNTIME_SERVICES fresh{};
  p.boot_driver().install(&fresh);
  ASSERT_NE(p.smm_runtime(), nullptr);
  EXPECT_EQ(p.smm_runtime()->GetVariable, fresh.GetVariable);
  EXPECT_EQ(p.smm_runtime()->GetNextVariableName, fresh.GetNextVariableName);
  EXPECT_EQ(p.smm_runtime()->SetVariable, fresh.SetVariable);
  EXPECT_EQ(p.smm_runtime()->QueryVariableInfo, fresh.QueryVariableInfo);
}

// The boot-time side answering its hand-off record with only its first 12
// bytes: the rest of the addresses would be whatever the buffer held.
EFI_GET_VARIABLE g_boot_get = nullptr;

EFI_STATUS EFIAPI short_mailbox_get(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data) {
  EFI_STATUS st = g_boot_get(name, guid, attributes, size, data);
  if (st == EFI_SUCCESS && guid_equal(*guid, NV_MAILBOX_GUID) && *size == MAILBOX_SIZE) *size = 12;
  return st;
}

void answer_a_short_mailbox(Platform &p) {
  g_boot_get = p.boot_runtime()->GetVariable;
  p.boot_runtime()->GetVariable = short_mailbox_get;
}

}  // namespace

TEST(Startup, AFailedEntryLeavesNothingThatLeadsIntoTheDriver) {
  struct Case {
    const char *what;
    void (*tweak)(PlatformOptions &);
    void (*arm)(Platform &);
    EFI_STATUS expect;
  };
  const Case cases[] = {
      {"no hand-off record", [](PlatformOptions &o) { o.mailbox = false; }, nullptr, EFI_NOT_FOUND},
      {"hand-off record shorter than its size", nullptr, answer_a_short_mailbox, EFI_NOT_FOUND},
      {"zero flash address", [](PlatformOptions &o) { o.hob_first = 0; }, nullptr, EFI_INVALID_PARAMETER},
      {"zero store size", [](PlatformOptions &o) { o.hob_size = 0; }, nullptr, EFI_INVALID_PARAMETER},
      {"no flash device protocol", [](PlatformOptions &o) { o.flash_protocol = false; }, nullptr, EFI_NOT_FOUND},
      {"handler registration fails", nullptr,
       [](Platform &p) { p.smm().fail_next_smi_registration(EFI_OUT_OF_RESOURCES, NV_MAILBOX_GUID); },
       EFI_OUT_OF_RESOURCES},
      {"completion function fails", [](PlatformOptions &o) { o.completion_status = EFI_DEVICE_ERROR; }, nullptr,
       EFI_DEVICE_ERROR},
      {"filter table refused", nullptr,
       [](Platform &p) { p.smm().fail_next_configuration_table(EFI_OUT_OF_RESOURCES, NV_FILTER_TABLE_GUID); },
       EFI_OUT_OF_RESOURCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PlatformOptions opt;
    if (c.tweak) c.tweak(opt);
    Platform p(opt);
    if (c.arm) c.arm(p);
    EXPECT_EQ(p.boot(), c.expect);
    expect_nothing_leads_into_the_driver(p);
  }
}

TEST(Startup, TheRewriteFlagReplacesTheFlashStoreWithTheBootTimeCopy) {
  // First boot: a variable in flash; the boot-time copy of the next boot is
  // a store without it but with another one.
  auto p = nvtest::boot_platform();
  ASSERT_EQ(nvtest::comm_set(*p, u"Old", kVendor, 7, {1}), EFI_SUCCESS);
  uint32_t header = g_nv.list.nv->header_size;
  Bytes image = nvtest::smm_nv_image();
  StoreDescriptor d{};
  d.base = image.data();
  d.size = image.size();
  d.header_size = header;
  d.flags = STORE_FLAG_NV;
  d.flash = memory_flash_iface();
  store_init(&d);
  store_finish_scan(&d);
  uint8_t *old = store_find(u"Old", &kVendor, &d, nullptr);
  ASSERT_NE(old, nullptr);
  old[NVAR_OFF_FLAGS] &= uint8_t(~NVAR_FLAG_VALID);
  StoreImage extra(image.size(), header);
  std::copy(image.begin(), image.end(), extra.bytes().begin());
  extra.seek(size_t(d.free_ptr - d.base));
  extra.head({.name = u"New", .data = {2}});

  PlatformOptions opt = p->options();
  opt.rewrite_flag = true;
  opt.boot_nv_image = extra.bytes();
  Platform::reset(p, opt);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  opt.rewrite_flag = false;
  opt.boot_nv_image.clear();
  Platform::reset(p, opt);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(nvtest::comm_get(*p, u"New", kVendor), Bytes{2});
  EXPECT_EQ(nvtest::comm_get(*p, u"Old", kVendor), std::nullopt);
}

// The rewrite from the boot-time copy fails at its commit, and the old copy
// cannot be read back at once. Start-up goes on with the store the flash
// holds: the boot-time copy's values, on no copy a start would load, are
// neither served nor carried into flash by a later write; and it says so.
TEST(Startup, AFailedRewriteFromTheBootTimeCopyLeavesTheFlashStore) {
  auto p = nvtest::boot_platform();
  ASSERT_EQ(nvtest::comm_set(*p, u"Old", kVendor, 7, {1}), EFI_SUCCESS);
  uint32_t header = g_nv.list.nv->header_size;
  StoreImage boot(nvtest::smm_nv_image().size(), header);
  boot.head({.name = u"New", .data = {2}});
  PlatformOptions opt = p->options();
  opt.rewrite_flag = true;
  opt.boot_nv_image = boot.bytes();

  // A clean run gives the Write that marks the old copy deleted: the fourth
  // of the rewrite, counted from its region header at the start of the new
  // copy (header, records, GUID table, old copy). The new copy, never
  // written, is not erased first.
  const std::vector<uint8_t> flash = p->flash().peek(p->flash().base(), p->flash().size());
  uint64_t nth = 0, reads_before = 0;
  {
    Platform::reset(p, opt);
    p->flash().set_trace(true);
    ASSERT_EQ(p->boot(), EFI_SUCCESS);
    uint64_t writes = 0, reads = 0;
    int after_erase = -1;
    for (const FlashCall &c : p->flash().trace()) {
      if (FlashDevice::Op(c.op) == FlashDevice::Op::Read && nth == 0) ++reads;
      if (FlashDevice::Op(c.op) != FlashDevice::Op::Write || nth != 0) continue;
      if (after_erase < 0 && c.count > 1 && (c.addr == p->copy_address(0) || c.addr == p->copy_address(1)))
        after_erase = 0;
      ++writes;
      if (after_erase >= 0 && ++after_erase == 4) {
        nth = writes;
        reads_before = reads;
      }
    }
    ASSERT_NE(nth, 0u);
    EXPECT_EQ(nvtest::comm_get(*p, u"New", kVendor), Bytes{2}) << "the clean run rewrites";
  }
  p->flash().poke(p->flash().base(), flash.data(), flash.size());
  Platform::reset(p, opt);
  p->flash().fail_call(FlashDevice::Op::Write, nth);
  // The two reads after the failed commit fail too: the first of each load.
  p->flash().fail_call(FlashDevice::Op::Read, reads_before + 1, EFI_DEVICE_ERROR, 2);
  p->smm().clear_status_reports();
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  bool reported = false;
  for (const StatusReport &r : p->smm().status_reports())
    reported |= r.type == SC_TYPE_ERROR_MAJOR && r.value == SC_VALUE_FLASH_FAILURE;
  EXPECT_TRUE(reported);
  EXPECT_EQ(nvtest::comm_get(*p, u"New", kVendor), std::nullopt);
  EXPECT_EQ(nvtest::comm_get(*p, u"Old", kVendor), Bytes{1});
  EXPECT_EQ(nvtest::comm_set(*p, u"Later", kVendor, 7, {3}), EFI_SUCCESS);
  EXPECT_TRUE(nvtest::boot_copies_equal(*p));
  opt.rewrite_flag = false;
  opt.boot_nv_image.clear();
  Platform::reset(p, opt);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(nvtest::comm_get(*p, u"New", kVendor), std::nullopt);
  EXPECT_EQ(nvtest::comm_get(*p, u"Old", kVendor), Bytes{1});
  EXPECT_EQ(nvtest::comm_get(*p, u"Later", kVendor), Bytes{3});
}

TEST(Startup, WithoutTheSmmRuntimeTableTheBootTimeEntriesStayAsTheyAre) {
  PlatformOptions opt;
  opt.smm_runtime_table = false;
  auto p = nvtest::boot_platform(opt);
  EXPECT_EQ(g_nv.runtime_services, nullptr);
  EFI_RUNTIME_SERVICES fresh{};
  p->boot_driver().install(&fresh);
  EXPECT_EQ(p->boot_runtime()->GetVariable, fresh.GetVariable);
  EXPECT_EQ(p->boot_runtime()->SetVariable, fresh.SetVariable);
  // The services are still reached through the protocols and the buffer.
  EXPECT_EQ(nvtest::comm_set(*p, u"Still", kVendor, 7, {5}), EFI_SUCCESS);
}
