// Second-generation checks over databases written by the test builder (real Hyperscan images and
// compiled PCRE confirmations) and mapped by the engine: every scan step of the matcher and the
// bits it sets, suppressions, rule eligibility, recording and finishing of check results, the
// per-script fall-back, request-start checks of both generations, the enumerations, and crafted
// files whose hits or sizes lie outside what the bitset or the file holds.
#include <gtest/gtest.h>

#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <vrex/vrex.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime calls these hooks on every allocation (declared by hand: not every
// compiler ships the sanitizer headers).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, std::size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

#include "db/model.h"
#include "engine/pd_check.h"
#include "db/pd_database.h"
#include "engine/script_rules.h"
#include "compiler/exclude_list_writer.h"
#include "compiler/pd_builder.h"
#include "compiler/rules_builder.h"
#include "support/temp_dir.h"
#include "compiler/whitelist_writer.h"
#include "util/bytes.h"

namespace {

namespace rb = vrex::rulesdb;
using vrex::testing::PdConfirm;
using vrex::testing::PdDatabase;
using vrex::testing::PdFile;
using vrex::testing::PdFunction;
using vrex::testing::PdHsDatabase;
using vrex::testing::PdRule;

constexpr std::uint64_t bit(unsigned n) { return std::uint64_t{1} << n; }

PdHsDatabase hs(std::vector<std::pair<std::string, unsigned>> patterns) {
  PdHsDatabase db;
  for (auto &[expression, id] : patterns) db.patterns.push_back({expression, id, 0});
  return db;
}

// A rule of chain 0 (the builder's first chain in these databases applies to every function).
PdRule rule(std::uint32_t id, std::vector<unsigned> required, std::int32_t type = 0, int chain = 0) {
  PdRule r;
  r.id = id;
  r.type = type;
  r.chain = chain;
  r.name = "rule-" + std::to_string(id);
  r.required_bits = std::move(required);
  return r;
}

// Identifiers below 1000 count as hits without confirmation.
PdDatabase database() {
  PdDatabase db;
  db.first_confirmed_id = 1000;
  return db;
}

PdFunction function(const std::string &name, std::uint64_t flags, unsigned char letter = 0) {
  PdFunction f;
  f.name = name;
  f.flags = flags;
  f.letter = letter;
  return f;
}

std::vector<std::uint32_t> timed_ids() {
  std::vector<std::uint32_t> ids;
  int cursor = 0;
  while (const counter_record *c = vrex_counter_saver_iterate(&cursor)) ids.push_back(c->id);
  return ids;
}

class PdCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    vrex::pd_use_default_database_paths();
    vrex_counter_saver_set_active(1, 1);
    vrex_counter_saver_reset();
  }
  void TearDown() override {
    vrex_free_global_copy();
    vrex_pd_database_deinit();
    vrex::clear_current_model();
    vrex_free_func_params_new();
    vrex_set_cur_php_fname(nullptr, nullptr, 0);
    vrex_reset_logger_rce();
    vrex_set_malware_directory_config(nullptr);
    vrex_free_exclude_list();
  }

  // Writes db as the data directory's ".rules.v2" and maps it.
  void map(const PdDatabase &db) { map_bytes(vrex::testing::build_pd_database(db)); }
  void map_bytes(const PdFile &file) {
    file_ = file;
    dir_.write(".rules.v2", file_.bytes);
    ASSERT_EQ(vrex_pd_database_init(), 1);
  }
  const pd_function *fn(std::size_t i) const {
    return reinterpret_cast<const pd_function *>(vrex::pd_at(file_.layout.functions.at(i)));
  }
  static void params(const std::vector<std::string> &values) {
    vrex_free_func_params_new();
    for (const auto &v : values) ASSERT_EQ(vrex_add_func_param_new(v.data(), v.size()), 0);
  }
  // The current script; names are kept by identity, so each one stays alive in the fixture.
  void script(const std::string &name) {
    scripts_.push_back(name);
    vrex_set_cur_php_fname(scripts_.back().c_str(), nullptr, 1);
  }
  void use_model(const rb::Database &model) {
    region_ = rb::build_region(model);
    ASSERT_NE(region_.root(), nullptr);
    vrex::set_current_model(region_.root());
  }
  // Runs the matcher; returns the matched rule's identifier (0 for none) and word 0 when none.
  std::pair<std::uint32_t, std::uint64_t> match(std::size_t i, const std::string &flow = "", int key = 0,
                                                int level = 0) const {
    std::uint64_t word0 = 0xA5A5A5A5A5A5A5A5ull;
    const unsigned char *r = vrex::match_rules(fn(i), flow.data(), flow.size(), level, key, &word0);
    if (r != nullptr) {
      EXPECT_EQ(word0, 0xA5A5A5A5A5A5A5A5ull) << "a match leaves the word-0 output alone";
      return {vrex::pd_rule_id(r), 0};
    }
    return {0, word0};
  }
  check_result check(std::size_t i, const std::string &flow = "", int key = 0, int level = 0, int report = 0) {
    flow_ = flow;
    check_result r;
    std::memset(&r, 0x5A, sizeof r);  // every field must be written
    vrex_pd_database_check(&r, fn(i), flow_.data(), flow_.size(), report, level, key);
    return r;
  }

  vrex::testing::TempDir dir_;
  vrex::testing::DataDirOverride data_{dir_.path()};
  std::string data_dir_ = dir_.path().string() + "/";
  PdFile file_;
  std::deque<std::string> scripts_;  // push_back keeps earlier elements in place
  std::string flow_;
  rb::Region region_;  // a first-generation model made current by use_model
};

