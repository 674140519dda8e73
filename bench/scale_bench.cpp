// Floors of the check benchmarks, measured in the same run as the checks (check_bench.cpp):
// - first generation: the plain walk (every chain, every rule, the rule matcher without the index
//   or the memo, a clock pair around each rule with counting on), a reference kept here and not in
//   the library's check path;
// - second generation: the bare Hyperscan scans of the same inputs over the same databases with
//   the confirmations their hits need, and nothing else (no fixed tests, no rule choice).
#include <benchmark/benchmark.h>

#include <hs/hs_runtime.h>

#include <cstring>
#include <string>

#include "bench/alloc_count.h"
#include "bench/bench_env.h"
#include "bench/rule_shapes.h"
#include "context/params.h"
#include "context/script.h"
#include "db/model.h"
#include "engine/pd_check.h"
#include "db/pd_database.h"
#include "db/pd_index.h"
#include "engine/chain_check.h"
#include "engine/rule_matcher.h"
#include "engine/script_rules.h"
#include "util/pcre_util.h"
#include "util/strings.h"

namespace {

using vrex::bench::Install;

// The chain check as the plain walk: every rule of every walked chain in link order.
void plain_walk_check(check_result *result, const char *function, char *flow, std::uint64_t length, int min_level,
                      int key) {
  using namespace vrex;
  // Zeroed first, so a call without a match carries no fields over from an earlier check that used
  // the same result.
  std::memset(result, 0, sizeof *result);
  const rule_record *matched = nullptr;
  const rules_root *root = current_root();
  // A null root leaves nothing to walk but still reaches the script rules below. The matched test
  // ends both loops at the first hit, so chain order and link order decide which rule is reported.
  for (const rules_chain *ch = root != nullptr ? chains(root) : nullptr; ch != nullptr && matched == nullptr;
       ch = next_chain(ch)) {
    // With key 0 no chain is chosen by its key and the always-checked ones remain. A chain that
    // meets both conditions is still walked once.
    if (!((key != 0 && chain_key(ch) == static_cast<std::uint32_t>(key)) || check_always(ch))) continue;
    for (const rule_link *l = chain_rules(ch); l != nullptr && matched == nullptr; l = next_link(l)) {
      const rule_record *rule = link_rule(l);
      // Skipped before the clock is read, so passed-over rules add nothing to the counters.
      if (rule == nullptr || rule_level(rule) < min_level || (rule_flags(rule) & kRuleFlagRequestStart) != 0)
        continue;
      std::uint64_t start = 0;
      vrex_counter_saver_savetimer(&start);
      if (vrex_default_recognizer_rule_match(rule, flow, length, function) != 0) matched = rule;
      // Runs for rejected rules too, so each rule handed to the matcher gets its own time.
      // Stopping the loop before this call would lose the matching rule's entry.
      vrex_counter_saver_add_rule(rule_id32(rule), start);
    }
  }
  // The per-script rules are a fallback, tried when no chain rule matched; a chain match takes
  // precedence.
  if (matched == nullptr) matched = vrex_script_default_recognizer(function, flow, length);
  if (matched != nullptr) record_rule_match(result, matched);
  finish_check_result(result, 0);
}

void gen1_plain_walk(benchmark::State &state, bool match, bool counting) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  std::string error;
  if (!vrex::bench::use_database(rules, Install::gen1, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto &call = vrex::bench::sample_set(rules).call;
  vrex::bench::set_call_params(match ? call.params_match : call.params_nomatch);
  vrex_counter_saver_set_active(counting, counting);
  vrex_counter_saver_reset();
  std::string flow = call.flow;
  check_result r;
  auto check = [&] {
    // The walk takes the flow as a writable buffer, so the newest letter is put back before each
    // check.
    flow[0] = call.letter;
    plain_walk_check(&r, call.function.c_str(), flow.data(), flow.size(), 0, call.key);
    benchmark::DoNotOptimize(r);
  };
  // Runs once outside the count, so regex_per_check describes a repeated check and not the first
  // one after the database was loaded.
  check();
  const unsigned long long regex = bench_regex_runs();
  check();
  state.counters["regex_per_check"] = static_cast<double>(bench_regex_runs() - regex);
  for (auto _ : state) check();
  // Switches counting off again so that benchmarks run later in the same process do not inherit
  // it.
  vrex_counter_saver_set_active(0, 0);
  // Looks at the result of the last check: 1 is expected for the matching call and 0 for the
  // other. A walk that disagrees is reported as an error, since its time would be no fair
  // reference.
  if (r.result != (match ? 1 : 0)) state.SkipWithError("the plain walk gave another result than the check");
}

// ---- Second-generation floor ----------------------------------------------------------------

struct floor_context {
  const char *subject;
  std::uint64_t length;
  std::uint64_t *bits;
  // Set where one hit settles the question, as for exclude patterns and domains; the other scans
  // collect every bit.
  bool stop_on_hit;
  // Null means that the function's tested bits are not known, and then no hit is dropped on their
  // account.
  const unsigned char *needed;  // the checked function's tested bits (its conditions' hits need a confirmation)
};

// A hit: identifiers below N count at once, the others run their confirmation (prepared at init).
int floor_hit(unsigned id, unsigned long long, unsigned long long, unsigned, void *ctx) {
  auto *c = static_cast<floor_context *>(ctx);
  const unsigned char *base = vrex::pd_map();
  std::uint64_t bit = id;
  // Below the limit the identifier is itself the bit number. From the limit on it names a
  // confirmation entry, and the bit to set comes from that entry.
  if (id >= vrex::pd_header_first_confirmed_id(base)) {
    const vrex::pd_index *ix = vrex::current_pd_index();
    bool known = false;
    const unsigned char *checked = ix != nullptr ? vrex::pd_index_confirm(ix, id, &known) : nullptr;
    vrex::pd_confirm_entry e;
    // Without an index, checked stays null and the hit is dropped, which also means that ix may be
    // used freely further down. Returning 0 lets the scan go on.
    if (checked == nullptr || !vrex::prepare_confirm(checked, &e, false)) return 0;
    // A hit of a bit the function does not test (a database several functions share) needs none.
    if (c->needed != nullptr && e.bit >= 64 && e.bit < 64ull * static_cast<std::uint64_t>(vrex::pd_bitset_words()) &&
        ((vrex::load_u64(c->needed, 8 * (e.bit >> 6)) >> (e.bit & 63)) & 1) == 0)
      return 0;
    const pcre_extra extra = vrex::confirm_extra(e, ix->tables);
    if (!vrex::pcre_matches(e.pattern, &extra, c->subject, static_cast<int>(c->length), vrex::kPdConfirmOptions))
      return 0;
    bit = e.bit;
  }
  // Bit 130 lands in word 2 as bit 2. The modulo keeps the write inside the array whatever number
  // the database supplies.
  c->bits[(bit >> 6) % vrex::kPdMaxBitsetWords] |= std::uint64_t{1} << (bit & 63);
  // Any value other than 0 makes Hyperscan end the scan, and hs_scan then returns
  // HS_SCAN_TERMINATED, which callers see as a hit.
  return c->stop_on_hit ? -3 : 0;
}

int floor_scan(std::uint64_t db, const char *subject, std::uint64_t length, std::uint64_t *bits, bool stop,
               const unsigned char *needed = nullptr) {
  // A database that is absent counts as a scan without hits, so callers need not test for it.
  const unsigned char *image = vrex::pd_at(db);
  if (image == nullptr) return 0;
  floor_context c{subject, length, bits, stop, needed};
  // The callback runs inside hs_scan, so the context can live on the stack.
  return hs_scan(reinterpret_cast<const hs_database_t *>(image), subject, static_cast<unsigned>(length), 0,
                 vrex::pd_scratch(), floor_hit, &c);
}

// The scans that the function's flags select over the call's flow, parameters and script name.
std::uint64_t floor_scans(const unsigned char *f, const char *flow, std::uint64_t flow_length) {
  using namespace vrex;
  std::uint64_t bits[kPdMaxBitsetWords] = {};
  const unsigned char *base = pd_map();
  const std::uint64_t flags = pd_function_flags(f);
  const int params = param_count();
  const char *script = current_script_name();
  const std::uint64_t script_length = current_script_length();
  const pd_index *ix = current_pd_index();
  pd_function_index entry;
  // Stays null without an index or when the function has no entry in it; needed is then null too
  // and floor_hit confirms hits for all bits.
  const pd_function_index *fi = ix != nullptr && pd_index_function(ix, f, &entry) ? &entry : nullptr;
  const unsigned char *needed = fi != nullptr ? ix->needed.bytes_at(fi->needed_base) : nullptr;
  if (flags & kPdFlagFlow) floor_scan(pd_function_flow_database_offset(f), flow, flow_length, bits, false, needed);
  // These scans do not stop on a hit, so a result other than 0 means that Hyperscan failed, and
  // the remaining parameters are left out.
  if (flags & kPdFlagParameters)
    for (int i = 0; i < params; ++i)
      if (floor_scan(pd_function_parameters_database_offset(f), param_value(i),
                     static_cast<std::uint64_t>(param_length(i)), bits, false, needed) != 0)
        break;
  if ((flags & kPdFlagScript) && script_length > 0)
    floor_scan(pd_function_script_database_offset(f), script, script_length, bits, false, needed);
  // Parameters are numbered from 1 in the flag names but from 0 in param_value, hence the count
  // checks of 0 here and 1 below.
  if ((flags & kPdFlagParameter1) && params > 0)
    floor_scan(pd_function_parameter1_database_offset(f), param_value(0), static_cast<std::uint64_t>(param_length(0)),
               bits, false, needed);
  if ((flags & kPdFlagParameter2) && params > 1)
    floor_scan(pd_function_parameter2_database_offset(f), param_value(1), static_cast<std::uint64_t>(param_length(1)),
               bits, false, needed);
  const std::uint64_t exclude = pd_header_exclude_database_offset(base);
  // Parameters of 4 bytes or fewer are not scanned, and the first hit ends the loop. No needed
  // bits are passed, so hits of the exclude database are not filtered by function.
  if (flags & kPdFlagExcludeArgs)
    for (int i = 0; i < params; ++i)
      if (param_length(i) > 4 &&
          floor_scan(exclude, param_value(i), static_cast<std::uint64_t>(param_length(i)), bits, true) != 0)
        break;
  if ((flags & kPdFlagExcludeScript) && script_length > 4) floor_scan(exclude, script, script_length, bits, false);
  // Tested once up front, so no domain is extracted from the parameters when there is no domain
  // database to scan.
  if ((flags & kPdFlagDomain) && pd_at(pd_header_domain_database_offset(base)) != nullptr) {
    char domain[256] = {};
    for (int i = 0; i < params; ++i) {
      if (param_length(i) <= 4) continue;
      vrex_extract_domain_name(param_value(i), domain);
      // strnlen bounds the scan to the buffer even if no terminator were found in it.
      if (floor_scan(pd_header_domain_database_offset(base), domain, strnlen(domain, sizeof domain), bits, true) != 0)
        break;
    }
  }
  // One word is enough, as callers just hand it to DoNotOptimize so that the scans are not
  // optimised away.
  return bits[0];
}

void gen2_floor(benchmark::State &state, bool match) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  std::string error;
  if (!vrex::bench::use_database(rules, Install::gen2, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto &call = vrex::bench::sample_set(rules).call;
  const auto *f = reinterpret_cast<const unsigned char *>(vrex::bench::checked_pd_function(call.function));
  vrex::bench::set_call_params(match ? call.params_match : call.params_nomatch);
  const std::string flow = call.flow;
  const unsigned long long regex = bench_regex_runs();
  // Counts the expression runs of a single pass before timing starts; in the floor these come from
  // confirmations in floor_hit.
  benchmark::DoNotOptimize(floor_scans(f, flow.data(), flow.size()));
  state.counters["regex_per_check"] = static_cast<double>(bench_regex_runs() - regex);
  for (auto _ : state) benchmark::DoNotOptimize(floor_scans(f, flow.data(), flow.size()));
}

// The argument is the number of rules, which the benchmarks read back with state.range(0).
void sizes(benchmark::internal::Benchmark *b) { b->Arg(1000)->Arg(10000); }

// The second-generation check of each generated shape beside its floor (shape_check/SHAPE/CALL/N
// and shape_floor/SHAPE/CALL/N).
// Loads the shape's second-generation install and sets the call's parameters; the call, or nullptr
// (the benchmark then skips with the reason).
const vrex::bench::SampleCall *use_shape(benchmark::State &state, const std::string &shape, bool match) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  std::string error;
  if (!vrex::bench::use_database(shape, rules, Install::gen2, &error)) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  const auto &call = vrex::bench::rule_set(shape, rules).call;
  vrex::bench::set_call_params(match ? call.params_match : call.params_nomatch);
  // The caller uses this pointer after the function has returned, so rule_set has to hand out an
  // object that outlives the call.
  return &call;
}

void shape_check(benchmark::State &state, const std::string &shape, bool match) {
  const vrex::bench::SampleCall *c = use_shape(state, shape, match);
  // use_shape has already marked the benchmark as skipped with the reason, so returning is all
  // that is left to do.
  if (c == nullptr) return;
  const auto &call = *c;
  const pd_function *f = vrex::bench::checked_pd_function(call.function);
  std::string flow = call.flow;
  check_result r;
  // As in the plain walk, the first check stays out of the count and the second one supplies
  // regex_per_check.
  vrex::bench::check_gen2(call, f, flow, &r);
  const unsigned long long regex = bench_regex_runs();
  vrex::bench::check_gen2(call, f, flow, &r);
  state.counters["regex_per_check"] = static_cast<double>(bench_regex_runs() - regex);
  for (auto _ : state) {
    vrex::bench::check_gen2(call, f, flow, &r);
    benchmark::DoNotOptimize(r);
  }
  // Guards the timing: a check that gave the wrong verdict is reported as an error instead of as a
  // speed.
  if (r.result != (match ? 1 : 0)) state.SkipWithError("the check gave another result than the first time");
  // Shows the database's bitset width beside the times, since it may differ from shape to shape
  // and size to size.
  state.counters["bitset_words"] = vrex::pd_header_bitset_words(vrex::pd_map());
}

void shape_floor(benchmark::State &state, const std::string &shape, bool match) {
  const vrex::bench::SampleCall *c = use_shape(state, shape, match);
  if (c == nullptr) return;
  const auto &call = *c;
  const auto *f = reinterpret_cast<const unsigned char *>(vrex::bench::checked_pd_function(call.function));
  const std::string flow = call.flow;
  const unsigned long long regex = bench_regex_runs();
  benchmark::DoNotOptimize(floor_scans(f, flow.data(), flow.size()));
  state.counters["regex_per_check"] = static_cast<double>(bench_regex_runs() - regex);
  for (auto _ : state) benchmark::DoNotOptimize(floor_scans(f, flow.data(), flow.size()));
}

// The constant exists for its initialiser, which registers the benchmarks during static
// initialisation, before main runs them. bench_shapes must therefore work that early.
const bool shape_benchmarks_registered = [] {
  for (const auto &s : vrex::bench::bench_shapes())
    for (const bool match : {false, true}) {
      const std::string call = match ? "match" : "nomatch";
      // Check and floor are registered in pairs under the same shape, call and size, so their
      // times can be compared line by line.
      benchmark::RegisterBenchmark(("shape_check/" + s.name + "/" + call).c_str(), shape_check, s.name, match)->Apply(sizes);
      benchmark::RegisterBenchmark(("shape_floor/" + s.name + "/" + call).c_str(), shape_floor, s.name, match)->Apply(sizes);
    }
  return true;
}();

}  // namespace

BENCHMARK_CAPTURE(gen1_plain_walk, nomatch, false, false)->Apply(sizes);
BENCHMARK_CAPTURE(gen1_plain_walk, match, true, false)->Apply(sizes);
// Same walk as the first line but with the counters switched on; the difference between the two is
// the cost of timing each rule.
BENCHMARK_CAPTURE(gen1_plain_walk, nomatch_counting, false, true)->Apply(sizes);
BENCHMARK_CAPTURE(gen2_floor, nomatch, false)->Apply(sizes);
BENCHMARK_CAPTURE(gen2_floor, match, true)->Apply(sizes);
