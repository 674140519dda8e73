// vrex_bench: Google Benchmark's runner, followed by a summary of the figures that are compared
// with one another (first against second generation, mapped against restored loads, shared
// against private memory), taken from the medians of the same run (or from the single runs
// without --benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/bench_env.h"
#include "bench/rule_shapes.h"

namespace {

// What the summary keeps of one benchmark. It holds plain copies, so it stays valid after the
// library has discarded the Run it came from.
struct Figure {
  double ns = 0;  // real time per iteration, nanoseconds
  std::map<std::string, double> counters;
};

// Brings times to one scale, because each benchmark reports in the unit it was registered with:
// 2.5 in kMillisecond becomes 2500000 ns.
double to_ns(double value, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return value;
    case benchmark::kMicrosecond:
      return value * 1e3;
    case benchmark::kMillisecond:
      return value * 1e6;
    case benchmark::kSecond:
      return value * 1e9;
  }
  // Reached only with a value outside the four enumerators; the number then passes through
  // unscaled.
  return value;
}

// Console output as usual; keeps the median of every benchmark, or its single run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}
  // Receives runs in batches while the benchmarks execute. A median takes precedence over single
  // runs of the same name whichever arrives first; among single runs alone, the last one reported
  // stays.
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      // A benchmark stopped with SkipWithError leaves no figure, so the summary treats it as not
      // run. This matters for pss, which still sets its counters after a failed master run.
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // Mean, standard deviation and other aggregates carry the same run name as the median and
      // would overwrite it.
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      // The run name lacks the aggregate's suffix, so the median and the single runs share one
      // key. It does include arguments and settings, as in "pss/v2_loaded/8/iterations:1".
      std::string name = run.run_name.str();
      if (!median && figures_.count(name) && aggregated_.count(name)) continue;
      Figure f;
      // The adjusted time is already per iteration but in the run's own unit.
      f.ns = to_ns(run.GetAdjustedRealTime(), run.time_unit);
      for (const auto &[key, counter] : run.counters) f.counters[key] = counter.value;
      if (median) aggregated_[name] = true;
      if (median || !aggregated_.count(name)) figures_[name] = f;
    }
  }
  // The figure of the benchmark called name, or of the one whose name continues name with "/".
  const Figure *find(const std::string &name) const {
    // An exact name wins over a longer one that continues it.
    auto it = figures_.find(name);
    if (it != figures_.end()) return &it->second;
    // Keys are sorted, so every name beginning with name + "/" follows this position directly and
    // checking one entry is enough. "pss/v2_loaded/8" finds "pss/v2_loaded/8/iterations:1", while
    // the slash keeps "gen1_check/nomatch/100" from matching ".../1000". If several names continue
    // it, the first in sort order is returned.
    it = figures_.lower_bound(name + "/");
    return it != figures_.end() && it->first.compare(0, name.size() + 1, name + "/") == 0 ? &it->second : nullptr;
  }

 private:
  // Must stay an ordered map: find relies on lower_bound.
  std::map<std::string, Figure> figures_;
  // Names whose median is stored. Only the presence of a key is tested, not its value.
  std::map<std::string, bool> aggregated_;
};

// Returns -1 both for a missing figure and for a missing counter, so a printed -1 means "not
// measured" and differs from a measured 0.
double counter(const Figure *f, const char *key) {
  if (f == nullptr) return -1;
  auto it = f->counters.find(key);
  return it == f->counters.end() ? -1 : it->second;
}

