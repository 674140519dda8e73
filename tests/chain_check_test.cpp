// Chain check over databases laid out by the test builder and made current in place: chain
// selection by key and check_always, levels, request-start rules, first-match order, timing of
// every evaluated rule, the fall-back to per-script rules; recording and finishing of check
// results; the dictionary printers and the small functions over the function map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/chain_check.h"
#include "engine/script_rules.h"
#include "compiler/rules_builder.h"
#include "support/temp_dir.h"

namespace {

namespace rb = vrex::rulesdb;
using vrex::testing::DataDirOverride;
using vrex::testing::TempDir;

// A rule whose flow test is the newest call's letter, and that nothing else can veto.
rb::Rule letter_rule(std::uint64_t id, char letter) {
  // Fields not set here keep the builder's defaults. A test that needs a level, type, flags or
  // file mode sets it on the returned copy before add_rule, since the chains hold what add_rule
  // returns.
  rb::Rule r;
  r.rule_id = id;
  r.rule_name = "rule-" + std::to_string(id);
  r.flow_match = 2;
  r.flow_letter = letter;
  return r;
}

// Ids come out in the order in which rules were first evaluated, and the tests compare that order
// too. A rule evaluated twice has one record, so it appears once. Records pile up over several
// checks, so a test with more than one check resets the saver before it compares.
std::vector<std::uint32_t> evaluated_ids() {
  std::vector<std::uint32_t> ids;
  int cursor = 0;
  while (const counter_record *c = vrex_counter_saver_iterate(&cursor)) ids.push_back(c->id);
  return ids;
}

// Holds the database region for the length of a test. The engine works on a current model set
// apart from the fixture, so region_ has to outlive the time its root is current.
class ChainCheck : public ::testing::Test {
 protected:
  // The reset drops records left by an earlier test, which evaluated_ids() would otherwise return
  // along with the new ones.
  void SetUp() override {
    vrex_counter_saver_set_active(1, 1);
    vrex_counter_saver_reset();
  }
  // Undoes the engine state a test may have set, so the next one starts with no script rules, no
  // current script, no model and logger mode off. The model is cleared here while region_ still
  // exists, because members are destroyed after TearDown.
  void TearDown() override {
    vrex::release_script_rules();
    vrex_set_cur_php_fname(nullptr, nullptr, 0);
    vrex::clear_current_model();
    vrex_reset_logger_rce();
  }
  // May be called many times in one test. Each call replaces region_, so rule names taken from an
  // earlier result must not be used afterwards, and no check may run between the assignment and
  // set_current_model. A failed ASSERT leaves this helper but not the calling test.
  void load(const rb::Database &db) {
    region_ = rb::build_region(db);
    ASSERT_NE(region_.root(), nullptr);
    vrex::set_current_model(region_.root());
  }
  // Runs one check on a private copy of flow; the copy is kept for inspection.
  check_result check(const std::string &flow, int key = 0, int min_level = 0, int report = 0,
                     const char *function = "mail") {
    // The check writes into the flow it is given, so it gets this buffer and never the caller's
    // const string.
    flow_ = flow;
    check_result r;
    // An int left untouched would read 0x5A5A5A5A and a pointer would be non-null, so neither can
    // pass for the 0 or null that expect_no_match wants.
    std::memset(&r, 0x5A, sizeof r);  // every field must be written
    // The helper takes key before min_level while the engine call takes them the other way round.
    // Both are ints, so a swap would compile unnoticed.
    vrex_check_chain(nullptr, &r, report, function, flow_.data(), flow_.size(), min_level, key);
    return r;
  }

  rb::Region region_;
  std::string flow_;
};

// A miss must be written out as zeros and nulls. Together with the fill in check() this fails if
// the engine merely leaves the result alone.
void expect_no_match(const check_result &r) {
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.recognizer, 0);
  EXPECT_EQ(r.chain_id, 0);
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(r.rule_name, nullptr);
  EXPECT_EQ(r.message, nullptr);
  EXPECT_EQ(r.match_flag, 0);
}

