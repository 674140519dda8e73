// The generated shapes (bench/rule_shapes.h) and the sample shape at 1000 and 10000 rules:
// - shape_compile/SHAPE/GENERATION/N: compile_source building one generation, in a fresh forked
//   process as the tool runs; counters: the ".rules.v2" file and the first-generation region (the
//   mapped ".rulesdump" less its header) of the same rules;
// - shape_compile/SHAPE/first_generation_installed/N: the same and its install into a fresh data
//   directory, where the chain index and its Hyperscan prefilters are made;
// - shape_load/SHAPE/verified and shape_load/SHAPE/bare_read (10000 rules): vrex_make_global_copy
//   of the second-generation install with its manifest checked, beside its floor, a read() of the
//   file's bytes into a buffer; shape_load/SHAPE/first_generation/verified and .../bare_read the
//   same of the first-generation install and its mapped ".rulesdump".
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "bench/rule_shapes.h"
#include "compiler/compile_rules.h"

namespace {

namespace c = vrex::compiler;
using vrex::bench::Install;

void shape_compile(benchmark::State &state, const std::string &shape, unsigned generations, bool install) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  const vrex::bench::SampleSet &s = vrex::bench::rule_set(shape, rules);
  for (auto _ : state) {
    const double seconds = vrex::bench::compile_in_child(s.source, generations, install);
    if (seconds < 0) {
      state.SkipWithError("the source did not compile in the child");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["v2_KiB"] = static_cast<double>(s.compiled.v2.size()) / 1024;
  state.counters["region_KiB"] = static_cast<double>(vrex::rulesdb::build_region(s.compiled.v1).size()) / 1024;
}

std::string file_of(const std::string &shape, Install install) {
  return vrex::bench::installed_dir(shape, 10000, install) + (vrex::bench::is_gen2(install) ? ".rules.v2" : ".rulesdump");
}

void shape_load(benchmark::State &state, const std::string &shape, bool gen2, bool verified) {
  const Install install =
      gen2 ? (verified ? Install::gen2_verified : Install::gen2) : (verified ? Install::gen1_verified : Install::gen1);
  const std::string path = file_of(shape, install);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    state.SkipWithError("no installed file");
    return;
  }
  if (verified) {
    vrex::bench::point_data_dir_at(shape, 10000, install);
    for (auto _ : state) {
      if (vrex_make_global_copy(nullptr) != 0 || vrex_get_database_version() != (gen2 ? 1 : 0)) {
        state.SkipWithError("the verified load failed or took another generation");
        break;
      }
      state.PauseTiming();
      vrex_free_global_copy();
      state.ResumeTiming();
    }
  } else {
    vrex::bench::release_database();
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size));
    for (auto _ : state) {
      const int fd = open(path.c_str(), O_RDONLY);
      std::size_t done = 0;
      while (fd >= 0 && done < buffer.size()) {
        const ssize_t got = read(fd, buffer.data() + done, buffer.size() - done);
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
      }
      if (fd >= 0) close(fd);
      if (done != buffer.size()) {
        state.SkipWithError("short read");
        break;
      }
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.counters["file_MB"] = static_cast<double>(st.st_size) / 1e6;
}

void sizes(benchmark::internal::Benchmark *b) {
  b->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
  std::vector<std::string> shapes = {vrex::bench::kSampleShape};
  for (const auto &s : vrex::bench::bench_shapes()) shapes.push_back(s.name);
  for (const auto &shape : shapes) {
    benchmark::RegisterBenchmark(("shape_compile/" + shape + "/first_generation").c_str(), shape_compile, shape,
                                 c::kFirstGeneration, false)->Apply(sizes);
    benchmark::RegisterBenchmark(("shape_compile/" + shape + "/first_generation_installed").c_str(), shape_compile,
                                 shape, c::kFirstGeneration, true)->Apply(sizes);
    benchmark::RegisterBenchmark(("shape_compile/" + shape + "/second_generation").c_str(), shape_compile, shape,
                                 c::kSecondGeneration, false)->Apply(sizes);
    benchmark::RegisterBenchmark(("shape_load/" + shape + "/verified").c_str(), shape_load, shape, true, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("shape_load/" + shape + "/bare_read").c_str(), shape_load, shape, true, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("shape_load/" + shape + "/first_generation/verified").c_str(), shape_load, shape,
                                 false, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("shape_load/" + shape + "/first_generation/bare_read").c_str(), shape_load, shape,
                                 false, false)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
