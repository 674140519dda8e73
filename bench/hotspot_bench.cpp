// Figures behind the hot spots the check benchmarks point at.
//
// Test order: the rule matcher takes a rule's comparisons, searches and prefix tests before its
// regular expressions. Two databases of 1000 rules that a check evaluates in full, every rule
// rejected by the same parameter prefix test: flow test by a regular expression that passes, or by
// the letter, which passes as well. A difference between the two is the cost of expressions run
// before the prefix test that rejects.
//
// Start optimisation: the sample sets' installed databases checked as they are, and with the
// parameter patterns (every unanchored run) executed without PCRE_NO_START_OPTIMIZE, which the
// benchmark program's pcre_exec takes off for the experiment. The calls give the same results.
//
// Expression execution: a flow pattern and a parameter pattern of the sample sets run the way the
// matcher runs them (with their study data), and the parameter pattern with other options.
#include <benchmark/benchmark.h>

#include <pcre.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/alloc_count.h"
#include "bench/bench_env.h"
#include "db/model.h"

namespace {

namespace rb = vrex::rulesdb;
using json = nlohmann::ordered_json;

constexpr int kOrderRules = 1000;
constexpr char kFlowPattern[] = "[a-z]\\|(?:[a-z]\\|){0,5}i\\|";

void regex_then_prefix_reject(benchmark::State &state, bool flow_regex) {
  vrex::bench::release_database();
  const auto &call = vrex::bench::sample_set(100).call;
  json src;
  src["functions"] = json::parse(vrex::bench::sample_functions_json());
  json rules = json::array(), ids = json::array();
  for (int i = 0; i < kOrderRules; ++i) {
    json flow = flow_regex ? json{{"pattern", kFlowPattern}} : json{{"letter", std::string(1, call.letter)}};
    rules.push_back({{"id", 1000 + i}, {"name", "order-rule-" + std::to_string(i)}, {"flow", flow},
                     {"param", {{"prefix", "/etc/"}}}});
    ids.push_back(1000 + i);
  }
  src["chains"] = json::array({json{{"name", "file-write"}, {"key", call.key}, {"rules", ids}}});
  src["rules"] = rules;
  const rb::Database db = vrex::bench::compile_or_throw(src.dump(), "order.json").v1;
  rb::Region region = rb::build_region(db);
  vrex::set_current_model(region.root());
  vrex_set_cur_php_fname(call.script.c_str(), nullptr, 1);
  vrex::bench::set_call_params(call.params_nomatch);
  std::string flow = call.flow;
  check_result r;
  vrex::bench::check_gen1(call, flow, &r);
  if (r.result != 0) state.SkipWithError("a rule of the order database matched");
  for (auto _ : state) {
    vrex::bench::check_gen1(call, flow, &r);
    benchmark::DoNotOptimize(r);
  }
  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  vrex::clear_current_model();
  state.counters["rules"] = kOrderRules;
}
BENCHMARK_CAPTURE(regex_then_prefix_reject, flow_regex, true);
BENCHMARK_CAPTURE(regex_then_prefix_reject, flow_letter, false);

// One pattern over one subject, as the matcher runs it: flow patterns anchored over the flow,
// parameter patterns unanchored over a parameter, both without start optimisation.
void sample_start_optimised(benchmark::State &state, bool optimised) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  std::string error;
  if (!vrex::bench::use_database(rules, vrex::bench::Install::gen1, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto &call = vrex::bench::sample_set(rules).call;
  std::string flow = call.flow;
  check_result r;
  bench_regex_start_optimise_unanchored(optimised);
  vrex::bench::set_call_params(call.params_match);
  vrex::bench::check_gen1(call, flow, &r);
  const bool match_ok = r.result == 1 && static_cast<std::uint32_t>(r.chain_id) == call.match_id;
  vrex::bench::set_call_params(call.params_nomatch);
  vrex::bench::check_gen1(call, flow, &r);
  if (!match_ok || r.result != 0) state.SkipWithError("the calls do not give the set's results");
  for (auto _ : state) {
    vrex::bench::check_gen1(call, flow, &r);
    benchmark::DoNotOptimize(r);
  }
  bench_regex_start_optimise_unanchored(0);
}
BENCHMARK_CAPTURE(sample_start_optimised, as_run, false)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(sample_start_optimised, start_optimised, true)->Arg(1000)->Arg(10000);

void pattern_exec(benchmark::State &state, const char *pattern, bool flow, int options, bool jit) {
  const char *error = nullptr;
  int offset = 0;
  pcre *code = pcre_compile(pattern, 0, &error, &offset, nullptr);
  if (code == nullptr) {
    state.SkipWithError("the pattern does not compile");
    return;
  }
  pcre_extra *extra = pcre_study(code, jit ? PCRE_STUDY_JIT_COMPILE : 0, &error);
  int jitted = 0;
  if (jit && (extra == nullptr || pcre_fullinfo(code, extra, PCRE_INFO_JIT, &jitted) != 0 || !jitted)) {
    state.SkipWithError("no JIT code for the pattern");
    pcre_free_study(extra);
    pcre_free(code);
    return;
  }
  const auto &call = vrex::bench::sample_set(100).call;
  const std::string subject = flow ? call.flow : call.params_nomatch[1];
  int ovector[30];
  for (auto _ : state)
    benchmark::DoNotOptimize(
        pcre_exec(code, extra, subject.data(), static_cast<int>(subject.size()), 0, options, ovector, 30));
  pcre_free_study(extra);
  pcre_free(code);
  state.counters["subject_bytes"] = static_cast<double>(subject.size());
}
constexpr char kParamPattern[] = "\\bUNION\\s+SELECT\\b";
constexpr int kFlowOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
BENCHMARK_CAPTURE(pattern_exec, flow_as_run, kFlowPattern, true, kFlowOptions, false);
BENCHMARK_CAPTURE(pattern_exec, param_as_run, kParamPattern, false, PCRE_NO_START_OPTIMIZE, false);
// The library runs JIT code only for a few execution options, neither of those above: with JIT
// code present the call is the same.
BENCHMARK_CAPTURE(pattern_exec, param_as_run_jit_present, kParamPattern, false, PCRE_NO_START_OPTIMIZE, true);
// Without PCRE_NO_START_OPTIMIZE the library skips to the positions where a match can start.
BENCHMARK_CAPTURE(pattern_exec, param_start_optimised, kParamPattern, false, 0, false);
BENCHMARK_CAPTURE(pattern_exec, param_start_optimised_jit, kParamPattern, false, 0, true);

}  // namespace
