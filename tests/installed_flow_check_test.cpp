// vrex_flow_check end to end: databases built here are installed into the build's data directory
// and the real tool runs as a subprocess; its status, standard output and standard error are
// compared whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/installed_fixtures.h"
#include "compiler/pd_builder.h"
#include "compiler/rules_builder.h"
#include "support/process_run.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/paths.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
namespace rdb = vrex::rulesdb;
using vrex::testing::read_file;
using vrex::testing::TempDir;

// Has no newline at its end. Standard error is compared whole, so one added to either side fails
// the test.
const char kUsage[] =
    "Should be arg 1 & 2: vrex_flow_check mail \"ev|kl|fg\"\n"
    "First arg is function name(for is_mail rules), second - flow";
const char kCannotRead[] = "Can't read .rules file\n";

using ToolRun = vrex::testing::ProcessRun;

// Builds the whole expected standard output of a completed check. Tests use lines(0, 0, 0) for a
// run in which no rule matched.
std::string lines(int recognizer, int chain_id, int result) {
  return "RECOGNIZER: " + std::to_string(recognizer) + "\nCHAIN_ID: " + std::to_string(chain_id) +
         "\nRESULT: " + std::to_string(result) + "\n";
}

// Starts the tool with args behind its own path as argv[0], waits for it to end and returns its
// status and both outputs.
ToolRun run_tool(const std::vector<std::string> &args) {
  std::vector<std::string> argv{VREX_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return vrex::testing::run_process(argv);
}

using vrex::testing::chained;
using vrex::testing::e_rule;

// A version-4 whitelist file exempting rule id for the script name.
std::string whitelist_v4(const std::string &name, std::uint32_t id) {
  // Bytes 0-3 hold the version and 4-5 the name length including its NUL. The name, the NUL, a
  // byte of 1 and the four-byte id follow. For "/srv/exempt/admin.php", 21 characters, the stored
  // length is 22 and the file has 6 + 21 + 1 + 1 + 4 = 33 bytes.
  std::string b(6, '\0');
  vrex::store<std::uint32_t>(b.data(), 0, 4);
  vrex::store<std::uint16_t>(b.data(), 4, static_cast<std::uint16_t>(name.size() + 1));
  b += name;
  b += '\0';
  b += static_cast<char>(1);
  b.append(4, '\0');
  // The id goes into the four zero bytes just appended, so its offset is counted from the end and
  // does not depend on the name's length.
  vrex::store<std::uint32_t>(b.data(), b.size() - 4, id);
  return b;
}

class FlowCheck : public ::testing::Test {
 protected:
  std::string data;  // the build's data directory, with its trailing "/"

  void SetUp() override {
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

  void install(const rdb::Database &db, rdb::InstallOptions o = {}) { rdb::install_database(db, data, o); }
  void write(const std::string &rel, const std::string &bytes) {
    // Creates missing parent directories, so rel may name a file in a subdirectory. An existing
    // file is replaced.
    fs::create_directories(fs::path(data + rel).parent_path());
    FILE *f = std::fopen((data + rel).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // Per-script rules: the index maps each key to a stem of the same name's rules.
  void install_script_rules(const std::vector<std::pair<std::string, std::vector<rdb::Rule>>> &sets) {
    const std::string dir = rdb::script_rules_dir(data);
    rdb::ScriptRulesIndex index;
    int n = 0;
    for (const auto &[key, rules] : sets) {
      // Rule files are named by a running stem and the key is stored only in the index, so a key
      // such as "/s/p.php" or "*" never becomes part of a file name.
      const std::string stem = "stem" + std::to_string(n++);
      index.entries.push_back({key, stem});
      rdb::write_script_rules(rules, dir, stem);
    }
    rdb::write_script_rules_index(index, dir);
  }
};

TEST_F(FlowCheck, UsageErrors) {
  // A working database is installed, so the failure can come only from the missing arguments.
  install(chained({e_rule(10)}));
  const std::vector<std::vector<std::string>> cases = {{}, {"mail"}};
  for (const auto &args : cases) {
    SCOPED_TRACE(args.size());
    const ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(FlowCheck, EmptyFlowIsRefusedBeforeAnyFileIsTouched) {
  // No database at all: 254, not 252.
  ToolRun r = run_tool({"mail", ""});
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.err, "Flow shouldn't be empty\n");
  EXPECT_EQ(r.out, "");

  // A database whose lock is held exclusively would make any load wait; the refusal does not.
  install(chained({e_rule(10)}), {.versioned = false, .forms = rdb::kDumpFile, .lock_file = true});
  const int fd = open((data + ".vrex-lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Record locks belong to a process and are not inherited through fork, so the child takes the
  // lock itself and the parent's open descriptor does not hold it.
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    struct flock l;
    // Zeroed start and length, counted from the start of the file, make the lock cover the whole
    // file.
    std::memset(&l, 0, sizeof l);
    l.l_type = F_WRLCK;
    // The child leaves through _exit throughout, so it does not run the exit handlers of the test
    // program it was forked from.
    if (fcntl(fd, F_SETLK, &l) != 0) _exit(1);
    pause();
    _exit(0);
  }
  // Gives the child time to take the lock before the tool starts.
  usleep(100 * 1000);
  const auto start = std::chrono::steady_clock::now();
  r = run_tool({"mail", "", "extra"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 254);
  // The child sleeps in pause until it is killed. Its lock goes with it, and waitpid collects the
  // process.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(fd);
}

TEST_F(FlowCheck, EveryLoadFailureGivesTheSameMessage) {
  enum Kind { kNothingInstalled, kCorruptDump, kNoRoot, kNoLockFile };
  struct Case {
    const char *name;
    Kind kind;
  };
  const Case cases[] = {{"no .rules in either directory", kNothingInstalled},
                        {"unreadable dump", kCorruptDump},
                        {"dump without a root", kNoRoot},
                        {"lock file missing", kNoLockFile}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so no file of the previous one can make the load
    // succeed.
    fs::remove_all(data);
    fs::create_directories(data);
    rdb::Database db = chained({e_rule(10)});
    rdb::InstallOptions o;
    // Only the dump file is written, so there is no mapped twin from which the tool could load in
    // place of a damaged .rules.
    o.forms = rdb::kDumpFile;
    if (c.kind == kNoRoot) db.root_in_slot0 = false;
    if (c.kind == kNoLockFile) o.lock_file = false;
    if (c.kind != kNothingInstalled) install(db, o);
    // Must come after install, which would otherwise write a good dump over the damaged one.
    if (c.kind == kCorruptDump) write(".rules", std::string(40, '\x1c'));
    const ToolRun r = run_tool({"mail", "e|"});
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(r.err, kCannotRead);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(FlowCheck, ResultLinesForNoMatchAndBothRecognizers) {
  struct Case {
    std::uint64_t id;
    const char *flow;
    std::string expect;
  };
  // The last two cases stand on both sides of the recognizer limit: id 119999 is reported under
  // recognizer 4 and id 120000 under 5.
  const Case cases[] = {
      {4242, "k|e|", lines(0, 0, 0)},  // anchored at the newest call: no match
      {4242, "e|k|", lines(4, 4242, 1)},
      {119999, "e|", lines(4, 119999, 1)},
      {120000, "e|", lines(5, 120000, 1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flow + std::string(" / ") + std::to_string(c.id));
    fs::remove_all(data);
    fs::create_directories(data);
    install(chained({e_rule(c.id)}));
    const ToolRun r = run_tool({"mail", c.flow});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.expect);
    EXPECT_EQ(r.err, "");
    // Arguments beyond the third make no difference.
    const ToolRun more = run_tool({"mail", c.flow, "test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333", "x", "y"});
    EXPECT_EQ(more.status, 0);
    EXPECT_EQ(more.out, c.expect);
  }
}

TEST_F(FlowCheck, ScriptArgumentBecomesTheCurrentScriptAfterTheLoad) {
  rdb::Rule admin = e_rule(300);
  admin.script_test_kind = 1;
  // The rule needs a script name ending in admin.php. The first run below fails that test, the
  // second passes it, and the third passes it but is exempted by the whitelist's full path.
  admin.script_suffix = "admin.php";
  install(chained({admin}));
  // The whitelist read by the load exempts the rule for one admin script only.
  write("rules_whitelist", whitelist_v4("/srv/exempt/admin.php", 300));

  EXPECT_EQ(run_tool({"mail", "e|"}).out, lines(0, 0, 0));  // the fixed test name
  EXPECT_EQ(run_tool({"mail", "e|", "/srv/www/admin.php"}).out, lines(4, 300, 1));
  EXPECT_EQ(run_tool({"mail", "e|", "/srv/exempt/admin.php"}).out, lines(0, 0, 0));
}

TEST_F(FlowCheck, BracketScriptLeavesNoScriptForPerScriptRules) {
  rdb::Database db;  // no chains: only per-script rules can match
  // The main database must still be installed although it has no chains, since without it the load
  // fails with 252.
  install(db);
  install_script_rules({{"*", {e_rule(900)}}});
  // Shows that the "*" rules match when no script is given, so the missing match below is due to
  // the bracketed name.
  EXPECT_EQ(run_tool({"mail", "e|"}).out, lines(4, 900, 1));
  const ToolRun r = run_tool({"mail", "e|", "[internal function]"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines(0, 0, 0));
}

TEST_F(FlowCheck, DatabaseWithPerScriptRulesOnly) {
  rdb::Database db;
  install(db);
  install_script_rules({{"/s/p.php", {e_rule(777)}}});
  EXPECT_EQ(run_tool({"mail", "e|", "/s/p.php"}).out, lines(4, 777, 1));
  // The key is a full script path: another script in the same directory does not get the rules.
  EXPECT_EQ(run_tool({"mail", "e|", "/s/q.php"}).out, lines(0, 0, 0));
  EXPECT_EQ(run_tool({"mail", "k|", "/s/p.php"}).out, lines(0, 0, 0));
}

TEST_F(FlowCheck, SecondGenerationDatabaseLeavesOnlyPerScriptRules) {
  install(chained({e_rule(55)}));
  // Proves that rule 55 matches before .rules.v2 exists, so the next result can only be caused by
  // that file.
  ASSERT_EQ(run_tool({"mail", "e|"}).out, lines(4, 55, 1));
  write(".rules.v2", vrex::testing::build_pd_database({}).bytes);
  EXPECT_EQ(run_tool({"mail", "e|"}).out, lines(0, 0, 0));  // the chain rule is not walked
  install_script_rules({{"*", {e_rule(66)}}});
  EXPECT_EQ(run_tool({"mail", "e|"}).out, lines(4, 66, 1));
}

TEST_F(FlowCheck, RestoreWaitsWhileAnotherProcessHoldsTheLock) {
  install(chained({e_rule(4242)}), {.versioned = false, .forms = rdb::kDumpFile, .lock_file = true});
  // ready tells the parent that the lock is held; released tells it that the holder is about to
  // give it up.
  int ready[2], released[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(released), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open((data + ".vrex-lock").c_str(), O_RDWR);
    struct flock l;
    std::memset(&l, 0, sizeof l);
    l.l_type = F_WRLCK;
    if (fd < 0 || fcntl(fd, F_SETLK, &l) != 0) _exit(1);
    (void)!::write(ready[1], "L", 1);
    // Leaves time for the tool to start and reach the lock while it is still held.
    usleep(600 * 1000);
    (void)!::write(released[1], "R", 1);  // announced while still held
    // The announcement is written before this unlock. A tool that waits for the lock therefore
    // cannot finish before the byte is in the pipe.
    l.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &l);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Blocks until the tool has exited, so the pipe is looked at only after that.
  const ToolRun r = run_tool({"mail", "e|"});
  struct pollfd p = {released[0], POLLIN, 0};
  // The zero timeout asks whether the byte is already there. Waiting for it would let the test
  // pass for a tool that ignored the lock.
  EXPECT_EQ(poll(&p, 1, 0), 1) << "the tool finished while the exclusive lock was held";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines(4, 4242, 1));
  int status = 0;
  waitpid(holder, &status, 0);
  // The holder exits with 1 if it could not take the lock, so a zero status confirms that there
  // was something to wait for.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
