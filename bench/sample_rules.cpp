/*
 * Builds a random but repeatable rule set of a requested size as JSON, compiles it, and pairs it
 * with one call in two variants: one the rules should reject and one the last rule reports.
 * make_sample_set draws flow and parameter tests from shared pools and evaluates the same tests
 * against the call while writing each rule, so that a RuleNote records the outcome.
 * expected_regex_runs later turns the notes into expected counts of expression runs. The scheme
 * rests on the rule, identifier and note lists growing in step and on the call's parameters being
 * set before a parameter test is drawn.
 */
#include "bench/sample_rules.h"

#include "bench/generator_util.h"

#include <pcre.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace vrex::bench {

namespace {

using json = nlohmann::ordered_json;

// The checked call: a script that includes, opens, reads, decodes and writes, then calls
// file_put_contents.
constexpr char kFlow[] = "f|w|o|b|g|i|i|j|o|i|u|i|o|g|i|";
// Begins with /var/www/ and ends in .php, so the script tests that make_sample_set adds to random
// rules pass for it and leave the rejection to the parameter tests.
constexpr char kScript[] = "/var/www/html/index.php";
// With the suffix below, this is the parameter test of the last rule: the upload path of the
// matching call satisfies both, the cache path of the other call, which ends in .html, neither.
constexpr char kMatchPrefix[] = "/var/www/html/wp-content/uploads/";
constexpr char kMatchSuffix[] = ".php";

// Parameter tests that reject both calls of the benchmark (none of the call's parameters starts
// with, contains a match of, or ends with them).
const std::vector<std::string> kRejectPrefixes = {
    "/etc/", "/proc/", "php://", "http://", "https://", "ftp://", "data:", "phar://", "/dev/", "/bin/",
    "/usr/", "/tmp/", "expect://", "zip://", "glob://", "/root/", "/home/", "\\\\", "compress.zlib://"};
// Searched anywhere in a parameter unless the expression anchors itself. The whole list is also
// written to the source as parameter_patterns.
const std::vector<std::string> kRejectRegexes = {
    "\\.(?:sh|pl|py|cgi|exe)$",  "^/etc/(?:passwd|shadow|hosts)", "\\.\\./\\.\\./",
    "(?:^|/)\\.htaccess$",       "^(?:https?|ftp)://",           "^/proc/self/",
    "<script\\b",                "\\$\\{jndi:",                  "\\bUNION\\s+SELECT\\b",
    "/wp-config\\.php$",         "\\.(?:pht|phar|phps)$",        "\\bpassthru\\s*\\(",
    "\\bsystem\\s*\\(\\s*\\$_",  "\\bgzinflate\\s*\\(",          "\\bstr_rot13\\s*\\(",
    "^[a-z]+://[^/]*@",          "%00",                          "/\\.git/",
    "\\bassert\\s*\\(\\s*\\$_", "\\bcreate_function\\s*\\("};
const std::vector<std::string> kRejectSuffixes = {".sh", ".pl", ".py", ".phar", ".htaccess", ".ini", ".so",
                                                  "passwd", ".cgi", ".suspected", ".pht", ".bak"};
// Holds 28 different endings, well above the 12 that one generated set can ask for. The loop that
// collects distinct endings could not finish if the list held fewer than the number drawn.
const std::vector<std::string> kRejectEndings = {
    ".sh",   ".pl",    ".py",     ".phar",  ".htaccess", ".ini",     ".so",      "passwd",
    ".cgi",  ".pht",   ".phtml",  ".php5",  ".php7",     ".inc",     "id_rsa",   "authorized_keys",
    ".bash_history",   ".user.ini",  "shadow", ".env",   ".git/config", ".svn/entries", "wp-config.php",
    ".phps", ".shtml", ".asp",    ".aspx",  ".jsp"};

// Order matters: a function's chain key is its position plus one, so file_put_contents at index 5
// has key 6, the value set in call.key. The letters run from a to z once each, and the draws with
// below(26) count on all 26 being there.
const std::vector<std::pair<std::string, char>> kFunctions = {
    {"assert", 'a'},           {"base64_decode", 'b'}, {"curl_exec", 'c'},        {"dl", 'd'},
    {"eval", 'e'},             {"file_put_contents", 'f'}, {"file_get_contents", 'g'}, {"shell_exec", 'h'},
    {"include", 'i'},          {"json_decode", 'j'},   {"mkdir", 'k'},            {"mail", 'l'},
    {"move_uploaded_file", 'm'}, {"unlink", 'n'},      {"fopen", 'o'},            {"passthru", 'p'},
    {"popen", 'q'},            {"rename", 'r'},        {"system", 's'},           {"touch", 't'},
    {"unserialize", 'u'},      {"preg_replace", 'v'},  {"fwrite", 'w'},           {"exec", 'x'},
    {"symlink", 'y'},          {"chmod", 'z'}};
// Reported as flagged; create_function is flagged without being hooked.
const std::set<std::string> kFlagged = {"eval", "assert", "preg_replace"};

const std::vector<std::string> kTargetEndings = [] {
  std::vector<std::string> v = {"/wp-config.php", "/.htaccess", "/index.php", "/wp-login.php", "/xmlrpc.php",
                                "/configuration.php", "/config.php", "/settings.php", "/.user.ini", "/php.ini",
                                "/wp-includes/version.php", "/wp-admin/admin.php", "/wp-settings.php",
                                "/local.xml", "/env.php", "/.env", "/composer.json", "/wp-load.php"};
  char buf[64];
  // Fills the list up to 200 entries: after the 18 fixed endings come plugin-000 to plugin-181,
  // which is why the plugin-117 path in the search list is a hit.
  for (int i = 0; v.size() < 200; ++i) {
    std::snprintf(buf, sizeof buf, "/wp-content/plugins/plugin-%03d/plugin-%03d.php", i, i);
    v.emplace_back(buf);
  }
  return v;
}();

// Hits and misses alternate, beginning with a hit on /wp-config.php and a miss on photo.jpg.
const std::vector<std::string> kSearchPaths = {
    "/var/www/html/wp-config.php",          "/var/www/html/wp-content/uploads/2024/05/photo.jpg",
    "/var/www/html/index.php",              "/var/www/html/wp-content/cache/page-8812.html",
    "/var/www/html/wp-content/plugins/plugin-117/plugin-117.php", "/tmp/sess_9f8e7d6c5b4a",
    "/var/www/html/.htaccess",              "/var/www/html/wp-content/themes/twenty/functions.php"};

bool ends_with(const std::string &s, const std::string &tail) {
  // The size comparison must come first: with a tail longer than s the subtraction would wrap
  // around and compare would throw std::out_of_range.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// How a rule tests the flow.
struct FlowTest {
  enum Kind { pattern, prefix, letter } kind = letter;
  std::string text;  // pattern, prefix, or the one letter
  json source() const {
    return {{kind == pattern ? "pattern" : kind == prefix ? "prefix" : "letter", text}};
  }
  // Applies the same test that source() writes, so a note can record the outcome without the
  // compiled rule. For the flow f|w|o|b|..., letter f and prefix f|w| pass, while prefix w| fails
  // because the comparison starts at the first byte.
  bool passes(const std::string &flow) const {
    if (kind == letter) return !flow.empty() && flow[0] == text[0];
    if (kind == prefix) return flow.compare(0, text.size(), text) == 0;
    // Anchoring ties the pattern to the newest call: one that asks for w| and then o| occurs
    // inside f|w|o| but does not pass.
    return pcre_finds(text, flow, PCRE_ANCHORED);
  }
};

// A parameter test that rejects both calls.
struct ParamTest {
  enum Kind { prefix, regex, suffix, ending_set, position_prefix } kind = prefix;
  std::string text;
  std::vector<std::string> endings;
  // The rule field it is stored in: two tests of one rule use two fields.
  int slot() const {
    // prefix and regex share a slot because both are written to param, so a rule can hold one of
    // them but not both. That also limits a rule to a single parameter expression, which is why a
    // plain flag in RuleNote is enough for it.
    switch (kind) {
      case prefix:
      case regex:
        return 0;  // "param"
      case suffix:
        return 1;  // "param_suffix"
      case ending_set:
        return 2;  // "param_set"
      case position_prefix:
        return 3;  // "param0"
    }
    return 0;
  }
  // Assigns rather than appends: a second test with the same slot would replace the first in the
  // rule while the note still counted both. Callers therefore draw again until the slots differ.
  void add_to(json &rule) const {
    switch (kind) {
      case prefix:
        rule["param"] = {{"prefix", text}};
        break;
      case regex:
        rule["param"] = {{"pattern", text}};
        break;
      case suffix:
        rule["param_suffix"] = text;
        break;
      case ending_set:
        rule["param_set"] = endings;
        break;
      case position_prefix:
        rule["param0"] = {{"prefix", text}};
        break;
    }
  }
  // Tells whether the test would accept one given parameter. position_prefix is judged like
  // prefix, so make_sample_set, which tries it on each parameter, asks more of it than a test of
  // parameter 0 alone would.
  bool accepts(const std::string &p) const {
    switch (kind) {
      case prefix:
      case position_prefix:
        return p.compare(0, text.size(), text) == 0;
      case regex:
        return pcre_finds(text, p, 0);
      case suffix:
        return ends_with(p, text);
      case ending_set:
        return std::any_of(endings.begin(), endings.end(), [&](const std::string &e) { return ends_with(p, e); });
    }
    return false;
  }
};

json functions_json(const std::string &checked) {
  json out = json::array();
  for (const auto &[name, letter] : kFunctions) {
    json f = {{"name", name}, {"letter", std::string(1, letter)}};
    // The other functions get no param_flags field at all, rather than one holding 0.
    if (name == checked) f["param_flags"] = 2;
    if (kFlagged.count(name)) f["flagged"] = true;
    out.push_back(f);
  }
  // Appended by hand because it has no letter and so cannot stand in kFunctions, whose letters
  // feed the flow pools.
  out.push_back({{"name", "create_function"}, {"flagged", true}});
  return out;
}

}  // namespace

const std::vector<std::pair<std::string, char>> &sample_functions() { return kFunctions; }
const std::vector<std::string> &sample_target_endings() { return kTargetEndings; }
const std::vector<std::string> &sample_search_paths() { return kSearchPaths; }
std::string sample_functions_json() { return functions_json("file_put_contents").dump(); }

compiler::Compiled compile_or_throw(const std::string &source, const std::string &name) {
  compiler::CompileResult r = compiler::compile_source(source, name);
  if (!r.ok) {
    std::string what = "the rules compiler refused the benchmark's source:";
    // Ten diagnostics at most, so a mistake repeated in thousands of generated rules still gives a
    // readable message.
    for (std::size_t i = 0; i < r.errors.size() && i < 10; ++i) what += "\n  " + r.errors[i].text();
    throw std::logic_error(what);
  }
  return std::move(r.out);
}

SampleSet make_sample_set(std::size_t rules, std::uint64_t seed) {
  // Identifiers: 1000 + i, or 80000 + i in the flagged band; the matching rule's lies above both
  // and the per-script rules' between them.
  if (rules < 2 || rules > 39000) throw std::invalid_argument("a sample set holds 2 to 39000 rules");
  // One generator feeds every draw below, so adding, removing or reordering a draw changes what
  // follows it for the same seed.
  Rng rng{seed};
  SampleSet s;
  s.rules = rules;
  SampleCall &call = s.call;
  call.function = "file_put_contents";
  call.letter = 'f';
  // Must equal the function's index in kFunctions plus one: the loop that builds the other
  // functions' chains hands out keys by that formula and skips this function.
  call.key = 6;
  call.flow = kFlow;
  call.script = kScript;
  call.params_nomatch = {"/var/www/html/wp-content/cache/page-8812.html",
                         "<!DOCTYPE html><html><head><title>Cached page</title></head><body>"
                         "<p>Generated by the page cache at 2024-05-01 12:00:00</p></body></html>"};
  call.params_match = {std::string(kMatchPrefix) + "2024/05/shell.php", "<?php @eval($_POST['x']); ?>"};
  call.match_id = 119001;

  std::vector<char> letters;
  for (const auto &f : kFunctions) letters.push_back(f.second);
  auto other_letter = [&] {
    char c;
    // Draws again while the letter is f, so a letter test or a prefix that begins with the result
    // fails at the first byte of the call's flow.
    do c = letters[rng.below(letters.size())];
    while (c == call.letter);
    return c;
  };

  // Pools of flow prefixes and patterns shared by many rules, as compiled databases share them.
  std::vector<std::string> prefixes;
  // Yields f|, f|w| and f|w|o|, two bytes per call. The call's flow passes these three and no
  // other prefix of the pool, as those drawn below begin with another letter.
  for (std::size_t k = 1; k <= 3; ++k) prefixes.push_back(call.flow.substr(0, 2 * k));
  while (prefixes.size() < 200) {
    std::string p;
    const std::size_t n = 1 + rng.below(3);
    for (std::size_t k = 0; k < n; ++k) p += std::string(1, k == 0 ? other_letter() : letters[rng.below(26)]) + "|";
    prefixes.push_back(p);
  }
  std::vector<std::string> patterns;
  while (patterns.size() < 300) {
    const char x = letters[rng.below(26)], y = letters[rng.below(26)], z = letters[rng.below(26)];
    const int k = 1 + static_cast<int>(rng.below(6));
    char buf[96];
    switch (rng.below(3)) {
      case 0:
        // Any newest call, up to k more, then x. With k = 2 and x = b it passes on f|w|o|b|: f is
        // the free call, and w and o fill the gap. With k = 1 the b would be out of reach.
        std::snprintf(buf, sizeof buf, "[a-z]\\|(?:[a-z]\\|){0,%d}%c\\|", k, x);
        break;
      case 1:
        // x must be the newest call and y may follow at any distance, so this shape can pass for
        // the checked call only when x is f.
        std::snprintf(buf, sizeof buf, "%c\\|(?:[a-z]\\|)*?%c\\|", x, y);
        break;
      default:
        // Two choices for the newest call, a bounded gap, then z. With x = f, k = 1 and z = o it
        // passes on f|w|o|, w filling the gap.
        std::snprintf(buf, sizeof buf, "(?:%c|%c)\\|(?:[a-z]\\|){0,%d}%c\\|", x, y, k, z);
        break;
    }
    patterns.emplace_back(buf);
  }
  std::vector<std::vector<std::string>> ending_sets;
  for (int i = 0; i < 40; ++i) {
    std::set<std::string> e;
    // Asks for 4 to 12 endings. The std::set drops repeats, so the loop below keeps drawing until
    // n different ones are held.
    const std::size_t n = 4 + rng.below(9);
    while (e.size() < n) e.insert(rng.pick(kRejectEndings));
    ending_sets.emplace_back(e.begin(), e.end());
  }

  // Of ten outcomes, three give a prefix, three an expression, two a suffix, one an ending set and
  // one a position prefix. The call's parameters and ending_sets must be filled before this runs.
  auto random_param_test = [&]() {
    ParamTest p;
    switch (rng.below(10)) {
      case 0:
      case 1:
      case 2:
        p.kind = ParamTest::prefix;
        p.text = rng.pick(kRejectPrefixes);
        break;
      case 3:
      case 4:
      case 5:
        p.kind = ParamTest::regex;
        p.text = rng.pick(kRejectRegexes);
        break;
      case 6:
      case 7:
        p.kind = ParamTest::suffix;
        p.text = rng.pick(kRejectSuffixes);
        break;
      case 8:
        p.kind = ParamTest::ending_set;
        p.endings = rng.pick(ending_sets);
        break;
      default:
        p.kind = ParamTest::position_prefix;
        p.text = rng.pick(kRejectPrefixes);
        break;
    }
    // The drawn test must reject all four parameters of the two calls. One that accepted could let
    // a random rule match before the last one and would falsify the reject flags in the notes, so
    // the build stops instead.
    for (const auto *params : {&call.params_nomatch, &call.params_match})
      for (const auto &v : *params)
        if (p.accepts(v)) throw std::logic_error("sample parameter test accepts a benchmark parameter");
    return p;
  };

  json src;
  src["signature"] = 0x5eed0000 + static_cast<std::int64_t>(rules);
  src["functions"] = functions_json(call.function);

  // The first tenth of the rules, at least one, goes to the chain checked for every function. With
  // 1000 rules that is positions 0 to 99; the file-write chain gets the other 899 and the matching
  // rule.
  const std::size_t always = std::max<std::size_t>(1, rules / 10);
  json always_rules = json::array(), key_rules = json::array();
  json rule_list = json::array();
  std::vector<std::uint32_t> ids;  // every chain rule's identifier, by position

  // Stops one short of the requested count to leave the last place for the matching rule: a set of
  // 1000 has 999 random ones.
  for (std::size_t i = 0; i + 1 < rules; ++i) {
    json r;
    const bool banded = rng.chance(20);
    // i differs for each rule and the two bands, 1000 to 39998 and 80000 to 118998 at the largest
    // size, do not overlap, so identifiers stay unique whichever band is drawn.
    const auto id = static_cast<std::uint32_t>(banded ? 80000 + i : 1000 + i);
    r["id"] = id;
    r["name"] = "sample-rule-" + std::to_string(id);
    r["level"] = rng.below(3);
    const int type = rng.chance(10) ? 1 : (rng.chance(5) ? 4 : 0);
    if (type != 0) r["type"] = type;

    FlowTest ft;
    const std::size_t k = rng.below(10);
    if (k < 5) {
      ft.kind = FlowTest::letter;
      // Passes the call's flow exactly when call.letter is taken, since other_letter excludes it.
      ft.text = std::string(1, rng.chance(30) ? call.letter : other_letter());
    } else if (k < 8) {
      ft.kind = FlowTest::prefix;
      ft.text = rng.pick(prefixes);
    } else {
      ft.kind = FlowTest::pattern;
      ft.text = rng.pick(patterns);
    }
    r["flow"] = ft.source();
    RuleNote note;
    note.id = id;
    note.flow_regex = ft.kind == FlowTest::pattern;
    // Evaluated with the very text stored in the rule, and before the branches below, which use
    // the result to decide what else the rule must carry.
    note.flow_passes = ft.passes(call.flow);

    // Mail and danger-file rules are decided by the flow, the function list and the mail heuristic
    // or the files alone: they carry no parameter, script, flag, mark or false-positive tests.
    bool plain = true;
    if (rng.chance(2)) {
      r["file"] = "danger";  // needs a malware directory, which the benchmark has not
      note.stops_after_flow = true;
      plain = false;
    } else if (!note.flow_passes && rng.chance(1)) {
      // Given just to rules whose flow test fails, so a mail rule cannot match the checked call
      // whichever way its mail decision goes.
      r["mail"] = true;
      note.stops_after_flow = true;
      plain = false;
    } else if (note.flow_passes || rng.chance(30)) {
      // An ordinary rule whose flow test passes must carry a rejecting parameter test; without one
      // the call would match here and the walk would end before the last rule. Rules with a
      // failing flow get one by chance.
      std::vector<ParamTest> tests{random_param_test()};
      if (rng.chance(30)) {
        ParamTest p = random_param_test();
        while (p.slot() == tests[0].slot()) p = random_param_test();
        tests.push_back(p);
      }
      // The second generation leaves parameter sets out: a set never rejects alone.
      if (tests.size() == 1 && tests[0].kind == ParamTest::ending_set) {
        // Redraws until the partner is not a set, because that slot is taken; the partner then
        // rejects the call by itself.
        ParamTest p = random_param_test();
        while (p.slot() == tests[0].slot()) p = random_param_test();
        tests.push_back(p);
      }
      for (const ParamTest &p : tests) {
        p.add_to(r);
        if (p.kind == ParamTest::regex) {
          note.param_regex = true;
        } else {
          // Every kind but the expression counts as cheap. A suffix is noted a second time
          // because, in the expressions-first count, it alone spares the parameter expression.
          note.cheap_reject = true;
          if (p.kind == ParamTest::suffix) note.suffix_reject = true;
        }
      }
    }
    if (plain && rng.chance(10)) {
      r["script"] = {{"suffix", ".php"}};
      note.script_suffix = true;
    } else if (plain && rng.chance(3)) {
      // Passes for the call's script, so it adds one expression run and leaves the decision to the
      // parameter tests.
      r["script"] = {{"pattern", "^/var/www/"}};
      note.script_regex = true;
    }
    // The list names the checked function, so this filter lets the call through.
    if (!r.contains("mail") && rng.chance(10))
      r["functions"] = json::array({call.function, "fwrite", "fopen", "move_uploaded_file"});
    if (plain && rng.chance(5)) {
      r["flags"] = 4;
      note.param0_only = true;
    }
    if (plain && rng.chance(3)) r["mark"] = "check";
    // The pattern asks for f|z|z| and the call's flow has no z, so this set cannot excuse the
    // call.
    if (plain && rng.chance(5))
      r["false_positives"] = json::array({json{{"script", "index.php"}, {"patterns", json::array({"f\\|z\\|z\\|"})}}});

    (i < always ? always_rules : key_rules).push_back(id);
    // Rule, identifier and note are appended together, so one index means the same rule in all
    // three lists.
    rule_list.push_back(std::move(r));
    ids.push_back(id);
    s.notes.push_back(note);
  }

  // The rule the matching call reports: last on the walk.
  rule_list.push_back({{"id", call.match_id},
                       {"name", "php-written-to-uploads"},
                       {"level", 1},
                       {"flow", {{"letter", std::string(1, call.letter)}}},
                       {"param", {{"prefix", kMatchPrefix}}},
                       {"param_suffix", kMatchSuffix}});
  // Goes last into the file-write chain, which is listed after the always-checked one. This rule
  // gets no note, so the notes number one fewer than the identifiers.
  key_rules.push_back(call.match_id);
  ids.push_back(call.match_id);

  json chains = json::array();
  chains.push_back({{"name", "always-checked"}, {"key", 0}, {"always", true}, {"rules", always_rules}});
  chains.push_back({{"name", "file-write"}, {"key", call.key}, {"rules", key_rules}});
  // Chains of the other hooked functions: not on the walk of the checked call.
  for (std::size_t fi = 0; fi < kFunctions.size(); ++fi) {
    if (kFunctions[fi].first == call.function) continue;
    json c = json::array();
    // ids holds exactly as many entries as there are rules by now, so a draw may pick any of them,
    // the matching one included, and may repeat. 1000 rules give 20 entries per chain, and fewer
    // than 50 still give one.
    for (std::size_t n = 0; n < std::max<std::size_t>(1, rules / 50); ++n) c.push_back(ids[rng.below(rules)]);
    chains.push_back({{"name", kFunctions[fi].first + "-rules"}, {"key", fi + 1}, {"rules", c}});
  }
  src["chains"] = chains;
  src["rules"] = rule_list;

  // Whitelist: a global entry, the current script's entry and entries for other scripts.
  auto some_ids = [&](std::size_t n) {
    std::vector<std::uint32_t> v;
    // Leaves out the last identifier, the matching rule's, because a whitelisted rule could not
    // report the matching call. The lower limit of 2 rules keeps this bound above 0.
    for (std::size_t k = 0; k < n; ++k) v.push_back(ids[rng.below(ids.size() - 1)]);
    return v;
  };
  std::set<std::uint32_t> exempt;
  json whitelist = json::array();
  for (int e = 0; e < 102; ++e) {
    const std::string script = e == 0 ? "" : e == 1 ? call.script : "/var/www/html/wp-admin/page-" + std::to_string(e - 2) + ".php";
    const std::vector<std::uint32_t> v = some_ids(e == 0 ? 3 : e == 1 ? 8 : 3 + rng.below(8));
    // Entries 0 and 1, the global one and the one for the call's script, are those that apply to
    // this call. Entries 2 to 101 name page-0 to page-99 and exempt nothing here.
    if (e < 2) exempt.insert(v.begin(), v.end());
    whitelist.push_back({{"script", script}, {"rules", v}});
  }
  src["whitelist"] = whitelist;
  // Has to wait until the whitelist is drawn, which in turn needs the finished identifier list.
  for (auto &note : s.notes) note.whitelisted = exempt.count(note.id) != 0;

  // Per-script rules: tried after every non-matching chain walk; the call's flow fails both at its
  // first byte.
  src["script_rules"] = json::array(
      {json{{"script", "*"},
            {"rules", json::array({json{{"id", 60001},
                                        {"name", "eval of a request variable"},
                                        {"flow", {{"letter", "e"}}},
                                        {"param0", {{"pattern", "\\$_(?:GET|POST)"}}}}})}},
       json{{"script", "/var/www/html/wp-admin/page-0.php"},
            {"rules", json::array({json{{"id", 60002}, {"name", "command from an admin page"}, {"flow", {{"letter", "s"}}}}})}}});

  src["targets"] = kTargetEndings;
  json domains = json::array();
  for (int i = 0; i < 200; ++i) domains.push_back("bad-domain-" + std::to_string(i) + ".example");
  src["domains"] = domains;
  // The first pattern covers the path that the non-matching call writes to, while the matching
  // call's upload path fits none of the three.
  src["exclude"] = json::array({"^/var/www/html/wp-content/cache/", "^/var/lib/php/sessions/", "\\.log$"});
  json param_patterns = json::array();
  for (const auto &r : kRejectRegexes) param_patterns.push_back({{"pattern", r}});
  src["parameter_patterns"] = param_patterns;
  src["false_positives"] = json::array(
      {json{{"script", "index.php"}, {"patterns", json::array({"f\\|z\\|", "[a-z]\\|q\\|"})}},
       json{{"script", "wp-login.php"}, {"patterns", json::array({"l\\|", json{{"empty", true}}})}},
       json{{"script", "cron.php"}, {"patterns", json::array({"(?:[a-z]\\|)*?l\\|"})}},
       json{{"script", "***"}, {"patterns", json::array({"l\\|l\\|", "y\\|"})}}});

  s.source = src.dump(1);
  s.compiled = compile_or_throw(s.source, "bench-sample-" + std::to_string(rules) + ".json");
  return s;
}

// Adds up both orders in one pass. With 2 parameters, a rule whose flow expression passes and that
// has a script expression and a parameter expression costs 1 + 1 + 2 = 4 runs in either order.
// Give it a rejecting suffix as well and total gains 0, regex_first 2.
RegexRuns expected_regex_runs(const SampleSet &s, std::size_t params) {
  RegexRuns runs;
  for (const RuleNote &n : s.notes) {
    if (n.whitelisted) continue;
    // A parameter expression runs over every parameter unless the rule is limited to the first.
    const unsigned param_runs = n.param_regex ? (n.param0_only ? 1u : static_cast<unsigned>(params)) : 0u;
    // Cheap tests first: a failing letter or prefix flow test, a danger-file rule without a malware
    // directory, a mail rule for another function and a rejecting cheap test leave every expression out.
    if (!n.stops_after_flow && !n.cheap_reject && (n.flow_regex || n.flow_passes)) {
      // The flow expression costs its run even when it fails; the script and parameter expressions
      // are added just for a flow that passes.
      if (n.flow_regex) ++runs.total;
      if (n.flow_passes) runs.total += (n.script_regex ? 1u : 0u) + param_runs;
    }
    // Expressions first: the flow expression, then the script expression and the parameter
    // expression unless a parameter suffix test rejected before it.
    if (n.flow_regex) ++runs.regex_first;
    if (n.flow_passes && !n.stops_after_flow)
      runs.regex_first += (n.script_regex ? 1u : 0u) + (n.suffix_reject ? 0u : param_runs);
  }
  return runs;
}

// Compiles the expression anew on each call and frees it before returning, so nothing is kept
// between calls. A pattern that does not compile throws instead of counting as no match.
bool pcre_finds(const std::string &regex, const std::string &subject, int options) {
  const char *error = nullptr;
  int offset = 0;
  pcre *code = pcre_compile(regex.c_str(), 0, &error, &offset, nullptr);
  if (code == nullptr) throw std::logic_error("generated pattern does not compile: " + regex);
  int ovector[30];
  const int rc = pcre_exec(code, nullptr, subject.data(), static_cast<int>(subject.size()), 0, options, ovector, 30);
  pcre_free(code);
  // The 30 integers hold the whole match and nine groups; a match with more groups would return 0
  // and read as a miss. The generated patterns use non-capturing groups, so a hit gives 1.
  // Negative codes, for no match or an error, come out as false.
  return rc > 0;
}

}  // namespace vrex::bench
