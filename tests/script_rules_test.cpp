// Per-script rules: index forms, rules-file forms, the per-key cache with its negative marker, the
// two source shortcuts, and the script recognizer over files written by the test builder.
#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/script_rules.h"
#include "compiler/rules_builder.h"
#include "support/temp_dir.h"

namespace {

namespace rb = vrex::rulesdb;
using vrex::script_rules_entry;
using vrex::testing::DataDirOverride;
using vrex::testing::TempDir;

using IndexEntries = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Distinct source identities, as a host's script-name pointers.
const char kSource1[] = "1";
const char kSource2[] = "2";
const char kSource3[] = "3";
const char kSource4[] = "4";

rb::Rule rule_with_id(std::uint64_t id) {
  rb::Rule r;
  r.rule_id = id;
  r.rule_name = "rule " + std::to_string(id);
  return r;
}

std::vector<rb::Rule> rules_with_ids(std::initializer_list<std::uint64_t> ids) {
  std::vector<rb::Rule> out;
  for (auto id : ids) out.push_back(rule_with_id(id));
  return out;
}

// Identifiers of an entry's rule list, in next_rule order.
std::vector<std::uint64_t> ids_of(const script_rules_entry *e) {
  std::vector<std::uint64_t> out;
  for (const rule_record *r = e->entry_rules; r != nullptr && out.size() < 16; r = vrex::next_rule(r))
    out.push_back(vrex::rule_id(r));
  return out;
}

class ScriptRules : public ::testing::Test {
 protected:
  void TearDown() override {
    vrex::release_script_rules();
  }
  void write_index(const IndexEntries &entries, unsigned forms = rb::kBothForms, bool rooted = true) {
    rb::ScriptRulesIndex index;
    index.entries = entries;
    index.root_in_slot0 = rooted;
    rb::write_script_rules_index(index, dir_, forms);
  }
  void write_rules(const std::string &stem, const std::vector<rb::Rule> &rules, unsigned forms = rb::kBothForms) {
    rb::write_script_rules(rules, dir_, stem, forms);
  }
  // Rules files of stem whose region has no pointer number 0 (a rootless index region, renamed).
  void write_rootless_rules(const std::string &stem, unsigned forms) {
    TempDir other;
    rb::ScriptRulesIndex rootless;
    rootless.root_in_slot0 = false;
    rb::write_script_rules_index(rootless, other.path().string(), forms);
    if (forms & rb::kDumpFile) std::filesystem::copy_file(other.file("autorules.slist"), file(stem + ".srule"));
    if (forms & rb::kMappedDump)
      std::filesystem::copy_file(other.file("autorules.slistdump"), file(stem + ".sruledump"));
  }
  std::string file(const std::string &name) const { return dir_ + name; }