// A result filled with 0x5A bytes, as checks that must not write it receive it.
check_result poisoned_result() {
  check_result r;
  std::memset(&r, 0x5A, sizeof r);
  return r;
}
bool untouched(const check_result &r) {
  unsigned char bytes[sizeof r];
  std::memcpy(bytes, &r, sizeof r);
  for (unsigned char b : bytes)
    if (b != 0x5A) return false;
  return true;
}

void expect_no_match(const check_result &r) {
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.recognizer, 0);
  EXPECT_EQ(r.chain_id, 0);
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(r.rule_name, nullptr);
  EXPECT_EQ(r.message, nullptr);
  EXPECT_EQ(r.match_flag, 0);
}

// ---- Hits and their bits -------------------------------------------------------------------

TEST_F(PdCheck, HitsBelowTheFirstConfirmedIdSetTheirOwnBitOthersTheirConfirmationsBit) {
  PdDatabase db = database();
  db.bitset_words = 2;
  db.first_confirmed_id = 100;
  // id 100: confirmed by "c\|" at the start of the flow, sets bit 71; id 101: a confirmation that
  // matches the flow only at a later position.
  db.confirms = {PdConfirm{71, "c\\|", 0, {}}, PdConfirm{72, "d", 0, {}}};
  db.chains = {{0, 1}};
  PdFunction f = function("f", 0x4);
  f.flow = hs({{"a\\|", 5}, {"b\\|", 70}, {"c\\|", 100}, {"d", 101}});
  f.rules = {rule(11, {70}), rule(13, {100}), rule(12, {71}), rule(14, {72})};
  db.functions = {f};
  map(db);

  const std::uint64_t base = 0x4;  // flags & 0x1C
  const struct {
    const char *flow;
    std::uint32_t rule;
    std::uint64_t word0;
  } cases[] = {
      {"a|", 0, base | bit(5)},
      {"b|", 11, 0},      // bit 70: word 1
      {"c|", 12, 0},      // the confirmation's bit 71, not bit 100
      {"x|c|", 0, base},  // anchored at the start of the subject: not confirmed
      {"x|d|", 0, base},
      {"", 0, base},
  };
  for (const auto &c : cases) {
    const auto [id, word0] = match(0, c.flow);
    EXPECT_EQ(id, c.rule) << c.flow;
    EXPECT_EQ(word0, c.word0) << c.flow;
  }
}

TEST_F(PdCheck, EachScanReadsItsOwnSubject) {
  PdDatabase db = database();
  db.initial_bits = {1};
  PdFunction f = function("f", 0x8 | 0x10 | 0x20 | 0x40);
  f.parameters = hs({{"any", 21}});
  f.script = hs({{"\\.php$", 22}});
  f.parameter1 = hs({{"one", 23}});
  f.parameter2 = hs({{"two", 24}});
  PdFunction only_flow = function("g", 0x4);  // selects no parameter or script scan
  only_flow.flow = hs({{"x", 25}});
  only_flow.parameters = hs({{"any", 21}});
  only_flow.script = hs({{"\\.php$", 22}});
  db.functions = {f, only_flow};
  map(db);

  const std::uint64_t base = bit(1) | 0x18;
  const struct {
    std::size_t function;
    std::vector<std::string> params;
    const char *script;
    std::uint64_t word0;
  } cases[] = {
      {0, {}, "", base},
      {0, {"x any"}, "", base | bit(21)},
      {0, {"zz", "zz", "any"}, "", base | bit(21)},  // every parameter is scanned
      {0, {"one", "two"}, "", base | bit(23) | bit(24)},
      {0, {"two", "one"}, "", base},  // slot 0 only for parameter 1, slot 1 only for parameter 2
      {0, {"one"}, "/www/a.php", base | bit(22) | bit(23)},
      {0, {}, "/www/a.txt", base},
      {1, {"any", "one"}, "/www/a.php", bit(1) | 0x4},
  };
  for (const auto &c : cases) {
    params(c.params);
    if (c.script[0] != '\0') script(c.script);
    else vrex_set_cur_php_fname(nullptr, nullptr, 0);
    EXPECT_EQ(match(c.function).second, c.word0) << c.function << " " << c.script;
  }

  // Slots beyond the parameter count keep older values; they are not scanned.
  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  params({"zz", "any"});
  params({"zz"});
  EXPECT_EQ(match(0).second, base);
}

