// The current script, the saved server environment, the saved-name filter and the CRC.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <vrex/vrex.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "context/script.h"
#include "db/model.h"
#include "shared-storage/map.h"
#include "compiler/rules_builder.h"
#include "support/temp_dir.h"
#include "compiler/whitelist_writer.h"

// Checks four pieces of process-wide state and pure functions: the current script with its
// whitelist entry, the list of saved server variables, the filter that picks those variables by
// name, and a checksum. A script name is cleaned first, then stored, then looked up in a given map
// or, failing that, in the loaded database. Environment entries pass the name filter before they
// join the list. The script and the list outlive a single call, so tests clear them, force a new
// set, or count on the state they start from. The binary also starts itself as a child process to
// read its environment from "/proc/self/environ".
extern char **environ;

namespace {

using vrex::testing::TempDir;
using namespace std::string_literals;

// Child mode: when started with this variable, the binary collects the server environment with no
// environment array (so from "/proc/self/environ"), prints one entry a line and exits.
const bool kChildRan = [] {
  // This initializer runs before main, so a child never reaches the test runner. In a normal run
  // the variable is absent and the lambda returns false at once.
  if (std::getenv("VREX_PROC_ENVIRON_CHILD") == nullptr) return false;
  // Must follow the getenv call above, because getenv searches this very array.
  environ = nullptr;
  vrex_init_global_server();
  for (const value_node *n = vrex_get_global_server()->head; n != nullptr; n = n->next)
    std::printf("%s\n", n->value);
  // Output to a pipe is buffered and _exit does not flush stdio, so without this call the parent
  // would read nothing.
  std::fflush(stdout);
  _exit(0);
}();

// Copies the values, so a result stays valid after the list is cleaned. On the way it checks that
// nodes carry no separate name and that the stored count agrees with the links. EXPECT is used
// because ASSERT cannot return from a function with a result.
std::vector<std::string> server_values() {
  std::vector<std::string> out;
  for (const value_node *n = vrex_get_global_server()->head; n != nullptr; n = n->next) {
    EXPECT_EQ(n->name, nullptr);
    out.emplace_back(n->value);
  }
  EXPECT_EQ(static_cast<std::size_t>(vrex_get_global_server()->count), out.size());
  return out;
}

// The expected set, kept apart from the filter's own table. The tests below derive their expected
// answers from it, so a name added to the filter has to be added here and to the count of 21.
const std::vector<std::string> kSavedNames = {
    "HTTP_HOST",          "SERVER_NAME",     "SERVER_PORT",        "REMOTE_ADDR",
    "REQUEST_SCHEME",     "SCRIPT_URI",      "SCRIPT_NAME",        "PHPE_SCRIPT_URI",
    "PHPE_DOCUMENT_ROOT", "HTTP_REPEATER_HASH", "HTTP_TEST_SUITE", "SCRIPT_FILENAME",
    "DOCUMENT_ROOT",      "REQUEST_URI",     "PHPE_REQUEST_METHOD", "PHPE_REQUEST_URI",
    "PHPE_REQUEST_SCHEME", "REQUEST_METHOD", "PHPE_SERVER_NAME",   "QUERY_STRING",
    "HTTP_JENKINS_JOB"};

// ---- script name cleaning ---------------------------------------------------------------------

TEST(ScriptName, Cleaning) {
  // The expected results follow two steps: cut at the first ":", then drop the trailing run of
  // digits, spaces and parentheses, but only if that run begins with "(" and is not the whole
  // name. So "a.php(1):" becomes "a.php(1)" and then "a.php", while "a.php1:x" stops at "a.php1"
  // because its run is "1".
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"/var/www/site/a.php(12) : eval()'d code", "/var/www/site/a.php"},
      {"/srv/x 12:5", "/srv/x 12"},          // tail " 12" does not begin with "("
      {"(12) : x", "(12) "},                 // the tail is the whole name
      {"/srv/a.php", "/srv/a.php"},
      {"/srv/a.php(3)", "/srv/a.php(3)"},    // no ":"
      {"/srv/a:b/c.php", "/srv/a"},
      {"a.php(1):", "a.php"},
      {"a.php1:x", "a.php1"},
      {"a.php (1) :x", "a.php (1) "},        // tail begins with a space
      {"a.php() : y", "a.php"},
      {":x", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    // The cleaner shortens the text in place, so it needs a writable copy. The string object keeps
    // its old size, which is why the result is compared as a C string up to the new terminator.
    std::string buf = c.in;
    vrex_extract_correct_php_script_name(buf.data());
    EXPECT_STREQ(buf.c_str(), c.out) << "in: " << c.in;
  }
}

