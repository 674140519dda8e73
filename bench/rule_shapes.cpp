/*
 * Builds reproducible rule sets as JSON, each paired with a file_put_contents call that should
 * match nothing and a variant that should match exactly one rule. shaped_source settles the call
 * first, then draws each rule from one seeded Rng: its functions, its flow test, its parameter or
 * script test, and its chain. Rules whose flow test the call is meant to pass get a test that
 * rejects the call, and the last rule accepts the matching variant through a token.
 * make_shaped_set compiles that source. Because the generator is shared, adding, removing or
 * reordering a draw changes what follows for the same seed.
 */
#include "bench/rule_shapes.h"

#include "bench/generator_util.h"

#include <pcre.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vrex::bench {

namespace {

using json = nlohmann::ordered_json;

// 27 hooked functions; the call is to file_put_contents.
const std::vector<std::pair<std::string, char>> &functions() {
  // Built once from a copy of the sample list, so proc_open is added here without touching that
  // list. Its letter '1' lies outside a to z, so the random letters drawn for flow tests never
  // name it.
  static const std::vector<std::pair<std::string, char>> f = [] {
    auto v = sample_functions();
    v.emplace_back("proc_open", '1');
    return v;
  }();
  return f;
}
constexpr char kChecked[] = "file_put_contents";
// Has to equal the first letter of kFlow, since a flow test meant to pass starts with this letter.
constexpr char kCheckedLetter = 'f';
// The call's flow: ten calls, newest first.
constexpr char kFlow[] = "f|w|o|b|g|i|j|o|i|u|";
constexpr char kScript[] = "/var/www/html/index.php";
constexpr std::uint32_t kFirstId = 300000;  // clear of the identifier bands the engine treats apart
// Positions in the chains array that shaped_source fills, so they must follow its push order:
// function f of functions() has its chain at kFirstKeyedChain + f.
constexpr int kEveryChain = 0, kLimitedChain = 1, kFirstKeyedChain = 2;

// Relies on each entry of kFlow being one letter and a bar, hence the step of 2; a longer entry
// would split wrongly.
std::vector<std::string> flow_entries() {
  std::vector<std::string> out;
  for (const char *p = kFlow; *p != '\0'; p += 2) out.emplace_back(1, *p);
  return out;
}

// A flow pattern: the newest letter, then `letters` more, each after a gap of at most gap_max calls.
// With pass, the letters are taken from the call's flow at positions the gaps reach.
std::string flow_pattern(Rng &rng, const Shape &shape, char newest, bool pass) {
  const std::vector<std::string> entries = flow_entries();
  std::string p = std::string(1, newest) + "\\|";
  const std::size_t letters = rng.between(1, std::max(1u, shape.pattern_letters_max));
  std::size_t at = 0;  // position of the last letter named (in the call's flow)
  for (std::size_t i = 0; i < letters; ++i) {
    std::size_t gap = rng.between(0, shape.pattern_gap_max);
    std::string letter;
    if (pass) {
      if (at + 1 >= entries.size()) break;
      // Keeps the landing position inside the flow. The break above guarantees at + 1 < size, so
      // the subtraction cannot wrap: with 10 entries and at = 7 the gap is at most 1, with at = 8
      // it is 0.
      gap = std::min(gap, entries.size() - at - 2);
      // The pattern allows up to gap calls, but the letter is taken after only skip of them, so
      // the pattern still fits the flow. From at = 0 with gap 3 and skip 2, the position becomes
      // 3, the letter is b, and the pattern reads f\|(?:[^|]\|){0,3}b\|.
      const std::size_t skip = rng.between(0, gap);  // calls actually skipped in the call's flow
      at += 1 + skip;
      letter = entries[at];
    } else {
      letter = std::string(1, static_cast<char>('a' + rng.below(26)));
    }
    if (gap > 0) p += "(?:[^|]\\|){0," + std::to_string(gap) + "}";
    // One letter in five becomes a class with a second random letter. The class still holds the
    // wanted letter, so a passing pattern keeps passing; when both draws agree the class holds
    // just that one.
    if (rng.chance(20)) {
      const char other = static_cast<char>('a' + rng.below(26));
      p += "[" + letter + (other == letter[0] ? std::string() : std::string(1, other)) + "]\\|";
    } else {
      p += letter + "\\|";
    }
  }
  return p;
}

// A parameter pattern that the call's parameters never match (checked by the caller).
std::string param_pattern(Rng &rng) {
  const std::string w = rng.word(4, 9);
  switch (rng.below(8)) {
    case 0: return "(?i)" + w + "\\s*\\(\\s*\\$_(?:GET|POST|REQUEST|COOKIE)";
    case 1: return "^/(?:tmp|dev/shm|var/tmp)/" + w + "[0-9]*\\.php$";
    case 2: return "(?:\\.\\./){2,}" + w;
    case 3: return "(?i)base64_decode\\s*\\(\\s*['\"]" + w;
    case 4: return "^https?://[^/]*" + w + "\\.";
    case 5: return "\\." + w.substr(0, 4) + "$";
    case 6: return "(?i)<\\?php\\s+" + w;
    default: return w + "=[A-Za-z0-9+/]{16,}";
  }
}

// A letter the call's flow does not hold.
std::string absent_letter(Rng &rng) {
  // kFlow uses 8 distinct letters, which leaves 18 to draw from. The list is derived from kFlow,
  // so it follows a change of the flow.
  static const std::string absent = [] {
    std::string a;
    for (char c = 'a'; c <= 'z'; ++c)
      if (std::string(kFlow).find(c) == std::string::npos) a += c;
    return a;
  }();
  return std::string(1, absent[rng.below(absent.size())]);
}

// One parameter or script condition in a form that can be both written to the JSON (field and kind
// become keys) and evaluated here, so the generator can tell beforehand how the call fares against
// it.
struct ParamTest {
  std::string field;  // "param", "param0", "param1" or "script"
  std::string kind;   // "pattern", "prefix" (parameters) or "suffix" (script)
  std::string text;
  // Whether the test accepts the call (its parameters and script).
  bool accepts(const std::vector<std::string> &params) const {
    auto one = [&](const std::string &v) {
      // compare cuts the range at the end of v, so a value shorter than the prefix is simply
      // unequal and needs no length check.
      if (kind == "prefix") return v.compare(0, text.size(), text) == 0;
      // The length check must come first: for a shorter value the subtraction would wrap and
      // compare would throw out_of_range.
      if (kind == "suffix") return v.size() >= text.size() && v.compare(v.size() - text.size(), text.size(), text) == 0;
      return pcre_finds(text, v, 0);
    };
    if (field == "script") return one(kScript);
    if (field == "param0") return !params.empty() && one(params[0]);
    if (field == "param1") return params.size() > 1 && one(params[1]);
    return std::any_of(params.begin(), params.end(), one);
  }
};

}  // namespace

