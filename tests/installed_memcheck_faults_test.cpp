// vrex_flow_check under valgrind's memcheck, over every kind of installed database and over damaged
// ones: each run must report no leak and no invalid access, and give the same status and output as
// the same run without valgrind. Valgrind cannot run a sanitized build; tests/valgrind_flow_check.sh
// runs this test over a plain one (with VREX_REQUIRE_MEMCHECK set, a skip becomes a failure).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/installed_fixtures.h"
#include "compiler/pd_builder.h"
#include "compiler/rules_builder.h"
#include "support/process_run.h"
#include "support/temp_dir.h"
#include "compiler/whitelist_writer.h"
#include "util/paths.h"

extern char **environ;

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature call stands in its own nested #if because a preprocessor without that operator
// could not parse it, even behind a defined() test on the same line.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

namespace {

namespace fs = std::filesystem;
namespace rdb = vrex::rulesdb;
using vrex::testing::read_file;
using vrex::testing::TempDir;

struct ToolRun : vrex::testing::ProcessRun {
  // Filled only by a run under valgrind; a plain run passes no log option.
  std::string log;  // valgrind's report
};

// The valgrind executable on PATH, or "".
std::string find_valgrind() {
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  // The comparison includes the end of the string so that a trailing ':' still yields its last,
  // empty entry.
  while (from <= dirs.size()) {
    const std::size_t to = dirs.find(':', from);
    const std::string d = dirs.substr(from, to == std::string::npos ? std::string::npos : to - from);
    // An empty PATH entry means the current directory. "a::b" is searched as a/valgrind,
    // ./valgrind and b/valgrind.
    const std::string candidate = (d.empty() ? "." : d) + "/valgrind";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no ':' behind it. Without this break, from would wrap around to 0 and the
    // search would start again.
    if (to == std::string::npos) break;
    from = to + 1;
  }
  return "";
}

// Runs the tool with args, under valgrind when valgrind is not empty.
ToolRun run(const std::vector<std::string> &args, const std::string &valgrind) {
  // Every run gets its own directory for the output files and the log, so the plain and the
  // checked run of one case cannot mix.
  TempDir io;
  const std::string out = io.file("out"), err = io.file("err"), log = io.file("memcheck.log");
  std::vector<std::string> argv_text;
  if (!valgrind.empty()) {
    // Leaks of the listed kinds count as errors, while memory still reachable at exit does not.
    // Any error turns the exit status into 99, which differs from the plain run's. The separate
    // log file keeps valgrind's text out of stderr, which is compared whole.
    argv_text = {valgrind,
                 "--tool=memcheck",
                 "--leak-check=full",
                 "--show-leak-kinds=definite,indirect,possible",
                 "--errors-for-leak-kinds=definite,indirect,possible",
                 "--error-exitcode=99",
                 "--log-file=" + log};
  }
  argv_text.push_back(VREX_TOOL_PATH);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  ToolRun r;
  // Only the base part of r is assigned; the log is a member of ToolRun itself and is read
  // afterwards.
  static_cast<vrex::testing::ProcessRun &>(r) =
      vrex::testing::finish_process(vrex::testing::start_process(argv_text, out, err), out, err);
  // Read while io still exists, since the log lies in that temporary directory.
  r.log = read_file(log);
  return r;
}

std::string lines(int recognizer, int chain_id, int result) {
  return "RECOGNIZER: " + std::to_string(recognizer) + "\nCHAIN_ID: " + std::to_string(chain_id) +
         "\nRESULT: " + std::to_string(result) + "\n";
}

using vrex::testing::chained;
using vrex::testing::e_rule;

// A database using most stored records: hooked functions, domain names, flagged functions, the
// global and a rule's false-positive sets, the target set, parameter patterns, parameter and
// script tests, so that the load converts patterns of every kind and the check walks them.
rdb::Database rich_database() {
  rdb::Database db;
  db.database_signature = 77;
  db.hook("mail", 'm', '1');
  db.hook("fopen", 'f');
  db.hook("eval", 'e');
  db.domain_names = {"example.org", "evil.test"};
  db.flagged_functions = {"mail", "system"};
  db.target_set = {".php", "/wp-config.php"};
  db.param_patterns.push_back({"^-X", true, 0, 1});
  // An entry with no pattern stands beside one with a pattern, so the load meets both forms.
  db.param_patterns.push_back({std::nullopt, true, 0, 0});
  // The set holds one list for a named script and one under "***", each with its own compiled
  // pattern.
  db.global_fp_set.lists = {{"index.php", {rdb::compiled("e\\|m\\|")}}, {"***", {rdb::compiled("q\\|")}}};

  rdb::Rule params = e_rule(5100);
  params.param_test = rdb::regex_test("^/etc/");
  // Rule 5100 carries a regex test and a prefix test, two different kinds of parameter test in one
  // rule.
  params.param0_test = rdb::prefix_test("http://");
  params.rule_functions = std::vector<std::string>{"fopen", "mail"};
  rdb::Rule scripted = e_rule(5200);
  scripted.flow_pattern = rdb::compiled("m\\|e\\|");
  scripted.script_test_kind = 1;
  scripted.script_suffix = "admin.php";
  scripted.script_pattern = "^/srv/";
  // This false-positive pattern needs a further k| behind the rule's own flow, so the text "m|e|"
  // fits the flow pattern but not this one.
  scripted.rule_fp_set.lists = {{"admin.php", {rdb::compiled("m\\|e\\|k\\|")}}};
  rdb::Rule plain = e_rule(5300);
  plain.flow_pattern = rdb::compiled("(e|m)\\|k\\|");
  rdb::Chain chain;
  chain.chain_key = 3;
  chain.chain_name = "always";
  chain.check_always = 1;
  // The chain does not hold the rules themselves but what add_rule returns for each, so every rule
  // is added to the database first.
  for (const rdb::Rule &r : {params, scripted, plain}) chain.rules.push_back(db.add_rule(r));
  db.chains.push_back(chain);
  return db;
}

class Memcheck : public ::testing::Test {
 protected:
  std::string data;  // the build's data directory, with its trailing "/"
  std::string valgrind;

