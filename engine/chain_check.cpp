// Check results, the chain check over the current model, and the small functions over its maps.
#include "engine/chain_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "context/config.h"
#include "context/counters.h"
#include "db/chain_index.h"
#include "engine/call_facts.h"
#include "engine/rule_matcher.h"
#include "engine/script_rules.h"
#include "shared-storage/map.h"

static_assert(sizeof(check_result) == 40);
static_assert(offsetof(check_result, rule_name) == 16);
static_assert(offsetof(check_result, match_flag) == 32);

namespace vrex {

void record_match(check_result *result, std::int64_t id, std::int32_t type, bool danger_or_exclude,
                  const char *name) {
  if (type == kRuleTypeFlagged || (id >= kFlaggedIdFirst && id <= kFlaggedIdLast))
    result->match_flag = kMatchFlagged;
  if (type != kRuleTypeNoDangerFlag && danger_or_exclude) result->match_flag = kMatchDangerOrExclude;
  result->chain_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(id));
  result->result = kResultMatch;
  result->recognizer = VREX_RECOGNIZER_COMMON;
  result->rule_name = name;
  result->message = kCommonRecognizerText;
}

void record_rule_match(check_result *result, const rule_record *rule) {
  // The 64-bit identifier is compared as stored; values of 2^63 and above lie in no band.
  record_match(result, static_cast<std::int64_t>(rule_id(rule)), rule_type(rule), file_mode(rule) == kFileDangerOrExclude,
               rule_name(rule));
}

void finish_check_result(check_result *result, int report) {
  if (result->chain_id > kFlaggedIdLast || (rce_logger_on() && result->result == kResultMatch)) {
    result->recognizer = VREX_RECOGNIZER_INTERNAL;
    result->message = kInternalRecognizerText;
  }
  if (report == 0) return;
  if (result->result != 0) {
    result->reserved = 0;
    return;
  }
  result->result = kResultMatch;
  result->recognizer = VREX_RECOGNIZER_LOG;
  result->message = kLogRecognizerText;
  result->chain_id = 0;
  result->reserved = 0;
}

bool chain_is_walked(const rules_chain *chain, int key) {
  return (key > 0 && chain_key(chain) == static_cast<std::uint32_t>(key)) || check_always(chain);
}

namespace {

// A rule test of first_chain_rule, timed when counting is on. One clock reading per rule boundary:
// a rule's span ends where the next one's starts.
struct timed_test {
  bool (*test)(const rule_record *rule, const void *ctx);
  const void *ctx;
  bool timed = counters_on();
  std::uint64_t mark = timed ? counter_clock() : 0;

  bool operator()(const rule_record *rule) {
    const bool hit = test(rule, ctx);
    if (timed) {
      const std::uint64_t now = counter_clock();
      counter_add_span(rule_id32(rule), mark, now);
      mark = now;
    }
    return hit;
  }
};

// first_chain_rule's request-start walk over the index: the same rules in the same order, read
// from the index's list of request-start rules instead of the model's chains and links.
const rule_record *first_request_start_rule(const chain_index *ix, int key, int min_level,
                                            bool (*test)(const rule_record *rule, const void *ctx), const void *ctx) {
  const std::vector<std::uint32_t> &starts = ix->request_start_rules;
  if (starts.empty()) return nullptr;
  timed_test offer{test, ctx};
  for (std::size_t chain = 0; chain < ix->chains.size(); ++chain) {
    const indexed_chain c = ix->chains[chain];
    if (!((key > 0 && c.key == static_cast<std::uint32_t>(key)) || c.always != 0)) continue;
    const auto end = std::lower_bound(starts.begin(), starts.end(), c.first_rule + c.rule_count);
    for (auto at = std::lower_bound(starts.begin(), end, c.first_rule); at != end; ++at) {
      const indexed_rule r = ix->rules[*at];
      if (r.level < min_level) continue;
      const rule_record *rule = indexed_rule_record(ix, r);
      if (offer(rule)) return rule;
    }
  }
  return nullptr;
}

}  // namespace

const rule_record *first_chain_rule(int key, int min_level, bool request_start,
                                    bool (*test)(const rule_record *rule, const void *ctx), const void *ctx) {
  const rules_root *root = current_root();
  if (request_start) {
    const chain_index *ix = current_chain_index();
    if (ix != nullptr && root != nullptr && ix->root == root) return first_request_start_rule(ix, key, min_level, test, ctx);
  }
  timed_test offer{test, ctx};
  for (const rules_chain *c = root != nullptr ? chains(root) : nullptr; c != nullptr; c = next_chain(c)) {
    if (!chain_is_walked(c, key)) continue;
    for (const rule_link *l = chain_rules(c); l != nullptr; l = next_link(l)) {
      const rule_record *rule = link_rule(l);
      if (rule == nullptr) continue;
      if (rule_level(rule) < min_level || ((rule_flags(rule) & kRuleFlagRequestStart) != 0) != request_start)
        continue;
      if (offer(rule)) return rule;
    }
  }
  return nullptr;
}

