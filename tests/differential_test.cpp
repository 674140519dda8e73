// One rule source, two database generations: the compiler's first-generation chains, checked with
// vrex_check_chain, and its second-generation file, checked with vrex_pd_database_check, give the
// same verdict for every call of a generated set, and for the documented calls of the sample rules.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "compiler/compile_rules.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace c = vrex::compiler;
using json = nlohmann::ordered_json;
using vrex::testing::DataDirOverride;
using vrex::testing::read_file;
using vrex::testing::TempDir;

// One checked call in a form that favours neither generation; Generations::run() turns it into the
// arguments each check takes. The case tables leave out trailing fields, so the defaults stand for
// no parameters, no script and zeros.
struct Call {
  std::string function, flow;
  std::vector<std::string> params;
  int script = -1;  // index into the scripts, -1 none
  // Plain ints handed to both checks, but at different argument positions: the chain check takes
  // report before the function name, the record check after the flow.
  int min_level = 0, key = 0, report = 0;
};

// The part of a check_result that is compared. The rule name is held as its own string, so a
// verdict can still be compared and printed after run() has released the database it came from.
struct Verdict {
  int result = 0, recognizer = 0, chain_id = 0, match_flag = 0;
  std::string rule_name;
  // Defaulted, so a field added above joins the comparison by itself; describe() below has to be
  // extended by hand.
  bool operator==(const Verdict &) const = default;
};

// Builds the text for failure messages. A script index of 0 or more must lie inside scripts. An
// eval call with flow e|b|, no parameters and no script gives: eval "e|b|" [] script=(none)
// level=0 key=0 report=0
std::string describe(const Call &call, const std::vector<std::string> &scripts) {
  std::string s = call.function + " \"" + call.flow + "\" [";
  for (const auto &p : call.params) s += "\"" + p + "\",";
  s += "] script=" + (call.script >= 0 ? scripts[static_cast<std::size_t>(call.script)] : std::string("(none)"));
  return s + " level=" + std::to_string(call.min_level) + " key=" + std::to_string(call.key) +
         " report=" + std::to_string(call.report);
}

std::string describe(const Verdict &v) {
  return "result " + std::to_string(v.result) + " recognizer " + std::to_string(v.recognizer) + " chain " +
         std::to_string(v.chain_id) + " flag " + std::to_string(v.match_flag) + " \"" + v.rule_name + "\"";
}

// Records by function name, filled by collect(). It is global because the foreach callback has no
// argument for caller data. run() clears it before each use and reads it only between loading and
// releasing the database the records belong to.
std::map<std::string, const pd_function *> g_records;

// Passed to vrex_pd_database_func_foreach. emplace keeps the first record seen for a name and
// ignores later ones; entries without a name or a record are skipped.
void collect(const char *name, const char *, int, int, const pd_function *record) {
  if (name != nullptr && record != nullptr) g_records.emplace(name, record);
}

// A data directory with the compiled source, a malware directory and the site files the calls name.
class Generations {
 public:
  // Appending an empty component gives data_dir_ a trailing separator, which the plain string
  // concatenations below rely on to form a path inside the directory.
  Generations(const std::string &source, const std::vector<std::string> &scripts) : data_dir_(data_.path() / "") {
    const c::CompileResult r = c::compile_source(source, "generated.json");
    // ASSERT macros return from the enclosing function and can't be used in a constructor, so
    // compile errors are added as failures here and ok() tells the test whether to go on.
    for (const auto &d : r.errors) ADD_FAILURE() << d.text();
    // Installs only when the compile succeeded; an empty return from install_compiled counts as
    // success.
    ok_ = r.ok && c::install_compiled(r.out, data_dir_.string(), {}).empty();
    scripts_ = scripts;
    v2_path_ = data_dir_.string() + ".rules.v2";
    // A name this fixture does not create. Passing it as a database path keeps the
    // second-generation file out of a run.
    missing_path_ = data_dir_.string() + "no-such.rules.v2";
    // Kept in a member so the string lives as long as the setting made from it, which the
    // destructor resets.
    malware_ = (data_.path() / "malware").string();
    fs::create_directories(malware_);
    vrex_set_malware_directory_config(malware_.c_str());
  }
  // The body runs before the members are destroyed, so the exclude list and the directory setting
  // are dropped while malware_ and the temporary directory still exist.
  ~Generations() {
    vrex_free_exclude_list();
    vrex_set_malware_directory_config(nullptr);
  }

