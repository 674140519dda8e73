// The cost of the shared metrics on the check path: one hooked call checked as the PHP host checks
// it, without metrics (the check alone) and with them (a monotonic clock reading before and after
// the check, the check-time count, and the match count when a rule matched), in both database
// generations. The pairs run in the same program run, so their ratio is the metrics' cost.
#include <benchmark/benchmark.h>

#include <time.h>

#include <string>

#include "bench/alloc_count.h"
#include "bench/bench_env.h"

namespace {

using vrex::bench::Install;

constexpr int kCountedChecks = 200;

std::uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

void metrics_check(benchmark::State &state, bool gen2, bool match, bool metrics) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  std::string error;
  if (!vrex::bench::use_database(rules, gen2 ? Install::gen2 : Install::gen1, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto &call = vrex::bench::sample_set(rules).call;
  const pd_function *f = gen2 ? vrex::bench::checked_pd_function(call.function) : nullptr;
  vrex::bench::set_call_params(match ? call.params_match : call.params_nomatch);
  // The area is only counted into here; its folder is never written (no tick).
  if (metrics && vrex_metrics_open("/nonexistent", 3600) != 0) {
    state.SkipWithError("vrex_metrics_open failed");
    return;
  }
  std::string flow = call.flow;
  check_result r;
  auto check = [&] {
    const std::uint64_t start = metrics ? now_ns() : 0;
    if (gen2)
      vrex::bench::check_gen2(call, f, flow, &r);
    else
      vrex::bench::check_gen1(call, flow, &r);
    if (metrics) {
      vrex_metrics_count_check(now_ns() - start);
      if (r.result == 1) vrex_metrics_count_match(static_cast<int>(r.chain_id), 1);
    }
    benchmark::DoNotOptimize(r);
  };
  check();
  const unsigned long long allocs = bench_alloc_calls();
  for (int i = 0; i < kCountedChecks; ++i) check();
  if (bench_alloc_counting())
    state.counters["allocs_per_check"] = static_cast<double>(bench_alloc_calls() - allocs) / kCountedChecks;
  for (auto _ : state) check();
  vrex_metrics_close();
  if (r.result != (match ? 1 : 0)) state.SkipWithError("the check gave another result than the first time");
}

void sizes(benchmark::internal::Benchmark *b) { b->Arg(100)->Arg(1000); }

}  // namespace

BENCHMARK_CAPTURE(metrics_check, gen1_nomatch_off, false, false, false)->Apply(sizes);
BENCHMARK_CAPTURE(metrics_check, gen1_nomatch_on, false, false, true)->Apply(sizes);
BENCHMARK_CAPTURE(metrics_check, gen1_match_off, false, true, false)->Apply(sizes);
BENCHMARK_CAPTURE(metrics_check, gen1_match_on, false, true, true)->Apply(sizes);
BENCHMARK_CAPTURE(metrics_check, gen2_nomatch_off, true, false, false)->Apply(sizes);
BENCHMARK_CAPTURE(metrics_check, gen2_nomatch_on, true, false, true)->Apply(sizes);
BENCHMARK_CAPTURE(metrics_check, gen2_match_off, true, true, false)->Apply(sizes);
BENCHMARK_CAPTURE(metrics_check, gen2_match_on, true, true, true)->Apply(sizes);
// The counting calls alone, for the per-call figure.
static void metrics_count_calls(benchmark::State &state) {
  if (vrex_metrics_open("/nonexistent", 3600) != 0) {
    state.SkipWithError("vrex_metrics_open failed");
    return;
  }
  for (auto _ : state) {
    vrex_metrics_count_check(1500);
    vrex_metrics_count_match(1001, 1);
  }
  vrex_metrics_close();
}
BENCHMARK(metrics_count_calls);