// Works with whatever subset of benchmarks ran, for example under --benchmark_filter. Some lines
// are left out when their figures are absent; others are printed regardless, with -1 in place of
// each missing number. The benchmark names here must match the registered ones, since a mismatch
// only looks like a benchmark that did not run.
void print_summary(const SummaryReporter &r) {
  std::printf("\nSummary (medians when repeated; ns per check, ratio = first / second generation)\n");
  std::printf("%7s %12s %12s %12s %12s %9s %9s\n", "rules", "gen1 nomatch", "gen2 nomatch", "gen1 match",
              "gen2 match", "ratio no", "ratio yes");
  for (const char *n : {"100", "1000", "10000"}) {
    const Figure *a = r.find(std::string("gen1_check/nomatch/") + n), *b = r.find(std::string("gen2_check/nomatch/") + n);
    const Figure *c = r.find(std::string("gen1_check/match/") + n), *d = r.find(std::string("gen2_check/match/") + n);
    // A row is dropped only when all four figures are absent; a partial row shows -1 in the gaps.
    if (!a && !b && !c && !d) continue;
    auto ns = [](const Figure *f) { return f ? f->ns : -1.0; };
    // Above 1 the second generation is faster: 300 ns against 200 ns gives 1.50. A missing side or
    // a zero divisor gives -1.
    auto ratio = [](const Figure *x, const Figure *y) { return x && y && y->ns > 0 ? x->ns / y->ns : -1.0; };
    std::printf("%7s %12.0f %12.0f %12.0f %12.0f %9.2f %9.2f\n", n, ns(a), ns(b), ns(c), ns(d), ratio(a, b),
                ratio(c, d));
  }
  if (bench_alloc_counting()) {
    std::printf("allocation counting on: %llu allocations counted in this run\n", bench_alloc_calls());
    // Benchmarks that did not run are left out of this list; one that ran without the counter
    // shows -1.00.
    std::printf("heap allocations per check:");
    for (const char *name : {"gen1_check/nomatch/1000", "gen1_check/match/1000", "gen2_check/nomatch/1000",
                             "gen2_check/match/1000"})
      if (const Figure *f = r.find(name)) std::printf(" %s %.2f;", name, counter(f, "allocs_per_check"));
    std::printf("\n");
  }

  // Looks up by name and gives -1 when absent, so the "> 0" tests further down mean "this
  // benchmark ran".
  auto ns = [&](const char *name) {
    const Figure *f = r.find(name);
    return f ? f->ns : -1.0;
  };
  std::printf("per call (ns): vrex_queue_buffer_add %.1f; vrex_add_func_param_new %.1f (48 bytes), %.1f (1500 bytes);"
              " map_get_ on a stored map %.1f (hit), %.1f (miss); partial set search %.1f;"
              " counter pair %.1f (counting on), %.1f (off)\n",
              ns("queue_buffer_add"), ns("add_func_param_new/48"), ns("add_func_param_new/1500"),
              ns("map_get_stored/hit"), ns("map_get_stored/miss"), ns("rev_set_find_partial"), ns("counter_pair/on"),
              ns("counter_pair/off"));
  for (const char *n : {"1000"}) {
    // The plain and the "_counting" variants are separate benchmarks; the line needs all four, so
    // no -1 can appear in it.
    const Figure *a = r.find(std::string("gen1_check/nomatch/") + n), *b = r.find(std::string("gen1_check/nomatch_counting/") + n);
    const Figure *c = r.find(std::string("gen2_check/nomatch/") + n), *d = r.find(std::string("gen2_check/nomatch_counting/") + n);
    if (a && b && c && d)
      std::printf("counting on, %s rules, no match (ns): first generation %.0f (off %.0f), second %.0f (off %.0f)\n", n,
                  b->ns, a->ns, d->ns, c->ns);
  }
  // Floors and goals: first generation within 2 times the second; the second within 1.3 times its
  // floor (bare scans and confirmations); counting on within 1.25 times counting off.
  std::printf("checks against their floors (ns; goals: gen1/gen2 <= 2, gen2/floor <= 1.3, on/off <= 1.25)\n");
  std::printf("%7s %8s %10s %10s %9s %10s %10s %9s %9s %11s %11s\n", "rules", "call", "gen1", "plain walk", "gen1/gen2",
              "gen2", "gen2 floor", "gen2/flr", "plain/g1", "gen1 on/off", "gen2 on/off");
  for (const char *n : {"1000", "10000"}) {
    for (const char *kind : {"nomatch", "match"}) {
      // Builds names such as "gen1_check/nomatch/1000"; counted below gives
      // "gen1_check/nomatch_counting/1000".
      auto at = [&](const std::string &bench) { return ns((bench + "/" + kind + "/" + n).c_str()); };
      auto counted = [&](const std::string &bench) { return ns((bench + "/" + kind + "_counting/" + n).c_str()); };
      // Both operands are tested because -1 stands for a missing time: without the test on a, -1
      // over 500 would print as a ratio of about zero.
      auto q = [](double a, double b) { return a > 0 && b > 0 ? a / b : -1.0; };
      const double g1 = at("gen1_check"), g2 = at("gen2_check"), walk = at("gen1_plain_walk"), floor = at("gen2_floor");
      // The arguments follow the header's column order. Note that "plain/g1" has gen1 as its
      // divisor, so 900 ns for the plain walk against 600 ns gives 1.50, meaning gen1 is the
      // faster.
      std::printf("%7s %8s %10.0f %10.0f %9.2f %10.0f %10.0f %9.2f %9.2f %11.2f %11.2f\n", n, kind, g1, walk, q(g1, g2), g2,
                  floor, q(g2, floor), q(walk, g1), q(counted("gen1_check"), g1), q(counted("gen2_check"), g2));
    }
  }
  // The two runs are taken to differ only in the flow test, so their difference spread over 1000
  // rules is the cost per rule: 52000 and 12000 ns give 40 ns.
  if (ns("regex_then_prefix_reject/flow_regex") > 0 && ns("regex_then_prefix_reject/flow_letter") > 0)
    std::printf("1000 prefix-rejected rules (ns per check): flow test by expression %.0f, by letter %.0f:"
                " %.0f ns per rule\n",
                ns("regex_then_prefix_reject/flow_regex"), ns("regex_then_prefix_reject/flow_letter"),
                (ns("regex_then_prefix_reject/flow_regex") - ns("regex_then_prefix_reject/flow_letter")) / 1000);
  for (const char *n : {"1000", "10000"}) {
    const Figure *c = r.find(std::string("sample_start_optimised/as_run/") + n);
    const Figure *d = r.find(std::string("sample_start_optimised/start_optimised/") + n);
    if (c && d)
      std::printf("%5s rules, parameter patterns start-optimised (ns per check, no match): %.0f as run, %.0f,"
                  " ratio %.2f\n",
                  n, c->ns, d->ns, c->ns / d->ns);
  }
  // Only param_as_run decides whether the line appears; any of the other four that did not run
  // prints as -1.
  if (ns("pattern_exec/param_as_run") > 0)
    std::printf("one pattern run (ns): flow %.0f; parameter (137 bytes) %.0f as run, %.0f with JIT code present,"
                " %.0f start-optimised, %.0f start-optimised with JIT\n",
                ns("pattern_exec/flow_as_run"), ns("pattern_exec/param_as_run"),
                ns("pattern_exec/param_as_run_jit_present"), ns("pattern_exec/param_start_optimised"),
                ns("pattern_exec/param_start_optimised_jit"));

  // Times are divided by 1e6 for milliseconds, while the ratio uses the nanoseconds directly.
  // Above 1, the mapped load is the faster.
  const Figure *mapped = r.find("load/mapped_dump"), *file = r.find("load/dump_file");
  if (mapped && file)
    std::printf("database load (%.1f MB region): mapped \".rulesdump\" %.3f ms, \".rules\" %.3f ms, ratio %.1f\n",
                counter(mapped, "region_MB"), mapped->ns / 1e6, file->ns / 1e6, file->ns / mapped->ns);
  if (const Figure *touched = r.find("load/mapped_dump_touched"))
    std::printf("mapped load with every page read afterwards: %.3f ms\n", touched->ns / 1e6);
  const Figure *rmapped = r.find("restore/mapped_dump"), *rfile = r.find("restore/dump_file");
  if (rmapped && rfile)
    std::printf("region restore alone: mapped %.3f ms, dump file %.3f ms, ratio %.1f\n", rmapped->ns / 1e6,
                rfile->ns / 1e6, rfile->ns / rmapped->ns);

  // These rows use only the counters set by memory_counters, not the time. Variants registered for
  // 8 processes alone simply have no row for 32.
  for (const char *name : {"pss/mapped_dump_raw", "pss/mapped_dump_converted", "pss/mapped_dump_loaded", "pss/dump_file_loaded", "pss/v2_loaded",
                           "pss/v2_private_copies", "pss/mapped_dump_preloaded", "pss/v2_preloaded"})
    for (const char *n : {"8", "32"})
      if (const Figure *f = r.find(std::string(name) + "/" + n))
        std::printf("%-25s processes %2.0f: database Pss together %8.0f KiB, %5.2f copies; private dirty %7.0f KiB"
                    " per process (database pages copied %4.0f, heap %7.0f, other %4.0f; heap in use added %7.0f)\n",
                    name, counter(f, "processes"), counter(f, "db_pss_KiB"), counter(f, "copies"),
                    counter(f, "private_dirty_KiB_each"), counter(f, "copied_db_KiB_each"),
                    counter(f, "heap_dirty_KiB_each"), counter(f, "other_dirty_KiB_each"),
                    counter(f, "heap_added_KiB_each"));
  // Both sizes come from the "both" benchmark, so the ratio compares outputs of the same run.
  for (const char *n : {"100", "1000", "10000"}) {
    const Figure *v1 = r.find(std::string("compile/first_generation/") + n);
    const Figure *v2 = r.find(std::string("compile/second_generation/") + n);
    const Figure *both = r.find(std::string("compile/both/") + n);
    if (v1 && v2 && both)
      std::printf("compile %5s rules (ms): first generation %.0f, second %.0f, both %.0f; \".rules.v2\" %.0f KiB,"
                  " region %.0f KiB, ratio %.2f\n",
                  n, v1->ns / 1e6, v2->ns / 1e6, both->ns / 1e6, counter(both, "v2_KiB"), counter(both, "region_KiB"),
                  counter(both, "v2_KiB") / counter(both, "region_KiB"));
  }
  // Shared metrics on the check path (bench/metrics_bench.cpp): each check with them beside the same
  // check without them.
  for (const char *gen : {"gen1", "gen2"})
    for (const char *kind : {"nomatch", "match"})
      for (const char *n : {"100", "1000"}) {
        // Gives names such as "metrics_check/gen1_nomatch_off/100". An on/off of 1.050 means the
        // metrics add 5 percent to a check.
        const std::string base = std::string("metrics_check/") + gen + "_" + kind;
        const double off = ns((base + "_off/" + n).c_str()), on = ns((base + "_on/" + n).c_str());
        if (off > 0 && on > 0)
          std::printf("metrics %s %-7s %5s rules (ns per check): off %.0f, on %.0f, on/off %.3f\n", gen, kind, n, off,
                      on, on / off);
      }
  if (ns("metrics_count_calls") > 0)
    std::printf("metrics counting calls (check time and one match, ns): %.1f\n", ns("metrics_count_calls"));
}

}  // namespace