  bool ok() const { return ok_; }
  const fs::path &dir() const { return data_.path(); }

  // Marks a file as dangerous: an entry named by the SHA-256 of its canonical path.
  void mark(const std::string &file) const {
    // Canonical form removes dot segments and resolves links in the part of the path that exists,
    // so different spellings of one file lead to the same entry name.
    const std::string path = fs::weakly_canonical(file).string();
    // A SHA-256 digest is 32 bytes, so 64 hex digits plus a terminating zero.
    char hex[65] = {};
    vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(path.data()), path.size(), hex);
    data_.write("malware/" + std::string(hex, 64), "");
  }

  // Loads one generation, runs every call through its check, releases.
  std::vector<Verdict> run(bool second, const std::vector<Call> &calls) {
    DataDirOverride override_dir(data_dir_);
    // The first slot gets the missing path in both runs. Only the second slot changes: the
    // installed file for the second generation, the missing path for the first.
    vrex_pd_set_v2_database_paths(missing_path_.c_str(), second ? v2_path_.c_str() : missing_path_.c_str());
    // A run leaves the script name of its last call set, so the next run starts by dropping it.
    vrex_free_cur_php_fname();
    std::vector<Verdict> out;
    // Non-zero means the load failed. The empty result then fails the size assertion in the
    // calling test, so no verdicts are compared.
    if (vrex_make_global_copy(nullptr) != 0) {
      ADD_FAILURE() << "the database does not load";
      return out;
    }
    // Guards the comparison itself: if the second run quietly used the first-generation data, both
    // runs would agree without testing anything.
    EXPECT_EQ(vrex_get_database_version(), second ? 1 : 0);
    vrex_load_exclude_list(nullptr);  // kept loaded across the two runs: after a release it loads only once changed
    g_records.clear();
    if (second) {
      EXPECT_EQ(vrex_pd_database_func_foreach(collect), 1);
    }
    for (const auto &call : calls) {
      // Parameters and script name are not arguments of either check but state set beforehand. The
      // parameters are cleared for each call, or those of the previous call would add up with the
      // new ones.
      vrex_free_func_params_new();
      for (const auto &p : call.params) vrex_add_func_param_new(p.c_str(), p.size());
      vrex_set_cur_php_fname(call.script >= 0 ? scripts_[static_cast<std::size_t>(call.script)].c_str() : "[none]",
                             nullptr, 1);
      // The checks take a writable pointer while the call is const. Working on a copy means both
      // generations start from the same flow text whatever a check does to its buffer.
      std::string flow = call.flow;
      check_result res{};
      if (second) {
        auto it = g_records.find(call.function);
        if (it == g_records.end()) {
          ADD_FAILURE() << "no second-generation record for " << call.function;
          // Leaves only the loop, so the release steps below still run. The shorter result then
          // fails the size assertion in the test.
          break;
        }
        vrex_pd_database_check(&res, it->second, flow.data(), flow.size(), call.report, call.min_level, call.key);
      } else {
        // This check finds the function by its name, where the other one needs the record looked
        // up above.
        vrex_check_chain(nullptr, &res, call.report, call.function.c_str(), flow.data(), flow.size(), call.min_level,
                         call.key);
      }
      // Copies the rule name before the release below. A null name becomes an empty string, so
      // null and empty compare as equal.
      out.push_back({res.result, res.recognizer, res.chain_id, res.match_flag, res.rule_name ? res.rule_name : ""});
    }
    vrex_free_queue();
    vrex_free_global_copy();
    // Points both slots at the missing path again, so a later load does not pick up this fixture's
    // file.
    vrex_pd_set_v2_database_paths(missing_path_.c_str(), missing_path_.c_str());
    return out;
  }

 private:
  // Must stay declared before data_dir_: members are initialized in declaration order, and the
  // constructor builds data_dir_ from data_.path().
  TempDir data_;
  fs::path data_dir_;
  bool ok_ = false;
  std::vector<std::string> scripts_;
  std::string v2_path_, missing_path_, malware_;
};