TEST_F(PdCheck, ExcludeAndDomainScansOfParametersAndScriptName) {
  PdDatabase db = database();
  db.first_confirmed_id = 100;
  db.confirms = {PdConfirm{5, "/etc/", 0, {}}};
  db.initial_bits = {8, 9};
  db.exclude = hs({{"tmp", 3}, {"passwd", 100}});
  db.domain = hs({{"^e\\.x$", 4}, {"evil\\.example", 6}});
  db.functions = {function("f", 0x80 | 0x200 | 0x400), function("g", 0x100), function("h", 0)};
  map(db);

  const std::uint64_t base = bit(8) | bit(9);
  const std::uint64_t excluded = bit(7) | bit(9);  // bit 7 set, bit 8 cleared
  const struct {
    std::size_t function;
    std::vector<std::string> params;
    const char *script;
    std::uint64_t word0;
  } cases[] = {
      {0, {"/tmp/"}, "", excluded},
      {0, {"/tmp"}, "", base},  // 4 bytes: not scanned
      {0, {"ab", "x/tmp/y"}, "", excluded},
      {0, {"/etc/passwd"}, "", excluded},       // confirmed from the start of the subject
      {0, {"x/etc/passwd"}, "", base},          // not confirmed
      {1, {"/tmp/a"}, "", excluded},            // flag 0x100 selects the same scan
      {2, {"/tmp/a"}, "/tmp/a.php", base},      // no flag: no scan
      {0, {}, "/tmp/a.php", bit(8)},            // script name: bit 9 cleared
      {0, {}, "/tmp", base},                    // script name of 4 bytes: not scanned
      {0, {"http://www.evil.example/x"}, "", base | bit(10)},
      {0, {"http://good.example/evil.example"}, "", base},  // only the host part is scanned
      {0, {"e.x/a"}, "", base | bit(10)},
      {0, {"e.x/"}, "", base},  // 4 bytes: not scanned
      {0, {"ab", "e.x:80"}, "", base | bit(10)},
  };
  for (const auto &c : cases) {
    params(c.params);
    if (c.script[0] != '\0') script(c.script);
    else vrex_set_cur_php_fname(nullptr, nullptr, 0);
    EXPECT_EQ(match(c.function).second, c.word0) << c.function << " " << c.script;
  }
}

TEST_F(PdCheck, MailHeuristicAndReadModeException) {
  PdDatabase db = database();
  db.initial_bits = {12};
  db.functions = {function("mail", 0x800), function("fsockopen", 0x800), function("fopen", 0x1000),
                  function("gzopen", 0x1000), function("mail", 0)};
  db.read_mode_index = 2;
  map(db);

  const struct {
    std::size_t function;
    std::vector<std::string> params;
    std::uint64_t word0;
  } cases[] = {
      {0, {}, bit(12) | bit(11)},
      {1, {"smtp.example", "25"}, bit(12) | bit(11)},
      {1, {"smtp.example", "80"}, bit(12)},
      {4, {}, bit(12)},  // the heuristic needs its flag
      {2, {"a.txt", "r"}, 0},
      {2, {"a.txt", "rb"}, 0},
      {2, {"a.txt", "r+"}, bit(12)},
      {2, {"a.txt", "w"}, bit(12)},
      {2, {"a.txt", "rb+"}, bit(12)},
      {2, {"r"}, bit(12)},             // no mode parameter
      {3, {"a.txt", "r"}, bit(12)},    // not the read-mode function
  };
  for (const auto &c : cases) {
    params(c.params);
    EXPECT_EQ(match(c.function).second, c.word0) << c.function;
  }
}

TEST_F(PdCheck, DangerMarkedFilesAndTheExcludeList) {
  const std::string malware = dir_.file("malware");
  std::filesystem::create_directories(malware);
  char digest[65] = {};
  const std::string marked = "/www/evil.php";
  vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(marked.data()), marked.size(), digest);
  dir_.write("malware/" + std::string(digest, 64), "");
  vrex::exclude_list::install(data_dir_, "^/www/excluded");
  vrex_load_exclude_list(nullptr);

  PdDatabase db = database();
  db.functions = {function("include", 0x2000), function("unlink", 0x4000)};
  map(db);

  const struct {
    std::size_t function;
    bool malware_dir;
    const char *script;
    std::vector<std::string> params;
    std::uint64_t word0;
  } cases[] = {
      {0, true, "/www/s.php", {"x", "evil.php"}, bit(13)},  // relative to the script's directory
      {0, true, "/www/s.php", {"/www/excluded.txt"}, 0},    // the exclude list needs flag 0x4000
      {1, true, "/www/s.php", {"evil.php"}, bit(13) | bit(14)},
      {1, true, "/www/s.php", {"/www/excluded.txt"}, bit(14)},
      {1, true, "/www/s.php", {"/www/other.txt"}, 0},
      {1, false, "/www/s.php", {"evil.php"}, 0},
      {1, false, "/www/s.php", {"/www/excluded.txt"}, bit(14)},
      {0, true, "", {"/www/evil.php"}, 0},  // no current script: no danger test
  };
  for (const auto &c : cases) {
    vrex_set_malware_directory_config(c.malware_dir ? malware.c_str() : nullptr);
    if (c.script[0] != '\0') script(c.script);
    else vrex_set_cur_php_fname(nullptr, nullptr, 0);
    params(c.params);
    EXPECT_EQ(match(c.function).second, c.word0) << c.function << " " << c.params.back();
  }
}

TEST_F(PdCheck, SuppressionsApplyInListOrderOverTheBitsAsTheyStand) {
  PdDatabase db = database();
  db.initial_bits = {1};
  PdFunction f = function("f", 0x4);
  f.flow = hs({{"a", 20}, {"b", 21}, {"c", 22}});
  f.suppressions = {{20, {21}}, {22, {20}}};
  db.functions = {f};
  map(db);

  const std::uint64_t base = 0x4;
  const struct {
    const char *flow;
    std::uint64_t word0;
  } cases[] = {
      {"c", base | bit(1) | bit(22)},  // none applies
      {"ab", base | bit(21)},          // the first clears bit 20, so the second does not apply
      {"ac", base | bit(20)},          // only the second applies
      {"abc", base | bit(21) | bit(22)},
  };
  for (const auto &c : cases) EXPECT_EQ(match(0, c.flow).second, c.word0) << c.flow;
}

