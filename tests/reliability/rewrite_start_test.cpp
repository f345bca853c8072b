// A rewrite whose start failed, then tried again, through the whole platform
// with two flash copies: a committed flash update (merge) fails at the start
// of its rewrite (EnableWrite refused, the erase of the spare refused, its
// header not programmed), and the NV store is then rewritten again, by the
// same merge retried or by a write that compacts the store. Power is cut at
// every point (NV_RELIABILITY_FULL=1; a sample by default) of that second
// rewrite. After the cut every boot must serve every variable with the value
// it had before the second rewrite or the one it gives, and the store is
// never lost.
//
// Replay: NV_RELIABILITY_REPLAY=start:<failed call>:<retry>:<b|e>:<cut>.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reliability/harness.h"
#include "support/boot_support.h"
#include "nv_state.h"
#include "update/update.h"

namespace rel {
namespace {

using nvhost::FlashDevice;

const WorkloadKind kStart{"start", 16 * 1024, 0};
const EFI_GUID kVendor = {0x6A0C1E5A, 0x2B7D, 0x4C11, {0x9E, 0x01, 0x5D, 0x3A, 0x77, 0x10, 0xC2, 0x0A}};
constexpr uint32_t kAttrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

enum class Retry { Merge, CompactingWrite };

struct Case {
  FlashDevice::Op fail;  // its first call in the merge fails
  Retry retry;
  int ahead;  // small writes after the compaction, each erasing a sector of the superseded copy
};

std::string case_name(const Case &c) {
  return std::string(nvhost::op_name(c.fail)) + ":" + (c.retry == Retry::Merge ? "merge" : "write");
}

Op set_op(const std::u16string &name, size_t size, uint8_t fill) { return rel::set_op(Key{name, kVendor}, kAttrs, size, fill); }

FlashUpdateProtocol *flash_update(nvhost::Platform &p) {
  void *iface = nullptr;
  if (EFI_ERROR(p.smm().locate_protocol(FLASH_UPDATE_PROTOCOL_GUID, &iface))) return nullptr;
  return static_cast<FlashUpdateProtocol *>(iface);
}

// Everything up to the retry: three small variables and a large one, the
// update image taken then (it holds their first values), the large one
// rewritten (a compaction), small writes that erase the superseded copy ahead
// of need, its header's sector first (so no older generation is left to fall
// back on), and the merge whose rewrite fails to start. "" or what went wrong.
std::string prepare(Rig &rig, const Case &c, Bytes &image) {
  if (rig.first_boot() != EFI_SUCCESS) return "the first boot failed";
  for (const Op &op : {set_op(u"RelA", 40, 0xA1), set_op(u"RelB", 60, 0xB1), set_op(u"RelC", 80, 0xC1),
                       set_op(u"RelBig", 5000, 0xD1)})
    if (rig.run(op) != EFI_SUCCESS) return "writing " + op_text(op) + " failed";
  image = nvtest::smm_nv_image();
  const uint64_t active = g_nv.flash.active_copy;
  if (rig.run(set_op(u"RelBig", 5000, 0xD2)) != EFI_SUCCESS) return "the second value of RelBig was refused";
  if (g_nv.flash.active_copy == active) return "the second value of RelBig did not compact the store";
  for (int i = 0; i < c.ahead; ++i)
    if (rig.run(set_op(u"RelC", 80, uint8_t(0xC2 + i))) != EFI_SUCCESS) return "a small write was refused";
  const uint64_t spare = rig.platform().copy_address(0) == g_nv.flash.active_copy ? rig.platform().copy_address(1)
                                                                                   : rig.platform().copy_address(0);
  // The sector may already hold the next copy being built in steps, but never
  // a region header until that copy is switched to.
  for (uint8_t b : rig.flash().peek(spare, g_nv.list.nv->header_size))
    if (b != 0xFF) return "the superseded copy's header was not erased ahead of need";
  FlashUpdateProtocol *update = flash_update(rig.platform());
  if (update == nullptr) return "no flash update protocol";
  const State before = rig.read_state();
  Bytes copy = image;
  rig.flash().fail_call(c.fail, 1);
  EFI_STATUS st = update->merge(update, copy.data(), copy.size(), TRUE);
  rig.flash().clear_faults();
  if (!EFI_ERROR(st)) return "the merge succeeded although its rewrite could not start";
  std::string d = state_diff(before, rig.read_state());
  if (!d.empty()) return "the failed merge changed the store: " + d;
  return "";
}

EFI_STATUS retry(Rig &rig, const Case &c, const Bytes &image) {
  if (c.retry == Retry::CompactingWrite) return rig.run(set_op(u"RelBig", 5000, 0xD3));
  FlashUpdateProtocol *update = flash_update(rig.platform());
  Bytes copy = image;
  return update->merge(update, copy.data(), copy.size(), TRUE);
}

// What the image check reports beyond the traces of a rewrite cut short in
// the copy not in use (a torn record, a spare partly erased or at 0xFC).
std::vector<std::string> damage(const std::vector<std::string> &problems) {
  std::vector<std::string> out;
  for (const std::string &p : problems)
    if (p.find(" is torn (") == std::string::npos && p.find(": not usable: ") == std::string::npos) out.push_back(p);
  return out;
}

struct Outcome {
  State before, after;  // around an uninterrupted retry
  Activity retry;       // what it wrote
};

std::string run_cut(const Case &c, const Outcome &clean, Unit unit, uint64_t at) {
  Rig rig(kStart, true);
  Bytes image;
  std::string why = prepare(rig, c, image);
  if (!why.empty()) return why;
  FlashDevice &f = rig.flash();
  f.reset_counters();
  f.arm_power_cut(at, unit == Unit::Byte ? FlashDevice::CutUnit::ProgrammedBytes : FlashDevice::CutUnit::ErasedBlocks,
                  at * 2654435761u + 7);
  retry(rig, c, image);
  if (!f.power_cut_happened()) return "the cut never struck";
  for (int boot = 1; boot <= 2; ++boot) {
    if (rig.reboot() != EFI_SUCCESS) return "boot " + std::to_string(boot) + " after the cut failed";
    State seen = rig.read_state();
    if (!(seen == clean.before) && !(seen == clean.after))
      return "boot " + std::to_string(boot) + " after the cut: " + state_diff(clean.after, seen) +
             " (against the state before the retry: " + state_diff(clean.before, seen) + ")";
    std::vector<std::string> d = damage(rig.image_problems());
    if (!d.empty()) return "boot " + std::to_string(boot) + " after the cut, the image check reports: " + d[0];
  }
  // The store takes writes again.
  Op probe = set_op(u"RelProbe", 4, 0x5E);
  if (rig.run(probe) != EFI_SUCCESS) return "a further write fails";
  return "";
}

void PrintTo(const Case &c, std::ostream *os) { *os << case_name(c); }

class FailedRewriteStart : public ::testing::TestWithParam<Case> {};

TEST_P(FailedRewriteStart, RetriedRewriteLosesNothingToAPowerCut) {
  const Case &c = GetParam();
  const std::string name = "start:" + case_name(c);
  const char *replay = std::getenv("NV_RELIABILITY_REPLAY");
  if (replay && std::strncmp(replay, (name + ":").c_str(), name.size() + 1) != 0)
    GTEST_SKIP() << "replaying another case";

  Outcome clean;
  {
    Rig rig(kStart, true);
    Bytes image;
    ASSERT_EQ(prepare(rig, c, image), "");
    clean.before = rig.read_state();
    rig.flash().reset_counters();
    ASSERT_EQ(retry(rig, c, image), EFI_SUCCESS);
    clean.retry = activity(rig.flash());
    clean.after = rig.read_state();
    ASSERT_FALSE(clean.before == clean.after) << "the retry must change a value";
    ASSERT_GT(clean.retry.bytes, 2000u) << "the retry must rewrite the store";
    ASSERT_EQ(rig.reboot(), EFI_SUCCESS);
    ASSERT_EQ(state_diff(clean.after, rig.read_state()), "");
  }

  std::vector<std::pair<Unit, uint64_t>> cuts;
  if (replay) {
    std::string rest = std::string(replay).substr(name.size() + 1);
    ASSERT_GE(rest.size(), 3u) << "replay ID " << replay;
    cuts.push_back({rest[0] == 'e' ? Unit::Block : Unit::Byte, std::stoull(rest.substr(2))});
  } else {
    const bool full = full_run();
    const uint64_t n = sanitized_build() ? 12 : 60;
    for (uint64_t at : sample_points(clean.retry.bytes, n, full)) cuts.push_back({Unit::Byte, at});
    for (uint64_t at : sample_points(clean.retry.blocks, n, full)) cuts.push_back({Unit::Block, at});
  }
  std::vector<std::string> violations;
  for (const auto &[unit, at] : cuts) {
    std::string v = run_cut(c, clean, unit, at);
    if (!v.empty())
      violations.push_back("NV_RELIABILITY_REPLAY=" + name + ":" + (unit == Unit::Byte ? "b" : "e") + ":" +
                           std::to_string(at) + "  " + v);
  }
  std::printf("[ reliability ] %s: %zu cuts, %zu violations\n", name.c_str(), cuts.size(), violations.size());
  std::string list;
  for (size_t i = 0; i < violations.size() && i < 20; ++i) list += "  " + violations[i] + "\n";
  EXPECT_TRUE(violations.empty()) << violations.size() << " violations:\n" << list;
}

const Case kCases[] = {
    {FlashDevice::Op::EnableWrite, Retry::Merge, 6},
    {FlashDevice::Op::Erase, Retry::Merge, 2},  // sectors left to erase in the new copy
    {FlashDevice::Op::Write, Retry::Merge, 6},
    {FlashDevice::Op::EnableWrite, Retry::CompactingWrite, 6},
};

INSTANTIATE_TEST_SUITE_P(Retries, FailedRewriteStart, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           std::string n = case_name(i.param);
                           for (char &ch : n)
                             if (ch == ':') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace rel