// ---- The sample rules -----------------------------------------------------------------------------

TEST(Differential, SampleRulesGiveTheirDocumentedVerdictsInBothGenerations) {
  const std::string source = read_file(std::string(VREX_SOURCE_DIR) + "/examples/rules/sample.json");
  ASSERT_FALSE(source.empty());
  // Holds the site files, apart from the data directory inside Generations.
  TempDir files;
  const std::string marked = files.write("site/uploads/shell.php", "<?php");
  // The last entry lies in the temporary site, so the relative parameter uploads/shell.php, seen
  // from its folder, is the marked file.
  const std::vector<std::string> scripts = {"/var/www/site/index.php", "/var/www/site/vendor/legacy/loader.php",
                                            "/var/www/site/upload.php", files.file("site/index.php")};
  Generations g(source, scripts);
  ASSERT_TRUE(g.ok());
  g.mark(marked);
  // Pairs a call with the id of the rule expected to match, which the verdict carries in chain_id;
  // 0 means no match.
  struct Case {
    Call call;
    int chain_id;
  } cases[] = {
      {{"eval", "e|b|", {}, 0}, 1001},
      {{"eval", "e|g|o|z|", {}, 0}, 1001},
      {{"eval", "e|o|", {}, 0}, 0},
      {{"eval", "e|b|", {}, 1}, 0},  // exempt for the legacy loader
      {{"fsockopen", "k|", {"smtp.example.com", "587"}, 0}, 2001},
      {{"fsockopen", "k|", {"smtp.example.com", "443"}, 0}, 0},
      {{"stream_socket_client", "t|", {"smtp.example.com:465"}, 0}, 2001},
      {{"mail", "m|", {"a@example.com"}, 0}, 0},
      {{"file_get_contents", "g|", {marked}, 3}, 3001},
      {{"file_get_contents", "g|", {"uploads/shell.php"}, 3}, 3001},  // relative to the script's folder
      {{"file_get_contents", "g|", {files.file("site/index.php")}, 3}, 0},
      {{"file_put_contents", "p|", {"/var/www/site/cache/page.php", "<?php"}, 0}, 3002},
      {{"file_put_contents", "p|", {"/var/www/site/cache/page.html", "<p>"}, 0}, 0},
      {{"system", "s|", {"ls"}, 2}, 5001},
      {{"system", "s|", {"ls"}, 0}, 0},
  };
  std::vector<Call> calls;
  for (const auto &tc : cases) calls.push_back(tc.call);
  // Declarators are evaluated left to right, so the first-generation run has loaded, checked and
  // released before the second one loads.
  const auto first = g.run(false, calls), second = g.run(true, calls);
  ASSERT_EQ(first.size(), calls.size());
  ASSERT_EQ(second.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Only the first generation is held against the documented id. The next check compares the
    // whole verdict with it, which covers the id for the second generation too.
    EXPECT_EQ(first[i].chain_id, cases[i].chain_id) << "first generation: " << describe(calls[i], scripts);
    EXPECT_EQ(second[i], first[i]) << describe(calls[i], scripts) << "\n  v1: " << describe(first[i])
                                   << "\n  v2: " << describe(second[i]);
  }
}

// ---- Generated rules and calls --------------------------------------------------------------------

class Random {
 public:
  // A 64-bit xorshift generator, so one seed yields the same rules and calls each time. The
  // multiplier spreads small seeds over the state, and the addend keeps seed 0 from giving a zero
  // state, which the shifts could not leave.
  explicit Random(std::uint64_t seed) : s_(seed * 2862933555777941757ull + 3037000493ull) {}
  // Gives a value from 0 to n - 1; n must not be 0, as it is the divisor. Each call advances the
  // state, so adding or removing a draw changes everything generated after it.
  std::size_t below(std::size_t n) {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<std::size_t>(s_ % n);
  }
  // True for the lowest values out of 100: chance(8) holds for 0 to 7, so about 8 times in 100.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <typename T, std::size_t N>
  const T &pick(const T (&a)[N]) {
    return a[below(N)];
  }
  // The vector must not be empty. The reference points into it.
  template <typename T>
  const T &pick(const std::vector<T> &v) {
    return v[below(v.size())];
  }

