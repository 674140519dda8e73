// The PHP host in the real php-cli: one rule set, written in both database generations, is
// installed into the data directory of the host's engine copy; php runs the scripts of scripts/
// with the extension loaded, and its status, output and debug log are compared with the verdicts
// the rules call for.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host_process.h"
#include "host_rules.h"
#include "compiler/pd_builder.h"
#include "compiler/rules_builder.h"
#include "support/temp_dir.h"
#include "compiler/whitelist_writer.h"
#include <vrex/vrex.h>

extern char **environ;

namespace {

namespace fs = std::filesystem;
namespace rdb = vrex::rulesdb;
using namespace vrex::php_host;
using vrex::testing::read_file;
using vrex::testing::TempDir;

const std::string kDataDir = VREX_HOST_DATA_DIR;
const std::string kScripts = VREX_HOST_SCRIPTS;

enum class Gen { first, second };

std::string gen_name(const ::testing::TestParamInfo<Gen> &info) {
  return info.param == Gen::first ? "FirstGeneration" : "SecondGeneration";
}
void PrintTo(Gen gen, std::ostream *os) { *os << (gen == Gen::first ? "first generation" : "second generation"); }

rdb::Database first_generation() {
  rdb::Database db;
  db.hook("base64_decode", 'b');
  db.hook("system", 'x');
  db.hook("fsockopen", 'k');
  db.hook("file_get_contents", 'f');
  db.hook("strrev", 'r');
  db.hook("str_rot13", 'o');
  db.hook("eval", 'e');

  rdb::Rule command;
  command.rule_id = kDecodedCommand;
  command.rule_name = "decoded command";
  command.flow_pattern = rdb::compiled("x\\|(?:[^|]\\|)*[bB]\\|");
  rdb::Rule mail;
  mail.rule_id = kMailPort;
  mail.rule_name = "mail port";
  mail.flow_match = 2;
  mail.flow_letter = 'k';
  mail.mail_rule = 1;
  rdb::Rule passwd;
  passwd.rule_id = kPasswordFile;
  passwd.rule_name = "password file";
  passwd.flow_match = 2;
  passwd.flow_letter = 'f';
  passwd.param0_test = rdb::prefix_test("/etc/passwd");
  rdb::Rule eval;
  eval.rule_id = kDecodedEval;
  eval.rule_name = "decoded eval";
  eval.flow_pattern = rdb::compiled("e\\|(?:[^|]\\|)*[bB]\\|");
  rdb::Rule danger;
  danger.rule_id = kDangerFile;
  danger.rule_name = "danger file";
  danger.flow_match = 2;
  danger.flow_letter = 'f';
  danger.file_mode = 1;
  rdb::Rule marked;
  marked.rule_id = kMarkedScript;
  marked.rule_name = "marked script";
  marked.rule_flags = 8;
  marked.flow_match = 2;
  marked.script_test_kind = 1;
  marked.script_suffix = "_marked.php";
  rdb::Rule internal;
  internal.rule_id = kInternal;
  internal.rule_name = "internal";
  internal.flow_match = 2;
  internal.flow_letter = 'o';
  internal.param0_test = rdb::prefix_test("internal");

  const std::size_t keyed = db.add_rule(passwd);
  std::vector<std::size_t> always;
  for (const rdb::Rule &r : {command, mail, eval, danger, marked, internal}) always.push_back(db.add_rule(r));
  db.chains.push_back({.chain_key = 'f', .chain_name = "reads", .check_always = 0, .rules = {keyed}});
  db.chains.push_back({.chain_key = 0, .chain_name = "every call", .check_always = 1, .rules = always});
  return db;
}

void write_file(const std::string &path, const std::string &bytes) {
  fs::create_directories(fs::path(path).parent_path());
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// Empties the data directory and installs the rule set in one generation, with a whitelist that
// exempts webshell_allowed.php from the decoded-command rule.
void install(Gen gen) {
  std::error_code ec;
  fs::remove_all(kDataDir, ec);
  fs::create_directories(kDataDir);
  if (gen == Gen::first) {
    rdb::install_database(first_generation(), kDataDir);
  } else {
    write_file(kDataDir + ".rules.v2", vrex::testing::build_pd_database(vrex::php_host::second_generation()).bytes);
  }
  write_file(kDataDir + "rules_whitelist",
             vrex::testing::whitelist_file_v4({{kScripts + "webshell_allowed.php", {kDecodedCommand}}}));
}

struct PhpRun {
  int status = -1;
  std::string out;       // standard output and standard error together, as a terminal shows them
  std::string valgrind;  // valgrind's own report, when run under it
};

int spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string &out) {
  return wait_for(start_process(std::move(argv), std::move(env), out));
}

bool have_valgrind() {
  const std::string path = VREX_VALGRIND;
  return !path.empty() && path.find("NOTFOUND") == std::string::npos;
}

// The command line of php -n (no php.ini) with the extension and the given settings, under
// valgrind (its report into the file report) when report is not empty, and its environment.
std::vector<std::string> php_command(const std::vector<std::string> &settings, const std::string &report) {
  std::vector<std::string> argv;
  if (!report.empty()) {
    argv = {VREX_VALGRIND, "--log-file=" + report, "--error-exitcode=97", "--leak-check=full",
            "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect"};
  }
  argv.insert(argv.end(), {VREX_PHP, "-n", "-d", std::string("extension=") + VREX_HOST_EXTENSION, "-d",
                           "display_errors=1", "-d", "log_errors=0", "-d", "html_errors=0"});
  for (const std::string &s : settings) argv.insert(argv.end(), {"-d", s});
  return argv;
}
std::vector<std::string> php_environment(bool under_valgrind) {
  std::vector<std::string> env = own_environment();
  if (under_valgrind) {
    // PHP's own allocator hides blocks from valgrind; keep the extension mapped for the report.
    env.emplace_back("USE_ZEND_ALLOC=0");
    env.emplace_back("ZEND_DONT_UNLOAD_MODULES=1");
  }
  return env;
}

// php-cli on the script at path.
PhpRun run_php(const std::vector<std::string> &settings, const std::string &path,
               const std::vector<std::string> &args = {}, bool under_valgrind = false) {
  TempDir io;
  const std::string out = io.file("out"), report = under_valgrind ? io.file("valgrind") : "";
  std::vector<std::string> argv = php_command(settings, report);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  PhpRun r;
  r.status = spawn(argv, php_environment(under_valgrind), out);
  r.out = read_file(out);
  if (under_valgrind) r.valgrind = read_file(report);
  return r;
}

// php's built-in web server on scripts/: one process that serves request after request, so that
// module start, request start and end, and module end run as under a real server.
class PhpServer {
 public:
  PhpServer(const std::vector<std::string> &settings, bool under_valgrind) {
    port_ = free_port();
    std::vector<std::string> argv = php_command(settings, under_valgrind ? io_.file("valgrind") : "");
    argv.insert(argv.end(), {"-S", "127.0.0.1:" + std::to_string(port_), "-t", kScripts});
    pid_ = start_process(argv, php_environment(under_valgrind), io_.file("out"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!accepts() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PhpServer() { stop(); }
  PhpServer(const PhpServer &) = delete;
  PhpServer &operator=(const PhpServer &) = delete;

  // The body of the response to GET /name (empty when there was none).
  std::string get(const std::string &name) const {
    const int fd = connect_to_server();
    if (fd < 0) return "";
    const std::string request = "GET /" + name + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    std::string response;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    const std::size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
  }

  // Ends the server as an operator does (SIGINT: it shuts the module down) and returns its status.
  int stop() {
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      status_ = wait_for(pid_);
      pid_ = -1;
    }
    return status_;
  }
  std::string valgrind_report() const { return read_file(io_.file("valgrind")); }

 private:
  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
  }
  int connect_to_server() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  bool accepts() const {
    const int fd = connect_to_server();
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  TempDir io_;
  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A script of scripts/.
std::string script(const std::string &name) { return kScripts + name; }

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The debug-log lines of the php process: the file is the given path, ".", its process id.
std::string debug_log_of(const TempDir &dir) {
  std::string all;
  for (const auto &entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("matches.", 0) == 0) all += read_file(entry.path().string());
  }
  return all;
}

// The settings of a mode: "log", "block" (the request ends with a fatal error) or "exception"
// (block mode with the catchable exception).
std::vector<std::string> mode_settings(const std::string &mode) {
  if (mode == "exception") return {"vrex.mode=block", "vrex.block_action=exception"};
  return {"vrex.mode=" + mode};
}

// The verdict a run shows for rule (0: nothing may be acted on) in mode "log", "block" or
// "exception"; effect is what the script prints when the call the rule is about went ahead
// (nullptr: nothing to see).
void expect_verdict(const PhpRun &run, unsigned rule, const std::string &mode, const char *effect) {
  const std::string id = std::to_string(rule);
  if (rule == 0) {
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, "END")) << run.out;
    EXPECT_FALSE(contains(run.out, "vrex")) << run.out;
  } else if (mode == "log") {
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, "END")) << run.out;
    EXPECT_TRUE(contains(run.out, "Warning: ")) << run.out;
    EXPECT_TRUE(contains(run.out, "vrex: rule " + id + " \"")) << run.out;
    EXPECT_TRUE(contains(run.out, "(Common recognizer)")) << run.out;
  } else {
    EXPECT_EQ(run.status, 255);
    EXPECT_FALSE(contains(run.out, "END")) << run.out;
    EXPECT_TRUE(contains(run.out, mode == "exception" ? "Uncaught VrexBlockedException" : "Fatal error: "))
        << run.out;
    EXPECT_TRUE(contains(run.out, "refused by rule " + id + " \"")) << run.out;
  }
  if (effect != nullptr) {
    EXPECT_EQ(contains(run.out, effect), rule == 0 || mode == "log") << run.out;
  }
}

