#include "engine/rule_matcher.h"

#include <pcre.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "context/config.h"
#include "context/params.h"
#include "context/script.h"
#include "db/exclude_list.h"
#include "engine/targets.h"
#include "shared-storage/map.h"
#include "shared-storage/rev_set.h"
#include "engine/file_checks.h"
#include "engine/flow_prefilter.h"
#include "util/pcre_util.h"
#include "db/chain_index.h"

namespace vrex {
namespace {

constexpr int kFlowOptions = kFlowRunOptions;
constexpr int kParamOptions = kParamRunOptions;
constexpr std::int32_t kMinParamSetLength = 5;
constexpr char kFallbackKey[] = "***";

int subject_length(std::uint64_t n) { return n > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// Which subject an expression runs over: a parameter slot (0 to 9), the current script name, the
// flow, or one the memo does not know.
constexpr int kSubjectScript = 10;
constexpr int kSubjectFlow = 11;
constexpr int kSubjectOther = -1;

// The memo of one check over the indexed model: the result of each indexed expression per subject.
// Fixed-size and direct-mapped (a collision only forgets the older result); entries of earlier
// checks are told apart by the check's stamp. The flow's key carries its first byte, the only byte
// a check changes.
constexpr std::size_t kMemoSlots = 1024;
struct memo_entry {
  std::uint64_t key;
  std::uint32_t stamp;
  bool matched;
};
// Process-wide state of the matcher: the memo of the check in progress (expression_memo_begin and
// expression_memo_end bracket its use; nothing to release, the index it reads belongs to the model).
struct MemoState {
  memo_entry entries[kMemoSlots];
  // The indexed model's memos (db/chain_index.h), of the current index's sizes.
  flow_memo_entry flow[kMemoTableCap];
  expression_verdict verdicts[kMemoTableCap];
  std::uint32_t stamp = 0;
  const chain_index *index = nullptr;  // non-null while a check uses the memo
};
MemoState g_memo;

bool absent(const char *subject, int length, const std::int16_t pair[2]) {
  if (pair[0] < 0) return false;
  const auto n = static_cast<std::size_t>(length);
  return std::memchr(subject, pair[0], n) == nullptr && (pair[1] == pair[0] || std::memchr(subject, pair[1], n) == nullptr);
}

// Whether PCRE's findings about the expression rule out a match of subject: it is shorter than
// the minimum length, or lacks a character that every match contains.
bool cannot_match(const expression_info &e, const char *subject, int length, int options) {
  if (length < 0) return false;  // the library refuses the run itself
  if (length < e.min_length) return true;
  if (absent(subject, length, e.required)) return true;
  return options == kParamOptions && absent(subject, length, e.first);
}

// The flow memo's slot of expression n (tables of a power of two of entries), or nullptr when n is
// past what a tag holds.
flow_memo_entry *flow_slot(std::int32_t n) {
  if (static_cast<std::uint32_t>(n) >= kFlowMemoExpressions) return nullptr;
  return &g_memo.flow[static_cast<std::size_t>(n) & (g_memo.index->flow_memo_slots - 1)];
}

// Whether slot f holds this check's result for tag (without its result bit).
bool known(const flow_memo_entry *f, std::uint32_t tag) {
  return f != nullptr && f->stamp == g_memo.stamp && (f->tag & ~1u) == tag;
}

std::int16_t first_byte(const char *flow, int length) { return length > 0 ? static_cast<unsigned char>(flow[0]) : -1; }

// Flow results by expression number: the flow changes only at its first byte. The expression's
// findings have ruled nothing out yet.
bool flow_memo_run(std::int32_t n, const pcre *code, const pcre_extra *extra, const char *flow, int length) {
  flow_memo_entry *f = flow_slot(n);
  const std::uint32_t tag = flow_memo_tag(static_cast<std::uint32_t>(n), first_byte(flow, length));
  if (known(f, tag)) return (f->tag & 1) != 0;
  const bool matched = pcre_matches(code, extra, flow, length, kFlowOptions);
  if (f != nullptr) *f = {g_memo.stamp, tag | (matched ? 1u : 0u)};
  return matched;
}

// A failed or erroneous run is no match.
bool run(const pcre *code, const pcre_extra *extra, const char *subject, int length, int options,
         int which = kSubjectOther) {
  if (code == nullptr || subject == nullptr) return false;
  if (g_memo.index == nullptr || which == kSubjectOther) return pcre_matches(code, extra, subject, length, options);
  const std::int32_t n = expression_number(g_memo.index, code, options);
  if (n < 0) return pcre_matches(code, extra, subject, length, options);
  if (cannot_match(g_memo.index->expressions[static_cast<std::size_t>(n)], subject, length, options)) return false;
  if (which == kSubjectFlow) return flow_memo_run(n, code, extra, subject, length);
  const std::uint64_t key = (static_cast<std::uint64_t>(n) << 16) | static_cast<std::uint64_t>(which);
  memo_entry &e = g_memo.entries[((key * 0x9E3779B97F4A7C15ull) >> 54) & (kMemoSlots - 1)];
  if (e.stamp == g_memo.stamp && e.key == key) return e.matched;
  e = {key, g_memo.stamp, pcre_matches(code, extra, subject, length, options)};
  return e.matched;
}

bool script_empty() { return current_script_name()[0] == '\0'; }

bool matcher_passes(const param_matcher *m, int slot) {
  const char *value = param_value(slot);
  const std::int32_t length = param_length(slot);
  const pattern_block *p = matcher_pattern(m);
  switch (match_kind(m)) {
    case kPrefixMatcher: {
      const char *text = pattern_text(p);
      const std::int32_t n = text_length(m);
      return text != nullptr && n >= 0 && length >= n && std::memcmp(value, text, static_cast<std::size_t>(n)) == 0;
    }
    case kRegexMatcher:
      return pattern_size(p) > 0 && run(pattern_code(p), nullptr, value, length, kParamOptions, slot);
    default:
      return false;
  }
}

bool is_matcher(const param_matcher *m) {
  const std::int32_t kind = match_kind(m);
  return kind == kPrefixMatcher || kind == kRegexMatcher;
}

bool function_filter(const rule_record *rule, const char *function) {
  if (!functions_only(rule)) return true;
  map *names = rule_functions(rule);
  return function != nullptr && names != nullptr && map_get_(names, function) != nullptr;
}

bool param_set_hit(const rule_record *rule, int slot) {
  const std::int32_t n = param_length(slot);
  return n >= kMinParamSetLength &&
         vrex_rev_ordered_find_partial(param_set(rule), param_value(slot), static_cast<std::uint32_t>(n)) != kRevSetNone;
}

bool some_param_set_hit(const rule_record *rule) {
  const int n = param_count();
  for (int i = 0; i < n; ++i) {
    if (param_set_hit(rule, i)) return true;
  }
  return false;
}

// Rules that use a parameter set need one of its endings among the parameters.
bool param_set_satisfied(const rule_record *rule) { return !uses_param_set(rule) || some_param_set_hit(rule); }

bool danger_file_configured() { return malware_dir_path() != nullptr && !script_empty(); }

bool flow_test(const rule_record *rule, const char *flow, std::uint64_t length) {
  switch (flow_match(rule)) {
    case kFlowByPattern: {
      const pattern_block *p = flow_pattern(rule);
      return run(pattern_code(p), pattern_extra(p), flow, subject_length(length), kFlowOptions, kSubjectFlow);
    }
    case kFlowByPrefix: {
      const char *prefix = flow_prefix(rule);
      const std::uint64_t n = flow_prefix_length(rule);
      return prefix != nullptr && n > 0 && n <= length && std::memcmp(flow, prefix, n) == 0;
    }
    default:
      return length > 0 && flow[0] == flow_letter(rule);
  }
}

bool params_end_with(const char *suffix, std::uint64_t suffix_length) {
  const int n = param_count();
  for (int i = 0; i < n; ++i) {
    const std::int32_t len = param_length(i);
    if (len < 0 || static_cast<std::uint64_t>(len) < suffix_length) continue;
    if (std::memcmp(param_value(i) + (len - suffix_length), suffix, suffix_length) == 0) return true;
  }
  return false;
}

// A rule's tests up to the flag checks are a conjunction of tests without side effects (a map
// lookup only records its last key), so one evaluation takes them in phases, cheapest first:
// comparisons, binary searches and presence checks; then the regular expressions; then what
// reaches the file system (danger marks, exclude list, target detection). Each phase function
// tells whether its share of the tests passes; a test that belongs to another phase passes there.

// ---- Cheap phase -----------------------------------------------------------------------------

// Empty rule, whitelist and a letter or prefix flow test; a flow pattern is left to the regex phase.
bool common_cheap_tests(const rule_record *rule, const char *flow, std::uint64_t length) {
  const bool flow_is_pattern = flow_match(rule) == kFlowByPattern;
  if (flow_is_pattern && pattern_size(flow_pattern(rule)) <= 0) return false;
  if (vrex_is_file_white_listed(rule_id32(rule)) != 0) return false;
  return flow_is_pattern || flow_test(rule, flow, length);
}

bool param_suffix_test(const rule_record *rule) {
  const char *suffix = param_suffix(rule);
  const std::uint64_t suffix_length = param_suffix_length(rule);
  if (suffix == nullptr || suffix_length == 0) return true;
  return param_count() > 0 && params_end_with(suffix, suffix_length);
}

// The general matcher m of rule over the parameters: flagged rules look at the first parameter
// only, the others at any.
bool general_matcher_passes(const rule_record *rule, const param_matcher *m) {
  if (rule_flags(rule) > 0) return matcher_passes(m, 0);
  const int n = param_count();
  for (int i = 0; i < n; ++i) {
    if (matcher_passes(m, i)) return true;
  }
  return false;
}

// The general parameter test: a prefix matcher is decided; a regular expression needs a parameter
// and its code.
bool general_test_cheap(const rule_record *rule) {
  const param_matcher *m = param_test(rule);
  const std::int32_t kind = match_kind(m);
  if (kind != kPrefixMatcher && kind != kRegexMatcher) return true;
  if (param_count() <= 0) return false;
  if (kind == kRegexMatcher) return pattern_size(matcher_pattern(m)) > 0;
  return general_matcher_passes(rule, m);
}

// A position test: a prefix matcher is decided; a regular expression needs the parameter and its code.
bool position_test_cheap(const param_matcher *m, int position) {
  const std::int32_t kind = match_kind(m);
  if (kind == kPrefixMatcher) return vrex_precheck_param_fop(m, position) != 0;
  if (kind != kRegexMatcher) return true;
  return position < param_count() && pattern_size(matcher_pattern(m)) > 0;
}

// Script suffix, parameter suffix, prefix matchers, function filter and parameter set.
bool ordinary_cheap_tests(const rule_record *rule, const char *function) {
  const std::int32_t script_kind = script_test_kind(rule);
  if (script_kind == kScriptSuffix && vrex_precheck_script_ext(rule) == 0) return false;
  if (script_kind == kScriptPattern && script_pattern_size(rule) <= 0) return false;
  if (!param_suffix_test(rule)) return false;
  if (!general_test_cheap(rule)) return false;
  if (!position_test_cheap(param0_test(rule), 0) || !position_test_cheap(param1_test(rule), 1)) return false;
  if (!function_filter(rule, function)) return false;
  return !uses_param_set(rule) || (param_count() > 0 && some_param_set_hit(rule));
}

// ---- Regex phase -----------------------------------------------------------------------------

bool flow_pattern_test(const rule_record *rule, const char *flow, std::uint64_t length) {
  return flow_match(rule) != kFlowByPattern || flow_test(rule, flow, length);
}

// Flow pattern, script pattern, then the general and position tests whose matchers are regular
// expressions.
bool ordinary_regex_tests(const rule_record *rule, const char *flow, std::uint64_t length) {
  if (!flow_pattern_test(rule, flow, length)) return false;
  if (script_test_kind(rule) == kScriptPattern && vrex_precheck_script_ext(rule) == 0) return false;
  const param_matcher *general = param_test(rule);
  if (match_kind(general) == kRegexMatcher && !general_matcher_passes(rule, general)) return false;
  const param_matcher *first = param0_test(rule);
  if (match_kind(first) == kRegexMatcher && vrex_precheck_param_fop(first, 0) == 0) return false;
  const param_matcher *second = param1_test(rule);
  return match_kind(second) != kRegexMatcher || vrex_precheck_param_fop(second, 1) != 0;
}

// ---- File-system phase: the flag checks (the danger marks are some_param_marked_as_danger) ----

// fopen in a read mode ("r" or "rb") is not what flagged rules are after.
bool read_mode_exception(const char *function) {
  return function != nullptr && std::strncmp(function, "fopen", 5) == 0 && second_param_is_read_mode();
}

// Flagged rules are vetoed when the call touches a target; false means no match.
bool flag_checks(std::int32_t flags, const char *function) {
  if ((flags & kRuleFlagTarget2) != 0) return vrex_target_fpa_postivie_detection_by_map_reverse() == 0;
  if ((flags & kRuleFlagTarget1) != 0) {
    if (read_mode_exception(function)) return false;
    if (vrex_target_fpa_postivie_detection_by_map_reverse() == 0) return true;
    return !(script_empty() || vrex_target_detection_by_map_reverse(current_script_name(), current_target_set()) != 0);
  }
  if ((flags & kRuleFlagTarget4) != 0) {
    if (read_mode_exception(function)) return false;
    return vrex_target_fpa_postivie_detection_by_map_reverse() == 0;
  }
  return false;
}

// An item whose text starts with "A" stands for the empty subject, with or without code.
bool fp_item_matches(const rule_record *item, const char *subject, int length) {
  const pattern_block *p = flow_pattern(item);
  const char *text = pattern_text(p);
  if (text == nullptr) return false;
  if (text[0] == kFpEmptySubjectMarker) return subject != nullptr && length == 0;
  return pattern_size(p) > 0 && run(pattern_code(p), pattern_extra(p), subject, length, kFlowOptions);
}

}  // namespace

void expression_memo_begin(const chain_index *index) {
  g_memo.index = index;
  if (++g_memo.stamp == 0) {
    // After 2^32 checks: the stamp starts again over emptied memos.
    std::memset(g_memo.entries, 0, sizeof g_memo.entries);
    std::memset(g_memo.flow, 0, sizeof g_memo.flow);
    std::memset(g_memo.verdicts, 0, sizeof g_memo.verdicts);
    flow_prefilter_forget(index);
    g_memo.stamp = 1;
  }
}

void expression_memo_end() { g_memo.index = nullptr; }

bool flow_expression_ruled_out(std::int32_t n, const char *flow, std::uint64_t length) {
  const int l = subject_length(length);
  // The memo first: what the findings rule out is the same for the flow as it is.
  flow_memo_entry *f = flow_slot(n);
  const std::uint32_t tag = flow_memo_tag(static_cast<std::uint32_t>(n), first_byte(flow, l));
  if (known(f, tag)) return (f->tag & 1) == 0;
  // A prefilter no-hit is a no-match whatever the run's match limit: the run can only fail sooner.
  if (cannot_match(g_memo.index->expressions[static_cast<std::size_t>(n)], flow, l, kFlowOptions) ||
      !flow_prefilter_allows(g_memo.index, n, flow, l, g_memo.stamp)) {
    if (f != nullptr) *f = {g_memo.stamp, tag};
    return true;
  }
  return false;
}

bool flow_expression_passes(std::int32_t n, const rule_record *rule, const char *flow, std::uint64_t length) {
  if (flow_expression_ruled_out(n, flow, length)) return false;
  const pattern_block *p = flow_pattern(rule);
  return flow_memo_run(n, pattern_code(p), pattern_extra(p), flow, subject_length(length));
}

bool filter_expression_passes(const rule_record *rule, const rule_filter &f) {
  const param_matcher *m = f.test == kGeneralTest ? param_test(rule) : f.test == kFirstParamTest ? param0_test(rule) : param1_test(rule);
  // Subjects: 1 any parameter, 2 the first, 3 the second, 4 the script name. Flagged rules test
  // the general matcher on the first parameter only.
  std::size_t subject = f.test == kGeneralTest ? (rule_flags(rule) > 0 ? 2 : 1) : f.test == kFirstParamTest ? 2 : f.test == kSecondParamTest ? 3 : 4;
  const std::uint64_t key = static_cast<std::uint64_t>(f.expression) * kVerdictSubjects + subject - 1;
  expression_verdict *v = key < kVerdictKeys ? &g_memo.verdicts[key & (g_memo.index->verdict_slots - 1)] : nullptr;
  const auto tag = static_cast<std::uint32_t>(key << 1);
  if (v != nullptr && v->stamp == g_memo.stamp && (v->tag & ~1u) == tag) return (v->tag & 1) != 0;
  bool matched = false;
  if (!param_prefilter_allows(g_memo.index, f.expression, static_cast<int>(subject), g_memo.stamp)) {
    // No parameter of the subject holds the expression: no run matches.
  } else if (subject == 4) {
    matched = vrex_precheck_script_ext(rule) != 0;
  } else if (subject == 1) {
    const int n = param_count();
    for (int i = 0; i < n && !matched; ++i) matched = matcher_passes(m, i);
  } else {
    matched = vrex_precheck_param_fop(m, static_cast<int>(subject) - 2) != 0;
  }
  if (v != nullptr) *v = {g_memo.stamp, tag | (matched ? 1u : 0u)};
  return matched;
}

bool survives_fp_check(const rule_record *rule, const char *subject, int length) {
  if (uppercase_mode(rule) == kUppercaseMatches) return true;
  const fp_set *own = rule_fp_set(rule);
  const fp_set *set = fp_list_count(own) > 0 ? own : current_global_fp_set();
  return set == nullptr || vrex_check_fp_inner(subject, length, 0, set) == 0;
}

}  // namespace vrex

extern "C" {

int vrex_precheck_param_fop(const param_matcher *matcher, int position) {
  if (!vrex::is_matcher(matcher)) return 1;
  if (position < 0 || position >= vrex::param_count()) return 0;
  return vrex::matcher_passes(matcher, position) ? 1 : 0;
}

int vrex_precheck_script_ext(const rule_record *rule) {
  const char *name = vrex::current_script_name();
  const std::uint64_t length = vrex::current_script_length();
  switch (vrex::script_test_kind(rule)) {
    case vrex::kScriptSuffix: {
      const char *suffix = vrex::script_suffix(rule);
      const std::uint64_t n = vrex::script_suffix_length(rule);
      return name[0] != '\0' && suffix != nullptr && n > 0 && n <= length &&
                     std::memcmp(name + (length - n), suffix, n) == 0
                 ? 1
                 : 0;
    }
    case vrex::kScriptPattern:
      return vrex::script_pattern_size(rule) > 0 &&
                     vrex::run(vrex::script_pattern(rule), nullptr, name, vrex::subject_length(length),
                               vrex::kParamOptions, vrex::kSubjectScript)
                 ? 1
                 : 0;
    default:
      return 1;
  }
}

int vrex_check_fp_inner(const char *subject, int subject_length, int fallback, const fp_set *set) {
  if (set == nullptr) return 0;
  const rev_set *scripts = vrex::fp_scripts(set);
  const std::uint32_t key = vrex_rev_ordered_find_partial(scripts, vrex::current_script_name(),
                                                          static_cast<std::uint32_t>(vrex::current_script_length()));
  const rule_record *items = key != vrex::kRevSetNone ? vrex::fp_list(set, key) : nullptr;
  if (items != nullptr) {
    for (const rule_record *item = items; item != nullptr; item = vrex::next_rule(item)) {
      if (vrex::fp_item_matches(item, subject, subject_length)) return 1;
    }
    return 0;
  }
  if (fallback == 0) return 0;
  const std::uint32_t any = vrex_rev_ordered_find_partial(scripts, vrex::kFallbackKey, 3);
  if (any == vrex::kRevSetNone) return 0;
  // Patterns for every script; the "A" items belong to per-script lists only.
  for (const rule_record *item = vrex::fp_list(set, any); item != nullptr; item = vrex::next_rule(item)) {
    const pattern_block *p = vrex::flow_pattern(item);
    const char *text = vrex::pattern_text(p);
    if (vrex::pattern_size(p) <= 0 || text == nullptr || text[0] == vrex::kFpEmptySubjectMarker) continue;
    if (vrex::run(vrex::pattern_code(p), vrex::pattern_extra(p), subject, subject_length, vrex::kFlowOptions)) return 1;
  }
  return 0;
}

VREX_API int vrex_check_fp(const char *subject, int subject_length, int fallback) {
  const fp_set *set = vrex::current_global_fp_set();
  return set != nullptr ? vrex_check_fp_inner(subject, subject_length, fallback, set) : 0;
}

int vrex_default_recognizer_rule_match(const rule_record *rule, char *flow, std::uint64_t flow_length,
                                       const char *function) {
  using namespace vrex;
  if (rule == nullptr) return 0;
  if (!common_cheap_tests(rule, flow, flow_length)) return 0;

  // Rules decided by the parameters' files: function filter and settings, the flow pattern, the
  // danger marks (or the exclude list), then the parameter set.
  const std::int32_t mode = file_mode(rule);
  if (mode == kFileDanger) {
    if (!function_filter(rule, function)) return 0;
    if (!danger_file_configured() || param_count() <= 0) return 0;
    if (!flow_pattern_test(rule, flow, flow_length)) return 0;
    if (!some_param_marked_as_danger()) return 0;
    return param_set_satisfied(rule) ? 1 : 0;
  }
  if (mode == kFileDangerOrExclude) {
    if (!function_filter(rule, function)) return 0;
    if (!flow_pattern_test(rule, flow, flow_length)) return 0;
    const bool danger = danger_file_configured() && some_param_marked_as_danger();
    if (!danger && vrex_check_exclude_list() == 0) return 0;
    return param_set_satisfied(rule) ? 1 : 0;
  }

  // A mail rule is the heuristic's verdict once the flow passes; nothing else is tested.
  if (mail_rule(rule) == kMailRule) {
    const int verdict = vrex_check_mail_heuristic(function);
    return verdict != 0 && flow_pattern_test(rule, flow, flow_length) ? verdict : 0;
  }

  // Ordinary rules: cheap tests, regular expressions, then the flag checks (target detection
  // resolves paths).
  if (!ordinary_cheap_tests(rule, function)) return 0;
  if (!ordinary_regex_tests(rule, flow, flow_length)) return 0;
  const std::int32_t flags = rule_flags(rule);
  if (flags > 0 && !flag_checks(flags, function)) return 0;

  // Marking of the caller's flow; the mark stays whatever the false-positive check says.
  const std::int32_t upper = uppercase_mode(rule);
  if ((uses_param_set(rule) || upper != 0) && flow_length > 0) {
    flow[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(flow[0])));
  }
  return survives_fp_check(rule, flow, subject_length(flow_length)) ? 1 : 0;
}

}  // extern "C"
