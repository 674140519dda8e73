// vrex_rules_test: runs a table of calls against a compiled install in both generations and reports
// each case as pass or fail, or explains one call rule by rule (see man/vrex_rules_test.1).
#include <pcre.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compiler/source_reader.h"
#include "context/config.h"
#include "context/params.h"
#include "context/script.h"
#include "db/model.h"
#include "engine/pd_check.h"
#include "db/pd_database.h"
#include "db/exclude_list.h"
#include "engine/chain_check.h"
#include "engine/rule_matcher.h"
#include "engine/script_rules.h"
#include "engine/targets.h"
#include "tools/case_file.h"
#include "tools/rules_session.h"
#include "shared-storage/rev_set.h"
#include "engine/file_checks.h"

namespace {

using vrex::tools::Call;
using vrex::tools::Case;
using vrex::tools::Generation;
using vrex::tools::Hook;

// A case file that cannot be read or parsed also gives kUsage, so kSomeFailed means that cases
// really ran and at least one missed its expectation.
constexpr int kAllPassed = 0, kSomeFailed = 1, kUsage = 2, kNoInstall = 3;

void usage(FILE *to) {
  std::fputs(
      "Usage: vrex_rules_test [OPTION]... DIR CASES\n"
      "       vrex_rules_test [OPTION]... DIR CASES --explain NAME\n"
      "       vrex_rules_test [OPTION]... DIR --explain --function F --flow FLOW [--param P]... [--script S]\n"
      "Run the cases of CASES (JSON, or YAML when it ends in .yaml or .yml) against the compiled install\n"
      "in DIR, in both generations; or explain one call rule by rule.\n"
      "\n"
      "  -g, --generation G  v1, v2 or both (default)\n"
      "  -e, --explain [NAME] explain the case NAME of CASES, or the call given by the options below\n"
      "      --function F     the function called (with --explain and no CASES)\n"
      "      --flow FLOW      the flow, newest call first, e.g. \"e|b|\"\n"
      "      --param P        a parameter of the call (repeat for more)\n"
      "      --script S       the current script\n"
      "  -q, --quiet         print only failures and the summary\n"
      "  -h, --help          show this help and exit\n"
      "  -V, --version       show the version and exit\n"
      "\n"
      "Exit status: 0 every case passed, 1 some case failed, 2 usage or case-file error,\n"
      "3 the install cannot be loaded.\n",
      to);
}

// ---- Running calls ----------------------------------------------------------------------------------

struct Verdict {
  // Cleared by check_call when the generation has nothing to check the function with. The rule is
  // then empty, so a case that expects no rule still passes.
  bool hooked = true;
  // Empty when no rule matched. This is the only part of a verdict compared with a case's
  // expectation; the name and the recognizer are for display.
  std::optional<std::uint32_t> rule;
  std::string name;
  int recognizer = 0;
};

std::string describe(const std::optional<std::uint32_t> &rule) { return rule ? "rule " + std::to_string(*rule) : "none"; }

// A match on rule 12 named "x" reads: rule 12 "x". The name and the recognizer note are added only
// when a rule matched.
std::string describe(const Verdict &v) {
  if (!v.hooked) return "none (the function is not hooked)";
  std::string s = describe(v.rule);
  if (v.rule && !v.name.empty()) s += " \"" + v.name + "\"";
  if (v.rule && v.recognizer == VREX_RECOGNIZER_INTERNAL) s += " (internal recognizer)";
  return s;
}

// The state of one case as its calls run.
struct CallState {
  explicit CallState(const std::string &name) : script(keep_script_name(name)) {}
  // The engine keeps the current script by the address of its name and hands back cached lookups
  // while the address stays the same, as a host's script names do: every case gets a name of its
  // own, alive until the process ends, so that no case sees another's cached per-script rules.
  static const std::string &keep_script_name(const std::string &name) {
    // A deque, because adding at its end leaves references to earlier elements valid. A vector
    // could move its strings as it grows and change the addresses this relies on.
    static std::deque<std::string> names;
    return names.emplace_back(name);
  }
  const std::string &script;
  // Kept in the state rather than in prepare_call because the returned pointer must outlive that
  // function and stay valid through the check.
  std::string flow_copy;  // a call's own flow, writable
};

// Makes the call the engine's current one, as a host does before a check; returns the flow.
char *prepare_call(const Call &c, const Hook &hook, CallState *state, std::uint64_t *flow_length) {
  // The engine's parameter list is global, so the previous call's parameters are dropped before
  // this call's are added.
  vrex_free_func_params_new();
  for (const auto &p : c.params) vrex_add_func_param_new(p.data(), p.size());
  vrex_set_cur_php_fname(state->script.c_str(), nullptr, 0);
  if (c.flow) {
    // The check may write marks into the flow. Working on a copy keeps the case's own text intact
    // for the run in the other generation.
    state->flow_copy = *c.flow;
    *flow_length = state->flow_copy.size();
    return state->flow_copy.data();
  }
  // Without a flow of its own, a call is added to the engine's queue buffer, so the calls of a
  // case build on each other. A function without a letter is recorded as an unspecified operation.
  if (hook.letter != 0)
    vrex_queue_buffer_add(hook.letter);
  else
    vrex_queue_buffer_anyop();
  *flow_length = vrex_queue_buffer_string_len();
  return const_cast<char *>(vrex_queue_buffer_string());  // the engine's own writable buffer, as hosts use it
}

// Runs one call as a host would; *seen (when given) receives the flow as the check got it.
Verdict check_call(Generation g, const Call &c, const Hook *hook, int level, CallState *state, std::string *seen = nullptr) {
  Verdict v;
  // The second generation also needs the function's database record. Returning before prepare_call
  // means that an unhooked call adds nothing to the queue buffer.
  if (hook == nullptr || (g == Generation::kSecond && hook->record == nullptr)) {
    v.hooked = false;
    return v;
  }
  std::uint64_t length = 0;
  char *flow = prepare_call(c, *hook, state, &length);
  // Taken before any check runs, since the checks receive the writable buffer and may change it.
  if (seen != nullptr) seen->assign(flow, length);
  // A key given in the case overrides the hook's letter, which lets a case select chains by
  // another key.
  const int key = c.key.value_or(hook->letter);
  check_result r;
  vrex_reset_logger_rce();
  if (g == Generation::kSecond) {
    vrex_pd_database_check(&r, hook->record, flow, length, 0, level, key);
  } else {
    // Only the first-generation path makes this a separate step. It works on the same flow buffer
    // that the chain check reads next, so it has to come first.
    if (hook->letter != 0 && hook->param_flags != 0) vrex_param_check(flow, nullptr, hook->param_flags);
    vrex_check_chain(nullptr, &r, 0, c.function.c_str(), flow, length, level, key);
  }
  // A match by the log recognizer is not reported as a rule, so a case sees "none" for it.
  if (r.result == 1 && r.recognizer != VREX_RECOGNIZER_LOG) {
    v.rule = static_cast<std::uint32_t>(r.chain_id);
    v.name = r.rule_name != nullptr ? r.rule_name : "";
    v.recognizer = r.recognizer;
  }
  return v;
}

// ---- Explanations -----------------------------------------------------------------------------------

std::string printable(const char *s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // The unsigned cast keeps bytes from 128 up at two hex digits; a negative char would print as
    // eight. For example, the bytes e, quote, newline come out as e\"\x0a.
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch == '"' || ch == '\\') out += '\\';
    if (ch >= 32 && ch < 127) {
      out += static_cast<char>(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    }
  }
  return out;
}

