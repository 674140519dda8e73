// Memory that N worker processes use together for one database. As a PHP master forks its workers,
// a small process (this program started again with --memory-master, so that its heap holds nothing
// of the benchmark's sample sets) forks N workers; each loads the installed database of the sample
// set of about 10 MB, runs the set's two calls and reads every page of the database. The workers'
// proportional set sizes (Pss) and private dirty memory, read from /proc/PID/smaps_rollup while all
// of them hold the database, are summed, and the sums for N workers that load nothing are taken
// off. Pages the workers share count once in the total; private copies count N times. The sums are
// split by mapping (smaps of every worker): the install's files, the heap and anonymous mappings,
// the program's and libraries' files (the pages other processes map too apart from those a worker
// holds alone), the rest. For one worker the private dirty memory is split by what holds it (net
// of an idle worker): copied pages of the database files' own mappings, the heap and anonymous
// mappings, the rest; and the heap bytes in use that the load and the calls added (mallinfo2).
// With N = 0 the master runs the work once itself and exits holding it (for a heap profiler). The preloaded variants load the
// database once in the master before it forks, as a PHP master that loads at module start; their
// sums count the master's own memory too.
#include <benchmark/benchmark.h>

#include <climits>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Memory of one process by what holds it (/proc/PID/smaps), or of several summed. A page of a file
// mapping that the process copied is anonymous; the file's own pages count as dirty only while the
// page cache has not written them back, so the database files count by their anonymous pages.
// The Pss is split by mapping: the install's files, the heap and anonymous mappings, the program's
// and the shared libraries' files (their pages shared with other processes apart from the pages
// the process holds alone: relocated data, copied pages), and the rest (stack, kernel pages).
struct Holders {
  double database_copied_kib = 0;  // anonymous pages of the database files' mappings
  double heap_kib = 0;             // private dirty of [heap] and of anonymous mappings
  double other_kib = 0;            // private dirty of everything else (stack, libraries' data)
  double install_pss_kib = 0;      // Pss of the mappings of the install's files
  double heap_pss_kib = 0;         // Pss of [heap] and of anonymous mappings
  double library_shared_pss_kib = 0;   // Pss of the program's and libraries' pages that others map too
  double library_private_pss_kib = 0;  // their pages this process alone holds
  double other_pss_kib = 0;
  double install_files_kib = 0;    // sizes of the install's files mapped (each file once)
};
constexpr int kHolderFields = 9;

double *holder_field(Holders *h, int i) {
  double *fields[kHolderFields] = {&h->database_copied_kib,    &h->heap_kib,       &h->other_kib,
                                   &h->install_pss_kib,        &h->heap_pss_kib,   &h->library_shared_pss_kib,
                                   &h->library_private_pss_kib, &h->other_pss_kib, &h->install_files_kib};
  return fields[i];
}

bool is_database_file(const std::string &path) {
  for (const char *suffix : {".rulesdump", ".rules.v2", ".sruledump", ".slistdump"}) {
    const std::size_t n = std::strlen(suffix);
    if (path.size() >= n && path.compare(path.size() - n, n, suffix) == 0) return true;
  }
  return false;
}

std::uint64_t file_size(const std::string &path);

