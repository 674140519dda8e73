// The rule matcher over real files: flow tests, whitelist, danger-file and exclude-list rules,
// script-name and parameter tests, flag checks with target detection, marking of the caller's flow
// and the false-positive patterns.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "db/model.h"
#include "engine/rule_matcher.h"
#include "compiler/exclude_list_writer.h"
#include "compiler/rules_builder.h"
#include "support/temp_dir.h"
#include "compiler/whitelist_writer.h"

namespace fs = std::filesystem;
namespace rdb = vrex::rulesdb;
using vrex::testing::DataDirOverride;
using vrex::testing::TempDir;

namespace {

// Replaces the caller's whole parameter list: the old entries are freed first, then the new ones
// are added in order, so the index in values is the parameter position the matcher sees. A failing
// ASSERT leaves this helper alone; the calling test goes on.
void set_params(const std::vector<std::string> &values) {
  vrex_free_func_params_new();
  for (const auto &v : values) ASSERT_EQ(vrex_add_func_param_new(v.c_str(), v.size()), 0);
}

// The baseline most tests start from: flow_match 2 selects the letter test on the newest call, and
// the other fields keep their defaults, so a case changes just the fields it is about. The id
// defaults to 1 for several rules at once; it matters in the whitelist test, which passes its own.
rdb::Rule letter_rule(char letter, std::uint64_t id = 1) {
  rdb::Rule r;
  r.rule_id = id;
  r.flow_match = 2;
  r.flow_letter = letter;
  return r;
}

// Writes a danger mark for the absolute path into the malware directory.
void mark_danger(const std::string &malware_dir, const std::string &path) {
  // 64 hexadecimal digits of a SHA-256 digest plus the terminating NUL.
  char hex[65] = {};
  vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(path.data()), path.size(), hex);
  // The file name is the digest of the path text, not of the file's content. The path passed in
  // therefore has to be spelled exactly as the matcher resolves it, or the mark is not found.
  std::ofstream(malware_dir + "/" + hex).put('\n');
}

// Shared state of the tests: one region that holds the built model, and the strings whose bytes
// are handed to the C interface. The strings are members so that those pointers stay valid for the
// whole test, until the next setter call replaces them.
class RuleMatcher : public ::testing::Test {
 protected:
  TempDir dir;
  // Resolved through symbolic links, because a temporary directory may itself be reached through
  // one and the tests compare and hash absolute paths. It is initialised from dir, so dir has to
  // stay declared before it.
  fs::path root = fs::canonical(dir.path());
  rdb::Region region;
  std::string script;
  std::string malware;
  std::string flow;

  // The current model, malware directory and exclude list are process-wide and would leak into the
  // next test. The whitelist is reached through the region, so it is freed while the region still
  // exists; tests that fail before load() have a null root.
  void TearDown() override {
    if (region.root() != nullptr) vrex_free_rules_whitelist(vrex::whitelist(region.root()));
    vrex::clear_current_model();
    vrex_set_malware_directory_config(nullptr);
    vrex_free_exclude_list();
  }

  // Call it when the database is complete. Assigning region drops the earlier one, so rule
  // pointers taken before a second load() must not be used after it.
  void load(const rdb::Database &db) {
    region = rdb::build_region(db);
    vrex::set_current_model(region.root());
  }
  // Follows the record chain i steps from the first rule. The table tests count on rule i being
  // the i-th rule added to the database. An index past the end gives null.
  const rule_record *rule(std::size_t i) const {
    const rule_record *r = vrex::all_rules(region.root());
    for (; i > 0 && r != nullptr; --i) r = vrex::next_rule(r);
    return r;
  }
  void set_script(const std::string &name) {
    // The copy comes first so that the pointer passed on belongs to the fixture and not to the
    // caller's temporary string.
    script = name;
    vrex_set_cur_php_fname(script.c_str(), nullptr, 1);
  }
  void configure_malware_dir() {
    malware = (root / "malware").string();
    fs::create_directories(malware);
    vrex_set_malware_directory_config(malware.c_str());
  }
  // Runs rule i over a copy of f kept in `flow`, so that a test can see the marking.
  int match(std::size_t i, const std::string &f, const char *function) {
    // The matcher can write into the flow, changing 'e' to 'E' for instance, so it gets a private
    // copy. The next call overwrites that copy: look at flow directly after the match it belongs
    // to.
    flow = f;
    return vrex_default_recognizer_rule_match(rule(i), flow.data(), flow.size(), function);
  }
};

