// The performance report: every figure the driver is held to, measured in one
// run, printed as one table (figure, value, floor or target, ratio).
//
//   build/default/bench/report
//
// Flash figures come from the simulated NOR device's counters and datasheet
// time model. Host-side figures are instruction counts: the report runs
// itself under callgrind once per measured scenario (valgrind must be on the
// PATH), with collection switched on only around the measured code, so the
// figures do not move with the machine's load.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "filled_flash.h"
#include "goals.h"
#include "flash/flash.h"
#include "names.h"
#include "host/platform.h"
#include "lookup/index.h"
#include "lookup/lookup.h"
#include "nv_state.h"
#include "support/image_builder.h"
#include "support/index_pool.h"
#include "support/store_fixture.h"
#include "update/reclaim.h"
#include "update/setvar.h"
#include "verification.h"

namespace {

using bench::kGuid;
using bench::kNvAttrs;
using bench::var_name;

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "report: %s\n", what);
  std::exit(2);
}

void set_or_die(const std::u16string &n, const std::vector<uint8_t> &v) {
  if (variable_set_core(n.c_str(), &kGuid, kNvAttrs, v.size(), v.data()) != EFI_SUCCESS) die("a SetVariable failed");
}

// --- flash workload -------------------------------------------------------------

struct FlashFigures {
  double bytes_per_update = 0, program_calls_per_update = 0, erases_per_1000 = 0;
  double ordinary_update_us = 0, worst_call_ms = 0;
  double floor_bytes = 0, floor_erases_per_1000 = 0;
  unsigned compactions = 0;
};

// 100 variables of 32 bytes on 2 x 128 KB copies, then 20,000 updates of a
// randomly chosen one, each with a new value.
FlashFigures flash_workload() {
  constexpr unsigned kVars = 100, kUpdates = 20000;
  constexpr size_t kData = 32;
  nvtest::StoreFixture f(nvtest::StoreOptions{.nv_size = 128 * 1024, .two_copies = true});
  std::vector<uint8_t> value(kData);
  for (unsigned i = 0; i < kVars; ++i) {
    for (size_t k = 0; k < kData; ++k) value[k] = uint8_t(i + k);
    set_or_die(var_name(i), value);
  }
  nvt::index_start();
  StoreDescriptor *nv = f.nv();
  nvhost::FlashDevice &dev = f.dev();
  dev.reset_counters();
  std::mt19937 rng(18);
  uint64_t ordinary_ns = 0, ordinary_n = 0, prev_erased = 0;
  FlashFigures out;
  uint64_t last_free = UINT64(nv->free_ptr - nv->base);
  for (unsigned u = 0; u < kUpdates; ++u) {
    for (auto &b : value) b = uint8_t(rng());
    dev.span_begin();
    set_or_die(var_name(rng() % kVars), value);
    uint64_t t = dev.span_end();
    uint64_t now_free = UINT64(nv->free_ptr - nv->base);
    bool compacted = now_free < last_free;
    last_free = now_free;
    if (compacted) ++out.compactions;
    if (!compacted && dev.counters().blocks_erased == prev_erased) {
      ordinary_ns += t;
      ++ordinary_n;
    }
    prev_erased = dev.counters().blocks_erased;
  }
  const nvhost::FlashCounters &c = dev.counters();
  out.bytes_per_update = double(c.bytes_programmed) / kUpdates;
  out.program_calls_per_update = double(c.program_calls) / kUpdates;
  out.erases_per_1000 = double(c.blocks_erased) * 1000.0 / kUpdates;
  out.ordinary_update_us = ordinary_n ? double(ordinary_ns) / double(ordinary_n) / 1000.0 : 0;
  out.worst_call_ms = double(c.worst_span_ns) / 1e6;

  // Floors of the format: an update is a 49-byte record (header, value, the
  // 7-byte checksummed extended header with its back link) plus a 3-byte link;
  // a compaction programs the live records, the region header and two state
  // bytes, and erases one copy. The room an update cycle has is the record
  // area less the live records and the GUID table's reserve.
  StoreDescriptor copy{};
  if (store_compact(nv, nullptr, nullptr, &copy, nullptr) != EFI_SUCCESS) die("compaction failed");
  const double live = double(copy.free_ptr - copy.first_record);
  scratch_put(copy.base);
  const double update = 10 + kData + NVAR_EXT_UPDATE_SIZE + 3;
  const double room = double(nv->size - nv->header_size) - live - 16.0 * (nv->guid_count + 1) - 10;
  const double per_cycle = room / (10 + kData + NVAR_EXT_UPDATE_SIZE);  // updates between compactions
  const double blocks = double(nv->size) / 4096;
  out.floor_bytes = update + double(out.compactions) * (live + nv->header_size + 2) / kUpdates;
  out.floor_erases_per_1000 = blocks / per_cycle * 1000.0;
  return out;
}