// ---- Rules ---------------------------------------------------------------------------------

TEST_F(PdCheck, RulesAreEligibleByChainLevelAndBitsInListOrder) {
  PdDatabase db = database();
  db.chains = {{7, 0}, {0, 1}, {0, 0}, {-1, 0}};
  PdFunction f = function("f", 0x4);
  f.flow = hs({{"x", 30}, {"y", 31}});
  PdRule r1 = rule(101, {30}, 0, 0);
  PdRule r2 = rule(102, {30}, 0, 1);
  r2.level = 5;
  PdRule r3 = rule(103, {30, 31}, 0, 1);
  r3.level = 10;
  PdRule r4 = rule(104, {}, 0, -1);  // no chain: never eligible
  PdRule r5 = rule(105, {}, 0, 2);   // key 0 without all_functions
  PdRule r6 = rule(106, {}, 0, 3);
  f.rules = {r1, r2, r3, r4, r5, r6};
  db.functions = {f};
  map(db);

  const struct {
    const char *flow;
    int key, level;
    std::uint32_t rule;
  } cases[] = {
      {"x", 7, 0, 101},  {"x", 0, 0, 102},  {"x", 7, 1, 102}, {"x", 8, 6, 0},   {"xy", 8, 6, 103},
      {"xy", 8, 11, 0},  {"xy", 0, 0, 102},  {"", 0, 0, 0},     {"", -1, 0, 106}, {"y", 7, 0, 0},   {"x", 7, -3, 101},
  };
  for (const auto &c : cases)
    EXPECT_EQ(match(0, c.flow, c.key, c.level).first, c.rule) << c.flow << " " << c.key << " " << c.level;
}

TEST_F(PdCheck, WhitelistedRulesGiveWayToLaterOnes) {
  PdDatabase db = database();
  db.chains = {{0, 1}};
  PdFunction f = function("f", 0);
  f.rules = {rule(101, {}), rule(102, {}), rule(103, {})};
  db.functions = {f};
  file_ = vrex::testing::build_pd_database(db);
  dir_.write(".rules.v2", file_.bytes);
  dir_.write("rules_whitelist", vrex::testing::whitelist_file_v4({{"/www/s.php", {101}}, {"/www/t.php", {101, 102}}}));
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  ASSERT_NE(vrex::pd_map(), nullptr);

  const struct {
    const char *script;
    std::uint32_t rule;
  } cases[] = {{"/www/s.php", 102}, {"/www/t.php", 103}, {"/www/other.php", 101}};
  for (const auto &c : cases) {
    script(c.script);
    const check_result r = check(0);
    EXPECT_EQ(r.chain_id, static_cast<std::int32_t>(c.rule)) << c.script;
  }
}

TEST_F(PdCheck, MatchedRulesAreRecordedAndFinished) {
  PdDatabase db = database();
  db.initial_bits = {14};
  for (int k = 1; k <= 9; ++k) db.chains.push_back({k, 0});
  PdFunction f = function("f", 0, 'r');
  f.rules = {rule(1000, {}, 1, 0),        rule(80000, {}, 0, 1),       rule(119999, {}, 0, 2),
             rule(120000, {}, 0, 3),      rule(1005, {14}, 0, 4),      rule(1006, {14}, 4, 5),
             rule(90000, {14}, 4, 6),     rule(0x80000001u, {}, 0, 7), rule(1009, {}, 0, 8)};
  f.rules.back().name.reset();
  db.functions = {f};
  map(db);

  const struct {
    int key;
    std::int32_t chain_id, recognizer, match_flag;
    bool named, marks_flow;
  } cases[] = {
      {1, 1000, 4, 1, true, false},
      {2, 80000, 4, 1, true, false},
      {3, 119999, 4, 1, true, false},
      {4, 120000, 5, 0, true, false},
      {5, 1005, 4, 2, true, true},  // bit 14 is a parameter condition: the newest entry is marked
      {6, 1006, 4, 0, true, true},  // type 4 never gives match_flag 2
      {7, 90000, 4, 1, true, true},
      {8, static_cast<std::int32_t>(0x80000001u), 4, 0, true, false},  // negative: in no band
      {9, 1009, 4, 0, false, false},
  };
  for (const auto &c : cases) {
    vrex_queue_buffer_init(0);
    vrex_queue_buffer_add('e');
    vrex_queue_buffer_add('k');
    const check_result r = check(0, "", c.key);
    EXPECT_EQ(r.result, 1) << c.key;
    EXPECT_EQ(r.chain_id, c.chain_id) << c.key;
    EXPECT_EQ(r.recognizer, c.recognizer) << c.key;
    EXPECT_STREQ(r.message, c.recognizer == 5 ? "Internal recognizer" : "Common recognizer") << c.key;
    EXPECT_EQ(r.match_flag, c.match_flag) << c.key;
    EXPECT_EQ(r.reserved, 0) << c.key;
    if (c.named) EXPECT_STREQ(r.rule_name, ("rule-" + std::to_string(static_cast<std::uint32_t>(c.chain_id))).c_str());
    else EXPECT_EQ(r.rule_name, nullptr);
    EXPECT_STREQ(vrex_queue_buffer_string(), c.marks_flow ? "K|e|" : "k|e|") << c.key;
  }

  // The logger mode makes every match internal; a report changes nothing when a rule matched.
  vrex_set_logger_rce();
  check_result r = check(0, "", 1, 0, 1);
  EXPECT_EQ(r.recognizer, 5);
  EXPECT_EQ(r.chain_id, 1000);
  vrex_reset_logger_rce();

  expect_no_match(check(0, "", 10));
  r = check(0, "", 10, 0, 1);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.recognizer, VREX_RECOGNIZER_LOG);
  EXPECT_STREQ(r.message, "Log recognizer");
  EXPECT_EQ(r.chain_id, 0);
}