 private:
  std::uint64_t s_;
};

struct Fn {
  const char *name;
  char letter;
};
const Fn kFunctions[] = {{"eval", 'e'},      {"base64_decode", 'b'},        {"fopen", 'o'},
                         {"file_get_contents", 'g'}, {"file_put_contents", 'p'}, {"include", 'i'},
                         {"mail", 'm'},      {"fsockopen", 'k'},            {"stream_socket_client", 't'},
                         {"socket_connect", 'n'},    {"system", 's'}};
// The letters of kFunctions in the same order. Random flows draw from this string, so a function
// added there needs its letter here to appear in them.
const char kFlowLetters[] = "ebogpimktns";

// What a generated rule is about, to show that the calls reach every kind.
enum Kind { kFlowOnly, kParam, kParam0, kParam1, kParamSuffix, kScript, kMail, kDanger, kDangerOrExcluded,
            // kKinds is the number of kinds and sizes the hit counters, so it has to stay last.
            kScriptRule, kInternal, kKinds };
// Indexed by Kind, so the order must follow the enum.
const char *const kKindNames[] = {"flow only", "param", "param0", "param1", "param_suffix", "script", "mail",
                                  "danger", "danger-or-excluded", "per-script rule", "internal identifier"};

// The rule source as JSON text, plus the kind of each rule so that a verdict's chain_id can be
// traced back to it.
struct Generated {
  std::string source;
  std::map<int, Kind> kinds;  // rule id -> kind
};

// The size minus 1 leaves out the terminating zero of the string.
std::string letter(Random &rnd) { return std::string(1, kFlowLetters[rnd.below(sizeof kFlowLetters - 1)]); }

// Returns one of seven flow conditions. All three letters are drawn first, used or not, so each
// call takes four draws. With a = e and b = b, case 3 allows at most two entries in between:
// e|o|g|b| fits, e|o|g|i|b| does not.
json flow_test(Random &rnd) {
  const std::string a = letter(rnd), b = letter(rnd), c2 = letter(rnd);
  switch (rnd.below(7)) {
    case 0: return {{"letter", a}};
    case 1: return {{"prefix", a + "|" + b + "|"}};
    case 2: return {{"prefix", a + "|"}};
    case 3: return {{"pattern", a + "\\|(?:[^|]\\|){0,2}" + b + "\\|"}};
    case 4: return {{"pattern", "[" + a + b + "]\\|"}};
    case 5: return {{"pattern", "(?:" + a + "|" + b + ")\\|" + c2 + "\\|"}};
    default: return {{"pattern", a + "\\|(?:[^|]\\|)*" + b + "\\|"}};
  }
}

// About 70 in 100 are patterns, the rest prefixes. The values suit the parameter list of the
// generated test: ^r$ accepts r but not rb, while the prefix r accepts both, and ^\d+$ accepts 25,
// 587, 2525 and 12.
json param_test(Random &rnd) {
  static const char *const patterns[] = {"base64", "^/", "\\.php$", "(?i)post", "^r$", "smtp", "^\\d+$", "evil\\.example"};
  static const char *const prefixes[] = {"/tmp/", "r", "http://", "smtp."};
  if (rnd.chance(70)) return {{"pattern", rnd.pick(patterns)}};
  return {{"prefix", rnd.pick(prefixes)}};
}