TEST_F(ChainCheck, ChainsAreSelectedByKeyOrCheckAlwaysAndTheFirstMatchWins) {
  rb::Database db;
  const auto r100 = db.add_rule(letter_rule(100, 'x'));
  const auto r101 = db.add_rule(letter_rule(101, 'e'));
  const auto r102 = db.add_rule(letter_rule(102, 'e'));
  const auto r103 = db.add_rule(letter_rule(103, 'e'));
  const auto r104 = db.add_rule(letter_rule(104, 'e'));
  const auto r105 = db.add_rule(letter_rule(105, 'e'));
  // Fields are the key, the name, check_always and the rules in link order. Rule 102 sits in a
  // chain that no case below selects, so its id turning up in a list would show a wrong selection.
  db.chains = {
      {7, "seven", 0, {r101}},
      {0xFFFFFFFFu, "all-ones", 0, {r102}},
      {9, "nine", 1, {r100, r104, r103}},  // link order differs from the list of every rule
      {10, "ten", 1, {r105}},
  };
  load(db);

  struct Case {
    int key;
    std::string flow;
    std::uint32_t chain_id;
    std::vector<std::uint32_t> evaluated;
  };
  // For key 0 and "e|k|", "seven" is skipped, rule 100 wants x and misses, 104 matches, and 103
  // and 105 are not reached. Key 9 fits "nine" twice, by key and by check_always, yet the chain is
  // walked once. In the last row the newest letter is k, so nothing matches and the walk covers
  // "seven", "nine" and "ten" to the end.
  const Case cases[] = {
      {0, "e|k|", 104, {100, 104}},
      {7, "e|k|", 101, {101}},
      {-1, "e|k|", 104, {100, 104}},  // a negative key equals no chain_key
      {9, "e|k|", 104, {100, 104}},
      {10, "e|k|", 104, {100, 104}},  // chains in list order: "nine" before "ten"
      {42, "e|k|", 104, {100, 104}},
      {7, "k|e|", 0, {101, 100, 104, 103, 105}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.key) + " flow " + c.flow);
    vrex_counter_saver_reset();
    const check_result r = check(c.flow, c.key);
    // Despite its name, chain_id carries the id of the matching rule: key 7 gives 101, not 7.
    EXPECT_EQ(r.chain_id, static_cast<std::int32_t>(c.chain_id));
    EXPECT_EQ(r.result, c.chain_id != 0 ? 1 : 0);
    EXPECT_EQ(evaluated_ids(), c.evaluated);
    if (c.chain_id != 0) {
      ASSERT_NE(r.rule_name, nullptr);
      EXPECT_STREQ(r.rule_name, ("rule-" + std::to_string(c.chain_id)).c_str());
      EXPECT_STREQ(r.message, "Common recognizer");
      EXPECT_EQ(r.recognizer, VREX_RECOGNIZER_COMMON);
    } else {
      expect_no_match(r);
    }
  }
}

TEST_F(ChainCheck, LevelsAndRequestStartRulesDecideWhichRulesAreEvaluated) {
  struct Case {
    std::int32_t rule_level;
    std::int32_t rule_flags;
    int min_level;
    bool evaluated;
  };
  // A rule is evaluated when its level is at least the minimum: 3 against 3 passes, 3 against 4
  // does not, and negative levels compare as signed numbers. Flag bit 8 keeps a rule out even when
  // its level fits, alone or with other bits, as in 8 | 4 = 12.
  const Case cases[] = {
      {3, 0, 4, false}, {3, 0, 3, true}, {-5, 0, -5, true}, {-5, 0, 0, false},
      {0, 8, 0, false}, {0, 8 | 4, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.rule_level) + " flags " + std::to_string(c.rule_flags) + " min " +
                 std::to_string(c.min_level));
    rb::Database db;
    rb::Rule rule = letter_rule(55, 'e');
    rule.rule_level = c.rule_level;
    rule.rule_flags = c.rule_flags;
    db.chains = {{1, "one", 1, {db.add_rule(rule)}}};
    load(db);
    vrex_counter_saver_reset();
    // The flow would match the rule's letter, so a result of 0 can come only from the rule being
    // skipped.
    const check_result r = check("e|", 0, c.min_level);
    EXPECT_EQ(r.chain_id, c.evaluated ? 55 : 0);
    // A skipped rule leaves no counter record, which tells it apart from a rule that was evaluated
    // and missed.
    EXPECT_EQ(evaluated_ids(), c.evaluated ? std::vector<std::uint32_t>{55} : std::vector<std::uint32_t>{});
  }
}