TEST_F(PdCheck, EveryCheckIsTimedUnderTheFunctionsSignedLetter) {
  PdDatabase db = database();
  db.functions = {function("a", 0, 'r'), function("b", 0, 0xE9), function("c", 0, 0)};
  map(db);
  for (std::size_t i = 0; i < 3; ++i) check(i);
  EXPECT_EQ(timed_ids(), (std::vector<std::uint32_t>{400 + 'r', 400 - 23, 400}));
}

TEST_F(PdCheck, ScriptRulesDecideWhileNoSuppressionApplied) {
  const std::string dir = rb::script_rules_dir(data_dir_);
  rb::ScriptRulesIndex index;
  index.entries = {{"*", "all"}};
  rb::write_script_rules_index(index, dir);
  rb::Rule letter;
  letter.rule_id = 300;
  letter.rule_name = "rule-300";
  letter.flow_match = 2;
  letter.flow_letter = 'e';
  rb::write_script_rules({letter}, dir, "all");
  vrex_load_script_rules();
  script("/www/s.php");

  PdDatabase db = database();
  db.initial_bits = {1};
  PdFunction f = function("f", 0x4, 'f');
  f.flow = hs({{"s", 41}});
  f.suppressions = {{41, {41}}};
  db.functions = {f};
  map(db);

  check_result r = check(0, "e|");
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.recognizer, VREX_RECOGNIZER_COMMON);
  EXPECT_EQ(r.chain_id, 300);
  EXPECT_STREQ(r.rule_name, "rule-300");
  EXPECT_EQ(timed_ids(), (std::vector<std::uint32_t>{400 + 'f', 300}));

  // A suppression applied: the script rules are not tried.
  vrex_counter_saver_reset();
  expect_no_match(check(0, "e|s|"));
  EXPECT_EQ(timed_ids(), (std::vector<std::uint32_t>{400 + 'f'}));
  r = check(0, "e|s|", 0, 0, 1);
  EXPECT_EQ(r.recognizer, VREX_RECOGNIZER_LOG);
  EXPECT_EQ(r.chain_id, 0);
}

TEST_F(PdCheck, WithoutFallBackBitTheScriptRulesAreNotTried) {
  const std::string dir = rb::script_rules_dir(data_dir_);
  rb::ScriptRulesIndex index;
  index.entries = {{"*", "all"}};
  rb::write_script_rules_index(index, dir);
  rb::Rule letter;
  letter.rule_id = 300;
  letter.flow_match = 2;
  letter.flow_letter = 'e';
  rb::write_script_rules({letter}, dir, "all");
  vrex_load_script_rules();
  script("/www/s.php");

  PdDatabase db = database();  // bit 1 not in the initial bits
  db.functions = {function("f", 0)};
  map(db);
  expect_no_match(check(0, "e|"));
}

// ---- Request start -------------------------------------------------------------------------

TEST_F(PdCheck, RequestStartRecordOfTheMappedDatabase) {
  check_result r = poisoned_result();
  EXPECT_EQ(vrex_pd_database_check_rinit(&r, 0, 0, "", 0), 0);  // nothing mapped
  EXPECT_TRUE(untouched(r));

  PdDatabase db = database();
  db.chains = {{0, 1}};
  PdFunction start = function("request", 0x10);
  start.script = hs({{"\\.php$", 23}});
  PdRule started = rule(3001, {23});
  started.level = 2;
  start.rules = {started};
  db.request_start = start;
  map(db);

  script("/www/a.txt");
  EXPECT_EQ(vrex_pd_database_check_rinit(&r, 0, 0, "", 0), 1);
  EXPECT_TRUE(untouched(r)) << "no match: result left as it was";
  vrex_check_chain_rinit(&r, 0, 0, 0, "/www/a.txt");
  expect_no_match(r);

  script("/www/a.php");
  vrex_counter_saver_reset();
  std::memset(&r, 0, sizeof r);
  EXPECT_EQ(vrex_pd_database_check_rinit(&r, 0, 0, "", 0), 1);
  EXPECT_EQ(r.chain_id, 3001);
  EXPECT_EQ(r.recognizer, VREX_RECOGNIZER_COMMON);
  EXPECT_STREQ(r.rule_name, "rule-3001");
  EXPECT_EQ(timed_ids(), std::vector<std::uint32_t>{301});

  vrex_set_logger_rce();
  vrex_check_chain_rinit(&r, 0, 0, 0, "/www/a.php");
  EXPECT_EQ(r.chain_id, 3001);
  EXPECT_EQ(r.recognizer, VREX_RECOGNIZER_INTERNAL);  // finished
  vrex_reset_logger_rce();
  vrex_check_chain_rinit(&r, 0, 3, 0, "/www/a.php");  // level 2 is below the minimum
  expect_no_match(r);
}

