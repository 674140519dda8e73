// One hooked call checked against sample sets of 100, 1000 and 10000 rules: the first-generation
// chain check (vrex_check_chain) and the second-generation check (vrex_pd_database_check) of the
// same rules, each for the non-matching and the matching call. Besides the time per check, every
// benchmark reports the heap allocations and regular-expression runs of one check, counted over
// a fixed number of checks before the timed loop.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/alloc_count.h"
#include "bench/bench_env.h"
#include "db/chain_index.h"
#include "db/pd_database.h"
#include "db/pd_index.h"

namespace {

using vrex::bench::Install;

constexpr int kCountedChecks = 200;

template <typename Check>
void run_check(benchmark::State &state, Check &&check) {
  check();  // first use: caches and lookups settle
  const unsigned long long allocs = bench_alloc_calls(), regex = bench_regex_runs();
  for (int i = 0; i < kCountedChecks; ++i) check();
  if (bench_alloc_counting())
    state.counters["allocs_per_check"] = static_cast<double>(bench_alloc_calls() - allocs) / kCountedChecks;
  state.counters["regex_per_check"] = static_cast<double>(bench_regex_runs() - regex) / kCountedChecks;
  if (bench_alloc_counting()) state.counters["allocs_first_check"] = static_cast<double>(vrex::bench::first_check_allocs());
  for (auto _ : state) check();
}

void gen1_check(benchmark::State &state, bool match, bool counting) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  std::string error;
  if (!vrex::bench::use_database(rules, Install::gen1, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto &call = vrex::bench::sample_set(rules).call;
  vrex::bench::set_call_params(match ? call.params_match : call.params_nomatch);
  vrex_counter_saver_set_active(counting, counting);
  vrex_counter_saver_reset();
  std::string flow = call.flow;
  check_result r;
  run_check(state, [&] {
    vrex::bench::check_gen1(call, flow, &r);
    benchmark::DoNotOptimize(r);
  });
  vrex_counter_saver_set_active(0, 0);
  if (r.result != (match ? 1 : 0)) state.SkipWithError("the check gave another result than the first time");
  if (!match) {
    // The runs the set's notes account for in the matcher's order, and in an order that ran the
    // expressions before the cheap tests.
    const auto expected = vrex::bench::expected_regex_runs(vrex::bench::sample_set(rules), call.params_nomatch.size());
    state.counters["regex_expected"] = expected.total;
    state.counters["regex_expected_regex_first"] = expected.regex_first;
    double passing = 0;
    for (const auto &note : vrex::bench::sample_set(rules).notes) passing += note.flow_passes ? 1 : 0;
    state.counters["rules_passing_flow"] = passing;
  }
  if (const vrex::chain_index *ix = vrex::current_chain_index()) {
    state.counters["index_KiB"] = static_cast<double>(vrex::chain_index_heap_bytes(ix)) / 1024;
    state.counters["prefilter_scratch_KiB"] = static_cast<double>(vrex::chain_index_scratch_bytes(ix)) / 1024;
  }
}

void gen2_check(benchmark::State &state, bool match, bool counting) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  std::string error;
  if (!vrex::bench::use_database(rules, Install::gen2, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto &call = vrex::bench::sample_set(rules).call;
  const pd_function *f = vrex::bench::checked_pd_function(call.function);
  vrex::bench::set_call_params(match ? call.params_match : call.params_nomatch);
  vrex_counter_saver_set_active(counting, counting);
  vrex_counter_saver_reset();
  std::string flow = call.flow;
  check_result r;
  run_check(state, [&] {
    vrex::bench::check_gen2(call, f, flow, &r);
    benchmark::DoNotOptimize(r);
  });
  vrex_counter_saver_set_active(0, 0);
  if (r.result != (match ? 1 : 0)) state.SkipWithError("the check gave another result than the first time");
  state.counters["bitset_words"] = vrex::pd_header_bitset_words(vrex::pd_map());
  if (const vrex::pd_index *ix = vrex::current_pd_index())
    state.counters["index_KiB"] = static_cast<double>(vrex::pd_index_heap_bytes(ix)) / 1024;
}

void sizes(benchmark::internal::Benchmark *b) { b->Arg(100)->Arg(1000)->Arg(10000); }

}  // namespace

BENCHMARK_CAPTURE(gen1_check, nomatch, false, false)->Apply(sizes);
BENCHMARK_CAPTURE(gen1_check, match, true, false)->Apply(sizes);
BENCHMARK_CAPTURE(gen2_check, nomatch, false, false)->Apply(sizes);
BENCHMARK_CAPTURE(gen2_check, match, true, false)->Apply(sizes);
// The same checks with the rule counters on, as a host that measures its rules runs them.
BENCHMARK_CAPTURE(gen1_check, nomatch_counting, false, true)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(gen1_check, match_counting, true, true)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(gen2_check, nomatch_counting, false, true)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(gen2_check, match_counting, true, true)->Arg(1000)->Arg(10000);