TEST_F(RuleMatcher, FlowTests) {
  struct Case {
    const char *what;
    std::function<void(rdb::Rule &)> make;
    const char *flow;
    int expected;
  };
  // The newest call comes first in a flow: in "ev|kl|fg" the letter 'e' hits and 'k' of the older
  // call does not. For prefixes the stored length rules: "ev|x" with length 3 compares just "ev|"
  // and so matches "ev|kl", while length 0 matches nothing instead of everything.
  const Case cases[] = {
      {"letter of the newest call", [](rdb::Rule &r) { r.flow_letter = 'e'; }, "ev|kl|fg", 1},
      {"letter of an older call", [](rdb::Rule &r) { r.flow_letter = 'k'; }, "ev|kl|fg", 0},
      {"letter on an empty flow", [](rdb::Rule &r) { r.flow_letter = 'e'; }, "", 0},
      {"an empty flow has no first byte, not even NUL", [](rdb::Rule &r) { r.flow_letter = '\0'; }, "", 0},
      {"any flow_match other than 0 and 1 is the letter test",
       [](rdb::Rule &r) { r.flow_match = -7; r.flow_letter = 'e'; }, "ev|kl|fg", 1},
      {"pattern is anchored at the first byte",
       [](rdb::Rule &r) { r.flow_match = 0; r.flow_pattern = rdb::compiled("kl"); }, "ev|kl|fg", 0},
      {"pattern from the first byte",
       [](rdb::Rule &r) { r.flow_match = 0; r.flow_pattern = rdb::compiled("ev\\|kl"); }, "ev|kl|fg", 1},
      {"pattern reaching an older call",
       [](rdb::Rule &r) { r.flow_match = 0; r.flow_pattern = rdb::compiled(".*kl"); }, "ev|kl|fg", 1},
      {"pattern without study data",
       [](rdb::Rule &r) { r.flow_match = 0; r.flow_pattern = rdb::compiled("ev"); r.flow_pattern.study = false; },
       "ev|kl|fg", 1},
      {"empty rule: flow_match 0 without code",
       [](rdb::Rule &r) { r.flow_match = 0; r.flow_pattern = rdb::text_only(".*"); }, "ev|kl|fg", 0},
      {"prefix", [](rdb::Rule &r) { r.flow_match = 1; r.flow_prefix = "ev|k"; }, "ev|kl", 1},
      {"prefix longer than the flow", [](rdb::Rule &r) { r.flow_match = 1; r.flow_prefix = "ev|k"; }, "ev", 0},
      {"prefix differs", [](rdb::Rule &r) { r.flow_match = 1; r.flow_prefix = "ev|x"; }, "ev|kl", 0},
      {"prefix length counts, not the text",
       [](rdb::Rule &r) { r.flow_match = 1; r.flow_prefix = "ev|x"; r.flow_prefix_length = 3; }, "ev|kl", 1},
      {"prefix of length 0",
       [](rdb::Rule &r) { r.flow_match = 1; r.flow_prefix = "ev"; r.flow_prefix_length = 0; }, "ev|kl", 0},
      {"no prefix", [](rdb::Rule &r) { r.flow_match = 1; }, "ev|kl", 0},
  };
  rdb::Database db;
  // Rule i comes from case i, and the loop below relies on that order. The letter starts as NUL,
  // so a case that tests a letter has to set it.
  for (const auto &c : cases) {
    rdb::Rule r = letter_rule(0);
    c.make(r);
    db.add_rule(r);
  }
  load(db);
  // The parameter list outlives a test, since TearDown does not clear it, so it is emptied here
  // explicitly.
  set_params({});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(match(i, cases[i].flow, "fopen"), cases[i].expected) << cases[i].what;
  }
}

