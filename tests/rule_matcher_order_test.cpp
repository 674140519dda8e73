// Order of the rule matcher's tests: the matcher runs cheap comparisons before regular expressions
// and those before anything that reaches the file system. Its verdict and the marking of the flow
// must be exactly those of the tests taken in their written order: the reference below is that
// matcher, kept as it was before the reordering, and generated rules and calls compare the two.
// pcre_exec is defined here as a counting wrapper around the library's, so that a test can see
// which evaluations run a regular expression.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pcre.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "context/config.h"
#include "context/params.h"
#include "context/script.h"
#include "db/exclude_list.h"
#include "db/model.h"
#include "engine/rule_matcher.h"
#include "engine/targets.h"
#include "shared-storage/map.h"
#include "compiler/exclude_list_writer.h"
#include "compiler/rules_builder.h"
#include "support/temp_dir.h"
#include "compiler/whitelist_writer.h"

namespace {
// Shared counter between the pcre_exec wrapper below and the tests. A test sets it to zero just
// before one matcher call and reads it straight after, so the difference belongs to that single
// evaluation.
unsigned long long regex_runs = 0;
}  // namespace

// The engine objects are linked into this executable, so their calls of pcre_exec land here.
extern "C" int pcre_exec(const pcre *code, const pcre_extra *extra, PCRE_SPTR subject, int length, int start,
                         int options, int *ovector, int ovector_size) {
  using exec_fn = int (*)(const pcre *, const pcre_extra *, PCRE_SPTR, int, int, int, int *, int);
  // The library's own function is looked up once and kept. RTLD_NEXT searches the objects after
  // this one; calling pcre_exec by name here would come back into this wrapper and recurse without
  // end.
  static exec_fn real = nullptr;
  if (real == nullptr) {
    void *sym = dlsym(RTLD_NEXT, "pcre_exec");
    // A failed lookup gives a negative result, which callers testing for a result above zero take
    // as no match. The run is not counted, and the next call tries the lookup again because real
    // is still null.
    if (sym == nullptr) return PCRE_ERROR_INTERNAL;
    real = reinterpret_cast<exec_fn>(sym);
  }
  // Counted before the result is known, so an expression that fails to match or ends in an error
  // costs one run just like one that matches.
  ++regex_runs;
  return real(code, extra, subject, length, start, options, ovector, ovector_size);
}