class PhpHost : public ::testing::TestWithParam<Gen> {
 protected:
  void SetUp() override { install(GetParam()); }
  // For runs under valgrind the second-generation database is compiled under valgrind too, for the
  // processor features php will see there.
  void install_for_valgrind() {
    if (GetParam() != Gen::second) return;
    TempDir io;
    ASSERT_EQ(spawn({VREX_VALGRIND, "--quiet", "--error-exitcode=97", VREX_HOST_PD_WRITER, kDataDir + ".rules.v2"},
                    own_environment(), io.file("out")),
              0)
        << read_file(io.file("out"));
  }
};

// Number of times part occurs in text.
std::size_t count_of(const std::string &text, const std::string &part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

// Every script in both modes: a matching script is warned about in "log" mode and runs to its end;
// in "block" mode the matching call is refused with an exception before it runs.
TEST_P(PhpHost, VerdictsPerScriptAndMode) {
  struct Case {
    const char *script;
    unsigned rule;        // 0: nothing may be acted on
    const char *effect;   // output of the call that the rule is about, absent when blocked
  };
  const Case cases[] = {
      {"benign.php", 0, "read"},
      {"webshell.php", kDecodedCommand, "ran-42"},
      {"webshell_allowed.php", 0, "ran-42"},
      {"mail_port.php", kMailPort, nullptr},
      {"passwd.php", kPasswordFile, nullptr},
      {"eval_decoded.php", kDecodedEval, "eval-ran"},
      {"internal.php", 0, "vagreany hfr"},
  };
  for (const Case &c : cases) {
    for (const char *mode : {"log", "block", "exception"}) {
      SCOPED_TRACE(std::string(c.script) + " in " + mode + " mode");
      const PhpRun run = run_php(mode_settings(mode), script(c.script));
      expect_verdict(run, c.rule, mode, c.effect);
    }
  }
}

// What the host saw, from its debug log: the internal-band rule did match, the host only did not
// act on it; the whitelisted script produced no match at all.
TEST_P(PhpHost, DebugLogShowsMatchesActedOnOrNot) {
  TempDir logs;
  const std::string log = "vrex.debug_log=" + logs.file("matches");
  PhpRun run = run_php({"vrex.mode=block", log}, script("internal.php"));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(contains(debug_log_of(logs), "MATCH str_rot13 rule=120001 recognizer=5 action=none")) << debug_log_of(logs);

  TempDir logs2;
  run = run_php({"vrex.mode=block", "vrex.debug_log=" + logs2.file("matches")}, script("webshell_allowed.php"));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(debug_log_of(logs2), "");

  TempDir logs3;
  run = run_php({"vrex.mode=log", "vrex.debug_log=" + logs3.file("matches")}, script("webshell.php"));
  EXPECT_TRUE(contains(debug_log_of(logs3), "MATCH system rule=1001 recognizer=4 action=log")) << debug_log_of(logs3);
}

// The functions the database names are the ones hooked, with their letters; eval through the
// compiler hook.
TEST_P(PhpHost, HooksTheFunctionsOfTheDatabase) {
  const PhpRun run = run_php({}, script("hooked.php"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "base64_decode=b\neval=e\nfile_get_contents=f\nfsockopen=k\nstr_rot13=o\nstrrev=r\nsystem=x\n");
}

// A file marked in the malware directory (by the SHA-256 of its path) is refused only while the
// directory is configured.
TEST_P(PhpHost, DangerFileOfTheMalwareDirectory) {
  TempDir files, malware;
  const std::string marked = files.write("marked.txt", "marked-content");
  char digest[64];
  vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(marked.data()), marked.size(), digest);
  malware.write(std::string(digest, sizeof digest), "");

  PhpRun run = run_php({"vrex.mode=block", "vrex.malware_dir=" + malware.path().string()}, script("danger.php"), {marked});
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(contains(run.out, "refused by rule " + std::to_string(kDangerFile))) << run.out;
  EXPECT_FALSE(contains(run.out, "marked-content")) << run.out;

  run = run_php({"vrex.mode=block"}, script("danger.php"), {marked});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(contains(run.out, "marked-content\nEND")) << run.out;
}

// The request-start check looks at the script before its first line: "log" warns and runs it,
// "block" ends the request before the script runs.
TEST_P(PhpHost, RequestStartRule) {
  PhpRun run = run_php({"vrex.mode=log"}, script("request_marked.php"));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(contains(run.out, "vrex: rule " + std::to_string(kMarkedScript) + " \"marked script\"")) << run.out;
  EXPECT_TRUE(contains(run.out, "END")) << run.out;

  run = run_php({"vrex.mode=block"}, script("request_marked.php"));
  EXPECT_NE(run.status, 0);
  EXPECT_TRUE(contains(run.out, "request refused by rule " + std::to_string(kMarkedScript))) << run.out;
  EXPECT_FALSE(contains(run.out, "END")) << run.out;

  run = run_php({"vrex.mode=block"}, script("benign.php"));
  EXPECT_EQ(run.status, 0) << run.out;
}

// The flow the loop leaves: its 512 newest calls, newest first.
std::string expected_loop_flow(int count) {
  std::string oldest_first;
  for (int i = 0; i < count; i++) {
    oldest_first += "bro"[i % 3];
    if (i % 500 == 499) oldest_first += 'f';
  }
  std::string flow;
  for (std::size_t n = 0; n < 512 && n < oldest_first.size(); n++) {
    flow += oldest_first[oldest_first.size() - 1 - n];
    flow += '|';
  }
  return flow;
}

TEST_P(PhpHost, LongRequestKeepsTheNewestFlowEntries) {
  const PhpRun run = run_php({"vrex.mode=log"}, script("loop.php"), {"3000"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(contains(run.out, "FLOW:" + expected_loop_flow(3000) + "\nEND")) << run.out;
}

// valgrind's "in use at exit" line, e.g. "in use at exit: 89,619 bytes in 1,460 blocks".
std::string in_use_at_exit(const std::string &report) {
  const std::size_t at = report.find("in use at exit: ");
  if (at == std::string::npos) return "";
  return report.substr(at, report.find('\n', at) - at);
}

// A few thousand hooked calls, matches among them, under valgrind: no memory error, nothing lost,
// and what is still held at exit does not grow with the number of calls.
TEST_P(PhpHost, LongRequestUnderValgrindLeaksNothing) {
  if (!have_valgrind()) GTEST_SKIP() << "valgrind not found";
  install_for_valgrind();
  TempDir logs;
  const PhpRun shorter = run_php({"vrex.mode=log"}, script("loop.php"), {"300"}, true);
  const PhpRun longer = run_php({"vrex.mode=log", "vrex.debug_log=" + logs.file("matches")}, script("loop.php"),
                                {"3000"}, true);
  EXPECT_EQ(shorter.status, 0) << shorter.out << shorter.valgrind;
  EXPECT_EQ(longer.status, 0) << longer.out << longer.valgrind;
  EXPECT_TRUE(contains(longer.out, "FLOW:" + expected_loop_flow(3000) + "\nEND")) << longer.out;
  // The reads of the password file among the calls were checked and matched.
  EXPECT_EQ(count_of(debug_log_of(logs), "MATCH file_get_contents rule=1003 recognizer=4 action=log"), 6u);
  EXPECT_NE(in_use_at_exit(longer.valgrind), "");
  EXPECT_EQ(in_use_at_exit(longer.valgrind), in_use_at_exit(shorter.valgrind));
}

// Rounds of requests to one server process in "block" mode: each request starts with an empty
// flow, a refused call leaves nothing behind for the next request, and the whitelist entry of a
// script holds request after request.
void serve_rounds(const PhpServer &server, int rounds) {
  for (int i = 0; i < rounds; i++) {
    SCOPED_TRACE("round " + std::to_string(i));
    EXPECT_EQ(server.get("request_flow.php"), "FLOW:r|b|\n");
    const std::string shell = server.get("webshell.php");
    EXPECT_TRUE(contains(shell, "refused by rule " + std::to_string(kDecodedCommand))) << shell;
    EXPECT_FALSE(contains(shell, "ran-42")) << shell;
    const std::string allowed = server.get("webshell_allowed.php");
    EXPECT_TRUE(contains(allowed, "ran-42\nEND")) << allowed;
  }
}

TEST_P(PhpHost, ServerRequestsEachStartAfresh) {
  PhpServer server({"vrex.mode=block"}, false);
  serve_rounds(server, 3);
  EXPECT_EQ(server.stop(), 0);
}

// Many requests under valgrind: what the server still holds when it ends does not grow with the
// number of requests, and nothing is lost.
TEST_P(PhpHost, ServerUnderValgrindHoldsNothingPerRequest) {
  if (!have_valgrind()) GTEST_SKIP() << "valgrind not found";
  install_for_valgrind();
  std::string in_use[2];
  const int rounds[2] = {2, 20};
  for (int i = 0; i < 2; i++) {
    // The refusal as an exception: a fatal error's bailout leaves PHP's own compiled script behind
    // when PHP allocates with malloc (as under valgrind here), which is not the host's to free.
    PhpServer server({"vrex.mode=block", "vrex.block_action=exception"}, true);
    serve_rounds(server, rounds[i]);
    EXPECT_EQ(server.stop(), 0) << server.valgrind_report();
    in_use[i] = in_use_at_exit(server.valgrind_report());
  }
  EXPECT_NE(in_use[0], "");
  EXPECT_EQ(in_use[1], in_use[0]);
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, PhpHost, ::testing::Values(Gen::first, Gen::second), gen_name);

// The sample rule set of examples/rules, compiled by vrex_rules_compile into one generation. Its
// paths name a site under /var/www/site; the site of site/ is copied to a folder of the test's own
// and the source's paths are moved there with it.
class SampleSite : public ::testing::TestWithParam<Gen> {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string() + "/site";
    fs::copy(VREX_HOST_SITE, root_, fs::copy_options::recursive);
    marked_ = dir_.write("site/data/marked.txt", "marked-content");
    char digest[64];
    vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(marked_.data()), marked_.size(), digest);
    malware_.write(std::string(digest, sizeof digest), "");

    std::string source = read_file(VREX_SAMPLE_RULES);
    ASSERT_TRUE(contains(source, "/var/www/site/"));
    for (std::size_t at; (at = source.find("/var/www/site")) != std::string::npos;) {
      source.replace(at, std::strlen("/var/www/site"), root_);
    }
    const std::string rules = dir_.write("sample.json", source);

    std::error_code ec;
    fs::remove_all(kDataDir, ec);
    const char *files = GetParam() == Gen::first ? "v1,whitelist,script-rules,exclude" : "v2,whitelist,script-rules,exclude";
    const std::string out = dir_.file("compile.out");
    ASSERT_EQ(spawn({VREX_RULES_COMPILE, "-q", "-o", kDataDir, "--write", files, rules}, own_environment(), out), 0)
        << read_file(out);
  }
  std::string page(const std::string &name) const { return root_ + "/" + name; }
  std::string malware_dir() const { return "vrex.malware_dir=" + malware_.path().string(); }

  TempDir dir_, malware_;
  std::string root_, marked_;
};

TEST_P(SampleSite, VerdictsPerScriptAndMode) {
  struct Case {
    const char *page;
    unsigned rule;       // 0: nothing may be acted on
    const char *effect;  // output of the call that the rule is about
  };
  const Case cases[] = {
      {"index.php", 0, "hello read 42"},
      {"webshell.php", 1001, "decoded-ran"},
      {"vendor/legacy/loader.php", 0, "decoded-ran"},  // whitelisted for 1001
      {"mailer.php", 2001, "socket-tried"},
      {"reader.php", 3001, "marked-content"},
      {"includer.php", 3001, "marked-content"},
      {"cache_writer.php", 3002, "file-present"},
      {"upload.php", 5001, "ran-42"},  // a per-script rule
  };
  for (const Case &c : cases) {
    for (const char *mode : {"log", "block"}) {
      SCOPED_TRACE(std::string(c.page) + " in " + mode + " mode");
      fs::remove_all(root_ + "/cache");
      const PhpRun run = run_php({std::string("vrex.mode=") + mode, malware_dir()}, page(c.page));
      expect_verdict(run, c.rule, mode, c.effect);
    }
  }
}

// The settings the host hands the engine at start-up: without the malware directory nothing is
// danger-marked; with the exclude list switched off the cache folder is not special.
TEST_P(SampleSite, MalwareDirectoryAndExcludeListSettings) {
  PhpRun run = run_php({"vrex.mode=block"}, page("reader.php"));
  expect_verdict(run, 0, "block", "marked-content");
  run = run_php({"vrex.mode=block", "vrex.exclude_list=0"}, page("cache_writer.php"));
  expect_verdict(run, 0, "block", "file-present");
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, SampleSite, ::testing::Values(Gen::first, Gen::second), gen_name);

// Without an installed database the extension stays out of the way.
TEST(PhpHostWithoutDatabase, ScriptsRunUnhooked) {
  std::error_code ec;
  fs::remove_all(kDataDir, ec);
  fs::create_directories(kDataDir);
  const PhpRun run = run_php({"vrex.mode=block"}, script("webshell.php"));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(contains(run.out, "vrex: cannot load the rules database (code 2)")) << run.out;
  EXPECT_TRUE(contains(run.out, "ran-42\nEND")) << run.out;
}

}  // namespace
