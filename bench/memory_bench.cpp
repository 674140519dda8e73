// Memory that N worker processes use together for one database. As a PHP master forks its workers,
// a small process (this program started again with --memory-master, so that its heap holds nothing
// of the benchmark's sample sets) forks N workers; each loads the installed database of the sample
// set of about 10 MB, runs the set's two calls and reads every page of the database. The workers'
// proportional set sizes (Pss) and private dirty memory, read from /proc/PID/smaps_rollup while all
// of them hold the database, are summed, and the sums for N workers that load nothing are taken
// off. Pages the workers share count once in the total; private copies count N times. For one
// worker the private dirty memory is split by what holds it (smaps, net of an idle worker): copied
// pages of the database files' own mappings, the heap and anonymous mappings, the rest; and the
// heap bytes in use that the load and the calls added (mallinfo2). The preloaded variants load the
// database once in the master before it forks, as a PHP master that loads at module start; their
// sums count the master's own memory too.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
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
#include "bench/rule_shapes.h"
#include "db/loader.h"
#include "db/pd_database.h"
#include "util/paths.h"

namespace vrex::bench {

namespace {

constexpr std::size_t kMemorySet = kTenMegabyteSet;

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

// Private memory of one process by what holds it. A page of a file mapping that the process
// copied is anonymous; the file's own pages count as dirty only while the page cache has not
// written them back, so the database files count by their anonymous pages.
struct Holders {
  double database_copied_kib = 0;  // anonymous pages of the database files' mappings
  double heap_kib = 0;             // private dirty of [heap] and of anonymous mappings
  double other_kib = 0;            // private dirty of everything else (stack, libraries' data)
};

bool is_database_file(const std::string &path) {
  for (const char *suffix : {".rulesdump", ".rules.v2", ".sruledump", ".slistdump"}) {
    const std::size_t n = std::strlen(suffix);
    if (path.size() >= n && path.compare(path.size() - n, n, suffix) == 0) return true;
  }
  return false;
}

bool read_holders(pid_t pid, Holders *out) {
  const std::string path = "/proc/" + std::to_string(pid) + "/smaps";
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char line[4096];
  std::string name;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // A mapping's line starts with its address range (lower-case hexadecimal), a field's with its
    // capitalised name.
    if ((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f')) {
      char file[4096] = "";
      name = std::sscanf(line, "%*s %*s %*s %*s %*s %4095[^\n]", file) == 1 ? file : "";
      continue;
    }
    double kib = 0;
    if (is_database_file(name)) {
      if (std::sscanf(line, "Anonymous: %lf kB", &kib) == 1) out->database_copied_kib += kib;
    } else if (std::sscanf(line, "Private_Dirty: %lf kB", &kib) == 1) {
      if (name.empty() || name == "[heap]") out->heap_kib += kib;
      else out->other_kib += kib;
    }
  }
  std::fclose(f);
  return true;
}

double heap_in_use_kib() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1024;
}

unsigned read_pages(const void *data, std::uint64_t size) {
  const auto *p = static_cast<const volatile unsigned char *>(data);
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  unsigned sum = 0;
  for (std::uint64_t at = 0; at < size; at += page) sum += p[at];
  return sum;
}

// What a worker reports when it is ready: whether its work succeeded and the heap it added.
struct Ready {
  char ok = 0;
  double heap_added_kib = 0;
};

struct Measured {
  Rollup idle, loaded;
  Holders idle_one, loaded_one;
  double heap_added_kib = 0;  // of the first worker
};

// Forks n workers that run work() and then wait; sums their rollups while all of them wait, and
// reads the first one's holders.
// With with_master, the sum also counts this process's own rollup (taken with the workers').
bool measure_workers(int n, const std::function<bool()> &work, bool with_master, Rollup *sum, Holders *first,
                     double *heap_added) {
  int ready[2], release[2];
  if (pipe(ready) != 0) return false;
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  std::vector<pid_t> workers;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(release[1]);
      const double before = heap_in_use_kib();
      Ready r;
      r.ok = work() ? 1 : 0;
      r.heap_added_kib = heap_in_use_kib() - before;
      if (write(ready[1], &r, sizeof r) != sizeof r) _exit(2);
      char c;
      while (read(release[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    if (pid > 0) workers.push_back(pid);
  }
  close(ready[1]);
  close(release[0]);
  bool ok = workers.size() == static_cast<std::size_t>(n);
  // The reports arrive in any order; the heap figure is the first one that arrives.
  for (std::size_t i = 0; i < workers.size(); ++i) {
    Ready r;
    if (read(ready[0], &r, sizeof r) != sizeof r || r.ok == 0) ok = false;
    else if (i == 0) *heap_added = r.heap_added_kib;
  }
  for (pid_t pid : workers)
    if (ok && !read_rollup(pid, sum)) ok = false;
  if (ok && with_master && !read_rollup(getpid(), sum)) ok = false;
  if (ok && !workers.empty() && !read_holders(workers[0], first)) ok = false;
  close(release[1]);
  close(ready[0]);
  for (pid_t pid : workers) waitpid(pid, nullptr, 0);
  return ok;
}

// The set's two calls, as a worker serving requests makes them.
void run_calls(const SampleCall &call, bool gen2) {
  vrex_set_cur_php_fname(call.script.c_str(), nullptr, 1);
  std::string flow = call.flow;
  check_result r;
  for (const auto *params : {&call.params_nomatch, &call.params_match}) {
    set_call_params(*params);
    if (gen2) check_gen2(call, checked_pd_function(call.function), flow, &r);
    else check_gen1(call, flow, &r);
  }
}

bool load_and_use(const SampleCall &call, bool gen2) {
  if (vrex_make_global_copy(nullptr) != 0) return false;
  run_calls(call, gen2);
  if (gen2) return read_pages(pd_map(), pd_map_length()) != ~0u;
  return read_pages(rules_region(), brp_get_region_size(rules_region())) != ~0u;
}

std::uint64_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The master's arguments: variant, n, data directory, database file, then the call (function,
// letter, key, flow, script, the count and texts of the non-matching parameters, then of the
// matching ones).
std::vector<std::string> master_arguments(const std::string &variant, int n, const std::string &dir,
                                          const std::string &file, const SampleCall &call) {
  std::vector<std::string> a = {"--memory-master", variant, std::to_string(n), dir, file, call.function,
                                std::string(1, call.letter), std::to_string(call.key), call.flow, call.script};
  for (const auto *params : {&call.params_nomatch, &call.params_match}) {
    a.push_back(std::to_string(params->size()));
    a.insert(a.end(), params->begin(), params->end());
  }
  return a;
}

// Runs the master and reads its one line of figures.
bool run_master(const std::vector<std::string> &args, Measured *m) {
  int out[2];
  if (pipe(out) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (dup2(out[1], STDOUT_FILENO) < 0) _exit(127);
    std::vector<char *> argv;
    std::string self = "vrex_bench";
    argv.push_back(self.data());
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return std::sscanf(text.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &m->idle.pss_kib,
                     &m->idle.private_dirty_kib, &m->loaded.pss_kib, &m->loaded.private_dirty_kib,
                     &m->idle_one.database_copied_kib, &m->idle_one.heap_kib, &m->idle_one.other_kib,
                     &m->loaded_one.database_copied_kib, &m->loaded_one.heap_kib, &m->loaded_one.other_kib,
                     &m->heap_added_kib) == 11;
}

enum class Variant {
  mapped_dump_raw,
  mapped_dump_converted,
  mapped_dump_loaded,
  dump_file_loaded,
  v2_loaded,
  v2_private_copies,
  mapped_dump_preloaded,  // loaded once by the master before it forks; the master's memory counts too
  v2_preloaded,
};

const char *variant_name(Variant v) {
  switch (v) {
    case Variant::mapped_dump_raw: return "mapped_dump_raw";
    case Variant::mapped_dump_converted: return "mapped_dump_converted";
    case Variant::mapped_dump_loaded: return "mapped_dump_loaded";
    case Variant::dump_file_loaded: return "dump_file_loaded";
    case Variant::v2_loaded: return "v2_loaded";
    case Variant::v2_private_copies: return "v2_private_copies";
    case Variant::mapped_dump_preloaded: return "mapped_dump_preloaded";
    case Variant::v2_preloaded: return "v2_preloaded";
  }
  return "";
}

void pss(benchmark::State &state, Variant variant) {
  const int n = static_cast<int>(state.range(0));
  Install install = Install::gen1;
  std::string file = ".rulesdump";
  if (variant == Variant::dump_file_loaded) install = Install::gen1_dump_file, file = ".rules";
  if (variant == Variant::v2_loaded || variant == Variant::v2_private_copies || variant == Variant::v2_preloaded)
    install = Install::gen2, file = ".rules.v2";
  std::string error;
  // Installs and checks the database once in this process, then leaves nothing loaded.
  if (!use_database(kMemorySet, install, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // The per-process scratch space the second-generation load allocates.
  std::size_t scratch = 0;
  if (is_gen2(install) && pd_scratch() != nullptr) hs_scratch_size(pd_scratch(), &scratch);
  release_database();
  const std::string &dir = installed_dir(kMemorySet, install);
  const std::string path = dir + file;
  // One copy of the database: the mapped file, or for a dump file the region it is restored into
  // (its mapped twin less the twin's 32-byte header).
  const double copy_kib =
      variant == Variant::dump_file_loaded
          ? static_cast<double>(file_size(installed_dir(kMemorySet, Install::gen1) + ".rulesdump") - 32) / 1024
          : static_cast<double>(file_size(path)) / 1024;

  Measured m;
  for (auto _ : state) {
    if (!run_master(master_arguments(variant_name(variant), n, dir, path, sample_set(kMemorySet).call), &m)) {
      state.SkipWithError("a worker could not load the database or its memory could not be read");
      break;
    }
  }
  const double pss_kib = m.loaded.pss_kib - m.idle.pss_kib;
  state.counters["processes"] = n;
  state.counters["rules"] = kMemorySet;
  state.counters["file_KiB"] = static_cast<double>(file_size(path)) / 1024;
  state.counters["copy_KiB"] = copy_kib;
  state.counters["db_pss_KiB"] = pss_kib;
  state.counters["db_pss_KiB_each"] = pss_kib / n;
  state.counters["copies"] = copy_kib > 0 ? pss_kib / copy_kib : 0;
  state.counters["db_private_dirty_KiB"] = m.loaded.private_dirty_kib - m.idle.private_dirty_kib;
  state.counters["private_dirty_KiB_each"] = (m.loaded.private_dirty_kib - m.idle.private_dirty_kib) / n;
  state.counters["copied_db_KiB_each"] = m.loaded_one.database_copied_kib - m.idle_one.database_copied_kib;
  state.counters["heap_dirty_KiB_each"] = m.loaded_one.heap_kib - m.idle_one.heap_kib;
  state.counters["other_dirty_KiB_each"] = m.loaded_one.other_kib - m.idle_one.other_kib;
  state.counters["heap_added_KiB_each"] = m.heap_added_kib;
  if (is_gen2(install)) state.counters["scratch_KiB"] = static_cast<double>(scratch) / 1024;
}

// The second-generation install of a shape's 10000 rules, N workers each loading it
// (shape_pss/SHAPE/N).
void shape_pss(benchmark::State &state, const std::string &shape) {
  const int n = static_cast<int>(state.range(0));
  std::string error;
  if (!use_database(shape, 10000, Install::gen2, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  release_database();
  const std::string &dir = installed_dir(shape, 10000, Install::gen2);
  const std::string path = dir + ".rules.v2";
  const double copy_kib = static_cast<double>(file_size(path)) / 1024;
  Measured m;
  for (auto _ : state) {
    if (!run_master(master_arguments("v2_loaded", n, dir, path, rule_set(shape, 10000).call), &m)) {
      state.SkipWithError("a worker could not load the database or its memory could not be read");
      break;
    }
  }
  const double pss_kib = m.loaded.pss_kib - m.idle.pss_kib;
  state.counters["processes"] = n;
  state.counters["copy_KiB"] = copy_kib;
  state.counters["db_pss_KiB"] = pss_kib;
  state.counters["copies"] = copy_kib > 0 ? pss_kib / copy_kib : 0;
  state.counters["private_dirty_KiB_each"] = (m.loaded.private_dirty_kib - m.idle.private_dirty_kib) / n;
  state.counters["heap_dirty_KiB_each"] = m.loaded_one.heap_kib - m.idle_one.heap_kib;
  state.counters["heap_added_KiB_each"] = m.heap_added_kib;
}

void eight(benchmark::internal::Benchmark *b) { b->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond); }
void eight_and_32(benchmark::internal::Benchmark *b) { b->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond); }

}  // namespace

int memory_master(int argc, char **argv) {
  if (argc < 10) return 2;
  const std::string variant = argv[0];
  const int n = std::atoi(argv[1]);
  const std::string dir = argv[2], path = argv[3];
  SampleCall call;
  call.function = argv[4];
  call.letter = argv[5][0];
  call.key = std::atoi(argv[6]);
  call.flow = argv[7];
  call.script = argv[8];
  int at = 9;
  for (auto *params : {&call.params_nomatch, &call.params_match}) {
    if (at >= argc) return 2;
    const int count = std::atoi(argv[at++]);
    for (int i = 0; i < count && at < argc; ++i) params->push_back(argv[at++]);
  }
  set_data_dir_for_tests(dir.c_str());
  pd_use_default_database_paths();

  std::function<bool()> work;
  if (variant == "mapped_dump_raw") {
    work = [&] {
      brp_region_release_fn release = nullptr;
      void *region = brp_restore_mmap_dump(path.c_str(), &release);
      return region != nullptr && read_pages(region, brp_get_region_size(region)) != ~0u;
    };
  } else if (variant == "mapped_dump_converted") {
    // The mapping and the loader's byte-order pass over the stored patterns, nothing else.
    work = [&] {
      brp_region_release_fn release = nullptr;
      void *region = brp_restore_mmap_dump(path.c_str(), &release);
      if (region == nullptr) return false;
      const auto *root = static_cast<const rules_root *>(brp_get_pointer_with_number(region, 0));
      if (root == nullptr) return false;
      convert_patterns_to_host_byte_order(root);
      return read_pages(region, brp_get_region_size(region)) != ~0u;
    };
  } else if (variant == "mapped_dump_loaded" || variant == "dump_file_loaded") {
    work = [&] { return load_and_use(call, false); };
  } else if (variant == "v2_loaded") {
    work = [&] { return load_and_use(call, true); };
  } else if (variant == "mapped_dump_preloaded" || variant == "v2_preloaded") {
    // The master has loaded the database; its workers only run the calls and read it.
    work = [&] {
      const bool gen2 = variant == "v2_preloaded";
      run_calls(call, gen2);
      if (gen2) return read_pages(pd_map(), pd_map_length()) != ~0u;
      return read_pages(rules_region(), brp_get_region_size(rules_region())) != ~0u;
    };
  } else if (variant == "v2_private_copies") {
    work = [&] {
      const std::uint64_t size = file_size(path);
      auto *copy = static_cast<unsigned char *>(std::malloc(size));
      const int fd = open(path.c_str(), O_RDONLY);
      const bool ok = copy != nullptr && fd >= 0 && read(fd, copy, size) == static_cast<ssize_t>(size);
      if (fd >= 0) close(fd);
      return ok && read_pages(copy, size) != ~0u;
    };
  } else {
    return 2;
  }
  const bool preloaded = variant == "mapped_dump_preloaded" || variant == "v2_preloaded";
  Measured m;
  double idle_heap = 0;
  if (!measure_workers(n, [] { return true; }, preloaded, &m.idle, &m.idle_one, &idle_heap)) return 1;
  if (preloaded && vrex_make_global_copy(nullptr) != 0) return 1;
  if (!measure_workers(n, work, preloaded, &m.loaded, &m.loaded_one, &m.heap_added_kib)) return 1;
  std::printf("%.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f\n", m.idle.pss_kib, m.idle.private_dirty_kib,
              m.loaded.pss_kib, m.loaded.private_dirty_kib, m.idle_one.database_copied_kib, m.idle_one.heap_kib,
              m.idle_one.other_kib, m.loaded_one.database_copied_kib, m.loaded_one.heap_kib, m.loaded_one.other_kib,
              m.heap_added_kib);
  return 0;
}

BENCHMARK_CAPTURE(pss, mapped_dump_raw, Variant::mapped_dump_raw)->Apply(eight);
BENCHMARK_CAPTURE(pss, mapped_dump_converted, Variant::mapped_dump_converted)->Apply(eight);
BENCHMARK_CAPTURE(pss, mapped_dump_loaded, Variant::mapped_dump_loaded)->Apply(eight_and_32);
BENCHMARK_CAPTURE(pss, dump_file_loaded, Variant::dump_file_loaded)->Apply(eight_and_32);
BENCHMARK_CAPTURE(pss, v2_loaded, Variant::v2_loaded)->Apply(eight_and_32);
BENCHMARK_CAPTURE(pss, v2_private_copies, Variant::v2_private_copies)->Apply(eight);
BENCHMARK_CAPTURE(pss, mapped_dump_preloaded, Variant::mapped_dump_preloaded)->Apply(eight_and_32);
BENCHMARK_CAPTURE(pss, v2_preloaded, Variant::v2_preloaded)->Apply(eight_and_32);

namespace {
const bool shape_pss_registered = [] {
  std::vector<std::string> shapes = {kSampleShape};
  for (const auto &s : bench_shapes()) shapes.push_back(s.name);
  for (const auto &shape : shapes)
    benchmark::RegisterBenchmark(("shape_pss/" + shape).c_str(), shape_pss, shape)->Apply(eight_and_32);
  return true;
}();
}  // namespace

}  // namespace vrex::bench

