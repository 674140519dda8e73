// Loading the first-generation database of a sample set whose region is about 10 MB: the
// loader's whole work (vrex_make_global_copy: file choice, restore, whitelist, byte-order pass over
// the patterns, script-rules index) from the mapped ".rulesdump" and from the ".rules" dump file
// (read, unscramble, checksum, relocate), and the two restore functions alone. Releases are not
// timed. Mapping defers the reading of the pages to their first use, so one more figure adds the
// touch of every page of the mapped region.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/alloc_count.h"
#include "bench/bench_env.h"
#include "db/loader.h"
#include "shared-storage/dumper.h"

namespace {

using vrex::bench::Install;

constexpr std::size_t kLoadSet = vrex::bench::kTenMegabyteSet;

double region_megabytes(const void *region) { return static_cast<double>(brp_get_region_size(region)) / 1e6; }

unsigned touch_pages(const void *region) {
  const auto *p = static_cast<const volatile unsigned char *>(region);
  const std::uint64_t size = brp_get_region_size(region);
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  unsigned sum = 0;
  for (std::uint64_t at = 0; at < size; at += page) sum += p[at];
  return sum;
}

void load(benchmark::State &state, Install install, bool touch) {
  vrex::bench::point_data_dir_at(kLoadSet, install);
  double megabytes = 0;
  unsigned long long allocs = 0;
  for (auto _ : state) {
    const unsigned long long before = bench_alloc_calls();
    if (vrex_make_global_copy(nullptr) != 0) {
      state.SkipWithError("vrex_make_global_copy failed");
      break;
    }
    if (touch) benchmark::DoNotOptimize(touch_pages(vrex::rules_region()));
    state.PauseTiming();
    allocs = bench_alloc_calls() - before;
    const bool mapped = vrex::rules_region_release() == &mmapdumpfile_free;
    if (vrex::rules_region() != nullptr) megabytes = region_megabytes(vrex::rules_region());
    vrex_free_global_copy();
    if (mapped != vrex::bench::maps_twin(install)) {
      state.SkipWithError("the loader took another form of the database");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["region_MB"] = megabytes;
  state.counters["rules"] = kLoadSet;
  if (bench_alloc_counting()) state.counters["allocs_per_load"] = static_cast<double>(allocs);
}
BENCHMARK_CAPTURE(load, mapped_dump, Install::gen1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, mapped_dump_touched, Install::gen1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, dump_file, Install::gen1_dump_file, false)->Unit(benchmark::kMillisecond);

// The same installation loaded without and with its manifest: with it, every file the load opens
// (the mapped twin or ".rules.v2", the whitelist, the per-script rules index) is checked by the
// compiler's fast digest before use, and the records of a file so vouched for are not walked.
void load_verified(benchmark::State &state, Install install) {
  load(state, install, false);
  const std::string file = vrex::bench::is_gen2(install) ? ".rules.v2" : ".rulesdump";
  struct stat st {};
  const std::string path = vrex::bench::installed_dir(kLoadSet, install) + file;
  state.counters["database_file_MB"] = stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1e6 : 0;
}
BENCHMARK_CAPTURE(load_verified, gen1_unverified, Install::gen1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_verified, gen1_verified, Install::gen1_verified)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_verified, gen2_unverified, Install::gen2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_verified, gen2_verified, Install::gen2_verified)->Unit(benchmark::kMillisecond);

void restore(benchmark::State &state, bool mapped) {
  const std::string path = vrex::bench::installed_dir(kLoadSet, Install::gen1) + (mapped ? ".rulesdump" : ".rules");
  vrex::bench::release_database();
  double megabytes = 0;
  for (auto _ : state) {
    brp_region_release_fn release = nullptr;
    void *region = mapped ? brp_restore_mmap_dump(path.c_str(), &release)
                          : brp_restore_dump(path.c_str(), vrex::kDumpScrambleKey);
    state.PauseTiming();
    if (region == nullptr) {
      state.SkipWithError("the restore failed");
      break;
    }
    megabytes = region_megabytes(region);
    if (mapped)
      release(region);
    else
      std::free(region);
    state.ResumeTiming();
  }
  state.counters["region_MB"] = megabytes;
}
BENCHMARK_CAPTURE(restore, mapped_dump, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(restore, dump_file, false)->Unit(benchmark::kMillisecond);

}  // namespace