  TempDir tmp_;
  DataDirOverride data_{tmp_.path()};
  std::string dir_ = rb::script_rules_dir(tmp_.path().string());
};

TEST_F(ScriptRules, IndexIsTakenFromTheFirstUsableForm) {
  struct Case {
    const char *name;
    unsigned rooted_forms;    // forms written with the index map in pointer number 0
    unsigned rootless_forms;  // forms written without it
    bool garbage_mapped;      // the mapped form replaced by bytes that are no mapped dump
    bool usable;
  };
  const Case cases[] = {
      {"both forms", rb::kBothForms, 0, false, true},
      {"mapped form only", rb::kMappedDump, 0, false, true},
      {"file form only", rb::kDumpFile, 0, false, true},
      {"rootless mapped form, file form used", rb::kDumpFile, rb::kMappedDump, false, true},
      {"unreadable mapped form, file form used", rb::kDumpFile, 0, true, true},
      {"rootless file form, mapped form used", rb::kMappedDump, rb::kDumpFile, false, true},
      {"both forms rootless", 0, rb::kBothForms, false, false},
      {"no index files", 0, 0, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file("autorules.slist"));
    std::filesystem::remove(file("autorules.slistdump"));
    write_rules("all", rules_with_ids({5}));
    if (c.rootless_forms != 0) write_index({{"*", "all"}}, c.rootless_forms, false);
    if (c.rooted_forms != 0) write_index({{"*", "all"}}, c.rooted_forms, true);
    if (c.garbage_mapped) tmp_.write("scriptward.compiled.rules/autorules.slistdump", std::string(64, '\x1c'));

    vrex_load_script_rules();
    EXPECT_EQ(vrex::script_rules_index() != nullptr, c.usable);
    const script_rules_entry *e = vrex_get_script_rules("*", kSource1);
    ASSERT_EQ(e != nullptr, c.usable);
    if (e != nullptr) {
      EXPECT_EQ(ids_of(e), std::vector<std::uint64_t>{5});
    }

    vrex::release_script_rules();
    EXPECT_EQ(vrex::script_rules_index(), nullptr);
    EXPECT_EQ(vrex_get_script_rules("*", kSource2), nullptr) << "released index still answers";
  }
}

TEST_F(ScriptRules, RulesFileMappedFormFirstThenFileForm) {
  struct Case {
    const char *name;
    unsigned rooted_forms;
    unsigned rootless_forms;
    bool found;
    bool mapped;
  };
  const Case cases[] = {
      {"both forms", rb::kBothForms, 0, true, true},
      {"mapped form only", rb::kMappedDump, 0, true, true},
      {"file form only", rb::kDumpFile, 0, true, false},
      {"rootless mapped form", rb::kDumpFile, rb::kMappedDump, true, false},
      {"both rootless", 0, rb::kBothForms, false, false},
      {"no rules files", 0, 0, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    dir_ = rb::script_rules_dir(tmp_.path().string());
    write_index({{"/www/a.php", "a"}});
    if (c.rootless_forms != 0) write_rootless_rules("a", c.rootless_forms);
    if (c.rooted_forms != 0) write_rules("a", rules_with_ids({42, 43}), c.rooted_forms);

    vrex_load_script_rules();
    const script_rules_entry *e = vrex_get_script_rules("/www/a.php", kSource1);
    ASSERT_EQ(e != nullptr, c.found);
    if (e != nullptr) {
      EXPECT_EQ(ids_of(e), (std::vector<std::uint64_t>{42, 43}));
      EXPECT_EQ(e->entry_release == mmapdumpfile_free, c.mapped);
      ASSERT_NE(e->entry_region, nullptr);
      EXPECT_EQ(static_cast<void *>(const_cast<rule_record *>(e->entry_rules)),
                brp_get_pointer_with_number(e->entry_region, 0));
    }
    vrex::release_script_rules();
  }
}

TEST_F(ScriptRules, AFailedReadIsNotCachedWhileARulesFileReadIsUntilTheQueueIsFreed) {
  write_index({{"/www/a.php", "a"}, {"/www/n.php", std::nullopt}});
  vrex_load_script_rules();

  EXPECT_EQ(vrex_get_script_rules("/www/a.php", kSource1), nullptr);
  // The file appears: the same source is answered by the shortcut, a new one reads the file (a
  // failed read is never cached as "no rules").
  write_rules("a", rules_with_ids({9}));
  EXPECT_EQ(vrex_get_script_rules("/www/a.php", kSource1), nullptr);
  const script_rules_entry *e = vrex_get_script_rules("/www/a.php", kSource2);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ids_of(e), std::vector<std::uint64_t>{9});

  // What was read stays cached: the files going away changes nothing until the queue is freed.
  std::filesystem::remove(file("a.sruledump"));
  std::filesystem::remove(file("a.srule"));
  EXPECT_EQ(vrex_get_script_rules("/www/a.php", kSource3), e);
  vrex_free_queue();
  EXPECT_EQ(vrex_get_script_rules("/www/a.php", kSource4), nullptr);

  // Keys absent from the index and keys whose stem is NULL have no rules.
  EXPECT_EQ(vrex_get_script_rules("/www/n.php", kSource3), nullptr);
  EXPECT_EQ(vrex_get_script_rules("/www/other.php", kSource4), nullptr);
  EXPECT_EQ(vrex_get_script_rules("*", kSource1), nullptr);
  // No source, no lookup.
  EXPECT_EQ(vrex_get_script_rules("/www/a.php", nullptr), nullptr);
}

TEST_F(ScriptRules, ShortcutsAnswerByIdentityOfTheSource) {
  write_index({{"/www/a.php", "a"}, {"/www/b.php", "b"}, {"*", "all"}});
  write_rules("a", rules_with_ids({1}));
  write_rules("b", rules_with_ids({2}));
  write_rules("all", rules_with_ids({3}));
  vrex_load_script_rules();

  const script_rules_entry *a = vrex_get_script_rules("/www/a.php", kSource1);
  ASSERT_NE(a, nullptr);
  // Same source while the current script stays the same: the shortcut answers (the recognizer
  // always passes the current script's name as the key).
  EXPECT_EQ(vrex_get_script_rules("/www/b.php", kSource1), a);
  // "*" keeps a shortcut of its own.
  const script_rules_entry *all = vrex_get_script_rules("*", kSource1);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(ids_of(all), std::vector<std::uint64_t>{3});

  const script_rules_entry *b = vrex_get_script_rules("/www/b.php", kSource2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ids_of(b), std::vector<std::uint64_t>{2});
  // A loaded key is served from the cache: the same entry, not a second load.
  EXPECT_EQ(vrex_get_script_rules("/www/a.php", kSource3), a);

  // A remembered negative result also holds for the same source.
  EXPECT_EQ(vrex_get_script_rules("/www/none.php", kSource4), nullptr);
  EXPECT_EQ(vrex_get_script_rules("/www/a.php", kSource4), nullptr);

  // Emptying the cache clears the shortcuts too.
  vrex_free_queue();
  b = vrex_get_script_rules("/www/b.php", kSource1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ids_of(b), std::vector<std::uint64_t>{2});
  vrex_free_queue();
  vrex_free_queue();
}

TEST_F(ScriptRules, OverlongStemIsCutAndFindsNothing) {
  write_index({{"*", std::string(5000, 's')}});
  vrex_load_script_rules();
  EXPECT_EQ(vrex_get_script_rules("*", kSource1), nullptr);
}

// A rule whose flow test is the newest call's letter.
rb::Rule letter_rule(std::uint64_t id, char letter) {
  rb::Rule r = rule_with_id(id);
  r.flow_match = 2;
  r.flow_letter = letter;
  return r;
}

std::vector<std::uint32_t> evaluated_ids() {
  std::vector<std::uint32_t> ids;
  int cursor = 0;
  while (const counter_record *c = vrex_counter_saver_iterate(&cursor)) ids.push_back(c->id);
  return ids;
}

TEST_F(ScriptRules, RecognizerTriesTheScriptsRulesThenThoseForEveryScript) {
  write_index({{"/www/a.php", "a"}, {"/www/b.php", "b"}, {"*", "all"}});
  rb::Rule low = letter_rule(11, 'k');
  low.rule_level = -100;  // levels are not looked at here
  rb::Rule request_start = letter_rule(12, 'k');
  request_start.rule_flags = 8;  // left to the matcher, which never matches it
  write_rules("a", {letter_rule(10, 'x'), request_start, low, letter_rule(13, 'k')});
  write_rules("b", {letter_rule(20, 'z')});
  write_rules("all", {letter_rule(30, 'k'), letter_rule(31, 'e')});
  vrex_load_script_rules();
  vrex_counter_saver_set_active(1, 1);

  struct Case {
    const char *script;  // NULL: no current script
    const char *flow;
    std::uint64_t matched;  // 0: none
    std::vector<std::uint32_t> evaluated;
  };
  const Case cases[] = {
      {"/www/a.php", "k|e|", 11, {10, 12, 11}},
      {"/www/a.php", "e|k|", 31, {10, 12, 11, 13, 30, 31}},
      {"/www/b.php", "k|", 30, {20, 30}},
      {"/www/c.php", "e|", 31, {30, 31}},
      {"/www/c.php", "q|", 0, {30, 31}},
      {nullptr, "k|", 0, {}},
  };
  std::list<std::string> names;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.script ? c.script : "(no script)") + " " + c.flow);
    // A fresh copy of the name each time, kept alive: a new source identity.
    const std::string &name = names.emplace_back(c.script ? c.script : "");
    vrex_set_cur_php_fname(c.script ? name.c_str() : nullptr, nullptr, 1);
    vrex_counter_saver_reset();
    std::string flow = c.flow;
    const rule_record *r = vrex_script_default_recognizer("mail", flow.data(), flow.size());
    EXPECT_EQ(r != nullptr ? vrex::rule_id(r) : 0, c.matched);
    EXPECT_EQ(evaluated_ids(), c.evaluated);
    vrex_set_cur_php_fname(nullptr, nullptr, 0);
  }
}