// Every ordinary step in one call context: script <root>/site/index.php,
// fopen(<root>/data/upload.php, "r", "x.inc", "y.in").
TEST_F(RuleMatcher, OrdinaryRuleSteps) {
  dir.write("site/index.php", "<?php");
  dir.write("data/upload.php", "<?php");
  const std::string upload = (root / "data/upload.php").string();
  set_script((root / "site/index.php").string());

  struct Case {
    const char *what;
    std::function<void(rdb::Rule &)> make;
    int expected;
    const char *flow_after;
  };
  // One byte longer than the script name itself. A comparison that lined up the two ends without
  // checking the lengths would start before the name.
  const std::string long_suffix = "/" + script;
  // The parameters are 0 = upload.php with its full path, 1 = "r", 2 = "x.inc", 3 = "y.in". A
  // general test may hit at any position, while the param0 and param1 tests look at one. The set
  // entry "x.inc" hits with 5 bytes and "y.in" misses with 4. Prefix "rw" with text_length 1
  // compares "r" alone and hits. The last column shows whether the newest call was marked, as in
  // "Ev|kl|fg".
  const Case cases[] = {
      {"letter only", [](rdb::Rule &) {}, 1, "ev|kl|fg"},
      {"mail rule decides alone", [](rdb::Rule &r) { r.mail_rule = 1; r.uses_param_set = 1; }, 0, "ev|kl|fg"},
      {"script suffix", [](rdb::Rule &r) { r.script_test_kind = 1; r.script_suffix = "/index.php"; }, 1, "ev|kl|fg"},
      {"other script suffix", [](rdb::Rule &r) { r.script_test_kind = 1; r.script_suffix = "/other.php"; }, 0,
       "ev|kl|fg"},
      {"suffix longer than the name",
       [&](rdb::Rule &r) { r.script_test_kind = 1; r.script_suffix = long_suffix; }, 0, "ev|kl|fg"},
      {"empty script suffix",
       [](rdb::Rule &r) { r.script_test_kind = 1; r.script_suffix = "php"; r.script_suffix_length = 0; }, 0, "ev|kl|fg"},
      {"script pattern, not anchored", [](rdb::Rule &r) { r.script_test_kind = 2; r.script_pattern = "/site/"; }, 1,
       "ev|kl|fg"},
      {"script pattern fails", [](rdb::Rule &r) { r.script_test_kind = 2; r.script_pattern = "^site"; }, 0, "ev|kl|fg"},
      {"script pattern missing", [](rdb::Rule &r) { r.script_test_kind = 2; }, 0, "ev|kl|fg"},
      {"other script test kinds pass", [](rdb::Rule &r) { r.script_test_kind = 3; }, 1, "ev|kl|fg"},
      {"parameter suffix", [](rdb::Rule &r) { r.param_suffix = ".php"; }, 1, "ev|kl|fg"},
      {"parameter suffix not found", [](rdb::Rule &r) { r.param_suffix = "x.php"; }, 0, "ev|kl|fg"},
      {"general prefix on some parameter", [](rdb::Rule &r) { r.param_test = rdb::prefix_test("r"); }, 1, "ev|kl|fg"},
      {"general prefix longer than every parameter",
       [&](rdb::Rule &r) { r.param_test = rdb::prefix_test(upload + "x"); }, 0, "ev|kl|fg"},
      {"general regular expression", [](rdb::Rule &r) { r.param_test = rdb::regex_test("upload\\.php$"); }, 1,
       "ev|kl|fg"},
      {"general regular expression fails", [](rdb::Rule &r) { r.param_test = rdb::regex_test("^w"); }, 0, "ev|kl|fg"},
      {"general matcher kind 2 without code",
       [](rdb::Rule &r) { r.param_test.match_kind = 2; r.param_test.pattern = rdb::text_only("r"); }, 0, "ev|kl|fg"},
      {"matcher kinds other than 1 and 2 pass",
       [](rdb::Rule &r) { r.param_test = rdb::prefix_test("zz"); r.param_test.match_kind = 3; }, 1, "ev|kl|fg"},
      {"parameter 0 prefix", [&](rdb::Rule &r) { r.param0_test = rdb::prefix_test(root.string() + "/data/"); }, 1,
       "ev|kl|fg"},
      {"parameter 0 is not the mode", [](rdb::Rule &r) { r.param0_test = rdb::prefix_test("r"); }, 0, "ev|kl|fg"},
      {"parameter 1 regular expression", [](rdb::Rule &r) { r.param1_test = rdb::regex_test("^r$"); }, 1, "ev|kl|fg"},
      {"parameter 1 regular expression fails", [](rdb::Rule &r) { r.param1_test = rdb::regex_test("^w"); }, 0,
       "ev|kl|fg"},
      {"negative text_length is no prefix",
       [](rdb::Rule &r) { r.param1_test = rdb::prefix_test("r"); r.param1_test.text_length = -1; }, 0, "ev|kl|fg"},
      {"prefix length from text_length",
       [](rdb::Rule &r) { r.param1_test = rdb::prefix_test("rw"); r.param1_test.text_length = 1; }, 1, "ev|kl|fg"},
      {"function listed",
       [](rdb::Rule &r) { r.functions_only = 1; r.rule_functions = std::vector<std::string>{"fwrite", "fopen"}; }, 1,
       "ev|kl|fg"},
      {"function not listed",
       [](rdb::Rule &r) { r.functions_only = 1; r.rule_functions = std::vector<std::string>{"fopen64"}; }, 0,
       "ev|kl|fg"},
      {"function filter without a map", [](rdb::Rule &r) { r.functions_only = 1; }, 0, "ev|kl|fg"},
      {"map ignored without functions_only",
       [](rdb::Rule &r) { r.rule_functions = std::vector<std::string>{"fwrite"}; }, 1, "ev|kl|fg"},
      {"parameter set hit marks the flow",
       [](rdb::Rule &r) { r.uses_param_set = 1; r.param_set = {"/upload.php"}; }, 1, "Ev|kl|fg"},
      {"parameter set miss",
       [](rdb::Rule &r) { r.uses_param_set = 1; r.param_set = {"/other.php"}; }, 0, "ev|kl|fg"},
      {"parameters of 4 bytes or less never hit",
       [](rdb::Rule &r) { r.uses_param_set = 1; r.param_set = {"y.in"}; }, 0, "ev|kl|fg"},
      {"a parameter of 5 bytes can hit",
       [](rdb::Rule &r) { r.uses_param_set = 1; r.param_set = {"x.inc"}; }, 1, "Ev|kl|fg"},
      {"upper-case mode 2 marks, then checks", [](rdb::Rule &r) { r.uppercase_mode = 2; }, 1, "Ev|kl|fg"},
      {"upper-case mode 1 marks and matches", [](rdb::Rule &r) { r.uppercase_mode = 1; }, 1, "Ev|kl|fg"},
      {"a failing parameter test keeps the flow",
       [](rdb::Rule &r) { r.uppercase_mode = 1; r.param_suffix = ".txt"; }, 0, "ev|kl|fg"},
  };
  rdb::Database db;
  for (const auto &c : cases) {
    rdb::Rule r = letter_rule('e');
    c.make(r);
    db.add_rule(r);
  }
  load(db);
  set_params({upload, "r", "x.inc", "y.in"});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(match(i, "ev|kl|fg", "fopen"), cases[i].expected) << cases[i].what;
    // Checked for misses as well: a rule that fails a step before the marking has to leave the
    // caller's flow as it was, because later rules read the same flow.
    EXPECT_EQ(flow, cases[i].flow_after) << cases[i].what;
  }
}