// ---- Reference: the matcher with its tests in the written order ------------------------------
namespace vrex::step_order {
namespace {

// Anchoring makes the expression match at the first byte of the flow or not at all: "kl" fails on
// "ev|kl|fg|" although the text occurs later. Script and parameter expressions use the other set
// of options and may match anywhere.
constexpr int kFlowOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
constexpr int kParamOptions = PCRE_NO_START_OPTIMIZE;
constexpr int kOvectorSize = 30;
constexpr std::uint32_t kNotFound = 0xFFFFFFFFu;
// Parameter values below this length are not looked up in a rule's parameter set: "zz" is skipped,
// "a.php" with its five bytes is searched.
constexpr std::int32_t kMinParamSetLength = 5;

// PCRE takes its subject length as an int. A longer length is cut to INT_MAX instead of turning
// negative in the conversion.
int subject_length(std::uint64_t n) { return n > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// Missing code or a missing subject is a plain failure that never reaches pcre_exec and so leaves
// the run counter alone. A result above zero is needed for a match; zero and the negative error
// codes both count as failure.
bool run(const pcre *code, const pcre_extra *extra, const char *subject, int length, int options) {
  if (code == nullptr || subject == nullptr) return false;
  int ovector[kOvectorSize];
  return pcre_exec(code, extra, subject, length, 0, options, ovector, kOvectorSize) > 0;
}

// Loops over parameters take their bound from here, because the recorded count is not itself a
// bound on the slot index: it is cut to kParamSlots before any slot is read.
int live_params() {
  const std::int32_t n = param_count();
  return n < kParamSlots ? n : kParamSlots;
}

bool script_empty() { return current_script_name()[0] == '\0'; }

// Kind 1 compares a literal prefix and kind 2 runs an expression; another kind gives false here.
// Since such a kind means "no test" to the callers, they ask is_matcher first, otherwise a rule
// without a matcher would reject every call.
bool matcher_passes(const param_matcher *m, const char *value, std::int32_t length) {
  const pattern_block *p = matcher_pattern(m);
  switch (match_kind(m)) {
    case 1: {
      const char *text = pattern_text(p);
      const std::int32_t n = text_length(m);
      // The length comparison must come before memcmp, which would otherwise read past a short
      // value. For "/srv/" (5 bytes) against "/srv/up/a.php" (13 bytes), 13 >= 5 holds and the
      // first five bytes agree.
      return text != nullptr && n >= 0 && length >= n && std::memcmp(value, text, static_cast<std::size_t>(n)) == 0;
    }
    case 2:
      // A kind 2 matcher whose pattern has text but no compiled form fails through the size check
      // without running anything. It does not count as an absent test.
      return pattern_size(p) > 0 && run(pattern_code(p), nullptr, value, length, kParamOptions);
    default:
      return false;
  }
}

bool is_matcher(const param_matcher *m) {
  const std::int32_t kind = match_kind(m);
  return kind == 1 || kind == 2;
}

// A rule that is not limited to functions passes whatever the name. A limited rule needs both a
// name and a map of names, so one with functions_only set and no list rejects every function.
bool function_filter(const rule_record *rule, const char *function) {
  if (!functions_only(rule)) return true;
  map *names = rule_functions(rule);
  return function != nullptr && names != nullptr && map_lookup(names, function) != nullptr;
}

// The minimum length is tested first, which also keeps a negative length from becoming a huge
// unsigned one in the cast for the lookup.
bool param_set_hit(const rule_record *rule, int slot) {
  const std::int32_t n = param_length(slot);
  return n >= kMinParamSetLength &&
         vrex_rev_ordered_find_partial(param_set(rule), param_value(slot), static_cast<std::uint32_t>(n)) != kNotFound;
}

bool some_param_set_hit(const rule_record *rule) {
  const int n = live_params();
  for (int i = 0; i < n; ++i) {
    if (param_set_hit(rule, i)) return true;
  }
  return false;
}

bool param_set_satisfied(const rule_record *rule) { return !uses_param_set(rule) || some_param_set_hit(rule); }

// Asks for each non-empty parameter whether it is marked as dangerous, stopping at the first that
// is. Callers check danger_file_configured beforehand, so the directory descriptor and script name
// are used only when both are set.
bool some_danger_file() {
  const char *script = current_script_name();
  const int fd = malware_dir_fd();
  const int n = live_params();
  for (int i = 0; i < n; ++i) {
    if (param_length(i) > 0 && vrex_check_if_file_marked_as_danger(param_value(i), script, fd) != 0) return true;
  }
  return false;
}

bool danger_file_configured() { return malware_dir_path() != nullptr && !script_empty(); }

// Selects how the flow is recognised: 0 runs the anchored expression, 1 compares a literal prefix,
// and any other value compares one letter. A generated value of 7 therefore behaves exactly like
// 2.
bool flow_test(const rule_record *rule, const char *flow, std::uint64_t length) {
  switch (flow_match(rule)) {
    case 0: {
      const pattern_block *p = flow_pattern(rule);
      return run(pattern_code(p), pattern_extra(p), flow, subject_length(length), kFlowOptions);
    }
    case 1: {
      const char *prefix = flow_prefix(rule);
      const std::uint64_t n = flow_prefix_length(rule);
      // An empty or missing prefix rejects the rule instead of matching every flow, and n <=
      // length keeps memcmp inside the flow. With "ev|kl|fg|zz" (11 bytes) against "ev|kl|fg|" (9
      // bytes) the comparison is not reached.
      return prefix != nullptr && n > 0 && n <= length && std::memcmp(flow, prefix, n) == 0;
    }
    default:
      // The length is checked first because an empty flow has no first byte to compare.
      return length > 0 && flow[0] == flow_letter(rule);
  }
}

// One parameter with the right ending is enough. For ".txt" and "/srv/up/a.php" the comparison
// starts at 13 - 4 = 9, finds ".php" there, and goes on to the next parameter.
bool params_end_with(const char *suffix, std::uint64_t suffix_length) {
  const int n = live_params();
  for (int i = 0; i < n; ++i) {
    const std::int32_t len = param_length(i);
    // Values shorter than the suffix are left out before the subtraction below, which would
    // otherwise give an offset before the start of the value.
    if (len < 0 || static_cast<std::uint64_t>(len) < suffix_length) continue;
    if (std::memcmp(param_value(i) + (len - suffix_length), suffix, suffix_length) == 0) return true;
  }
  return false;
}

// Returns 1 when the rule has no test for this position, and 0 when it has one but the call has no
// such parameter. The check against param_count matters because a slot past the count may still
// hold a value from an earlier call.
int precheck_param_fop(const param_matcher *matcher, int position) {
  if (!is_matcher(matcher)) return 1;
  if (position < 0 || position >= param_count() || position >= kParamSlots) return 0;
  return matcher_passes(matcher, param_value(position), param_length(position)) ? 1 : 0;
}

// Kind 1 wants the script name to end in a literal, kind 2 wants an expression to match it, and
// other kinds pass. A kind 1 or 2 test that lacks its suffix or compiled pattern fails, so an
// incomplete rule matches nothing.
int precheck_script_ext(const rule_record *rule) {
  const char *name = current_script_name();
  const std::uint64_t length = current_script_length();
  switch (script_test_kind(rule)) {
    case 1: {
      const char *suffix = script_suffix(rule);
      const std::uint64_t n = script_suffix_length(rule);
      // n <= length keeps the start of the comparison inside the name. For "/srv/site/index.php"
      // (19 bytes) and "/other.php" (10 bytes) it starts at 9, where "/index.php" differs.
      return name[0] != '\0' && suffix != nullptr && n > 0 && n <= length &&
                     std::memcmp(name + (length - n), suffix, n) == 0
                 ? 1
                 : 0;
    }
    case 2:
      return script_pattern_size(rule) > 0 &&
                     run(script_pattern(rule), nullptr, name, subject_length(length), kParamOptions)
                 ? 1
                 : 0;
    default:
      return 1;
  }
}

// All parts must hold, and a part the rule does not define passes. A part that is defined needs at
// least one parameter, the function filter apart, so a call without parameters fails the suffix,
// general, positional and set tests.
bool parameter_tests(const rule_record *rule, const char *function) {
  const std::int32_t count = param_count();
  const char *suffix = param_suffix(rule);
  const std::uint64_t suffix_length = param_suffix_length(rule);
  if (suffix != nullptr && suffix_length > 0) {
    if (count <= 0 || !params_end_with(suffix, suffix_length)) return false;
  }

  const param_matcher *general = param_test(rule);
  if (is_matcher(general)) {
    if (count <= 0) return false;
    // Positive flags narrow the general test to the first parameter; with zero or negative flags
    // any parameter may satisfy it. For the values "../up/evil.php" and "r", a prefix test for "r"
    // passes with flags 0 and fails with flags 1.
    if (rule_flags(rule) > 0) {
      if (!matcher_passes(general, param_value(0), param_length(0))) return false;
    } else {
      bool any = false;
      const int n = live_params();
      for (int i = 0; i < n && !any; ++i) any = matcher_passes(general, param_value(i), param_length(i));
      if (!any) return false;
    }
  }

  if (precheck_param_fop(param0_test(rule), 0) == 0) return false;
  if (precheck_param_fop(param1_test(rule), 1) == 0) return false;
  if (!function_filter(rule, function)) return false;
  if (uses_param_set(rule) && (count <= 0 || !some_param_set_hit(rule))) return false;
  return true;
}

// Recognises a file opened just for reading. Only the first five letters of the function are
// compared, so fopen64 is included, and the mode must be exactly "r" or "rb"; "r+" is not an
// exception.
bool read_mode_exception(const char *function) {
  if (function == nullptr || std::strncmp(function, "fopen", 5) != 0 || param_count() < 2) return false;
  const char *mode = param_value(1);
  const std::int32_t n = param_length(1);
  return (n == 1 && mode[0] == 'r') || (n == 2 && mode[0] == 'r' && mode[1] == 'b');
}

// Called for positive flags. The bits are tested in a fixed order and the first one set decides
// alone, so when several are set the later ones have no effect. A positive value with none of
// these bits rejects the rule.
bool flag_checks(std::int32_t flags, const char *function) {
  if ((flags & kRuleFlagTarget2) != 0) return vrex_target_fpa_postivie_detection_by_map_reverse() == 0;
  if ((flags & kRuleFlagTarget1) != 0) {
    if (read_mode_exception(function)) return false;
    if (vrex_target_fpa_postivie_detection_by_map_reverse() == 0) return true;
    // Reached when the first lookup returned nonzero. The rule then passes only if a script is
    // known and its own lookup in the target set returns zero; an empty script name fails without
    // a lookup.
    return !(script_empty() || vrex_target_detection_by_map_reverse(current_script_name(), current_target_set()) != 0);
  }
  if ((flags & kRuleFlagTarget4) != 0) {
    if (read_mode_exception(function)) return false;
    return vrex_target_fpa_postivie_detection_by_map_reverse() == 0;
  }
  return false;
}

}  // namespace

// The reference verdict: 1 for a match, 0 otherwise. The flow is writable because a matching rule
// may capitalise its first byte. File modes 1 and 2 and mail rules return early, so they neither
// touch the flow nor reach the script, flag and false-positive steps.
int rule_match(const rule_record *rule, char *flow, std::uint64_t flow_length, const char *function) {
  if (rule == nullptr) return 0;
  if (flow_match(rule) == 0 && pattern_size(flow_pattern(rule)) <= 0) return 0;
  if (vrex_is_file_white_listed(rule_id32(rule)) != 0) return 0;
  if (!flow_test(rule, flow, flow_length)) return 0;

  const std::int32_t mode = file_mode(rule);
  // The function filter and the configuration come before some_danger_file, the step that may
  // touch the file system. The parameter set is looked at last.
  if (mode == 1) {
    if (!function_filter(rule, function)) return 0;
    if (!danger_file_configured() || param_count() <= 0) return 0;
    if (!some_danger_file()) return 0;
    return param_set_satisfied(rule) ? 1 : 0;
  }
  if (mode == 2) {
    if (!function_filter(rule, function)) return 0;
    // A dangerous parameter is sufficient by itself; the exclude list is asked only when there is
    // none. Unlike mode 1, a missing malware directory or script does not reject the rule, because
    // the exclude list can still satisfy it.
    const bool danger = danger_file_configured() && some_danger_file();
    if (!danger && vrex_check_exclude_list() == 0) return 0;
    return param_set_satisfied(rule) ? 1 : 0;
  }

  if (mail_rule(rule) == 1) return vrex_check_mail_heuristic(function);
  if (precheck_script_ext(rule) == 0) return 0;
  if (!parameter_tests(rule, function)) return 0;
  const std::int32_t flags = rule_flags(rule);
  if (flags > 0 && !flag_checks(flags, function)) return 0;

  const std::int32_t upper = uppercase_mode(rule);
  // The marking happens once the tests above have passed, but before the false-positive check. A
  // rule can therefore return 0 and still have turned "ev|kl|" into "Ev|kl|", which is why the
  // comparison test checks the flow as well as the verdict.
  if ((uses_param_set(rule) || upper != 0) && flow_length > 0) {
    flow[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(flow[0])));
  }
  // Mode 1 accepts without looking at false positives. Mode 2 marks the flow in the same way and
  // then goes through the check below.
  if (upper == 1) return 1;