// --- measured scenarios (run under callgrind) -----------------------------------

#define MEASURE(code)                  \
  do {                                 \
    CALLGRIND_START_INSTRUMENTATION;   \
    CALLGRIND_TOGGLE_COLLECT;          \
    code;                              \
    CALLGRIND_TOGGLE_COLLECT;          \
    CALLGRIND_STOP_INSTRUMENTATION;    \
  } while (0)

// Driver entry over an NV store of `n` variables of 16 bytes.
void scenario_boot(unsigned n) {
  auto q = std::make_unique<nvhost::Platform>(bench::boot_options(), bench::filled_flash(n));
  EFI_STATUS st = EFI_SUCCESS;
  MEASURE(st = q->boot());
  if (EFI_ERROR(st)) die("boot failed");
}

// One compaction of an NV store holding `n` live variables (each updated
// once, so the copy leaves as much behind as it keeps).
void scenario_compact(unsigned n) {
  nvtest::StoreFixture f(nvtest::StoreOptions{.nv_size = 256 * 1024, .two_copies = true});
  std::vector<uint8_t> value(16);
  for (unsigned i = 0; i < n; ++i)
    for (int round = 0; round < 2; ++round) {
      for (size_t k = 0; k < value.size(); ++k) value[k] = uint8_t(i + k + round);
      set_or_die(var_name(i), value);
    }
  StoreDescriptor copy{};
  EFI_STATUS st = EFI_SUCCESS;
  MEASURE(st = store_compact(f.nv(), nullptr, nullptr, &copy, nullptr));
  if (st != EFI_SUCCESS) die("compaction failed");
  scratch_put(copy.base);
}

// GetVariable of every one of 3000 variables, once, with or without the index.
constexpr unsigned kGetVariables = 3000;
void scenario_get(bool indexed) {
  constexpr unsigned n = kGetVariables;
  // 3000 head records of 16-byte values take 165 KB: a 256 KB store holds them
  // all (in 128 KB a write would drop others to make room).
  nvtest::StoreFixture f(nvtest::StoreOptions{.nv_size = 256 * 1024, .two_copies = true});
  std::vector<uint8_t> value(16);
  for (unsigned i = 0; i < n; ++i) set_or_die(var_name(i), value);
  if (indexed) nvt::index_start();
  std::vector<std::u16string> names;
  for (unsigned i = 0; i < n; ++i) names.push_back(var_name(i));
  uint8_t buf[64];
  bool ok = true;
  MEASURE(for (const auto &name : names) {
    UINTN size = sizeof(buf);
    ok &= GetVariable(name.c_str(), &kGuid, nullptr, &size, buf) == EFI_SUCCESS;
  });
  if (!ok) die("a GetVariable failed");
}

// `n` verifications of one payload, through the signature services (kind 0)
// or in process with OpenSSL (kind 1), after one unmeasured verification
// that lets OpenSSL set itself up.
void scenario_verify(unsigned kind, unsigned n) {
  bench::Verification v;
  auto once = [&v, kind] { return kind == 0 ? v.through_services() : v.in_process(); };
  bool ok = once();
  MEASURE(for (unsigned i = 0; i < n; ++i) ok &= once());
  if (!ok) die("a verification failed");
}

int run_scenario(const std::string &which, unsigned n) {
  if (which == "boot") scenario_boot(n);
  else if (which == "verify-services") scenario_verify(0, n);
  else if (which == "verify-openssl") scenario_verify(1, n);
  else if (which == "compact") scenario_compact(n);
  else if (which == "get") scenario_get(n != 0);
  else die("unknown scenario");
  return 0;
}

// Instructions of one scenario, from a callgrind run of this program.
double instructions(const char *self, const std::string &which, unsigned n) {
  char out[] = "/tmp/nvreport.XXXXXX";
  int fd = mkstemp(out);
  if (fd < 0) die("no temporary file");
  close(fd);
  std::string cmd = "valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no --callgrind-out-file=" +
                    std::string(out) + " " + self + " --scenario " + which + " " + std::to_string(n) +
                    " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) die(("callgrind run failed: " + cmd).c_str());
  std::ifstream in(out);
  std::string line;
  double total = -1;
  while (std::getline(in, line))
    if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
  std::remove(out);
  if (total < 0) die("no instruction count in the callgrind output");
  return total;
}