// An empty prefix fits whatever parameter is there, so the rules with one show purely whether a
// parameter exists: the general test needs at least one, the positional test needs position 1. An
// empty suffix counts as no test and passes even with no parameters.
TEST_F(RuleMatcher, ParameterTestsNeedParameters) {
  rdb::Database db;
  rdb::Rule suffix = letter_rule('e');
  suffix.param_suffix = "";  // no test: a suffix needs a length above 0
  db.add_rule(suffix);
  rdb::Rule general = letter_rule('e');
  general.param_test = rdb::prefix_test("");
  db.add_rule(general);
  rdb::Rule position = letter_rule('e');
  position.param1_test = rdb::prefix_test("");
  db.add_rule(position);
  rdb::Rule ends = letter_rule('e');
  ends.param_suffix = ".php";
  db.add_rule(ends);
  load(db);

  set_params({});
  EXPECT_EQ(match(0, "ev", "f"), 1);
  EXPECT_EQ(match(1, "ev", "f"), 0);
  EXPECT_EQ(match(2, "ev", "f"), 0);
  set_params({"x"});
  EXPECT_EQ(match(1, "ev", "f"), 1);
  EXPECT_EQ(match(2, "ev", "f"), 0);  // no parameter 1
  // Slots at or beyond the count still hold earlier values but are never looked at.
  set_params({"a.txt", "b.php"});
  EXPECT_EQ(match(3, "ev", "f"), 1);
  EXPECT_EQ(match(2, "ev", "f"), 1);
  set_params({"a.txt"});
  EXPECT_EQ(match(3, "ev", "f"), 0);
  EXPECT_EQ(match(2, "ev", "f"), 0);
}

// Calls the helper directly with a test and a position. The two are independent: the helper
// applies the given test to the given position and knows nothing of which field the test came
// from.
TEST_F(RuleMatcher, PrecheckParamFopReadsOnlyLivePositions) {
  rdb::Database db;
  rdb::Rule r = letter_rule('e');
  r.param0_test = rdb::regex_test("^/srv/");
  r.param1_test = rdb::prefix_test("wb");
  db.add_rule(r);
  load(db);
  const rule_record *rec = rule(0);
  set_params({"/srv/a", "wb+"});
  EXPECT_EQ(vrex_precheck_param_fop(vrex::param0_test(rec), 0), 1);
  EXPECT_EQ(vrex_precheck_param_fop(vrex::param1_test(rec), 1), 1);
  // The path pattern applied to position 1 sees "wb+" and fails, although position 0 would match
  // it.
  EXPECT_EQ(vrex_precheck_param_fop(vrex::param0_test(rec), 1), 0);
  // Position 5 does not exist, yet the result is 1: an absent test passes before the position is
  // looked at.
  EXPECT_EQ(vrex_precheck_param_fop(vrex::param_test(rec), 5), 1);  // no test at all
  // Position 1 is gone now. The earlier "wb+" would still satisfy the prefix "wb", so a result of
  // 0 shows that the count is respected.
  set_params({"/srv/a"});
  EXPECT_EQ(vrex_precheck_param_fop(vrex::param1_test(rec), 1), 0);
}

