// vrex_bench: Google Benchmark's runner, followed by a summary of the figures that are compared
// with one another (first against second generation, mapped against restored loads, shared
// against private memory), taken from the medians of the same run (or from the single runs
// without --benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/bench_env.h"

namespace {

struct Figure {
  double ns = 0;  // real time per iteration, nanoseconds
  std::map<std::string, double> counters;
};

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
  return value;
}

// Console output as usual; keeps the median of every benchmark, or its single run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = run.run_name.str();
      if (!median && figures_.count(name) && aggregated_.count(name)) continue;
      Figure f;
      f.ns = to_ns(run.GetAdjustedRealTime(), run.time_unit);
      for (const auto &[key, counter] : run.counters) f.counters[key] = counter.value;
      if (median) aggregated_[name] = true;
      if (median || !aggregated_.count(name)) figures_[name] = f;
    }
  }
  // The figure of the benchmark called name, or of the one whose name continues name with "/".
  const Figure *find(const std::string &name) const {
    auto it = figures_.find(name);
    if (it != figures_.end()) return &it->second;
    it = figures_.lower_bound(name + "/");
    return it != figures_.end() && it->first.compare(0, name.size() + 1, name + "/") == 0 ? &it->second : nullptr;
  }

 private:
  std::map<std::string, Figure> figures_;
  std::map<std::string, bool> aggregated_;
};

double counter(const Figure *f, const char *key) {
  if (f == nullptr) return -1;
  auto it = f->counters.find(key);
  return it == f->counters.end() ? -1 : it->second;
}

void print_summary(const SummaryReporter &r) {
  std::printf("\nSummary (medians when repeated; ns per check, ratio = first / second generation)\n");
  std::printf("%7s %12s %12s %12s %12s %9s %9s\n", "rules", "gen1 nomatch", "gen2 nomatch", "gen1 match",
              "gen2 match", "ratio no", "ratio yes");
  for (const char *n : {"100", "1000", "10000"}) {
    const Figure *a = r.find(std::string("gen1_check/nomatch/") + n), *b = r.find(std::string("gen2_check/nomatch/") + n);
    const Figure *c = r.find(std::string("gen1_check/match/") + n), *d = r.find(std::string("gen2_check/match/") + n);
    if (!a && !b && !c && !d) continue;
    auto ns = [](const Figure *f) { return f ? f->ns : -1.0; };
    auto ratio = [](const Figure *x, const Figure *y) { return x && y && y->ns > 0 ? x->ns / y->ns : -1.0; };
    std::printf("%7s %12.0f %12.0f %12.0f %12.0f %9.2f %9.2f\n", n, ns(a), ns(b), ns(c), ns(d), ratio(a, b),
                ratio(c, d));
  }
  if (bench_alloc_counting()) {
    std::printf("heap allocations per check:");
    for (const char *name : {"gen1_check/nomatch/1000", "gen1_check/match/1000", "gen2_check/nomatch/1000",
                             "gen2_check/match/1000"})
      if (const Figure *f = r.find(name)) std::printf(" %s %.2f;", name, counter(f, "allocs_per_check"));
    std::printf("\n");
  }

  const Figure *mapped = r.find("load/mapped_dump"), *file = r.find("load/dump_file");
  if (mapped && file)
    std::printf("database load (%.1f MB region): mapped \".rulesdump\" %.3f ms, \".rules\" %.3f ms, ratio %.1f\n",
                counter(mapped, "region_MB"), mapped->ns / 1e6, file->ns / 1e6, file->ns / mapped->ns);
  const Figure *rmapped = r.find("restore/mapped_dump"), *rfile = r.find("restore/dump_file");
  if (rmapped && rfile)
    std::printf("region restore alone: mapped %.3f ms, dump file %.3f ms, ratio %.1f\n", rmapped->ns / 1e6,
                rfile->ns / 1e6, rfile->ns / rmapped->ns);

  for (const char *name : {"pss/mapped_dump_raw", "pss/mapped_dump_converted", "pss/mapped_dump_loaded", "pss/dump_file_loaded", "pss/v2_loaded",
                           "pss/v2_private_copies"})
    if (const Figure *f = r.find(name))
      std::printf("%-24s processes %2.0f: database PSS together %8.0f KiB (%7.0f KiB each), private dirty %8.0f KiB\n",
                  name, counter(f, "processes"), counter(f, "db_pss_KiB"), counter(f, "db_pss_KiB_each"),
                  counter(f, "db_private_dirty_KiB"));
}

}  // namespace

int main(int argc, char **argv) {
  // Colour only on a terminal and unless --benchmark_color=false (or =no) is given.
  bool color = isatty(STDOUT_FILENO) != 0;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--benchmark_color=false") == 0 || std::strcmp(argv[i], "--benchmark_color=no") == 0)
      color = false;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter(color ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  vrex::bench::release_database();
  return 0;
}