std::string in_quotes(const std::string &s) { return "\"" + printable(s.data(), s.size()) + "\""; }
std::string in_quotes(const char *s) { return s == nullptr ? "(none)" : in_quotes(std::string(s)); }

std::string pattern_shown(const pattern_block *p) {
  const char *t = vrex::pattern_text(p);
  return t != nullptr ? "/" + std::string(t) + "/" : "(a compiled pattern)";
}

bool run_pattern(const pattern_block *p, const char *subject, std::uint64_t length, int options) {
  // A pattern without a usable compiled form counts as not matching, so the explanation shows a
  // failed test and pcre_exec is never given a null pattern.
  if (vrex::pattern_size(p) <= 0 || vrex::pattern_code(p) == nullptr) return false;
  int ov[30];
  // The subject goes in with its length, so it may hold null bytes. PCRE reports no match and
  // errors as negative values, and both count as a failed test here.
  return pcre_exec(vrex::pattern_code(p), vrex::pattern_extra(p), subject, static_cast<int>(length), 0, options, ov, 30) > 0;
}

struct Test {
  std::string what;
  bool passed;
};

// The tests of a first-generation rule in the order the matcher documents them, each decided by the
// engine's own test where there is one; flow is a copy taken before the rule was tried.
std::vector<Test> rule_tests(const rule_record *rule, const std::string &flow, const char *function) {
  using namespace vrex;
  std::vector<Test> t;
  // Selects the kind of flow test: 0 is a pattern, 1 a prefix, and any other value a single letter
  // compared with the flow's first byte.
  const std::int32_t fm = flow_match(rule);
  // With neither a pattern nor another flow test nothing can match, so a single failed test is
  // returned and the rest are not evaluated.
  if (fm == 0 && pattern_size(flow_pattern(rule)) <= 0) return {{"flow test (the rule has none)", false}};
  t.push_back({"whitelist", vrex_is_file_white_listed(rule_id32(rule)) == 0});
  if (fm == 0) {
    t.push_back({"flow pattern " + pattern_shown(flow_pattern(rule)),
                 run_pattern(flow_pattern(rule), flow.data(), flow.size(), PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE)});
  } else if (fm == 1) {
    const std::string prefix(flow_prefix(rule) != nullptr ? flow_prefix(rule) : "", flow_prefix_length(rule));
    // An empty prefix fails instead of matching every flow. With prefix "e|" and flow "e|b|", the
    // first two bytes are equal and the test passes.
    t.push_back({"flow prefix " + in_quotes(prefix), !prefix.empty() && flow.compare(0, prefix.size(), prefix) == 0});
  } else {
    t.push_back({std::string("flow letter ") + in_quotes(std::string(1, flow_letter(rule))),
                 !flow.empty() && flow[0] == flow_letter(rule)});
  }
  // Only the first ten parameters take part in the tests that loop over n: a call with twelve has
  // its last two ignored there.
  const int n = param_count() < 10 ? param_count() : 10;
  // A lambda because both the file modes and the ordinary path need it, at different places in the
  // order. Rules not limited to listed functions add no test; a limited rule fails when the
  // function or the list is null.
  auto function_test = [&] {
    if (functions_only(rule))
      t.push_back({"function list",
                   function != nullptr && rule_functions(rule) != nullptr && map_get_(rule_functions(rule), function) != nullptr});
  };
  auto param_set_test = [&] {
    if (!uses_param_set(rule)) return;
    bool hit = false;
    // Parameters of four bytes or fewer are not looked up in the set. One hit among the rest is
    // enough.
    for (int i = 0; i < n; ++i)
      hit = hit || (param_length(i) > 4 && vrex_rev_ordered_find_partial(param_set(rule), param_value(i),
                                                                          static_cast<std::uint32_t>(param_length(i))) != kRevSetNone);
    t.push_back({"parameter set", hit});
  };
  const std::int32_t mode = file_mode(rule);
  // These two modes have a short test list of their own and return early, so the suffix, script
  // and parameter tests further down never appear for such a rule.
  if (mode == 1 || mode == 2) {
    function_test();
    // The parameters are looked at only when a malware directory is set, a current script is known
    // and the call has at least one parameter; otherwise the answer is no.
    const bool danger = malware_dir_path() != nullptr && current_script_name()[0] != '\0' && n > 0 &&
                        some_param_marked_as_danger();
    if (mode == 1) t.push_back({"danger-marked file", danger});
    else t.push_back({"danger-marked file or exclude list", danger || vrex_check_exclude_list() != 0});
    param_set_test();
    return t;
  }
  // Once the whitelist and flow tests are listed, the heuristic alone decides such a rule.
  if (mail_rule(rule) == 1) {
    t.push_back({"mail heuristic", vrex_check_mail_heuristic(function) != 0});
    return t;
  }
  if (script_test_kind(rule) == 1 || script_test_kind(rule) == 2)
    t.push_back({"script test", vrex_precheck_script_ext(rule) != 0});
  if (param_suffix(rule) != nullptr && param_suffix_length(rule) > 0) {
    const std::string suffix(param_suffix(rule), param_suffix_length(rule));
    bool hit = false;
    for (int i = 0; i < n; ++i) {
      // The length is signed, so negative values are ruled out before the cast, which would turn
      // them into huge sizes. For suffix ".php" and parameter "a.php" the length is 5, and the
      // comparison starts at offset 1.
      const std::int32_t len = param_length(i);
      hit = hit || (len >= 0 && static_cast<std::size_t>(len) >= suffix.size() &&
                    std::memcmp(param_value(i) + len - suffix.size(), suffix.data(), suffix.size()) == 0);
    }
    t.push_back({"parameter suffix " + in_quotes(suffix), hit});
  }
  const param_matcher *general = param_test(rule);
  if (match_kind(general) == 1 || match_kind(general) == 2) {
    bool hit = false;
    // A rule with flags looks at parameter 0 only, while others accept a hit on any of the first
    // n. With no parameters the loop does not run and the test fails.
    for (int i = 0; i < (rule_flags(rule) > 0 ? (n > 0 ? 1 : 0) : n); ++i) hit = hit || vrex_precheck_param_fop(general, i) != 0;
    t.push_back({rule_flags(rule) > 0 ? "parameter test (first parameter)" : "parameter test", hit});
  }
  // Match kinds other than 1 and 2 mean that the rule has no such test, so nothing is listed. This
  // test and the next come on top of the general one, each tied to its own position.
  if (match_kind(param0_test(rule)) == 1 || match_kind(param0_test(rule)) == 2)
    t.push_back({"first-parameter test", vrex_precheck_param_fop(param0_test(rule), 0) != 0});
  if (match_kind(param1_test(rule)) == 1 || match_kind(param1_test(rule)) == 2)
    t.push_back({"second-parameter test", vrex_precheck_param_fop(param1_test(rule), 1) != 0});
  function_test();
  param_set_test();
  return t;
}