TEST_F(RuleMatcher, FlagChecksWithTargets) {
  dir.write("site/index.php", "<?php");
  dir.write("data/config.php", "<?php");
  dir.write("data/notes.txt", "x");
  // This path ends with an entry of the target set below, while notes.txt does not. The script,
  // site/index.php, is no target here, which is why bit 1 lets a target parameter through.
  const std::string target = (root / "data/config.php").string();
  const std::string other = (root / "data/notes.txt").string();
  set_script((root / "site/index.php").string());

  struct Case {
    std::int32_t flags;
    const char *function;
    std::vector<std::string> params;
    int expected;
  };
  // The first bit that applies, in the order 2, 1, 4, decides alone. With flags 3 and mode "r",
  // bit 2 finds no target and answers 1, so the read-mode exception of bit 1 is not reached. With
  // flags 5, bit 1 comes first and its exception gives 0. "rb+" and "R" are not read modes, and a
  // call without a mode or function name gets no exception.
  const Case cases[] = {
      // bit 2: a target among the parameters vetoes.
      {2, "fopen", {target, "w"}, 0},
      {2, "fopen", {other, "w"}, 1},
      {2, "fopen", {other, "r"}, 1},  // no read-mode exception for bit 2
      // bit 4: read-mode exception, then a target vetoes.
      {4, "fopen", {other, "r"}, 0},
      {4, "fopen", {other, "rb"}, 0},
      {4, "fopen", {other, "rb+"}, 1},
      {4, "fopen", {other, "R"}, 1},
      {4, "fopen", {other}, 1},
      {4, "fopen64", {other, "r"}, 0},
      {4, "xfopen", {other, "r"}, 1},
      {4, nullptr, {other, "r"}, 1},
      {4, "fopen", {target, "w"}, 0},
      {4, "file_put_contents", {target, "w"}, 0},
      // bit 1: read-mode exception; a target vetoes only when the script is a target too.
      {1, "fopen", {other, "r"}, 0},
      {1, "fopen", {target, "w"}, 1},
      {1, "fopen", {other, "w"}, 1},
      // bits are tried as 2, then 1, then 4.
      {3, "fopen", {other, "r"}, 1},
      {5, "fopen", {other, "r"}, 0},
      {6, "fopen", {other, "r"}, 1},
      // no bit of 1, 2, 4: a request-start rule never matches here.
      {8, "fopen", {other, "w"}, 0},
      {16, "fopen", {other, "w"}, 0},
      {-1, "fopen", {target, "r"}, 1},  // not above 0: no flag checks
  };
  rdb::Database db;
  // Entries are matched against the tail of a path, so they hold whatever the temporary root is
  // called.
  db.target_set = {"/data/config.php"};
  for (const auto &c : cases) {
    rdb::Rule r = letter_rule('e');
    r.rule_flags = c.flags;
    db.add_rule(r);
  }
  load(db);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The parameters are process-wide and differ between cases, so they are set before each match.
    set_params(cases[i].params);
    EXPECT_EQ(match(i, "ev", cases[i].function), cases[i].expected)
        << "flags " << cases[i].flags << " " << (cases[i].function ? cases[i].function : "(null)") << " "
        << cases[i].params.back();
  }
}

TEST_F(RuleMatcher, FlagOneVetoesWhenTheScriptIsATargetOrUnset) {
  dir.write("site/index.php", "<?php");
  dir.write("data/config.php", "<?php");
  const std::string target = (root / "data/config.php").string();
  rdb::Database db;
  db.target_set = {"/data/config.php", "/site/index.php"};
  rdb::Rule r = letter_rule('e');
  r.rule_flags = 1;
  db.add_rule(r);
  load(db);
  set_params({target, "w"});
  set_script((root / "site/index.php").string());
  EXPECT_EQ(match(0, "ev", "fopen"), 0);
  set_script((root / "data/other.php").string());
  EXPECT_EQ(match(0, "ev", "fopen"), 1);
  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  EXPECT_EQ(match(0, "ev", "fopen"), 0);
}

// Rule 0 has no flags and finds "needle" at position 1. Rule 1 has flag 4 and applies the same
// general test to position 0 alone, so it matches once "needle" has moved there. The function is
// "f" so that the read-mode exception of fopen plays no part.
TEST_F(RuleMatcher, FlaggedRulesTestOnlyParameterZero) {
  rdb::Database db;
  for (std::int32_t flags : {0, 4}) {
    rdb::Rule r = letter_rule('e');
    r.rule_flags = flags;
    r.param_test = rdb::prefix_test("needle");
    db.add_rule(r);
  }
  load(db);
  set_params({"hay", "needle"});
  EXPECT_EQ(match(0, "ev", "f"), 1);
  EXPECT_EQ(match(1, "ev", "f"), 0);
  set_params({"needle", "hay"});
  EXPECT_EQ(match(1, "ev", "f"), 1);
}