  const fp_set *own = rule_fp_set(rule);
  // The rule's own set replaces the global one, they are not combined. A set with a list count of
  // zero counts as absent, and with no set at all the rule matches.
  const fp_set *set = fp_list_count(own) > 0 ? own : current_global_fp_set();
  if (set == nullptr) return 1;
  // The check is given the flow after marking, so a set's expression such as "E" or "Ev\|kl" can
  // tell a capitalised flow from an untouched one. Moving the marking below this line would change
  // verdicts.
  return vrex_check_fp_inner(flow, subject_length(flow_length), 0, set) == 0 ? 1 : 0;
}

}  // namespace vrex::step_order

namespace {

namespace fs = std::filesystem;
namespace rdb = vrex::rulesdb;
using vrex::testing::DataDirOverride;
using vrex::testing::TempDir;

// Replaces the recorded parameters instead of adding to them. It returns void because the ASSERT
// macros need that; a failed assertion leaves this helper, not the test that called it.
void set_params(const std::vector<std::string> &values) {
  vrex_free_func_params_new();
  for (const auto &v : values) ASSERT_EQ(vrex_add_func_param_new(v.c_str(), v.size()), 0);
}

// A file is marked by an entry in the malware directory named after the SHA-256 of its path, not
// of its content. The buffer holds 64 hexadecimal digits and the terminating zero.
void mark_danger(const std::string &malware_dir, const std::string &path) {
  char hex[65] = {};
  vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(path.data()), path.size(), hex);
  std::ofstream(malware_dir + "/" + hex).put('\n');
}