// One rule of a walk: its line, and whether it matched. seen is the flow as the walk has left it
// (a rule that marks changes what later rules see), updated as the matcher leaves it.
bool explain_rule(const rule_record *rule, std::string *seen, const char *function, const char *indent) {
  using namespace vrex;
  // Starts the line without ending it; one of the branches at the end of the function completes it
  // with the outcome.
  std::printf("%srule %u %s: ", indent, rule_id32(rule), in_quotes(rule_name(rule)).c_str());
  // Has to run before the matcher below, which gets the writable flow and may mark it. Evaluated
  // afterwards, the tests would describe a different flow from the one the rule saw.
  const std::vector<Test> tests = rule_tests(rule, *seen, function);
  std::string passed;
  const Test *failed = nullptr;
  for (const auto &t : tests) {
    // Stops at the first failure, so the output names one cause and lists only the tests that
    // passed before it.
    if (!t.passed) {
      failed = &t;
      break;
    }
    passed += (passed.empty() ? "" : ", ") + t.what;
  }
  // The matcher's answer decides the outcome, and the listed tests only supply the reason. When it
  // rejects a rule whose listed tests all passed, the cause lies in a later stage that rule_tests
  // does not cover.
  const bool matched = vrex_default_recognizer_rule_match(rule, seen->data(), seen->size(), function) != 0;
  const std::string also = passed.empty() ? "" : " (passed: " + passed + ")";
  if (matched)
    std::printf("MATCHES%s\n", also.c_str());
  else if (failed != nullptr)
    std::printf("rejected by the %s%s\n", failed->what.c_str(), also.c_str());
  else if (rule_flags(rule) > 0 && uppercase_mode(rule) != 1)
    std::printf("rejected by the flag checks (target detection) or a false-positive pattern%s\n", also.c_str());
  else
    std::printf("rejected by a false-positive pattern%s\n", also.c_str());
  return matched;
}

