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
  nvhost::PlatformOptions opt;
  opt.nv_size = 256 * 1024;
  auto p = std::make_unique<nvhost::Platform>(opt);
  if (EFI_ERROR(p->boot())) die("boot failed");
  NV_VARIABLE_SERVICES *sv = p->smm_variable();
  if (!sv) die("no SMM variable protocol");
  std::vector<uint8_t> value(16);
  for (unsigned i = 0; i < n; ++i) {
    for (size_t k = 0; k < value.size(); ++k) value[k] = uint8_t(i + k);
    std::u16string name = var_name(i);
    if (sv->SetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(name.c_str())),
                        const_cast<EFI_GUID *>(&kGuid), kNvAttrs, value.size(), value.data()) != EFI_SUCCESS)
      die("boot set-up failed");
  }
  auto q = std::make_unique<nvhost::Platform>(opt, p->flash_ptr());
  p.reset();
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

// GetVariable of every one of 1000 variables, once, with or without the index.
void scenario_get(bool indexed) {
  constexpr unsigned n = 1000;
  nvtest::StoreFixture f(nvtest::StoreOptions{.nv_size = 128 * 1024, .two_copies = true});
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

int run_scenario(const std::string &which, unsigned n) {
  if (which == "boot") scenario_boot(n);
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
  double ratio;  // value / bound
  double limit = 1.0;  // a floor is met within a few percent
};

std::string fmt(const char *f, double v) {
  char b[64];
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
  rows.push_back({"bytes programmed per update (32 B value, compactions included)",
                  fmt("%.1f B", ff.bytes_per_update) + fmt(" (%.2fx payload)", ff.bytes_per_update / payload),
                  fmt("<= %.1f B (1.71x); floor ", bytes_target) + fmt("%.1f B", ff.floor_bytes),
                  ff.bytes_per_update / bytes_target});
  rows.push_back({"program calls per update", fmt("%.2f", ff.program_calls_per_update), "floor 3",
                  ff.program_calls_per_update / 3, 1.05});
  rows.push_back({"erases per 1000 updates", fmt("%.2f", ff.erases_per_1000),
                  fmt("floor %.2f", ff.floor_erases_per_1000), ff.erases_per_1000 / ff.floor_erases_per_1000, 1.05});
  rows.push_back({"device time of an ordinary update", fmt("%.3f ms", ff.ordinary_update_us / 1000), "<= 0.35 ms",
                  ff.ordinary_update_us / 350});
  rows.push_back({fmt("worst device time of one SetVariable call (%.0f compactions)", ff.compactions),
                  fmt("%.1f ms", ff.worst_call_ms), "<= 50 ms", ff.worst_call_ms / 50});

  const double c250 = instructions(argv[0], "compact", 250);
  const double c1000 = instructions(argv[0], "compact", 1000);
  rows.push_back({"compaction instructions per live variable, 1000 vs 250 variables",
                  fmt("%.0f", c1000 / 1000) + " vs " + fmt("%.0f", c250 / 250), "linear: ratio <= 1.2",
                  (c1000 / 1000) / (c250 / 250) / 1.2});
  const double b500 = instructions(argv[0], "boot", 500);
  const double b1000 = instructions(argv[0], "boot", 1000);
  rows.push_back({"boot instructions, 1000 vs 500 variables", fmt("%.2fx", b1000 / b500) +
                  fmt(" (%.2fM", b1000 / 1e6) + fmt(" vs %.2fM)", b500 / 1e6), "<= 2.2x", b1000 / b500 / 2.2});
  const double g_scan = instructions(argv[0], "get", 0);
  const double g_index = instructions(argv[0], "get", 1);
  rows.push_back({"GetVariable instructions, index vs scan, 1000 variables",
                  fmt("%.4fx", g_index / g_scan) + fmt(" (%.0f", g_index / 1000) + fmt(" vs %.0f per call)", g_scan / 1000),
                  "<= 0.05x", g_index / g_scan / 0.05});

  std::printf("| figure | value | floor / target | ratio |\n|---|---|---|---:|\n");
  bool met = true;
  for (const Row &r : rows) {
    std::printf("| %s | %s | %s | %.2f |\n", r.figure.c_str(), r.value.c_str(), r.bound.c_str(), r.ratio);
    if (r.ratio > r.limit) met = false;
  }
  std::printf("\n%s\n", met ? "every target met" : "TARGETS MISSED");
  return met ? 0 : 1;
}