// A tree with a script directory, a target, a marked (dangerous) upload and an excluded one:
//   site/index.php  site/wp-config.php  data/config.php  data/notes.txt  up/evil.php  up/listed.php
class MatcherOrder : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after dir because it is computed from it during member initialisation. Resolving
  // symbolic links here keeps them out of the paths that are hashed and compared later.
  fs::path root = fs::canonical(dir.path());
  rdb::Region region;
  std::string malware;

  void SetUp() override {
    for (const char *f : {"site/index.php", "site/wp-config.php", "data/config.php", "data/notes.txt", "up/evil.php",
                          "up/listed.php"}) {
      dir.write(f, "<?php");
    }
  }
  void TearDown() override {
    // The whitelist hangs from the region, so it is released while the region still exists, and
    // only if a test got as far as loading one. The current model is cleared next, before the
    // region member is destroyed.
    if (region.root() != nullptr) vrex_free_rules_whitelist(vrex::whitelist(region.root()));
    vrex::clear_current_model();
    vrex_set_malware_directory_config(nullptr);
    vrex_free_exclude_list();
    vrex_set_cur_php_fname(nullptr, nullptr, 1);
  }
  void load(const rdb::Database &db) {
    region = rdb::build_region(db);
    vrex::set_current_model(region.root());
  }
  // The pointers refer into region and hold until the next load.
  // CheapRejectionRunsNoRegularExpression pairs them with its cases by index and so depends on
  // this walk giving the rules in the order they were added.
  std::vector<const rule_record *> rules() const {
    std::vector<const rule_record *> out;
    for (const rule_record *r = vrex::all_rules(region.root()); r != nullptr; r = vrex::next_rule(r)) out.push_back(r);
    return out;
  }
  void configure_malware_dir() {
    malware = (root / "malware").string();
    fs::create_directories(malware);
    mark_danger(malware, (root / "up/evil.php").string());
  }
};