TEST_F(PdCheck, WithoutARequestStartRecordNothingMatches) {
  PdDatabase db = database();
  map(db);
  // A first-generation model with a request-start rule is not consulted while this database is mapped.
  rb::Database model;
  rb::Rule any;
  any.rule_id = 500;
  any.rule_flags = 8;
  model.chains = {{0, "always", 1, {model.add_rule(any)}}};
  use_model(model);

  check_result r = poisoned_result();
  EXPECT_EQ(vrex_pd_database_check_rinit(&r, 0, 0, "", 0), 1);
  EXPECT_TRUE(untouched(r));
  vrex_check_chain_rinit(&r, 0, 0, 0, "/www/x");
  expect_no_match(r);
  vrex_check_chain_rinit(&r, 1, 0, 0, "/www/x");
  EXPECT_EQ(r.recognizer, VREX_RECOGNIZER_LOG);
  EXPECT_EQ(r.result, 1);

  vrex_pd_database_deinit();
  vrex_check_chain_rinit(&r, 0, 0, 0, "/www/x");
  EXPECT_EQ(r.chain_id, 500);
}

TEST_F(PdCheck, FirstGenerationRequestStartRules) {
  auto start_rule = [](std::uint64_t id) {
    rb::Rule r;
    r.rule_id = id;
    r.rule_name = "rule-" + std::to_string(id);
    r.rule_flags = 8;
    return r;
  };
  rb::Database model;
  rb::Rule plain = start_rule(500);
  plain.rule_flags = 0;  // not a request-start rule: skipped
  rb::Rule inc = start_rule(501);
  inc.script_test_kind = 1;
  inc.script_suffix = ".inc";
  rb::Rule open = start_rule(503);
  rb::Rule high = start_rule(504);
  high.rule_level = 3;
  rb::Rule fp = start_rule(507);  // its false-positive pattern matches the empty text for ".php" scripts
  fp.rule_fp_set.lists = {{".php", {rb::compiled("^$")}}};
  rb::Rule fp_upper = fp;
  fp_upper.rule_id = 508;
  fp_upper.rule_name = "rule-508";
  fp_upper.uppercase_mode = 1;  // takes no false-positive check
  model.target_set = {"secret.txt"};
  const auto p = model.add_rule(plain), i = model.add_rule(inc), o = model.add_rule(open),
             h = model.add_rule(high), f = model.add_rule(fp), u = model.add_rule(fp_upper);
  model.chains = {{5, "five", 0, {p, i, o}}, {6, "six", 0, {f, u}}, {0, "always", 1, {h}}};
  use_model(model);

  const struct {
    const char *script;
    const char *path;
    int key, level;
    std::int32_t chain_id;
    std::vector<std::uint32_t> timed;
  } cases[] = {
      {"/www/a.php", "/www/x", 5, 0, 503, {501, 503}},
      {"/www/a.inc", "/www/x", 5, 0, 501, {501}},
      {"/www/a.php", "/www/secret.txt", 5, 0, 0, {501, 503, 504}},  // a target: no rule matches
      {"/www/a.php", "/www/x", 0, 4, 0, {}},
      {"/www/a.php", "/www/x", -5, 0, 504, {504}},  // a negative key selects no chain by key
      {"/www/a.php", "/www/x", 6, 0, 508, {507, 508}},
      {"/www/a.txt", "/www/x", 6, 0, 507, {507}},
  };
  for (const auto &c : cases) {
    script(c.script);
    vrex_counter_saver_reset();
    check_result r;
    std::memset(&r, 0x5A, sizeof r);
    vrex_check_chain_rinit(&r, 0, c.level, c.key, c.path);
    EXPECT_EQ(r.chain_id, c.chain_id) << c.script << " " << c.path << " " << c.key;
    EXPECT_EQ(r.result, c.chain_id != 0 ? 1 : 0);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(timed_ids(), c.timed) << c.script << " " << c.path << " " << c.key;
  }
}

// ---- Enumeration ---------------------------------------------------------------------------

struct Reported {
  std::string name;
  const char *entry;
  int has_letter, flagged;
  const pd_function *record;
};
std::vector<Reported> g_reported;
void collect(const char *name, const char *entry, int has_letter, int flagged, const pd_function *record) {
  g_reported.push_back({name != nullptr ? name : "(null)", entry, has_letter, flagged, record});
}

TEST_F(PdCheck, EnumerationOfTheMappedDatabase) {
  g_reported.clear();
  EXPECT_EQ(vrex_pd_database_func_foreach(collect), 0);
  EXPECT_TRUE(g_reported.empty());

  PdDatabase db = database();
  PdFunction unnamed = function("", 0x4);
  unnamed.name.reset();
  db.functions = {function("alpha", 0x1 | 0x8, 'a'), unnamed};
  db.read_mode = function("fopen", 0x1000, 'f');
  map(db);
  // The first-generation maps are never reported while this database is mapped.
  rb::Database model;
  model.hook("mail", 'm');
  use_model(model);

  for (auto each : {vrex_pd_database_func_foreach, vrex_func_foreach}) {
    g_reported.clear();
    EXPECT_EQ(each(collect), 1);
    ASSERT_EQ(g_reported.size(), 3u);
    const auto at = [](std::uint64_t offset) { return reinterpret_cast<const pd_function *>(vrex::pd_at(offset)); };
    const std::tuple<std::string, int, int, const pd_function *> expected[] = {
        {"fopen", 1, 0, at(file_.layout.read_mode)},
        {"alpha", 1, 1, at(file_.layout.functions[0])},
        {"(null)", 0, 0, at(file_.layout.functions[1])},
    };
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(g_reported[k].name, std::get<0>(expected[k]));
      EXPECT_EQ(g_reported[k].entry, nullptr);
      EXPECT_EQ(g_reported[k].has_letter, std::get<1>(expected[k]));
      EXPECT_EQ(g_reported[k].flagged, std::get<2>(expected[k]));
      EXPECT_EQ(g_reported[k].record, std::get<3>(expected[k]));
    }
  }
}