namespace {

// Names are stored strings; a missing one prints as the C library prints a null string.
const char *printable(const char *s) { return s != nullptr ? s : "(null)"; }

// The call that a chain check tests its rules against.
struct call_under_check {
  const char *function;
  char *flow;
  std::uint64_t flow_length;
};

bool rule_matches_call(const rule_record *rule, const void *ctx) {
  const auto *call = static_cast<const call_under_check *>(ctx);
  return vrex_default_recognizer_rule_match(rule, call->flow, call->flow_length, call->function) != 0;
}

bool eligible(const indexed_rule &r, int min_level) { return r.level >= min_level && r.request_start == 0; }

// With counting on, the plain walk records the identifier of every eligible rule it passes, in
// walk order, whether its flow test can pass or not. Rules the index skips are recorded here
// (with no time) up to position end, once per counter epoch and minimum level.
void record_skipped(const chain_index *ix, std::size_t chain, const indexed_chain &c, std::uint32_t end, int min_level) {
  counter_progress &p = ix->progress[chain];
  if (p.epoch != counter_epoch() || p.min_level != min_level) p = {counter_epoch(), min_level, 0};
  for (; p.recorded < end; ++p.recorded) {
    const indexed_rule r = ix->rules[c.first_rule + p.recorded];
    if (eligible(r, min_level)) counter_add_span(rule_id32(indexed_rule_record(ix, r)), 0, 0);
  }
}

// First of positions[from, to) that is at least value (they ascend), or to.
template <typename Position>
std::uint32_t first_at_least(const stored_array<Position> &positions, std::uint32_t from, std::uint32_t to,
                             std::uint32_t value) {
  while (from < to) {
    const std::uint32_t mid = from + (to - from) / 2;
    if (positions[mid] < value) from = mid + 1;
    else to = mid;
  }
  return from;
}

// The chain walk over the index: in each walked chain, the candidates of the flow's current first
// byte in link order (a rule may mark the flow, after which the next candidates are those of the
// new first byte), each one evaluated as the plain walk evaluates it. Same first match, same
// flow afterwards, and with counting on the same identifiers in the same order.
template <typename Position>
const rule_record *indexed_walk(const chain_index *ix, const stored_array<Position> &positions, int key, int min_level,
                                const call_under_check &call, const call_facts &facts) {
  const bool timed = counters_on();
  std::uint64_t mark = timed ? counter_clock() : 0;
  for (std::size_t chain = 0; chain < ix->chains.size(); ++chain) {
    const indexed_chain c = ix->chains[chain];
    if (!((key > 0 && c.key == static_cast<std::uint32_t>(key)) || c.always != 0)) continue;
    std::uint32_t next = 0;  // first position not yet passed
    int byte = -1;           // bucket of cursor
    std::uint32_t cursor = 0, end = 0;
    for (;;) {
      std::uint32_t at;
      if (call.flow_length == 0) {
        if (next >= c.rule_count) break;  // an empty flow: every rule is a candidate
        at = next;
      } else {
        const int b = static_cast<unsigned char>(call.flow[0]);
        if (b != byte) {
          byte = b;
          end = ix->bucket(chain, b + 1);
          cursor = first_at_least(positions, ix->bucket(chain, b), end, next);
        }
        if (cursor == end) break;
        at = positions[cursor++];
      }
      next = at + 1;
      const indexed_rule r = ix->rules[c.first_rule + at];
      if (!eligible(r, min_level)) continue;
      // A rule that lacks a fact its tests need, or whose flow pattern fails, is rejected whatever
      // its other tests: it counts as skipped.
      const rule_filter f = ix->filters[c.first_rule + at];
      if (!facts.admit(f)) continue;
      const rule_record *rule = indexed_rule_record(ix, r);
      // What rules the flow out without a run first (its prefilter); then the parameter or script
      // expression, as rules share far fewer of them than flow patterns; then the flow's run.
      if (r.flow_expression >= 0 && flow_expression_ruled_out(r.flow_expression, call.flow, call.flow_length)) continue;
      if (f.test != kNoFilterTest && !filter_expression_passes(rule, f)) continue;
      if (r.flow_expression >= 0 && !flow_expression_passes(r.flow_expression, rule, call.flow, call.flow_length))
        continue;
      if (timed) record_skipped(ix, chain, c, at, min_level);
      const bool hit = vrex_default_recognizer_rule_match(rule, call.flow, call.flow_length, call.function) != 0;
      if (timed) {
        const std::uint64_t now = counter_clock();
        counter_add_span(rule_id32(rule), mark, now);
        mark = now;
        if (ix->progress[chain].recorded < next) ix->progress[chain].recorded = next;
      }
      if (hit) return rule;
    }
    if (timed) record_skipped(ix, chain, c, c.rule_count, min_level);
  }
  return nullptr;
}

const rule_record *chain_walk(int key, int min_level, const call_under_check &call) {
  const chain_index *ix = current_chain_index();
  if (ix == nullptr || ix->root != current_root())
    return first_chain_rule(key, min_level, false, rule_matches_call, &call);
  expression_memo_begin(ix);
  static call_facts facts;  // process-wide like the memo: one check at a time
  gather_call_facts(ix, call.function, &facts);
  const rule_record *matched = ix->narrow_positions.empty()
                                   ? indexed_walk(ix, ix->positions, key, min_level, call, facts)
                                   : indexed_walk(ix, ix->narrow_positions, key, min_level, call, facts);
  expression_memo_end();
  return matched;
}

}  // namespace

}  // namespace vrex