// The special modes are handled before the library sees the arguments, and each returns without
// running a benchmark. They are recognised only as the first argument.
int main(int argc, char **argv) {
  // Dropping the program name and the flag makes the variant argv[0] in memory_master. run_master
  // parses this process's standard output as numbers, so nothing may be printed before this call.
  if (argc > 1 && std::strcmp(argv[1], "--memory-master") == 0) return vrex::bench::memory_master(argc - 2, argv + 2);
  // vrex_bench --compile-profile FILE: compiles a rules source and prints the seconds each stage of
  // the compiler took (the profile of a compile benchmark's figure).
  if (argc > 2 && std::strcmp(argv[1], "--compile-profile") == 0) return vrex::bench::compile_profile(argv[2]);
  // vrex_bench --shape-source SHAPE RULES [SEED]: prints the rules source of a generated shape.
  if (argc > 1 && std::strcmp(argv[1], "--shape-source") == 0) {
    // SHAPE and RULES are required, which makes argc at least 4 with the program name and the
    // flag.
    if (argc < 4) {
      std::fprintf(stderr, "usage: vrex_bench --shape-source SHAPE RULES [SEED] (shapes: sample");
      for (const auto &s : vrex::bench::bench_shapes()) std::fprintf(stderr, ", %s", s.name.c_str());
      std::fprintf(stderr, ")\n");
      return 2;
    }
    const std::size_t rules = std::strtoul(argv[3], nullptr, 10);
    // The seed defaults to 1 when omitted, so repeated calls use the same one; text that is not a
    // number parses as 0.
    const std::uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
    const std::string shape = argv[2];
    // The generated string is a temporary that lives until fputs returns, so its c_str() must not
    // be stored and used in a later statement.
    std::fputs(shape == "sample" ? vrex::bench::make_sample_set(rules, seed).source.c_str()
                                 : vrex::bench::shaped_source(vrex::bench::bench_shape(shape), rules, seed).c_str(),
               stdout);
    return 0;
  }
  // Colour only on a terminal and unless --benchmark_color=false (or =no) is given.
  bool color = isatty(STDOUT_FILENO) != 0;
  // Scanned before Initialize, which removes the flags it recognises from argv. The reporter is
  // built here rather than by the library, so the flag has to be applied by hand.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--benchmark_color=false") == 0 || std::strcmp(argv[i], "--benchmark_color=no") == 0)
      color = false;
  benchmark::Initialize(&argc, argv);
  // A mistyped flag ends the program here instead of starting a full run with the wrong settings.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter(color ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, which fills the reporter's figures through ReportRuns.
  print_summary(reporter);
  benchmark::Shutdown();
  vrex::bench::release_database();
  return 0;
}