const std::vector<Shape> &bench_shapes() {
  // Fields not set below keep the defaults of Shape. The vector lives until the program ends, so
  // the references bench_shape returns stay valid.
  static const std::vector<Shape> shapes = [] {
    std::vector<Shape> v;
    Shape spread;
    spread.name = "spread";
    v.push_back(spread);
    Shape every;
    every.name = "every";
    every.every_function = 80;
    every.letter = 10;
    every.prefix = 20;
    every.pattern_letters_max = 4;
    every.pattern_gap_max = 10;
    every.flow_pool = 400;
    // With param_pool 300, many rules of a large set repeat the same parameter pattern.
    every.param_tests = 50;
    every.param_pool = 300;
    every.flow_passes = 5;
    v.push_back(every);
    Shape narrow;
    narrow.name = "narrow";
    narrow.every_function = 0;
    narrow.max_functions = 1;
    // With letter and prefix both 0, every kind drawn from 0 to 99 falls through to the pattern
    // branch.
    narrow.letter = 0;
    narrow.prefix = 0;
    narrow.pattern_letters_max = 3;
    narrow.param_tests = 70;
    narrow.script_tests = 10;
    narrow.flow_passes = 20;
    v.push_back(narrow);
    Shape literal;
    literal.name = "literal";
    literal.every_function = 30;
    // 50 by letter and 45 by prefix leave about 5 percent of the flow tests to patterns.
    literal.letter = 50;
    literal.prefix = 45;
    literal.param_tests = 40;
    literal.param_pool = 100;
    literal.flow_passes = 30;
    v.push_back(literal);
    return v;
  }();
  return shapes;
}

