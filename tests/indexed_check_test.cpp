// The indexed checks against the plain walks. First generation: the chain check walks an index of
// the candidates of the flow's first byte with a memo of expression results; the reference below
// is the plain walk (every chain, every rule, the rule matcher without memo, a clock pair around
// each rule). Second generation: rules found from the set condition bits against the plain loop
// over the function's rule list (the matcher's own loop, used when the index is released).
// Generated rule sets and calls compare the check results, the flow after the check and, with
// counting on, the counter identifiers in table order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcre.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "compiler/compile_rules.h"
#include "compiler/flow_prefilter.h"
#include "compiler/rules_builder.h"
#include "compiler/source_model.h"
#include "db/chain_index.h"
#include "db/index_file.h"
#include "db/install.h"
#include "db/model.h"
#include "db/pd_database.h"
#include "db/pd_index.h"
#include "engine/chain_check.h"
#include "engine/rule_matcher.h"
#include "engine/script_rules.h"
#include "support/temp_dir.h"

namespace {

namespace c = vrex::compiler;
using json = nlohmann::ordered_json;
using vrex::testing::DataDirOverride;
using vrex::testing::read_file;
using vrex::testing::TempDir;

// ---- Reference: the chain check as a plain walk ------------------------------------------------

void reference_check_chain(check_result *result, int report, const char *function, char *flow,
                           std::uint64_t length, int min_level, int key) {
  using namespace vrex;
  std::memset(result, 0, sizeof *result);
  const rule_record *matched = nullptr;
  const rules_root *root = current_root();
  for (const rules_chain *ch = root != nullptr ? chains(root) : nullptr; ch != nullptr && matched == nullptr;
       ch = next_chain(ch)) {
    if (!((key != 0 && chain_key(ch) == static_cast<std::uint32_t>(key)) || check_always(ch))) continue;
    for (const rule_link *l = chain_rules(ch); l != nullptr; l = next_link(l)) {
      const rule_record *rule = link_rule(l);
      if (rule == nullptr || rule_level(rule) < min_level || (rule_flags(rule) & kRuleFlagRequestStart) != 0)
        continue;
      std::uint64_t start = 0;
      vrex_counter_saver_savetimer(&start);
      const int hit = vrex_default_recognizer_rule_match(rule, flow, length, function);
      vrex_counter_saver_add_rule(rule_id32(rule), start);
      if (hit != 0) {
        matched = rule;
        break;
      }
    }
  }
  if (matched == nullptr) matched = vrex_script_default_recognizer(function, flow, length);
  if (matched != nullptr) record_rule_match(result, matched);
  finish_check_result(result, report);
}

// ---- Generated rules and calls ---------------------------------------------------------------

class Random {
 public:
  explicit Random(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T>
  const T &pick(const std::vector<T> &v) {
    return v[below(v.size())];
  }

 private:
  std::uint64_t s_;
};

const std::vector<std::pair<std::string, std::string>> kFunctions = {
    {"eval", "e"}, {"fopen", "o"}, {"include", "i"}, {"system", "s"}, {"mail", "m"}, {"base64_decode", "b"}};
const std::string kLetters = "eoisbmEO";  // upper-case letters: flows marked by an earlier check

// A generated rule set's shape. The crowded one uses two functions' letters only, so most rules
// pass the flow test of most calls; many rules mark the flow and are then vetoed by their own
// false-positive patterns (no match, the flow stays marked), and many look for an upper-case
// letter, which only such a mark earlier in the walk gives the newest entry. In the tested one most
// rules pass the flow test too, and their parameter, script and function tests decide: prefixes
// and endings of one to seven bytes, against parameters shorter and longer than them, expressions
// that ignore case, function lists, flagged rules that test the first parameter only.
struct Shape {
  enum Kind { kSpreadKind, kCrowdedKind, kTestedKind };
  const char *name;
  std::string letters;
  Kind kind;
};
const Shape kSpread{"spread", kLetters, Shape::kSpreadKind};
const Shape kCrowded{"crowded", "eoEO", Shape::kCrowdedKind};
const Shape kTested{"tested", "eoE", Shape::kTestedKind};

// Parameters of the tested shape's calls, and the texts of its rules' tests, made to meet them at
// their starts and ends in both cases, and to miss them by one byte.
const std::vector<std::string> kTestedParams = {
    "/tmp/x.php", "r", "rb", "base64_decode($_POST)", "post", "PoSt", "xxxxx", "", "12", "SELECT  a",
    "/var/www/cache/p.php", "http://h/a.inc", "/tmp/", "a.PHP", "/tmp/x.phq", "abef"};
const std::vector<std::string> kTestedPrefixes = {"/tmp/", "/tmp/x", "/tmp/y", "r", "rb", "http://", "/var/www/",
                                                  "/", "ab", "POST", "/tmp/x.php!"};
const std::vector<std::string> kTestedSuffixes = {".php", "p", ".inc", "php", "x.php", ".PHP", "ef", "q", "/tmp/x.php"};
const std::vector<std::string> kTestedPatterns = {"base64", "(?i)POST", "\\.php$", "^/tmp/", "x{4,}", "(?:ab|cd)ef",
                                                  "^$", "[0-9]{2}", "(?i)select\\s+", "^r", "(?i)\\.php$", "inc"};

json tested_param_test(Random &rnd) {
  if (rnd.chance(55)) return {{"pattern", rnd.pick(kTestedPatterns)}};
  return {{"prefix", rnd.pick(kTestedPrefixes)}};
}

std::string any_letter(Random &rnd, const std::string &letters = kLetters) {
  return std::string(1, letters[rnd.below(letters.size())]);
}

// Flow tests whose first byte the index works out in every way PCRE allows: a letter, a prefix, a
// first character (also caseless), a first-byte class, a start anchor, alternatives, patterns
// that match an empty flow or need a minimum length. A few texts are shared by many rules.
json flow_test(Random &rnd, const std::string &letters) {
  const std::string a = any_letter(rnd, letters), b = any_letter(rnd, letters);
  switch (rnd.below(12)) {
    case 0:
    case 1:
      return {{"letter", a}};
    case 2:
      return {{"prefix", a + "|" + b + "|"}};
    case 3:
      return {{"prefix", a + "|"}};
    case 4:
      return {{"pattern", a + "\\|(?:[^|]\\|){0,2}" + b + "\\|"}};
    case 5:
      return {{"pattern", "(?i)" + a + "\\|"}};
    case 6:
      return {{"pattern", "[" + a + b + "]\\|"}};
    case 7:
      return {{"pattern", "(?:" + a + "|" + b + "\\|" + a + ")\\|"}};
    case 8:
      return {{"pattern", "^" + a + "\\|"}};
    case 9:
      return {{"pattern", "(?:[a-z]\\|)*" + b}};
    case 10:
      return {{"pattern", "(?:[a-z]\\|){3,}"}};
    default:
      return {{"pattern", "e\\|(?:[a-z]\\|)*o\\|"}};  // shared by many rules
  }
}

// Parameter tests, among them expressions with a required character, a first character, a
// minimum length, caseless ones and one that matches an empty parameter.
json param_test(Random &rnd) {
  static const std::vector<std::string> patterns = {"base64", "(?i)POST", "\\.php$", "^/tmp/", "x{4,}",
                                                    "(?:ab|cd)ef", "^$", "[0-9]{2}", "(?i)select\\s+"};
  static const std::vector<std::string> prefixes = {"/tmp/", "r", "http://"};
  if (rnd.chance(75)) return {{"pattern", rnd.pick(patterns)}};
  return {{"prefix", rnd.pick(prefixes)}};
}

std::string generate(std::uint64_t seed, std::size_t rule_count, const std::vector<std::string> &scripts,
                     const Shape &shape = kSpread) {
  Random rnd(seed);
  json src;
  json fns = json::array();
  for (const auto &[name, letter] : kFunctions) fns.push_back({{"name", name}, {"letter", letter}});
  src["functions"] = fns;
  json chains = json::array();
  for (int k = 1; k <= 4; ++k)
    chains.push_back({{"name", "chain " + std::to_string(k)}, {"key", k}, {"always", k == 1}, {"rules", json::array()}});
  json rules = json::array();
  std::vector<int> ids;
  for (std::size_t i = 0; i < rule_count; ++i) {
    const int id = rnd.chance(10) ? 80000 + static_cast<int>(i) : 1000 + static_cast<int>(i);
    json r = {{"id", id}, {"name", "rule " + std::to_string(id)}, {"flow", flow_test(rnd, shape.letters)}};
    if (rnd.chance(40)) r["level"] = rnd.below(3);
    const std::size_t kind = rnd.below(20);
    if (kind == 0) {
      r["mail"] = true;
    } else if (kind == 1) {
      r["file"] = "danger-or-excluded";
    } else if (shape.kind == Shape::kTestedKind) {
      static const std::vector<std::string> script_suffixes = {".php", "x.php", "index.php", ".inc", "p", "up.php"};
      static const std::vector<std::string> script_patterns = {"(?i)UPLOAD", "index\\.php$", "^/var/", "tools"};
      const std::size_t tests = 1 + rnd.below(3);
      for (std::size_t t = 0; t < tests; ++t) {
        switch (rnd.below(7)) {
          case 0:
          case 1:
            r["param"] = tested_param_test(rnd);
            break;
          case 2:
            r["param0"] = tested_param_test(rnd);
            break;
          case 3:
            r["param1"] = tested_param_test(rnd);
            break;
          case 4:
            r["param_suffix"] = rnd.pick(kTestedSuffixes);
            break;
          case 5:
            r["script"] = rnd.chance(50) ? json{{"pattern", rnd.pick(script_patterns)}} : json{{"suffix", rnd.pick(script_suffixes)}};
            break;
          default:
            r["param_set"] = json::array({rnd.pick(kTestedSuffixes), rnd.pick(kTestedSuffixes) + "!"});
            break;
        }
      }
      if (rnd.chance(35)) {
        json names = json::array();
        for (std::size_t k = 1 + rnd.below(3); k > 0; --k) names.push_back(rnd.pick(kFunctions).first);
        if (rnd.chance(10)) names.push_back("assert");  // hooked by no function: never this call's
        r["functions"] = names;
      }
      if (rnd.chance(10)) r["flags"] = 2;  // flagged: the general test looks at the first parameter only
    } else if (shape.kind == Shape::kCrowdedKind) {
      if (rnd.chance(15)) r["param"] = param_test(rnd);
      if (rnd.chance(40)) {
        // Marks, then its own patterns veto the marked flow of a ".php" script.
        r["mark"] = "check";
        r["false_positives"] = json::array({json{{"script", ".php"}, {"patterns", json::array({"^[EO]\\|"})}}});
      } else if (rnd.chance(10)) {
        r["mark"] = "match";
      }
    } else {
      if (rnd.chance(45)) r["param"] = param_test(rnd);
      if (rnd.chance(20)) r["param0"] = param_test(rnd);
      if (rnd.chance(15)) r["param1"] = param_test(rnd);
      if (rnd.chance(10)) r["param_suffix"] = ".php";
      if (rnd.chance(15))
        r["script"] = rnd.chance(60) ? json{{"pattern", rnd.chance(50) ? "(?i)upload" : "index\\.php$"}}
                                     : json{{"suffix", ".php"}};
      // Marking: the newest letter turns upper case, and later rules see another first byte.
      if (rnd.chance(12)) r["mark"] = rnd.chance(50) ? "match" : "check";
      if (rnd.chance(6)) r["param_set"] = json::array({".php", "/x"});
      if (rnd.chance(4)) r["flags"] = 8;  // request-start rule: skipped by the chain check
      if (rnd.chance(5)) r["false_positives"] = json::array({json{{"script", "***"}, {"patterns", json::array({"E\\|O\\|"})}}});
    }
    rules.push_back(r);
    ids.push_back(id);
    chains[rnd.below(4)]["rules"].push_back(id);
    if (rnd.chance(10)) chains[rnd.below(4)]["rules"].push_back(id);  // linked from a second chain
  }
  src["chains"] = chains;
  src["rules"] = rules;
  src["exclude"] = {"/cache/[^/]+\\.php$"};
  src["whitelist"] = {{{"script", scripts[1]}, {"rules", {ids[1], ids[4], ids[9]}}}, {{"script", ""}, {"rules", {ids[2]}}}};
  src["false_positives"] = json::array({json{{"script", "index.php"}, {"patterns", json::array({"O\\|e\\|"})}}});
  const json script_rule = {{"id", 5000}, {"name", "script rule"}, {"flow", {{"letter", "s"}}},
                            {"param", {{"pattern", "x{4,}"}}}};
  src["script_rules"] = json::array({json{{"script", "*"}, {"rules", json::array({script_rule})}}});
  return src.dump();
}

struct Call {
  std::string function, flow;
  std::vector<std::string> params;
  int script = 0, min_level = 0, key = 0, report = 0;
};

std::vector<Call> generate_calls(std::uint64_t seed, std::size_t n, std::size_t scripts, const Shape &shape = kSpread) {
  Random rnd(seed);
  static const std::vector<std::string> spread_params = {"/tmp/x.php", "r", "base64_decode($_POST)", "post", "xxxxx",
                                                         "abef", "", "12", "SELECT  a", "/var/www/cache/p.php", "cdef"};
  const std::vector<std::string> &params = shape.kind == Shape::kTestedKind ? kTestedParams : spread_params;
  std::vector<Call> calls;
  for (std::size_t i = 0; i < n; ++i) {
    Call call;
    call.function = rnd.pick(kFunctions).first;
    const std::size_t entries = rnd.below(7);  // empty flows too
    for (std::size_t k = 0; k < entries; ++k) call.flow += any_letter(rnd, shape.letters) + "|";
    for (std::size_t k = rnd.below(4); k > 0; --k) call.params.push_back(rnd.pick(params));
    call.script = static_cast<int>(rnd.below(scripts));
    call.min_level = static_cast<int>(rnd.below(4)) - 1;
    call.key = static_cast<int>(rnd.below(6)) - 1;
    call.report = rnd.chance(20) ? 1 : 0;
    calls.push_back(call);
  }
  return calls;
}

struct Outcome {
  int result = 0, recognizer = 0, chain_id = 0, match_flag = 0;
  const char *rule_name = nullptr, *message = nullptr;
  std::string flow;
  bool operator==(const Outcome &) const = default;
};

Outcome outcome(const check_result &r, const std::string &flow) {
  return {r.result, r.recognizer, r.chain_id, r.match_flag, r.rule_name, r.message, flow};
}

std::string describe(const Call &call) {
  std::string s = call.function + " \"" + call.flow + "\" [";
  for (const auto &p : call.params) s += "\"" + p + "\",";
  return s + "] script " + std::to_string(call.script) + " level " + std::to_string(call.min_level) + " key " +
         std::to_string(call.key);
}

std::string describe(const Outcome &o) {
  return "result " + std::to_string(o.result) + " recognizer " + std::to_string(o.recognizer) + " chain " +
         std::to_string(o.chain_id) + " flag " + std::to_string(o.match_flag) + " flow \"" + o.flow + "\"";
}

std::vector<std::uint32_t> counter_ids() {
  std::vector<std::uint32_t> ids;
  int cursor = 0;
  while (const counter_record *rec = vrex_counter_saver_iterate(&cursor)) ids.push_back(rec->id);
  return ids;
}

// An installed database of the generated source, loaded in the generation asked for.
class Installed {
 public:
  Installed(const std::string &source, bool second, unsigned generations = c::kBothGenerations)
      : dir_(data_.path() / "") {
    const c::CompileResult r = c::compile_source(source, "generated.json", {}, generations);
    for (const auto &d : r.errors) ADD_FAILURE() << d.text();
    ok_ = r.ok && c::install_compiled(r.out, dir_.string(), {}).empty();
    override_ = std::make_unique<DataDirOverride>(dir_);
    const std::string v2 = dir_.string() + ".rules.v2", none = dir_.string() + "none.rules.v2";
    vrex_pd_set_v2_database_paths(none.c_str(), second ? v2.c_str() : none.c_str());
    ok_ = ok_ && vrex_make_global_copy(nullptr) == 0 && vrex_get_database_version() == (second ? 1 : 0);
  }
  ~Installed() {
    vrex_free_global_copy();
    vrex_free_queue();
  }
  bool ok() const { return ok_; }

