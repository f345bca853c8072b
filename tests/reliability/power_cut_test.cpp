// Power cuts through the whole platform: a seeded workload of writes,
// deletes and appends (through the boot-time driver and the communication
// buffer, several compactions), with the guarded writes among them (Secure
// Boot enrolment, signed appends, updates and deletes, password stores, a
// variable with a factory default), loses power at a programmed byte or an
// erased block; the next boot must show every variable with its value and
// authentication state (stamp, key digest) before or after the write in
// flight, nothing else changed, the published modes following PK (and old
// or new), a clean image check, and a further write must work; a third boot
// must serve the same. A guarded write that changes several variables in
// turn (a key and the mode variables) may leave each old or new. Double cuts
// strike again inside the recovery boot's own writes.
// With two copies the workload's compactions are made in steps
// (docs/format.md), so the cuts strike inside steps that erase or program the
// spare, at boots with a copy unfinished, and across the switch.
//
// The image check must find no damage; the traces an interrupted write
// leaves by design and readers step over are accepted (see damage()).
//
// One copy has one stated limit: a cut between the start of the copy's own
// erase and the end of that rewrite may lose variables (the records live
// only in SMRAM then). Only cut points inside that window get the relaxed
// check, and even there no variable may hold a value it never had (or one a
// re-created store gives it), and the losses must keep to the documented
// bound (docs/format.md): the variable being written is appended before the
// others, so it is lost only if they all are. A boot that rewrites the one
// copy in place after a cut outside such a window is itself a violation.
//
// The default run takes a fixed sample: evenly spread points, the starts and
// ends of every sixth write, points through every guarded write (every
// fourth byte of its last 128) and the blocks it erases, the state bytes that end each compaction, and for the
// double cuts a sample of the recovery boots that write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "access/access.h"
#include "auth/auth.h"
#include "nvar.h"
#include "reliability/harness.h"
#include "nv_state.h"
#include "reliability/known_faults.h"
#include "support/flash_fixture.h"