// Builds a source with five chains, 90 chain rules and four script rules. It reads scripts[1] to
// scripts[3], so the caller must pass at least four, in the order the whitelist and script rules
// below expect.
Generated generate(unsigned seed, const std::vector<std::string> &scripts) {
  Random rnd(seed);
  Generated g;
  json src;
  json fns = json::array();
  for (const auto &f : kFunctions) fns.push_back({{"name", f.name}, {"letter", std::string(1, f.letter)}});
  src["functions"] = fns;
  json chains = json::array();
  for (int k = 1; k <= 5; ++k)
    chains.push_back({{"name", "chain " + std::to_string(k)}, {"key", k}, {"always", k == 1 || k == 4}, {"rules", json::array()}});
  json rules = json::array();
  std::vector<int> ids;
  for (int i = 0; i < 90; ++i) {
    json r;
    // The index i keeps ids unique, as the ranges do not overlap: 1000 to 1089, 80000 to 80089 and
    // 120000 to 120089, with 5000 to 5003 for the script rules below. The second draw overrides
    // the first.
    int id = 1000 + i;
    if (rnd.chance(10)) id = 80000 + i;
    Kind kind = kFlowOnly;
    if (rnd.chance(8)) {
      id = 120000 + i;
      kind = kInternal;
    }
    r["id"] = id;
    r["name"] = "rule " + std::to_string(id);
    r["flow"] = flow_test(rnd);
    if (rnd.chance(30)) r["level"] = rnd.below(4);
    static const int types[] = {0, 0, 1, 4};
    if (rnd.chance(40)) r["type"] = rnd.pick(types);
    // One value in ten gives a mail rule, one each of the two file tests, and the other seven a
    // mix of parameter and script tests.
    const std::size_t shape = rnd.below(10);
    Kind shaped = kFlowOnly;
    if (shape == 0) {
      r["mail"] = true;
      shaped = kMail;
    } else if (shape == 1 || shape == 2) {
      r["file"] = shape == 1 ? "danger" : "danger-or-excluded";
      shaped = shape == 1 ? kDanger : kDangerOrExcluded;
    } else if (shape >= 3) {
      static const char *const suffixes[] = {".php", ".log", "b"};
      static const char *const script_patterns[] = {"(?i)upload", "index\\.php$", "/admin/"};
      static const char *const script_suffixes[] = {".php", "tools.php"};
      // These draws are independent, so a rule can carry several tests or none. The kind is the
      // last one set: a rule with both param and script counts as a script rule, and one with none
      // stays flow only.
      if (rnd.chance(35)) { r["param"] = param_test(rnd); shaped = kParam; }
      if (rnd.chance(25)) { r["param0"] = param_test(rnd); shaped = kParam0; }
      if (rnd.chance(25)) { r["param1"] = param_test(rnd); shaped = kParam1; }
      if (rnd.chance(12)) { r["param_suffix"] = rnd.pick(suffixes); shaped = kParamSuffix; }
      if (rnd.chance(20)) {
        r["script"] = rnd.chance(60) ? json{{"pattern", rnd.pick(script_patterns)}} : json{{"suffix", rnd.pick(script_suffixes)}};
        shaped = kScript;
      }
    }
    if (shape != 0 && rnd.chance(40)) {
      json list = json::array();
      const std::size_t n = 1 + rnd.below(3);
      for (std::size_t k = 0; k < n; ++k) {
        const std::string name = rnd.pick(kFunctions).name;
        // Repeated picks are dropped, so the list holds one to three different names.
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
      }
      r["functions"] = list;
    }
    // An internal id outranks the shape, so such a rule counts as internal whatever it tests.
    if (kind != kInternal) kind = shaped;
    g.kinds[id] = kind;
    rules.push_back(r);
    ids.push_back(id);
    // Each rule joins at least one chain. The extra draw below picks from the same five, so it can
    // also land on this chain again.
    chains[rnd.below(5)]["rules"].push_back(id);
    if (rnd.chance(10)) chains[rnd.below(5)]["rules"].push_back(id);  // linked from a second chain
  }
  src["chains"] = chains;
  src["rules"] = rules;
  // In nlohmann json a braced list becomes an object only if each element is a pair starting with
  // a string. The two plain strings here therefore stay an array, while the entries below become
  // objects.
  src["exclude"] = {"/cache/[^/]+\\.php$", "\\.log$"};
  // Exemptions name rules by position in ids, because the numbers themselves depend on the draws.
  src["whitelist"] = {{{"script", scripts[2]}, {"rules", "all"}},
                      {{"script", scripts[3]}, {"rules", {ids[1], ids[5], ids[8], ids[13], ids[21], ids[34]}}},
                      {{"script", ""}, {"rules", {ids[2]}}}};
  // Rules 5000 and 5001 go to the list for any script, 5002 and 5003 to the one for scripts[1].
  // The odd ones add a parameter test, so each list has one rule with it and one without.
  json star = json::array(), own = json::array();
  for (int i = 0; i < 4; ++i) {
    const int id = 5000 + i;
    json r = {{"id", id}, {"name", "script rule " + std::to_string(id)}, {"flow", flow_test(rnd)}};
    if (i % 2 == 1) r["param"] = param_test(rnd);
    (i < 2 ? star : own).push_back(r);
    g.kinds[id] = kScriptRule;
  }
  src["script_rules"] = {{{"script", "*"}, {"rules", star}}, {{"script", scripts[1]}, {"rules", own}}};
  g.source = src.dump();
  return g;
}

