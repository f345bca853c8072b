// The four variable services through every published path, the mirror into
// the boot-time copies, and the boot-time driver's side of the hand-off.
#include <gtest/gtest.h>

#include "nv_state.h"
#include "support/boot_support.h"
#include "support/flash_fixture.h"
#include "support/image_builder.h"
#include "update/update.h"

using namespace nvhost;
using nvt::kVendor;
using nvtest::Bytes;

namespace {

// One way into the services.
struct Path {
  const char *what;
  EFI_STATUS (*set)(Platform &, const std::u16string &, const EFI_GUID &, uint32_t, const Bytes &);
  EFI_STATUS (*get)(Platform &, const std::u16string &, const EFI_GUID &, Bytes *);
};

EFI_STATUS table_set(NV_VARIABLE_SERVICES *t, const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                     const Bytes &data) {
  std::u16string n = name;
  EFI_GUID g = guid;
  return t->SetVariable(n.data(), &g, attributes, data.size(), const_cast<uint8_t *>(data.data()));
}
EFI_STATUS table_get(NV_VARIABLE_SERVICES *t, const std::u16string &name, const EFI_GUID &guid, Bytes *out) {
  std::u16string n = name;
  EFI_GUID g = guid;
  out->assign(4096, 0);
  UINTN size = out->size();
  EFI_STATUS st = t->GetVariable(n.data(), &g, nullptr, &size, out->data());
  out->resize(st == EFI_SUCCESS ? size : 0);
  return st;
}
NV_VARIABLE_SERVICES runtime_as_services(Platform &p) {
  EFI_RUNTIME_SERVICES *rt = p.smm_runtime();
  return {rt->GetVariable, rt->GetNextVariableName, rt->SetVariable, rt->QueryVariableInfo};
}

const Path kPaths[] = {
    {"SMM variable protocol",
     [](Platform &p, const std::u16string &n, const EFI_GUID &g, uint32_t a, const Bytes &d) {
       return table_set(p.smm_variable(), n, g, a, d);
     },
     [](Platform &p, const std::u16string &n, const EFI_GUID &g, Bytes *o) { return table_get(p.smm_variable(), n, g, o); }},
    {"mailbox protocol",
     [](Platform &p, const std::u16string &n, const EFI_GUID &g, uint32_t a, const Bytes &d) {
       return table_set(p.mailbox(), n, g, a, d);
     },
     [](Platform &p, const std::u16string &n, const EFI_GUID &g, Bytes *o) { return table_get(p.mailbox(), n, g, o); }},
    {"SMM runtime-services table",
     [](Platform &p, const std::u16string &n, const EFI_GUID &g, uint32_t a, const Bytes &d) {
       NV_VARIABLE_SERVICES t = runtime_as_services(p);
       return table_set(&t, n, g, a, d);
     },
     [](Platform &p, const std::u16string &n, const EFI_GUID &g, Bytes *o) {
       NV_VARIABLE_SERVICES t = runtime_as_services(p);
       return table_get(&t, n, g, o);
     }},
    {"communication buffer", nvtest::comm_set,
     [](Platform &p, const std::u16string &n, const EFI_GUID &g, Bytes *o) {
       EFI_STATUS st = EFI_SUCCESS;
       auto v = nvtest::comm_get(p, n, g, nullptr, &st);
       *o = v.value_or(Bytes());
       return st;
     }},
};

}  // namespace

TEST(Services, EveryPathServesTheVariablesOfEveryOtherPathAndMirrorsEachChange) {
  auto p = nvtest::boot_platform();
  int i = 0;
  for (const Path &w : kPaths) {
    std::u16string name = u"Via" + std::u16string(1, char16_t(u'0' + i));
    Bytes value(10 + i, uint8_t(0x30 + i));
    ASSERT_EQ(w.set(*p, name, kVendor, 7, value), EFI_SUCCESS) << w.what;
    EXPECT_TRUE(nvtest::boot_copies_equal(*p)) << w.what;
    for (const Path &r : kPaths) {
      Bytes got;
      EXPECT_EQ(r.get(*p, name, kVendor, &got), EFI_SUCCESS) << w.what << " -> " << r.what;
      EXPECT_EQ(got, value) << w.what << " -> " << r.what;
    }
    ++i;
  }
  // GetNextVariableName and QueryVariableInfo through the runtime table.
  EFI_RUNTIME_SERVICES *rt = p->smm_runtime();
  std::vector<std::u16string> names;
  std::u16string buf(128, u'\0');
  EFI_GUID g{};
  for (;;) {
    UINTN size = buf.size() * 2;
    EFI_STATUS st = rt->GetNextVariableName(&size, buf.data(), &g);
    if (st == EFI_NOT_FOUND) break;
    ASSERT_EQ(st, EFI_SUCCESS);
    names.push_back(buf.c_str());
  }
  for (int k = 0; k < 4; ++k)
    EXPECT_NE(std::find(names.begin(), names.end(), u"Via" + std::u16string(1, char16_t(u'0' + k))), names.end());
  UINT64 max = 0, remaining = 0, largest = 0;
  EXPECT_EQ(rt->QueryVariableInfo(7, &max, &remaining, &largest), EFI_SUCCESS);
  EXPECT_GT(max, remaining);

  // A reset over the same flash finds every non-volatile variable again.
  Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  for (int k = 0; k < 4; ++k) {
    Bytes got;
    EXPECT_EQ(kPaths[3].get(*p, u"Via" + std::u16string(1, char16_t(u'0' + k)), kVendor, &got), EFI_SUCCESS);
    EXPECT_EQ(got, Bytes(10 + k, uint8_t(0x30 + k)));
  }
}