TEST_F(ChainCheck, RuleIsEvaluatedOncePerWalkedChainAndMarksTheCallersFlow) {
  rb::Database db;
  rb::Rule marking = letter_rule(60, 'k');
  marking.uppercase_mode = 2;  // marks the flow, then the false-positive check: no set, so a match
  const auto rx = db.add_rule(letter_rule(61, 'z'));
  const auto rm = db.add_rule(marking);
  // Both chains have check_always set, so key 0 walks "a" and then "b". Rule 61 misses in "a",
  // misses again in "b", and then 60 matches.
  db.chains = {{1, "a", 1, {rx}}, {2, "b", 1, {rx, rm}}};
  load(db);
  const check_result r = check("k|e|");
  EXPECT_EQ(r.chain_id, 60);
  // The mark is the upper-case letter of the matched call: "k|e|" becomes "K|e|", while the older
  // call stays as it was.
  EXPECT_EQ(flow_, "K|e|");
  // Rule 61 is evaluated in both chains, under one counter.
  EXPECT_EQ(evaluated_ids(), (std::vector<std::uint32_t>{61, 60}));
}

TEST_F(ChainCheck, IdentifierBandsAndTheLoggerModeChooseTheRecognizer) {
  struct Case {
    std::uint64_t rule_id;
    std::int32_t rule_type;
    bool logger;
    std::int32_t recognizer;
    std::int32_t chain_id;
    std::int32_t match_flag;
  };
  // match_flag is 1 for type 1 or for an id from 80000 to 119999. The recognizer is 5 in logger
  // mode or when the id, cut to signed 32 bits, is above 119999, and 4 otherwise. So 0x100000000 +
  // 80000 reports chain_id 80000 but gets flag 0, since the whole id lies outside the band.
  const Case cases[] = {
      {5, 0, false, 4, 5, 0},
      {5, 1, false, 4, 5, 1},
      {5, 0, true, 5, 5, 0},
      {79999, 0, false, 4, 79999, 0},
      {80000, 0, false, 4, 80000, 1},
      {119999, 0, false, 4, 119999, 1},
      {120000, 0, false, 5, 120000, 0},
      {0x100000000ull + 80000, 0, false, 4, 80000, 0},  // the band is tested on all 64 bits
      {0xFFFFFFFFull, 0, false, 4, -1, 0},              // reported as signed: not above 119999
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.rule_id) + " type " + std::to_string(c.rule_type) +
                 (c.logger ? " logger" : ""));
    rb::Database db;
    rb::Rule rule = letter_rule(c.rule_id, 'e');
    rule.rule_type = c.rule_type;
    db.chains = {{1, "one", 1, {db.add_rule(rule)}}};
    load(db);
    // Both branches are needed, because the mode set by one case stays on for the next.
    if (c.logger) vrex_set_logger_rce(); else vrex_reset_logger_rce();
    const check_result r = check("e|");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.recognizer, c.recognizer);
    EXPECT_EQ(r.chain_id, c.chain_id);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(r.match_flag, c.match_flag);
    EXPECT_STREQ(r.message, c.recognizer == 5 ? "Internal recognizer" : "Common recognizer");
    // The name points into the loaded database.
    EXPECT_EQ(r.rule_name, vrex::rule_name(vrex::link_rule(vrex::chain_rules(vrex::chains(region_.root())))));
  }
}

