// Memory that N processes use together for one database: N children are forked, each loads the
// database of the sample set of about 10 MB, runs the set's two calls and reads every page of it; the
// proportional set sizes (Pss) of the children, read from /proc/PID/smaps_rollup while all of them
// hold the database, are summed, and the sum for N children that load nothing is taken off. Pages
// that the processes share count once in the total; private copies count N times.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "db/loader.h"
#include "db/pd_database.h"

namespace {

using vrex::bench::Install;

constexpr std::size_t kMemorySet = vrex::bench::kTenMegabyteSet;

struct Rollup {
  double pss_kib = 0;
  double private_dirty_kib = 0;
};

bool read_rollup(pid_t pid, Rollup *out) {
  const std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char line[256];
  bool pss = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    double kib = 0;
    if (std::sscanf(line, "Pss: %lf kB", &kib) == 1) {
      out->pss_kib += kib;
      pss = true;
    } else if (std::sscanf(line, "Private_Dirty: %lf kB", &kib) == 1) {
      out->private_dirty_kib += kib;
    }
  }
  std::fclose(f);
  return pss;
}

unsigned read_pages(const void *data, std::uint64_t size) {
  const auto *p = static_cast<const volatile unsigned char *>(data);
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  unsigned sum = 0;
  for (std::uint64_t at = 0; at < size; at += page) sum += p[at];
  return sum;
}

// Forks n children that run work() and then wait; sums their rollups while all of them wait.
bool measure_children(int n, const std::function<bool()> &work, Rollup *sum) {
  int ready[2], release[2];
  if (pipe(ready) != 0) return false;
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(release[1]);
      const char status = work() ? 'R' : 'E';
      if (write(ready[1], &status, 1) != 1) _exit(2);
      char c;
      while (read(release[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  close(ready[1]);
  close(release[0]);
  bool ok = children.size() == static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < children.size(); ++i) {
    char status = 0;
    if (read(ready[0], &status, 1) != 1 || status != 'R') ok = false;
  }
  for (pid_t pid : children)
    if (ok && !read_rollup(pid, sum)) ok = false;
  close(release[1]);
  close(ready[0]);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  return ok;
}

// The set's two calls, as a process serving requests makes them.
void run_calls(bool gen2) {
  const auto &call = vrex::bench::sample_set(kMemorySet).call;
  vrex_set_cur_php_fname(call.script.c_str(), nullptr, 1);
  std::string flow = call.flow;
  check_result r;
  for (const auto *params : {&call.params_nomatch, &call.params_match}) {
    vrex::bench::set_call_params(*params);
    if (gen2)
      vrex::bench::check_gen2(call, vrex::bench::checked_pd_function(call.function), flow, &r);
    else
      vrex::bench::check_gen1(call, flow, &r);
  }
}

bool load_and_use(bool gen2) {
  if (vrex_make_global_copy(nullptr) != 0) return false;
  run_calls(gen2);
  if (gen2) return read_pages(vrex::pd_map(), vrex::pd_map_length()) != ~0u;
  return read_pages(vrex::rules_region(), brp_get_region_size(vrex::rules_region())) != ~0u;
}

std::uint64_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

enum class Variant { mapped_dump_raw, mapped_dump_converted, mapped_dump_loaded, dump_file_loaded, v2_loaded, v2_private_copies };

void pss(benchmark::State &state, Variant variant) {
  const int n = static_cast<int>(state.range(0));
  Install install = Install::gen1;
  std::string file = ".rulesdump";
  if (variant == Variant::dump_file_loaded) install = Install::gen1_dump_file, file = ".rules";
  if (variant == Variant::v2_loaded || variant == Variant::v2_private_copies) install = Install::gen2, file = ".rules.v2";
  std::string error;
  // Installs and checks the database once in this process, then leaves nothing loaded.
  if (!vrex::bench::use_database(kMemorySet, install, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // The per-process scratch space the second-generation load allocates.
  std::size_t scratch = 0;
  if (vrex::bench::is_gen2(install) && vrex::pd_scratch() != nullptr) hs_scratch_size(vrex::pd_scratch(), &scratch);
  vrex::bench::point_data_dir_at(kMemorySet, install);
  const std::string path = vrex::bench::installed_dir(kMemorySet, install) + file;

  std::function<bool()> work;
  switch (variant) {
    case Variant::mapped_dump_raw:
      work = [&] {
        brp_region_release_fn release = nullptr;
        void *region = brp_restore_mmap_dump(path.c_str(), &release);
        return region != nullptr && read_pages(region, brp_get_region_size(region)) != ~0u;
      };
      break;
    case Variant::mapped_dump_converted:
      // The mapping and the loader's byte-order pass over the stored patterns, nothing else.
      work = [&] {
        brp_region_release_fn release = nullptr;
        void *region = brp_restore_mmap_dump(path.c_str(), &release);
        if (region == nullptr) return false;
        const auto *root = static_cast<const rules_root *>(brp_get_pointer_with_number(region, 0));
        if (root == nullptr) return false;
        vrex::convert_patterns_to_host_byte_order(root);
        return read_pages(region, brp_get_region_size(region)) != ~0u;
      };
      break;
    case Variant::mapped_dump_loaded:
    case Variant::dump_file_loaded:
      work = [] { return load_and_use(false); };
      break;
    case Variant::v2_loaded:
      work = [] { return load_and_use(true); };
      break;
    case Variant::v2_private_copies:
      work = [&] {
        const std::uint64_t size = file_size(path);
        auto *copy = static_cast<unsigned char *>(std::malloc(size));
        const int fd = open(path.c_str(), O_RDONLY);
        bool ok = copy != nullptr && fd >= 0 && read(fd, copy, size) == static_cast<ssize_t>(size);
        if (fd >= 0) close(fd);
        return ok && read_pages(copy, size) != ~0u;
      };
      break;
  }

  Rollup idle, loaded;
  for (auto _ : state) {
    idle = loaded = Rollup{};
    if (!measure_children(n, [] { return true; }, &idle) || !measure_children(n, work, &loaded)) {
      state.SkipWithError("a child could not load the database or its rollup could not be read");
      break;
    }
  }
  state.counters["processes"] = n;
  state.counters["rules"] = kMemorySet;
  state.counters["file_KiB"] = static_cast<double>(file_size(path)) / 1024;
  state.counters["db_pss_KiB"] = loaded.pss_kib - idle.pss_kib;
  state.counters["db_pss_KiB_each"] = (loaded.pss_kib - idle.pss_kib) / n;
  state.counters["db_private_dirty_KiB"] = loaded.private_dirty_kib - idle.private_dirty_kib;
  if (vrex::bench::is_gen2(install)) state.counters["scratch_KiB"] = static_cast<double>(scratch) / 1024;
}

void processes(benchmark::internal::Benchmark *b) { b->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond); }

}  // namespace

BENCHMARK_CAPTURE(pss, mapped_dump_raw, Variant::mapped_dump_raw)->Apply(processes);
BENCHMARK_CAPTURE(pss, mapped_dump_converted, Variant::mapped_dump_converted)->Apply(processes);
BENCHMARK_CAPTURE(pss, mapped_dump_loaded, Variant::mapped_dump_loaded)->Apply(processes);
BENCHMARK_CAPTURE(pss, dump_file_loaded, Variant::dump_file_loaded)->Apply(processes);
BENCHMARK_CAPTURE(pss, v2_loaded, Variant::v2_loaded)->Apply(processes);
BENCHMARK_CAPTURE(pss, v2_private_copies, Variant::v2_private_copies)->Apply(processes);
