// The PHP host inside real php-cli and php-fpm processes with opcache on: every way PHP can call a
// hooked function runs the real function and is checked like a direct call, a log-mode match never
// changes a call, every include and eval is checked whatever opcache holds, arrays and objects
// reach the parameter tests, methods of internal classes can be hooked, and the optimizer does not
// evaluate hooked calls at compile time. The rule set is calls/rules.json, compiled by
// vrex_rules_compile in each database generation.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "fpm_server.h"

namespace {

using namespace vrex::php_host;

struct PhpRun {
  int status = -1;
  std::string out;
};

class PhpCalls : public ::testing::TestWithParam<Gen> {
 protected:
  void SetUp() override {
    empty_data_dir();
  }

  // Compiles the rule set with rule 7001 matching the calls of the functions of letters.
  void compile(const std::string &letters) {
    ASSERT_TRUE(site_.compile(GetParam(), "v0", kDataDir, {{"@LETTERS@", letters}}));
  }

  // php-cli on script with opcache and its optimizer on, the extension loaded unless bare.
  PhpRun php(const std::string &script, const std::vector<std::string> &settings, bool bare = false,
          const std::vector<std::string> &args = {}) const {
    std::vector<std::string> argv = {VREX_PHP, "-n", "-d", "zend_extension=opcache.so", "-d", "opcache.enable_cli=1",
                                     "-d", "opcache.file_update_protection=0",
                                     "-d", "display_errors=1", "-d", "log_errors=0", "-d", "html_errors=0",
                                     "-d", "error_reporting=-1", "-d", "sendmail_path=/bin/true"};
    // The settings first: an extension they load (ffi) starts before the host, which then finds its classes.
    for (const std::string &s : settings) argv.insert(argv.end(), {"-d", s});
    if (!bare) argv.insert(argv.end(), {"-d", std::string("extension=") + VREX_HOST_EXTENSION});
    argv.push_back(site_.page(script));
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = scratch_.file("php.out");
    PhpRun run;
    run.status = wait_for(start_process(argv, own_environment(), out));
    run.out = read_file(out);
    return run;
  }

  // The files the last run of forms.php wrote, emptied for the next run.
  std::set<std::string> take_written() const {
    std::set<std::string> names;
    const fs::path out = site_.root() + "/out";
    if (!fs::exists(out)) return names;
    for (const auto &entry : fs::directory_iterator(out)) {
      if (read_file(entry.path().string()) == "data") names.insert(entry.path().filename().string());
    }
    fs::remove_all(out);
    return names;
  }

  // Match records of the audit log by function.
  static std::map<std::string, int> audit_counts(const std::string &path) {
    std::map<std::string, int> counts;
    const std::string text = read_file(path);
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const nlohmann::json j = nlohmann::json::parse(text.substr(at, end - at));
      if (j.at("event") == "match") counts[j.at("function").get<std::string>()]++;
    }
    fs::remove(path);
    return counts;
  }

  Site site_{VREX_HOST_SITE_FILES};
  TempDir scratch_;
};

