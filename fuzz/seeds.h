// Descriptions behind the seed corpora: the first-generation model that the chain-check target
// loads, second-generation databases, whitelist entries and exclude-list expressions. The seed
// maker writes them as files; the targets that need a fixture or the set of genuine compiled images
// build the same descriptions again (the builders are deterministic).
#pragma once

#include <hs/hs_compile.h>
#include <pcre.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compiler/pd_builder.h"
#include "compiler/rules_builder.h"
#include "compiler/whitelist_writer.h"

namespace vrex::fuzz {

namespace rdb = vrex::rulesdb;

// ---- First generation ---------------------------------------------------------------------

// A model that reaches every kind of rule test: flow patterns, prefixes and letters, parameter
// matchers, suffixes and sets, script tests, file modes, the mail heuristic, target flags, false
// positive lists (per script and global), request-start rules, two chains of which one is keyed.
inline rdb::Database chain_model() {
  // Each add_rule() result is kept and listed in the chains at the end, so a new rule joins a
  // chain only when its result is added there too. Rule ids are also used by chain_whitelist() and
  // must stay in step with it.
  rdb::Database db;
  db.database_signature = 0x5EED;
  // The letter is what a call of the function adds to a flow, so the patterns below are spelled
  // with these letters: "e|k|" speaks of eval and include.
  db.hook("eval", 'e', '4');
  db.hook("include", 'k', '2');
  db.hook("fopen", 'f', '6');
  db.hook("mail", 'm');
  db.hook("system", 's', '4');
  db.flagged_functions = {"system", "passthru"};
  db.domain_names = {"evil.example", "bad.test"};
  // The last element is left at its defaults, which covers an empty pattern slot.
  db.param_patterns = {{"union.*select", true, PCRE_CASELESS, 1}, {"<script", true, 0, 0}, {}};
  db.target_set = {"wp-config.php", ".env", "passwd"};
  // "***" stands where the other entry has a script name, and the two entries differ in form as
  // well: one pattern is compiled, the other is text only.
  db.global_fp_set.lists = {{"***", {rdb::compiled("z\\|")}}, {"safe.php", {rdb::text_only("A")}}};

  rdb::Rule eval_after_include;
  eval_after_include.rule_id = 1001;
  eval_after_include.rule_name = "eval after include";
  // The backslashes make the bars literal; unescaped, they would mean alternatives, one of them
  // empty. The flow "e|k|f|" matches.
  eval_after_include.flow_pattern = rdb::compiled("e\\|k\\|");
  const auto r_eval = db.add_rule(eval_after_include);

  rdb::Rule mail_prefix;
  mail_prefix.rule_id = 2002;
  mail_prefix.rule_name = "mail with system path";
  // Rules pick their flow test in three ways here: a regex with flow_match left alone, a prefix
  // with 1, a single letter with 2. The field beside it has to suit the number.
  mail_prefix.flow_match = 1;
  mail_prefix.flow_prefix = "m|";
  mail_prefix.param_test = rdb::regex_test("^/etc/");
  mail_prefix.rule_type = 1;
  const auto r_mail = db.add_rule(mail_prefix);

  rdb::Rule open_excluded;
  open_excluded.rule_id = 80005;
  open_excluded.rule_name = "open of an excluded file";
  open_excluded.flow_match = 2;
  open_excluded.flow_letter = 'f';
  open_excluded.file_mode = 2;
  open_excluded.functions_only = 1;
  // Of the two names only fopen is hooked above.
  open_excluded.rule_functions = std::vector<std::string>{"fopen", "file_get_contents"};
  const auto r_open = db.add_rule(open_excluded);

  rdb::Rule open_danger;
  open_danger.rule_id = 80006;
  open_danger.rule_name = "open of a marked file";
  open_danger.flow_match = 2;
  open_danger.flow_letter = 'f';
  open_danger.file_mode = 1;
  // The flag and the set go together; the rule needs both to test parameters against the names.
  open_danger.uses_param_set = 1;
  open_danger.param_set = {".php", "shell"};
  const auto r_danger = db.add_rule(open_danger);

  rdb::Rule script_suffix;
  script_suffix.rule_id = 120001;
  script_suffix.rule_name = "shell script argument";
  // Unanchored, so a single lowercase step anywhere in the flow is enough, and the script and
  // parameter suffixes do the narrowing: admin.php with run.sh fits.
  script_suffix.flow_pattern = rdb::compiled("[a-z]\\|");
  script_suffix.script_test_kind = 1;
  script_suffix.script_suffix = ".php";
  script_suffix.param_suffix = ".sh";
  const auto r_suffix = db.add_rule(script_suffix);

  rdb::Rule param_set;
  param_set.rule_id = 3003;
  param_set.rule_name = "sensitive file names";
  param_set.flow_pattern = rdb::compiled("(?:[fk]\\|)+");
  param_set.uses_param_set = 1;
  param_set.param_set = {".htaccess", "passwd", "config.inc"};
  param_set.uppercase_mode = 2;
  // Besides its main pattern the rule has false positive lists of its own, in the same shape as
  // the global ones: one for "***" and one for a single script.
  param_set.rule_fp_set.lists = {{"***", {rdb::compiled("F\\|f\\|")}}, {"admin.php", {rdb::text_only("A")}}};
  const auto r_set = db.add_rule(param_set);

  rdb::Rule mail_rule;
  mail_rule.rule_id = 4004;
  mail_rule.rule_name = "mail heuristic";
  mail_rule.flow_pattern = rdb::compiled("m\\|");
  mail_rule.mail_rule = 1;
  const auto r_heur = db.add_rule(mail_rule);

  rdb::Rule target_rule;
  target_rule.rule_id = 5005;
  target_rule.rule_name = "target touched";
  target_rule.flow_pattern = rdb::compiled("f\\|");
  target_rule.param_test = rdb::prefix_test("/");
  target_rule.rule_flags = 1;
  target_rule.uppercase_mode = 1;
  const auto r_target = db.add_rule(target_rule);

  rdb::Rule target_rule4;
  target_rule4.rule_id = 5006;
  // This rule has no name, so results without a rule name are covered as well.
  target_rule4.flow_pattern = rdb::compiled("f\\|");
  target_rule4.rule_flags = 4;
  const auto r_target4 = db.add_rule(target_rule4);

  rdb::Rule admin_script;
  admin_script.rule_id = 6006;
  admin_script.rule_name = "admin script";
  admin_script.flow_pattern = rdb::compiled("s\\|");
  admin_script.script_test_kind = 2;
  // An alternation, so a path needs only one of the words; /var/www/upload/admin.php has both.
  admin_script.script_pattern = "admin|upload";
  admin_script.param0_test = rdb::regex_test("[;&|]");
  admin_script.param1_test = rdb::prefix_test("-");
  admin_script.rule_level = 2;
  const auto r_admin = db.add_rule(admin_script);

  rdb::Rule request_start;
  request_start.rule_id = 7007;
  // An empty pattern matches every flow, including the empty one.
  request_start.flow_pattern = rdb::compiled("");
  request_start.rule_flags = 8;
  const auto r_start = db.add_rule(request_start);

  rdb::Rule keyed;
  keyed.rule_id = 8008;
  keyed.rule_name = "keyed chain";
  keyed.flow_pattern = rdb::compiled("e\\|");
  keyed.param0_test = rdb::regex_test("base64_decode|gzinflate");
  const auto r_keyed = db.add_rule(keyed);

  // The first chain holds every rule but the keyed one, the second shares r_eval with it, and the
  // third has neither name nor rules, to cover the empty chain.
  db.chains = {
      {0, std::string("always"), 1,
       {r_eval, r_mail, r_open, r_danger, r_suffix, r_set, r_heur, r_target, r_target4, r_admin, r_start}},
      {7, std::string("eval chain"), 0, {r_keyed, r_eval}},
      {9, std::optional<std::string>{}, 0, {}},
  };
  return db;
}

// Whitelist of the chain-check fixture: one script exempt from a rule, one exempt from all.
inline std::vector<vrex::testing::WhitelistEntry> chain_whitelist() {
  // The ids refer to rules of chain_model(): 1001 and 3003 for one script, 5005 under the empty
  // name. An empty id list, as for all.php, is the entry that exempts from all rules.
  return {{"/var/www/wl.php", {1001, 3003}}, {"/var/www/all.php", {}}, {"", {5005}}};
}

// Per-script rules of the chain-check fixture: an index and two rules files.
inline rdb::ScriptRulesIndex chain_script_index() {
  // The stems name the rules files, so "s" goes with chain_script_rules(false) and "all" with
  // chain_script_rules(true). The last script is listed without any stem.
  return {{{"/var/www/s.php", std::string("s")}, {"*", std::string("all")}, {"/var/www/none.php", std::nullopt}},
          true};
}
inline std::vector<rdb::Rule> chain_script_rules(bool for_all) {
  // The two variants use separate ids, 9001 and 9002 against 9100 and 9101, so a verdict tells
  // which file it came from.
  rdb::Rule r;
  r.rule_id = for_all ? 9100 : 9001;
  r.rule_name = for_all ? "every script" : "script s";
  r.flow_pattern = rdb::compiled(for_all ? "x\\|x\\|" : "(?:e\\|)+");
  rdb::Rule second;
  second.rule_id = for_all ? 9101 : 9002;
  second.flow_match = 2;
  // No function in chain_model() is hooked with the letter q, so flows made of its letters do not
  // meet this rule.
  second.flow_letter = 'q';
  return {r, second};
}

// ---- Second generation --------------------------------------------------------------------

// Databases that use every kind of record: plain and confirmed hits, suppressions, chains, the
// request-start and read-mode records, exclude and domain databases, and a wider bitset.
inline std::vector<std::pair<std::string, vrex::testing::PdDatabase>> pd_databases() {
  using namespace vrex::testing;
  std::vector<std::pair<std::string, PdDatabase>> out;

  PdDatabase full;
  full.signature = 0x1234;
  // Ids in this database go up to 127, the last bit of two 64-bit words; the small database below
  // stays at 30 or less with one word.
  full.bitset_words = 2;
  // Pattern ids from 100 up line up with the confirms: 100 with slot 0 and 102 with slot 2. Slot 1
  // is empty, and no pattern here uses 101.
  full.first_confirmed_id = 100;
  full.initial_bits = {1, 8, 9, 12};
  full.confirms = {PdConfirm{70, "abc[0-9]+", 0, 1000UL}, std::nullopt, PdConfirm{5, "x", 0, {}}};
  full.chains = {{7, 0}, {0, 1}};
  full.exclude = PdHsDatabase{{{"/tmp/", 3, 0}, {"\\.\\./", 102, 0}}};
  full.domain = PdHsDatabase{{{"evil\\.example", 4, 0}}};
  PdFunction mail;
  mail.name = "mail";
  mail.letter = 'm';
  mail.flags = 0x1 | 0x4 | 0x8 | 0x80 | 0x400 | 0x800;
  mail.flow = PdHsDatabase{{{"m\\|e\\|", 20, 0}, {"e\\|", 100, 0}}};
  mail.parameters = PdHsDatabase{{{"To:", 21, HS_FLAG_CASELESS}, {"abc", 102, 0}}};
  // Ids 20 and 21 are both patterns of this function, the flow "m|e|" and the parameter text
  // "To:". The second entry covers an empty list.
  mail.suppressions = {{20, {21}}, {65, {}}};
  // The last field lists ids. Rule 1001 needs 20, a plain flow pattern, and 70, the id of the
  // first confirm. Rule 1002 has no name, and its 127 appears nowhere else in this database.
  mail.rules = {{1001, 1, 0, 0, "rule one", {20, 70}}, {1002, 4, 3, 1, std::nullopt, {127}},
                {1003, 0, 0, 1, "domain", {10}}, {120005, 0, 0, 1, "internal", {11}}};
  PdFunction fopen_fn;
  fopen_fn.name = "fopen";
  fopen_fn.letter = 'f';
  fopen_fn.flags = 0x1000 | 0x40 | 0x20 | 0x2000 | 0x4000 | 0x200 | 0x10;
  fopen_fn.parameter1 = PdHsDatabase{{{"\\.php", 24, 0}}};
  fopen_fn.parameter2 = PdHsDatabase{{{"^w", 22, 0}}};
  fopen_fn.script = PdHsDatabase{{{"upload", 25, 0}}};
  // Id 12 is among the initial bits, 14 is not, and 24 is the pattern on the first parameter.
  fopen_fn.rules = {{2001, 0, 0, 1, "open", {12}}, {80001, 0, 0, 1, "marked", {14}}, {2003, 0, 0, 0, "keyed", {24}}};
  full.functions = {mail, fopen_fn};
  // Counted from zero this is fopen_fn. The small database gives its read-mode record separately
  // instead, so both forms are built.
  full.read_mode_index = 1;
  PdFunction rinit;
  rinit.name = "request";
  rinit.flags = 0x10 | 0x200;
  rinit.script = PdHsDatabase{{{"\\.php$", 23, 0}}};
  // A rule with an empty id list.
  rinit.rules = {{3001, 0, 0, 1, "start", {}}};
  full.request_start = rinit;
  out.emplace_back("full.rules.v2", full);

  PdDatabase small;
  small.bitset_words = 1;
  small.initial_bits = {1};
  PdFunction eval_fn;
  eval_fn.name = "eval";
  eval_fn.letter = 'e';
  eval_fn.flags = 0x4;
  eval_fn.flow = PdHsDatabase{{{"e\\|k\\|", 30, 0}}};
  eval_fn.rules = {{4001, 0, 0, 0, "eval", {30}}};
  small.chains = {{0, 1}};
  small.functions = {eval_fn, PdFunction{}};
  // The fields are positional: the six empty braces skip to the rules, so a change to the order of
  // PdFunction's fields shifts everything here.
  small.read_mode = PdFunction{std::string("fopen"), 'f', 0x1000, {}, {}, {}, {}, {}, {}, {{5001, 0, 0, 0, "r", {12}}}};
  // Sets all 64 bits as the mark for a null offset.
  small.null_offset = ~std::uint64_t{0};
  out.emplace_back("small.rules.v2", small);

  PdDatabase no_images;
  no_images.database_table = false;
  no_images.functions = {PdFunction{}};
  out.emplace_back("no-images.rules.v2", no_images);
  return out;
}

// ---- Exclude list -------------------------------------------------------------------------

// Expressions of the exclude lists (compiled with pcre_compile, options 0).
inline std::vector<std::string> exclude_expressions() {
  // The order matters: exclude_seeds() names its list files by position, and its check seeds
  // select an expression by an index byte, so new ones belong at the end.
  return {"^/tmp/", "^/var/www/(?:cache|uploads)/.*\\.php$", "(?i)passwd|shadow", "\\.\\./"};
}

}  // namespace vrex::fuzz