const Shape &bench_shape(const std::string &name) {
  for (const auto &s : bench_shapes())
    if (s.name == name) return s;
  throw std::invalid_argument("no benchmark shape named " + name);
}

std::string shaped_source(const Shape &shape, std::size_t rules, std::uint64_t seed, SampleCall *call_out) {
  // Needed because the matching rule is always written and the id arithmetic below subtracts 1
  // from the count.
  if (rules == 0) throw std::invalid_argument("a shaped set has at least one rule");
  // The count is mixed in, so a larger set with the same seed is a different set, not the smaller
  // one extended.
  Rng rng{seed * 0x2545F4914F6CDD1Dull + rules};
  const auto &fns = functions();
  std::size_t checked = 0;
  while (fns[checked].first != kChecked) ++checked;

  SampleCall call;
  call.function = kChecked;
  call.letter = kCheckedLetter;
  // The same numbering as the keyed chains below: index in functions() plus 1.
  call.key = static_cast<int>(checked) + 1;
  call.flow = kFlow;
  call.script = kScript;
  call.params_nomatch = {"/var/www/html/wp-content/uploads/report.txt", "hello world"};
  const std::string token = "vrex-shape-match-" + std::to_string(seed);
  // The token is appended as a third parameter, so param0 and param1 tests see the same values in
  // both calls.
  call.params_match = {call.params_nomatch[0], call.params_nomatch[1], token};
  // The last id of the set: 1000 rules use 300000 to 300999, the loop below takes ids up to
  // 300998, and this one is kept for the matching rule.
  call.match_id = kFirstId + static_cast<std::uint32_t>(rules) - 1;

  json src;
  src["signature"] = static_cast<int>(seed % 1000000);
  json fjson = json::array();
  for (const auto &[name, letter] : fns) fjson.push_back({{"name", name}, {"letter", std::string(1, letter)}});
  src["functions"] = fjson;
  json chains = json::array();
  chains.push_back({{"name", "every function"}, {"key", 1000}, {"always", true}, {"rules", json::array()}});
  chains.push_back({{"name", "limited"}, {"key", 1001}, {"always", true}, {"rules", json::array()}});
  for (std::size_t i = 0; i < fns.size(); ++i)
    chains.push_back({{"name", fns[i].first}, {"key", i + 1}, {"always", false}, {"rules", json::array()}});

  // Pools of shared patterns: flow patterns that the call passes and that it fails, and parameter patterns.
  auto fresh_param_pattern = [&]() {
    // Checking against params_match alone is enough, as it contains both parameters of the
    // non-matching call.
    for (;;) {
      std::string p = param_pattern(rng);
      ParamTest t{"param", "pattern", p};
      if (!t.accepts(call.params_match)) return p;
    }
  };
  std::vector<std::string> pass_pool, param_pool;
  std::map<char, std::vector<std::string>> fail_pool;  // by newest letter
  // One passing pattern is made for every ten failing ones, so a pool of 400 holds 40 of them.
  // With flow_pool 0 both pools stay empty and rules get patterns of their own.
  for (unsigned i = 0; i < shape.flow_pool; ++i) {
    if (i % 10 == 0) pass_pool.push_back(flow_pattern(rng, shape, kCheckedLetter, true));
    const char newest = fns[rng.below(fns.size())].second;
    fail_pool[newest].push_back(flow_pattern(rng, shape, newest, false));
  }
  for (unsigned i = 0; i < shape.param_pool; ++i) param_pool.push_back(fresh_param_pattern());

  // Draws a test at random: half on any parameter, a fifth each on param0 and param1, a tenth on
  // the script. With reject_call it redraws until neither call is accepted; a prefix "/var/", for
  // instance, would accept the uploaded file's path and is thrown away.
  auto rejecting_test = [&](bool reject_call) {
    for (;;) {
      ParamTest t;
      const std::size_t field = rng.below(10);
      t.field = field < 5 ? "param" : field < 7 ? "param0" : field < 9 ? "param1" : "script";
      if (t.field == "script") {
        t.kind = rng.chance(50) ? "suffix" : "pattern";
        t.text = t.kind == "suffix" ? "/" + rng.word(4, 10) + ".php"
                                    : "(?i)/(?:upload|cache|tmp)s?/" + rng.word(3, 8) + "[^/]*\\.php$";
      } else if (rng.chance(25)) {
        t.kind = "prefix";
        t.text = "/" + rng.word(3, 8) + "/";
      } else {
        t.kind = "pattern";
        t.text = param_pool.empty() ? fresh_param_pattern() : rng.pick(param_pool);
      }
      if (!reject_call || (!t.accepts(call.params_nomatch) && !t.accepts(call.params_match))) return t;
    }
  };

  json jrules = json::array();
  // Makes rules - 1 rules; a set of one skips the loop and holds the matching rule alone.
  for (std::size_t i = 0; i + 1 < rules; ++i) {
    const std::uint32_t id = kFirstId + static_cast<std::uint32_t>(i);
    json r;
    r["id"] = id;
    r["level"] = rng.below(3);
    const bool every = rng.chance(shape.every_function);
    std::vector<std::size_t> limited;
    if (!every) {
      const std::size_t k = rng.between(shape.min_functions, std::max(shape.min_functions, shape.max_functions));
      // Redraws duplicates until k distinct functions are found, so a shape must not ask for more
      // functions than functions() holds, or this never ends.
      while (limited.size() < k) {
        const std::size_t f = rng.below(fns.size());
        if (std::find(limited.begin(), limited.end(), f) == limited.end()) limited.push_back(f);
      }
    }
    const bool applies = every || std::find(limited.begin(), limited.end(), checked) != limited.end();
    const bool pass = applies && rng.chance(shape.flow_passes);
    // The newest letter: the call's for a rule it is to pass; else the first named function's
    // (every-function rules: any), never the call's for a rule of its function that it is to fail.
    char newest = pass ? kCheckedLetter : every ? static_cast<char>('a' + rng.below(26)) : fns[limited[0]].second;
    std::size_t kind = rng.below(100);
    // A rule of the call's function only that the call is to fail: the call's letter first, then
    // one its flow does not hold.
    bool absent_second = false;
    if (!pass && applies && newest == kCheckedLetter) {
      if (every) {
        // The flow holds no e, so a rule for every function that drew the call's own letter fails
        // after all.
        newest = 'e';
      } else {
        absent_second = true;
        // Lifts the draw out of the letter branch. In "literal", a 12 becomes 50 and gives a
        // prefix test; in "narrow" letter is 0, so nothing changes.
        if (kind < shape.letter) kind = shape.letter;  // a letter test alone would pass
      }
    }
    std::string name;
    if (kind < shape.letter) {
      r["flow"] = {{"letter", std::string(1, newest)}};
    } else if (kind < shape.letter + shape.prefix) {
      std::string prefix;
      const std::vector<std::string> entries = flow_entries();
      const std::size_t n = rng.between(1, 4);
      for (std::size_t j = 0; j < n; ++j)
        prefix += (j == 0 ? std::string(1, newest) : pass ? entries[j] : std::string(1, static_cast<char>('a' + rng.below(26)))) + "|";
      // Replaces the prefix drawn above: the flow starts with f|w|, so f| followed by a letter it
      // lacks cannot match.
      if (absent_second) prefix = std::string(1, newest) + "|" + absent_letter(rng) + "|";
      r["flow"] = {{"prefix", prefix}};
    } else if (absent_second) {
      // The second letter occurs nowhere in the flow, so this fails however wide the gap is.
      r["flow"] = {{"pattern", std::string(1, newest) + "\\|(?:[^|]\\|){0," + std::to_string(rng.between(1, std::max(1u, shape.pattern_gap_max))) +
                                   "}" + absent_letter(rng) + "\\|"}};
    } else if (pass && !pass_pool.empty()) {
      r["flow"] = {{"pattern", rng.pick(pass_pool)}};
    } else if (!pass && !fail_pool[newest].empty()) {
      // Indexing adds an empty list for a letter without pooled patterns, and the rule then gets a
      // fresh one below.
      r["flow"] = {{"pattern", rng.pick(fail_pool[newest])}};
    } else {
      r["flow"] = {{"pattern", flow_pattern(rng, shape, newest, pass)}};
    }
    if (!every) {
      json names = json::array();
      for (std::size_t f : limited) names.push_back(fns[f].first);
      r["functions"] = names;
    }
    // A rule that applies to the call and passes its flow carries a test that rejects the call.
    const bool tested = pass || rng.chance(shape.param_tests);
    bool script_test = rng.chance(shape.script_tests);
    if (tested) {
      // Only rules that pass the flow must reject the call; for the others the flow test is what
      // keeps them from matching, so any test will do.
      const ParamTest t = rejecting_test(pass);
      r[t.field] = {{t.kind, t.text}};
      if (t.field == "script") script_test = false;
    }
    if (script_test && !r.contains("script")) r["script"] = {{"suffix", "/" + rng.word(4, 10) + ".php"}};
    jrules.push_back(r);
    // A rule naming a single function goes to that function's own chain half the time; the rest,
    // and rules naming several, share the limited chain. Function index 3 means chains[5], whose
    // key is 4.
    const int chain = every ? kEveryChain
                      : limited.size() == 1 && rng.chance(50) ? kFirstKeyedChain + static_cast<int>(limited[0])
                                                             : kLimitedChain;
    chains[static_cast<std::size_t>(chain)]["rules"].push_back(id);
  }
  // The rule the matching call matches: last of the every-function chain.
  jrules.push_back({{"id", call.match_id},
                    {"name", "shape match"},
                    {"flow", {{"letter", std::string(1, kCheckedLetter)}}},
                    {"functions", json::array({kChecked})},
                    {"param", {{"prefix", token}}}});
  // Pushed after the loop, so it stands behind the other rules of this chain and the matching call
  // reaches it last there.
  chains[kEveryChain]["rules"].push_back(call.match_id);
  src["chains"] = chains;
  src["rules"] = jrules;
  // Neither the call's script nor its file path fits these patterns.
  src["exclude"] = json::array({"^/var/www/[^/]+/cache/", "\\.log$"});
  // Asks for the letter e, which the call's flow lacks, and its id lies outside the range of the
  // generated rules.
  src["script_rules"] = json::array({json{{"script", "*"},
                                          {"rules", json::array({json{{"id", 9000},
                                                                      {"name", "eval of a request variable"},
                                                                      {"flow", {{"letter", "e"}}},
                                                                      {"param0", {{"pattern", "\\$_(?:GET|POST)"}}}}})}}});
  if (call_out != nullptr) *call_out = call;
  return src.dump(1);
}