namespace rel {
namespace {

using nvhost::FlashDevice;

const WorkloadKind kMixed{"mixed", 16 * 1024, 240, true};
// The first boot of erased flash creates the store and writes the firmware
// defaults; cut there, the next boot writes again: the ground for cuts
// inside a recovery boot's own writes.
const WorkloadKind kFirstBoot{"firstboot", 16 * 1024, 0};

struct OpTrace {
  Activity start, end;
  std::optional<uint64_t> first_erase;  // programmed bytes when the op first erased
};

struct CleanRun {
  State fresh;  // what a boot over erased flash creates
  Modes fresh_modes;
  std::vector<Op> ops;
  std::vector<State> states;  // states[i]: before ops[i]; states[ops.size()]: at the end
  std::vector<Modes> modes;   // published with states[i]
  std::vector<OpTrace> trace;
  int compactions = 0;
  bool copied_in_steps = false;  // some op left part of a copy in the spare, built in steps
  bool switched = false;         // some op switched to such a copy
};

// Programmed bytes (from `base`) when the traced calls first erased.
std::optional<uint64_t> first_erase_in(const FlashDevice &f, uint64_t base) {
  uint64_t bytes = base;
  for (const nvhost::FlashCall &c : f.trace()) {
    if (c.status != EFI_SUCCESS) continue;
    if (c.op == int(FlashDevice::Op::Erase)) return bytes;
    if (c.op == int(FlashDevice::Op::Write)) bytes += c.count;
  }
  return std::nullopt;
}

// Flash calls of a boot, runs of programs merged, for replays.
void print_trace(const FlashDevice &f) {
  const auto &t = f.trace();
  for (size_t i = 0; i < t.size(); ++i) {
    const nvhost::FlashCall &c = t[i];
    if (c.op == int(FlashDevice::Op::Read) || c.op == int(FlashDevice::Op::EnableWrite) ||
        c.op == int(FlashDevice::Op::DisableWrite))
      continue;
    uint64_t n = c.count, end = c.addr + c.count;
    size_t j = i + 1;
    while (c.op == int(FlashDevice::Op::Write) && j < t.size()) {
      if (t[j].op == int(FlashDevice::Op::Write) && t[j].addr == end && t[j].status == c.status) {
        end += t[j].count;
        n += t[j].count;
      } else if (t[j].op != int(FlashDevice::Op::EnableWrite) && t[j].op != int(FlashDevice::Op::DisableWrite) &&
                 t[j].op != int(FlashDevice::Op::Read)) {
        break;
      }
      ++j;
    }
    std::printf("  %s 0x%llx +%llu%s\n", nvhost::op_name(FlashDevice::Op(c.op)),
                (unsigned long long)(c.addr - f.base()), (unsigned long long)n, c.status ? " (failed)" : "");
    if (c.op == int(FlashDevice::Op::Write)) i = j - 1;
  }
}

uint64_t cut_seed(const ReplayId &id, int which) {
  uint64_t at = which == 0 ? id.first.at : id.second->at;
  return (id.seed * 0x9E3779B97F4A7C15ull) ^ (at << 8) ^ uint64_t(which * 2 + id.copies);
}

FlashDevice::CutUnit cut_unit(Unit u) {
  return u == Unit::Byte ? FlashDevice::CutUnit::ProgrammedBytes : FlashDevice::CutUnit::ErasedBlocks;
}

// The workload without cuts; every op must succeed and leave the model's state.
void clean_run(const WorkloadKind &kind, int copies, uint64_t seed, CleanRun &out) {
  Rig rig(kind, copies == 2);
  ASSERT_EQ(rig.first_boot(), EFI_SUCCESS);
  rig.flash().fill_raw(0xFF);
  ASSERT_EQ(rig.reboot(), EFI_SUCCESS);
  out.fresh = rig.read_state();
  out.fresh_modes = rig.read_modes();
  ASSERT_EQ(rig.first_boot(), EFI_SUCCESS);
  State s = rig.read_state();
  out.ops = make_workload(seed, kind.ops, s);
  if (kind.guarded) {
    std::string error;
    add_guarded_writes(out.ops, seed, s, &error);
    ASSERT_EQ(error, "");
  }
  out.states.push_back(s);
  out.modes.push_back(rig.read_modes());
  rig.flash().reset_counters();
  rig.flash().set_trace(true);
  for (size_t i = 0; i < out.ops.size(); ++i) {
    const Op &op = out.ops[i];
    OpTrace t;
    const bool step_was_on = g_nv.step.on;
    const uint64_t active_before = g_nv.flash.active_copy;
    t.start = activity(rig.flash());
    rig.flash().clear_trace();
    ASSERT_EQ(rig.run(op), EFI_SUCCESS) << "op " << i << ": " << op_text(op);
    t.end = activity(rig.flash());
    t.first_erase = first_erase_in(rig.flash(), t.start.bytes);
    if (t.end.blocks > t.start.blocks) ++out.compactions;
    if (g_nv.step.on && g_nv.step.copied > g_nv.step.copy.header_size) out.copied_in_steps = true;
    if (!g_nv.step.on && step_was_on && active_before != g_nv.flash.active_copy) out.switched = true;
    std::string problem;
    s = model_after(s, op, rig.read_state(), &problem);
    ASSERT_EQ(problem, "") << "op " << i << ": " << op_text(op);
    const Modes modes = rig.read_modes();
    ASSERT_EQ(modes_problem(s, modes), "") << "op " << i << ": " << op_text(op);
    out.states.push_back(s);
    out.modes.push_back(modes);
    out.trace.push_back(t);
  }
  ASSERT_EQ(rig.image_problems(), std::vector<std::string>{});
  // With two copies the cuts must land inside compactions made in steps: in
  // a step that programs the spare, at a boot with a copy unfinished (every
  // cut after such a step), and across the switch.
  if (copies == 2) {
    ASSERT_TRUE(out.copied_in_steps) << "no op built a copy in steps";
    ASSERT_TRUE(out.switched) << "no op switched to a copy built in steps";
  }
}

struct CutResult {
  std::string violation;      // "" when the case holds
  bool limit = false;         // inside the single copy's own rewrite window
  bool lost = false;          // variables lost (only allowed inside the limit)
  bool second_struck = false;
  Activity recovery;          // what the (last) recovery boot wrote
  std::optional<uint64_t> recovery_first_erase;
};

// Findings of the image check that an interrupted write leaves by design and
// readers step over: a torn record; with two copies, a spare whose rewrite
// was cut short (partly erased, header unfinished, state 0xFC); and, until
// the next write repairs or compacts them, a GUID table entry programmed for
// a record that never came, free space holding torn bytes, and a torn link
// of an old tail. Anything else is damage ("no usable copy" among it).
std::vector<std::string> damage(const std::vector<std::string> &problems, int copies, bool after_write) {
  auto has = [](const std::string &p, const char *what) { return p.find(what) != std::string::npos; };
  std::vector<std::string> out;
  for (const std::string &p : problems) {
    bool trace = has(p, " is torn (") || (copies == 2 && has(p, ": not usable: ")) ||
                 (!after_write && (has(p, "is used by no record") || has(p, "no record uses it") ||
                                   has(p, "free space is not erased") || has(p, "chain broken: next leads to")));
    if (!trace) out.push_back(p);
  }
  return out;
}

// Inside the single-copy window: each variable seen holds a value it had
// before or after the write in flight, or the one a re-created store gives it.
bool within(const State &seen, const State &before, const State &after, const State &fresh) {
  for (const auto &[k, v] : seen) {
    auto b = before.find(k), a = after.find(k), f = fresh.find(k);
    bool ok = (b != before.end() && b->second == v) || (a != after.end() && a->second == v) ||
              (f != fresh.end() && f->second == v);
    if (!ok) return false;
  }
  return true;
}

// What a rewrite of the only copy appends ahead of the variable being
// written (docs/format.md): the Secure Boot variables, the defaults holders
// and the password store.
bool appended_first(const Key &k) {
  static const Key first[] = {{u"PK", EFI_GLOBAL_VARIABLE_GUID},
                              {u"KEK", EFI_GLOBAL_VARIABLE_GUID},
                              {u"SecureBootSetup", SECURE_BOOT_SETUP_GUID},
                              {u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID},
                              {u"VendorKeysNv", VENDOR_KEYS_NV_GUID},
                              {u"StdDefaults", DEFAULTS_VARIABLE_GUID},
                              {u"MfgDefaults", DEFAULTS_VARIABLE_GUID},
                              {u"ORVQXESetup", SAVED_SETUP_GUID}};
  if (guid_equal(k.guid, EFI_IMAGE_SECURITY_DATABASE_GUID)) return true;
  for (const Key &f : first)
    if (f == k) return true;
  return false;
}

// The documented bound of a cut inside a rewrite of the only copy: the
// rewrite appends the variable being written right after the Secure Boot
// variables, the defaults holders and the password store, before every other
// variable, so once any other variable came through with a value it had (not
// one a re-created store gives it), the written one holds its new value. An
// op that writes several variables in turn may compact in any of its writes:
// its variable then holds its old or new value. "" when the losses keep to
// that.
std::string one_copy_beyond_bound(const State &seen, const State &before, const State &after, const State &fresh,
                                  const Op &op) {
  if (op.kind == Op::Delete || op.kind == Op::SignedDelete) return "";
  const Key &w = op.key;
  for (const auto &[k, v] : seen) {
    if (k == w || appended_first(k)) continue;
    auto f = fresh.find(k);
    if (f != fresh.end() && f->second == v) continue;
    auto b = before.find(k), a = after.find(k);
    const bool kept = (b != before.end() && b->second == v) || (a != after.end() && a->second == v);
    if (!kept) continue;
    auto s = seen.find(w);
    auto want = after.find(w), old = before.find(w);
    const bool is_new = want != after.end() && s != seen.end() && s->second == want->second;
    const bool is_old = old == before.end() ? s == seen.end() : s != seen.end() && s->second == old->second;
    if (want != after.end() && !is_new && !(writes_several(op) && is_old))
      return "lost " + key_text(w) + ", the variable being written, although " + key_text(k) +
             ", appended after it, came through";
    return "";
  }
  return "";
}

CutResult run_cut(const WorkloadKind &kind, const CleanRun &clean, const ReplayId &id,
                  std::optional<uint64_t> recovery_first_erase = std::nullopt) {
  CutResult r;
  Rig rig(kind, id.copies == 2);
  if (rig.first_boot() != EFI_SUCCESS) {
    r.violation = "the first boot failed";
    return r;
  }
  FlashDevice &f = rig.flash();
  f.reset_counters();
  f.arm_power_cut(id.first.at, cut_unit(id.first.unit), cut_seed(id, 0));
  size_t inflight = clean.ops.size();
  for (size_t i = 0; i < clean.ops.size(); ++i) {
    rig.run(clean.ops[i]);
    if (f.power_cut_happened()) {
      inflight = i;
      break;
    }
  }
  if (inflight == clean.ops.size()) {
    r.violation = "the cut never struck: the workload did not replay as it ran";
    return r;
  }
  const OpTrace &t = clean.trace[inflight];
  if (id.copies == 1)
    r.limit = id.first.unit == Unit::Block || (t.first_erase && id.first.at >= *t.first_erase);
  const std::string where = "op " + std::to_string(inflight) + " (" + op_text(clean.ops[inflight]) + ")";

  const bool show = std::getenv("NV_RELIABILITY_TRACE") != nullptr;
  bool second_window = false;
  if (show) std::printf("cut in %s at flash 0x%llx\n", where.c_str(), (unsigned long long)f.cut_address());
  if (id.second) {
    f.power_on();
    f.reset_counters();
    f.set_trace(show);
    f.clear_trace();
    f.arm_power_cut(id.second->at, cut_unit(id.second->unit), cut_seed(id, 1));
    EFI_STATUS rst = rig.reboot(true);
    r.second_struck = f.power_cut_happened();
    if (show) {
      std::printf("recovery boot (status 0x%llx, second cut %s at 0x%llx):\n", (unsigned long long)rst,
                  r.second_struck ? "struck" : "missed", (unsigned long long)f.cut_address());
      print_trace(f);
    }
    // A second cut inside the recovery boot's own in-place rewrite is the
    // stated limit only when that rewrite finishes one the first cut broke
    // off; otherwise the boot had nothing to rewrite.
    if (id.copies == 1 && r.second_struck &&
        (id.second->unit == Unit::Block || (recovery_first_erase && id.second->at >= *recovery_first_erase))) {
      if (!r.limit) second_window = true;
    }
  }
  f.reset_counters();
  f.set_trace(true);
  f.clear_trace();
  EFI_STATUS st = rig.reboot();
  r.recovery = activity(f);
  r.recovery_first_erase = first_erase_in(f, 0);
  if (show) {
    std::printf("boot after the cut (status 0x%llx):\n", (unsigned long long)st);
    print_trace(f);
  }
  f.set_trace(false);
  if (st != EFI_SUCCESS) {
    r.violation = "the boot after the cut in " + where + " failed with status 0x" + nvtest::hex(st);
    return r;
  }

  // One copy: a boot after a cut outside a rewrite has nothing to rewrite;
  // an in-place rewrite there would open a second window of loss.
  if (id.copies == 1 && !id.second && !r.limit && !t.first_erase && r.recovery.blocks > 0) {
    r.violation = "the boot after the cut in " + where + " rewrites the single copy in place (" +
                  std::to_string(r.recovery.blocks) + " blocks erased)";
    return r;
  }
  const State &before = clean.states[inflight], &after = clean.states[inflight + 1];
  State seen = rig.read_state();
  const Modes modes = rig.read_modes();
  if (show) {
    auto list = [](const char *what, const State &st) {
      std::printf("%s:", what);
      for (const auto &[k, v] : st) std::printf(" %s(%zu)", key_text(k).substr(0, 12).c_str(), v.data.size());
      std::printf("\n");
    };
    list("before", before);
    list("after", after);
    list("seen", seen);
  }
  const Op &op = clean.ops[inflight];
  if (!(seen == before) && !(seen == after) && !(writes_several(op) && each_old_or_new(seen, before, after))) {
    if (r.limit && within(seen, before, after, clean.fresh)) {
      // Losses beyond the bound fail; inside it they are counted.
      const std::string beyond =
          id.second ? "" : one_copy_beyond_bound(seen, before, after, clean.fresh, clean.ops[inflight]);
      if (!beyond.empty()) {
        r.violation = "after the cut in " + where + " (one copy, inside its rewrite) " + beyond;
        return r;
      }
      r.lost = true;
    } else if (second_window && within(seen, before, after, clean.fresh)) {
      r.violation = "after the cut in " + where + " variables were lost in a rewrite of the single copy by the " +
                    "recovery boot: " + state_diff(after, seen);
      return r;
    } else {
      // One copy, cut inside a compaction before its erase: the records are intact.
      const bool before_erase = id.copies == 1 && !id.second && t.first_erase && !r.limit;
      r.violation = "after the cut in " + where + (before_erase ? " (one copy, before its rewrite erased)" : "") +
                    ": " + state_diff(after, seen) + " (against the old state: " +
                    state_diff(before, seen) + ")";
      return r;
    }
  }
  // The modes follow PK, and are the ones published before or after the
  // write (or, after a loss inside the limit, the ones a new store gets).
  std::string mp = modes_problem(seen, modes);
  if (mp.empty() && !(modes == clean.modes[inflight]) && !(modes == clean.modes[inflight + 1]) &&
      !(r.lost && modes == clean.fresh_modes))
    mp = modes_text(modes) + ", neither the old (" + modes_text(clean.modes[inflight]) + ") nor the new modes";
  if (mp.empty()) {
    // And "SecureBoot", published when the provisioning window closes.
    rig.platform().close_provisioning_window();
    mp = modes_problem(seen, rig.read_modes());
  }
  if (!mp.empty()) {
    r.violation = "after the cut in " + where + " the published modes: " + mp;
    return r;
  }
  std::vector<std::string> problems = damage(rig.image_problems(), id.copies, false);
  if (!problems.empty()) {
    r.violation = "after the cut in " + where + " the image check reports: " + problems[0] +
                  (problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)" : "");
    return r;
  }

  Op probe;
  probe.key = Key{u"RelProbe", clean.ops[0].key.guid};
  probe.attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  probe.data = {0xC5, uint8_t(id.first.at), uint8_t(id.first.at >> 8), uint8_t(inflight)};
  st = rig.run(probe);
  if (st != EFI_SUCCESS) {
    r.violation = "after the cut in " + where + " a further write fails with status 0x" + nvtest::hex(st);
    return r;
  }
  apply_op(seen, probe);
  std::string d = state_diff(seen, rig.read_state());
  if (!d.empty()) {
    r.violation = "after the cut in " + where + " a further write changed the store: " + d;
    return r;
  }
  problems = damage(rig.image_problems(), id.copies, true);
  if (!problems.empty()) {
    r.violation = "after the cut in " + where + " and a further write: " + problems[0];
    return r;
  }

  // A third boot serves what the recovery boot served: nothing it repaired
  // only in memory is lost.
  st = rig.reboot();
  if (st != EFI_SUCCESS) {
    r.violation = "after the cut in " + where + " and a further write, the next boot failed with status 0x" +
                  nvtest::hex(st);
    return r;
  }
  d = state_diff(seen, rig.read_state());
  if (d.empty() && !(rig.read_modes() == modes))
    d = "the modes changed to " + modes_text(rig.read_modes()) + " from " + modes_text(modes);
  if (!d.empty()) r.violation = "after the cut in " + where + ", a further write and another boot: " + d;
  return r;
}

struct Mode {
  bool bytes = false, blocks = false, doubles = false;
};

struct Tally {
  std::vector<std::pair<std::string, std::string>> violations;  // replay ID, what
  uint64_t cuts = 0, doubles = 0, limit_losses = 0;
};

void record(Tally &t, const ReplayId &id, const CutResult &r) {
  if (!r.violation.empty()) t.violations.push_back({id.text(), r.violation});
  if (r.lost) ++t.limit_losses;
}

// Fails on violations; a case whose every violation shows the mark of a
// fault still open on this branch (known_faults.h) is skipped, naming it.
void conclude(const Tally &t) {
  std::printf("[ reliability ] %llu cuts, %llu double cuts, %llu losses inside the single-copy rewrite window\n",
              (unsigned long long)t.cuts, (unsigned long long)t.doubles, (unsigned long long)t.limit_losses);
  if (t.violations.empty()) return;
  const bool all = std::getenv("NV_RELIABILITY_LIST_ALL") != nullptr;
  std::string list;
  for (size_t i = 0; i < t.violations.size() && (all || i < 25); ++i)
    list += "  NV_RELIABILITY_REPLAY=" + t.violations[i].first + "  " + t.violations[i].second + "\n";
  if (!all && t.violations.size() > 25)
    list += "  ... " + std::to_string(t.violations.size() - 25) + " more (NV_RELIABILITY_LIST_ALL=1 lists all)\n";
  std::string known;
  for (const auto &x : t.violations) {
    std::optional<Fault> f = open_fault_marked(x.second);
    if (!f) {
      known.clear();
      break;
    }
    if (known.find(fault_text(*f)) == std::string::npos) known += std::string(known.empty() ? "" : "; ") + fault_text(*f);
  }
  if (!known.empty()) {
    std::printf("%zu violations:\n%s", t.violations.size(), list.c_str());
    GTEST_SKIP() << "known " << known << ": " << t.violations.size() << " violations (first "
                 << t.violations[0].first << ")";
  }
  ADD_FAILURE() << t.violations.size() << " violations:\n" << list;
}

void run_suite(const WorkloadKind &kind, int copies, uint64_t seed, Mode mode, Tally &tally) {
  std::optional<ReplayId> replay = replay_request();
  if (!replay && std::getenv("NV_RELIABILITY_REPLAY")) GTEST_SKIP() << "replaying another case";
  const bool mine = replay && (replay->second ? mode.doubles
                                              : replay->first.unit == Unit::Byte ? mode.bytes : mode.blocks);
  if (replay && (replay->seed != seed || replay->copies != copies || replay->kind != kind.name || !mine)) {
    GTEST_SKIP() << "replaying another case";
  }
  CleanRun clean;
  clean_run(kind, copies, seed, clean);
  if (::testing::Test::HasFatalFailure()) return;
  if (kind.ops >= 200) ASSERT_GE(clean.compactions, 3) << "the workload must compact the store";
  const Activity total = clean.trace.back().end;

  if (replay) {
    std::optional<uint64_t> rfe;
    if (replay->second) {
      ReplayId single = *replay;
      single.second.reset();
      rfe = run_cut(kind, clean, single).recovery_first_erase;
    }
    CutResult r = run_cut(kind, clean, *replay, rfe);
    std::printf("[ reliability ] replay %s: %s%s\n", replay->text().c_str(),
                r.violation.empty() ? "holds" : r.violation.c_str(), r.lost ? " (loss inside the limit)" : "");
    record(tally, *replay, r);
    ++(replay->second ? tally.doubles : tally.cuts);
    return;
  }

  const bool full = full_run();
  const bool small = sanitized_build();
  // In the double-cut case the single cuts only find the recovery boots that
  // write; their own outcome is the single-cut cases' to report.
  auto single = [&](Unit u, uint64_t at) {
    ReplayId id{seed, copies, kind.name, Cut{u, at}, std::nullopt};
    CutResult r = run_cut(kind, clean, id);
    if (!mode.doubles) {
      record(tally, id, r);
      ++tally.cuts;
    }
    return std::make_pair(id, r);
  };

  std::vector<std::pair<ReplayId, CutResult>> recoveries;  // first cuts whose recovery boot writes
  if (mode.bytes || mode.doubles) {
    std::vector<uint64_t> points = sample_points(total.bytes, small ? 40 : 200, full);
    if (!full) {
      // The ends of ops, where links and state bytes are programmed, and their starts.
      size_t step = small ? 24 : 6;
      for (size_t i = 0; i < clean.trace.size(); i += step) {
        const OpTrace &t = clean.trace[i];
        for (uint64_t k = 1; k <= 3 && t.end.bytes >= t.start.bytes + k; ++k) points.push_back(t.end.bytes - k);
        if (t.end.bytes > t.start.bytes) points.push_back(t.start.bytes);
      }
      // The state bytes that end each compaction, and the bytes a compaction
      // programs before its first erase (one copy: the mark of its rewrite).
      for (const OpTrace &t : clean.trace) {
        if (t.end.blocks == t.start.blocks) continue;
        for (uint64_t k = 1; k <= 4 && t.end.bytes >= t.start.bytes + k; ++k) points.push_back(t.end.bytes - k);
        if (t.first_erase)
          for (uint64_t k = 1; k <= 2 && *t.first_erase >= t.start.bytes + k; ++k) points.push_back(*t.first_erase - k);
      }
      // Each guarded write from its start to its end, and closely over its
      // last records (where a key write's mode variables follow the key).
      for (size_t i = 0; i < clean.ops.size(); ++i) {
        const OpTrace &t = clean.trace[i];
        if (!guarded_op(clean.ops[i])) continue;
        for (uint64_t p : sample_points(t.end.bytes - t.start.bytes, small ? 3 : 12, false))
          points.push_back(t.start.bytes + p);
        for (uint64_t k = 1; !small && k <= 128 && t.end.bytes >= t.start.bytes + k; k += 4)
          points.push_back(t.end.bytes - k);
      }
      std::sort(points.begin(), points.end());
      points.erase(std::unique(points.begin(), points.end()), points.end());
    }
    for (size_t i = 0; i < points.size(); ++i) {
      if (!shard_mine(i)) continue;
      const uint64_t at = points[i];
      auto [id, r] = single(Unit::Byte, at);
      if (r.violation.empty() && r.recovery.bytes + r.recovery.blocks > 0) recoveries.push_back({id, r});
    }
  }
  if (mode.blocks || mode.doubles) {
    std::vector<uint64_t> blocks = sample_points(total.blocks, mode.blocks ? (small ? 12 : 48) : 4, full);
    // With the blocks a guarded write erases (its compaction).
    if (!full && mode.blocks)
      for (size_t i = 0; i < clean.ops.size(); ++i)
        if (guarded_op(clean.ops[i]))
          for (uint64_t b = clean.trace[i].start.blocks; b < clean.trace[i].end.blocks; ++b) blocks.push_back(b);
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (!shard_mine(i)) continue;
      const uint64_t at = blocks[i];
      auto [id, r] = single(Unit::Block, at);
      if (r.violation.empty() && r.recovery.bytes + r.recovery.blocks > 0) recoveries.push_back({id, r});
    }
  }
  if (!mode.doubles) return;

