// The PHP host under the real php-fpm 8.2: the test starts php-fpm itself (its own configuration
// in a temporary folder, pools listening on unix sockets there, pm=static with one worker, opcache
// on), sends it FastCGI requests with cgi-fcgi and stops it by its process id. The rule set of
// fpm/rules.json is compiled by vrex_rules_compile into the data directory of the host's engine
// copy, in one database generation per test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fpm_server.h"
#include "compiler/whitelist_writer.h"

namespace {

using namespace vrex::php_host;

class PhpFpm : public ::testing::TestWithParam<Gen> {
 protected:
  void SetUp() override {
    empty_data_dir();
    ASSERT_TRUE(site_.compile(GetParam(), "v0"));
  }
  Site site_{VREX_HOST_SITE_FILES};
};

// One worker serves every request, so the engine sees the same request buffers again and again
// with other scripts in them: each script still gets its own per-script verdict.
TEST_P(PhpFpm, EachScriptGetsItsOwnPerScriptVerdict) {
  FpmServer fpm(Pools{{"www", {"vrex.mode=log"}}});
  const std::vector<std::vector<std::string>> sequences = {
      {"upload.php", "upload.php", "benign.php"}, {"upload.php", "benign.php", "upload.php"},
      {"benign.php", "benign.php", "upload.php", "benign.php"}};
  for (int round = 0; round < 2; round++) {
    for (const auto &sequence : sequences) {
      for (const std::string &name : sequence) {
        SCOPED_TRACE(name + " in round " + std::to_string(round));
        const Response r = fpm.get("www", site_.page(name));
        ASSERT_TRUE(r.complete) << r.headers << fpm.log();
        EXPECT_TRUE(contains(r.body, "ran\nEND")) << r.body;
        EXPECT_EQ(contains(r.body, "vrex: rule 5001 \"command run by the upload handler\""), name == "upload.php")
            << r.body;
      }
    }
  }
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();
}

// Two pools of one master, one in each mode, an audit log each; and what a web shell can do to hide
// or to survive a refusal.
TEST_P(PhpFpm, PoolsActInTheirOwnModeAndTheAuditLogSeesEveryMatch) {
  TempDir logs;
  const std::string audit = logs.file("audit.log");
  FpmServer fpm(Pools{{"logpool", {"vrex.mode=log", "vrex.audit_log=" + audit}},
                 {"blockpool", {"vrex.mode=block", "vrex.audit_log=" + audit}}});

  Response r = fpm.get("logpool", site_.page("webshell.php"));
  ASSERT_TRUE(r.complete) << fpm.log();
  EXPECT_TRUE(contains(r.body, "vrex: rule 1001 \"decoded command v0\" matched")) << r.body;
  EXPECT_TRUE(contains(r.body, "ran-42\nEND")) << r.body;

  r = fpm.get("blockpool", site_.page("webshell.php"));
  ASSERT_TRUE(r.complete) << fpm.log();
  EXPECT_TRUE(contains(r.body, "Fatal error: ")) << r.body;
  EXPECT_TRUE(contains(r.body, "exec refused by rule 1001 \"decoded command v0\"")) << r.body;
  EXPECT_FALSE(contains(r.body, "ran-42")) << r.body;
  EXPECT_FALSE(contains(r.body, "END")) << r.body;
  EXPECT_TRUE(contains(fpm.errors("blockpool"), "exec refused by rule 1001")) << fpm.errors("blockpool");

  // Neither catching Throwable nor a shutdown function runs past the refusal.
  r = fpm.get("blockpool", site_.page("catch.php"));
  ASSERT_TRUE(r.complete) << fpm.log();
  EXPECT_TRUE(contains(r.body, "exec refused by rule 1001")) << r.body;
  for (const char *after : {"ran-42", "caught", "END", "shutdown:ran"}) EXPECT_FALSE(contains(r.body, after)) << r.body;

  // error_reporting(0) and "@" silence PHP, not the audit log. The request URI carries bytes that
  // JSON must escape: a quote, a backslash, a control byte, a byte that is not UTF-8, and UTF-8.
  const std::string uri = "/hidden.php?q=\"\\\x01\xff\xc3\xa9";
  r = fpm.get("logpool", site_.page("hidden.php"), uri);
  ASSERT_TRUE(r.complete) << fpm.log();
  EXPECT_EQ(r.body, "END\n");
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();

  bool torn = true;
  const std::vector<nlohmann::json> records = of_event(audit_records(audit, &torn), "match");
  EXPECT_FALSE(torn) << read_file(audit);
  ASSERT_EQ(records.size(), 4u) << read_file(audit);
  struct Expected {
    const char *pool, *script, *function, *action;
    int rule, line;
  };
  const Expected expected[] = {{"logpool", "webshell.php", "exec", "log", 1001, 4},
                               {"blockpool", "webshell.php", "exec", "block", 1001, 4},
                               {"blockpool", "catch.php", "exec", "block", 1001, 5},
                               {"logpool", "hidden.php", "fsockopen", "log", 2001, 4}};
  for (std::size_t i = 0; i < records.size(); i++) {
    SCOPED_TRACE(records[i].dump());
    const nlohmann::json &j = records[i];
    EXPECT_EQ(j.at("pool"), expected[i].pool);
    EXPECT_EQ(j.at("script"), site_.page(expected[i].script));
    EXPECT_EQ(j.at("function"), expected[i].function);
    EXPECT_EQ(j.at("action"), expected[i].action);
    EXPECT_EQ(j.at("rule_id"), expected[i].rule);
    EXPECT_EQ(j.at("line"), expected[i].line);
    EXPECT_EQ(j.at("recognizer"), "Common recognizer");
    EXPECT_GT(j.at("pid").get<int>(), 0);
    EXPECT_EQ(j.at("time").get<std::string>().size(), std::string("2026-01-01T00:00:00.000000Z").size());
  }
  EXPECT_EQ(records[0].at("rule_name"), "decoded command v0");
  EXPECT_EQ(records[3].at("rule_name"), "SMTP connection");
  EXPECT_EQ(records[3].at("uri"), "/hidden.php?q=\"\\\x01\xc3\xbf\xc3\xa9");  // 0xff kept as U+00FF
}

// The other per-pool settings: a pool's application whitelist exempts the web shell, a pool's
// minimum level above the rule's (3) leaves it out; the pool without either reports it.
TEST_P(PhpFpm, ApplicationWhitelistAndMinimumLevelPerPool) {
  const std::string whitelist = kDataDir + "applications/shop_rules_whitelist";
  fs::create_directories(fs::path(whitelist).parent_path());
  {
    TempDir scratch;
    fs::copy_file(scratch.write("wl", vrex::testing::whitelist_file_v4({{site_.page("webshell.php"), {1001}}})),
                  whitelist);
  }
  FpmServer fpm(Pools{{"plain", {"vrex.mode=block"}},
                      {"shop", {"vrex.mode=block", "vrex.application=shop"}},
                      {"level3", {"vrex.mode=block", "vrex.min_level=3"}},
                      {"level4", {"vrex.mode=block", "vrex.min_level=4"}}});
  for (const auto &[pool, refused] :
       {std::pair<std::string, bool>{"plain", true}, {"shop", false}, {"level3", true}, {"level4", false}}) {
    SCOPED_TRACE(pool);
    for (int round = 0; round < 2; round++) {
      const Response r = fpm.get(pool, site_.page("webshell.php"));
      ASSERT_TRUE(r.complete) << fpm.log();
      EXPECT_EQ(contains(r.body, "exec refused by rule 1001"), refused) << r.body;
      EXPECT_EQ(contains(r.body, "shell:ran-42\nEND"), !refused) << r.body;
    }
  }
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();
}

// The refusal as a catchable exception, when a pool asks for it.
TEST_P(PhpFpm, ExceptionModeCanBeChosenPerPool) {
  FpmServer fpm(Pools{{"www", {"vrex.mode=block", "vrex.block_action=exception"}}});
  const Response r = fpm.get("www", site_.page("catch.php"));
  ASSERT_TRUE(r.complete) << fpm.log();
  EXPECT_TRUE(contains(r.body, "caught\nEND")) << r.body;
  EXPECT_FALSE(contains(r.body, "ran-42")) << r.body;
  EXPECT_TRUE(contains(r.body, "shutdown:ran")) << r.body;
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();
}

// The version of rule 1001 that answers webshell.php in pool www; "" when the request failed or no
// rule answered (the response is then kept in *failure).
std::string answering_version(const FpmServer &fpm, const Site &site, std::string *failure = nullptr) {
  const Response r = fpm.get("www", site.page("webshell.php"));
  if (failure != nullptr) *failure = r.headers + "\n\n" + r.body;
  if (!r.complete || !contains(r.body, "END")) return "";
  const std::string tag = "\"decoded command ";
  const std::size_t at = r.body.find(tag);
  if (at == std::string::npos) return "";
  const std::size_t end = r.body.find('"', at + tag.size());
  return r.body.substr(at + tag.size(), end - at - tag.size());
}

// Recompiles while requests run: each new rule set is answering within the reload interval, without a
// restart and without a failed request; a damaged install is never taken and the one in force stays.
TEST_P(PhpFpm, RecompilesAreTakenWithinTheIntervalDamagedInstallsAreNot) {
  FpmServer fpm(Pools{{"www", {"vrex.mode=log", "vrex.reload_interval=1"}}});
  const pid_t master = fpm.pid();
  ASSERT_EQ(answering_version(fpm, site_), "v0") << fpm.log();
  int failed = 0;
  std::string failure;
  for (int n = 1; n <= 4; n++) {
    const std::string version = "v" + std::to_string(n), before = "v" + std::to_string(n - 1);
    ASSERT_TRUE(site_.compile(GetParam(), version));
    const auto compiled = Clock::now();
    std::string seen;
    while (seen != version && Clock::now() - compiled < std::chrono::seconds(4)) {
      std::string response;
      seen = answering_version(fpm, site_, &response);
      if (seen != version && seen != before) {
        failed++;
        failure = response;
      }
    }
    EXPECT_EQ(seen, version) << failure << fpm.log();
    EXPECT_LT(Clock::now() - compiled, std::chrono::milliseconds(2500)) << "not within the interval";
  }
  EXPECT_EQ(failed, 0);

  // Installs of another rule set (v6) put in place by switching the current-install link, one with
  // its database damaged (one byte changed, size kept: the manifest tells), one that lacks its
  // database (a writer that stopped half-way): each reload is tried and refused; v4 keeps answering.
  const std::vector<std::string> databases =
      GetParam() == Gen::first ? std::vector<std::string>{".rules", ".rulesdump"} : std::vector<std::string>{".rules.v2"};
  TempDir other;
  ASSERT_TRUE(site_.compile(GetParam(), "v6", other.path().string() + "/"));
  const fs::path v6 = fs::canonical(other.path() / ".vrex-current");
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged install" : "partial install");
    const std::string folder = std::string(".vrex-install-99") + (damaged ? "1" : "2");
    fs::copy(v6, kDataDir + folder, fs::copy_options::recursive);
    for (const std::string &name : databases) {
      const std::string path = kDataDir + folder + "/" + name;
      if (!damaged) {
        fs::remove(path);
        continue;
      }
      std::string bytes = read_file(path);
      ASSERT_FALSE(bytes.empty());
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
      {
        TempDir scratch;
        fs::copy_file(scratch.write("bytes", bytes), path, fs::copy_options::overwrite_existing);
      }
    }
    fs::create_directory_symlink(folder, kDataDir + ".vrex-current.next");
    fs::rename(kDataDir + ".vrex-current.next", kDataDir + ".vrex-current");
    const auto switched = Clock::now();
    while (Clock::now() - switched < std::chrono::milliseconds(1500)) {
      std::string response;
      ASSERT_EQ(answering_version(fpm, site_, &response), "v4") << response;
    }
  }
  // A good install after the damaged ones is taken again.
  ASSERT_TRUE(site_.compile(GetParam(), "v5"));
  const auto compiled = Clock::now();
  std::string seen;
  while (seen != "v5" && Clock::now() - compiled < std::chrono::seconds(4)) seen = answering_version(fpm, site_);
  EXPECT_EQ(seen, "v5");
  EXPECT_EQ(fpm.pid(), master);
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();
}

