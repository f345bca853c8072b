// Power loss anywhere in a workload of writes, updates, appends and deletes on
// a small NV store, compactions included. A clean run records every flash
// call; then, for each cut point, the workload runs again on the same starting
// flash until the power fails there, the store is loaded from flash as a
// restart does, and every variable must hold what the writes that completed
// gave it (the interrupted write: its old or its new value).
//
// With one flash copy, a compaction marks the only copy for rewrite (one state
// byte) and erases it before it appends the variables again: a cut between
// that mark and the end of the interrupted write may lose variables that were
// not appended yet. Inside that window a variable may be absent, but one that
// is present holds a value the rule above allows; the store still loads and
// takes the next write.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include "support/store_fixture.h"
#include "update/upkeep_util.h"

using namespace upkeep_test;
using nvhost::FlashDevice;
using nvtest::StoreFixture;

namespace {

const EFI_GUID kVendor = nvt::kVendor;
const EFI_GUID kVendor2 = nvt::kVendor2;
constexpr uint64_t kStoreSize = 16 * 1024;
constexpr uint32_t kAttrs = 0x07;
constexpr uint64_t kWorkloadSeed = 0x57A7E5EEDull;
constexpr int kInteriorCuts = 4;

struct Op {
  int var;
  uint32_t attrs;  // 0x07 write, 0x47 append, 0 delete
  Bytes data;
};

struct VarName {
  std::u16string name;
  EFI_GUID guid;
};

using Model = std::vector<std::optional<Bytes>>;  // per variable, nullopt = absent

std::vector<VarName> names() {
  std::vector<VarName> v;
  for (int i = 0; i < 10; i++) {
    std::u16string n = u"Var";
    n += char16_t(u'0' + i);
    v.push_back({n, i % 3 == 2 ? kVendor2 : kVendor});
  }
  return v;
}

void apply_op(Model &m, const Op &op) {
  std::optional<Bytes> &v = m[size_t(op.var)];
  if (op.attrs == 0) {
    v.reset();
  } else if (op.attrs & EFI_VARIABLE_APPEND_WRITE) {
    Bytes b = v.value_or(Bytes{});
    b.insert(b.end(), op.data.begin(), op.data.end());
    v = b;
  } else {
    v = op.data;
  }
}

uint64_t live_bytes(const Model &m) {
  uint64_t n = 0;
  for (const auto &v : m) n += v ? v->size() + 16 : 0;
  return n;
}

// A seeded sequence whose live data stays well inside the store, so that
// every write succeeds, while the records it appends fill the store several
// times over.
std::vector<Op> make_workload(uint64_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  const size_t vars = names().size();
  Model m(vars);
  std::vector<Op> ops;
  while (ops.size() < count) {
    Op op{int(rng() % vars), kAttrs, {}};
    uint64_t pick = rng() % 100;
    const bool exists = m[size_t(op.var)].has_value();
    if (pick < 15 && exists) {
      op.attrs = 0;
    } else if (pick < 35 && exists && m[size_t(op.var)]->size() < 1200) {
      op.attrs = kAttrs | EFI_VARIABLE_APPEND_WRITE;
      op.data = pattern(20 + rng() % 180, uint8_t(ops.size()));
    } else {
      op.data = pattern(60 + rng() % 700, uint8_t(ops.size()));
    }
    Model next = m;
    apply_op(next, op);
    if (live_bytes(next) > kStoreSize / 2) continue;
    m = next;
    ops.push_back(op);
  }
  return ops;
}

EFI_STATUS run_op(const std::vector<VarName> &vn, const Op &op) {
  const VarName &v = vn[size_t(op.var)];
  return variable_set_core(v.name.c_str(), &v.guid, op.attrs, op.data.size(),
                           op.data.empty() ? nullptr : op.data.data());
}

// One flash call of the clean run, in power-cut units (programmed bytes and
// erased blocks, in order).
struct Call {
  FlashDevice::Op op;
  uint64_t first_unit;
  uint64_t units;
  size_t workload_op;
  bool after_erase_in_op;  // inside the single-copy rewrite window of its workload op
};

std::vector<Call> record_calls(StoreFixture &f, const std::vector<VarName> &vn, const std::vector<Op> &ops) {
  std::vector<Call> calls;
  uint64_t unit = 0;
  FlashDevice &dev = f.dev();
  for (size_t i = 0; i < ops.size(); i++) {
    dev.clear_trace();
    dev.set_trace(true);
    EFI_STATUS st = run_op(vn, ops[i]);
    dev.set_trace(false);
    EXPECT_EQ(st, EFI_SUCCESS) << "workload op " << i << " failed in the clean run";
    bool erased = false;
    for (const nvhost::FlashCall &c : dev.trace()) {
      auto op = FlashDevice::Op(c.op);
      if (EFI_ERROR(c.status) || c.count == 0) continue;
      uint64_t units = 0;
      if (op == FlashDevice::Op::Write) units = c.count;
      if (op == FlashDevice::Op::Erase) {
        uint64_t first = (c.addr - dev.base()) / FlashDevice::kBlockSize;
        uint64_t last = (c.addr - dev.base() + c.count - 1) / FlashDevice::kBlockSize;
        units = last - first + 1;
        erased = true;
      }
      if (units == 0) continue;
      // The one-byte write just before the erase marks the only copy for
      // rewrite: the rewrite window opens there.
      if (op == FlashDevice::Op::Erase && !calls.empty() && calls.back().workload_op == i &&
          calls.back().op == FlashDevice::Op::Write && calls.back().units == 1)
        calls.back().after_erase_in_op = true;
      calls.push_back({op, unit, units, i, erased});
      unit += units;
    }
  }
  return calls;
}

struct Cut {
  uint64_t unit;  // units completed before the cut one
  size_t call;
};

// Cutting every programmed byte would take some 130000 cases; the sample cuts
// every erase at every block and every program call at its first and last
// byte and at up to four seeded bytes between them.
std::vector<Cut> choose_cuts(const std::vector<Call> &calls, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Cut> cuts;
  for (size_t i = 0; i < calls.size(); i++) {
    const Call &c = calls[i];
    if (c.op == FlashDevice::Op::Erase) {
      for (uint64_t b = 0; b < c.units; b++) cuts.push_back({c.first_unit + b, i});
      continue;
    }
    std::set<uint64_t> at = {0, c.units - 1};
    for (int k = 0; k < kInteriorCuts && c.units > 2; k++) at.insert(1 + rng() % (c.units - 2));
    for (uint64_t a : at) cuts.push_back({c.first_unit + a, i});
  }
  return cuts;
}

std::optional<Bytes> read_var(const VarName &v) {
  UINTN size = 0;
  EFI_STATUS st = variable_get_core(v.name.c_str(), &v.guid, nullptr, &size, nullptr);
  if (st == EFI_NOT_FOUND) return std::nullopt;
  Bytes data(size);
  if (st == EFI_BUFFER_TOO_SMALL) st = variable_get_core(v.name.c_str(), &v.guid, nullptr, &size, data.data());
  if (st != EFI_SUCCESS) return Bytes{0xBA, 0xD0};
  return data;
}

std::string show(const std::optional<Bytes> &v) {
  if (!v) return "absent";
  std::string s = std::to_string(v->size()) + " bytes";
  if (!v->empty()) s += " starting " + std::to_string(int((*v)[0]));
  return s;
}

// "" when the recovered store is what the workload allows, else what is wrong.
std::string check_recovered(StoreFixture &f, const std::vector<VarName> &vn, const Model &before,
                            const Model &after, int interrupted, bool may_lose) {
  for (size_t i = 0; i < vn.size(); i++) {
    std::optional<Bytes> got = read_var(vn[i]);
    bool ok = got == before[i] || (int(i) == interrupted && got == after[i]) || (may_lose && !got);
    if (!ok)
      return narrow(vn[i].name) + " holds " + show(got) + ", expected " + show(before[i]) +
             (int(i) == interrupted ? " or " + show(after[i]) : "") + (may_lose ? " or absent" : "");
  }
  std::set<std::u16string> known;
  for (const VarName &v : vn) known.insert(v.name);
  for (const auto &[name, data] : contents(f.nv()))
    if (!known.count(name)) return "unexpected variable " + narrow(name);
  return "";
}

void sweep(bool two_copies) {
  SCOPED_TRACE(two_copies ? "two flash copies" : "one flash copy");
  const std::vector<VarName> vn = names();
  const std::vector<Op> ops = make_workload(kWorkloadSeed, 150);
  StoreFixture f({.nv_size = kStoreSize, .two_copies = two_copies});
  FlashDevice &dev = f.dev();
  const std::vector<uint8_t> start = dev.peek(dev.base(), dev.size());

  const std::vector<Call> calls = record_calls(f, vn, ops);
  if (testing::Test::HasFailure()) return;
  size_t compactions = 0;
  for (const Call &c : calls) compactions += c.op == FlashDevice::Op::Erase;
  ASSERT_GE(compactions, 3u) << "the workload must compact the store at least three times";

  const uint64_t cut_seed_base = kWorkloadSeed ^ (two_copies ? 0x2C : 0x1C);
  const std::vector<Cut> cuts = choose_cuts(calls, cut_seed_base);
  for (const Cut &cut : cuts) {
    const Call &call = calls[cut.call];
    const uint64_t seed = cut_seed_base + cut.unit;
    const std::string replay = std::string(two_copies ? "two copies" : "one copy") + ", workload seed " +
                               nvtest::hex(kWorkloadSeed) + ", cut after " + std::to_string(cut.unit) +
                               " units (flash call " + std::to_string(cut.call) + ", workload op " +
                               std::to_string(call.workload_op) + "), cut seed " + nvtest::hex(seed);
    dev.poke(dev.base(), start.data(), start.size());
    ASSERT_EQ(f.reboot(), EFI_SUCCESS) << replay;
    dev.arm_power_cut(cut.unit, FlashDevice::CutUnit::Any, seed);

    Model before(vn.size());
    size_t i = 0;
    for (; i < ops.size(); i++) {
      run_op(vn, ops[i]);
      if (dev.power_cut_happened()) break;
      apply_op(before, ops[i]);
    }
    ASSERT_TRUE(dev.power_cut_happened()) << replay;
    ASSERT_EQ(i, call.workload_op) << replay;
    Model after = before;
    apply_op(after, ops[i]);
    const std::string where = replay + ", flash address " + nvtest::hex(dev.cut_address());

    ASSERT_FALSE(EFI_ERROR(f.reboot())) << where;  // power on, load, init, finish scan
    const bool may_lose = !two_copies && call.after_erase_in_op;
    ASSERT_EQ(check_recovered(f, vn, before, after, ops[i].var, may_lose), "") << where;

    const Bytes probe = {0xA5, uint8_t(cut.unit), uint8_t(cut.unit >> 8)};
    ASSERT_EQ(variable_set_core(u"AfterCut", &kVendor, kAttrs, probe.size(), probe.data()), EFI_SUCCESS) << where;
    ASSERT_EQ(read_var({u"AfterCut", kVendor}), probe) << where;
  }
  dev.disarm_power_cut();
}

TEST(StorePowerLoss, WorkloadOnTwoCopies) { sweep(true); }

TEST(StorePowerLoss, WorkloadOnOneCopy) { sweep(false); }

}  // namespace
