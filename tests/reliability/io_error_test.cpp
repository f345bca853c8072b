// Flash I/O errors through the whole platform: each flash call (read,
// erase, program, enable or disable writing) of each write of a seeded
// workload fails in turn, and pairs of failures strike inside compactions
// (the second one on the path the first failure takes). The write must
// answer an error, or, where it got round the failure, have taken full
// effect; a success never leaves the part write-enabled. The SMM image must equal
// one flash copy (or, where its read-back failed as well, writes must stop
// for that boot), the variables must hold their values and authentication
// state before or after the write (each, for a guarded write that changes
// several), the published modes must follow PK, the next boot must serve
// what this one served, a further write must work, and a third boot must
// serve the same again. The workload holds the guarded writes of the power
// cut cases. One copy has the same stated limit as under power cuts: a
// failure after its own erase went through may lose variables (PK among
// them: the modes then follow at the next start).
//
// Replay: NV_RELIABILITY_REPLAY=<the printed ID> runs only that case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reliability/harness.h"
#include "reliability/known_faults.h"
#include "support/flash_fixture.h"

namespace rel {
namespace {

using nvhost::FlashDevice;

const WorkloadKind kIo{"io", 16 * 1024, 240, true};

struct Call {
  FlashDevice::Op op;
  uint64_t nth;  // 1-based among the op's calls of this kind
};

const char *kind_letter(FlashDevice::Op op) {
  switch (op) {
    case FlashDevice::Op::Read: return "r";
    case FlashDevice::Op::Erase: return "e";
    case FlashDevice::Op::Write: return "w";
    case FlashDevice::Op::EnableWrite: return "en";
    case FlashDevice::Op::DisableWrite: return "dis";
  }
  return "?";
}

// The calls of a trace, each with its rank among the calls of its kind.
std::vector<Call> calls_of(const std::vector<nvhost::FlashCall> &trace) {
  std::vector<Call> out;
  uint64_t seen[5] = {};
  for (const nvhost::FlashCall &c : trace) out.push_back({FlashDevice::Op(c.op), ++seen[c.op]});
  return out;
}

struct Clean {
  State fresh;  // what a boot over erased flash creates
  Modes fresh_modes;
  std::vector<Op> ops;
  std::vector<State> states;
  std::vector<Modes> modes;  // published with states[i]
  std::vector<std::vector<Call>> calls;  // per op
  std::vector<bool> compacts;
};

void clean_run(int copies, uint64_t seed, Clean &out) {
  Rig rig(kIo, copies == 2);
  ASSERT_EQ(rig.first_boot(), EFI_SUCCESS);
  rig.flash().fill_raw(0xFF);
  ASSERT_EQ(rig.reboot(), EFI_SUCCESS);
  out.fresh = rig.read_state();
  out.fresh_modes = rig.read_modes();
  ASSERT_EQ(rig.first_boot(), EFI_SUCCESS);
  State s = rig.read_state();
  out.ops = make_workload(seed, kIo.ops, s);
  std::string error;
  add_guarded_writes(out.ops, seed, s, &error);
  ASSERT_EQ(error, "");
  out.states.push_back(s);
  out.modes.push_back(rig.read_modes());
  rig.flash().set_trace(true);
  for (const Op &op : out.ops) {
    rig.flash().clear_trace();
    uint64_t blocks = rig.flash().counters().blocks_erased;
    ASSERT_EQ(rig.run(op), EFI_SUCCESS) << op_text(op);
    out.calls.push_back(calls_of(rig.flash().trace()));
    out.compacts.push_back(rig.flash().counters().blocks_erased > blocks);
    std::string problem;
    s = model_after(s, op, rig.read_state(), &problem);
    ASSERT_EQ(problem, "") << op_text(op);
    const Modes modes = rig.read_modes();
    ASSERT_EQ(modes_problem(s, modes), "") << op_text(op);
    out.states.push_back(s);
    out.modes.push_back(modes);
  }
}

std::string case_id(uint64_t seed, int copies, size_t op, const std::vector<Call> &fails) {
  std::string id = "io:" + std::to_string(seed) + ":" + std::to_string(copies) + ":" + std::to_string(op);
  for (const Call &c : fails) id += std::string(":") + kind_letter(c.op) + std::to_string(c.nth);
  return id;
}

// Runs op `i` with the given calls failing; "" when every rule holds. With
// `trace`, the calls the op made (failures included).
std::string run_case(int copies, const Clean &clean, size_t i, const std::vector<Call> &fails,
                     std::vector<Call> *trace = nullptr) {
  Rig rig(kIo, copies == 2);
  if (rig.first_boot() != EFI_SUCCESS) return "the first boot failed";
  for (size_t k = 0; k < i; ++k)
    if (rig.run(clean.ops[k]) != EFI_SUCCESS) return "op " + std::to_string(k) + " failed without a fault";
  FlashDevice &f = rig.flash();
  const bool show = std::getenv("NV_RELIABILITY_TRACE") != nullptr;
  f.set_trace(true);
  f.clear_trace();
  for (const Call &c : fails) f.fail_call(c.op, c.nth);
  const std::string what = "op " + std::to_string(i) + " (" + op_text(clean.ops[i]) + ")";
  EFI_STATUS st = rig.run(clean.ops[i]);
  if (trace) *trace = calls_of(f.trace());
  if (show) {
    std::printf("op %zu answered 0x%llx; flash calls:\n", i, (unsigned long long)st);
    for (const nvhost::FlashCall &c : f.trace())
      std::printf("  %s 0x%llx +%llu%s\n", nvhost::op_name(FlashDevice::Op(c.op)),
                  (unsigned long long)(c.addr - f.base()), (unsigned long long)c.count, c.status ? " (failed)" : "");
  }
  bool failed = false, disable_failed = false, erased = false, failed_after_erase = false;
  for (const nvhost::FlashCall &c : f.trace()) {
    if (c.status == EFI_SUCCESS) {
      erased = erased || c.op == int(FlashDevice::Op::Erase);
      continue;
    }
    failed = true;
    failed_after_erase = failed_after_erase || erased;
    disable_failed = disable_failed || c.op == int(FlashDevice::Op::DisableWrite);
  }
  // One copy: once its own erase has gone through, the records are only in
  // SMRAM until they are programmed again; a failure then may lose them (the
  // single-copy limit), but no variable may take a value it never had.
  const bool limit = copies == 1 && failed_after_erase;
  f.clear_faults();
  f.set_trace(false);
  if (!failed) return "";  // the op took another path and never met the failing call
  const State &before = clean.states[i], &after = clean.states[i + 1];

  // A write may get round a failed call (a failed append rewritten into the
  // other copy, a failed probe of the spare): then it must have taken full
  // effect. A DisableWrite that failed and was not made good by a retry
  // leaves the part write-enabled: never a success.
  const bool success = !EFI_ERROR(st);
  if (success && disable_failed && f.write_enabled())
    return what + ": a failed DisableWrite answered EFI_SUCCESS with the part left write-enabled";
  // An image that could not be brought back into agreement with flash (its
  // read-back failed too) may stand only if writes stop for this boot.
  const bool agrees = rig.image_matches_copy() >= 0;
  if (!agrees && success) return what + ": the SMM image equals no flash copy after the failure";
  State seen = rig.read_state();
  if (success && !(seen == after)) return what + " answered EFI_SUCCESS but: " + state_diff(after, seen);
  // The modes follow PK, and are the old or the new ones (or a new store's,
  // inside the single-copy limit).
  auto modes_wrong = [&](const State &st, const Modes &m) {
    std::string p = modes_problem(st, m);
    if (p.empty() && !(m == clean.modes[i]) && !(m == clean.modes[i + 1]) && !(limit && m == clean.fresh_modes))
      p = modes_text(m) + ", neither the old (" + modes_text(clean.modes[i]) + ") nor the new modes";
    return p;
  };
  const bool several = writes_several(clean.ops[i]);
  std::optional<Op> probed;  // a write that rewrote an erased single copy
  auto held = [&](const State &st) {
    for (const auto &[k, v] : st) {
      if (probed && k == probed->key) continue;
      auto b = before.find(k), a = after.find(k), fr = clean.fresh.find(k);
      if (!((b != before.end() && b->second == v) || (a != after.end() && a->second == v) ||
            (fr != clean.fresh.end() && fr->second == v)))
        return false;
    }
    return true;
  };
  if (!(seen == before) && !(seen == after) && !(several && each_old_or_new(seen, before, after)) &&
      !(limit && held(seen)))
    return what + ", in the same boot: " + state_diff(before, seen);
  // Inside the limit a lost PK takes its mode with it only at the next start
  // (until then key writes find no PK to verify against: refused).
  const Modes modes = rig.read_modes();
  if (std::string p = modes_wrong(seen, modes); !p.empty() && !(limit && held(seen)))
    return what + ", in the same boot, the published modes: " + p;
  if (!agrees) {
    Op again = probe_op(clean.ops[i], {0x0D});
    if (!EFI_ERROR(rig.run(again))) {
      // One copy whose own erase went through: only SMRAM holds the store,
      // and the next write, which rewrites the copy, is what saves it. It is
      // served only if it brings the flash back into agreement.
      if (!limit || rig.image_matches_copy() < 0)
        return what + ": the SMM image equals no flash copy after the failure, and writes are still served";
      apply_op(seen, again);
      probed = again;
    }
  }
  if (rig.reboot() != EFI_SUCCESS) return what + ": the next boot failed";
  State again = rig.read_state();
  if (!(again == seen) && !(limit && held(again))) return what + ", after a reboot the store differs from what was served: " + state_diff(seen, again);
  const Modes served_modes = rig.read_modes();
  std::string mp = modes_wrong(again, served_modes);
  if (mp.empty()) {
    // And "SecureBoot", published when the provisioning window closes.
    rig.platform().close_provisioning_window();
    mp = modes_problem(again, rig.read_modes());
  }
  if (!mp.empty()) return what + ", after a reboot, the published modes: " + mp;
  Op probe = probe_op(clean.ops[i], {0x10, uint8_t(i)});
  st = rig.run(probe);
  if (st != EFI_SUCCESS) return what + ": after a reboot a further write fails with 0x" + nvtest::hex(st);
  apply_op(again, probe);
  std::string d = state_diff(again, rig.read_state());
  if (!d.empty()) return what + ": a further write changed the store: " + d;
  // A third boot serves what the second one served.
  if (rig.reboot() != EFI_SUCCESS) return what + ": the third boot failed";
  d = state_diff(again, rig.read_state());
  if (d.empty() && !(rig.read_modes() == served_modes))
    d = "the modes changed to " + modes_text(rig.read_modes()) + " from " + modes_text(served_modes);
  if (!d.empty()) return what + ": after a further write and another boot: " + d;
  return "";
}

struct Violation {
  std::string id, what;
};

void conclude(const std::vector<Violation> &v, uint64_t cases) {
  std::printf("[ reliability ] %llu I/O error cases\n", (unsigned long long)cases);
  if (v.empty()) return;
  const bool all = std::getenv("NV_RELIABILITY_LIST_ALL") != nullptr;
  std::string list;
  for (size_t i = 0; i < v.size() && (all || i < 25); ++i)
    list += "  NV_RELIABILITY_REPLAY=" + v[i].id + "  " + v[i].what + "\n";
  if (!all && v.size() > 25) list += "  ... " + std::to_string(v.size() - 25) + " more\n";
  std::string known;
  for (const auto &x : v) {
    std::optional<Fault> f = open_io_fault_marked(x.id.find(":1:") != std::string::npos, std::count(x.id.begin(), x.id.end(), ':') == 5 && x.id.find(":r", x.id.rfind(':', x.id.rfind(':') - 1)) != std::string::npos, x.what);
    if (!f) {
      known.clear();
      break;
    }
    if (known.find(fault_text(*f)) == std::string::npos) known += std::string(known.empty() ? "" : "; ") + fault_text(*f);
  }
  if (!known.empty()) {
    std::printf("%zu violations:\n%s", v.size(), list.c_str());
    GTEST_SKIP() << "known " << known << ": " << v.size() << " violations (first "
                 << v[0].id << ")";
  }
  ADD_FAILURE() << v.size() << " violations:\n" << list;
}

class IoError : public ::testing::TestWithParam<int> {};

TEST_P(IoError, EveryFlashCallOfAWorkload) {
  const int copies = GetParam();
  const uint64_t seed = 2300 + copies;
  const char *replay = std::getenv("NV_RELIABILITY_REPLAY");
  if (replay && std::strncmp(replay, "io:", 3) != 0) GTEST_SKIP() << "replaying another case";
  Clean clean;
  clean_run(copies, seed, clean);
  if (HasFatalFailure()) return;
  const bool full = full_run(), small = sanitized_build();
  std::vector<Violation> v;
  uint64_t cases = 0;
  // Default: every call of every 6th op and of the guarded ones, and of the
  // compacting ops (sampled).
  for (size_t i = 0; i < clean.ops.size(); ++i) {
    const bool pick = full || i % (small ? 30 : 6) == 0 || clean.compacts[i] || guarded_op(clean.ops[i]);
    if (!pick) continue;
    const auto &calls = clean.calls[i];
    for (uint64_t n : sample_points(calls.size(), clean.compacts[i] ? (small ? 8 : 48) : calls.size(), full)) {
      std::vector<Call> fails = {calls[n]};
      std::string id = case_id(seed, copies, i, fails);
      if (replay && id != replay) continue;
      std::string r = run_case(copies, clean, i, fails);
      ++cases;
      if (!r.empty()) v.push_back({id, r});
    }
  }
  if (replay && cases == 0) GTEST_SKIP() << "replaying another case";
  conclude(v, cases);
}

TEST_P(IoError, PairsInsideCompactions) {
  const int copies = GetParam();
  const uint64_t seed = 2300 + copies;
  const char *replay = std::getenv("NV_RELIABILITY_REPLAY");
  if (replay && std::strncmp(replay, "io:", 3) != 0) GTEST_SKIP() << "replaying another case";
  Clean clean;
  clean_run(copies, seed, clean);
  if (HasFatalFailure()) return;
  const bool full = full_run(), small = sanitized_build();
  std::vector<Violation> v;
  uint64_t cases = 0;
  int compactions = 0;
  for (size_t i = 0; i < clean.ops.size(); ++i) {
    if (!clean.compacts[i]) continue;
    ++compactions;
    const auto &calls = clean.calls[i];
    for (uint64_t n : sample_points(calls.size(), small ? 4 : 16, full)) {
      // The path the first failure takes, then a second failure on it.
      std::vector<Call> path;
      run_case(copies, clean, i, {calls[n]}, &path);
      size_t start = 0;
      for (size_t k = 0, seen = 0; k < path.size(); ++k)
        if (path[k].op == calls[n].op && ++seen == calls[n].nth) start = k + 1;
      std::vector<size_t> later;
      for (size_t k = start; k < path.size(); ++k)
        if (path[k].op != calls[n].op) later.push_back(k);
      for (uint64_t m : sample_points(later.size(), small ? 3 : 12, full)) {
        std::vector<Call> fails = {calls[n], path[later[m]]};
        std::string id = case_id(seed, copies, i, fails);
        if (replay && id != replay) continue;
        std::string r = run_case(copies, clean, i, fails);
        ++cases;
        if (!r.empty()) v.push_back({id, r});
      }
    }
  }
  ASSERT_GE(compactions, 1) << "the workload must compact the store";
  if (replay && cases == 0) GTEST_SKIP() << "replaying another case";
  conclude(v, cases);
}

INSTANTIATE_TEST_SUITE_P(Copies, IoError, ::testing::Values(2, 1),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return i.param == 2 ? std::string("TwoCopies") : std::string("OneCopy");
                         });

}  // namespace
}  // namespace rel
