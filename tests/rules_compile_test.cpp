// The rules compiler: source errors (file, item, problem; nothing written), the files it writes,
// replacement by rename, and the exclusive lock that a replacement of ".rules" waits for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vrex/vrex.h>

#include "compiler/compile_rules.h"
#include "support/bad_sources.h"
#include "support/process_run.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace c = vrex::compiler;
using json = nlohmann::ordered_json;
using vrex::testing::read_file;
using vrex::testing::TempDir;

json base_source() {
  return json::parse(R"({
    "functions": [{"name": "eval", "letter": "e"}, {"name": "base64_decode", "letter": "b"},
                  {"name": "fsockopen", "letter": "k"}],
    "chains": [{"name": "web shells", "key": 1, "always": true, "rules": [1001]}],
    "rules": [{"id": 1001, "name": "eval of decoded code", "flow": {"pattern": "e\\|b\\|"},
               "functions": ["eval"]}]
  })");
}

// For sources that have to compile. EXPECT is used because ASSERT cannot leave a function that
// returns a value, so after an error the caller still receives whatever output there is. The
// joined messages show what went wrong.
c::Compiled compile_ok(const json &src) {
  c::CompileResult r = c::compile_source(src.dump(), "rules.json");
  std::string all;
  for (const auto &d : r.errors) all += d.text() + "\n";
  EXPECT_TRUE(r.ok) << all;
  return std::move(r.out);
}

// Relative path -> bytes of every file that a reader finds below dir by its fixed name (links
// followed; the install folders, staging folders and install links are not listed themselves).
std::map<std::string, std::string> snapshot(const fs::path &dir) {
  std::map<std::string, std::string> out;
  // A missing directory gives an empty map, where the iterator would throw.
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    // The trailing 0 in the first prefix matters: it covers numbered folders such as
    // ".vrex-install-000001" but lets ".vrex-install-lock" through, which the tests expect to find
    // in the listing.
    if (rel.rfind(".vrex-install-0", 0) == 0 || rel.rfind(".vrex-staging-", 0) == 0 || rel == ".vrex-current" ||
        rel == ".vrex-previous") {
      // A plain continue would leave out the folder's own entry and still descend into it, listing
      // its files a second time under the install path.
      it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(it->path())) out[rel] = read_file(it->path().string());
  }
  return out;
}