TEST_F(RuleMatcher, WhitelistedRuleIsSkippedBeforeAnythingElse) {
  rdb::Database db;
  // The third identifier has low 32 bits equal to 44, so the whitelist entry 44 covers it.
  for (std::uint64_t id : {42ull, 43ull, 0x100000000ull + 44u}) {
    rdb::Rule r = letter_rule('e', id);
    // Mode 1 serves as a probe: a rule that gets past the whitelist turns "ev" into "Ev", so an
    // untouched flow shows that it was skipped early.
    r.uppercase_mode = 1;
    db.add_rule(r);
  }
  load(db);
  // An entry with an empty script name is the global list. The file is read after load() because
  // the whitelist it fills belongs to the loaded region.
  const std::string wl = dir.write("rules_whitelist", vrex::testing::whitelist_file_v4({
                                                          {"/srv/a.php", {42}},
                                                          {"", {44}},
                                                      }));
  vrex_read_whitelist_from_file(vrex::whitelist(region.root()), wl.c_str());
  set_params({});

  set_script("/srv/a.php");
  EXPECT_EQ(match(0, "ev", "f"), 0);
  EXPECT_EQ(flow, "ev");  // nothing after the whitelist ran
  EXPECT_EQ(match(1, "ev", "f"), 1);
  EXPECT_EQ(match(2, "ev", "f"), 0);  // the low 32 bits are the identifier
  set_script("/srv/b.php");
  EXPECT_EQ(match(0, "ev", "f"), 1);
  EXPECT_EQ(match(2, "ev", "f"), 0);  // the global list holds for every script
}

TEST_F(RuleMatcher, DangerFileRules) {
  dir.write("site/index.php", "<?php");
  dir.write("up/evil.php", "<?php");
  dir.write("up/fine.php", "<?php");
  // The link has a different name from its target, which separates the danger test, done on the
  // resolved file, from the parameter set, done on the name as given.
  fs::create_symlink(root / "up/evil.php", root / "up/link.php");
  const std::string evil = (root / "up/evil.php").string();
  set_script((root / "site/index.php").string());

  rdb::Database db;
  db.global_fp_set.lists = {{"index.php", {rdb::compiled(".*")}}};  // would veto any ordinary rule
  rdb::Rule plain = letter_rule('e');
  plain.file_mode = 1;
  db.add_rule(plain);
  // The variants are copies of plain, so they inherit file_mode 1 and add one condition on top of
  // it.
  rdb::Rule with_set = plain;
  with_set.uses_param_set = 1;
  with_set.param_set = {"/evil.php"};
  db.add_rule(with_set);
  rdb::Rule with_functions = plain;
  with_functions.functions_only = 1;
  with_functions.rule_functions = std::vector<std::string>{"include"};
  db.add_rule(with_functions);
  rdb::Rule wrong_letter = plain;
  wrong_letter.flow_letter = 'k';
  db.add_rule(wrong_letter);
  load(db);

  // Relative parameters are resolved against the directory of the script: from <root>/site this
  // becomes <root>/up/evil.php, the same text that mark_danger hashes below.
  set_params({"../up/evil.php"});
  EXPECT_EQ(match(0, "ev", "include"), 0) << "no malware directory configured";
  configure_malware_dir();
  EXPECT_EQ(match(0, "ev", "include"), 0) << "nothing marked";
  mark_danger(malware, evil);

  EXPECT_EQ(match(0, "ev", "include"), 1);
  EXPECT_EQ(flow, "ev");  // decided before marking and false-positive patterns
  EXPECT_EQ(match(1, "ev", "include"), 1);
  EXPECT_EQ(flow, "ev");
  EXPECT_EQ(match(2, "ev", "include"), 1);
  EXPECT_EQ(match(2, "ev", "require"), 0);
  EXPECT_EQ(match(3, "ev", "include"), 0);

  // The first parameter is harmless and the second leads to the marked file, so the search goes on
  // past a parameter without a mark.
  set_params({"../up/fine.php", "../up/link.php"});  // a link to a marked file
  EXPECT_EQ(match(0, "ev", "include"), 1);
  EXPECT_EQ(match(1, "ev", "include"), 0);  // the link's own name is not in the set
  set_params({"../up/fine.php", "x", "../up/evil.php"});
  EXPECT_EQ(match(1, "ev", "include"), 1);  // the hit and the danger file may be any parameters

  set_params({"../up/fine.php"});
  EXPECT_EQ(match(0, "ev", "include"), 0);
  set_params({});
  EXPECT_EQ(match(0, "ev", "include"), 0);
  set_params({"../up/evil.php"});
  // The parameter still names the marked file, but without a script name the rule does not match.
  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  EXPECT_EQ(match(0, "ev", "include"), 0) << "no current script";
}