// ---- setting the current script ---------------------------------------------------------------

TEST(CurrentScript, SetCleansAndKeepsTheSource) {
  // Expects that no earlier test in the process has left a script set.
  EXPECT_STREQ(vrex_get_cur_php_fname(), "");
  const char *name = "/srv/a.php(3) : eval()'d code";
  vrex_set_cur_php_fname(name, nullptr, 0);
  EXPECT_STREQ(vrex_get_cur_php_fname(), "/srv/a.php");
  EXPECT_EQ(vrex::current_script_name(), vrex_get_cur_php_fname());
  // Ten is the length of "/srv/a.php": the length belongs to the cleaned name, not to the
  // argument.
  EXPECT_EQ(vrex::current_script_length(), 10u);
  // The source is the caller's own pointer, still leading to the text with its suffix. It serves
  // as an identity, so the check compares addresses.
  EXPECT_EQ(vrex::current_script_source(), name);
  EXPECT_EQ(vrex::current_script_whitelist(), nullptr) << "no map and no database";

  // The stored name is the cleaned one, so a name with a suffix is set again.
  const std::string again = name;
  vrex_set_cur_php_fname(again.c_str(), nullptr, 0);
  EXPECT_EQ(vrex::current_script_source(), again.c_str());
}

// The two strings have equal text but different addresses, so the source pointer tells which call
// took effect.
TEST(CurrentScript, SameNameWithoutForceChangesNothing) {
  const std::string first = "/srv/b.php", second = "/srv/b.php";
  vrex_set_cur_php_fname(first.c_str(), nullptr, 0);
  vrex_set_cur_php_fname(second.c_str(), nullptr, 0);
  EXPECT_EQ(vrex::current_script_source(), first.c_str());
  vrex_set_cur_php_fname(second.c_str(), nullptr, 1);
  EXPECT_EQ(vrex::current_script_source(), second.c_str());
  const std::string other = "/srv/c.php";
  vrex_set_cur_php_fname(other.c_str(), nullptr, 0);
  EXPECT_STREQ(vrex_get_cur_php_fname(), "/srv/c.php");
  EXPECT_EQ(vrex::current_script_source(), other.c_str());
}

TEST(CurrentScript, LongNamesAreCutTo4095Bytes) {
  // 4095 is the longest name kept whole; 4096 is the first to lose a byte. The three inputs end up
  // as the same stored text, and force makes each size go through the full set.
  for (std::size_t size : {4095u, 4096u, 9000u}) {
    const std::string name(size, 'n');
    vrex_set_cur_php_fname(name.c_str(), nullptr, 1);
    EXPECT_EQ(vrex::current_script_length(), 4095u) << size;
    EXPECT_EQ(std::string(vrex_get_cur_php_fname()), name.substr(0, 4095)) << size;
  }
}

// Provides two places to look a script up: a map handed to the call, and a zeroed block of bytes
// that acts as a database root of which the tests fill only the whitelist.
class CurrentScriptWhitelist : public ::testing::Test {
 protected:
  // Zero bytes are an empty map, so the root's whitelist can be filled, or released unused,
  // without further setup. The given map gets the same from its braces.
  void SetUp() override { root_.fill(0); }
  void TearDown() override {
    // Detach the root first, so the library no longer refers to the whitelist when its memory is
    // released below.
    vrex::clear_current_model();
    map_deinit_(&given_);
    map_deinit_(vrex::whitelist(root()));
  }
  rules_root *root() { return reinterpret_cast<rules_root *>(root_.data()); }