// One of the options, uniformly: an option listed twice comes twice as often.
template <typename T>
const T &pick(std::mt19937 &rng, const std::vector<T> &options) {
  return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)];
}

// Out of six equally likely draws, two give no test, one a prefix, two an expression and one an
// odd matcher. The mix keeps enough rules satisfiable while still reaching the unusual branches.
rdb::Matcher generated_matcher(std::mt19937 &rng, const std::string &root) {
  switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
    case 0:
    case 1:
      return {};
    case 2:
      return rdb::prefix_test(pick(rng, std::vector<std::string>{"../", "r", "/etc/", "w", "needle", root + "/data/"}));
    case 3:
    case 4:
      return rdb::regex_test(pick(rng, std::vector<std::string>{"php$", "^r", "passwd", "^zz", "evil", "."}));
    default: {
      rdb::Matcher m;  // a regular-expression matcher without code, or a kind that tests nothing
      m.match_kind = pick(rng, std::vector<std::int32_t>{2, 3});
      m.pattern = rdb::text_only("r");
      return m;
    }
  }
}

// A rule whose every field takes one of a few values that the generated calls sometimes satisfy.
rdb::Rule generated_rule(std::mt19937 &rng, std::uint64_t id, const std::string &root) {
  // Draws 0 to 99, so chance(90) holds for 90 of the 100 values. Every draw advances the shared
  // generator: adding or moving one changes all rules and calls generated after it.
  auto chance = [&rng](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  rdb::Rule r;
  r.rule_id = id;
  r.flow_match = pick(rng, std::vector<std::int32_t>{0, 0, 1, 2, 7});
  if (r.flow_match == 0) {
    if (chance(90)) {
      r.flow_pattern = rdb::compiled(pick(rng, std::vector<std::string>{"ev", ".*kl", "kl", "e", "[a-z]\\|(?:[a-z]\\|){0,3}f", ""}));
      r.flow_pattern.study = chance(50);
    } else {
      // A flow pattern with text but no compiled form, which rule_match turns away before the
      // whitelist is consulted.
      r.flow_pattern = rdb::text_only("ev");
    }
  } else if (r.flow_match == 1) {
    if (chance(90)) r.flow_prefix = pick(rng, std::vector<std::string>{"ev|", "ev|kl|", "kl|", "e", "ev|kl|fg|zz", "x"});
    if (chance(10)) r.flow_prefix_length = 0;
  } else {
    r.flow_letter = pick(rng, std::vector<char>{'e', 'e', 'k', 'x'});
  }
  r.file_mode = pick(rng, std::vector<std::int32_t>{0, 0, 0, 0, 0, 1, 2, 3});
  r.mail_rule = chance(12) ? 1 : 0;
  r.script_test_kind = pick(rng, std::vector<std::int32_t>{0, 0, 0, 1, 2, 5});
  if (r.script_test_kind == 1) {
    r.script_suffix = pick(rng, std::vector<std::string>{"/index.php", "config.php", "/other.php", root + "/site/x/index.php"});
    if (chance(10)) r.script_suffix_length = 0;
  } else if (r.script_test_kind == 2 && chance(85)) {
    r.script_pattern = pick(rng, std::vector<std::string>{"/site/", "^x", "wp-", "index"});
  }
  if (chance(40)) r.param_suffix = pick(rng, std::vector<std::string>{".php", ".inc", ".txt", "zz", "passwd", ""});
  r.param_test = generated_matcher(rng, root);
  r.param0_test = generated_matcher(rng, root);
  r.param1_test = generated_matcher(rng, root);
  if (chance(30)) {
    r.rule_functions = pick(rng, std::vector<std::vector<std::string>>{
                                     {"fopen", "include"}, {"mail", "fsockopen"}, {"file_put_contents"}, {"fopen64"}});
  }
  r.functions_only = chance(25) ? 1 : 0;
  if (chance(30)) {
    r.uses_param_set = 1;
    r.param_set = pick(rng, std::vector<std::vector<std::string>>{
                                {"/evil.php"}, {"needle.inc"}, {"/config.php", "/etc/passwd"}, {"zzzzz"}, {"listed.php"}});
  }
  r.rule_flags = pick(rng, std::vector<std::int32_t>{0, 0, 0, 0, 1, 2, 4, 8, 3, 5, 6, -1});
  r.uppercase_mode = pick(rng, std::vector<std::int32_t>{0, 0, 1, 2});
  switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
    case 0:
      r.rule_fp_set.lists = {{"index.php", {rdb::compiled("E")}}};
      break;
    case 1:
      r.rule_fp_set.lists = {{"config.php", {rdb::text_only("A"), rdb::compiled("K")}}};
      break;
    case 2:
      r.rule_fp_set.lists = {{"index.php", {rdb::compiled("E")}}};
      r.rule_fp_set.list_count = 0;  // no own set: the global one applies
      break;
    default:
      break;
  }
  return r;
}