// The per-script rules a check falls back to: the current script's own, then those for every script.
void explain_script_rules(const char *function, std::string *seen) {
  using namespace vrex;
  const std::string script = current_script_name();
  if (script.empty()) {
    std::printf("  no current script: no per-script rules\n");
    return;
  }
  // The script's own rules come first and "*" second. As a match returns from the function, a hit
  // in the script's own list means that the shared list is not shown.
  for (const std::string &key : {script, std::string("*")}) {
    const script_rules_entry *e = vrex_get_script_rules(key.c_str(), current_script_source());
    if (e == nullptr) {
      std::printf("  per-script rules of %s: none\n", key == "*" ? "every script" : in_quotes(key).c_str());
      continue;
    }
    std::printf("  per-script rules of %s\n", key == "*" ? "every script" : in_quotes(key).c_str());
    for (const rule_record *r = e->entry_rules; r != nullptr; r = next_rule(r))
      if (explain_rule(r, seen, function, "    ")) return;
  }
}

void explain_v1_call(const Call &c, int level, int key, const std::string &flow) {
  using namespace vrex;
  const rules_root *root = current_root();
  bool any_chain = false;
  // One working copy serves the whole walk, including the per-script rules at the end, so that
  // marks left by one rule are seen by the next.
  std::string seen = flow;
  for (const rules_chain *ch = root != nullptr ? chains(root) : nullptr; ch != nullptr; ch = next_chain(ch)) {
    if (!chain_is_walked(ch, key)) continue;
    any_chain = true;
    std::printf("  chain %s (key %u%s)\n", in_quotes(chain_name(ch)).c_str(), chain_key(ch), check_always(ch) ? ", every function" : "");
    for (const rule_link *l = chain_rules(ch); l != nullptr; l = next_link(l)) {
      const rule_record *rule = link_rule(l);
      if (rule == nullptr) continue;
      // A rule takes part when its level is at least the call's: at level 3, rules of level 1 and
      // 2 are skipped and those of level 3 and up are tried.
      if (rule_level(rule) < level) {
        std::printf("    rule %u %s: skipped: level %d is below %d\n", rule_id32(rule), in_quotes(rule_name(rule)).c_str(),
                    rule_level(rule), level);
      } else if ((rule_flags(rule) & kRuleFlagRequestStart) != 0) {
        std::printf("    rule %u %s: skipped: a request-start rule\n", rule_id32(rule), in_quotes(rule_name(rule)).c_str());
      } else if (explain_rule(rule, &seen, c.function.c_str(), "    ")) {
        // The first match ends the whole explanation: later rules, later chains and the per-script
        // rules are not printed.
        return;
      }
    }
  }
  // Having no chain to walk is not the end, as the per-script rules below do not depend on the
  // key.
  if (!any_chain) std::printf("  no chain is walked for key %d\n", key);
  explain_script_rules(c.function.c_str(), &seen);
}