  map given_{};
  std::array<unsigned char, vrex::kRulesRootSize> root_;
  // Stand-alone addresses used as map values. The tests compare the pointers and do not read the
  // bytes.
  unsigned char entry_a_[8] = {}, entry_b_[8] = {};
};

TEST_F(CurrentScriptWhitelist, LookupInTheGivenMap) {
  ASSERT_EQ(vrex::map_set_ptr(&given_, "/srv/a.php", entry_a_), 0);
  vrex_set_cur_php_fname("/srv/a.php(9) : eval()'d code", &given_, 0);
  EXPECT_EQ(vrex::current_script_whitelist(), entry_a_);
  // What is recorded is the result of map_get_, not the entry stored under the key, so the
  // expected value comes from the same call.
  EXPECT_EQ(given_.last_lookup, map_get_(&given_, "/srv/a.php")) << "the lookup is recorded";

  vrex_set_cur_php_fname("/srv/none.php", &given_, 0);
  EXPECT_EQ(vrex::current_script_whitelist(), nullptr);
  // A miss replaces the earlier hit with null instead of leaving it in place.
  EXPECT_EQ(given_.last_lookup, nullptr);
}

TEST_F(CurrentScriptWhitelist, LookupInTheLoadedDatabase) {
  ASSERT_EQ(vrex::map_set_ptr(vrex::whitelist(root()), "/srv/a.php", entry_a_), 0);
  // Both maps hold the same key with different entries, so the entry found shows which map was
  // consulted.
  ASSERT_EQ(vrex::map_set_ptr(&given_, "/srv/a.php", entry_b_), 0);
  vrex::set_current_model(root());
  vrex_set_cur_php_fname("/srv/a.php", nullptr, 0);
  EXPECT_EQ(vrex::current_script_whitelist(), entry_a_);
  // Force is needed: the name is already current, and without it the call would return before
  // looking at the given map.
  vrex_set_cur_php_fname("/srv/a.php", &given_, 1);
  EXPECT_EQ(vrex::current_script_whitelist(), entry_b_) << "a given map wins";

  // The second-generation database's root carries only the whitelist: it is still consulted.
  vrex::set_current_root_only(root());
  // The entry was entry_b_ until here, so getting entry_a_ proves that a new lookup took place in
  // the root.
  vrex_set_cur_php_fname("/srv/a.php", nullptr, 1);
  EXPECT_EQ(vrex::current_script_whitelist(), entry_a_);
  vrex::clear_current_script_whitelist();
  EXPECT_EQ(vrex::current_script_whitelist(), nullptr);
}

TEST_F(CurrentScriptWhitelist, ClearingNullAndBracketNames) {
  ASSERT_EQ(vrex::map_set_ptr(&given_, "/srv/a.php", entry_a_), 0);
  const char *name = "/srv/a.php";
  // Brings back a known non-empty state before each way of clearing. Force makes it work even when
  // the name has not changed.
  auto set_a = [&] {
    vrex_set_cur_php_fname(name, &given_, 1);
    ASSERT_EQ(vrex::current_script_whitelist(), entry_a_);
  };

  set_a();
  vrex_set_cur_php_fname("[internal]", &given_, 0);
  EXPECT_STREQ(vrex_get_cur_php_fname(), "/srv/a.php") << "\"[\" without force changes nothing";
  EXPECT_EQ(vrex::current_script_source(), name);
  EXPECT_EQ(vrex::current_script_whitelist(), entry_a_);

  vrex_set_cur_php_fname("[internal]", &given_, 1);
  EXPECT_STREQ(vrex_get_cur_php_fname(), "");
  EXPECT_EQ(vrex::current_script_length(), 0u);
  EXPECT_EQ(vrex::current_script_source(), nullptr);
  EXPECT_EQ(vrex::current_script_whitelist(), nullptr);

  set_a();
  // A null name clears everything without force, whereas a name beginning with "[" needs force to
  // do so.
  vrex_set_cur_php_fname(nullptr, &given_, 0);
  EXPECT_STREQ(vrex_get_cur_php_fname(), "");
  EXPECT_EQ(vrex::current_script_length(), 0u);
  EXPECT_EQ(vrex::current_script_source(), nullptr);
  EXPECT_EQ(vrex::current_script_whitelist(), nullptr);

  set_a();
  vrex_free_cur_php_fname();
  EXPECT_STREQ(vrex_get_cur_php_fname(), "");
  EXPECT_EQ(vrex::current_script_length(), 0u);
  EXPECT_EQ(vrex::current_script_source(), nullptr);
  EXPECT_EQ(vrex::current_script_whitelist(), entry_a_) << "free keeps the whitelist entry";

  // With no current script, "[" and force change nothing either.
  vrex_set_cur_php_fname("[x]", &given_, 1);
  EXPECT_EQ(vrex::current_script_whitelist(), entry_a_);
}

