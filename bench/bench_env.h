// The benchmark program's installed data: each sample set is compiled once and installed by the
// rules compiler into data directories of its own (first generation with both dump forms, first
// generation as a dump file only, second generation; each with the whitelist, per-script rules and
// exclude list), and one of them is made current through the engine's own loader on demand. The
// directories are removed when the program ends.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bench/sample_rules.h"

namespace vrex::bench {

// Rules of the sample set whose first-generation region is about 10 MB: the set of the load and
// memory benchmarks.
inline constexpr std::size_t kTenMegabyteSet = 13250;

// Which installation of a set a data directory holds.
// Every installation is one install folder made current by the compiler; all but the verified
// ones have their manifest taken away, so that their loads read the files without checking them.
enum class Install {
  gen1,            // ".rules" and its ".rulesdump" twin: the loader maps the twin
  gen1_dump_file,  // ".rules", given as the explicit dump path: the loader restores it under the lock
  gen2,            // ".rules.v2"
  gen1_verified,   // gen1 with its manifest: every file checked before use
  gen2_verified,   // gen2 with its manifest
};

inline bool is_gen2(Install i) { return i == Install::gen2 || i == Install::gen2_verified; }
// Whether the loader maps the first generation's twin (a first-generation installation).
inline bool maps_twin(Install i) { return i == Install::gen1 || i == Install::gen1_verified; }

// The sample set of `rules` rules (made once per size).
const SampleSet &sample_set(std::size_t rules);

// The shape name of the sample sets among the generated shapes (bench/rule_shapes.h).
inline constexpr const char *kSampleShape = "sample";

// The set of `rules` rules of a shape: "sample" or a name of bench_shapes() (made once per size).
const SampleSet &rule_set(const std::string &shape, std::size_t rules);

// The data directory of an installation (installed on first use), with its trailing "/"; without
// a shape, of the sample set.
const std::string &installed_dir(std::size_t rules, Install install);
const std::string &installed_dir(const std::string &shape, std::size_t rules, Install install);

// Releases whatever database is current and loads the installation with vrex_make_global_copy,
// then makes the set's script the current script. Checks that the loader took the expected form
// and that the set's two calls give the expected results. False with *error set on any failure.
bool use_database(std::size_t rules, Install install, std::string *error);
bool use_database(const std::string &shape, std::size_t rules, Install install, std::string *error);

// Heap allocations made by the first check after the last load of use_database (the non-matching
// call), when allocations are counted.
unsigned long long first_check_allocs();

// Releases the current database (and forgets which one it was).
void release_database();

// Releases the current database and points the data directory at an installation without loading
// it, for benchmarks that load it themselves.
void point_data_dir_at(std::size_t rules, Install install);
void point_data_dir_at(const std::string &shape, std::size_t rules, Install install);

// The record of the named function in the mapped second-generation database, or nullptr.
const pd_function *checked_pd_function(const std::string &name);

// Makes params the parameter table of the current call.
void set_call_params(const std::vector<std::string> &params);

// One first-generation (chain) and one second-generation check of the set's call; flow is the
// caller's copy of the call's flow (its first byte, which a check may mark, is restored first).
void check_gen1(const SampleCall &call, std::string &flow, check_result *result);
void check_gen2(const SampleCall &call, const pd_function *function, std::string &flow, check_result *result);

// Compiles source (the generations of compiler::Generations) in a forked child, as the tool runs;
// the child's elapsed seconds, or a negative value when it failed. install: the compiled databases
// are also installed (install_compiled into a fresh temporary data directory, within the time), as
// vrex_rules_compile writes them: the first generation's chain index with its prefilters is made there.
double compile_in_child(const std::string &source, unsigned generations, bool install = false);

// The memory benchmark's small master process (vrex_bench --memory-master ARGS): forks the workers
// and prints their figures. argv holds the arguments after --memory-master; returns the exit status.
int memory_master(int argc, char **argv);

}  // namespace vrex::bench