// Without a loadable database: the message names the data directory and the files looked for;
// fail-open runs the scripts unchecked, fail-closed refuses the functions of its list.
TEST_P(PhpFpm, FailModesWithoutADatabase) {
  empty_data_dir();
  FpmServer fpm(Pools{{"open", {"vrex.mode=block"}}, {"closed", {"vrex.mode=block", "vrex.fail_mode=closed"}}});
  Response r = fpm.get("open", site_.page("webshell.php"));
  ASSERT_TRUE(r.complete) << fpm.log();
  EXPECT_TRUE(contains(r.body, "shell:ran-42\nEND")) << r.body;
  r = fpm.get("closed", site_.page("webshell.php"));
  ASSERT_TRUE(r.complete) << fpm.log();
  EXPECT_TRUE(contains(r.body, "exec refused by fail-closed mode")) << r.body;
  EXPECT_FALSE(contains(r.body, "ran-42")) << r.body;
  EXPECT_TRUE(contains(r.body, "from the data directory " + kDataDir + ": tried .rules.v2, "
                                "sigs/PA_RULES_VERSION/.rules.v2, sigs/PA_RULES_VERSION/.rules and .rules "
                                "(with its .rulesdump twin) in " + kDataDir))
      << r.body;
  r = fpm.get("closed", site_.page("quiet.php"));
  EXPECT_EQ(r.body, "END\n");
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();
  EXPECT_TRUE(contains(fpm.log(), "cannot load the rules database (code 2) from the data directory " + kDataDir))
      << fpm.log();
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, PhpFpm, ::testing::Values(Gen::first, Gen::second), gen_name);

}  // namespace
