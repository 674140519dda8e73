// Compile time of the sample sets' rules sources, per database generation: compile_source building
// the first generation only, the second only, and both (what vrex_rules_compile does), each in a
// fresh forked process, as the tool runs (the compiler keeps its scanner checks' answers for the
// life of its process). Also the sizes of what it makes: the second-generation file and the
// first-generation region of the same rules.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "bench/bench_env.h"
#include "compiler/compile_rules.h"

namespace {

namespace c = vrex::compiler;

void compile(benchmark::State &state, unsigned generations) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  const vrex::bench::SampleSet &s = vrex::bench::sample_set(rules);
  for (auto _ : state) {
    const double seconds = vrex::bench::compile_in_child(s.source, generations);
    if (seconds < 0) {
      state.SkipWithError("the sample source did not compile in the child");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["rules"] = static_cast<double>(rules);
  // What the set compiles to (compiled once, in this process, when the set was made).
  state.counters["v2_KiB"] = static_cast<double>(s.compiled.v2.size()) / 1024;
  state.counters["region_KiB"] = static_cast<double>(vrex::rulesdb::build_region(s.compiled.v1).size()) / 1024;
}

void sizes(benchmark::internal::Benchmark *b) {
  b->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_CAPTURE(compile, first_generation, c::kFirstGeneration)->Apply(sizes);
BENCHMARK_CAPTURE(compile, second_generation, c::kSecondGeneration)->Apply(sizes);
BENCHMARK_CAPTURE(compile, both, c::kBothGenerations)->Apply(sizes);