// One call: the current script, the settings, the parameters, the function and the flow.
struct Call {
  int script;                       // index into the fixture's scripts; -1: none
  bool malware_dir;
  bool exclude_list;
  std::vector<std::string> stale;   // recorded first, so that slots past the count hold values
  std::vector<std::string> params;
  const char *function;
  std::string flow;
};

TEST_F(MatcherOrder, SameVerdictAndMarkingAsTheTestsInWrittenOrder) {
  DataDirOverride data(dir.path());
  vrex::exclude_list::install(dir.path().string() + "/", "/up/listed\\.php$");
  vrex_load_exclude_list(nullptr);
  configure_malware_dir();
  const std::string r = root.string();
  const std::vector<std::string> scripts = {r + "/site/index.php", r + "/site/wp-config.php"};

  // The fixed seed makes a failure repeatable. The engine's sequence is set by the C++ standard
  // but that of the distributions is not, so another standard library may generate different
  // rules.
  std::mt19937 rng(20240611);
  rdb::Database db;
  db.target_set = {"/data/config.php", "/site/wp-config.php"};
  db.global_fp_set.lists = {{"index.php", {rdb::compiled("Ev\\|kl")}}, {"***", {rdb::compiled(".")}}};
  constexpr std::uint64_t kRules = 1500;
  for (std::uint64_t id = 1; id <= kRules; ++id) db.add_rule(generated_rule(rng, id, r));
  load(db);
  // Some identifiers are exempt for index.php, some for every script.
  std::vector<std::uint32_t> for_index, for_all;
  // The two exemptions overlap on purpose of coverage at multiples of 377: 13 is exempt for
  // index.php alone, 29 for every script, 377 through both lists.
  for (std::uint32_t id = 1; id <= kRules; ++id) {
    if (id % 13 == 0) for_index.push_back(id);
    if (id % 29 == 0) for_all.push_back(id);
  }
  const std::string wl = dir.write("rules_whitelist", vrex::testing::whitelist_file_v4({
                                                          {scripts[0], for_index},
                                                          {"", for_all},
                                                      }));
  vrex_read_whitelist_from_file(vrex::whitelist(region.root()), wl.c_str());

  const std::string target = r + "/data/config.php";
  const std::string notes = r + "/data/notes.txt";
  const std::vector<std::vector<std::string>> param_lists = {
      {},
      {"../up/evil.php", "r"},
      {target, "w"},
      {"../up/listed.php"},
      {notes, "rb"},
      {"needle.inc", "x", "/etc/passwd"},
      {"smtp.example", "25"},
      {"smtp.example:587"},
      {"a.php", "r", "b.txt", "c.inc", "needle.inc", "/etc/passwd", "zz", "../up/evil.php", "w", target},
  };
  const std::vector<const char *> functions = {"fopen", "fopen64", "include", "mail", "fsockopen",
                                               "stream_socket_client", "file_put_contents", nullptr};
  const std::vector<std::string> flows = {"ev|kl|fg|", "kl|ev|", "e", "", "ev|kl|fg|zz"};
  std::vector<Call> calls;
  for (int i = 0; i < 300; ++i) {
    Call c;
    c.script = std::uniform_int_distribution<int>(-1, 1)(rng);
    c.malware_dir = std::uniform_int_distribution<int>(0, 2)(rng) != 0;
    c.exclude_list = std::uniform_int_distribution<int>(0, 2)(rng) != 0;
    // About one call in five first records the ten-value list. The shorter list that usually
    // follows leaves a count below the slots used before, which shows up a matcher that reads past
    // the count.
    if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) c.stale = param_lists.back();
    c.params = pick(rng, param_lists);
    c.function = pick(rng, functions);
    c.flow = pick(rng, flows);
    calls.push_back(std::move(c));
  }

  const auto all = rules();
  ASSERT_EQ(all.size(), kRules);
  // Verdicts per kind of rule (ordinary, mail, danger file, danger file or exclude list).
  int matched[4] = {}, rejected[4] = {};
  unsigned long long runs_reference = 0, runs_reordered = 0;
  for (const Call &c : calls) {
    if (c.script < 0) {
      vrex_set_cur_php_fname(nullptr, nullptr, 1);
    } else {
      vrex_set_cur_php_fname(scripts[static_cast<std::size_t>(c.script)].c_str(), nullptr, 1);
    }
    vrex_set_malware_directory_config(c.malware_dir ? malware.c_str() : nullptr);
    vrex_set_exclude_list_opt(c.exclude_list ? 1 : 0);
    set_params(c.stale);
    set_params(c.params);
    for (const rule_record *rule : all) {
      // Each matcher gets its own copy, renewed for every rule, since either may capitalise the
      // first byte. A shared flow would let one rule's marking decide the next rule's result.
      std::string before = c.flow, after = c.flow;
      regex_runs = 0;
      const int expected = vrex::step_order::rule_match(rule, before.data(), before.size(), c.function);
      const unsigned long long reference = regex_runs;
      regex_runs = 0;
      const int got = vrex_default_recognizer_rule_match(rule, after.data(), after.size(), c.function);
      runs_reference += reference;
      runs_reordered += regex_runs;
      const auto why = [&] {
        return "rule " + std::to_string(vrex::rule_id(rule)) + ", script " + std::to_string(c.script) + ", params " +
               std::to_string(c.params.size()) + ", function " + (c.function ? c.function : "(null)") + ", flow \"" +
               c.flow + "\"";
      };
      ASSERT_EQ(got, expected) << why();
      ASSERT_EQ(after, before) << why();
      // The reordered matcher never runs more expressions than the written order did.
      ASSERT_LE(regex_runs, reference) << why();
      // Follows the precedence in rule_match, where the file mode is tested before the mail flag:
      // a rule with file mode 1 and the mail flag set counts as a danger-file rule.
      const int kind = vrex::file_mode(rule) == 1   ? 2
                       : vrex::file_mode(rule) == 2 ? 3
                       : vrex::mail_rule(rule) == 1 ? 1
                                                    : 0;
      (got ? matched : rejected)[kind]++;
    }
  }
  // Agreement would mean little if a kind of rule always gave the same answer, so each kind must
  // have both matched and been rejected at least once.
  for (int kind = 0; kind < 4; ++kind) {
    EXPECT_GT(matched[kind], 0) << "kind " << kind;
    EXPECT_GT(rejected[kind], 0) << "kind " << kind;
  }
  // The check inside the loop allows equal counts for a single rule; over all 300 x 1500
  // evaluations the reordering must save at least one run.
  EXPECT_LT(runs_reordered, runs_reference);
}