TEST(Differential, GeneratedCallsGetTheSameVerdictFromBothGenerations) {
  TempDir files;
  const std::string site = files.file("site");
  // The order matters to generate(): index 1 gets its own script rules, index 2 is exempt from all
  // rules and index 3 from six of them. The last one is a relative name.
  const std::vector<std::string> scripts = {site + "/index.php", site + "/uploads/up.php", site + "/admin/tools.php",
                                            site + "/wl.php", "index.php"};
  for (const char *f : {"uploads/evil.php", "uploads/photo.jpg", "index.php", "cache/page.php", "logs/app.log"})
    files.write(std::string("site/") + f, "x");
  const Generated gen = generate(20240601, scripts);
  Generations g(gen.source, scripts);
  ASSERT_TRUE(g.ok());
  g.mark(site + "/uploads/evil.php");

  // Covers the marked file by absolute and relative path, an unmarked file, and two files that fit
  // the exclude patterns: cache/page.php and logs/app.log.
  const std::vector<std::string> params = {
      site + "/uploads/evil.php", "uploads/evil.php", site + "/index.php", site + "/cache/page.php", site + "/logs/app.log",
      "/tmp/x.php", "r", "rb", "w", "25", "587", "2525", "smtp.example.com:587", "tcp://smtp.example.com:25",
      "base64_decode($_POST['x'])", "http://evil.example/x", "", "12", "smtp.example.com", "POST"};
  // A generator of its own, so changing how rules are drawn does not alter the calls.
  Random rnd(7);
  std::vector<Call> calls;
  for (int i = 0; i < 3000; ++i) {
    Call call;
    call.function = rnd.pick(kFunctions).name;
    // One to five entries, drawn without regard to the called function, so the flow need not begin
    // with that function's letter.
    const std::size_t entries = 1 + rnd.below(5);
    for (std::size_t k = 0; k < entries; ++k) call.flow += letter(rnd) + "|";
    const std::size_t n = rnd.below(5);
    for (std::size_t k = 0; k < n; ++k) call.params.push_back(rnd.pick(params));
    call.script = rnd.chance(8) ? -1 : static_cast<int>(rnd.below(scripts.size()));
    static const int levels[] = {0, 0, 0, 1, 2, 3};
    // 1 to 5 are the keys of the generated chains; 6 and -1 belong to none of them. The repeated
    // zeros make 0 the commonest choice.
    static const int keys[] = {0, 0, 0, 1, 2, 3, 4, 5, 6, -1};
    call.min_level = rnd.pick(levels);
    call.key = rnd.pick(keys);
    call.report = rnd.chance(20) ? 1 : 0;
    calls.push_back(call);
  }
  const auto first = g.run(false, calls), second = g.run(true, calls);
  ASSERT_EQ(first.size(), calls.size());
  ASSERT_EQ(second.size(), calls.size());
  int differences = 0, matched = 0;
  int hits[kKinds] = {};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The counter goes up only on a mismatch, since && stops otherwise. The first ten are printed
    // in full; the total is checked after the loop.
    if (!(first[i] == second[i]) && ++differences <= 10) {
      ADD_FAILURE() << describe(calls[i], scripts) << "\n  v1: " << describe(first[i]) << "\n  v2: " << describe(second[i]);
    }
    if (first[i].recognizer == VREX_RECOGNIZER_COMMON || first[i].recognizer == VREX_RECOGNIZER_INTERNAL) {
      ++matched;
      // Counts the match for the kind of its rule. Only the first generation is read, as a
      // differing second verdict has already been counted above.
      if (auto it = gen.kinds.find(first[i].chain_id); it != gen.kinds.end()) ++hits[it->second];
    }
  }
  EXPECT_EQ(differences, 0);
  // The comparison means something only if the calls reach every kind of rule.
  EXPECT_GT(matched, 300);
  // A kind that no call reaches fails the test, even when the two generations agree on everything.
  for (int k = 0; k < kKinds; ++k) EXPECT_GT(hits[k], 0) << "no call matched a rule of kind " << kKindNames[k];
}