// Lines of forms.php's output ("form function result") up to its last, "END".
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos && (out.empty() || out.back() != "END");
       at = end + 1) {
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

// Every call form of forms.php, for four hooked functions, in log and block mode, with and without a
// matching rule, under php-cli and php-fpm: the output and the files written equal those of php
// without the extension, except that block mode with a match refuses every call; every call is
// checked (one audit record per call when the rule matches, none when it does not), and the
// warnings reach the error log as plain text although the application's error handler throws.
TEST_P(PhpCalls, EveryCallFormRunsTheRealFunctionAndIsChecked) {
  const PhpRun bare = php("forms.php", {}, true);
  ASSERT_EQ(bare.status, 0) << bare.out;
  const std::vector<std::string> expected = lines(bare.out);
  ASSERT_GT(expected.size(), 50u) << bare.out;
  ASSERT_EQ(expected.back(), "END");
  const std::set<std::string> expected_files = take_written();
  ASSERT_TRUE(expected_files.count("shutdown-file_put_contents")) << "the baseline ran its shutdown function";
  std::map<std::string, int> calls;  // function -> calls made by forms.php
  for (const std::string &line : expected) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) calls[line.substr(space + 1, line.find(' ', space + 1) - space - 1)]++;
  }
  calls["file_put_contents"]++;  // the shutdown function's

  struct Case {
    const char *mode, *letters;
    bool refused;
  };
  const Case cases[] = {{"log", "bwic", false}, {"log", "q", false}, {"block", "q", false}, {"block", "bwic", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " mode, rule for [" + c.letters + "]");
    compile(c.letters);
    const bool matches = std::string(c.letters) != "q";
    const std::string audit = scratch_.file("audit.log");
    const std::vector<std::string> settings = {std::string("vrex.mode=") + c.mode, "vrex.block_action=exception",
                                               "vrex.audit_log=" + audit, "vrex.reload_interval=0"};
    std::vector<std::string> want = expected;
    std::set<std::string> want_files = expected_files;
    if (c.refused) {
      for (std::string &line : want) {
        if (line != "END") line = line.substr(0, line.find(' ', line.find(' ') + 1)) + " refused";
      }
      want_files.clear();
    }
    std::map<std::string, int> want_audit;
    if (matches) want_audit = calls;

    // php-cli: the warnings go to standard output, the output is compared without them. A refused
    // shutdown function ends the script with the uncaught exception, after "END".
    const PhpRun run = php("forms.php", settings);
    EXPECT_EQ(run.status, c.refused ? 255 : 0) << run.out;
    std::vector<std::string> got;
    int warnings = 0, total = 0;
    for (const auto &entry : calls) total += entry.second;
    std::size_t at = 0;
    for (std::size_t end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = run.out.substr(at, end - at);
      if (line.starts_with("Warning: ")) {
        warnings++;
        EXPECT_TRUE(contains(line, "(): vrex: rule 7001 \"hooked call\" matched")) << line;
      } else if (!line.empty() && (got.empty() || got.back() != "END")) {
        got.push_back(line);
      }
    }
    EXPECT_EQ(got, want) << run.out;
    EXPECT_EQ(take_written(), want_files);
    EXPECT_EQ(audit_counts(audit), want_audit);
    EXPECT_EQ(warnings, matches && std::string(c.mode) == "log" ? total : 0) << run.out;

    // php-fpm with HTML errors on: the body without warnings (display off), the error log plain.
    {
      FpmServer fpm(Pools{{"www", settings}}, "display_errors=0\nhtml_errors=1\nopcache.file_update_protection=0\n");
      const Response r = fpm.get("www", site_.page("forms.php"));
      ASSERT_TRUE(r.complete) << fpm.log();
      EXPECT_EQ(lines(r.body), want) << r.body;
      EXPECT_EQ(fpm.stop(), 0) << fpm.log();
      EXPECT_EQ(take_written(), want_files);
      EXPECT_EQ(audit_counts(audit), want_audit);
      const std::string errors = fpm.errors("www");
      EXPECT_EQ(contains(errors, "vrex: rule 7001 \"hooked call\" matched (Common recognizer)"),
                matches && std::string(c.mode) == "log")
          << errors;
      EXPECT_FALSE(contains(errors, "&quot;")) << errors;
    }
  }
}