TEST_F(RuleMatcher, DangerFileOrExcludeListRules) {
  // Points the library's data directory at the temporary one, where the exclude list is installed
  // further down.
  DataDirOverride data(dir.path());
  dir.write("site/index.php", "<?php");
  dir.write("up/evil.php", "<?php");
  dir.write("up/listed.php", "<?php");
  set_script((root / "site/index.php").string());
  rdb::Database db;
  rdb::Rule r = letter_rule('e');
  // Mode 2 accepts either kind of evidence: a marked file, or a path that the exclude list covers.
  r.file_mode = 2;
  db.add_rule(r);
  rdb::Rule with_set = r;
  with_set.uses_param_set = 1;
  with_set.param_set = {"/other.php"};
  db.add_rule(with_set);
  load(db);

  set_params({"../up/listed.php"});
  EXPECT_EQ(match(0, "ev", "include"), 0);  // no danger file, no list
  // Nothing has been marked so far, so the matches that follow come from the list. Rule 1 still
  // fails, because listed.php does not end in its set entry "/other.php": the parameter set is
  // required on top of the list.
  vrex::exclude_list::install(dir.path().string() + "/", "/up/listed\\.php$");
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(match(0, "ev", "include"), 1);
  EXPECT_EQ(match(1, "ev", "include"), 0);
  vrex_set_exclude_list_opt(0);
  EXPECT_EQ(match(0, "ev", "include"), 0);

  configure_malware_dir();
  mark_danger(malware, (root / "up/evil.php").string());
  set_params({"../up/evil.php"});
  EXPECT_EQ(match(0, "ev", "include"), 1);  // a danger file, with the list switched off
}

TEST_F(RuleMatcher, FalsePositivePatternsSeeTheMarkedFlow) {
  set_script("/srv/site/index.php");
  rdb::Database db;
  // The pattern needs a capital E, so it can veto a flow that was marked and not a plain one. Rule
  // 0 turns "ev" into "Ev" and is vetoed; rule 1 leaves "ev" alone and matches.
  db.global_fp_set.lists = {{"/index.php", {rdb::compiled("Ev")}}};
  rdb::Rule marked = letter_rule('e');
  marked.uppercase_mode = 2;
  db.add_rule(marked);
  rdb::Rule unmarked = letter_rule('e');
  db.add_rule(unmarked);
  // If the global set were used as well, the mark made by mode 2 would bring the veto. A match
  // therefore shows that the rule's own set stands in its place.
  rdb::Rule own = letter_rule('e');  // its own set replaces the global one
  own.uppercase_mode = 2;
  own.rule_fp_set.lists = {{"index.php", {rdb::compiled("kl")}}};
  db.add_rule(own);
  rdb::Rule empty_own = marked;  // an own set of count 0 is no set: the global one applies
  empty_own.rule_fp_set.lists = {{"index.php", {rdb::compiled("E")}}};
  empty_own.rule_fp_set.list_count = 0;
  db.add_rule(empty_own);
  // Mode 1 reports the match directly after marking, so even a flow that now reads "Ev" is not
  // vetoed.
  rdb::Rule immediate = letter_rule('e');
  immediate.uppercase_mode = 1;
  db.add_rule(immediate);
  load(db);
  set_params({});

  EXPECT_EQ(match(0, "ev|kl|fg", "f"), 0);
  EXPECT_EQ(flow, "Ev|kl|fg");  // the mark stays although the match was vetoed
  EXPECT_EQ(match(1, "ev|kl|fg", "f"), 1);
  EXPECT_EQ(match(1, "Ev|kl|fg", "f"), 0);  // the letter test compares exactly
  EXPECT_EQ(match(2, "ev|kl|fg", "f"), 1);  // "kl" is anchored at the first byte
  EXPECT_EQ(match(2, "ev|kl", "f"), 1);
  EXPECT_EQ(match(3, "ev|kl|fg", "f"), 0);
  EXPECT_EQ(match(4, "ev|kl|fg", "f"), 1);  // no false-positive check at all
  set_script("/srv/site/other.php");
  EXPECT_EQ(match(0, "ev|kl|fg", "f"), 1);  // no list for this script; no fallback in the matcher
}