TEST_F(PdCheck, EnumerationOfTheFirstGenerationMaps) {
  g_reported.clear();
  EXPECT_EQ(vrex_func_foreach(collect), 0);  // nothing loaded: empty maps
  EXPECT_TRUE(g_reported.empty());

  rb::Database model;
  model.hook("mail", 'm');
  model.hook("exec", 'x');
  model.flagged_functions = {"exec", "system"};
  use_model(model);

  EXPECT_EQ(vrex_func_foreach(collect), 0);
  ASSERT_EQ(g_reported.size(), 3u);
  std::set<std::tuple<std::string, char, int, int>> hooked;
  for (std::size_t k = 0; k < 2; ++k) {
    const Reported &r = g_reported[k];
    ASSERT_NE(r.entry, nullptr);
    EXPECT_EQ(r.record, nullptr);
    hooked.insert({r.name, r.entry[0], r.has_letter, r.flagged});
  }
  EXPECT_EQ(hooked, (std::set<std::tuple<std::string, char, int, int>>{{"mail", 'm', 1, 0}, {"exec", 'x', 1, 1}}));
  EXPECT_EQ(g_reported[2].name, "system");
  EXPECT_EQ(g_reported[2].entry, nullptr);
  EXPECT_EQ(g_reported[2].has_letter, 0);
  EXPECT_EQ(g_reported[2].flagged, 1);
  EXPECT_EQ(g_reported[2].record, nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// Allocations are counted only while g_counting is set: the hooks stay installed for the process.
bool g_counting = false;
std::size_t g_allocations = 0;
void count_allocation(const volatile void *, std::size_t) {
  if (g_counting) ++g_allocations;
}
void ignore_free(const volatile void *) {}
#endif

TEST_F(PdCheck, MatcherAllocatesNothing) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "allocations are counted through the address sanitizer's hooks";
#else
  vrex::exclude_list::install(data_dir_, "^/www/excluded");
  vrex_load_exclude_list(nullptr);
  // A malware directory marking one file: the danger-mark test digests every parameter's path.
  const std::string malware = dir_.file("malware");
  std::filesystem::create_directories(malware);
  char digest[65] = {};
  const std::string marked = "/www/marked.txt";
  vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(marked.data()), marked.size(), digest);
  dir_.write("malware/" + std::string(digest, 64), "");
  vrex_set_malware_directory_config(malware.c_str());

  PdDatabase db = database();
  db.bitset_words = 3;
  db.first_confirmed_id = 100;
  db.initial_bits = {1, 8, 9, 12, 150};
  db.confirms = {PdConfirm{130, "e\\|", 0, 1000UL}, PdConfirm{131, "/", 0, {}}};
  db.chains = {{0, 1}};
  db.exclude = hs({{"tmp", 3}, {"www", 101}});
  db.domain = hs({{"evil\\.example", 4}});
  PdFunction f = function("fopen", 0x7FFD, 'f');
  f.flow = hs({{"e\\|", 100}, {"k\\|", 70}});
  f.parameters = hs({{"a", 21}});
  f.script = hs({{"\\.php$", 22}});
  f.parameter1 = hs({{"/", 23}});
  f.parameter2 = hs({{"r", 24}});
  f.suppressions = {{21, {22}}};
  f.rules = {rule(1, {191}), rule(2, {130, 140})};
  db.functions = {f};
  db.read_mode_index = 0;
  map(db);
  script("/www/s.php");
  ASSERT_EQ(__sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free), 1);

  // Every step runs: exclude hit on a parameter (7), script exclude (9 cleared), domain (10), mail
  // heuristic not for fopen (11), read mode (12 cleared), danger mark (13), bit 14 from the mark
  // or, with no parameter marked, from the exclude list.
  const struct {
    std::vector<std::string> params;
    std::uint64_t bits;
  } cases[] = {
      {{"/www/excluded/a", "r", "http://evil.example/x"}, bit(7) | bit(10) | bit(14)},
      {{"/www/excluded/a", "r", "marked.txt"}, bit(7) | bit(13) | bit(14)},
  };
  const std::string flow = "e|k|";
  for (const auto &c : cases) {
    params(c.params);
    ASSERT_EQ(match(0, flow).first, 0u);  // warm: the first run may set up what later runs reuse
    std::uint64_t word0 = 0;
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 10; ++i) vrex::match_rules(fn(0), flow.data(), flow.size(), 0, 0, &word0);
    g_counting = false;
    EXPECT_EQ(g_allocations, 0u) << c.params.back();
    EXPECT_EQ(word0 & 0x7F80, c.bits) << c.params.back();
  }
#endif
}

// ---- Crafted files -------------------------------------------------------------------------