TEST(Mirror, AWriteMirrorsOnlyItsStoreAndADeletionMirrorsBoth) {
  auto p = nvtest::boot_platform();
  uint8_t *flags = p->boot_driver().mirror_flags();
  struct Case {
    const char *what;
    uint32_t attributes;
    Bytes data;
    uint8_t copied;
  };
  const Case cases[] = {
      {"non-volatile write", 7, {1, 2}, MIRROR_COPIED_NV},
      {"volatile write", 6, {3}, MIRROR_COPIED_VOLATILE},
      {"deletion", 0, {}, MIRROR_COPIED_NV | MIRROR_COPIED_VOLATILE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes nv_before = p->boot_driver().nv_image();
    Bytes vol_before = p->boot_driver().volatile_image();
    flags[1] = 0;
    std::u16string name = c.attributes == 6 ? u"Vol" : u"Nv";
    ASSERT_EQ(nvtest::comm_set(*p, name, kVendor, c.attributes, c.data), EFI_SUCCESS);
    EXPECT_EQ(flags[1], c.copied);
    EXPECT_EQ(p->boot_driver().nv_image() == nvtest::smm_nv_image(), true);
    if (c.copied == MIRROR_COPIED_NV) EXPECT_EQ(p->boot_driver().volatile_image(), vol_before);
    if (c.copied == MIRROR_COPIED_VOLATILE) EXPECT_EQ(p->boot_driver().nv_image(), nv_before);
    EXPECT_TRUE(nvtest::boot_copies_equal(*p));
  }
  // A failed write copies nothing.
  flags[1] = 0;
  EXPECT_EQ(nvtest::comm_set(*p, u"Missing", kVendor, 0, {}), EFI_NOT_FOUND);
  EXPECT_EQ(flags[1], 0);
}

TEST(Mirror, AfterTheStopFlagOnlyTheSmmImagesChange) {
  auto p = nvtest::boot_platform();
  p->boot_driver().set_stop_flag();
  Bytes nv_before = p->boot_driver().nv_image();
  ASSERT_EQ(nvtest::comm_set(*p, u"Late", kVendor, 7, {1}), EFI_SUCCESS);
  EXPECT_TRUE(g_nv.mirror_off);
  EXPECT_EQ(p->boot_driver().nv_image(), nv_before);
  EXPECT_NE(nvtest::smm_nv_image(), nv_before);
  // Clearing the flag again does not bring the mirror back.
  p->boot_driver().mirror_flags()[0] = 0;
  ASSERT_EQ(nvtest::comm_set(*p, u"Later", kVendor, 7, {2}), EFI_SUCCESS);
  EXPECT_EQ(p->boot_driver().nv_image(), nv_before);
}

// Moving the NV store to other flash copies changes the SMM image outside
// SetVariable: the boot-time copies follow, a store of another size stops
// the mirror, and after the stop flag nothing is copied.
TEST(Mirror, ARelocatedNvStoreIsMirrored) {
  struct Case {
    const char *what;
    uint64_t size;
    bool stopped_before;
  };
  const uint64_t copy = 32 * 1024;
  const Case cases[] = {
      {"same size", copy, false},
      {"smaller store", copy / 2, false},
      {"after the stop flag", copy, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PlatformOptions opt;
    opt.nv_size = copy;
    auto p = nvtest::boot_platform(opt);
    ASSERT_EQ(nvtest::comm_set(*p, u"Before", kVendor, 7, {1}), EFI_SUCCESS);
    // The new copy: the copy the store does not use now, formatted afresh.
    uint64_t target = g_nv.flash.active_copy == p->copy_address(0) ? p->copy_address(1) : p->copy_address(0);
    p->flash().poke(target, Bytes(copy, 0xFF).data(), copy);
    std::vector<uint8_t> region = nvtest::make_region(c.size);
    p->flash().poke(target, region.data(), region.size());
    uint8_t *flags = p->boot_driver().mirror_flags();
    if (c.stopped_before) p->boot_driver().set_stop_flag();
    flags[1] = 0;
    Bytes nv_before = p->boot_driver().nv_image();

    void *iface = nullptr;
    ASSERT_EQ(p->smm().locate_protocol(FLASH_UPDATE_PROTOCOL_GUID, &iface), EFI_SUCCESS);
    auto *update = static_cast<FlashUpdateProtocol *>(iface);
    ASSERT_EQ(update->relocate(update, target, 0, c.size), EFI_SUCCESS);
    ASSERT_EQ(g_nv.list.nv->size, c.size);
    ASSERT_NE(nvtest::smm_nv_image(), nv_before);

    if (c.stopped_before) {
      EXPECT_EQ(flags[1], 0);
      EXPECT_EQ(p->boot_driver().nv_image(), nv_before);
    } else if (c.size == copy) {
      EXPECT_EQ(flags[0], 0);
      EXPECT_EQ(flags[1], MIRROR_COPIED_NV | MIRROR_COPIED_VOLATILE);
      EXPECT_TRUE(nvtest::boot_copies_equal(*p));
    } else {
      EXPECT_EQ(flags[0], 1) << "the boot-time side is told its NV copy no longer matches";
      EXPECT_EQ(flags[1], 0);
      EXPECT_EQ(p->boot_driver().nv_image(), nv_before);
    }
    EXPECT_TRUE(g_nv.mirror_off == (c.size != copy || c.stopped_before));
  }
}

// A committed flash update rewrites the NV store outside SetVariable; the
// boot-time copy must not keep serving what the new image dropped.
TEST(Mirror, ACommittedFlashUpdateIsMirrored) {
  auto p = nvtest::boot_platform();
  ASSERT_EQ(nvtest::comm_set(*p, u"Dropped", kVendor, 7, {1}), EFI_SUCCESS);
  std::vector<uint8_t> image = nvtest::make_region(g_nv.list.nv->size);
  p->boot_driver().mirror_flags()[1] = 0;
  void *iface = nullptr;
  ASSERT_EQ(p->smm().locate_protocol(FLASH_UPDATE_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  auto *update = static_cast<FlashUpdateProtocol *>(iface);
  ASSERT_EQ(update->merge(update, image.data(), image.size(), TRUE), EFI_SUCCESS);
  ASSERT_EQ(nvtest::comm_get(*p, u"Dropped", kVendor), std::nullopt);
  EXPECT_TRUE(p->boot_driver().mirror_flags()[1] & MIRROR_COPIED_NV);
  EXPECT_TRUE(nvtest::boot_copies_equal(*p));
  uint8_t out[4];
  UINTN n = sizeof out;
  CHAR16 name[] = u"Dropped";
  EFI_GUID g = kVendor;
  EXPECT_EQ(p->boot_driver().get_variable(name, &g, nullptr, &n, out), EFI_NOT_FOUND);
}

TEST(Mirror, AGeometryMismatchStopsTheMirrorAndSetsTheStopFlag) {
  Platform p;
  p.boot_driver().nv_descriptor().header_size += 8;
  ASSERT_EQ(p.boot(), EFI_SUCCESS);
  EXPECT_TRUE(g_nv.mirror_off);
  EXPECT_EQ(p.boot_driver().mirror_flags()[0], 1);
  EXPECT_EQ(p.boot_driver().mirror_flags()[1], 0);
}

TEST(BootTimeDriver, ServesReadsFromItsImagesUntilBootServicesEnd) {
  auto p = nvtest::boot_platform();
  BootVariableDriver &bd = p->boot_driver();
  CHAR16 name[] = u"Shared";
  EFI_GUID g = kVendor;
  uint8_t v[2] = {7, 8};
  ASSERT_EQ(bd.set_variable(name, &g, 7, 2, v), EFI_SUCCESS);
  uint64_t forwarded = bd.forwarded();
  uint8_t out[8];
  UINTN n = sizeof out;
  uint32_t attributes = 0;
  ASSERT_EQ(bd.get_variable(name, &g, &attributes, &n, out), EFI_SUCCESS);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(attributes, 7u);
  EXPECT_EQ(bd.forwarded(), forwarded);  // answered from the mirrored image
  EXPECT_EQ(bd.image_reads(), 2u);       // the hand-off record, then this

  // A boot-service-only variable disappears at runtime, in SMM and for the
  // boot-time driver, which now forwards every call.
  CHAR16 bs_only[] = u"BootOnly";
  ASSERT_EQ(bd.set_variable(bs_only, &g, 3, 2, v), EFI_SUCCESS);
  p->exit_boot_services();
  EXPECT_TRUE(g_nv.runtime);
  EXPECT_EQ(g_nv.index, nullptr);
  EXPECT_EQ(bd.mirror_flags()[0], 1);
  n = sizeof out;
  EXPECT_EQ(bd.get_variable(bs_only, &g, nullptr, &n, out), EFI_NOT_FOUND);
  n = sizeof out;
  EXPECT_EQ(bd.get_variable(name, &g, nullptr, &n, out), EFI_SUCCESS);
  EXPECT_GT(bd.forwarded(), forwarded);
  // Trusted SMM code may switch the filter off.
  NV_FILTER_FUNCTION filter = p->filter_function();
  ASSERT_NE(filter, nullptr);
  filter(1);
  Bytes tmp;
  EXPECT_EQ(table_get(p->smm_variable(), u"BootOnly", kVendor, &tmp), EFI_SUCCESS);
  filter(0);
  EXPECT_EQ(table_get(p->smm_variable(), u"BootOnly", kVendor, &tmp), EFI_NOT_FOUND);
}