TEST_F(ChainCheck, RecordingSetsTheMatchFlag) {
  struct Case {
    std::int64_t id;
    std::int32_t type;
    bool danger_or_exclude;
    std::int32_t match_flag;
  };
  // danger_or_exclude gives 2 and outranks both the band and type 1, as 80000 and 119999 show.
  // Type 4 cancels it and the other tests decide again: 80000 falls back to 1 and 5 to 0. A
  // negative id is outside the band.
  const Case cases[] = {
      {5, 0, false, 0},      {5, 1, false, 1},     {80000, 0, false, 1}, {80000, 0, true, 2},
      {80000, 4, true, 1},   {5, 4, true, 0},      {5, 0, true, 2},      {119999, 1, true, 2},
      {120000, 0, false, 0}, {79999, 2, false, 0}, {-80000, 0, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.id) + " type " + std::to_string(c.type) +
                 (c.danger_or_exclude ? " danger-or-exclude" : ""));
    check_result r{};
    vrex::record_match(&r, c.id, c.type, c.danger_or_exclude, "n");
    EXPECT_EQ(r.match_flag, c.match_flag);
    EXPECT_EQ(r.chain_id, static_cast<std::int32_t>(c.id));
    EXPECT_EQ(r.result, 1);
    // This holds for 120000 as well. Recording writes 4 whatever the id is, and the change to 5 is
    // made by finish_check_result, as the "high id, report" case of the next test shows.
    EXPECT_EQ(r.recognizer, 4);
    EXPECT_STREQ(r.rule_name, "n");
    EXPECT_STREQ(r.message, "Common recognizer");
  }
  // A first-generation rule tells its indicator by file_mode 2.
  for (std::int32_t mode : {0, 1, 2, 3}) {
    // No chain is needed here, because the rule is taken straight from the list of every rule.
    rb::Rule rule = letter_rule(7, 'e');
    rule.file_mode = mode;
    rb::Database db;
    db.add_rule(rule);
    load(db);
    check_result r{};
    vrex::record_rule_match(&r, vrex::all_rules(region_.root()));
    EXPECT_EQ(r.match_flag, mode == 2 ? 2 : 0) << "file_mode " << mode;
    EXPECT_STREQ(r.rule_name, "rule-7");
  }
}

TEST_F(ChainCheck, FinishingWithReportAndLoggerMode) {
  struct Case {
    const char *name;
    bool matched;
    std::int32_t id;
    int report;
    bool logger;
    check_result expected;
  };
  // A report turns a miss into a log result with recognizer 2, and the value 7 works like 1.
  // Logger mode alone leaves a miss empty. A match keeps its id and name in either case, and
  // logger mode or an id above 119999 changes recognizer 4 to 5 and the message with it.
  const Case cases[] = {
      {"no match, no report", false, 0, 0, false, {0, 0, 0, 0, nullptr, nullptr, 0}},
      {"no match, report", false, 0, 1, false, {1, 2, 0, 0, nullptr, "Log recognizer", 0}},
      {"no match, logger, report", false, 0, 7, true, {1, 2, 0, 0, nullptr, "Log recognizer", 0}},
      {"no match, logger", false, 0, 0, true, {0, 0, 0, 0, nullptr, nullptr, 0}},
      {"match, report", true, 9, 1, false, {1, 4, 9, 0, "n", "Common recognizer", 0}},
      {"match, logger", true, 9, 0, true, {1, 5, 9, 0, "n", "Internal recognizer", 0}},
      {"high id, report", true, 120000, 1, false, {1, 5, 120000, 0, "n", "Internal recognizer", 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.logger) vrex_set_logger_rce(); else vrex_reset_logger_rce();
    check_result r{};
    if (c.matched) vrex::record_match(&r, c.id, 0, false, "n");
    if (c.report != 0) r.reserved = 3;  // a report clears it
    vrex::finish_check_result(&r, c.report);
    EXPECT_EQ(r.result, c.expected.result);
    EXPECT_EQ(r.recognizer, c.expected.recognizer);
    EXPECT_EQ(r.chain_id, c.expected.chain_id);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_STREQ(r.rule_name ? r.rule_name : "(none)", c.expected.rule_name ? c.expected.rule_name : "(none)");
    EXPECT_STREQ(r.message ? r.message : "(none)", c.expected.message ? c.expected.message : "(none)");
  }
}

TEST_F(ChainCheck, WithoutADatabaseOnlyTheReportIsGiven) {
  // Nothing has been loaded, so the result has to be cleared even though there is no chain to
  // walk.
  expect_no_match(check("e|"));
  const check_result r = check("e|", 0, 0, 1);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.recognizer, VREX_RECOGNIZER_LOG);
  EXPECT_STREQ(r.message, "Log recognizer");
  EXPECT_EQ(r.chain_id, 0);
  EXPECT_EQ(r.rule_name, nullptr);
}