 private:
  TempDir data_;
  std::filesystem::path dir_;
  std::unique_ptr<DataDirOverride> override_;
  bool ok_ = false;
};

void set_call(const Call &call, const std::vector<std::string> &scripts) {
  vrex_free_func_params_new();
  for (const auto &p : call.params) vrex_add_func_param_new(p.c_str(), p.size());
  vrex_set_cur_php_fname(scripts[static_cast<std::size_t>(call.script)].c_str(), nullptr, 1);
}

const std::vector<std::string> kScripts = {"/var/www/index.php", "/var/www/wl.php", "/var/www/uploads/up.php",
                                           "/var/www/tools.inc"};

// ---- First generation --------------------------------------------------------------------------

// prefilter: the install's index with its flow prefilter, else the index a load builds (none).
struct GeneratedSet {
  const Shape *shape;
  std::size_t rules;
  bool prefilter = true;
};

void PrintTo(const GeneratedSet &set, std::ostream *out) {
  *out << set.shape->name << " " << set.rules << (set.prefilter ? "" : " without prefilter");
}

// Replaces the install's index by the one a load builds, which has no flow prefilter.
void drop_prefilter() {
  vrex::build_chain_index(vrex::current_root());
  ASSERT_NE(vrex::current_chain_index(), nullptr);
  ASSERT_EQ(vrex::current_chain_index()->prefilter, nullptr);
  ASSERT_EQ(vrex::current_chain_index()->param_prefilter, nullptr);
}

class IndexedChainCheck : public ::testing::TestWithParam<GeneratedSet> {};

TEST_P(IndexedChainCheck, SameResultsFlowAndCountersAsThePlainWalk) {
  const std::size_t rule_count = GetParam().rules;
  const Shape &shape = *GetParam().shape;
  Installed db(generate(rule_count * 7919 + 1, rule_count, kScripts, shape), false);
  ASSERT_TRUE(db.ok());
  ASSERT_NE(vrex::current_chain_index(), nullptr);
  ASSERT_NE(vrex::current_chain_index()->prefilter, nullptr);
  ASSERT_NE(vrex::current_chain_index()->param_prefilter, nullptr);
  if (!GetParam().prefilter) drop_prefilter();
  EXPECT_FALSE(vrex::current_chain_index()->narrow_positions.empty());  // the compact layout is the one checked
  const std::vector<Call> calls = generate_calls(rule_count + 5, 1500, kScripts.size(), shape);
  vrex_counter_saver_set_active(1, 1);

  int differences = 0, matched = 0, marked = 0, counted_differences = 0;
  for (const Call &call : calls) {
    set_call(call, kScripts);
    check_result plain{}, indexed{};
    std::string plain_flow = call.flow, indexed_flow = call.flow;
    vrex_counter_saver_reset();
    reference_check_chain(&plain, call.report, call.function.c_str(), plain_flow.data(), plain_flow.size(),
                          call.min_level, call.key);
    const std::vector<std::uint32_t> plain_ids = counter_ids();
    vrex_counter_saver_reset();
    vrex_check_chain(nullptr, &indexed, call.report, call.function.c_str(), indexed_flow.data(), indexed_flow.size(),
                     call.min_level, call.key);
    const Outcome a = outcome(plain, plain_flow), b = outcome(indexed, indexed_flow);
    if (!(a == b) && ++differences <= 5)
      ADD_FAILURE() << describe(call) << "\n  plain:   " << describe(a) << "\n  indexed: " << describe(b);
    if (counter_ids() != plain_ids && ++counted_differences <= 5)
      ADD_FAILURE() << describe(call) << ": other counter identifiers than the plain walk's";
    matched += plain.recognizer == VREX_RECOGNIZER_COMMON || plain.recognizer == VREX_RECOGNIZER_INTERNAL;
    marked += plain_flow != call.flow;
  }
  EXPECT_EQ(differences, 0);
  EXPECT_EQ(counted_differences, 0);
  // Only meaningful when many calls match and many mark the flow.
  EXPECT_GT(matched, 150);
  EXPECT_GT(marked, 15);

  // The counter table over a whole sequence, without a reset between calls: the identifiers the
  // index records for the rules it skips must land where the plain walk first records them.
  std::vector<std::uint32_t> sequence[2];
  for (int indexed = 0; indexed < 2; ++indexed) {
    vrex_counter_saver_reset();
    for (std::size_t i = 0; i < 300; ++i) {
      const Call &call = calls[i];
      set_call(call, kScripts);
      check_result r{};
      std::string flow = call.flow;
      if (indexed != 0)
        vrex_check_chain(nullptr, &r, 0, call.function.c_str(), flow.data(), flow.size(), call.min_level, call.key);
      else
        reference_check_chain(&r, 0, call.function.c_str(), flow.data(), flow.size(), call.min_level, call.key);
    }
    sequence[indexed] = counter_ids();
  }
  EXPECT_EQ(sequence[0], sequence[1]);
  EXPECT_GT(sequence[0].size(), rule_count / 2);
  vrex_counter_saver_set_active(0, 0);
}

INSTANTIATE_TEST_SUITE_P(RuleCounts, IndexedChainCheck,
                         ::testing::Values(GeneratedSet{&kSpread, 40}, GeneratedSet{&kSpread, 160},
                                           GeneratedSet{&kSpread, 600}, GeneratedSet{&kCrowded, 60},
                                           GeneratedSet{&kCrowded, 400}, GeneratedSet{&kTested, 300},
                                           GeneratedSet{&kTested, 1200}, GeneratedSet{&kSpread, 600, false},
                                           GeneratedSet{&kCrowded, 400, false}, GeneratedSet{&kTested, 1200, false}),
                         [](const ::testing::TestParamInfo<GeneratedSet> &set) {
                           return std::string(set.param.shape->name) + "_" + std::to_string(set.param.rules) +
                                  (set.param.prefilter ? "" : "_no_prefilter");
                         });

// The request-start walk reads the index's list of request-start rules: for every key and minimum
// level it must offer the test the rules the plain walk offers, in the same order, stop at the same
// rule and count the same identifiers.
struct OfferedRules {
  std::vector<const rule_record *> seen;
  const rule_record *stop = nullptr;
};

bool offer(const rule_record *rule, const void *ctx) {
  auto *offered = const_cast<OfferedRules *>(static_cast<const OfferedRules *>(ctx));
  offered->seen.push_back(rule);
  return rule == offered->stop;
}

std::vector<const rule_record *> plain_request_start_rules(int key, int min_level) {
  using namespace vrex;
  std::vector<const rule_record *> rules;
  for (const rules_chain *ch = chains(current_root()); ch != nullptr; ch = next_chain(ch)) {
    if (!((key > 0 && chain_key(ch) == static_cast<std::uint32_t>(key)) || check_always(ch))) continue;
    for (const rule_link *l = chain_rules(ch); l != nullptr; l = next_link(l)) {
      const rule_record *rule = link_rule(l);
      if (rule != nullptr && rule_level(rule) >= min_level && (rule_flags(rule) & kRuleFlagRequestStart) != 0)
        rules.push_back(rule);
    }
  }
  return rules;
}

TEST(IndexedRequestStartWalk, OffersTheRulesOfThePlainWalkInItsOrder) {
  for (const std::size_t rule_count : {std::size_t{40}, std::size_t{600}}) {
    SCOPED_TRACE(rule_count);
    Installed db(generate(rule_count * 7919 + 1, rule_count, kScripts, kSpread), false);
    ASSERT_TRUE(db.ok());
    ASSERT_NE(vrex::current_chain_index(), nullptr);
    std::size_t offered_total = 0;
    for (int key = -1; key <= 4; ++key) {
      for (int min_level = -1; min_level <= 2; ++min_level) {
        SCOPED_TRACE("key " + std::to_string(key) + " level " + std::to_string(min_level));
        const std::vector<const rule_record *> plain = plain_request_start_rules(key, min_level);
        offered_total += plain.size();
        OfferedRules all;
        vrex_counter_saver_set_active(1, 1);
        vrex_counter_saver_reset();
        EXPECT_EQ(vrex::first_chain_rule(key, min_level, true, offer, &all), nullptr);
        EXPECT_EQ(all.seen, plain);
        std::vector<std::uint32_t> ids;  // first recording order, each once
        for (const rule_record *rule : plain) {
          if (std::find(ids.begin(), ids.end(), vrex::rule_id32(rule)) == ids.end()) ids.push_back(vrex::rule_id32(rule));
        }
        EXPECT_EQ(counter_ids(), ids);
        vrex_counter_saver_set_active(0, 0);
        if (plain.empty()) continue;
        OfferedRules until{{}, plain[plain.size() / 2]};
        EXPECT_EQ(vrex::first_chain_rule(key, min_level, true, offer, &until), until.stop);
        // A rule linked from two chains stops the walk at its first place.
        const auto stop = std::find(plain.begin(), plain.end(), until.stop) + 1;
        EXPECT_EQ(until.seen, std::vector<const rule_record *>(plain.begin(), stop));
      }
    }
    // The large set has request-start rules to compare (the small one may have none).
    if (rule_count == 600) {
      EXPECT_GT(offered_total, 0u);
    }
  }
}

// The last load report's status and reason for the file whose path ends with suffix; 0 and
// "(not reported)" when it names none.
std::pair<int, std::string> reported(const char *suffix) {
  struct Seen {
    const char *suffix;
    int status = 0;
    std::string reason = "(not reported)";
  } seen{suffix};
  vrex_load_report(
      [](const char *file, int st, const char *why, void *arg) {
        auto *s = static_cast<Seen *>(arg);
        if (std::string(file).ends_with(s->suffix)) {
          s->status = st;
          s->reason = why;
        }
      },
      &seen);
  return {seen.status, seen.reason};
}

// Makes the index of region's model (the current one) the built index with the compiler's flow
// prefilter, taken from an index file in dir as a load takes an install's.
void adopt_prefiltered_index(const vrex::rulesdb::Region &region, const TempDir &dir) {
  const std::string image = c::with_prefilters(region.root(), vrex::chain_index_image(region.root()));
  // Bound to a stand-in database's bytes, compared as a load without a manifest compares them.
  static const char kDatabase[] = "dump";
  vrex::indexed_database database;
  database.bytes = kDatabase;
  database.size = sizeof kDatabase;
  const std::string path = (dir.path() / "index").string();
  std::ofstream(path, std::ios::binary) << vrex::chain_index_file(image, kDatabase, sizeof kDatabase);
  std::size_t size = 0;
  void *mapping = vrex::map_index_file(open(path.c_str(), O_RDONLY), &size);
  ASSERT_NE(mapping, nullptr);
  const char *reason = "";
  ASSERT_TRUE(vrex::adopt_chain_index_file(region.root(), region.data(), region.size(), mapping, size, database, &reason))
      << reason;
  ASSERT_NE(vrex::current_chain_index()->prefilter, nullptr);
}

// Two flow patterns with the same compiled bytes are one expression of the index only when they
// also run with the same match limits: a limit the run reaches makes it fail, and its result must
// not stand for the other rule's run.
TEST(IndexedChainCheckLimits, PatternsThatDifferOnlyInTheirMatchLimitAreRunEachWithItsOwn) {
  namespace rb = vrex::rulesdb;
  constexpr unsigned long kNone = 0;  // no limit stored
  struct Case {
    unsigned long first, second;  // match limits of the two rules' flow patterns
    std::uint32_t matched;        // rule identifier, 0 for none
  };
  const Case cases[] = {
      {2, kNone, 2},     // the first one's run stops at its limit, the second one's matches
      {2, 100000, 2},    // a limit the run does not reach
      {kNone, 2, 1},
      {100000, 2, 1},
      {2, 3, 0},         // both stop
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("limits " + std::to_string(c.first) + " and " + std::to_string(c.second));
    rb::Database db;
    std::size_t links[2];
    for (int i = 0; i < 2; ++i) {
      rb::Rule r;
      r.rule_id = static_cast<std::uint64_t>(i + 1);
      r.rule_name = "rule " + std::to_string(i + 1);
      r.flow_match = vrex::kFlowByPattern;
      r.flow_pattern = rb::compiled("(?:[a-z]\\|)*o\\|");  // backtracks over every entry before the "o"
      const unsigned long limit = i == 0 ? c.first : c.second;
      if (limit != kNone) r.flow_pattern.match_limit = limit;
      links[i] = db.add_rule(r);
    }
    db.chains = {{1, "one", 1, {links[0], links[1]}}};
    rb::Region region = rb::build_region(db);
    ASSERT_NE(region.root(), nullptr);
    vrex::set_current_model(region.root());
    ASSERT_NE(vrex::current_chain_index(), nullptr);
    vrex_free_func_params_new();
    // The prefilter finds the pattern in the first flow, where each run decides with its own limit
    // (one that reaches it fails), and not in the second.
    for (const bool prefiltered : {false, true}) {
      SCOPED_TRACE(prefiltered ? "with the flow prefilter" : "without");
      TempDir dir;
      if (prefiltered) adopt_prefiltered_index(region, dir);
      ASSERT_EQ(vrex::current_chain_index()->prefilter != nullptr, prefiltered);
      for (const char *flow : {"e|e|e|e|o|", "e|e|e|e|x|"}) {
        check_result plain{}, indexed{};
        std::string plain_flow = flow, indexed_flow = plain_flow;
        reference_check_chain(&plain, 0, "mail", plain_flow.data(), plain_flow.size(), 0, 0);
        vrex_check_chain(nullptr, &indexed, 0, "mail", indexed_flow.data(), indexed_flow.size(), 0, 0);
        EXPECT_EQ(plain.chain_id, flow[8] == 'o' ? static_cast<std::int32_t>(c.matched) : 0) << flow;
        EXPECT_EQ(describe(outcome(indexed, indexed_flow)), describe(outcome(plain, plain_flow))) << flow;
      }
    }
    vrex::clear_current_model();
  }
}

// Whether the current index's prefilters hold each rule's flow expression and its filter's
// parameter expression, by rule identifier (rules without one are not listed).
// params: the parameters' prefilter must be there too.
std::pair<std::map<std::uint64_t, bool>, std::map<std::uint64_t, bool>> held_by_prefilters(bool params = true) {
  const vrex::chain_index *ix = vrex::current_chain_index();
  if (ix == nullptr || ix->prefilter == nullptr || (params && ix->param_prefilter == nullptr)) {
    ADD_FAILURE() << "no index with both prefilters";
    return {};
  }
  const std::size_t words = ix->prefiltered.size() / 2;
  const auto bit = [&](std::size_t half, std::int32_t n) {
    return ((ix->prefiltered[half * words + static_cast<std::size_t>(n) / 64] >> (n % 64)) & 1) != 0;
  };
  std::map<std::uint64_t, bool> held, params_held;
  for (std::size_t i = 0; i < ix->rules.size(); ++i) {
    const rule_record *rule = vrex::indexed_rule_record(ix, ix->rules[i]);
    if (ix->rules[i].flow_expression >= 0) held[vrex::rule_id(rule)] = bit(0, ix->rules[i].flow_expression);
    if (ix->filters[i].expression >= 0) params_held[vrex::rule_id(rule)] = bit(1, ix->filters[i].expression);
  }
  return {held, params_held};
}

// A call of eval on the chains of key, and what the plain walk makes of it.
struct PrefilterCase {
  int key;
  const char *flow;
  std::vector<std::string> params;
  std::int32_t matched;  // 0 for none
  const char *after;     // the flow after the check
};

// The cases checked with the install's prefilters, then without them, against the plain walk.
void expect_as_the_plain_walk(const std::vector<PrefilterCase> &cases) {
  vrex_set_cur_php_fname(kScripts[0].c_str(), nullptr, 1);
  for (const bool prefiltered : {true, false}) {
    if (!prefiltered) drop_prefilter();
    for (const PrefilterCase &tc : cases) {
      SCOPED_TRACE(std::string(prefiltered ? "with" : "without") + " the prefilters, key " + std::to_string(tc.key) +
                   " flow " + tc.flow);
      vrex_free_func_params_new();
      for (const std::string &p : tc.params) vrex_add_func_param_new(p.c_str(), p.size());
      check_result plain{}, indexed{};
      std::string plain_flow = tc.flow, indexed_flow = tc.flow;
      reference_check_chain(&plain, 0, "eval", plain_flow.data(), plain_flow.size(), 0, tc.key);
      vrex_check_chain(nullptr, &indexed, 0, "eval", indexed_flow.data(), indexed_flow.size(), 0, tc.key);
      EXPECT_EQ(plain.chain_id, tc.matched);
      EXPECT_EQ(plain_flow, tc.after);
      EXPECT_EQ(describe(outcome(indexed, indexed_flow)), describe(outcome(plain, plain_flow)));
    }
  }
}

// The prefilters of an install against the walk without them and the plain walk: patterns they
// leave out (Hyperscan refuses them, or their options are not translated) are run by PCRE, after a
// rule marks the flow the findings about the unmarked flow are not used, and an empty parameter
// (not scanned) is left to PCRE.
TEST(FlowPrefilter, LeftOutPatternsMarkedFlowsAndEmptyParametersCheckAsWithoutThem) {
  const json fp_veto = json::array({json{{"script", ".php"}, {"patterns", json::array({"^E\\|"})}}});
  const json rules = json::array({
      // Chain 1: the first pattern makes the scan of "e|o|"; the mark turns the flow into "E|o|",
      // which only the last pattern matches.
      json{{"id", 1001}, {"name", "scan"}, {"flow", {{"pattern", "e\\|x\\|"}}}},
      json{{"id", 1002}, {"name", "mark"}, {"flow", {{"letter", "e"}}}, {"mark", "check"}, {"false_positives", fp_veto}},
      json{{"id", 1003}, {"name", "marked"}, {"flow", {{"pattern", "E\\|o\\|"}}}},
      // Chains 2 to 4: what Hyperscan refuses (a subroutine call, \K) and a UTF-8 pattern.
      json{{"id", 2001}, {"name", "subroutine"}, {"flow", {{"pattern", "(e)\\|(?1)\\|"}}}},
      json{{"id", 3001}, {"name", "keep out"}, {"flow", {{"pattern", "e\\|\\Ko\\|"}}}},
      json{{"id", 4001}, {"name", "utf-8"}, {"flow", {{"pattern", "(*UTF8)e\\|o\\|"}}}},
      // Chain 5, the parameters' prefilter: an expression that matches an empty parameter (which is
      // not scanned), one Hyperscan refuses, one it holds, on the second parameter.
      json{{"id", 5001}, {"name", "empty"}, {"flow", {{"letter", "e"}}}, {"param", {{"pattern", "^$"}}}},
      json{{"id", 5002}, {"name", "refused"}, {"flow", {{"letter", "e"}}}, {"param0", {{"pattern", "(a)(?1)"}}}},
      json{{"id", 5003}, {"name", "second"}, {"flow", {{"letter", "e"}}}, {"param1", {{"pattern", "x{3}"}}}},
  });
  json src;
  src["functions"] = json::array({json{{"name", "eval"}, {"letter", "e"}}});
  src["chains"] = json::array({json{{"name", "one"}, {"key", 1}, {"always", false}, {"rules", {1001, 1002, 1003}}},
                               json{{"name", "two"}, {"key", 2}, {"always", false}, {"rules", {2001}}},
                               json{{"name", "three"}, {"key", 3}, {"always", false}, {"rules", {3001}}},
                               json{{"name", "four"}, {"key", 4}, {"always", false}, {"rules", {4001}}},
                               json{{"name", "five"}, {"key", 5}, {"always", false}, {"rules", {5001, 5002, 5003}}}});
  src["rules"] = rules;
  Installed db(src.dump(), false, c::kFirstGeneration);
  ASSERT_TRUE(db.ok());
  const auto [held, params_held] = held_by_prefilters();
  EXPECT_EQ(held, (std::map<std::uint64_t, bool>{{1001, true}, {1003, true}, {2001, false}, {3001, false}, {4001, false}}));
  EXPECT_EQ(params_held, (std::map<std::uint64_t, bool>{{5001, true}, {5002, false}, {5003, true}}));

  const std::vector<PrefilterCase> cases = {
      {1, "e|o|", {}, 1003, "E|o|"}, {1, "e|x|", {}, 1001, "e|x|"},      {1, "o|o|", {}, 0, "o|o|"},
      {2, "e|e|", {}, 2001, "e|e|"}, {2, "e|o|", {}, 0, "e|o|"},         {3, "e|o|", {}, 3001, "e|o|"},
      {3, "e|e|", {}, 0, "e|e|"},    {4, "e|o|", {}, 4001, "e|o|"},      {5, "e|", {"b", ""}, 5001, "e|"},
      {5, "e|", {"aa"}, 5002, "e|"}, {5, "e|", {"b", "xxx"}, 5003, "e|"}, {5, "e|", {"xxx", "b"}, 0, "e|"},
      {5, "e|", {"q", "aa"}, 0, "e|"},
  };
  expect_as_the_plain_walk(cases);
}

// The prefilters scan patterns of two or more counted repeats with them unbounded: a flow or
// parameter the relaxed form finds and the pattern does not is still decided by PCRE. A construct
// the relaxation would change (here a comment holding "[", so that the class after it would lose
// its "2") stays as written: relaxed, the parameters' prefilter would miss "2b", which the pattern
// matches.
TEST(FlowPrefilter, RelaxedExpressionsLeaveTheVerdictToPcre) {
  const std::string gap = "e\\|(?:[^|]\\|){0,1}o\\|(?:[^|]\\|){0,1}o\\|", commented = "(?x)#[\n[]a{1,2}]b{1,2}";
  unsigned flags = 0;
  EXPECT_EQ(c::prefilter_expression(gap, 0, true, &flags), "^(?:e\\|(?:[^|]\\|){0,}o\\|(?:[^|]\\|){0,}o\\|)");
  EXPECT_EQ(c::prefilter_expression(commented, 0, false, &flags), c::prefilter_expression(commented, 0, false, &flags, false));
  // The relaxation leaves it alone; relaxed by its braces regardless (the comment's "[" taken as a
  // class's start) it would lose the class's "2", as PCRE reads it.
  EXPECT_EQ(vrex::compiler::stages::relaxed_repeats(commented), "");
  const std::string unguarded = "(?x)#[\n[]a{1,}]b{1,}";
  const auto pcre_finds = [](const std::string &re, const std::string &subject) {
    const char *error = nullptr;
    int offset = 0;
    pcre *code = pcre_compile(re.c_str(), 0, &error, &offset, nullptr);
    EXPECT_NE(code, nullptr) << re;
    const bool found = code != nullptr && pcre_exec(code, nullptr, subject.data(), static_cast<int>(subject.size()), 0, 0, nullptr, 0) >= 0;
    pcre_free(code);
    return found;
  };
  EXPECT_TRUE(pcre_finds(commented, "2b"));
  EXPECT_FALSE(pcre_finds(unguarded, "2b"));

  json src;
  src["functions"] = json::array({json{{"name", "eval"}, {"letter", "e"}}, json{{"name", "exec"}, {"letter", "o"}}});
  src["chains"] = json::array({json{{"name", "flows"}, {"key", 1}, {"always", false}, {"rules", {1001}}},
                               json{{"name", "params"}, {"key", 2}, {"always", false}, {"rules", {2001}}}});
  src["rules"] = json::array({
      json{{"id", 1001}, {"name", "gap"}, {"flow", {{"pattern", gap}}}},
      json{{"id", 2001}, {"name", "commented"}, {"flow", {{"letter", "e"}}}, {"param", {{"pattern", commented}}}},
  });
  Installed db(src.dump(), false, c::kFirstGeneration);
  ASSERT_TRUE(db.ok());
  const auto [held, params_held] = held_by_prefilters();
  EXPECT_EQ(held, (std::map<std::uint64_t, bool>{{1001, true}}));
  EXPECT_EQ(params_held, (std::map<std::uint64_t, bool>{{2001, true}}));

  const std::vector<PrefilterCase> cases = {
      {1, "e|x|o|x|o|", {}, 1001, "e|x|o|x|o|"},
      {1, "e|o|o|", {}, 1001, "e|o|o|"},
      {1, "e|x|x|o|o|", {}, 0, "e|x|x|o|o|"},  // two entries in a gap of at most one: only the relaxed form finds it
      {1, "e|o|x|x|o|", {}, 0, "e|o|x|x|o|"},
      {2, "e|", {"2b"}, 2001, "e|"},
      {2, "e|", {"abb"}, 2001, "e|"},
      {2, "e|", {"#"}, 0, "e|"},
  };
  expect_as_the_plain_walk(cases);
}

// A database holds at most 6000 expressions: past that the longest are left out, their bits clear,
// and run by PCRE alone. 6000 flows of four digits and one of five.
TEST(FlowPrefilter, TheLongestExpressionsPastTheBoundAreLeftToPcre) {
  json rules = json::array(), first = json::array();
  const auto flow_rule = [](int id, int digits) {
    return json{{"id", id}, {"name", "r" + std::to_string(id)},
                {"flow", {{"pattern", "e\\|(?:" + std::to_string(digits) + "|o)\\|"}}}};
  };
  for (int i = 0; i < 6000; ++i) {
    rules.push_back(flow_rule(10000 + i, 1000 + i));
    first.push_back(10000 + i);
  }
  rules.push_back(flow_rule(90000, 99999));
  json src;
  src["functions"] = json::array({json{{"name", "eval"}, {"letter", "e"}}});
  src["chains"] = json::array({json{{"name", "short"}, {"key", 1}, {"always", false}, {"rules", first}},
                               json{{"name", "long"}, {"key", 2}, {"always", false}, {"rules", {90000}}}});
  src["rules"] = rules;
  Installed db(src.dump(), false, c::kFirstGeneration);
  ASSERT_TRUE(db.ok());
  const auto held = held_by_prefilters(false).first;
  ASSERT_EQ(held.size(), 6001u);
  EXPECT_FALSE(held.at(90000));
  EXPECT_EQ(std::count_if(held.begin(), held.end(), [](const auto &h) { return h.second; }), 6000);
  expect_as_the_plain_walk({{2, "e|o|", {}, 90000, "e|o|"},
                            {2, "e|99999|", {}, 90000, "e|99999|"},
                            {2, "e|x|", {}, 0, "e|x|"},
                            {1, "e|6999|", {}, 15999, "e|6999|"},
                            {1, "e|o|", {}, 10000, "e|o|"}});
}

// The memos hold at most kMemoTableCap entries each, so a set with more keys shares slots: a slot
// that another expression wrote earlier in the same check must not stand for this one's result.
// Each set has twice the keys its memo has slots for, so whatever their numbers, the matching
// rule's slot is shared with a rule the walk runs before it (every other rule misses).
TEST(IndexedChainCheckMemo, ExpressionsSharingAMemoSlotAreEachRun) {
  namespace rb = vrex::rulesdb;
  struct Case {
    const char *what;
    bool distinct_flows;  // else one flow pattern for all and a parameter pattern each
    std::size_t misses;
  };
  const Case cases[] = {
      {"flow memo", true, 2 * vrex::kMemoTableCap},
      {"verdict memo", false, 2 * vrex::kMemoTableCap / vrex::kVerdictSubjects},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rb::Database db;
    std::vector<std::size_t> links;
    for (std::size_t i = 0; i <= c.misses; ++i) {
      const bool hit = i == c.misses;
      rb::Rule r;
      r.rule_id = i + 1;
      r.rule_name = "rule " + std::to_string(i + 1);
      r.flow_match = vrex::kFlowByPattern;
      r.flow_pattern =
          rb::compiled(c.distinct_flows && !hit ? "(?:[a-z]\\|)*zq" + std::to_string(i) : "(?:[a-z]\\|)*o\\|");
      if (!c.distinct_flows) r.param_test = rb::regex_test(hit ? "^hit$" : "^miss" + std::to_string(i) + "$");
      links.push_back(db.add_rule(r));
    }
    db.chains = {{1, "one", 1, links}};
    rb::Region region = rb::build_region(db);
    ASSERT_NE(region.root(), nullptr);
    vrex::set_current_model(region.root());
    const vrex::chain_index *ix = vrex::current_chain_index();
    ASSERT_NE(ix, nullptr);
    ASSERT_EQ(c.distinct_flows ? ix->flow_memo_slots : ix->verdict_slots, vrex::kMemoTableCap);
    vrex_free_func_params_new();
    vrex_add_func_param_new("hit", 3);
    check_result plain{}, indexed{};
    std::string plain_flow = "e|e|o|", indexed_flow = plain_flow;
    reference_check_chain(&plain, 0, "mail", plain_flow.data(), plain_flow.size(), 0, 0);
    vrex_check_chain(nullptr, &indexed, 0, "mail", indexed_flow.data(), indexed_flow.size(), 0, 0);
    EXPECT_EQ(plain.chain_id, static_cast<std::int32_t>(c.misses + 1));
    EXPECT_EQ(describe(outcome(indexed, indexed_flow)), describe(outcome(plain, plain_flow)));
    vrex_free_func_params_new();
    vrex::clear_current_model();
  }
}

// ---- The index file of an install ----------------------------------------------------------------

std::string hex_digest(const std::string &bytes) {
  unsigned char d[32];
  vrex::sha256_bytes(bytes.data(), bytes.size(), d);
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) s += std::string{digits[c >> 4], digits[c & 15]};
  return s;
}

// Rewrites the manifest of install so that it lists rel as it now is (or, when rel is gone, not at all).
void reseal(const std::filesystem::path &install, const std::string &rel) {
  std::istringstream in(read_file((install / ".vrex-manifest").string()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("end ", 0) != 0 && !(line.rfind("file ", 0) == 0 && line.size() > rel.size() &&
                                         line.compare(line.size() - rel.size() - 1, std::string::npos, " " + rel) == 0))
      lines.push_back(line);
  if (std::filesystem::exists(install / rel)) {
    const std::string bytes = read_file((install / rel).string());
    lines.push_back("file " + std::to_string(bytes.size()) + " " + hex_digest(bytes) + " " + rel);
  }
  std::string text;
  for (const auto &l : lines) text += l + "\n";
  text += "end " + std::to_string(lines.size() - 2) + "\n";
  std::ofstream(install / ".vrex-manifest", std::ios::binary | std::ios::trunc) << text;
}

// Offset in the image of an index file's section (the image starts after the file's header).
constexpr std::size_t kPrefilteredSection = 9, kPrefilterSection = 10;
std::uint64_t section_offset(const std::string &file, std::size_t section) {
  std::uint64_t at = 0;
  std::memcpy(&at, file.data() + vrex::kIndexFileHead + 32 + 16 * section, 8);
  return at;
}

// Removes the manifest of install and flips the bits of byte at of its index file rel (a field of
// the header that binds the file to its database).
void unlisted_binding_change(const std::filesystem::path &install, const char *rel, std::size_t at, char bits) {
  std::filesystem::remove(install / ".vrex-manifest");
  std::string bytes = read_file((install / rel).string());
  bytes[at] = static_cast<char>(bytes[at] ^ bits);
  std::ofstream(install / rel, std::ios::binary | std::ios::trunc) << bytes;
}

// The install's ".rulesindex" is taken when the manifest lists it and it indexes the mapped
// ".rulesdump"; any other file is refused and the index built at load (without the flow
// prefilter), with the same checks.
TEST(ChainIndexFile, TheInstallsIndexIsTakenWhenSoundElseTheLoadBuildsIt) {
  const std::string source = generate(301, 300, kScripts, kTested);
  // Another rule set of the same layout (a prefix test of one rule changed, to a text of the same
  // length): its index matches this database's records and differs only in what the filters need.
  std::string same_layout = source;
  const std::string was = "\"prefix\":\"/tmp/\"", now = "\"prefix\":\"/tmq/\"";
  const std::size_t changed = same_layout.find(was);
  ASSERT_NE(changed, std::string::npos);
  same_layout.replace(changed, was.size(), now);
  TempDir other_data;
  std::string other_index;  // the index file of the other rule set
  {
    const c::CompileResult r = c::compile_source(same_layout, "other.json");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(c::install_compiled(r.out, other_data.path().string(), {}), "");
    other_index = read_file((other_data.path() / ".rulesindex").string());
    ASSERT_FALSE(other_index.empty());
  }
  namespace fs = std::filesystem;
  using Mutation = void (*)(const fs::path &install, const std::string &other);
  struct Case {
    const char *what;
    Mutation mutate;
    bool taken;
    bool install_while_loaded = false;  // the new dump is then laid out at another address
    const char *reported = nullptr;     // the load report's reason for the refused file ("" used)
  };
  const Case cases[] = {
      {"as installed", [](const fs::path &, const std::string &) {}, true, false, ""},
      {"as installed by a process with a database loaded", [](const fs::path &, const std::string &) {}, true, true},
      {"absent", [](const fs::path &i, const std::string &) { fs::remove(i / ".rulesindex"); reseal(i, ".rulesindex"); }, false},
      {"not listed", [](const fs::path &i, const std::string &) {
         const std::string keep = read_file((i / ".rulesindex").string());
         fs::remove(i / ".rulesindex");
         reseal(i, ".rulesindex");
         std::ofstream(i / ".rulesindex", std::ios::binary) << keep;
       }, false, false, "not listed in the manifest"},
      {"another database's, listed", [](const fs::path &i, const std::string &other) {
         std::ofstream(i / ".rulesindex", std::ios::binary | std::ios::trunc) << other;
         reseal(i, ".rulesindex");
       }, false, false, "index of another database"},
      {"a byte changed, not listed so", [](const fs::path &i, const std::string &) {
         std::string bytes = read_file((i / ".rulesindex").string());
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
         std::ofstream(i / ".rulesindex", std::ios::binary | std::ios::trunc) << bytes;
       }, false},
      {"cut short, listed", [](const fs::path &i, const std::string &) {
         const std::string bytes = read_file((i / ".rulesindex").string());
         std::ofstream(i / ".rulesindex", std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 8);
         reseal(i, ".rulesindex");
       }, false},
      {"rule entries swapped, listed", [](const fs::path &i, const std::string &) {
         // The first two rule entries of the image (section 2, 12 bytes each) change places.
         std::string bytes = read_file((i / ".rulesindex").string());
         std::uint64_t at = 0;
         std::memcpy(&at, bytes.data() + vrex::kIndexFileHead + 32 + 16 * 2, 8);
         std::swap_ranges(bytes.begin() + vrex::kIndexFileHead + static_cast<long>(at), bytes.begin() + vrex::kIndexFileHead + static_cast<long>(at) + 12,
                          bytes.begin() + vrex::kIndexFileHead + static_cast<long>(at) + 12);
         std::ofstream(i / ".rulesindex", std::ios::binary | std::ios::trunc) << bytes;
         reseal(i, ".rulesindex");
       }, false},
      {"prefilter bits changed, listed", [](const fs::path &i, const std::string &) {
         std::string bytes = read_file((i / ".rulesindex").string());
         bytes[vrex::kIndexFileHead + static_cast<std::size_t>(section_offset(bytes, kPrefilteredSection))] ^= 0x01;
         std::ofstream(i / ".rulesindex", std::ios::binary | std::ios::trunc) << bytes;
         reseal(i, ".rulesindex");
       }, false, false, "prefilter bits damaged"},
      {"prefilter database byte changed, listed", [](const fs::path &i, const std::string &) {
         std::string bytes = read_file((i / ".rulesindex").string());
         bytes[bytes.size() - 100] ^= 0x10;  // inside the database's bytecode, which ends the file
         std::ofstream(i / ".rulesindex", std::ios::binary | std::ios::trunc) << bytes;
         reseal(i, ".rulesindex");
       }, false, false, "prefilter damaged"},
      {"prefilter database head changed, no manifest", [](const fs::path &i, const std::string &) {
         fs::remove(i / ".vrex-manifest");
         std::string bytes = read_file((i / ".rulesindex").string());
         bytes[vrex::kIndexFileHead + static_cast<std::size_t>(section_offset(bytes, kPrefilterSection))] ^= 0x01;  // its magic
         std::ofstream(i / ".rulesindex", std::ios::binary | std::ios::trunc) << bytes;
       }, false},
      {"no manifest", [](const fs::path &i, const std::string &) { fs::remove(i / ".vrex-manifest"); }, true},
      {"another database's, no manifest", [](const fs::path &i, const std::string &other) {
         fs::remove(i / ".vrex-manifest");
         std::ofstream(i / ".rulesindex", std::ios::binary | std::ios::trunc) << other;
       }, false, false, "index of another database"},
      {"the dump's fast digest changed, no manifest",
       [](const fs::path &i, const std::string &) { unlisted_binding_change(i, ".rulesindex", 80, 1); }, false, false,
       "index of another database"},
      {"the dump's size changed, no manifest",
       [](const fs::path &i, const std::string &) { unlisted_binding_change(i, ".rulesindex", 64, 8); }, false, false,
       "index of another database"},
  };
  const std::vector<Call> calls = generate_calls(7, 400, kScripts.size(), kTested);
  std::string first_index;  // the file of the first case, as installed
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    TempDir data;
    const c::CompileResult r = c::compile_source(source, "generated.json");
    ASSERT_TRUE(r.ok);
    if (tc.install_while_loaded) {
      DataDirOverride loaded(other_data.path());
      const std::string no_v2 = (other_data.path() / "none.rules.v2").string();
      vrex_pd_set_v2_database_paths(no_v2.c_str(), no_v2.c_str());
      ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
      ASSERT_NE(vrex::current_chain_index()->mapping, nullptr);
      brp_region_release_fn release = nullptr;
      const fs::path dump = other_data.path() / fs::read_symlink(other_data.path() / ".vrex-current") / ".rulesdump";
      EXPECT_EQ(brp_restore_mmap_dump(dump.c_str(), &release), nullptr) << "the first dump's address is free";
      ASSERT_EQ(c::install_compiled(r.out, data.path().string(), {}), "");
      vrex_free_global_copy();
    } else {
      ASSERT_EQ(c::install_compiled(r.out, data.path().string(), {}), "");
    }
    const fs::path install = data.path() / fs::read_symlink(data.path() / ".vrex-current");
    ASSERT_TRUE(fs::exists(install / ".rulesindex"));
    // The same image wherever the dump it indexes is laid out (the digests differ with the dumps).
    if (first_index.empty()) {
      first_index = read_file((install / ".rulesindex").string());
    } else if (tc.install_while_loaded) {
      const std::string again = read_file((install / ".rulesindex").string());
      EXPECT_TRUE(again.substr(vrex::kIndexFileHead) == first_index.substr(vrex::kIndexFileHead)) << "another image than the mapped dump's";
    }
    tc.mutate(install, other_index);
    DataDirOverride over(data.path());
    const std::string none = (data.path() / "none.rules.v2").string();
    vrex_pd_set_v2_database_paths(none.c_str(), none.c_str());
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    ASSERT_EQ(vrex_get_database_version(), 0);
    const vrex::chain_index *ix = vrex::current_chain_index();
    ASSERT_NE(ix, nullptr);
    EXPECT_EQ(ix->mapping != nullptr, tc.taken);
    if (tc.reported != nullptr) {
      // What the load report says of the index file.
      const auto [status, reason] = reported("/.rulesindex");
      EXPECT_EQ(status, *tc.reported == '\0' ? VREX_LOAD_FILE_USED : VREX_LOAD_FILE_REFUSED);
      EXPECT_EQ(reason, tc.reported);
    }
    EXPECT_EQ(ix->prefilter != nullptr, tc.taken) << "a load never builds the prefilters";
    EXPECT_EQ(ix->param_prefilter != nullptr, tc.taken);
    if (tc.taken) {
      // The installed image is the one the load would build, with the compiler's prefilter.
      const std::string file = read_file((install / ".rulesindex").string());
      EXPECT_EQ(file.substr(vrex::kIndexFileHead), c::with_prefilters(vrex::current_root(), vrex::chain_index_image(vrex::current_root())));
      EXPECT_EQ(vrex::chain_index_heap_bytes(ix) < 64 * 1024, true) << vrex::chain_index_heap_bytes(ix);
    }
    int differences = 0, matched = 0;
    for (const Call &call : calls) {
      set_call(call, kScripts);
      check_result plain{}, indexed{};
      std::string plain_flow = call.flow, indexed_flow = call.flow;
      reference_check_chain(&plain, 0, call.function.c_str(), plain_flow.data(), plain_flow.size(), call.min_level, call.key);
      vrex_check_chain(nullptr, &indexed, 0, call.function.c_str(), indexed_flow.data(), indexed_flow.size(),
                       call.min_level, call.key);
      differences += !(outcome(plain, plain_flow) == outcome(indexed, indexed_flow));
      matched += plain.result;
    }
    EXPECT_EQ(differences, 0);
    EXPECT_GT(matched, 40);
    vrex_free_global_copy();
    vrex_free_queue();
  }
}

// ---- Second generation -------------------------------------------------------------------------

std::map<std::string, const pd_function *> g_records;
void collect(const char *name, const char *, int, int, const pd_function *record) {
  if (name != nullptr && record != nullptr) g_records.emplace(name, record);
}

// The mapped functions (name, letter) of the loaded second-generation database.
std::vector<std::pair<std::string, char>> pd_functions() {
  g_records.clear();
  EXPECT_EQ(vrex_pd_database_func_foreach(collect), 1);
  std::vector<std::pair<std::string, char>> functions;
  for (const auto &[name, record] : g_records)
    functions.emplace_back(name, static_cast<char>(reinterpret_cast<const unsigned char *>(record)[8]));
  return functions;
}

const std::vector<std::string> kPdScripts = {"/var/www/site/index.php", "/var/www/site/uploads/x.php",
                                             "/var/www/site/admin/tools.php"};

// Random calls of the functions: flows of their letters, parameters that the shaped set tests.
std::vector<Call> pd_calls(const std::vector<std::pair<std::string, char>> &functions, std::size_t seed) {
  static const std::vector<std::string> params = {"/var/www/site/uploads/x.php", "/tmp/a", "a.php",
                                                  "<?php system($x);", "base64_decode (x)", "http://h/x",
                                                  "../../etc/passwd", "$_POST[cmd]", "shell_exec", "r", ""};
  Random rnd(seed);
  std::string letters;
  for (const auto &f : functions) letters += f.second;
  std::vector<Call> calls;
  for (int i = 0; i < 1500; ++i) {
    const auto &[name, letter] = functions[rnd.below(functions.size())];
    Call call;
    call.function = name;
    call.flow = std::string(1, letter) + "|";
    for (std::size_t k = rnd.below(7); k > 0; --k) call.flow += std::string(1, letters[rnd.below(letters.size())]) + "|";
    for (std::size_t k = rnd.below(4); k > 0; --k) call.params.push_back(rnd.pick(params));
    call.script = static_cast<int>(rnd.below(kPdScripts.size()));
    call.min_level = static_cast<int>(rnd.below(3));
    call.key = static_cast<int>(rnd.below(10));
    calls.push_back(call);
  }
  return calls;
}

// The second-generation outcome of each call, with the index current now (or none).
std::vector<Outcome> pd_outcomes(const std::vector<Call> &calls) {
  std::vector<Outcome> out;
  for (const Call &call : calls) {
    set_call(call, kPdScripts);
    // The check marks the flow buffer's newest entry: every run starts from the same flow.
    vrex_queue_buffer_init(0);
    for (std::size_t k = call.flow.size(); k >= 2; k -= 2) vrex_queue_buffer_add(call.flow[k - 2]);
    check_result r{};
    vrex_pd_database_check(&r, g_records[call.function], vrex_queue_buffer_string(), vrex_queue_buffer_string_len(),
                           call.report, call.min_level, call.key);
    out.push_back(outcome(r, vrex_queue_buffer_string()));
  }
  return out;
}

class IndexedPdCheck : public ::testing::TestWithParam<std::size_t> {};

TEST_P(IndexedPdCheck, SameResultsAndFlowAsTheRuleListLoop) {
  // Three more functions that no rule names: their records hold the same list (the rules for
  // every function), so the index gives them one shared keying.
  json source = json::parse(vrex::compiler::sample_shaped_source(GetParam(), static_cast<unsigned>(GetParam())));
  static const std::pair<const char *, const char *> extra[] = {{"exec", "x"}, {"passthru", "y"}, {"popen", "z"}};
  for (const auto &[name, letter] : extra)
    source["functions"].push_back({{"name", name}, {"letter", letter}, {"param_flags", 0}});
  Installed db(source.dump(), true);
  ASSERT_TRUE(db.ok());
  ASSERT_NE(vrex::current_pd_index(), nullptr);
  const std::vector<std::pair<std::string, char>> functions = pd_functions();
  ASSERT_FALSE(functions.empty());
  // The shaped set gives several records one rule list: the runs below go through shared keyings.
  std::map<std::uint32_t, int> sharing;  // key_base -> records keyed with it
  for (const auto &[name, record] : g_records)
    if (vrex::pd_function_index fi{}; vrex::pd_index_function(vrex::current_pd_index(), reinterpret_cast<const unsigned char *>(record), &fi))
      ++sharing[fi.key_base];
  EXPECT_LT(sharing.size(), g_records.size());
  EXPECT_FALSE(vrex::current_pd_index()->narrow_positions.empty());

  const std::vector<Call> calls = pd_calls(functions, GetParam());
  std::vector<Outcome> o[2];
  for (int indexed = 0; indexed < 2; ++indexed) {
    if (indexed != 0) vrex::build_pd_index();
    else vrex::release_pd_index();
    o[indexed] = pd_outcomes(calls);
  }
  int differences = 0, matched = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!(o[0][i] == o[1][i]) && ++differences <= 5)
      ADD_FAILURE() << describe(calls[i]) << "\n  list loop: " << describe(o[0][i]) << "\n  indexed:   " << describe(o[1][i]);
    matched += o[0][i].result;
  }
  EXPECT_NE(vrex::current_pd_index(), nullptr);
  EXPECT_EQ(differences, 0);
  EXPECT_GT(matched, 100);
}

