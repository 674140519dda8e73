/*
 * Builds rule sets on demand, installs them into temporary data directories and makes one of them
 * the engine's current database. A request in use_database runs from the set through its installed
 * directory to the engine's loader, then two trial calls show that the database answers as the set
 * says. Sets and directories are cached for the life of the process, while the flag and key of the
 * current database let a repeated request skip the load. Compile timing stands apart: it runs in a
 * forked child that returns its figure through a pipe.
 */
#include "bench/bench_env.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "bench/alloc_count.h"
#include "bench/rule_shapes.h"
#include "db/loader.h"
#include "db/pd_database.h"
#include "util/paths.h"

namespace vrex::bench {

namespace {

using SetKey = std::pair<std::string, std::size_t>;  // shape ("sample" for the sample sets), rules

// The map keeps its nodes in place and holds the sets by pointer, so a reference handed out by
// rule_set stays valid while further sets are added.
std::map<SetKey, std::unique_ptr<SampleSet>> &sets() {
  static std::map<SetKey, std::unique_ptr<SampleSet>> s;
  return s;
}

// A temporary data directory, removed with the program.
struct Installation {
  std::string path;  // with its trailing "/"
  Installation() = default;
  // A copy would remove the same directory from its own destructor, while the original still names
  // it. The map therefore builds its values in place.
  Installation(const Installation &) = delete;
  ~Installation() {
    // The error code overload keeps a failed removal from throwing out of a destructor at program
    // end.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

std::map<std::pair<SetKey, Install>, Installation> &installations() {
  static std::map<std::pair<SetKey, Install>, Installation> m;
  return m;
}

// Means something only while loaded is true; release_database clears the flag and leaves the key
// as it was.
std::pair<SetKey, Install> current{{"", 0}, Install::gen1};
bool loaded = false;
unsigned long long first_allocs = 0;

}  // namespace

const SampleSet &rule_set(const std::string &shape, std::size_t rules) {
  auto &slot = sets()[{shape, rules}];
  // The slot is filled after the set is complete: when making it throws, the slot stays null and
  // the next request tries again.
  if (!slot)
    slot = std::make_unique<SampleSet>(shape == kSampleShape ? make_sample_set(rules)
                                                             : make_shaped_set(bench_shape(shape), rules));
  return *slot;
}

const SampleSet &sample_set(std::size_t rules) { return rule_set(kSampleShape, rules); }

const std::string &installed_dir(std::size_t rules, Install install) { return installed_dir(kSampleShape, rules, install); }

const std::string &installed_dir(const std::string &shape, std::size_t rules, Install install) {
  Installation &in = installations()[{{shape, rules}, install}];
  if (!in.path.empty()) return in.path;
  const SampleSet &s = rule_set(shape, rules);
  // mkdtemp replaces the six X's in place, which is why the template is a writable string;
  // afterwards it holds the real directory name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vrex-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  in.path = tmpl + "/";
  // Everything but the databases is the same in every installation; a loader prefers ".rules.v2"
  // whenever it is there, so the first generation is installed without it.
  compiler::InstallOptions options;
  options.outputs = compiler::kWriteWhitelist | compiler::kWriteScriptRules | compiler::kWriteExclude |
                    (is_gen2(install) ? compiler::kWriteV2 : compiler::kWriteV1);
  const std::string failure = compiler::install_compiled(s.compiled, in.path, options);
  if (!failure.empty()) throw std::runtime_error("cannot install the sample set: " + failure);
  // The link's target is taken relative to the data directory, giving the folder that holds the
  // files just installed. The removals below work in that folder.
  const std::string folder = in.path + std::filesystem::read_symlink(in.path + kInstallLink).string() + "/";
  if (install == Install::gen1_dump_file && std::remove((folder + ".rulesdump").c_str()) != 0)
    throw std::runtime_error("cannot remove the mapped twin of the sample set");
  // Applies to gen1, gen1_dump_file and gen2.
  if (install != Install::gen1_verified && install != Install::gen2_verified &&
      std::remove((folder + kManifestName).c_str()) != 0)
    throw std::runtime_error("cannot remove the manifest of the sample set");
  return in.path;
}

unsigned long long first_check_allocs() { return first_allocs; }

void release_database() {
  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  vrex_free_global_copy();
  loaded = false;
}

void point_data_dir_at(std::size_t rules, Install install) { point_data_dir_at(kSampleShape, rules, install); }

void point_data_dir_at(const std::string &shape, std::size_t rules, Install install) {
  // Installing comes first: if it throws, the database that is current stays loaded.
  const std::string &dir = installed_dir(shape, rules, install);
  release_database();
  set_data_dir_for_tests(dir.c_str());
  pd_use_default_database_paths();
}

// Walks the function entries by index until the null entry that ends them, passing over entries
// without a name. The result points into the mapping, so it belongs to the database current at the
// time of the call and has to be looked up again after another load.
const pd_function *checked_pd_function(const std::string &name) {
  const unsigned char *base = pd_map();
  if (base == nullptr) return nullptr;
  for (std::size_t i = 0;; ++i) {
    const std::uint64_t entry = pd_header_function_entry(base, i);
    if (pd_is_null(entry)) return nullptr;
    const char *n = pd_function_name(pd_at(entry));
    if (n != nullptr && name == n) return reinterpret_cast<const pd_function *>(pd_at(entry));
  }
}

void set_call_params(const std::vector<std::string> &params) {
  // Emptied first, or the parameters of the previous call would stay in front of the new ones.
  vrex_free_func_params_new();
  for (const auto &p : params) vrex_add_func_param_new(p.c_str(), p.size());
}

// The flow must not be empty, since its first byte is written. The parameters are not an argument:
// set_call_params has to have run before. The function goes in by name here, whereas check_gen2
// takes a record found beforehand.
void check_gen1(const SampleCall &call, std::string &flow, check_result *result) {
  flow[0] = call.letter;
  vrex_check_chain(nullptr, result, 0, call.function.c_str(), flow.data(), flow.size(), 0, call.key);
}

void check_gen2(const SampleCall &call, const pd_function *function, std::string &flow, check_result *result) {
  flow[0] = call.letter;
  vrex_pd_database_check(result, function, flow.data(), flow.size(), 0, 0, call.key);
}

bool use_database(std::size_t rules, Install install, std::string *error) {
  return use_database(kSampleShape, rules, install, error);
}

// On success the matching call's parameters are left in the table, so a benchmark sets its own
// before it checks.
bool use_database(const std::string &shape, std::size_t rules, Install install, std::string *error) {
  // A repeated request does no load and no trial calls; first_check_allocs then still gives the
  // figure of the earlier load.
  if (loaded && current == std::make_pair(SetKey{shape, rules}, install)) return true;
  point_data_dir_at(shape, rules, install);
  const int rc = vrex_make_global_copy(nullptr);
  if (rc != 0) {
    *error = "vrex_make_global_copy returned " + std::to_string(rc);
    return false;
  }
  const bool gen2 = is_gen2(install);
  // The version counts from zero: 0 is expected for a first-generation installation, 1 for a
  // second-generation one.
  if (vrex_get_database_version() != (gen2 ? 1 : 0)) {
    *error = "the loader did not take the expected generation";
    release_database();
    return false;
  }
  if (!gen2) {
    // The region's release function tells how it was loaded: a mapped twin is given back with
    // mmapdumpfile_free. For gen1_dump_file the expected answer is false.
    const bool mapped = rules_region_release() == &mmapdumpfile_free;
    if (mapped != maps_twin(install)) {
      *error = mapped ? "the loader mapped a twin that should not be there" : "the loader did not map the twin";
      release_database();
      return false;
    }
  }
  const SampleSet &s = rule_set(shape, rules);
  vrex_set_cur_php_fname(s.call.script.c_str(), nullptr, 1);
  loaded = true;
  current = {{shape, rules}, install};

  // The set's calls must give the results the benchmark names them by.
  check_result r;
  std::string flow = s.call.flow;
  // The non-matching call goes first, so that the allocations counted for it are those of the
  // first check after the load.
  for (int match = 0; match < 2; ++match) {
    set_call_params(match ? s.call.params_match : s.call.params_nomatch);
    // Read after the parameters are set, which keeps their allocations out of the figure.
    const unsigned long long allocs = bench_alloc_calls();
    if (gen2) {
      const pd_function *f = checked_pd_function(s.call.function);
      if (f == nullptr) {
        *error = "no record for the checked function";
        return false;
      }
      check_gen2(s.call, f, flow, &r);
    } else {
      check_gen1(s.call, flow, &r);
    }
    if (match == 0) first_allocs = bench_alloc_calls() - allocs;
    // The matching call must also name the right rule: result 1 with another chain id than
    // match_id counts as a failure.
    const bool ok = match ? (r.result == 1 && static_cast<std::uint32_t>(r.chain_id) == s.call.match_id)
                          : r.result == 0;
    if (!ok) {
      *error = std::string(match ? "matching" : "non-matching") + " call gave result " + std::to_string(r.result) +
               " chain " + std::to_string(r.chain_id);
      release_database();
      return false;
    }
  }
  return true;
}

// Compiles source in a child process; the child's elapsed seconds, or a negative value on failure.
double compile_in_child(const std::string &source, unsigned generations, bool install) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The compiler compiles its scanner databases on a few threads: the child runs on every online
    // CPU, as the tool does, even when the benchmark itself is pinned to one.
    cpu_set_t all;
    CPU_ZERO(&all);
    // A cpu_set_t has room for CPU_SETSIZE processors, hence the second bound. With 4 online, CPUs
    // 0 to 3 are set.
    for (long cpu = 0; cpu < sysconf(_SC_NPROCESSORS_ONLN) && cpu < CPU_SETSIZE; ++cpu) CPU_SET(static_cast<int>(cpu), &all);
    (void)sched_setaffinity(0, sizeof all, &all);
    std::string dir;
    if (install) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "vrex-bench-XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) _exit(1);
      dir = tmpl + "/";
    }
    // The clock starts once the temporary directory exists and is read before it is removed, so
    // neither step is timed.
    const auto start = std::chrono::steady_clock::now();
    const compiler::CompileResult r = compiler::compile_source(source, "bench.json", {}, generations);
    bool ok = r.ok;
    if (ok && install) {
      compiler::InstallOptions options;
      // generations is a bit mask: with both bits set, both databases are written in one install.
      options.outputs = (generations & compiler::kFirstGeneration ? compiler::kWriteV1 : 0u) |
                        (generations & compiler::kSecondGeneration ? compiler::kWriteV2 : 0u);
      ok = compiler::install_compiled(r.out, dir, options).empty();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (install) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    // A failed compile or install travels as -1 through the pipe, and the child still exits with
    // 0.
    const double out = ok ? seconds : -1;
    const bool sent = write(fds[1], &out, sizeof out) == sizeof out;
    // _exit skips the destructors of static objects; a normal exit would run those of the
    // inherited Installation entries and delete the parent's data directories.
    _exit(sent ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies without writing ends the read with 0
  // bytes; left open, the read would block for good.
  close(fds[1]);
  double seconds = -1;
  // When fork failed, the read is not tried. A short read also gives -1.
  if (pid < 0 || read(fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  close(fds[0]);
  // Waits after reading, to reap the child; its exit status is not looked at.
  if (pid > 0) waitpid(pid, nullptr, 0);
  return seconds;
}


}  // namespace vrex::bench