struct Row {
  std::string figure, value, bound;
  double ratio;  // value / bound; negative: a figure without a goal, shown as measured
  double limit = 1.0;  // a floor is met within a few percent
};

std::string fmt(const char *f, double v) {
  char b[256];
  std::snprintf(b, sizeof(b), f, v);
  return b;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "--scenario") return run_scenario(argv[2], unsigned(std::atoi(argv[3])));

  std::vector<Row> rows;
  const FlashFigures ff = flash_workload();
  constexpr double payload = 32;
  const double bytes_target = 1.71 * payload;
  rows.push_back({"bytes programmed per update (100 variables of 32 B, 4 % live, through the SetVariable core; compactions included)",
                  fmt("%.1f B", ff.bytes_per_update) + fmt(" (%.2fx payload)", ff.bytes_per_update / payload),
                  fmt("<= %.1f B (1.71x); floor ", bytes_target) + fmt("%.1f B", ff.floor_bytes),
                  ff.bytes_per_update / bytes_target});
  rows.push_back({"program calls per update", fmt("%.2f", ff.program_calls_per_update), "floor 3",
                  ff.program_calls_per_update / 3, 1.05});
  rows.push_back({"erases per 1000 updates", fmt("%.2f", ff.erases_per_1000),
                  fmt("floor %.2f", ff.floor_erases_per_1000), ff.erases_per_1000 / ff.floor_erases_per_1000, 1.05});
  rows.push_back({"device time of an ordinary update", fmt("%.3f ms", ff.ordinary_update_us / 1000), "<= 0.35 ms",
                  ff.ordinary_update_us / 350});
  rows.push_back({fmt("worst device time of one SetVariable call, the 100 variables above (%.0f compactions)",
                      ff.compactions),
                  fmt("%.1f ms", ff.worst_call_ms), "<= 50 ms", ff.worst_call_ms / 50});

  const double c250 = instructions(argv[0], "compact", 250);
  const double c1000 = instructions(argv[0], "compact", 1000);
  rows.push_back({"compaction instructions per live variable, 1000 vs 250 variables",
                  fmt("%.0f", c1000 / 1000) + " vs " + fmt("%.0f", c250 / 250), "linear: ratio <= 1.2",
                  (c1000 / 1000) / (c250 / 250) / 1.2});
  // Boot is linear when each added variable costs the same wherever it is
  // added: the dearest stretch of variables against the cheapest.
  const unsigned boot_points[] = {100, 1000, 2000, 3000, 5000};
  std::vector<double> boot;
  for (unsigned n : boot_points) boot.push_back(instructions(argv[0], "boot", n));
  double dearest = 0, cheapest = 1e300;
  std::string per_stretch;
  for (size_t i = 1; i < boot.size(); ++i) {
    const double per = (boot[i] - boot[i - 1]) / double(boot_points[i] - boot_points[i - 1]);
    dearest = std::max(dearest, per);
    cheapest = std::min(cheapest, per);
    per_stretch += (i > 1 ? " / " : "") + fmt("%.0f", per);
  }
  rows.push_back({"boot instructions per added variable, 100-1000 / -2000 / -3000 / -5000 variables",
                  per_stretch + fmt(" (%.2fM at 100,", boot.front() / 1e6) + fmt(" %.2fM at 5000)", boot.back() / 1e6),
                  "no step: dearest <= 1.2x cheapest", dearest / cheapest / 1.2});
  const double g_scan = instructions(argv[0], "get", 0);
  const double g_index = instructions(argv[0], "get", 1);
  rows.push_back({fmt("GetVariable instructions, index vs scan, %.0f variables", kGetVariables),
                  fmt("%.4fx", g_index / g_scan) + fmt(" (%.0f", g_index / kGetVariables) +
                      fmt(" vs %.0f per call)", g_scan / kGetVariables),
                  "<= 0.05x", g_index / g_scan / 0.05});

  // The longest single SetVariable at the fill levels of a user's store.
  struct Fill {
    const char *what;
    double fraction;
    size_t data;
  };
  for (const Fill &w : {Fill{"50 % live, 32-byte values", 0.50, 32}, Fill{"90 % live, 32-byte values", 0.90, 32},
                        Fill{"50 % live, 256-byte values", 0.50, 256}}) {
    const bench::FillRun r = bench::fill_workload(w.fraction, w.data);
    rows.push_back({std::string("longest SetVariable, ") + w.what + fmt(" (%.0f updates,", r.updates) +
                        fmt(" %.0f compactions)", r.compactions),
                    fmt("%.1f ms", r.longest_ms), fmt("<= 50 ms; floor %.3f ms (its own record)", r.update_floor_ms),
                    r.longest_ms / 50});
  }
  {
    const bench::FillRun r = bench::fill_workload(0.99, 32, true, 10);
    rows.push_back({fmt("longest SetVariable, %.1f %% live, 32-byte values", 100 * r.live_fraction) +
                        fmt(" (%.0f compactions)", r.compactions),
                    fmt("%.1f ms", r.longest_ms),
                    fmt("<= 2x the average the compactions force per write, %.1f ms", r.forced_average_ms),
                    r.longest_ms / (2 * r.forced_average_ms)});
  }
  {
    // Every update of the value takes 15 sectors of erased flash, and in this
    // workload no other call is there to erase them: its own record alone
    // costs their erase besides its programming, so the bound counts both.
    const bench::OwnRecordRun r = bench::large_value_workload(60000);
    rows.push_back({fmt("longest update of a 60,000-byte value (%.0f updates)", r.calls), fmt("%.1f ms", r.longest_ms),
                    fmt("<= its own record %.1f ms", r.own_ms) + fmt(" + the erase of its sectors %.1f ms", r.erase_ms) +
                        " + 50 ms",
                    r.longest_ms / (r.own_ms + r.erase_ms + 50)});
  }
  {
    // The same value updated among ordinary writes: they give the erasing
    // and the copying a call of their own, so the update itself can stay
    // within its own record and one step.
    const bench::OwnRecordRun r = bench::large_value_workload(60000, 6, 40);
    rows.push_back({fmt("longest update of a 60,000-byte value among ordinary writes (%.0f updates, 40 "
                        "32-byte writes between two)",
                        r.calls),
                    fmt("%.1f ms", r.longest_ms), fmt("<= its own record %.1f ms + 50 ms", r.own_ms),
                    r.longest_ms / (r.own_ms + 50)});
  }
  {
    const bench::OwnRecordRun r = bench::pk_enrolment_workload();
    rows.push_back({"PK enrolment through the communication buffer on a full store (nested writes)",
                    fmt("%.1f ms", r.longest_ms), fmt("<= 50 ms + its own records %.3f ms", r.own_ms),
                    r.longest_ms / (50 + r.own_ms)});
  }
  {
    const bench::FillRun r = bench::fill_workload(0.90, 32, false);
    rows.push_back({fmt("longest SetVariable, one copy, 90 %% live, 32-byte values (%.0f compactions)", r.compactions),
                    fmt("%.1f ms", r.longest_ms),
                    fmt("no goal: one copy compacts in one call, sector by sector, at the least %.1f ms", r.one_call_floor_ms), -1});
  }

  constexpr unsigned kVerifications = 20;
  const double v_services = instructions(argv[0], "verify-services", kVerifications) / kVerifications;
  const double v_openssl = instructions(argv[0], "verify-openssl", kVerifications) / kVerifications;
  rows.push_back({"instructions of a db write's verification, signature services vs in-process OpenSSL",
                  fmt("%.2fx", v_services / v_openssl) + fmt(" (%.2fM", v_services / 1e6) +
                      fmt(" vs %.2fM)", v_openssl / 1e6),
                  "<= 1.3x", v_services / v_openssl / 1.3});

  std::printf("| figure | value | floor / target | ratio |\n|---|---|---|---:|\n");
  bool met = true;
  for (const Row &r : rows) {
    if (r.ratio < 0) {
      std::printf("| %s | %s | %s | - |\n", r.figure.c_str(), r.value.c_str(), r.bound.c_str());
      continue;
    }
    std::printf("| %s | %s | %s | %.2f%s |\n", r.figure.c_str(), r.value.c_str(), r.bound.c_str(), r.ratio,
                r.ratio > r.limit ? " not met" : "");
    if (r.ratio > r.limit) met = false;
  }
  std::printf("\n%s\n", met ? "every target met" : "TARGETS MISSED");
  return met ? 0 : 1;
}