// Includes and evals are checked every time they run: the include's file name reaches the
// parameter test (rule 7105), the flow records both, and block mode refuses them, in php-fpm with
// a warm worker and with a fresh worker per request over opcache's shared memory, in php-cli from
// opcache's file cache and from preloaded code. The literal base64_decode call is in the flow
// although the optimizer could have evaluated it when it compiled the script.
TEST_P(PhpCalls, IncludesAndEvalsAreCheckedWhateverOpcacheHolds) {
  const std::string expected = "include:1 eval:2 decoded:hi flow:";
  compile("q");
  {
    SCOPED_TRACE("php-fpm");
    FpmServer fpm(Pools{{"warm", {"vrex.mode=log"}}, {"fresh", {"vrex.mode=log", "pm.max_requests=1"}}},
                  "opcache.file_update_protection=0\n");
    for (const char *pool : {"warm", "fresh"}) {
      for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(std::string(pool) + " worker, request " + std::to_string(round));
        const Response r = fpm.get(pool, site_.page("includer.php"));
        ASSERT_TRUE(r.complete) << fpm.log();
        EXPECT_TRUE(contains(r.body, "rule 7105 \"included file\" matched")) << r.body;
        EXPECT_TRUE(contains(r.body, expected + "b|e|n|")) << r.body;
      }
    }
    EXPECT_EQ(fpm.stop(), 0) << fpm.log();
  }
  {
    SCOPED_TRACE("php-cli, file cache");
    TempDir cache;
    for (int round = 0; round < 2; round++) {
      const PhpRun run = php("includer.php", {"opcache.file_cache=" + cache.path().string(), "opcache.file_cache_only=1"});
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_TRUE(contains(run.out, "rule 7105 \"included file\" matched")) << run.out;
      EXPECT_TRUE(contains(run.out, expected + "b|e|n|")) << run.out;
    }
    EXPECT_FALSE(fs::is_empty(cache.path())) << "the second run read the file cache: " << cache.path();
  }
  {
    SCOPED_TRACE("php-cli, preloaded");
    const PhpRun run = php("preloaded.php", {"opcache.preload=" + site_.page("preload.php"), "opcache.preload_user=root"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "rule 7105 \"included file\" matched")) << run.out;
    EXPECT_TRUE(contains(run.out, "include:1 flow:n|")) << run.out;
  }
  // Refused: the included file and the code do not run.
  compile("ne");
  FpmServer fpm(Pools{{"www", {"vrex.mode=block", "vrex.block_action=exception"}}}, "opcache.file_update_protection=0\n");
  for (int round = 0; round < 2; round++) {
    const Response r = fpm.get("www", site_.page("includer.php"));
    ASSERT_TRUE(r.complete) << fpm.log();
    EXPECT_TRUE(contains(r.body, "include:refused eval:refused decoded:hi")) << r.body;
  }
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();
  // The refusal leaves the opcode's operand and result as PHP's own handler would: no memory error
  // (first generation only: a second-generation database compiled outside valgrind may need
  // processor features valgrind hides).
  const std::string valgrind = VREX_VALGRIND;
  if (GetParam() != Gen::first || valgrind.empty() || valgrind.find("NOTFOUND") != std::string::npos) return;
  const std::string out = scratch_.file("valgrind.out");
  std::vector<std::string> env = own_environment();
  env.emplace_back("USE_ZEND_ALLOC=0");
  const int status = wait_for(start_process({valgrind, "-q", "--error-exitcode=97", VREX_PHP, "-n", "-d",
                                             std::string("extension=") + VREX_HOST_EXTENSION, "-d", "vrex.mode=block",
                                             "-d", "vrex.block_action=exception", "-d", "vrex.reload_interval=0",
                                             site_.page("includer.php")},
                                            env, out));
  EXPECT_EQ(status, 0) << read_file(out);
  EXPECT_TRUE(contains(read_file(out), "include:refused eval:refused decoded:hi")) << read_file(out);
}

// Array and object arguments as the parameter tests see them: a command array joined by spaces, a
// header array as CRLF-joined lines, other arrays in their bounded form, a file-information object
// as its path; a user object's string form is not taken by the host (its __toString runs once, in
// the real function).
TEST_P(PhpCalls, ArraysAndObjectsReachTheParameterTests) {
  compile("q");
  struct Case {
    const char *name;
    int rule;  // 0: none
  };
  const Case cases[] = {{"command_array", 7101},   {"command_array_other", 0}, {"command_string", 7101},
                        {"headers_array", 7102},   {"headers_string", 7102},   {"headers_array_other", 0},
                        {"other_array", 7103},     {"other_array_other", 0},   {"file_information", 7104},
                        {"user_object", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const PhpRun run = php("arguments.php", {"vrex.mode=log", "vrex.reload_interval=0"}, false, {c.name});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "\nEND\n")) << run.out;
    if (c.rule != 0) {
      EXPECT_TRUE(contains(run.out, "vrex: rule " + std::to_string(c.rule) + " ")) << run.out;
    } else {
      EXPECT_FALSE(contains(run.out, "vrex: rule")) << run.out;
    }
  }
  const PhpRun run = php("arguments.php", {"vrex.mode=log"}, false, {"user_object"});
  const std::string once = "tostring\n";
  EXPECT_EQ(run.out.find(once), run.out.rfind(once)) << run.out;
}

// Methods named by the rule set are hooked like functions: through their class, an internal and a
// user subclass and a first-class callable; FFI::cdef.
TEST_P(PhpCalls, MethodsOfInternalClassesAreHooked) {
  const std::vector<std::string> ffi = {"extension=ffi", "ffi.enable=1", "vrex.reload_interval=0"};
  const PhpRun bare = php("methods.php", ffi, true);
  ASSERT_EQ(bare.out, "class 3\ninternal_subclass 4\nuser_subclass 2\ncallable 5\nffi 3\nEND\n");
  compile("q");
  const PhpRun hooked = php("methods.php", ffi);
  EXPECT_EQ(hooked.out, bare.out);
  compile("fd");
  std::vector<std::string> settings = ffi;
  settings.insert(settings.end(), {"vrex.mode=block", "vrex.block_action=exception"});
  const PhpRun refused = php("methods.php", settings);
  EXPECT_EQ(refused.out, "class refused\ninternal_subclass refused\nuser_subclass refused\ncallable refused\n"
                         "ffi refused\nEND\n");
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, PhpCalls, ::testing::Values(Gen::first, Gen::second), gen_name);

}  // namespace