TEST_F(ChainCheck, ScriptRulesAreTheFallBack) {
  TempDir tmp;
  // Must be in place before vrex_load_script_rules, which takes no path and has to find the files
  // written below.
  DataDirOverride data(tmp.path());
  const std::string dir = rb::script_rules_dir(tmp.path().string());
  rb::ScriptRulesIndex index;
  // The first string is the script path, or "*" for every script, and the second names the rules
  // file written below.
  index.entries = {{"/www/s.php", "s"}, {"*", "all"}};
  rb::write_script_rules_index(index, dir);
  rb::write_script_rules({letter_rule(300, 'e')}, dir, "s");
  rb::write_script_rules({letter_rule(301, 'z'), letter_rule(302, 'e')}, dir, "all");
  vrex_load_script_rules();

  rb::Database db;
  const auto chained = db.add_rule(letter_rule(200, 'k'));
  db.chains = {{5, "by-key", 0, {chained}}};  // no chain is checked for every function
  load(db);

  // Static storage lets the names outlive the test body. TearDown clears the current script after
  // the body's locals are gone.
  static const char kOwnScript[] = "/www/s.php";
  static const char kOtherScript[] = "/www/t.php";
  vrex_set_cur_php_fname(kOwnScript, nullptr, 0);
  // Key 0 does not select "by-key", so no chain is walked and the script's own rule 300 matches.
  // The "*" rules 301 and 302 leave no record.
  check_result r = check("e|");
  EXPECT_EQ(r.chain_id, 300);
  EXPECT_STREQ(r.rule_name, "rule-300");
  EXPECT_EQ(evaluated_ids(), std::vector<std::uint32_t>{300});

  // A chain rule wins over the script rules.
  r = check("k|", 5);
  EXPECT_EQ(r.chain_id, 200);

  vrex_set_cur_php_fname(kOtherScript, nullptr, 0);
  // Drops the records of 300 and 200 from the checks above, so the list below shows this check
  // alone.
  vrex_counter_saver_reset();
  // This script has no entry of its own, so the "*" rules apply: 301 wants z and misses, then 302
  // matches. The null function name must not stop the fall-back.
  r = check("e|", 0, 0, 0, nullptr);
  EXPECT_EQ(r.chain_id, 302);
  EXPECT_EQ(r.recognizer, VREX_RECOGNIZER_COMMON);
  EXPECT_EQ(evaluated_ids(), (std::vector<std::uint32_t>{301, 302}));

  // No current script: no per-script rules at all, not even those for every script.
  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  expect_no_match(check("e|"));
}