TEST_F(RuleMatcher, NoModelMeansNoFalsePositiveCheck) {
  // A model whose global set is not current: only the rule's own set can veto.
  rdb::Database db;
  rdb::Rule r = letter_rule('e');
  r.uppercase_mode = 2;
  db.add_rule(r);
  // The empty key fits whatever script is set, and "." hits a flow of one byte or more. The first
  // match is vetoed for that reason; once just the root is current, the same rule matches.
  db.global_fp_set.lists = {{"", {rdb::compiled(".")}}};
  load(db);
  set_params({});
  EXPECT_EQ(match(0, "ev", "f"), 0);
  vrex::set_current_root_only(region.root());
  EXPECT_EQ(match(0, "ev", "f"), 1);
  EXPECT_EQ(vrex_check_fp("ev", 2, 1), 0);
}

// One global set with a list for each kind of item: a plain "A" for the empty subject, compiled
// patterns, an item without text, and a key without patterns. The key "***" is the fallback list,
// used when the caller asks for it and the script has no list of its own.
class FalsePositiveCheck : public RuleMatcher {
 protected:
  void SetUp() override {
    rdb::Database db;
    db.global_fp_set.lists = {
        {"/a.php", {rdb::text_only("A"), rdb::compiled("x")}},
        {"/b.php", {rdb::compiled("Aa")}},  // a pattern whose text begins with "A"
        {"/c.php", {rdb::Pattern{std::nullopt, std::string("z"), true, 0, std::nullopt}, rdb::compiled("q")}},
        {"/nolist.php", {}},
        {"***", {rdb::compiled("f"), rdb::text_only("A"), rdb::compiled("Aa")}},
    };
    load(db);
  }
  // Sets the script that selects the list, then checks the subject with an explicit length. A
  // fallback other than 0 allows the "***" list.
  int check(const char *script_name, const std::string &subject, int fallback) {
    set_script(script_name);
    return vrex_check_fp(subject.c_str(), static_cast<int>(subject.size()), fallback);
  }
};

TEST_F(FalsePositiveCheck, ListOfTheScript) {
  struct Case {
    const char *script;
    const char *subject;
    int fallback;
    int expected;
  };
  // For b.php the pattern "Aa" is taken by its first letter as the mark for the empty subject, so
  // "" gives 1 and the text "Aa" gives 0. For none.php the fallback list matches "f|x" through "f"
  // at the first byte but not "xf", and "" stays 0 although the list holds an "A" item.
  const Case cases[] = {
      {"/srv/a.php", "", 0, 1},      // the "A" item matches exactly the empty subject
      {"/srv/a.php", "x|y", 0, 1},   // anchored pattern
      {"/srv/a.php", "yx", 0, 0},
      {"/srv/a.php", "f", 1, 0},     // a listed script never falls back
      {"/srv/b.php", "", 0, 1},      // compiled items marked "A" stand for the empty subject too
      {"/srv/b.php", "Aa", 0, 0},
      {"/srv/c.php", "z", 0, 0},     // an item without text is skipped
      {"/srv/c.php", "q", 0, 1},
      {"/srv/nolist.php", "f", 1, 1},  // a key without a list falls back
      {"/srv/nolist.php", "f", 0, 0},
      {"/srv/none.php", "f|x", 1, 1},
      {"/srv/none.php", "xf", 1, 0},
      {"/srv/none.php", "", 1, 0},   // "A" items do not count in the fallback
      {"/srv/none.php", "Aa", 1, 0},
      {"/srv/none.php", "f", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(check(c.script, c.subject, c.fallback), c.expected)
        << c.script << " \"" << c.subject << "\" fallback " << c.fallback;
  }
  // The "A" item of this script matches an empty subject, so a null subject treated as empty would
  // give 1 here.
  set_script("/srv/a.php");
  EXPECT_EQ(vrex_check_fp(nullptr, 0, 0), 0);  // a missing subject is not empty
}

TEST_F(FalsePositiveCheck, InnerCheckOverAGivenSet) {
  // The set is passed in, but the current script still selects the list inside it. With length 0
  // the text "xyz" counts as empty and hits the "A" item of a.php; a null set gives 0.
  set_script("/srv/a.php");
  EXPECT_EQ(vrex_check_fp_inner("x", 1, 0, vrex::global_fp_set(region.root())), 1);
  EXPECT_EQ(vrex_check_fp_inner("x", 1, 0, nullptr), 0);
  // The subject length is what counts, not its terminator.
  EXPECT_EQ(vrex_check_fp_inner("xyz", 0, 0, vrex::global_fp_set(region.root())), 1);
}

// The fallback is asked for and its key exists, but there is no list behind it, so the answer is 0
// and not a failure. The same call without a current model also gives 0.
TEST_F(RuleMatcher, FallbackKeyWithoutList) {
  rdb::Database db;
  db.global_fp_set.lists = {{"***", {}}};
  load(db);
  set_script("/srv/a.php");
  EXPECT_EQ(vrex_check_fp("f", 1, 1), 0);
  vrex::clear_current_model();
  EXPECT_EQ(vrex_check_fp("f", 1, 1), 0);
}

}  // namespace