// The condition bitset of the last second-generation check, as the rules were about to be tried.
std::vector<std::uint64_t> g_bits;
// Called by the engine as the observer that explain installs. It copies the words so that
// explain_v2_call can read them after the check has returned.
void keep_bits(const pd_function *, const std::uint64_t *bits, int words) { g_bits.assign(bits, bits + words); }

std::string bit_name(std::uint64_t bit) {
  // The names must follow the engine's numbering of the fixed bits. Numbers from 16 up are
  // conditions found by the scan and are shown by number only.
  switch (bit) {
    case 1: return "per-script fall-back";
    case 7: return "a parameter matches an exclude pattern";
    case 8: return "no parameter matches an exclude pattern";
    case 9: return "the script matches no exclude pattern";
    case 10: return "a parameter's domain is blacklisted";
    case 11: return "the mail heuristic holds";
    case 12: return "not the read-mode exception";
    case 13: return "a parameter names a danger-marked file";
    case 14: return "danger-marked file or exclude list";
    default: return bit < 16 ? "fixed bit " + std::to_string(bit) : "scan condition " + std::to_string(bit);
  }
}

// Reads the rules from the function's database record and compares their required bits with those
// kept in g_bits, so the check must have run and filled g_bits first.
void explain_v2_call(const Hook &hook, int level, int key, std::string *flow) {
  using namespace vrex;
  const unsigned char *f = pd_function_bytes(hook.record);
  const int words = static_cast<int>(g_bits.size());
  // Bit 70, for example, is bit 6 of word 1: 70 >> 6 is 1 and 70 & 63 is 6. A bit beyond the kept
  // words counts as not set.
  auto is_set = [&](std::uint64_t bit) { return static_cast<int>(bit >> 6) < words && (g_bits[bit >> 6] >> (bit & 63) & 1) != 0; };
  // The record holds two null-terminated lists of offsets, one after the other. This passes over
  // the first, and the next loop begins just after its terminator, at the first rule.
  std::size_t slot = 0;
  while (!pd_is_null(pd_function_slot(f, slot))) ++slot;  // the suppressions
  for (++slot;; ++slot) {
    const std::uint64_t offset = pd_function_slot(f, slot);
    if (pd_is_null(offset)) break;
    const unsigned char *r = pd_at(offset);
    std::printf("    rule %u %s: ", pd_rule_id(r), in_quotes(pd_rule_name(r)).c_str());
    const unsigned char *chain = pd_at(pd_rule_chain_offset(r));
    // A key of 0 selects no chain by key, so only rules whose chain covers all functions remain
    // for it.
    if (chain == nullptr || !((key != 0 && pd_chain_key(chain) == key) || pd_chain_all_functions(chain) != 0)) {
      std::printf("skipped: its chain is not walked for key %d\n", key);
      continue;
    }
    if (pd_rule_level(r) < level) {
      std::printf("skipped: level %d is below %d\n", pd_rule_level(r), level);
      continue;
    }
    std::string have, missing;
    // Sorts each required bit into those the call has and those it lacks. If a rule needs bits 12
    // and 20 and only 12 is set, it is rejected for needing scan condition 20.
    for (int w = 0; w < words; ++w)
      for (int b = 0; b < 64; ++b)
        if ((pd_rule_required_word(r, static_cast<std::size_t>(w)) >> b & 1) != 0) {
          const std::uint64_t bit = 64 * static_cast<std::uint64_t>(w) + static_cast<std::uint64_t>(b);
          (is_set(bit) ? have : missing) += ((is_set(bit) ? have : missing).empty() ? "" : "; ") + bit_name(bit);
        }
    if (!missing.empty()) {
      std::printf("rejected: needs %s%s%s\n", missing.c_str(), have.empty() ? "" : " (has: ", have.empty() ? "" : (have + ")").c_str());
    } else if (vrex_is_file_white_listed(pd_rule_id(r)) != 0) {
      std::printf("rejected: whitelisted for this script (has: %s)\n", have.c_str());
    } else {
      std::printf("MATCHES (has: %s)\n", have.c_str());
      return;
    }
  }
  // The per-script rules are tried only while this bit is set, and only when no rule above
  // matched, since a match has already returned.
  if (!is_set(1)) {
    std::printf("  no per-script rules: a suppression cleared the fall-back bit\n");
    return;
  }
  explain_script_rules(pd_function_name(pd_function_bytes(hook.record)), flow);
}