  void SetUp() override {
    // Turns each reason for skipping into a failure, so a run that is meant to check memory cannot
    // pass without having done so.
    const bool required = std::getenv("VREX_REQUIRE_MEMCHECK") != nullptr;
    if (kSanitized) {
      // FAIL returns from SetUp, so the skip below it is reached only when memcheck is not
      // required.
      if (required) FAIL() << "this build is sanitized: valgrind cannot run its tool";
      GTEST_SKIP() << "sanitized build: valgrind cannot run the tool; tests/valgrind_flow_check.sh runs "
                      "these tests over a plain build";
    }
    valgrind = find_valgrind();
    if (valgrind.empty()) {
      if (required) FAIL() << "valgrind is not on PATH";
      GTEST_SKIP() << "valgrind is not on PATH";
    }
    data = vrex::data_dir();
    const std::string build = fs::path(VREX_TOOL_PATH).parent_path().string() + "/";
    // These tests empty the data directory: never one outside the build tree.
    if (data.rfind(build, 0) != 0) GTEST_SKIP() << "data directory " << data << " lies outside " << build;
    fs::remove_all(data);
    fs::create_directories(data);
  }
  void TearDown() override {
    if (!data.empty() && fs::exists(data)) fs::remove_all(data);
  }

  void write(const std::string &rel, const std::string &bytes) {
    fs::create_directories(fs::path(data + rel).parent_path());
    std::FILE *f = std::fopen((data + rel).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  void set_mtime(const std::string &rel, time_t seconds) {
    // Sets access and modification time alike, with no fraction of a second, so two files given
    // the same value compare as equally old.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (data + rel).c_str(), times, 0), 0) << rel;
  }

  // Runs args with and without valgrind: same status and output, and a clean report. Returns the
  // plain run.
  ToolRun expect_clean(const std::vector<std::string> &args) {
    // The tool runs twice on the same files. The plain run supplies the expected values, so a case
    // needs no expectation of its own to be checked.
    const ToolRun plain = run(args, "");
    const ToolRun checked = run(args, valgrind);
    EXPECT_EQ(checked.status, plain.status) << checked.log;
    EXPECT_EQ(checked.out, plain.out);
    EXPECT_EQ(checked.err, plain.err);
    // Leaks of the selected kinds are part of this count, so one search covers both leaks and
    // memory errors.
    EXPECT_NE(checked.log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << checked.log;
    EXPECT_EQ(checked.log.find("Invalid "), std::string::npos) << checked.log;
    // The caller can then check status and output against fixed values, which the comparison of
    // the two runs alone would not do.
    return plain;
  }
};

TEST_F(Memcheck, ArgumentErrorsAndMissingDatabase) {
  // These three calls end at successive stages: missing arguments, an empty flow and a failed
  // load. Each early exit must release what it had allocated.
  EXPECT_EQ(expect_clean({}).status, 255);
  EXPECT_EQ(expect_clean({"mail", ""}).status, 254);
  const ToolRun none = expect_clean({"mail", "e|"});
  EXPECT_EQ(none.status, 252);
  EXPECT_EQ(none.err, "Can't read .rules file\n");
}

TEST_F(Memcheck, EveryKindOfInstalledDatabase) {
  struct Case {
    const char *name;
    // The installers are stored as functions and called in the loop, because the directory is
    // emptied before each case.
    std::function<void()> install;
    std::vector<std::string> args;
    std::string expect;  // the output, or "" when only the comparison with the plain run counts
  };
  const Case cases[] = {
      {"dump file", [&] { rdb::install_database(chained({e_rule(4242)}), data, {.forms = rdb::kDumpFile}); },
       {"mail", "e|"}, lines(4, 4242, 1)},
      {"mapped twin of another database",
       [&] {
         // The dump holds rule 4242 and its twin rule 4343, so the reported id tells which file
         // was loaded.
         rdb::install_database(chained({e_rule(4242)}), data, {.forms = rdb::kDumpFile});
         rdb::write_rules(chained({e_rule(4343)}), data + "other.rules", rdb::kMappedDump);
         // write_rules names the mapped file after its own path, so the twin is written as
         // other.rulesdump and then moved beside .rules.
         fs::rename(data + "other.rulesdump", data + ".rulesdump");
         // Both files get the same time, so neither is newer than the other, and the expected 4343
         // shows that the twin is used.
         set_mtime(".rules", 1700000000);
         set_mtime(".rulesdump", 1700000000);
       },
       {"mail", "e|"}, lines(4, 4343, 1)},
      {"versioned and plain pair",
       [&] {
         // Both databases match "e|" and differ only in the rule id. The expected 12 shows that
         // the versioned one is taken.
         rdb::install_database(chained({e_rule(11)}), data, {.versioned = false});
         rdb::install_database(chained({e_rule(12)}), data, {.versioned = true});
       },
       {"mail", "e|"}, lines(4, 12, 1)},
      {"rich database, no match", [&] { rdb::install_database(rich_database(), data); }, {"mail", "z|"}, lines(0, 0, 0)},
      {"rich database, script rule", [&] { rdb::install_database(rich_database(), data); },
       {"mail", "m|e|", "/srv/www/admin.php"}, ""},
      {"rich database, flow rule", [&] { rdb::install_database(rich_database(), data); }, {"fopen", "m|k|"}, ""},
      {"rich database, internal recognizer",
       [&] { rdb::install_database(chained({e_rule(130000)}), data); }, {"mail", "e|"}, lines(5, 130000, 1)},
      {"whitelist exempting the rule for the script",
       [&] {
         // The list has a second entry with two ids for another script, so more than one entry is
         // read, while only the first concerns this run.
         rdb::install_database(chained({e_rule(300)}), data);
         write("rules_whitelist", vrex::testing::whitelist_file_v4({{"/srv/exempt.php", {300}}, {"/srv/x.php", {1, 2}}}));
       },
       {"mail", "e|", "/srv/exempt.php"}, lines(0, 0, 0)},
      {"application-less version-3 whitelist",
       [&] {
         rdb::install_database(chained({e_rule(300)}), data);
         write("rules_whitelist", vrex::testing::whitelist_file_v3({{"", {300}}}));
       },
       {"mail", "e|"}, lines(0, 0, 0)},
      {"per-script rules, file and mapped forms",
       [&] {
         rdb::install_database(rdb::Database{}, data);
         const std::string dir = rdb::script_rules_dir(data);
         // The script has a key of its own and "*" is present as well. The expected 777 is the
         // rule of the script's own key.
         rdb::write_script_rules_index({{{"/s/p.php", std::string("own")}, {"*", std::string("all")}}}, dir);
         // One set is stored as a dump file and the other as a mapped dump, so both ways of
         // loading per-script rules are available to the run.
         rdb::write_script_rules({e_rule(777)}, dir, "own", rdb::kDumpFile);
         rdb::write_script_rules({e_rule(888)}, dir, "all", rdb::kMappedDump);
       },
       {"mail", "e|", "/s/p.php"}, lines(4, 777, 1)},
      {"second generation with per-script rules",
       [&] {
         rdb::install_database(chained({e_rule(55)}), data);
         vrex::testing::PdDatabase pd;
         vrex::testing::PdFunction f;
         f.name = "mail";
         f.letter = 'm';
         f.flags = 0x4;
         // This function has the same "e|" flow as the chain rule 55. The expected result is the
         // per-script rule 66, so neither 55 nor the second-generation rule 6000 is reported.
         f.flow = vrex::testing::PdHsDatabase{{{"e\\|", 1, 0}}};
         f.rules = {{6000, 0, 0, -1, "pd rule", {1}}};
         pd.functions = {f};
         write(".rules.v2", vrex::testing::build_pd_database(pd).bytes);
         const std::string dir = rdb::script_rules_dir(data);
         rdb::write_script_rules_index({{{"*", std::string("all")}}}, dir);
         rdb::write_script_rules({e_rule(66)}, dir, "all");
       },
       {"mail", "e|"}, lines(4, 66, 1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directories(data);
    // Must follow the emptying of the directory, since it writes the files this case is about.
    c.install();
    const ToolRun r = expect_clean(c.args);
    EXPECT_EQ(r.status, 0);
    if (!c.expect.empty()) {
      EXPECT_EQ(r.out, c.expect);
    }
  }
}

TEST_F(Memcheck, DamagedFiles) {
  // Each case damages files of a complete installation: a dump file whose database is rule 4242
  // and a mapped twin of rule 4343 (both matching "e|"), per-script rules for one script (rule 777,
  // matching "k|").
  auto install_all = [&] {
    rdb::install_database(chained({e_rule(4242)}), data, {.forms = rdb::kDumpFile});
    rdb::write_rules(chained({e_rule(4343)}), data + "other.rules", rdb::kMappedDump);
    fs::rename(data + "other.rulesdump", data + ".rulesdump");
    set_mtime(".rules", 1700000000);
    set_mtime(".rulesdump", 1700000000);
    const std::string dir = rdb::script_rules_dir(data);
    rdb::write_script_rules_index({{{"/s/p.php", std::string("own")}}}, dir);
    rdb::Rule k = e_rule(777);
    // Neither 4242 nor 4343 matches "k|", so for this flow a match can only come from the
    // per-script rules.
    k.flow_pattern = rdb::compiled("k\\|");
    rdb::write_script_rules({k}, dir, "own");
  };
  auto cut = [&](const std::string &rel, double keep) {
    std::string b = read_file(data + rel);
    // The product is rounded down: keeping 0.5 of a 101-byte file leaves 50 bytes.
    b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * keep));
    write(rel, b);
    // Rewriting the file changed its time. It is put back so that the damage, and not a difference
    // in age between the files, decides what is loaded.
    set_mtime(rel, 1700000000);
  };
  auto flip = [&](const std::string &rel, std::size_t at) {
    std::string b = read_file(data + rel);
    ASSERT_LT(at, b.size());
    // Changes a single bit and keeps the length, so the damage can be noticed only from the
    // contents.
    b[at] ^= 0x10;
    write(rel, b);
    set_mtime(rel, 1700000000);
  };
  struct Case {
    const char *name;
    std::function<void()> damage;
    std::vector<std::string> args;
    int status;
    std::string expect;
  };
  const Case cases[] = {
      {"intact", [] {}, {"mail", "e|", "/s/q.php"}, 0, lines(4, 4343, 1)},
      {"twin cut", [&] { cut(".rulesdump", 0.5); }, {"mail", "e|", "/s/q.php"}, 0, lines(4, 4242, 1)},
      {"twin header damaged", [&] { flip(".rulesdump", 0); }, {"mail", "e|", "/s/q.php"}, 0, lines(4, 4242, 1)},
      {"twin and dump file cut",
       [&] {
         // With both forms cut there is nothing to fall back to, and the load fails as if no
         // database were installed.
         cut(".rulesdump", 0.3);
         cut(".rules", 0.7);
       },
       {"mail", "e|"}, 252, ""},
      {"dump file checksum wrong, twin missing",
       [&] {
         // The twin is removed because a good one would be loaded and the damaged dump would not
         // matter.
         fs::remove(data + ".rulesdump");
         flip(".rules", 9);
       },
       {"mail", "e|"}, 252, ""},
      {"second generation cut",
       [&] {
         // A whole file of this kind keeps the chain rules from being walked. Once cut it has no
         // such effect, and 4343 is reported again.
         write(".rules.v2", vrex::testing::build_pd_database({}).bytes);
         cut(".rules.v2", 0.6);
       },
       {"mail", "e|", "/s/q.php"}, 0, lines(4, 4343, 1)},
      {"whitelist cut", [&] {
         // Read whole, this list would exempt rule 4343 for the script. The expected match shows
         // that the cut file exempts nothing.
         write("rules_whitelist", vrex::testing::whitelist_file_v4({{"/s/q.php", {4343}}}));
         cut("rules_whitelist", 0.9);
       },
       {"mail", "e|", "/s/q.php"}, 0, lines(4, 4343, 1)},
      {"per-script rules intact", [] {}, {"mail", "k|", "/s/p.php"}, 0, lines(4, 777, 1)},
      {"per-script index cut",
       [&] {
         // The index exists in two forms and both are cut, so neither is left whole. The main
         // database still loads, hence status 0 with no match.
         cut("scriptward.compiled.rules/autorules.slistdump", 0.5);
         cut("scriptward.compiled.rules/autorules.slist", 0.5);
       },
       {"mail", "k|", "/s/p.php"}, 0, lines(0, 0, 0)},
      {"per-script rules cut",
       [&] {
         // Here the index stays whole and still leads to the stem "own", but both forms of the
         // rule file behind it are cut.
         cut("scriptward.compiled.rules/own.sruledump", 0.5);
         cut("scriptward.compiled.rules/own.srule", 0.5);
       },
       {"mail", "k|", "/s/p.php"}, 0, lines(0, 0, 0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directories(data);
    install_all();
    // Comes after the complete installation, because cut and flip read the existing file before
    // they write it back.
    c.damage();
    const ToolRun r = expect_clean(c.args);
    EXPECT_EQ(r.status, c.status);
    // A failed load must print its message and nothing on standard output; a successful one is
    // held to the expected result lines.
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.expect);
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Can't read .rules file\n");
    }
  }
}

}  // namespace