// With no map given, the current script is looked up in the whitelist of the loaded database.
TEST(CurrentScriptInstalled, WhitelistOfTheLoadedDatabase) {
  // Declared before the override, so it is destroyed after it and the directory exists for as long
  // as the library is pointed at it.
  TempDir dir;
  vrex::testing::DataDirOverride data(dir.path());
  vrex::rulesdb::install_database(vrex::rulesdb::Database{}, dir.path().string() + "/");
  dir.write("rules_whitelist", vrex::testing::whitelist_file_v4({{"/w/a.php", {501, 77}}}));
  // Loads the files written above, so they must be in place first; 0 means success.
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);

  vrex_set_cur_php_fname("/w/a.php(4) : eval()'d code", nullptr, 0);
  ASSERT_NE(vrex::current_script_whitelist(), nullptr);
  EXPECT_EQ(vrex_is_file_white_listed(501), 1);
  EXPECT_EQ(vrex_is_file_white_listed(77), 1);
  EXPECT_EQ(vrex_is_file_white_listed(502), 0);

  vrex_set_cur_php_fname("/w/b.php", nullptr, 0);
  EXPECT_EQ(vrex::current_script_whitelist(), nullptr);
  // 501 is still in the loaded whitelist, but under "/w/a.php". The check answers for the current
  // script only.
  EXPECT_EQ(vrex_is_file_white_listed(501), 0);

  vrex_set_cur_php_fname("/w/a.php", nullptr, 0);
  ASSERT_NE(vrex::current_script_whitelist(), nullptr);
  vrex_free_global_copy();
  EXPECT_EQ(vrex::current_script_whitelist(), nullptr) << "the release forgets the entry";
  EXPECT_STREQ(vrex_get_cur_php_fname(), "/w/a.php");
  // Force repeats the lookup for an unchanged name. Without it the null below would merely be left
  // over from the release.
  vrex_set_cur_php_fname("/w/a.php", nullptr, 1);
  EXPECT_EQ(vrex::current_script_whitelist(), nullptr) << "nothing loaded";
}

// ---- saved-name filter ------------------------------------------------------------------------