INSTANTIATE_TEST_SUITE_P(RuleCounts, IndexedPdCheck, ::testing::Values(120, 500));

// The install's ".rules.v2index" is mapped when it indexes the mapped ".rules.v2" and fits it in
// every count, offset and position; any other file is refused and the index built at load. Either
// way the verdicts are those of the index built at load.
TEST(PdIndexFile, TheInstallsIndexIsTakenWhenSoundElseTheLoadBuildsIt) {
  namespace fs = std::filesystem;
  const std::string source = vrex::compiler::sample_shaped_source(300, 7);
  TempDir other_data;
  std::string other_index;  // the index file of another rule set
  {
    const c::CompileResult r = c::compile_source(vrex::compiler::sample_shaped_source(300, 8), "other.json");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(c::install_compiled(r.out, other_data.path().string(), {}), "");
    other_index = read_file((other_data.path() / ".vrex-current" / ".rules.v2index").string());
    ASSERT_GT(other_index.size(), vrex::kIndexFileHead);
  }
  using Mutation = void (*)(const fs::path &install, const std::string &other);
  struct Case {
    const char *what;
    Mutation mutate;
    bool taken;
    const char *reported;  // the load report's reason for the index file ("" used, nullptr: not reported)
  };
  static const auto write = [](const fs::path &p, const std::string &bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  };
  const Case cases[] = {
      {"as installed", [](const fs::path &, const std::string &) {}, true, ""},
      {"absent", [](const fs::path &i, const std::string &) { fs::remove(i / ".rules.v2index"); reseal(i, ".rules.v2index"); },
       false, nullptr},
      {"another database's, listed", [](const fs::path &i, const std::string &other) {
         write(i / ".rules.v2index", other);
         reseal(i, ".rules.v2index");
       }, false, "index of another database"},
      {"a position changed, listed", [](const fs::path &i, const std::string &) {
         // The first narrow position (section 2 of the image) made another rule's.
         std::string bytes = read_file((i / ".rules.v2index").string());
         std::uint64_t at = 0, count = 0;
         std::memcpy(&at, bytes.data() + vrex::kIndexFileHead + 16 + 16 * 2, 8);
         std::memcpy(&count, bytes.data() + vrex::kIndexFileHead + 24 + 16 * 2, 8);
         ASSERT_GT(count, 1u);
         bytes[vrex::kIndexFileHead + at] = static_cast<char>(bytes[vrex::kIndexFileHead + at] ^ 1);
         write(i / ".rules.v2index", bytes);
         reseal(i, ".rules.v2index");
       }, false, "rule keyed on a bit it does not require"},
      {"a byte changed, not listed so", [](const fs::path &i, const std::string &) {
         std::string bytes = read_file((i / ".rules.v2index").string());
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
         write(i / ".rules.v2index", bytes);
       }, false, "manifest digest mismatch"},
      {"cut short, listed", [](const fs::path &i, const std::string &) {
         const std::string bytes = read_file((i / ".rules.v2index").string());
         write(i / ".rules.v2index", bytes.substr(0, bytes.size() - 8));
         reseal(i, ".rules.v2index");
       }, false, "not an index file of this version"},
      {"no manifest", [](const fs::path &i, const std::string &) { fs::remove(i / ".vrex-manifest"); }, true, ""},
      {"another database's, no manifest", [](const fs::path &i, const std::string &other) {
         fs::remove(i / ".vrex-manifest");
         write(i / ".rules.v2index", other);
       }, false, "index of another database"},
      {"the database's fast digest changed, no manifest",
       [](const fs::path &i, const std::string &) { unlisted_binding_change(i, ".rules.v2index", 80, 1); }, false,
       "index of another database"},
      {"the database's size changed, no manifest",
       [](const fs::path &i, const std::string &) { unlisted_binding_change(i, ".rules.v2index", 64, 8); }, false,
       "index of another database"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    TempDir data;
    const c::CompileResult r = c::compile_source(source, "generated.json");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(c::install_compiled(r.out, data.path().string(), {}), "");
    const fs::path install = data.path() / fs::read_symlink(data.path() / ".vrex-current");
    ASSERT_TRUE(fs::exists(install / ".rules.v2index"));
    tc.mutate(install, other_index);
    DataDirOverride over(data.path());
    vrex::pd_use_default_database_paths();
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    ASSERT_EQ(vrex_get_database_version(), 1);
    const vrex::pd_index *ix = vrex::current_pd_index();
    ASSERT_NE(ix, nullptr);
    EXPECT_EQ(ix->from_file, tc.taken);
    EXPECT_EQ(ix->mapping != nullptr, tc.taken);
    const auto [status, reason] = reported("/.rules.v2index");
    if (tc.reported == nullptr) {
      EXPECT_EQ(status, 0) << reason;
    } else {
      EXPECT_EQ(status, *tc.reported == '\0' ? VREX_LOAD_FILE_USED : VREX_LOAD_FILE_REFUSED);
      EXPECT_EQ(reason, tc.reported);
    }
    if (tc.taken) {
      // The installed image is the one the load would build, and the index keeps none of it on the heap.
      const std::string file = read_file((install / ".rules.v2index").string());
      EXPECT_TRUE(file.substr(vrex::kIndexFileHead) == vrex::pd_index_image(vrex::pd_map(), vrex::pd_map_length()));
      EXPECT_LT(vrex::pd_index_heap_bytes(ix), 4096u) << vrex::pd_index_heap_bytes(ix);
    }
    const std::vector<Call> calls = pd_calls(pd_functions(), 11);
    const std::vector<Outcome> loaded = pd_outcomes(calls);
    vrex::build_pd_index();
    ASSERT_NE(vrex::current_pd_index(), nullptr);
    ASSERT_FALSE(vrex::current_pd_index()->from_file);
    const std::vector<Outcome> built = pd_outcomes(calls);
    int differences = 0, matched = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!(loaded[i] == built[i]) && ++differences <= 5)
        ADD_FAILURE() << describe(calls[i]) << "\n  loaded: " << describe(loaded[i]) << "\n  built:  " << describe(built[i]);
      matched += built[i].result;
    }
    EXPECT_EQ(differences, 0);
    EXPECT_GT(matched, 100);
    vrex_free_global_copy();
    vrex_free_queue();
  }
}

}  // namespace
