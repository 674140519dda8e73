// Compile time of the sample sets' rules sources, per database generation: compile_source building
// the first generation only, the second only, and both (what vrex_rules_compile does), each in a
// fresh forked process, as the tool runs (the compiler keeps its scanner checks' answers for the
// life of its process). Also the sizes of what it makes: the second-generation file and the
// first-generation region of the same rules.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench/bench_env.h"
#include "compiler/compile_rules.h"

namespace {

namespace c = vrex::compiler;

// Compiles source in a child process; the child's elapsed seconds, or a negative value on failure.
double compile_in_child(const std::string &source, unsigned generations) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    const c::CompileResult r = c::compile_source(source, "sample.json", {}, generations);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double out = r.ok ? seconds : -1;
    const bool sent = write(fds[1], &out, sizeof out) == sizeof out;
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  double seconds = -1;
  if (pid < 0 || read(fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return seconds;
}

void compile(benchmark::State &state, unsigned generations) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  const vrex::bench::SampleSet &s = vrex::bench::sample_set(rules);
  for (auto _ : state) {
    const double seconds = compile_in_child(s.source, generations);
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