// Names in dir itself (install folders and links included).
std::set<std::string> top_names(const fs::path &dir) {
  // One level deep and without filters, so it shows the leftover staging folders that snapshot()
  // hides.
  std::set<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Gives the text of the link, not the resolved path, so tests can compare it with a bare folder
// name. A missing or unreadable link gives an empty string because the error code keeps
// read_symlink from throwing.
std::string current_install(const fs::path &dir) {
  std::error_code ec;
  return fs::read_symlink(dir / ".vrex-current", ec).string();
}

std::set<std::string> names(const std::map<std::string, std::string> &snap) {
  std::set<std::string> out;
  for (const auto &[k, v] : snap) out.insert(k);
  return out;
}

// stat follows links, so this is the number of the file behind a fixed name, and it changes when
// the name leads to another install. 0 means the file could not be examined.
ino_t inode(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

using ToolRun = vrex::testing::ProcessRun;

// Starts the tool with args; stdout and stderr go to files in scratch.
pid_t start_tool(const std::vector<std::string> &args, const TempDir &scratch) {
  std::vector<std::string> argv{VREX_RULES_COMPILE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return vrex::testing::start_process(argv, scratch.file("tool.out"), scratch.file("tool.err"));
}

ToolRun finish_tool(pid_t pid, const TempDir &scratch) {
  return vrex::testing::finish_process(pid, scratch.file("tool.out"), scratch.file("tool.err"));
}

ToolRun run_tool(const std::vector<std::string> &args, const TempDir &scratch) {
  return finish_tool(start_tool(args, scratch), scratch);
}

// ---- Source errors ------------------------------------------------------------------------------

struct ErrorCase {
  const char *what;
  std::function<void(json &)> edit;
  std::string expect;  // after "rules.json:LINE:COLUMN: error: "
};

TEST(RulesCompileErrors, EachNamesTheFileTheItemAndTheProblem) {
  // Each edit breaks the valid base source in one way, so the expected message can be tied to that
  // edit. The check is a substring search, which lets further errors stand beside the expected
  // one.
  const ErrorCase cases[] = {
      {"unknown field", [](json &s) { s["rules"][0]["flwo"] = 1; }, "rule 1001: unknown field \"flwo\""},
      {"flow pattern that does not compile", [](json &s) { s["rules"][0]["flow"] = {{"pattern", "e\\|("}}; },
       "rule 1001: field \"flow\": pattern /e\\|(/ does not compile: missing )"},
      {"no flow", [](json &s) { s["rules"][0].erase("flow"); }, "rule 1001: field \"flow\" is required"},
      {"two flow kinds", [](json &s) { s["rules"][0]["flow"] = {{"prefix", "e|"}, {"letter", "e"}}; },
       "rule 1001: field \"flow\" must be an object with exactly one of"},
      {"letter of two bytes", [](json &s) { s["rules"][0]["flow"] = {{"letter", "ev"}}; },
       "rule 1001: field \"flow\": a letter is exactly one byte"},
      {"identifier out of range", [](json &s) { s["rules"][0]["id"] = 0; }, "rule 0: field \"id\" must lie in 1 to 2147483647"},
      {"identifier used twice",
       [](json &s) {
         s["rules"].push_back(s["rules"][0]);
         s["chains"][0]["rules"].push_back(1001);
       },
       "rule 1001: identifier 1001 is already used by the rule at line 1"},
      {"chain names a missing rule", [](json &s) { s["chains"][0]["rules"].push_back(7); },
       "chain \"web shells\": rule 7 is not among the rules"},
      {"chain key 0 not always", [](json &s) { s["chains"][0] = {{"name", "x"}, {"key", 0}, {"rules", {1001}}}; },
       "chain \"x\": a chain with key 0 is walked only when \"always\" is true"},
      {"mail rule with a parameter test", [](json &s) {
         // With the function list gone, the parameter test is the one condition left beside the
         // flow and the mail flag.
         s["rules"][0].erase("functions");
         s["rules"][0]["mail"] = true;
         s["rules"][0]["param"] = {{"pattern", "x"}};
       },
       "rule 1001: a mail rule does not test \"param\"; remove it"},
      {"script pattern matching an empty name", [](json &s) { s["rules"][0]["script"] = {{"pattern", "(?:\\.php)?"}}; },
       "rule 1001: script pattern /(?:\\.php)?/ matches an empty script name"},
      {"pattern the scanner refuses", [](json &s) { s["rules"][0]["param"] = {{"pattern", "\\Gab"}}; },
       "rule 1001: pattern /\\Gab/ is not accepted by the second-generation scanner"},
      {"whitelist names a missing rule", [](json &s) { s["whitelist"] = {{{"script", "/a.php"}, {"rules", {42}}}}; },
       "whitelist entry \"/a.php\": rule 42 is not among the rules"},
      {"per-script rule with a level",
       [](json &s) { s["script_rules"] = {{{"script", "*"}, {"rules", {{{"id", 5}, {"flow", {{"letter", "e"}}}, {"level", 2}}}}}}; },
       "script rules \"*\", rule 5: per-script rules have no level"},
      {"exclude pattern that does not compile", [](json &s) { s["exclude"] = {"[a-"}; },
       "exclude pattern #1: pattern /[a-/ does not compile"},
      {"domain condition without domains", [](json &s) { s["rules"][0]["domain_blacklisted"] = true; },
       "rule 1001: \"domain_blacklisted\" needs a \"domains\" list"},
      {"not JSON", [](json &s) { s = "not an object"; }, "source: must be an object"},
  };
  for (const auto &tc : cases) {
    json src = base_source();
    tc.edit(src);
    const c::CompileResult r = c::compile_source(src.dump(), "rules.json");
    EXPECT_FALSE(r.ok) << tc.what;
    std::string all;
    for (const auto &d : r.errors) all += d.text() + "\n";
    EXPECT_NE(all.find(": error: " + tc.expect), std::string::npos) << tc.what << "\ngot:\n" << all;
    EXPECT_EQ(all.rfind("rules.json:1:", 0), 0u) << tc.what << "\ngot:\n" << all;
  }
}

TEST(RulesCompileErrors, ASyntaxErrorNamesItsLine) {
  // In the third line, four spaces come before the opening brace at column 5, the value 1 stands
  // at column 12 and the comma at 13. The error is reported at column 14, the closing brace, where
  // another field name was due.
  const c::CompileResult r = c::compile_source("{\n  \"rules\": [\n    {\"id\": 1,}\n  ]\n}\n", "broken.json");
  ASSERT_FALSE(r.ok);
  // A syntax error ends the reading, so no complaints about missing fields follow it.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].text().rfind("broken.json:3:14: error: source: syntax error", 0), 0u) << r.errors[0].text();
}

TEST(RulesCompileErrors, RestrictingARuleToTheFirstGenerationLiftsTheScannerCheck) {
  json src = base_source();
  // The same pattern is refused in the table above. Limited to "v1", the rule is not offered to
  // the second-generation scanner, so it compiles and appears among the first-generation rules.
  src["rules"][0]["param"] = {{"pattern", "\\Gab"}};
  src["rules"][0]["generations"] = {"v1"};
  const c::Compiled out = compile_ok(src);
  EXPECT_EQ(out.v1.all_rules.size(), 1u);
}

TEST(RulesCompileTool, ASourceWithErrorsChangesNothingInTheOutput) {
  TempDir scratch, data;
  const std::string good = scratch.write("good.json", base_source().dump());
  // A valid install comes first, so that there is something the broken source could damage.
  ASSERT_EQ(run_tool({"-q", "-o", data.path().string(), good}, scratch).status, 0);
  const auto before = snapshot(data.path());
  ASSERT_TRUE(before.count(".rules"));

  // Two unrelated mistakes in one source: both have to be reported in the same run, which the
  // total of 2 errors confirms.
  json bad = base_source();
  bad["rules"][0]["flow"] = {{"pattern", "e\\|("}};
  bad["chains"][0]["rules"].push_back(99);
  const std::string bad_path = scratch.write("bad.json", bad.dump());
  const ToolRun r = run_tool({"-o", data.path().string(), bad_path}, scratch);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(bad_path + ":1:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": error: rule 1001: field \"flow\": pattern"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": error: chain \"web shells\": rule 99 is not among the rules"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 errors, nothing written"), std::string::npos) << r.err;
  // Compares names and bytes, so a file that was added, removed or altered would show.
  EXPECT_EQ(snapshot(data.path()), before);

  // A broken source must not even create the output directory.
  const std::string fresh = (scratch.path() / "never-made").string();
  EXPECT_EQ(run_tool({"-o", fresh, bad_path}, scratch).status, 1);
  EXPECT_FALSE(fs::exists(fresh));
}

// Sources past the reader's limits end in one error at their place and exit 1, like any other
// broken source: nested aliases, lists 50000 deep, a file past 16 MiB.
TEST(RulesCompileTool, ASourcePastTheReadersLimitsIsAnErrorAtItsPlace) {
  TempDir scratch, data;
  // The columns follow from the limits. In deep.json the text before the lists is 10 characters
  // long, so the 64th opening bracket is at column 74; with the outer object that is level 65, one
  // past the limit of 64. In big.json the limit is 16777216 bytes, and the error points at the
  // byte after it.
  const struct {
    const char *name;
    std::string text, error;
  } cases[] = {
      {"bomb.yaml", vrex::testing::alias_bomb(), ":7:4: error: source: more than 1000000 values once its aliases are expanded"},
      {"deep.json", "{\"rules\": " + vrex::testing::nested_lists(50000) + "}",
       ":1:74: error: source: lists and objects nest deeper than 64 levels"},
      {"big.json", "[" + std::string(16u << 20, ' ') + "]", ":1:16777217: error: source: the source is larger than 16 MiB"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = scratch.write(k.name, k.text);
    const ToolRun r = run_tool({"-q", "-o", data.path().string(), path}, scratch);
    EXPECT_EQ(r.status, 1);
    // The error has to open the error output and end its line there, so nothing may be printed
    // before it.
    EXPECT_EQ(r.err.rfind(path + k.error + "\n", 0), 0u) << r.err;
    EXPECT_TRUE(fs::is_empty(data.path()));
  }
}

TEST(RulesCompileTool, CommandLine) {
  TempDir scratch;
  const std::string src = scratch.write("r.json", base_source().dump());
  // Exit status 0 is success, 1 a source that cannot be used, 2 a wrong command line. An empty out
  // or err means that this stream is not checked, not that it has to be empty.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, "Usage: vrex_rules_compile", ""},
      {{"--version"}, 0, "vrex_rules_compile 1.0.0", ""},
      {{"--check", src}, 0, "1 rules, no errors", ""},
      {{}, 2, "", "Usage:"},
      {{"--bogus", src}, 2, "", "unknown option --bogus"},
      {{"--write", "v3", src}, 2, "", "unknown file kind"},
      {{"-o"}, 2, "", "needs a value"},
      {{(scratch.path() / "missing.json").string()}, 1, "", "missing.json: source: cannot be read"},
  };
  for (const auto &tc : cases) {
    const ToolRun r = run_tool(tc.args, scratch);
    const std::string label = tc.args.empty() ? "(none)" : tc.args[0];
    EXPECT_EQ(r.status, tc.status) << label;
    if (!tc.out.empty()) {
      EXPECT_NE(r.out.find(tc.out), std::string::npos) << label << ": " << r.out;
    }
    if (!tc.err.empty()) {
      EXPECT_NE(r.err.find(tc.err), std::string::npos) << label << ": " << r.err;
    }
  }
  // --check wrote nothing beside the source and the tool's output.
  EXPECT_EQ(names(snapshot(scratch.path())), (std::set<std::string>{"r.json", "tool.out", "tool.err"}));
}

// ---- What is written ----------------------------------------------------------------------------

TEST(RulesCompileInstall, WritesTheChosenFiles) {
  json src = base_source();
  // The base source has no per-script rules, and the script-rules case needs some to produce its
  // files.
  src["script_rules"] = {{{"script", "*"}, {"rules", {{{"id", 5001}, {"flow", {{"letter", "e"}}}}}}}};
  const c::Compiled compiled = compile_ok(src);
  const std::set<std::string> v1 = {".rules", ".rulesdump", ".rulesindex"}, script = {"scriptward.compiled.rules/autorules.slist",
                                                                       "scriptward.compiled.rules/autorules.slistdump",
                                                                       "scriptward.compiled.rules/s0.srule",
                                                                       "scriptward.compiled.rules/s0.sruledump"};
  // The base source has neither a whitelist nor exclude patterns, yet both files are expected when
  // they are asked for: the choice of outputs decides what is written, not whether the source has
  // content for it.
  struct Case {
    const char *list;
    bool versioned;
    std::set<std::string> files;  // besides ".vrex-lock"
  } cases[] = {
      {"v1", false, v1},
      {"v1", true, {"sigs/PA_RULES_VERSION/.rules", "sigs/PA_RULES_VERSION/.rulesdump", "sigs/PA_RULES_VERSION/.rulesindex"}},
      {"v2", false, {".rules.v2", ".rules.v2index"}},
      {"whitelist,exclude", false, {"rules_whitelist", "pd-combined-compiled"}},
      {"script-rules", false, script},
  };
  for (const auto &tc : cases) {
    // A new directory for each case, so files from one choice cannot appear in the listing of the
    // next, and the install number starts at 1.
    TempDir dir;
    c::InstallOptions options;
    ASSERT_TRUE(c::parse_outputs(tc.list, &options.outputs)) << tc.list;
    options.versioned = tc.versioned;
    ASSERT_EQ(c::install_compiled(compiled, dir.path().string(), options), "") << tc.list;
    const auto snap = snapshot(dir.path());
    std::set<std::string> expected = tc.files;
    // Both lock files appear whatever outputs are chosen. They lie beside the install folder and
    // not in it, which is why the listing of the folder below adds the manifests to tc.files and
    // no locks.
    expected.insert(".vrex-lock");
    expected.insert(".vrex-install-lock");
    EXPECT_EQ(names(snap), expected) << tc.list << (tc.versioned ? " versioned" : "");
    EXPECT_EQ(snap.at(".vrex-lock"), "");
    // The files are those of one install folder, with its manifest and the compiler's fast-digest
    // list (which stays inside the folder: no fixed name of the data directory links to it).
    const std::string install = current_install(dir.path());
    EXPECT_EQ(install, ".vrex-install-000001");
    std::set<std::string> in_folder;
    // Walks the folder itself and not the fixed names, so files without a link in the data
    // directory are found too.
    for (const auto &e : fs::recursive_directory_iterator(dir.path() / install))
      if (e.is_regular_file()) in_folder.insert(fs::relative(e.path(), dir.path() / install).string());
    std::set<std::string> listed = tc.files;
    listed.insert(".vrex-manifest");
    listed.insert(".vrex-manifest.xxh");
    EXPECT_EQ(in_folder, listed) << tc.list;
  }
}

TEST(RulesCompileInstall, AnExistingLockFileIsKept) {
  TempDir dir;
  // The content marks the file: if the installer truncated or recreated it, the text would be
  // gone.
  dir.write(".vrex-lock", "held by the site");
  ASSERT_EQ(c::install_compiled(compile_ok(base_source()), dir.path().string(), {}), "");
  EXPECT_EQ(read_file(dir.file(".vrex-lock")), "held by the site");
}

TEST(RulesCompileInstall, EveryFileIsReplacedByARenameAndOldReadersKeepTheOldFile) {
  TempDir dir;
  json a = base_source();
  a["script_rules"] = {{{"script", "*"}, {"rules", {{{"id", 5001}, {"flow", {{"letter", "e"}}}}}}}};
  a["exclude"] = {"^/tmp/"};
  ASSERT_EQ(c::install_compiled(compile_ok(a), dir.path().string(), {}), "");
  const auto before = snapshot(dir.path());
  std::map<std::string, ino_t> inodes;
  // Inode numbers tell a replaced file from one rewritten in place, even where the bytes are
  // equal.
  for (const auto &[name, bytes] : before) inodes[name] = inode(dir.file(name));
  // Stands for a reader that opened the rules before the replacement and goes on reading during
  // it.
  const int old_rules = open(dir.file(".rules").c_str(), O_RDONLY);
  ASSERT_GE(old_rules, 0);

  // The second source changes the flow, the exclude patterns, the whitelist and the per-script
  // rule, so that the outputs get different bytes, apart from the per-script index handled in the
  // loop.
  json b = a;
  b["rules"][0]["flow"] = {{"pattern", "e\\|z\\|"}};
  b["exclude"] = {"^/var/tmp/"};
  b["whitelist"] = {{{"script", "/x.php"}, {"rules", {1001}}}};
  b["script_rules"][0]["rules"][0]["flow"] = {{"letter", "z"}};
  ASSERT_EQ(c::install_compiled(compile_ok(b), dir.path().string(), {}), "");
  const auto after = snapshot(dir.path());
  EXPECT_EQ(names(after), names(before)) << "no staging folder or stray file is left";
  for (const auto &[name, bytes] : before) {
    // A lock belongs to the file, not to its name. If an install replaced a lock file, one process
    // could hold the old file and another the new one, and neither would wait for the other.
    if (name == ".vrex-lock" || name == ".vrex-install-lock") {
      EXPECT_EQ(inode(dir.file(name)), inodes[name]) << name;
      continue;
    }
    EXPECT_NE(inode(dir.file(name)), inodes[name]) << name << " was rewritten in place";
    // The per-script index names the same scripts in both sets: the same bytes, in a new file.
    if (name == "scriptward.compiled.rules/autorules.slist") {
      EXPECT_EQ(after.at(name), bytes) << name << " differs for the same index";
      continue;
    }
    EXPECT_NE(after.at(name), bytes) << name << " did not change";
  }
  // The descriptor opened before still reads the whole old file.
  std::string old_bytes;
  char buf[4096];
  for (ssize_t n; (n = read(old_rules, buf, sizeof buf)) > 0;) old_bytes.append(buf, static_cast<std::size_t>(n));
  close(old_rules);
  // A replaced name leaves the open file intact. Had the installer written into the old file, the
  // descriptor would now deliver new or mixed bytes.
  EXPECT_EQ(old_bytes, before.at(".rules"));
}

// A write that fails (here a file-size limit, with SIGXFSZ ignored) ends the install with a
// message naming the file and the system's reason; the install in force stays, and no staging
// folder is left.
TEST(RulesCompileInstall, AFailedWriteReplacesNothing) {
  TempDir dir;
  ASSERT_EQ(c::install_compiled(compile_ok(base_source()), dir.path().string(), {}), "");
  const auto before = snapshot(dir.path());
  const std::set<std::string> top_before = top_names(dir.path());
  json b = base_source();
  b["rules"][0]["flow"] = {{"letter", "e"}};
  // Compiled before the fork, so the child does nothing but the install and its failure can come
  // from nowhere else.
  const c::Compiled compiled = compile_ok(b);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The limit and the signal setting are confined to the child and do not touch the test process.
  // With SIGXFSZ ignored, a write past 2000 bytes fails with EFBIG instead of ending the process.
  // The message goes back through a pipe, to which the file-size limit does not apply.
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {2000, 2000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string failure = c::install_compiled(compiled, dir.path().string(), {});
    (void)!write(pipe_fds[1], failure.data(), failure.size());
    // _exit skips the exit handlers and buffered output inherited from the test program. Status 3
    // stands for the expected failure, 0 for an install that went through against expectation.
    _exit(failure.empty() ? 0 : 3);
  }
  // The parent has to close its own write end, or the read loop below would not see the end of the
  // data after the child has gone.
  close(pipe_fds[1]);
  std::string failure;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) failure.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << failure;
  EXPECT_NE(failure.find(std::strerror(EFBIG)), std::string::npos) << failure;
  EXPECT_NE(failure.find(dir.path().string()), std::string::npos) << failure;
  EXPECT_EQ(snapshot(dir.path()), before);
  // snapshot() leaves out install and staging folders, so this second comparison is the one that
  // would notice a folder left behind by the failed install.
  EXPECT_EQ(top_names(dir.path()), top_before);
}

// The switch to a new install waits while a reader holds its shared lock on ".vrex-lock"; the
// new install folder is complete by then.
TEST(RulesCompileInstall, ReplacingRulesWaitsForTheReadersLock) {
  // The tool runs as a separate process because these record locks belong to a process: an install
  // inside the test would not be held up by the test's own lock.
  TempDir scratch, data;
  const std::string a = scratch.write("a.json", base_source().dump());
  ASSERT_EQ(run_tool({"-q", "-o", data.path().string(), a}, scratch).status, 0);
  const ino_t rules_before = inode(data.file(".rules")), dump_before = inode(data.file(".rulesdump"));
  const std::string install_before = current_install(data.path());

  const int lock = open(data.file(".vrex-lock").c_str(), O_RDONLY);
  ASSERT_GE(lock, 0);
  // Start and length stay 0, which covers the whole file whatever its size. A read lock needs no
  // more than the read-only descriptor.
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(lock, F_SETLK, &fl), 0);

  json bsrc = base_source();
  bsrc["rules"][0]["flow"] = {{"letter", "e"}};
  const std::string b = scratch.write("b.json", bsrc.dump());
  const pid_t pid = start_tool({"-q", "-o", data.path().string(), b}, scratch);
  // The folder shows up before the switch, so its appearance means the tool has got that far. The
  // deadline turns a tool that hangs or fails early into a test failure instead of an endless
  // loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const fs::path next = data.path() / ".vrex-install-000002";
  while (!fs::exists(next) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(next)) << "the tool never made its install folder";
  // Gives a tool that ignored the lock time to finish the switch, so that the checks below would
  // catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running. The link and the inode
  // numbers then confirm that the old install is still the one in force.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the tool did not wait for the lock";
  EXPECT_EQ(current_install(data.path()), install_before);
  EXPECT_EQ(inode(data.file(".rules")), rules_before);
  EXPECT_EQ(inode(data.file(".rulesdump")), dump_before);

  close(lock);  // releases the shared lock
  // Waits for the tool, which can go on now that the lock is gone. The link then names the second
  // install, and both rule files are different files from before.
  const ToolRun r = finish_tool(pid, scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(current_install(data.path()), ".vrex-install-000002");
  EXPECT_NE(inode(data.file(".rules")), rules_before);
  EXPECT_NE(inode(data.file(".rulesdump")), dump_before);
}

}  // namespace