// The rule sets the benchmarks measure: the same verdicts in both generations too.
TEST(Differential, SampleShapedRuleSetsGiveTheSameVerdictFromBothGenerations) {
  TempDir files;
  const std::string site = files.file("site");
  files.write("site/uploads/x.php", "x");
  // The second script is also the marked file and one of the parameters. The last two are only
  // names and are not created here.
  const std::vector<std::string> scripts = {site + "/index.php", site + "/uploads/x.php",
                                            "/var/www/site/admin/tools.php", "/var/www/site/tmp/a.php"};
  Generations g(c::sample_shaped_source(400, 3), scripts);
  ASSERT_TRUE(g.ok());
  g.mark(site + "/uploads/x.php");
  static const char *const names[] = {"eval", "base64_decode", "file_put_contents", "fopen", "include", "system",
                                      "mail", "fsockopen", "file_get_contents", "unlink", "move_uploaded_file",
                                      "curl_exec"};
  // Parallel to names: position f gives both the function and its letter, so the two lists must
  // keep the same length and order.
  static const char letters[] = "ebpoismkguvc";
  const std::vector<std::string> params = {site + "/uploads/x.php", "/tmp/a", "a.php", "<?php system($x);",
                                           "base64_decode (x)", "http://h/x", "../../etc/passwd", "$_POST[cmd]",
                                           "shell_exec", "r", ""};
  Random rnd(11);
  std::vector<Call> calls;
  for (int i = 0; i < 1500; ++i) {
    Call call;
    const std::size_t f = rnd.below(sizeof letters - 1);
    call.function = names[f];
    // Unlike the generated test, the flow starts with the called function's own letter. With f =
    // 2, file_put_contents begins with p|, and zero to six random entries follow.
    call.flow = std::string(1, letters[f]) + "|";  // the newest entry is the call itself
    const std::size_t entries = rnd.below(7);
    for (std::size_t k = 0; k < entries; ++k) call.flow += std::string(1, letters[rnd.below(sizeof letters - 1)]) + "|";
    const std::size_t n = rnd.below(4);
    for (std::size_t k = 0; k < n; ++k) call.params.push_back(rnd.pick(params));
    call.script = static_cast<int>(rnd.below(scripts.size()));
    call.min_level = static_cast<int>(rnd.below(3));
    call.key = static_cast<int>(rnd.below(10));
    calls.push_back(call);
  }
  const auto first = g.run(false, calls), second = g.run(true, calls);
  ASSERT_EQ(first.size(), calls.size());
  ASSERT_EQ(second.size(), calls.size());
  int differences = 0, matched = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!(first[i] == second[i]) && ++differences <= 10) {
      ADD_FAILURE() << describe(calls[i], scripts) << "\n  v1: " << describe(first[i]) << "\n  v2: " << describe(second[i]);
    }
    // Adds up the result values themselves, without looking at the recognizer as the generated
    // test does.
    matched += first[i].result;
  }
  EXPECT_EQ(differences, 0);
  // Keeps the test from passing on calls that match nothing: the sum over 1500 calls has to exceed
  // 150.
  EXPECT_GT(matched, 150);
}

}  // namespace