  // Second cuts at points of each recovery boot's own writes.
  size_t firsts = full ? recoveries.size() : std::min<size_t>(recoveries.size(), small ? 6 : 24);
  for (uint64_t n : sample_points(recoveries.size(), firsts, full)) {
    const auto &[first, fr] = recoveries[n];
    std::vector<Cut> seconds;
    for (uint64_t at : sample_points(fr.recovery.bytes, small ? 6 : 36, every_second_cut()))
      seconds.push_back({Unit::Byte, at});
    for (uint64_t at : sample_points(fr.recovery.blocks, small ? 2 : 8, full)) seconds.push_back({Unit::Block, at});
    for (const Cut &c : seconds) {
      ReplayId id = first;
      id.second = c;
      CutResult r = run_cut(kind, clean, id, fr.recovery_first_erase);
      if (!r.second_struck && r.violation.empty()) continue;
      record(tally, id, r);
      ++tally.doubles;
    }
  }
}

// Cuts in the first boot of erased flash and again in the boot after it;
// the boot after that must leave what an uninterrupted first boot leaves.
CutResult run_boot_cut(const State &fresh, const ReplayId &id, std::optional<uint64_t> first_erase) {
  CutResult r;
  Rig rig(kFirstBoot, id.copies == 2);
  if (rig.first_boot() != EFI_SUCCESS) {
    r.violation = "the first boot failed";
    return r;
  }
  FlashDevice &f = rig.flash();
  f.fill_raw(0xFF);
  f.reset_counters();
  f.set_trace(true);
  f.clear_trace();
  f.arm_power_cut(id.first.at, cut_unit(id.first.unit), cut_seed(id, 0));
  rig.reboot(true);
  if (!f.power_cut_happened()) {
    r.violation = "the cut never struck: the boot did not replay as it ran";
    return r;
  }
  std::optional<uint64_t> fe = first_erase_in(f, 0);
  if (id.copies == 1 && fe && (id.first.unit == Unit::Block || id.first.at >= *fe)) r.limit = true;
  if (id.second) {
    f.power_on();
    f.reset_counters();
    f.arm_power_cut(id.second->at, cut_unit(id.second->unit), cut_seed(id, 1));
    rig.reboot(true);
    r.second_struck = f.power_cut_happened();
    if (id.copies == 1 && r.second_struck && first_erase &&
        (id.second->unit == Unit::Block || id.second->at >= *first_erase))
      r.limit = true;
  }
  f.reset_counters();
  f.clear_trace();
  EFI_STATUS st = rig.reboot();
  r.recovery = activity(f);
  r.recovery_first_erase = first_erase_in(f, 0);
  f.set_trace(false);
  const std::string where = "the first boot";
  if (st != EFI_SUCCESS) {
    r.violation = "the boot after the cut in " + where + " failed with status 0x" + nvtest::hex(st);
    return r;
  }
  State seen = rig.read_state();
  std::string d = state_diff(fresh, seen);
  if (!d.empty() && r.limit && within(seen, fresh, fresh, fresh)) {
    r.lost = true;
    d.clear();
  }
  if (!d.empty()) {
    r.violation = "after the cut in " + where + ": " + d;
    return r;
  }
  std::vector<std::string> problems = damage(rig.image_problems(), id.copies, false);
  if (!problems.empty()) {
    r.violation = "after the cut in " + where + " the image check reports: " + problems[0];
    return r;
  }
  // Once more: what the recovery boot served persists.
  if (rig.reboot() != EFI_SUCCESS) {
    r.violation = "after the cut in " + where + " the third boot failed";
    return r;
  }
  d = state_diff(seen, rig.read_state());
  if (!d.empty()) r.violation = "after the cut in " + where + ", at the third boot: " + d;
  return r;
}

void run_boot_suite(int copies, Tally &tally) {
  std::optional<ReplayId> replay = replay_request();
  if (!replay && std::getenv("NV_RELIABILITY_REPLAY")) GTEST_SKIP() << "replaying another case";
  if (replay && (replay->copies != copies || replay->kind != kFirstBoot.name)) GTEST_SKIP() << "replaying another case";
  Rig rig(kFirstBoot, copies == 2);
  ASSERT_EQ(rig.first_boot(), EFI_SUCCESS);
  rig.flash().fill_raw(0xFF);
  rig.flash().reset_counters();
  ASSERT_EQ(rig.reboot(), EFI_SUCCESS);
  const Activity boot = activity(rig.flash());
  const State fresh = rig.read_state();
  ASSERT_GT(boot.bytes, 0u);

  if (replay) {
    std::optional<uint64_t> rfe;
    if (replay->second) {
      ReplayId single = *replay;
      single.second.reset();
      rfe = run_boot_cut(fresh, single, std::nullopt).recovery_first_erase;
    }
    CutResult r = run_boot_cut(fresh, *replay, rfe);
    std::printf("[ reliability ] replay %s: %s\n", replay->text().c_str(),
                r.violation.empty() ? "holds" : r.violation.c_str());
    record(tally, *replay, r);
    ++(replay->second ? tally.doubles : tally.cuts);
    return;
  }
  const bool full = full_run(), small = sanitized_build();
  std::vector<Cut> firsts;
  for (uint64_t at : sample_points(boot.bytes, small ? 6 : 24, full)) firsts.push_back({Unit::Byte, at});
  for (uint64_t at : sample_points(boot.blocks, small ? 1 : 4, full)) firsts.push_back({Unit::Block, at});
  for (size_t i = 0; i < firsts.size(); ++i) {
    if (!shard_mine(i)) continue;
    const Cut &c1 = firsts[i];
    ReplayId first{0, copies, kFirstBoot.name, c1, std::nullopt};
    CutResult fr = run_boot_cut(fresh, first, std::nullopt);
    record(tally, first, fr);
    ++tally.cuts;
    if (!fr.violation.empty()) continue;
    std::vector<Cut> seconds;
    for (uint64_t at : sample_points(fr.recovery.bytes, small ? 6 : 40, every_second_cut()))
      seconds.push_back({Unit::Byte, at});
    for (uint64_t at : sample_points(fr.recovery.blocks, small ? 1 : 4, full)) seconds.push_back({Unit::Block, at});
    for (const Cut &c2 : seconds) {
      ReplayId id = first;
      id.second = c2;
      CutResult r = run_boot_cut(fresh, id, fr.recovery_first_erase);
      if (!r.second_struck && r.violation.empty()) continue;
      record(tally, id, r);
      ++tally.doubles;
    }
  }
}

TEST(PowerCutFirstBoot, TwoCopiesDouble) {
  Tally t;
  run_boot_suite(2, t);
  if (HasFatalFailure() || IsSkipped()) return;
  conclude(t);
}

TEST(PowerCutFirstBoot, OneCopyDouble) {
  Tally t;
  run_boot_suite(1, t);
  if (HasFatalFailure() || IsSkipped()) return;
  conclude(t);
}

// Each case: workload, copies, seed and what to cut.
struct Case {
  const char *name;
  const WorkloadKind *kind;
  int copies;
  uint64_t seed;
  Mode mode;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class PowerCut : public ::testing::TestWithParam<Case> {};

TEST_P(PowerCut, HoldsOldOrNewValues) {
  const Case &c = GetParam();
  Tally t;
  run_suite(*c.kind, c.copies, c.seed, c.mode, t);
  if (HasFatalFailure() || IsSkipped()) return;
  conclude(t);
}

const Case kCases[] = {
    {"TwoCopiesBytes", &kMixed, 2, 1701, {.bytes = true}},
    {"TwoCopiesBlocks", &kMixed, 2, 1701, {.blocks = true}},
    {"TwoCopiesDouble", &kMixed, 2, 1701, {.doubles = true}},
    {"OneCopyBytes", &kMixed, 1, 1702, {.bytes = true}},
    {"OneCopyBlocks", &kMixed, 1, 1702, {.blocks = true}},
    {"OneCopyDouble", &kMixed, 1, 1702, {.doubles = true}},
};

INSTANTIATE_TEST_SUITE_P(Workloads, PowerCut, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace rel
