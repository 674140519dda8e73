// Per-call costs of the small operations a host or a check makes on every hooked call: recording
// the call in the flow, storing a parameter, a lookup in a map stored in the database, the partial
// search of a stored set, and the counter pair that brackets every rule evaluation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "db/model.h"

namespace {

using vrex::bench::Install;

constexpr std::size_t kMicroSet = 1000;

void queue_buffer_add(benchmark::State &state) {
  vrex_queue_buffer_init(0);
  int code = 0;
  for (auto _ : state) {
    vrex_queue_buffer_add('a' + code);
    code = (code + 1) % 26;
  }
  benchmark::DoNotOptimize(vrex_queue_buffer_string());
}
BENCHMARK(queue_buffer_add);

// One add per iteration; the full table is emptied (a store of 0) on every tenth.
void add_func_param_new(benchmark::State &state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'p');
  vrex_free_func_params_new();
  for (auto _ : state) {
    if (vrex_add_func_param_new(text.c_str(), text.size()) != 0) {
      vrex_free_func_params_new();
      vrex_add_func_param_new(text.c_str(), text.size());
    }
  }
  vrex_free_func_params_new();
}
BENCHMARK(add_func_param_new)->Arg(48)->Arg(1500);

bool load_micro_set(benchmark::State &state) {
  std::string error;
  if (vrex::bench::use_database(kMicroSet, Install::gen1, &error)) return true;
  state.SkipWithError(error.c_str());
  return false;
}

// map_get_ on the stored function-letter map: the hooked names in turn (hit), or names that are
// not hooked (miss).
void map_get_stored(benchmark::State &state, bool hit) {
  if (!load_micro_set(state)) return;
  const map *letters = vrex::function_letters(vrex_get_global_data());
  std::vector<std::string> keys;
  for (const auto &[name, letter] : vrex::bench::sample_functions()) keys.push_back(hit ? name : name + "_x");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map_get_(letters, keys[i].c_str()));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK_CAPTURE(map_get_stored, hit, true);
BENCHMARK_CAPTURE(map_get_stored, miss, false);

// vrex_rev_ordered_find_partial on the stored target set (200 path endings) with paths of the
// kind a call passes, some ending with a stored ending and some not.
void rev_set_find_partial(benchmark::State &state) {
  if (!load_micro_set(state)) return;
  const rev_set *set = vrex::target_set(vrex_get_global_data());
  const auto &paths = vrex::bench::sample_search_paths();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string &p = paths[i];
    benchmark::DoNotOptimize(vrex_rev_ordered_find_partial(set, p.data(), static_cast<std::uint32_t>(p.size())));
    if (++i == paths.size()) i = 0;
  }
}
BENCHMARK(rev_set_find_partial);

// vrex_counter_saver_savetimer and vrex_counter_saver_add_rule around an empty span, over 1000
// identifiers in turn, with counting on (after a reset) or off.
void counter_pair(benchmark::State &state, bool on) {
  vrex_counter_saver_set_active(on, on);
  vrex_counter_saver_reset();
  std::uint32_t id = 0;
  for (auto _ : state) {
    std::uint64_t start = 0;
    vrex_counter_saver_savetimer(&start);
    vrex_counter_saver_add_rule(1000 + id, start);
    if (++id == 1000) id = 0;
  }
  vrex_counter_saver_set_active(0, 0);
}
BENCHMARK_CAPTURE(counter_pair, on, true);
BENCHMARK_CAPTURE(counter_pair, off, false);

}  // namespace