using namespace vrex;

extern "C" VREX_API void vrex_check_chain(const void *unused, check_result *result, int report, const char *function,
                                          char *flow, uint64_t flow_length, int min_level, int key) {
  std::memset(result, 0, sizeof *result);
  call_under_check call{function, flow, flow_length};
  const rule_record *matched = chain_walk(key, min_level, call);
  if (matched == nullptr) matched = vrex_script_default_recognizer(function, flow, flow_length);
  if (matched != nullptr) record_rule_match(result, matched);
  finish_check_result(result, report);
}

extern "C" VREX_API int vrex_result_action(const check_result *result, int action) {
  return result->recognizer == VREX_RECOGNIZER_INTERNAL ? 0 : action;
}

extern "C" VREX_API void vrex_print_func_dict_letter(void) {
  map *letters = current_function_letters();
  rules_root *root = current_root();
  if (letters == nullptr || root == nullptr) return;
  map_iter it = map_iter_();
  while (const char *name = map_next_(letters, &it)) {
    const void *value = map_value_(&it);
    if (value == nullptr) continue;
    std::printf("%c\t%s\n", function_letter(value), name);
  }
  map *functions = letter_functions(root);
  it = map_iter_();
  while (const char *letter = map_next_(functions, &it)) {
    const void *value = map_value_(&it);
    if (value == nullptr) continue;
    const char *name = letter_function_name(value);
    if (map_get_(letters, name) != nullptr) continue;
    std::printf("%c\t%s\n", letter[0], name);
  }
}

extern "C" VREX_API void vrex_print_func_dict(void) {
  map *letters = current_function_letters();
  rules_root *root = current_root();
  if (letters == nullptr || root == nullptr) return;
  map *functions = letter_functions(root);
  bool printed[256] = {};
  map_iter it = map_iter_();
  while (const char *name = map_next_(letters, &it)) {
    const void *value = map_value_(&it);
    if (value == nullptr) continue;
    const char letter = function_letter(value);
    const auto index = static_cast<unsigned char>(letter);
    if (printed[index]) continue;
    printed[index] = true;
    const char key[2] = {letter, '\0'};
    const void *named = map_get_(functions, key);
    std::printf("%c\t%s\n", letter, named != nullptr ? letter_function_name(named) : name);
  }
}

extern "C" VREX_API void vrex_print_groups_dict(void) {
  if (current_function_letters() == nullptr) return;
  const rules_root *root = current_root();
  if (root == nullptr) return;
  for (const rules_chain *c = chains(root); c != nullptr; c = next_chain(c)) {
    if (!check_always(c)) continue;
    std::printf("%d\t%s\n", static_cast<int>(chain_key(c)), printable(chain_name(c)));
  }
}

extern "C" VREX_API uint32_t vrex_make_anyop_old(int a, int b) {
  return (static_cast<std::uint32_t>(b) << 24) | ((static_cast<std::uint32_t>(a) & 0xFFu) << 16) | 1u;
}

extern "C" VREX_API int vrex_is_eval_in_func_list(void) {
  map *letters = current_function_letters();
  if (letters == nullptr) return 1;
  return map_get_(letters, "eval") != nullptr ? 1 : 0;
}