// ---- Main -------------------------------------------------------------------------------------------

struct Options {
  std::string dir, cases;
  bool v1 = true, v2 = true, quiet = false, explain = false;
  std::string explain_name;
  Call adhoc;
  std::string adhoc_script;
  // Set by --function alone. The other call options fill in adhoc but do not by themselves ask for
  // the explanation of a single call.
  bool adhoc_given = false;
};

// Loads the install in each generation the options ask for and runs body(g, hooks) on it; the
// status of a load failure, else kAllPassed.
template <typename Body>
int in_each_generation(const Options &o, Body body) {
  // The generations run one after the other. If the second fails to load, the first has already
  // run and printed its results, but the load failure is what gets returned.
  for (Generation g : {Generation::kFirst, Generation::kSecond}) {
    if ((g == Generation::kFirst && !o.v1) || (g == Generation::kSecond && !o.v2)) continue;
    if (std::string problem = vrex::tools::load_install(o.dir, g); !problem.empty()) {
      std::fprintf(stderr, "vrex_rules_test: %s: %s\n", o.dir.c_str(), problem.c_str());
      return kNoInstall;
    }
    vrex_queue_buffer_init(0);
    body(g, vrex::tools::hooked_functions());
    // The first generation's install is released before the next pass loads the second, so only
    // one is loaded at a time.
    vrex::tools::release_install();
  }
  return kAllPassed;
}