int compile_profile(const char *file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  using clock = std::chrono::steady_clock;
  std::string stage;
  clock::time_point since = clock::now();
  // Taken after the file is read, so the total covers compiling but not reading.
  const clock::time_point start = since;
  // Closes the running stage, prints its time and opens the next one. The first call finds no
  // stage name yet and prints nothing.
  auto report = [&](const char *next) {
    const clock::time_point now = clock::now();
    if (!stage.empty()) std::printf("%8.3f s  %s\n", std::chrono::duration<double>(now - since).count(), stage.c_str());
    stage = next;
    since = now;
  };
  const compiler::CompileResult r = compiler::compile_source(
      text, file, [&](const char *s, std::size_t, std::size_t) {
        // The callback may report the same stage repeatedly; only a change of name ends a stage,
        // so its time adds up over those calls.
        if (stage != s) report(s);
      });
  // No later stage closes the last one, so it is closed here.
  report("");
  std::printf("%8.3f s  in all; .rules.v2 %zu bytes\n", std::chrono::duration<double>(clock::now() - start).count(),
              r.out.v2.size());
  return r.ok ? 0 : 1;
}

SampleSet make_shaped_set(const Shape &shape, std::size_t rules, std::uint64_t seed) {
  SampleSet s;
  s.rules = rules;
  // Fills s.call along with the source, so the call and the rules come from the same draws.
  s.source = shaped_source(shape, rules, seed, &s.call);
  s.compiled = compile_or_throw(s.source, "bench-" + shape.name + "-" + std::to_string(rules) + ".json");
  return s;
}

}  // namespace vrex::bench