// Adds the holders of process pid to *out; install is the real path of the install's directory
// (with a trailing slash).
bool read_holders(pid_t pid, const std::string &install, Holders *out) {
  const std::string path = "/proc/" + std::to_string(pid) + "/smaps";
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char line[4096];
  std::string name;
  std::vector<std::string> install_files;
  enum { kHeap, kInstall, kLibrary, kOther } kind = kOther;
  double pss = 0, private_kib = 0;
  auto end_mapping = [&] {
    if (kind == kInstall) out->install_pss_kib += pss;
    else if (kind == kHeap) out->heap_pss_kib += pss;
    else if (kind == kLibrary) out->library_shared_pss_kib += pss - private_kib, out->library_private_pss_kib += private_kib;
    else out->other_pss_kib += pss;
    pss = private_kib = 0;
  };
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // A mapping's line starts with its address range (lower-case hexadecimal), a field's with its
    // capitalised name.
    if ((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f')) {
      end_mapping();
      char file[4096] = "";
      name = std::sscanf(line, "%*s %*s %*s %*s %*s %4095[^\n]", file) == 1 ? file : "";
      if (name.empty() || name == "[heap]" || name.compare(0, 6, "[anon:") == 0) kind = kHeap;
      else if (name.compare(0, install.size(), install) == 0) kind = kInstall;
      else if (name[0] == '/') kind = kLibrary;
      else kind = kOther;
      if (kind == kInstall && std::find(install_files.begin(), install_files.end(), name) == install_files.end())
        install_files.push_back(name);
      continue;
    }
    double kib = 0;
    if (std::sscanf(line, "Pss: %lf kB", &kib) == 1) pss += kib;
    else if (std::sscanf(line, "Private_Clean: %lf kB", &kib) == 1) private_kib += kib;
    else if (std::sscanf(line, "Private_Dirty: %lf kB", &kib) == 1) private_kib += kib;
    if (is_database_file(name)) {
      if (std::sscanf(line, "Anonymous: %lf kB", &kib) == 1) out->database_copied_kib += kib;
    } else if (std::sscanf(line, "Private_Dirty: %lf kB", &kib) == 1) {
      if (kind == kHeap) out->heap_kib += kib;
      else out->other_kib += kib;
    }
  }
  end_mapping();
  std::fclose(f);
  for (const auto &file : install_files) out->install_files_kib += static_cast<double>(file_size(file)) / 1024;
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
  Holders idle_one, loaded_one;  // the first worker's
  Holders idle_all, loaded_all;  // every worker's (and the master's when it counts), summed
  double heap_added_kib = 0;     // of the first worker
};