TEST(SavedEnvNames, EveryNameAndNoOther) {
  const std::set<std::string> saved(kSavedNames.begin(), kSavedNames.end());
  // A set drops duplicates, so a name listed twice would show up here as a smaller count.
  ASSERT_EQ(saved.size(), 21u);
  for (const auto &name : kSavedNames) {
    EXPECT_EQ(vrex_need_save_env_variable(name.c_str(), static_cast<int>(name.size())), 1) << name;
    // Two equals signs: the name has to end at the first, and the rest belongs to the value.
    const std::string entry = name + "=some=value";
    EXPECT_EQ(vrex_need_save_env_variable(entry.c_str(), static_cast<int>(entry.size())), 1) << entry;
    const char *own = vrex_env_filter_check(name.c_str(), static_cast<unsigned>(name.size()));
    ASSERT_NE(own, nullptr) << name;
    EXPECT_EQ(std::string(own), name);
    EXPECT_NE(own, name.c_str()) << "the set's own copy";
    EXPECT_EQ(vrex_env_filter_check(entry.c_str(), static_cast<unsigned>(entry.size())), nullptr)
        << "the filter check takes the bytes as they are";
  }

  // Every one-byte change of a saved name, and every cut or extension, is outside the set unless
  // it happens to be another saved name.
  const std::string alphabet = "ADINUOCSJMRTEH_PQBa0=\x80\xff";
  for (const auto &name : kSavedNames) {
    for (std::size_t pos = 0; pos < name.size(); ++pos) {
      for (char c : alphabet) {
        std::string v = name;
        v[pos] = c;
        // Mirrors the cut at the first "=". With "=" put at position 4, "HTTP_HOST" becomes the
        // name "HTTP" and the answer is 0. If the new byte equals the old one, the name is
        // unchanged and the answer stays 1.
        const int want = saved.count(v.substr(0, v.find('='))) ? 1 : 0;
        ASSERT_EQ(vrex_need_save_env_variable(v.c_str(), static_cast<int>(v.size())), want) << v;
        ASSERT_EQ(vrex_env_filter_check(v.c_str(), static_cast<unsigned>(v.size())) != nullptr,
                  saved.count(v) == 1)
            << v;
      }
    }
    // The full text is passed with a shorter length, so the length and not the terminator has to
    // bound the comparison. Starting at 0 covers the empty name.
    for (std::size_t len = 0; len < name.size(); ++len)
      ASSERT_EQ(vrex_env_filter_check(name.c_str(), static_cast<unsigned>(len)) != nullptr,
                saved.count(name.substr(0, len)) == 1)
          << name << " cut to " << len;
    // Expecting null outright holds only as long as no saved name is another one plus "S".
    const std::string longer = name + "S";
    ASSERT_EQ(vrex_env_filter_check(longer.c_str(), static_cast<unsigned>(longer.size())), nullptr);
  }

  // Random names over the letters the hash weighs.
  std::mt19937 rng(7);
  const std::string letters = "ADINUOCSJMRTEH_";
  for (int i = 0; i < 200000; ++i) {
    // Lengths run from 8 to 21, one below the shortest saved name (9) and two above the longest
    // (19).
    std::string v(8 + rng() % 14, 'A');
    for (auto &c : v) c = letters[rng() % letters.size()];
    ASSERT_EQ(vrex_need_save_env_variable(v.c_str(), static_cast<int>(v.size())), saved.count(v) ? 1 : 0) << v;
  }
}

TEST(SavedEnvNames, NameIsCutAtTheGivenLengthAndTheFirstEquals) {
  // 16 is the whole entry: 12 bytes of name and 4 of "=a=b".
  EXPECT_EQ(vrex_need_save_env_variable("QUERY_STRING=a=b", 16), 1);
  EXPECT_EQ(vrex_need_save_env_variable("QUERY_STRING", 5), 0);  // the name is "QUERY"
  EXPECT_EQ(vrex_need_save_env_variable("HTTP_HOSTS=1", 9), 1);  // the first 9 bytes
  EXPECT_EQ(vrex_need_save_env_variable("HTTP_HOST=1", 0), 0);
  EXPECT_EQ(vrex_need_save_env_variable("REQUEST_URIX=1", 14), 0);
  EXPECT_EQ(vrex_need_save_env_variable("request_uri=1", 13), 0);
  // A length past the terminator: the name holds a NUL and is none of the set.
  EXPECT_EQ(vrex_need_save_env_variable("HTTP_HOST", 12), 0);
  EXPECT_EQ(vrex_env_filter_check("HTTP_HOST", 12), nullptr);
  // Bytes after the given length are ignored, and the returned copy ends where the name does.
  EXPECT_STREQ(vrex_env_filter_check("HTTP_HOSTXYZ", 9), "HTTP_HOST");
}

// ---- server environment -----------------------------------------------------------------------

class ServerEnvironment : public ::testing::Test {
 protected:
  void SetUp() override { saved_environ_ = environ; }
  void TearDown() override {
    // The tests point environ at local arrays that are gone by now, so it has to be restored
    // before anything else reads the environment.
    environ = saved_environ_;
    vrex_clean_global_server();
  }
  char **saved_environ_ = nullptr;
};

