// The first- and second-generation checks over the generated rule shapes (bench/rule_shapes.h),
// 1000 and 10000 rules, the non-matching and the matching call of each set, both generations
// compiled from the same source and installed as the compiler writes them (with the manifest and,
// for the first generation, the chain index file): shape_check/SHAPE_GEN_CALL/RULES. Before timing,
// each benchmark checks that the non-matching call gives no match and the matching call reports the
// set's last rule.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_env.h"
#include "bench/rule_shapes.h"
#include "compiler/compile_rules.h"
#include "db/chain_index.h"
#include "db/pd_database.h"
#include "util/paths.h"

namespace {

using namespace vrex::bench;

struct ShapeInstall {
  SampleSet set;
  std::string dir;
};

const ShapeInstall &shape_install(const std::string &shape, std::size_t rules) {
  static std::map<std::pair<std::string, std::size_t>, std::unique_ptr<ShapeInstall>> installs;
  auto &slot = installs[{shape, rules}];
  if (slot) return *slot;
  auto made = std::make_unique<ShapeInstall>();
  made->set = make_shaped_set(bench_shape(shape), rules);
  slot = std::move(made);
  std::string tmpl = (std::filesystem::temp_directory_path() / "vrex-bench-shape-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  slot->dir = tmpl + "/";
  const std::string failure = vrex::compiler::install_compiled(slot->set.compiled, slot->dir, {});
  if (!failure.empty()) throw std::runtime_error("cannot install the shaped set: " + failure);
  return *slot;
}

void shape_check(benchmark::State &state, const char *shape, bool gen2, bool match) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  const ShapeInstall *made = nullptr;
  try {
    made = &shape_install(shape, rules);
  } catch (const std::exception &e) {
    state.SkipWithError(e.what());
    return;
  }
  const ShapeInstall &in = *made;
  release_database();  // the sample sets' loads start afresh after this one
  vrex::set_data_dir_for_tests(in.dir.c_str());
  vrex::pd_use_default_database_paths();
  const std::string none = in.dir + "none.rules.v2";
  if (!gen2) vrex_pd_set_v2_database_paths(none.c_str(), none.c_str());
  if (vrex_make_global_copy(nullptr) != 0 || vrex_get_database_version() != (gen2 ? 1 : 0)) {
    state.SkipWithError("the shaped set did not load in the generation asked for");
    release_database();
    return;
  }
  const SampleCall &call = in.set.call;
  const pd_function *f = gen2 ? checked_pd_function(call.function) : nullptr;
  set_call_params(match ? call.params_match : call.params_nomatch);
  std::string flow = call.flow;
  check_result r;
  auto check = [&] {
    if (gen2) check_gen2(call, f, flow, &r);
    else check_gen1(call, flow, &r);
  };
  check();
  const bool right = match ? r.result == 1 && static_cast<std::uint32_t>(r.chain_id) == call.match_id : r.result == 0;
  if (!right) state.SkipWithError("the shaped set's call gave another result than it is made for");
  for (auto _ : state) {
    check();
    benchmark::DoNotOptimize(r);
  }
  if (!gen2)
    if (const vrex::chain_index *ix = vrex::current_chain_index())
      state.counters["index_file"] = ix->mapping != nullptr ? 1 : 0;
  release_database();
  vrex::pd_use_default_database_paths();
}

void sizes(benchmark::internal::Benchmark *b) { b->Arg(1000)->Arg(10000); }

}  // namespace

#define VREX_SHAPE_CHECKS(shape)                                                   \
  BENCHMARK_CAPTURE(shape_check, shape##_gen1_nomatch, #shape, false, false)->Apply(sizes); \
  BENCHMARK_CAPTURE(shape_check, shape##_gen2_nomatch, #shape, true, false)->Apply(sizes);  \
  BENCHMARK_CAPTURE(shape_check, shape##_gen1_match, #shape, false, true)->Apply(sizes);    \
  BENCHMARK_CAPTURE(shape_check, shape##_gen2_match, #shape, true, true)->Apply(sizes)

VREX_SHAPE_CHECKS(spread);
VREX_SHAPE_CHECKS(every);
VREX_SHAPE_CHECKS(narrow);
VREX_SHAPE_CHECKS(literal);
