#include "bench/sample_rules.h"

#include <hs/hs.h>
#include <pcre.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

namespace vrex::bench {

namespace rb = vrex::rulesdb;
namespace t = vrex::testing;

namespace {

// splitmix64: small, seedable, the same sequence on every machine.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T>
  const T &pick(const std::vector<T> &v) { return v[below(v.size())]; }
};

// The checked call: a script that includes, opens, reads, decodes and writes, then calls
// file_put_contents.
constexpr char kFlow[] = "f|w|o|b|g|i|i|j|o|i|u|i|o|g|i|";
constexpr char kScript[] = "/var/www/html/index.php";
constexpr char kMatchPrefix[] = "/var/www/html/wp-content/uploads/";
constexpr char kMatchSuffix[] = ".php";

// Parameter tests that reject both calls of the benchmark (none of the call's parameters starts
// with, contains a match of, or ends with them).
const std::vector<std::string> kRejectPrefixes = {
    "/etc/", "/proc/", "php://", "http://", "https://", "ftp://", "data:", "phar://", "/dev/", "/bin/",
    "/usr/", "/tmp/", "expect://", "zip://", "glob://", "/root/", "/home/", "\\\\", "compress.zlib://"};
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
const std::vector<std::string> kRejectEndings = {
    ".sh",   ".pl",    ".py",     ".phar",  ".htaccess", ".ini",     ".so",      "passwd",
    ".cgi",  ".pht",   ".phtml",  ".php5",  ".php7",     ".inc",     "id_rsa",   "authorized_keys",
    ".bash_history",   ".user.ini",  "shadow", ".env",   ".git/config", ".svn/entries", "wp-config.php",
    ".phps", ".shtml", ".asp",    ".aspx",  ".jsp"};

const std::vector<std::pair<std::string, char>> kFunctions = {
    {"assert", 'a'},           {"base64_decode", 'b'}, {"curl_exec", 'c'},        {"dl", 'd'},
    {"eval", 'e'},             {"file_put_contents", 'f'}, {"file_get_contents", 'g'}, {"shell_exec", 'h'},
    {"include", 'i'},          {"json_decode", 'j'},   {"mkdir", 'k'},            {"mail", 'l'},
    {"move_uploaded_file", 'm'}, {"unlink", 'n'},      {"fopen", 'o'},            {"passthru", 'p'},
    {"popen", 'q'},            {"rename", 'r'},        {"system", 's'},           {"touch", 't'},
    {"unserialize", 'u'},      {"preg_replace", 'v'},  {"fwrite", 'w'},           {"exec", 'x'},
    {"symlink", 'y'},          {"chmod", 'z'}};

const std::vector<std::string> kTargetEndings = [] {
  std::vector<std::string> v = {"/wp-config.php", "/.htaccess", "/index.php", "/wp-login.php", "/xmlrpc.php",
                                "/configuration.php", "/config.php", "/settings.php", "/.user.ini", "/php.ini",
                                "/wp-includes/version.php", "/wp-admin/admin.php", "/wp-settings.php",
                                "/local.xml", "/env.php", "/.env", "/composer.json", "/wp-load.php"};
  char buf[64];
  for (int i = 0; v.size() < 200; ++i) {
    std::snprintf(buf, sizeof buf, "/wp-content/plugins/plugin-%03d/plugin-%03d.php", i, i);
    v.emplace_back(buf);
  }
  return v;
}();

const std::vector<std::string> kSearchPaths = {
    "/var/www/html/wp-config.php",          "/var/www/html/wp-content/uploads/2024/05/photo.jpg",
    "/var/www/html/index.php",              "/var/www/html/wp-content/cache/page-8812.html",
    "/var/www/html/wp-content/plugins/plugin-117/plugin-117.php", "/tmp/sess_9f8e7d6c5b4a",
    "/var/www/html/.htaccess",              "/var/www/html/wp-content/themes/twenty/functions.php"};

std::string escape_regex(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.^$|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool pcre_finds(const std::string &regex, const std::string &subject, int options) {
  const char *error = nullptr;
  int offset = 0;
  pcre *code = pcre_compile(regex.c_str(), 0, &error, &offset, nullptr);
  if (code == nullptr) throw std::logic_error("sample pattern does not compile: " + regex);
  int ovector[30];
  const int rc = pcre_exec(code, nullptr, subject.data(), static_cast<int>(subject.size()), 0, options, ovector, 30);
  pcre_free(code);
  return rc > 0;
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// How a rule tests the flow, and the Hyperscan expression over the flow that stands for it.
struct FlowTest {
  int kind = 2;  // 0 pattern, 1 prefix, 2 letter (the flow_match values)
  char letter = 0;
  std::string text;  // prefix or pattern
  std::string hs_expression() const {
    if (kind == 2) return std::string("^") + letter + "\\|";
    if (kind == 1) return "^" + escape_regex(text);
    return "^(?:" + text + ")";
  }
  bool passes(const std::string &flow) const {
    if (kind == 2) return !flow.empty() && flow[0] == letter;
    if (kind == 1) return flow.compare(0, text.size(), text) == 0;
    return pcre_finds(text, flow, PCRE_ANCHORED);
  }
};

// A parameter test that rejects both calls, with its Hyperscan form over parameters.
struct ParamTest {
  enum Kind { prefix, regex, suffix, ending_set, position_prefix } kind = prefix;
  std::string text;
  std::vector<std::string> endings;
  std::string hs_expression() const {
    switch (kind) {
      case prefix:
      case position_prefix:
        return "^" + escape_regex(text);
      case regex:
        return text;
      case suffix:
        return escape_regex(text) + "$";
      case ending_set: {
        std::string e = "(?:";
        for (std::size_t i = 0; i < endings.size(); ++i) e += (i ? "|" : "") + escape_regex(endings[i]);
        return e + ")$";
      }
    }
    return text;
  }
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

// The rule field a parameter test is stored in: two tests of one rule use two fields.
int slot_of(const ParamTest &p) {
  switch (p.kind) {
    case ParamTest::prefix:
    case ParamTest::regex:
      return 0;  // param_test
    case ParamTest::suffix:
      return 1;  // param_suffix
    case ParamTest::ending_set:
      return 2;  // param_set
    case ParamTest::position_prefix:
      return 3;  // param0_test
  }
  return 0;
}

// Conditions of the second-generation form, one bit each; bits below 64 belong to the fixed tests.
struct Conditions {
  std::map<std::string, unsigned> flow, params, param1, script;
  std::map<std::string, bool> confirmed;  // parameter expressions confirmed by a regular expression
  unsigned next_bit = 64;
  unsigned bit(std::map<std::string, unsigned> &m, const std::string &expression) {
    auto [it, fresh] = m.emplace(expression, next_bit);
    if (fresh) ++next_bit;
    return it->second;
  }
};

}  // namespace

const std::vector<std::pair<std::string, char>> &sample_functions() { return kFunctions; }
const std::vector<std::string> &sample_target_endings() { return kTargetEndings; }
const std::vector<std::string> &sample_search_paths() { return kSearchPaths; }

SampleSet make_sample_set(std::size_t rules, std::uint64_t seed) {
  // Identifiers: 1000 + i, or 80000 + i in the flagged band; the matching rule's lies above both.
  if (rules < 2 || rules > 39000) throw std::invalid_argument("a sample set holds 2 to 39000 rules");
  Rng rng{seed};
  SampleSet s;
  s.rules = rules;
  SampleCall &call = s.call;
  call.function = "file_put_contents";
  call.letter = 'f';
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
    do c = letters[rng.below(letters.size())];
    while (c == call.letter);
    return c;
  };

  // Pools of flow prefixes and patterns shared by many rules, as compiled databases share them.
  std::vector<std::string> prefixes;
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
        std::snprintf(buf, sizeof buf, "[a-z]\\|(?:[a-z]\\|){0,%d}%c\\|", k, x);
        break;
      case 1:
        std::snprintf(buf, sizeof buf, "%c\\|(?:[a-z]\\|)*?%c\\|", x, y);
        break;
      default:
        std::snprintf(buf, sizeof buf, "(?:%c|%c)\\|(?:[a-z]\\|){0,%d}%c\\|", x, y, k, z);
        break;
    }
    patterns.emplace_back(buf);
  }
  std::vector<std::vector<std::string>> ending_sets;
  for (int i = 0; i < 40; ++i) {
    std::set<std::string> e;
    const std::size_t n = 4 + rng.below(9);
    while (e.size() < n) e.insert(rng.pick(kRejectEndings));
    ending_sets.emplace_back(e.begin(), e.end());
  }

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
    for (const auto *params : {&call.params_nomatch, &call.params_match})
      for (const auto &v : *params)
        if (p.accepts(v)) throw std::logic_error("sample parameter test accepts a benchmark parameter");
    return p;
  };

  rb::Database &db = s.db;
  db.database_signature = 0x5eed0000 + static_cast<std::int64_t>(rules);
  for (const auto &[name, letter] : kFunctions) db.hook(name, letter, name == call.function ? '2' : '0');
  db.flagged_functions = {"eval", "assert", "create_function", "preg_replace"};
  for (int i = 0; i < 200; ++i) db.domain_names.push_back("bad-domain-" + std::to_string(i) + ".example");
  for (const auto &r : kRejectRegexes) db.param_patterns.push_back({r, true, 0, 0});
  db.target_set = kTargetEndings;
  db.global_fp_set.lists = {{"index.php", {rb::compiled("f\\|z\\|"), rb::compiled("[a-z]\\|q\\|")}},
                            {"wp-login.php", {rb::compiled("l\\|"), rb::text_only("A")}},
                            {"cron.php", {rb::compiled("(?:[a-z]\\|)*?l\\|")}},
                            {"***", {rb::compiled("l\\|l\\|"), rb::compiled("y\\|")}}};

  testing::PdDatabase &pd = s.pd;
  Conditions cond;
  pd.signature = 42;
  pd.first_confirmed_id = 1000000;
  pd.initial_bits = {1, 8, 9, 12};
  pd.chains = {{call.key, 0}, {0, 1}};
  testing::PdFunction f;
  f.name = call.function;
  f.letter = static_cast<unsigned char>(call.letter);
  std::vector<testing::PdRule> pd_rules;

  const std::size_t always = std::max<std::size_t>(1, rules / 10);
  rb::Chain always_chain{0, std::string("always-checked"), 1, {}};
  rb::Chain key_chain{static_cast<std::uint32_t>(call.key), std::string("file-write"), 0, {}};

  auto param_bits = [&](const ParamTest &p, std::vector<unsigned> &bits) {
    const std::string e = p.hs_expression();
    if (p.kind == ParamTest::position_prefix) {
      bits.push_back(cond.bit(cond.param1, e));
    } else {
      bits.push_back(cond.bit(cond.params, e));
      if (p.kind == ParamTest::regex && !cond.confirmed.count(e)) cond.confirmed[e] = rng.chance(25);
    }
  };
  auto apply_param_test = [&](rb::Rule &r, const ParamTest &p) {
    switch (p.kind) {
      case ParamTest::prefix:
        r.param_test = rb::prefix_test(p.text);
        break;
      case ParamTest::regex:
        r.param_test = rb::regex_test(p.text);
        break;
      case ParamTest::suffix:
        r.param_suffix = p.text;
        break;
      case ParamTest::ending_set:
        r.uses_param_set = 1;
        r.param_set = p.endings;
        break;
      case ParamTest::position_prefix:
        r.param0_test = rb::prefix_test(p.text);
        break;
    }
  };

  for (std::size_t i = 0; i + 1 < rules; ++i) {
    rb::Rule r;
    testing::PdRule pr;
    const bool banded = rng.chance(20);
    r.rule_id = banded ? 80000 + i : 1000 + i;
    r.rule_name = "sample-rule-" + std::to_string(r.rule_id);
    r.rule_level = static_cast<std::int32_t>(rng.below(3));
    r.rule_type = rng.chance(10) ? 1 : (rng.chance(5) ? 4 : 0);

    FlowTest ft;
    const std::size_t k = rng.below(10);
    if (k < 5) {
      ft.kind = 2;
      ft.letter = rng.chance(30) ? call.letter : other_letter();
      r.flow_match = 2;
      r.flow_letter = ft.letter;
    } else if (k < 8) {
      ft.kind = 1;
      ft.text = rng.pick(prefixes);
      r.flow_match = 1;
      r.flow_prefix = ft.text;
    } else {
      ft.kind = 0;
      ft.text = rng.pick(patterns);
      r.flow_match = 0;
      r.flow_pattern = rb::compiled(ft.text);
    }
    pr.required_bits.push_back(cond.bit(cond.flow, ft.hs_expression()));
    const bool flow_passes = ft.passes(call.flow);
    RuleNote note;
    note.flow_regex = ft.kind == 0;
    note.flow_passes = flow_passes;

    if (rng.chance(2)) {
      r.file_mode = 1;  // danger-file rule: needs a malware directory, which the benchmark has not
      pr.required_bits.push_back(13);
      note.stops_after_flow = true;
    } else if (!flow_passes && rng.chance(1)) {
      r.mail_rule = 1;
      pr.required_bits.push_back(11);
      note.stops_after_flow = true;
    } else if (flow_passes || rng.chance(30)) {
      const int tests = rng.chance(30) ? 2 : 1;
      int used_slot = -1;
      for (int n = 0; n < tests; ++n) {
        ParamTest p = random_param_test();
        while (slot_of(p) == used_slot) p = random_param_test();
        used_slot = slot_of(p);
        apply_param_test(r, p);
        param_bits(p, pr.required_bits);
        if (p.kind == ParamTest::regex)
          note.param_regex = true;
        else
          note.cheap_reject = true;
        if (p.kind == ParamTest::suffix) note.suffix_first = true;
      }
    }
    if (rng.chance(10)) {
      r.script_test_kind = 1;
      r.script_suffix = ".php";
      pr.required_bits.push_back(cond.bit(cond.script, "\\.php$"));
    } else if (rng.chance(3)) {
      r.script_test_kind = 2;
      r.script_pattern = "^/var/www/";
      pr.required_bits.push_back(cond.bit(cond.script, "^/var/www/"));
      note.script_regex = true;
    }
    if (rng.chance(10)) {
      r.functions_only = 1;
      r.rule_functions = std::vector<std::string>{call.function, "fwrite", "fopen", "move_uploaded_file"};
    }
    if (rng.chance(5)) r.rule_flags = 4;
    note.param0_only = r.rule_flags > 0;
    if (rng.chance(3)) r.uppercase_mode = 2;
    if (rng.chance(5)) r.rule_fp_set.lists = {{"index.php", {rb::compiled("f\\|z\\|z\\|")}}};

    const std::size_t index = db.add_rule(std::move(r));
    (index < always ? always_chain : key_chain).rules.push_back(index);
    pr.id = static_cast<std::uint32_t>(db.all_rules[index].rule_id);
    pr.type = db.all_rules[index].rule_type;
    pr.level = db.all_rules[index].rule_level;
    pr.chain = index < always ? 1 : 0;
    pr.name = db.all_rules[index].rule_name;
    note.id = pr.id;
    pd_rules.push_back(std::move(pr));
    s.notes.push_back(note);
  }

  // The rule the matching call reports: last on the walk.
  {
    rb::Rule r;
    r.rule_id = call.match_id;
    r.rule_name = "php-written-to-uploads";
    r.rule_level = 1;
    r.flow_match = 2;
    r.flow_letter = call.letter;
    r.param_test = rb::prefix_test(kMatchPrefix);
    r.param_suffix = kMatchSuffix;
    const std::size_t index = db.add_rule(std::move(r));
    key_chain.rules.push_back(index);
    testing::PdRule pr;
    pr.id = call.match_id;
    pr.level = 1;
    pr.chain = 0;
    pr.name = "php-written-to-uploads";
    pr.required_bits = {cond.bit(cond.flow, std::string("^") + call.letter + "\\|"),
                        cond.bit(cond.params, "^" + escape_regex(kMatchPrefix)),
                        cond.bit(cond.params, escape_regex(kMatchSuffix) + "$")};
    pd_rules.push_back(std::move(pr));
  }

  db.chains.push_back(always_chain);
  db.chains.push_back(key_chain);
  // Chains of the other hooked functions: not on the walk of the checked call.
  for (std::size_t fi = 0; fi < kFunctions.size(); ++fi) {
    if (kFunctions[fi].first == call.function) continue;
    rb::Chain c{static_cast<std::uint32_t>(fi + 1), kFunctions[fi].first + "-rules", 0, {}};
    for (std::size_t n = 0; n < std::max<std::size_t>(1, rules / 50); ++n) c.rules.push_back(rng.below(rules));
    db.chains.push_back(std::move(c));
  }

  // Whitelist: a global entry, the current script's entry and entries for other scripts.
  std::vector<std::uint32_t> ids;
  for (const auto &r : db.all_rules)
    if (r.rule_id != call.match_id) ids.push_back(static_cast<std::uint32_t>(r.rule_id));
  auto some_ids = [&](std::size_t n) {
    std::vector<std::uint32_t> v;
    for (std::size_t k = 0; k < n; ++k) v.push_back(rng.pick(ids));
    return v;
  };
  s.whitelist.push_back({"", some_ids(3)});
  s.whitelist.push_back({call.script, some_ids(8)});
  for (int i = 0; i < 100; ++i)
    s.whitelist.push_back({"/var/www/html/wp-admin/page-" + std::to_string(i) + ".php", some_ids(3 + rng.below(8))});
  const std::set<std::uint32_t> exempt(s.whitelist[1].rule_ids.begin(), s.whitelist[1].rule_ids.end());
  for (auto &note : s.notes)
    note.whitelisted = exempt.count(note.id) != 0 ||
                       std::count(s.whitelist[0].rule_ids.begin(), s.whitelist[0].rule_ids.end(), note.id) != 0;

  // Second generation: Hyperscan databases of the conditions, the checked function's record with
  // the rules in walk order, and plain records for the other hooked functions.
  auto hs_db = [](const std::map<std::string, unsigned> &m, const std::map<std::string, bool> *confirmed,
                  testing::PdDatabase &out) {
    testing::PdHsDatabase d;
    for (const auto &[e, bit] : m) {
      const bool confirm = confirmed != nullptr && confirmed->count(e) && confirmed->at(e);
      unsigned id = bit;
      if (confirm) {
        id = out.first_confirmed_id + static_cast<unsigned>(out.confirms.size());
        out.confirms.push_back(testing::PdConfirm{bit, "(?s).*?(?:" + e + ")", 0, std::nullopt});
      }
      d.patterns.push_back({e, id, HS_FLAG_SINGLEMATCH});
    }
    return d;
  };
  f.flags = 0x1 | 0x4 | 0x8 | 0x100 | 0x800 | 0x2000;
  f.parameters = hs_db(cond.params, &cond.confirmed, pd);
  if (!cond.script.empty()) {
    f.flags |= 0x10;
    f.script = hs_db(cond.script, nullptr, pd);
  }
  if (!cond.param1.empty()) {
    f.flags |= 0x20;
    f.parameter1 = hs_db(cond.param1, nullptr, pd);
  }
  // Suppressions that the benchmark calls never satisfy (they need the flow to start with "z|").
  const unsigned z_bit = cond.bit(cond.flow, "^z\\|");
  f.suppressions = {{static_cast<std::int32_t>(z_bit), {z_bit}}, {1, {z_bit, 13}}};
  f.rules = std::move(pd_rules);
  f.flow = hs_db(cond.flow, nullptr, pd);
  pd.exclude = testing::PdHsDatabase{{{"^/var/www/html/wp-content/cache/", 1, HS_FLAG_SINGLEMATCH},
                                      {"^/var/lib/php/sessions/", 2, HS_FLAG_SINGLEMATCH},
                                      {"\\.log$", 3, HS_FLAG_SINGLEMATCH}}};
  pd.domain = testing::PdHsDatabase{{{"^bad-domain-[0-9]+\\.example$", 1, HS_FLAG_SINGLEMATCH}}};
  pd.bitset_words = static_cast<std::int32_t>((cond.next_bit + 63) / 64);
  pd.functions.push_back(std::move(f));
  for (const auto &[name, letter] : kFunctions) {
    if (name == call.function) continue;
    testing::PdFunction other;
    other.name = name;
    other.letter = static_cast<unsigned char>(letter);
    other.flags = 0x1;
    pd.functions.push_back(std::move(other));
  }
  return s;
}

RegexRuns expected_regex_runs(const SampleSet &s, std::size_t params) {
  RegexRuns runs;
  for (const RuleNote &n : s.notes) {
    if (n.whitelisted) continue;
    unsigned k = 0;
    if (n.flow_regex) ++k;
    if (n.flow_passes && !n.stops_after_flow) {
      if (n.script_regex) ++k;
      // A parameter-regex test runs over every parameter unless the rule is limited to the first;
      // a suffix test before it rejects first.
      if (n.param_regex && !n.suffix_first) k += n.param0_only ? 1 : static_cast<unsigned>(params);
    }
    runs.total += k;
    if (n.cheap_reject) runs.before_cheap_reject += k;
  }
  return runs;
}

}  // namespace vrex::bench