// A host that passes one request buffer for every request (same address, other contents), as
// php-fpm's request data is: each script gets its own per-script verdict, whatever came before,
// whether or not the script is cleared between requests.
TEST_F(ScriptRules, SameBufferWithOtherContentsGetsItsOwnRules) {
  write_index({{"/www/upload.php", "upload"}});
  write_rules("upload", {letter_rule(50, 'x')});
  vrex_load_script_rules();

  const char *upload = "/www/upload.php";
  const char *benign = "/www/benign.php";
  const std::vector<std::vector<const char *>> sequences = {
      {upload, upload, benign}, {upload, benign, upload}, {benign, upload, benign, upload}};
  char buffer[64];
  for (const bool clear_between : {true, false}) {
    for (const auto &sequence : sequences) {
      vrex_free_queue();
      for (const char *script : sequence) {
        SCOPED_TRACE(std::string(script) + (clear_between ? ", cleared between" : ", not cleared"));
        std::snprintf(buffer, sizeof buffer, "%s", script);
        vrex_set_cur_php_fname(buffer, nullptr, 0);
        for (int call = 0; call < 2; call++) {  // the second call is served by the shortcut
          std::string flow = "x|";
          const rule_record *r = vrex_script_default_recognizer("system", flow.data(), flow.size());
          EXPECT_EQ(r != nullptr ? vrex::rule_id(r) : 0, script == upload ? 50u : 0u);
        }
        if (clear_between) vrex_free_cur_php_fname();
      }
      vrex_set_cur_php_fname(nullptr, nullptr, 0);
    }
  }
}

}  // namespace