int run_cases(const Options &o, const std::vector<Case> &cases) {
  int failed = 0, ran = 0;
  const int status = in_each_generation(o, [&](Generation g, const std::map<std::string, Hook> &hooks) {
    for (const Case &k : cases) {
      if ((g == Generation::kFirst && !k.v1) || (g == Generation::kSecond && !k.v2)) continue;
      // Counts a case once per generation, so a case that applies to both adds two to the total in
      // the summary.
      ++ran;
      CallState state(k.script);
      // Empties the flow left by the previous case. Within a case it is not reset, so calls
      // without a flow of their own build on earlier ones.
      vrex_queue_buffer_init(0);
      bool ok = true;
      std::string report;
      for (std::size_t i = 0; i < k.calls.size(); ++i) {
        const Call &c = k.calls[i];
        auto h = hooks.find(c.function);
        const Verdict v = check_call(g, c, h == hooks.end() ? nullptr : &h->second, k.level, &state);
        // Compares two optionals: they are equal when both are empty or both hold the same rule
        // number, so an expected "none" is tested like any rule.
        const bool pass = v.rule == c.expect;
        // One failing call fails the case, but the remaining calls still run, and the report
        // covers each of them.
        ok = ok && pass;
        if (k.calls.size() > 1) report += "\n    call " + std::to_string(i + 1) + " " + c.function + ": ";
        report += pass ? describe(v) : "expected " + describe(c.expect) + ", got " + describe(v);
      }
      if (!ok) ++failed;
      if (!ok || !o.quiet)
        std::printf("%s %s %s (%s): %s\n", ok ? "PASS" : "FAIL", generation_name(g), k.name.c_str(), k.where.c_str(), report.c_str());
    }
  });
  // After a load failure the totals would cover only part of the work, so no summary is printed.
  if (status != kAllPassed) return status;
  std::printf("%d case run%s, %d failed\n", ran, ran == 1 ? "" : "s", failed);
  return failed == 0 ? kAllPassed : kSomeFailed;
}