// Forks n workers that run work() and then wait; sums their rollups while all of them wait, and
// reads their holders, and the first one's apart. With with_master, the sums also count this
// process's own memory (taken with the workers').
bool measure_workers(int n, const std::function<bool()> &work, bool with_master, const std::string &install,
                     Rollup *sum, Holders *first, Holders *all, double *heap_added) {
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
    if (ok && (!read_rollup(pid, sum) || !read_holders(pid, install, all))) ok = false;
  if (ok && with_master && (!read_rollup(getpid(), sum) || !read_holders(getpid(), install, all))) ok = false;
  if (ok && !workers.empty() && !read_holders(workers[0], install, first)) ok = false;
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
  std::vector<double *> fields = {&m->idle.pss_kib, &m->idle.private_dirty_kib, &m->loaded.pss_kib,
                                  &m->loaded.private_dirty_kib};
  for (Holders *h : {&m->idle_one, &m->loaded_one, &m->idle_all, &m->loaded_all})
    for (int i = 0; i < kHolderFields; ++i) fields.push_back(holder_field(h, i));
  fields.push_back(&m->heap_added_kib);
  const char *at = text.c_str();
  for (double *field : fields) {
    int used = 0;
    if (std::sscanf(at, "%lf%n", field, &used) != 1) return false;
    at += used;
  }
  return true;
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

// The counters of a measurement: the Pss of the workers together (net of idle workers) over one
// copy, with and without the program's and libraries' shared pages that loading workers touch (a
// fixed part: shared with every process that maps them, it does not grow with N), and split by
// what holds it. base_kib is what one copy holds beyond the install's files the worker maps (the
// restored region of a dump file); a worker that maps none counts fallback_kib as one copy.
void memory_counters(benchmark::State &state, const Measured &m, int n, double base_kib, double fallback_kib) {
  const double pss_kib = m.loaded.pss_kib - m.idle.pss_kib;
  double copy_kib = base_kib + m.loaded_one.install_files_kib;
  if (copy_kib == 0) copy_kib = fallback_kib;
  const double library_kib = m.loaded_all.library_shared_pss_kib - m.idle_all.library_shared_pss_kib;
  state.counters["processes"] = n;
  state.counters["copy_KiB"] = copy_kib;
  state.counters["db_pss_KiB"] = pss_kib;
  state.counters["db_pss_KiB_each"] = pss_kib / n;
  state.counters["copies"] = copy_kib > 0 ? pss_kib / copy_kib : 0;
  state.counters["copies_without_libraries"] = copy_kib > 0 ? (pss_kib - library_kib) / copy_kib : 0;
  state.counters["install_pss_KiB"] = m.loaded_all.install_pss_kib - m.idle_all.install_pss_kib;
  state.counters["heap_pss_KiB"] = m.loaded_all.heap_pss_kib - m.idle_all.heap_pss_kib;
  state.counters["library_shared_pss_KiB"] = library_kib;
  state.counters["library_private_pss_KiB"] = m.loaded_all.library_private_pss_kib - m.idle_all.library_private_pss_kib;
  state.counters["other_pss_KiB"] = m.loaded_all.other_pss_kib - m.idle_all.other_pss_kib;
  state.counters["db_private_dirty_KiB"] = m.loaded.private_dirty_kib - m.idle.private_dirty_kib;
  state.counters["private_dirty_KiB_each"] = (m.loaded.private_dirty_kib - m.idle.private_dirty_kib) / n;
  state.counters["copied_db_KiB_each"] = m.loaded_one.database_copied_kib - m.idle_one.database_copied_kib;
  state.counters["heap_dirty_KiB_each"] = m.loaded_one.heap_kib - m.idle_one.heap_kib;
  state.counters["other_dirty_KiB_each"] = m.loaded_one.other_kib - m.idle_one.other_kib;
  state.counters["heap_added_KiB_each"] = m.heap_added_kib;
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
  // One copy of the install: the files of it that a worker maps, and for a dump file the region it
  // is restored into (its mapped twin less the twin's 32-byte header).
  const double region_kib =
      variant == Variant::dump_file_loaded
          ? static_cast<double>(file_size(installed_dir(kMemorySet, Install::gen1) + ".rulesdump") - 32) / 1024
          : 0;

  Measured m;
  for (auto _ : state) {
    if (!run_master(master_arguments(variant_name(variant), n, dir, path, sample_set(kMemorySet).call), &m)) {
      state.SkipWithError("a worker could not load the database or its memory could not be read");
      break;
    }
  }
  memory_counters(state, m, n, region_kib, static_cast<double>(file_size(path)) / 1024);
  state.counters["rules"] = kMemorySet;
  state.counters["file_KiB"] = static_cast<double>(file_size(path)) / 1024;
  if (is_gen2(install)) state.counters["scratch_KiB"] = static_cast<double>(scratch) / 1024;
}

// The install of a shape's 10000 rules in one generation, N workers each loading it
// (shape_pss/SHAPE/N for the second generation, shape_pss/SHAPE_gen1/N for the first).
void shape_pss(benchmark::State &state, const std::string &shape, bool gen2) {
  const int n = static_cast<int>(state.range(0));
  const Install install = gen2 ? Install::gen2 : Install::gen1;
  std::string error;
  if (!use_database(shape, 10000, install, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  release_database();
  const std::string &dir = installed_dir(shape, 10000, install);
  const std::string path = dir + (gen2 ? ".rules.v2" : ".rulesdump");
  Measured m;
  for (auto _ : state) {
    if (!run_master(master_arguments(gen2 ? "v2_loaded" : "mapped_dump_loaded", n, dir, path,
                                     rule_set(shape, 10000).call),
                    &m)) {
      state.SkipWithError("a worker could not load the database or its memory could not be read");
      break;
    }
  }
  memory_counters(state, m, n, 0, static_cast<double>(file_size(path)) / 1024);
  state.counters["file_KiB"] = static_cast<double>(file_size(path)) / 1024;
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
  // No workers: the work runs once in this process (to profile what it leaves, e.g. under heaptrack).
  if (n == 0) _exit(work() ? 0 : 1);  // what it holds is not released first
  const bool preloaded = variant == "mapped_dump_preloaded" || variant == "v2_preloaded";
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) return 1;
  const std::string install = std::string(real) + "/";
  Measured m;
  double idle_heap = 0;
  if (!measure_workers(n, [] { return true; }, preloaded, install, &m.idle, &m.idle_one, &m.idle_all, &idle_heap))
    return 1;
  if (preloaded && vrex_make_global_copy(nullptr) != 0) return 1;
  if (!measure_workers(n, work, preloaded, install, &m.loaded, &m.loaded_one, &m.loaded_all, &m.heap_added_kib))
    return 1;
  std::printf("%.1f %.1f %.1f %.1f", m.idle.pss_kib, m.idle.private_dirty_kib, m.loaded.pss_kib,
              m.loaded.private_dirty_kib);
  for (Holders *h : {&m.idle_one, &m.loaded_one, &m.idle_all, &m.loaded_all})
    for (int i = 0; i < kHolderFields; ++i) std::printf(" %.1f", *holder_field(h, i));
  std::printf(" %.1f\n", m.heap_added_kib);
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
    for (const bool gen2 : {true, false})
      benchmark::RegisterBenchmark(("shape_pss/" + shape + (gen2 ? "" : "_gen1")).c_str(), shape_pss, shape, gen2)
          ->Apply(eight_and_32);
  return true;
}();
}  // namespace

}  // namespace vrex::bench

