// The flash steps of an ordinary write: every byte is programmed once, the
// signature after the rest of the record, the link of an update last. The
// link goes into the old tail's next field, which its record left erased.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "nv_state.h"
#include "nvar.h"
#include "support/image_builder.h"
#include "support/store_fixture.h"
#include "update/setvar_util.h"

using namespace setvar_test;
using nvhost::FlashDevice;

namespace {

constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct Step {
  uint64_t addr, count;
};

std::vector<Step> writes_of(nvtest::StoreFixture &f, const std::function<EFI_STATUS()> &op) {
  FlashDevice &dev = f.dev();
  dev.clear_trace();
  dev.set_trace(true);
  EXPECT_EQ(op(), EFI_SUCCESS);
  dev.set_trace(false);
  std::vector<Step> out;
  for (const nvhost::FlashCall &c : dev.trace())
    if (FlashDevice::Op(c.op) == FlashDevice::Op::Write && c.count) out.push_back({c.addr, c.count});
  return out;
}

}  // namespace

TEST(ProgramOrder, NoByteTwiceSignatureAfterTheRecordLinkLast) {
  nvtest::StoreFixture f;
  const EFI_GUID g = nvt::kVendor;
  struct Case {
    const char *what;
    std::function<EFI_STATUS()> op;
    bool update;  // an update record linked into a chain
  };
  const Case cases[] = {
      {"new variable, new GUID entry", [&] { return set(u"First", g, kNv, pattern(32, 1)); }, false},
      {"new variable, UCS-2 name", [&] { return set(u"N\u0100", g, kNv, pattern(5, 2)); }, false},
      {"update", [&] { return set(u"First", g, kNv, pattern(32, 3)); }, true},
      {"append", [&] { return set(u"First", g, kNv | EFI_VARIABLE_APPEND_WRITE, pattern(4, 4)); }, true},
  };
  std::map<uint64_t, const char *> programmed;  // every byte any case programmed
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t rec = uint64_t(f.nv()->free_ptr - f.nv()->base) + uint64_t(g_nv.flash.image_offset) +
                         uint64_t(reinterpret_cast<uintptr_t>(f.nv()->base));
    const std::vector<uint8_t> before = f.dev().peek(f.dev().base(), f.dev().size());
    std::vector<Step> w = writes_of(f, c.op);
    ASSERT_GE(w.size(), c.update ? 3u : 2u);
    if (c.update) {
      const Step link = w.back();
      EXPECT_EQ(link.count, 3u);
      for (uint64_t a = link.addr; a < link.addr + 3; ++a) EXPECT_EQ(before[a - f.dev().base()], 0xFF);
      w.pop_back();
    }
    for (const Step &s : w)
      for (uint64_t a = s.addr; a < s.addr + s.count; ++a) {
        auto [it, fresh] = programmed.emplace(a, c.what);
        EXPECT_TRUE(fresh) << "byte 0x" << std::hex << a << " programmed again, first by " << it->second;
      }
    // The record's body from its size field, then its signature; a new GUID
    // entry may come first.
    const size_t sig = w.size() - 1;
    EXPECT_EQ(w[sig].addr, rec);
    EXPECT_EQ(w[sig].count, 4u);
    EXPECT_EQ(w[sig - 1].addr, rec + NVAR_OFF_SIZE);
  }
}
