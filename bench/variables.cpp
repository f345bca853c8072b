// Benchmarks of the variable services on the simulated platform: lookups with
// and without the name index, a whole enumeration, the flash cost of an
// update, and a full compaction. Device costs come from the simulated NOR
// device's counters and time model and are reported as counters.
//
//   build/default/bench/bench_variables [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "filled_flash.h"
#include "flash/flash.h"
#include "names.h"
#include "lookup/index.h"
#include "lookup/lookup.h"
#include "lookup/next_name.h"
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

// An NV store on two flash copies holding `count` variables of `data` bytes.
std::unique_ptr<nvtest::StoreFixture> filled_store(unsigned count, size_t data, uint64_t nv_size = 128 * 1024) {
  auto f = std::make_unique<nvtest::StoreFixture>(nvtest::StoreOptions{.nv_size = nv_size, .two_copies = true});
  std::vector<uint8_t> value(data);
  for (unsigned i = 0; i < count; ++i) {
    for (size_t k = 0; k < data; ++k) value[k] = uint8_t(i + k);
    std::u16string n = var_name(i);
    if (EFI_ERROR(variable_set_core(n.c_str(), &kGuid, kNvAttrs, value.size(), value.data()))) {
      std::fprintf(stderr, "store set-up failed at variable %u\n", i);
      std::abort();
    }
  }
  return f;
}

void BM_GetVariable(benchmark::State &state, bool hit) {
  const unsigned count = unsigned(state.range(0));
  const bool indexed = state.range(1) != 0;
  auto f = filled_store(count, 16);
  if (indexed) nvt::index_start();
  std::vector<std::u16string> names;
  for (unsigned i = 0; i < count; ++i) names.push_back(hit ? var_name(i) : var_name(i, "Absent"));
  uint8_t buf[64];
  size_t k = 0;
  for (auto _ : state) {
    UINTN size = sizeof(buf);
    EFI_STATUS st = GetVariable(names[k].c_str(), &kGuid, nullptr, &size, buf);
    benchmark::DoNotOptimize(st);
    if (++k == names.size()) k = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetLabel(indexed ? "index on" : "index off");
}

void BM_GetVariableHit(benchmark::State &state) { BM_GetVariable(state, true); }
void BM_GetVariableMiss(benchmark::State &state) { BM_GetVariable(state, false); }

void lookup_args(benchmark::internal::Benchmark *b) {
  for (int n : {50, 500, 1000, 3000})
    for (int indexed : {0, 1}) b->Args({n, indexed});
  b->ArgNames({"vars", "index"});
}
BENCHMARK(BM_GetVariableHit)->Apply(lookup_args);
BENCHMARK(BM_GetVariableMiss)->Apply(lookup_args);

// One whole enumeration per iteration.
void BM_GetNextVariableNameWholeStore(benchmark::State &state) {
  const unsigned count = unsigned(state.range(0));
  auto f = filled_store(count, 16);
  CHAR16 name[64];
  EFI_GUID guid;
  unsigned seen = 0;
  for (auto _ : state) {
    name[0] = 0;
    seen = 0;
    for (;;) {
      UINTN size = sizeof(name);
      if (GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) break;
      ++seen;
    }
  }
  if (seen != count) state.SkipWithError("the enumeration missed variables");
  state.SetItemsProcessed(int64_t(state.iterations()) * seen);
}
BENCHMARK(BM_GetNextVariableNameWholeStore)->Arg(50)->Arg(500)->Arg(1000)->ArgName("vars");

// Repeated updates of one variable among 200 others: bytes the flash is
// handed and simulated device time, per update, compactions included when
// the store fills up.
void BM_SetVariableUpdate(benchmark::State &state) {
  const size_t data = size_t(state.range(0));
  auto f = filled_store(200, 32, 64 * 1024);
  nvt::index_start();
  std::vector<uint8_t> value(data);
  f->dev().reset_counters();
  uint64_t n = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < data; ++k) value[k] = uint8_t(n + k);
    ++n;
    if (variable_set_core(u"UpdatedVariable", &kGuid, kNvAttrs, value.size(), value.data()) != EFI_SUCCESS) {
      state.SkipWithError("update failed");
      break;
    }
  }
  const auto &c = f->dev().counters();
  using C = benchmark::Counter;
  state.counters["bytes_programmed"] = C(double(c.bytes_programmed), C::kAvgIterations);
  state.counters["pages_programmed"] = C(double(c.pages_programmed), C::kAvgIterations);
  state.counters["blocks_erased"] = C(double(c.blocks_erased), C::kAvgIterations);
  state.counters["device_us"] = C(double(c.time_ns) / 1000.0, C::kAvgIterations);
}
BENCHMARK(BM_SetVariableUpdate)->Arg(16)->Arg(256)->Arg(1024)->ArgName("bytes");

// A full compaction of a 128 KB store: the compacted copy in a scratch slot,
// then the rewrite of the store to the spare flash copy.
void BM_CompactAndRewrite128K(benchmark::State &state) {
  auto f = filled_store(0, 0, 128 * 1024);
  // About 60 KB of live variables, plus superseded updates and deleted ones.
  std::vector<uint8_t> value(96);
  for (unsigned i = 0; i < 500; ++i) {
    std::u16string n = var_name(i);
    for (int round = 0; round < 2; ++round) {
      value.assign(value.size(), uint8_t(i + round));
      variable_set_core(n.c_str(), &kGuid, kNvAttrs, value.size(), value.data());
    }
    if (i % 5 == 0) variable_set_core(n.c_str(), &kGuid, 0, 0, nullptr);
  }
  nvt::index_start();
  StoreDescriptor *nv = f->nv();
  const double live = double(nv->free_ptr - nv->first_record);
  f->dev().reset_counters();
  for (auto _ : state) {
    StoreDescriptor copy{};
    if (store_compact(nv, nullptr, nullptr, &copy, nullptr) != EFI_SUCCESS) {
      state.SkipWithError("compaction failed");
      break;
    }
    EFI_STATUS st = store_rewrite(nv, &copy);
    scratch_put(copy.base);
    if (EFI_ERROR(st)) {
      state.SkipWithError("rewrite failed");
      break;
    }
  }
  const auto &c = f->dev().counters();
  using C = benchmark::Counter;
  state.counters["record_bytes_before"] = live;
  state.counters["record_bytes_after"] = double(nv->free_ptr - nv->first_record);
  state.counters["bytes_programmed"] = C(double(c.bytes_programmed), C::kAvgIterations);
  state.counters["blocks_erased"] = C(double(c.blocks_erased), C::kAvgIterations);
  state.counters["device_ms"] = C(double(c.time_ns) / 1e6, C::kAvgIterations);
}
BENCHMARK(BM_CompactAndRewrite128K)->Unit(benchmark::kMillisecond);

// One driver entry (both drivers' image entries, the store set-up and the
// name index) over an NV store of N variables, after a reset.
void BM_DriverEntry(benchmark::State &state) {
  auto flash = bench::filled_flash(unsigned(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto p = std::make_unique<nvhost::Platform>(bench::boot_options(), flash);
    state.ResumeTiming();
    if (EFI_ERROR(p->boot())) {
      state.SkipWithError("boot failed");
      break;
    }
    state.PauseTiming();
    p.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DriverEntry)->Arg(100)->Arg(1000)->Arg(5000)->ArgName("vars")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
