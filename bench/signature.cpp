// The host signature services against in-process OpenSSL on one Secure Boot
// verification of the same payload (bench/verification.h).
//
//   build/default/bench/bench_signature
#include <benchmark/benchmark.h>

#include "verification.h"

namespace {

bench::Verification &verification() {
  static bench::Verification v;
  return v;
}

void BM_VerifyThroughSignatureServices(benchmark::State &state) {
  bench::Verification &v = verification();
  for (auto _ : state)
    if (!v.through_services()) state.SkipWithError("verification failed");
}
BENCHMARK(BM_VerifyThroughSignatureServices)->Unit(benchmark::kMicrosecond);

void BM_VerifyInProcessOpenSsl(benchmark::State &state) {
  bench::Verification &v = verification();
  for (auto _ : state)
    if (!v.in_process()) state.SkipWithError("verification failed");
}
BENCHMARK(BM_VerifyInProcessOpenSsl)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