std::string captured_stdout(void (*print)()) {
  ::testing::internal::CaptureStdout();
  print();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// A multiset ignores the order of lines but still counts them, so a pair printed twice fails.
// Where order matters, the tests compare positions or the whole text.
std::multiset<std::string> lines_of(const std::string &text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST_F(ChainCheck, DictionaryPrinters) {
  for (auto *print : {vrex_print_func_dict_letter, vrex_print_func_dict, vrex_print_groups_dict})
    EXPECT_EQ(captured_stdout(print), "") << "prints without a database";

  rb::Database db;
  // The two maps overlap on purpose: eval is in both, m names a different function in each, s is
  // only in the first and q only in the second.
  db.function_letters = {{"eval", 'e'}, {"exec", 'e'}, {"system", 's'}, {"mail", 'm'}};
  db.letter_functions = {{'e', "eval"}, {'m', "mb_send_mail"}, {'q', "queue_fn"}};
  db.chains = {{9, "nine", 1, {}}, {4, "four", 0, {}}, {0xFFFFFFFFu, "all-ones", 1, {}}, {3, std::nullopt, 1, {}}};
  load(db);

  // The output joins both maps without repeating a pair: e with eval stands in both but is printed
  // once, while m gets two lines because the functions differ.
  EXPECT_EQ(lines_of(captured_stdout(vrex_print_func_dict_letter)),
            (std::multiset<std::string>{"e\teval", "e\texec", "s\tsystem", "m\tmail", "m\tmb_send_mail",
                                        "q\tqueue_fn"}));
  // The function-letter lines come first.
  const std::string letter_out = captured_stdout(vrex_print_func_dict_letter);
  EXPECT_GT(letter_out.find("q\tqueue_fn"), letter_out.find("s\tsystem"));
  EXPECT_GT(letter_out.find("m\tmb_send_mail"), letter_out.find("m\tmail"));

  // One line for each letter of the function map. The name comes from the letter map where it has
  // one, so m gives mb_send_mail rather than mail, and s falls back to system. The letter q has no
  // function-map entry and is left out.
  EXPECT_EQ(lines_of(captured_stdout(vrex_print_func_dict)),
            (std::multiset<std::string>{"e\teval", "s\tsystem", "m\tmb_send_mail"}));
  // Chains with check_always are printed in list order, so "four" is missing. The key is printed
  // as a signed number, 0xFFFFFFFF becoming -1, and a chain without a name shows "(null)".
  EXPECT_EQ(captured_stdout(vrex_print_groups_dict), "9\tnine\n-1\tall-ones\n3\t(null)\n");

  // The second-generation database's empty root: nothing to print.
  static unsigned char empty_root[vrex::kRulesRootSize];
  vrex::set_current_root_only(reinterpret_cast<rules_root *>(empty_root));
  for (auto *print : {vrex_print_func_dict_letter, vrex_print_func_dict, vrex_print_groups_dict})
    EXPECT_EQ(captured_stdout(print), "");
}

TEST_F(ChainCheck, EvalInFunctionList) {
  // The answer is 0 only when a first-generation database is loaded and does not hook eval. With
  // no database, or with just a second-generation root, it is 1.
  EXPECT_EQ(vrex_is_eval_in_func_list(), 1) << "no database";
  rb::Database db;
  db.hook("exec", 'x');
  db.letter_functions.push_back({'e', "eval"});  // a letter entry alone does not hook eval
  load(db);
  EXPECT_EQ(vrex_is_eval_in_func_list(), 0);
  // This changes db alone, so the database has to be built and loaded again before the engine sees
  // the hook.
  db.hook("eval", 'e');
  load(db);
  EXPECT_EQ(vrex_is_eval_in_func_list(), 1);
  static unsigned char empty_root[vrex::kRulesRootSize];
  vrex::set_current_root_only(reinterpret_cast<rules_root *>(empty_root));
  EXPECT_EQ(vrex_is_eval_in_func_list(), 1) << "second-generation root";
}

TEST(CheckResultHelpers, ResultActionAndAnyop) {
  // Recognizer 5 turns the action into 0, while the others, including 0 for no match, hand back
  // the 17 passed in.
  for (std::int32_t recognizer : {0, 2, 4, 5}) {
    check_result r{};
    r.recognizer = recognizer;
    EXPECT_EQ(vrex_result_action(&r, 17), recognizer == 5 ? 0 : 17) << "recognizer " << recognizer;
  }
  struct Case {
    int a, b;
    std::uint32_t expected;
  };
  // The low byte of b goes to bits 24 to 31, the low byte of a to bits 16 to 23, and the low half
  // is 1. For 0x1FF and 2 that is 0xFF and 0x02, giving 0x02FF0001. Higher bits are dropped, so
  // 0x100 counts as 0 and 0x101 as 1.
  const Case cases[] = {
      {0x1FF, 2, 0x02FF0001u}, {0, 0, 1u}, {-1, -1, 0xFFFF0001u}, {0x12, 0x80, 0x80120001u}, {0x100, 0x101, 0x01000001u},
  };
  for (const auto &c : cases) EXPECT_EQ(vrex_make_anyop_old(c.a, c.b), c.expected) << c.a << ", " << c.b;
}

}  // namespace