TEST_F(ServerEnvironment, FromTheEnvironmentArray) {
  std::string long_entry = "SCRIPT_NAME=" + std::string(2000, 's');
  std::vector<std::string> entries = {"REQUEST_URI=/index.php", "REQUEST_URIX=1", "request_uri=1",
                                      "HTTP_HOST",              "PATH=/bin",      "QUERY_STRING=a=b",
                                      long_entry,               "=x",             ""};
  std::vector<char *> array;
  // The array points into the strings themselves, so entries must not be changed or resized while
  // environ refers to them.
  for (auto &e : entries) array.push_back(e.data());
  array.push_back(nullptr);
  environ = array.data();
  vrex_init_global_server();
  // An entry without "=" counts as a bare name and is kept whole. "=x" and the empty entry have an
  // empty name and are dropped. The long entry, 12 + 2000 bytes, is cut to 1024. The order of the
  // array is kept.
  const std::vector<std::string> want = {"REQUEST_URI=/index.php", "HTTP_HOST", "QUERY_STRING=a=b",
                                         long_entry.substr(0, 1024)};
  EXPECT_EQ(server_values(), want);
  EXPECT_EQ(vrex_get_global_server()->tail->limit, 1024);
  // Positions count from 1, so the fourth node has index 4.
  EXPECT_EQ(vrex_get_global_server()->tail->index, 4);

  // A second collection starts empty.
  vrex_init_global_server();
  EXPECT_EQ(server_values(), want);

  // An array holding just its terminator is an empty environment, a different case from a null
  // environ.
  char *empty[] = {nullptr};
  environ = empty;
  vrex_init_global_server();
  EXPECT_TRUE(server_values().empty());
  EXPECT_EQ(vrex_get_global_server()->head, nullptr);
}

TEST_F(ServerEnvironment, AddCleanAndNoEnv) {
  // Adding directly applies no name filter: "A=1" is kept although A is not a saved name.
  vrex_add_value_to_global_server("A=1", 100);
  // A null value still adds a node, holding an empty string.
  vrex_add_value_to_global_server(nullptr, 100);
  vrex_add_value_to_global_server("abcdef", 3);
  const std::string big(3000, 'b');
  // The requested 5000 bytes are limited to 1024, the same cap the collected entries have.
  vrex_add_value_to_global_server(big.c_str(), 5000);
  EXPECT_EQ(server_values(), (std::vector<std::string>{"A=1", "", "abc", big.substr(0, 1024)}));
  vrex_get_global_server()->failed = 1;
  vrex_clean_global_server();
  EXPECT_TRUE(server_values().empty());
  EXPECT_EQ(vrex_get_global_server()->failed, 1) << "kept";
  vrex_add_value_to_global_server("B=2", 10);
  // Numbering starts again at 1 after a clean.
  EXPECT_EQ(vrex_get_global_server()->head->index, 1);
  vrex_init_global_server_no_env();
  EXPECT_TRUE(server_values().empty());
}