// Runs each call through check_call first and then walks the rules again to explain the result.
// The walk relies on the parameters and current script that the check left in the engine.
int explain(const Options &o, const Case &k) {
  return in_each_generation(o, [&](Generation g, const std::map<std::string, Hook> &hooks) {
    CallState state(k.script);
    // Lets keep_bits see the condition bits of each second-generation check. It is removed again
    // once the calls are done.
    vrex::set_pd_bits_observer(keep_bits);
    for (std::size_t i = 0; i < k.calls.size(); ++i) {
      const Call &c = k.calls[i];
      auto h = hooks.find(c.function);
      const Hook *hook = h == hooks.end() ? nullptr : &h->second;
      std::printf("%s: call %zu of %zu: %s", generation_name(g), i + 1, k.calls.size(), c.function.c_str());
      for (std::size_t p = 0; p < c.params.size(); ++p) std::printf("%s%s", p == 0 ? "(" : ", ", in_quotes(c.params[p]).c_str());
      std::printf("%s, script %s\n", c.params.empty() ? "()" : ")", in_quotes(k.script).c_str());
      if (hook == nullptr || (g == Generation::kSecond && hook->record == nullptr)) {
        std::printf("  the function is not hooked in this generation: a host never checks its calls\n");
        if (c.expect) std::printf("  expected rule %u: FAIL\n", *c.expect);
        continue;
      }
      const int key = c.key.value_or(hook->letter);
      // Bits left from an earlier call would otherwise be taken for this one's. If they are still
      // empty after the check, it never got as far as trying rules, and the walk is skipped.
      g_bits.clear();
      std::string before;  // the flow as the check got it, before it marked anything
      const Verdict v = check_call(g, c, hook, k.level, &state, &before);
      std::printf("  flow %s, key %d, level %d\n", in_quotes(before).c_str(), key, k.level);
      if (g == Generation::kFirst)
        explain_v1_call(c, k.level, key, before);
      else if (!g_bits.empty())
        explain_v2_call(*hook, k.level, key, &before);
      std::printf("  verdict: %s", describe(v).c_str());
      // A call given on the command line has no expectation, so only its verdict is printed.
      if (k.expectations) std::printf(" (expected %s: %s)", describe(c.expect).c_str(), v.rule == c.expect ? "pass" : "FAIL");
      std::printf("\n");
    }
    vrex::set_pd_bits_observer(nullptr);
  });
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value, so the loop does not read it again as an argument. When the value
    // is missing it ends the program, which spares its callers a check for null.
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vrex_rules_test: %s needs a value\n", name);
        std::exit(kUsage);
      }
      return argv[++i];
    };
    if (vrex::tools::help_or_version(a, "vrex_rules_test", usage)) {
      return kAllPassed;
    } else if (a == "-g" || a == "--generation") {
      const std::string g = value("--generation");
      if (g != "v1" && g != "v2" && g != "both") {
        std::fprintf(stderr, "vrex_rules_test: --generation is v1, v2 or both\n");
        return kUsage;
      }
      // Each generation is on unless the other was asked for alone, so "both" leaves the two of
      // them on.
      o.v1 = g != "v2";
      o.v2 = g != "v1";
    } else if (a == "-e" || a == "--explain") {
      o.explain = true;
      // The next argument is taken as the case name only when DIR and CASES have already been
      // given. Otherwise "--explain DIR CASES NAME" would lose DIR to the name.
      if (i + 1 < argc && argv[i + 1][0] != '-' && positional.size() >= 2) o.explain_name = argv[++i];
    } else if (a == "--function") {
      o.adhoc.function = value("--function");
      o.adhoc_given = true;
    } else if (a == "--flow") {
      o.adhoc.flow = value("--flow");
    } else if (a == "--param") {
      o.adhoc.params.push_back(value("--param"));
    } else if (a == "--script") {
      o.adhoc_script = value("--script");
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "vrex_rules_test: unknown option %s\n", a.c_str());
      usage(stderr);
      return kUsage;
    } else {
      positional.push_back(a);
    }
  }
  // Handles --explain placed before the positional arguments: the third one is then the case name,
  // and DIR and CASES remain.
  if (o.explain && o.explain_name.empty() && positional.size() == 3) o.explain_name = positional[2], positional.pop_back();
  const bool adhoc = o.explain && o.adhoc_given && positional.size() == 1;
  // A call given by options needs DIR alone, and everything else needs DIR and CASES. Explaining
  // from a case file also needs a name.
  if (positional.size() != (adhoc ? 1u : 2u) || (o.explain && !adhoc && o.explain_name.empty())) {
    usage(stderr);
    return kUsage;
  }
  o.dir = positional[0];

  std::vector<Case> cases;
  if (adhoc) {
    // The call stands alone here, with no earlier calls to build a flow from, so the flow must be
    // given and must not be empty.
    if (!o.adhoc.flow || o.adhoc.flow->empty()) {
      std::fprintf(stderr, "vrex_rules_test: --explain of a call needs --flow\n");
      return kUsage;
    }
    Case k;
    k.name = "the call";
    k.expectations = false;
    // Without --script the default script of Case stays in place.
    if (!o.adhoc_script.empty()) k.script = o.adhoc_script;
    k.calls.push_back(o.adhoc);
    return explain(o, k);
  }
  o.cases = positional[1];
  std::string text;
  if (!vrex::compiler::read_source_file(o.cases.c_str(), &text)) {
    std::fprintf(stderr, "vrex_rules_test: %s: cannot be read\n", o.cases.c_str());
    return kUsage;
  }
  std::vector<std::string> problems;
  if (!vrex::tools::read_case_file(text, o.cases, &cases, &problems)) {
    for (const std::string &p : problems) std::fprintf(stderr, "%s\n", p.c_str());
    return kUsage;
  }
  if (o.explain) {
    // The first case with the name is explained; later ones with the same name are not reached.
    for (const Case &k : cases)
      if (k.name == o.explain_name) return explain(o, k);
    std::fprintf(stderr, "vrex_rules_test: %s has no case named \"%s\"\n", o.cases.c_str(), o.explain_name.c_str());
    return kUsage;
  }
  return run_cases(o, cases);
}