TEST_F(PdCheck, HitsOutsideTheBitsetOrTheConfirmationTableAreIgnored) {
  PdDatabase db = database();
  db.bitset_words = 1;
  db.first_confirmed_id = 100000;
  db.initial_bits = {8};
  // 100000: valid (bit 3); 100001: null entry; 100002: bit outside the bitset; 100003 and far
  // beyond: past the table (the bytes after it are not a confirmation record). 70 and 65540 are
  // bits past W, the latter also past the largest bitset the matcher holds.
  db.confirms = {PdConfirm{3, "r", 0, {}}, std::nullopt, PdConfirm{200, "t", 0, {}}};
  db.exclude = hs({{"n", 100001}, {"t", 100002}, {"u", 100003}});
  PdFunction f = function("f", 0x4 | 0x80);
  f.flow = hs({{"p", 9}, {"q", 70}, {"w", 65540}, {"n", 100001}, {"t", 100002}, {"u", 100003},
               {"v", 5000000}, {"r", 100000}});
  db.functions = {f};
  map(db);

  const std::uint64_t base = bit(8) | 0x4;
  params({"n t u v"});
  EXPECT_EQ(match(0, "pqwntuv").second, base | bit(9));  // only bit 9 is legal; bit 8 stays
  EXPECT_EQ(match(0, "rpqw").second, base | bit(9) | bit(3));
}

// The widest bitset the check holds in its frame is checked to its last bit; one word more is
// refused at init, so the loader falls back instead of mapping a database that matches nothing.
TEST_F(PdCheck, BitsetsWiderThanTheFrameBufferAreRefusedAtInit) {
  for (const int words : {vrex::kPdMaxBitsetWords, vrex::kPdMaxBitsetWords + 1}) {
    PdDatabase db = database();
    db.bitset_words = words;
    db.initial_bits = {1, static_cast<unsigned>(64 * words - 1)};
    db.chains = {{0, 1}};
    PdFunction f = function("f", 0);
    f.rules = {rule(42, {static_cast<unsigned>(64 * words - 1)})};
    db.functions = {f};
    if (words <= vrex::kPdMaxBitsetWords) {
      map(db);
      EXPECT_EQ(check(0).chain_id, 42);
    } else {
      dir_.write(".rules.v2", vrex::testing::build_pd_database(db).bytes);
      EXPECT_EQ(vrex_pd_database_init(), 0);
      EXPECT_EQ(vrex::pd_map(), nullptr);
    }
    vrex_pd_database_deinit();
  }
}

TEST_F(PdCheck, ScansWithoutScratchFindNothing) {
  PdDatabase db = database();
  db.database_table = false;
  PdFunction f = function("f", 0x4);
  f.flow = hs({{"a", 20}});
  db.functions = {f};
  map(db);
  ASSERT_EQ(vrex::pd_scratch(), nullptr);
  EXPECT_EQ(match(0, "a").second, 0x4u);
}

// The stored extra block lends its match limit; pointers it carries from the writing process are
// never followed.
TEST_F(PdCheck, StoredExtraBlocksKeepOnlyTheirLimits) {
  constexpr unsigned long kPointerFlags = PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_CALLOUT_DATA | PCRE_EXTRA_TABLES |
                                          PCRE_EXTRA_MARK | PCRE_EXTRA_EXECUTABLE_JIT;
  const struct {
    bool extra;
    unsigned long flags;  // stored flags of the block (it holds a match limit of 5)
    bool confirmed;
  } cases[] = {
      {false, 0, true},
      {true, PCRE_EXTRA_MATCH_LIMIT, false},
      {true, PCRE_EXTRA_MATCH_LIMIT | kPointerFlags, false},
      {true, kPointerFlags, true},
  };
  for (const auto &c : cases) {
    PdDatabase db = database();
    db.first_confirmed_id = 100;
    PdConfirm confirm{3, "(a|b)*c", 0, {}};
    if (c.extra) confirm.match_limit = 5;
    db.confirms = {confirm};
    PdFunction f = function("f", 0x4);
    f.flow = hs({{"c", 100}});
    db.functions = {f};
    PdFile file = vrex::testing::build_pd_database(db);
    if (c.extra) {
      const std::uint64_t at = vrex::load_u64(file.bytes.data(), file.layout.confirms[0] + vrex::kPdConfirmExtra);
      pcre_extra e;
      std::memcpy(&e, file.bytes.data() + at, sizeof e);
      e.flags = c.flags;
      e.study_data = reinterpret_cast<void *>(0x10);
      e.callout_data = reinterpret_cast<void *>(0x10);
      e.tables = reinterpret_cast<const unsigned char *>(0x10);
      e.mark = reinterpret_cast<unsigned char **>(0x10);
      e.executable_jit = reinterpret_cast<void *>(0x10);
      std::memcpy(file.bytes.data() + at, &e, sizeof e);
    }
    map_bytes(file);
    EXPECT_EQ(match(0, "ababababababababababababababababc").second, 0x4 | (c.confirmed ? bit(3) : 0))
        << c.extra << " " << c.flags;
    vrex_pd_database_deinit();
  }
}

TEST_F(PdCheck, ChecksWithoutAMappedDatabaseFindNothing) {
  PdDatabase db = database();
  db.initial_bits = {1};
  db.chains = {{0, 1}};
  PdFunction f = function("f", 0);
  f.rules = {rule(1, {})};
  db.functions = {f};
  map(db);
  const pd_function *record = fn(0);
  EXPECT_EQ(check(0).chain_id, 1);
  vrex_pd_database_deinit();
  check_result r;
  std::memset(&r, 0x5A, sizeof r);
  vrex_pd_database_check(&r, record, "", 0, 0, 0, 0);
  expect_no_match(r);
  vrex_pd_database_check(&r, record, "", 0, 1, 0, 0);
  EXPECT_EQ(r.recognizer, VREX_RECOGNIZER_LOG);
}

}  // namespace