TEST_F(ServerEnvironment, FromAnEnvironFile) {
  TempDir dir;
  // No NUL after the last entry: it ends at the end of the data.
  const std::string data = "REQUEST_URI=/a\0PATH=/bin\0\0HTTP_HOST=h"s;
  EXPECT_TRUE(vrex::add_saved_env_entries_from_file(dir.write("env1", data).c_str()));
  EXPECT_EQ(server_values(), (std::vector<std::string>{"REQUEST_URI=/a", "HTTP_HOST=h"}));
  vrex_clean_global_server();

  // Larger than several doublings of the 4096-byte buffer, with entries across the boundaries.
  std::string big;
  std::vector<std::string> want;
  for (int i = 0; big.size() < 40000; ++i) {
    // One entry in seven is a saved one. The others vary in length from value sizes 0 to 299, so
    // entries meet the buffer boundaries at different offsets.
    const std::string e = i % 7 == 0 ? "REMOTE_ADDR=10.0.0." + std::to_string(i) : "X_" + std::to_string(i) + "=" + std::string(i % 300, 'v');
    if (i % 7 == 0) want.push_back(e);
    big += e;
    big.push_back('\0');
  }
  for (std::size_t size : {4096u, 8192u}) {  // exactly a full buffer, then a read of 0 bytes
    vrex_clean_global_server();
    // The cut may fall inside an entry. The loop below splits the same bytes independently: a last
    // piece without its NUL ends at the end of the data, and still counts if its name is complete.
    std::string exact = big.substr(0, size);
    std::vector<std::string> want_exact;
    for (std::size_t pos = 0; pos < exact.size();) {
      std::size_t end = exact.find('\0', pos);
      if (end == std::string::npos) end = exact.size();
      const std::string e = exact.substr(pos, end - pos);
      if (e.substr(0, e.find('=')) == "REMOTE_ADDR") want_exact.push_back(e);
      // Steps over the NUL. After an unterminated last piece this passes the size and ends the
      // loop.
      pos = end + 1;
    }
    EXPECT_TRUE(vrex::add_saved_env_entries_from_file(dir.write("exact", exact).c_str()));
    EXPECT_EQ(server_values(), want_exact) << size;
  }
  vrex_clean_global_server();
  EXPECT_TRUE(vrex::add_saved_env_entries_from_file(dir.write("env2", big).c_str()));
  EXPECT_EQ(server_values(), want);
  vrex_clean_global_server();

  EXPECT_FALSE(vrex::add_saved_env_entries_from_file(dir.file("missing").c_str()));
  EXPECT_TRUE(server_values().empty());
}

TEST_F(ServerEnvironment, SurvivesArbitraryBytes) {
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(rng() % 9000, '\0');
    for (auto &b : bytes) {
      // One draw serves twice: its low two bits choose NUL, "=" or other, a quarter each for the
      // first two, and higher bits supply the other bytes.
      const unsigned r = rng();
      b = r % 4 == 0 ? '\0' : r % 4 == 1 ? '=' : static_cast<char>(r >> 8);
    }
    // A saved entry at the end without its NUL, preceded by a NUL.
    bytes += "\0HTTP_HOST=end"s;
    vrex_clean_global_server();
    vrex::add_saved_env_entries(bytes.data(), bytes.size());
    const value_list *list = vrex_get_global_server();
    ASSERT_NE(list->tail, nullptr) << round;
    ASSERT_STREQ(list->tail->value, "HTTP_HOST=end") << round;
  }
  // Null data of length 0 has to be accepted without being read.
  vrex::add_saved_env_entries(nullptr, 0);
}

// Without an environment array the entries come from "/proc/self/environ": a fresh process with
// a known environment collects them.
TEST_F(ServerEnvironment, FromProcWithoutAnEnvironmentArray) {
  const std::string long_entry = "SCRIPT_NAME=" + std::string(1500, 'p');
  // Built before the fork, so the child has only a few system calls to make before execve.
  std::vector<std::string> env = {"VREX_PROC_ENVIRON_CHILD=1", "REQUEST_URI=/from-proc", "PATH=/bin",
                                  "HTTP_HOST", long_entry, "ASAN_OPTIONS=detect_leaks=0"};
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, nullptr};
    // "/proc/self/environ" shows the environment a process was started with, so a new program
    // image is needed; changing environ in this process would not alter it.
    execve(self, argv, envp.data());
    // Reached only if execve failed; the exit status check below then reports 127.
    _exit(127);
  }
  // The parent has to close its own write end, or the read loop would wait for an end of file that
  // does not come.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to the end before waiting for the child, which could otherwise block on a full pipe
  // while the parent waits for it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "REQUEST_URI=/from-proc\nHTTP_HOST\n" + long_entry.substr(0, 1024) + "\n");
}

// ---- checksum ---------------------------------------------------------------------------------

TEST(EnvCrc, KnownValues) {
  const struct {
    const char *text;
    unsigned crc;
  } cases[] = {{"123456789", 0xF7}, {"abc", 0xE2}, {"", 0xFF}};
  // Empty text gives 0xFF, so the checksum does not start from zero.
  for (const auto &c : cases) EXPECT_EQ(vrex_env_gencrc(c.text), c.crc) << c.text;
}

}  // namespace