// A rule that a cheap test rejects runs no regular expression, whatever its flow pattern; one that
// passes them runs its expressions until the first that fails.
TEST_F(MatcherOrder, CheapRejectionRunsNoRegularExpression) {
  vrex_set_cur_php_fname("/srv/site/index.php", nullptr, 1);
  struct Case {
    const char *what;
    std::function<void(rdb::Rule &)> make;
    std::vector<std::string> params;
    const char *function;
    int expected;
    // Exact number of pcre_exec calls during one evaluation, including those made inside the
    // engine's helpers.
    unsigned long long runs;
  };
  const std::vector<std::string> two = {"/srv/up/a.php", "r"};
  const Case cases[] = {
      {"flow pattern alone", [](rdb::Rule &) {}, two, "fopen", 1, 1},
      {"first-parameter prefix fails", [](rdb::Rule &r) { r.param0_test = rdb::prefix_test("/etc/"); }, two, "fopen",
       0, 0},
      {"first-parameter prefix passes", [](rdb::Rule &r) { r.param0_test = rdb::prefix_test("/srv/"); }, two, "fopen",
       1, 1},
      {"second-parameter prefix fails", [](rdb::Rule &r) { r.param1_test = rdb::prefix_test("w"); }, two, "fopen", 0,
       0},
      {"second-parameter expression without a second parameter",
       [](rdb::Rule &r) { r.param1_test = rdb::regex_test("^r$"); }, {"/srv/up/a.php"}, "fopen", 0, 0},
      {"general prefix fails", [](rdb::Rule &r) { r.param_test = rdb::prefix_test("/etc/"); }, two, "fopen", 0, 0},
      {"general expression without code",
       [](rdb::Rule &r) { r.param_test.match_kind = 2; r.param_test.pattern = rdb::text_only("r"); }, two, "fopen", 0,
       0},
      {"general expression without parameters", [](rdb::Rule &r) { r.param_test = rdb::regex_test("php$"); }, {},
       "fopen", 0, 0},
      {"script suffix fails",
       [](rdb::Rule &r) { r.script_test_kind = 1; r.script_suffix = "/other.php"; }, two, "fopen", 0, 0},
      {"script pattern missing", [](rdb::Rule &r) { r.script_test_kind = 2; }, two, "fopen", 0, 0},
      {"parameter suffix fails", [](rdb::Rule &r) { r.param_suffix = ".txt"; }, two, "fopen", 0, 0},
      {"function filter fails",
       [](rdb::Rule &r) { r.functions_only = 1; r.rule_functions = std::vector<std::string>{"include"}; }, two, "fopen",
       0, 0},
      {"parameter set misses", [](rdb::Rule &r) { r.uses_param_set = 1; r.param_set = {"/b.php"}; }, two, "fopen", 0,
       0},
      {"parameter expression and a failing position prefix",
       [](rdb::Rule &r) { r.param_test = rdb::regex_test("php$"); r.param1_test = rdb::prefix_test("w"); }, two,
       "fopen", 0, 0},
      {"script pattern and a failing parameter suffix",
       [](rdb::Rule &r) { r.script_test_kind = 2; r.script_pattern = "/site/"; r.param_suffix = ".txt"; }, two, "fopen",
       0, 0},
      {"mail rule the heuristic rejects", [](rdb::Rule &r) { r.mail_rule = 1; }, two, "fopen", 0, 0},
      {"mail rule the heuristic accepts", [](rdb::Rule &r) { r.mail_rule = 1; }, two, "mail", 1, 1},
      {"danger-file rule, function filter fails",
       [](rdb::Rule &r) { r.file_mode = 1; r.functions_only = 1; }, two, "include", 0, 0},
      {"danger-file rule without a malware directory", [](rdb::Rule &r) { r.file_mode = 1; }, two, "include", 0, 0},
      {"danger-file-or-exclude-list rule, function filter fails",
       [](rdb::Rule &r) { r.file_mode = 2; r.functions_only = 1; }, two, "include", 0, 0},
      // Past the cheap tests the expressions run in order, up to the first that fails.
      {"flow, script and parameter expressions pass",
       [](rdb::Rule &r) {
         // Four runs: the flow pattern, the script pattern, the general test, which already passes
         // on the first parameter "/srv/up/a.php", and the first-parameter test.
         r.script_test_kind = 2;
         r.script_pattern = "/site/";
         r.param_test = rdb::regex_test("php$");
         r.param0_test = rdb::regex_test("^/srv/");
       },
       two, "fopen", 1, 4},
      {"flow pattern fails first",
       [](rdb::Rule &r) { r.flow_pattern = rdb::compiled("kl"); r.param_test = rdb::regex_test("php$"); }, two, "fopen",
       0, 1},
  };
  rdb::Database db;
  for (const auto &c : cases) {
    rdb::Rule r;
    r.rule_id = db.all_rules.size() + 1;
    r.flow_match = 0;
    // Every case starts from a flow pattern that matches "ev|kl|fg|" and then adds its own change.
    // A count of zero thus shows that the cheap test rejected the rule before this expression was
    // run.
    r.flow_pattern = rdb::compiled("ev\\|");
    c.make(r);
    db.add_rule(r);
  }
  load(db);
  const auto all = rules();
  ASSERT_EQ(all.size(), std::size(cases));
  for (std::size_t i = 0; i < all.size(); ++i) {
    set_params(cases[i].params);
    std::string flow = "ev|kl|fg|";
    // Reset after the parameters are set and right before the call, so that nothing but the
    // matcher itself is counted.
    regex_runs = 0;
    EXPECT_EQ(vrex_default_recognizer_rule_match(all[i], flow.data(), flow.size(), cases[i].function),
              cases[i].expected)
        << cases[i].what;
    EXPECT_EQ(regex_runs, cases[i].runs) << cases[i].what;
  }
}

}  // namespace
