// What the host records under the real php-fpm through routine operations: the audit log through
// log rotation, a full file system and a failed open; refused loads in the audit log and PHP's log;
// the shared metrics file of several workers. Every audit log is checked line by line against
// php/audit-record.schema.json (Python's jsonschema), the metrics file with prometheus_client's
// text parser.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "fpm_server.h"

namespace {

using namespace vrex::php_host;

// Runs check_records.py with args; its JSON output, or null with *error set.
nlohmann::json run_checker(const std::vector<std::string> &args, std::string *error) {
  TempDir io;
  std::vector<std::string> argv = {VREX_PYTHON, std::string(VREX_HOST_TEST_DIR) + "/check_records.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = wait_for(start_process(argv, own_environment(), io.file("out"), io.file("err")));
  *error = read_file(io.file("err"));
  if (status != 0) return nullptr;
  return nlohmann::json::parse(read_file(io.file("out")), nullptr, false);
}

// Every line of the files is a record the schema accepts.
::testing::AssertionResult schema_valid(const std::vector<std::string> &files) {
  std::vector<std::string> args = {"audit", VREX_AUDIT_SCHEMA};
  args.insert(args.end(), files.begin(), files.end());
  std::string error;
  const nlohmann::json out = run_checker(args, &error);
  if (!out.is_object()) return ::testing::AssertionFailure() << "check_records.py failed: " << error;
  if (!out.at("invalid").empty()) return ::testing::AssertionFailure() << out.at("invalid").dump(1);
  if (out.at("records").get<int>() == 0) return ::testing::AssertionFailure() << "no records";
  return ::testing::AssertionSuccess() << out.at("records") << " records";
}

std::size_t count(const std::string &text, const std::string &part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) n++;
  return n;
}

std::uintmax_t size_of(const std::string &path) {
  std::error_code ec;
  const std::uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// Waits (bounded) until done() holds.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class FpmRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    empty_data_dir();
    ASSERT_TRUE(site_.compile(Gen::second, "v0"));
  }
  // A web shell request in a log-mode pool: one match record when its response is whole.
  bool shell(const FpmServer &fpm, const std::string &uri = "") const {
    const Response r = fpm.get("www", site_.page("webshell.php"), uri);
    return r.complete && contains(r.body, "shell:ran-42\nEND");
  }
  Site site_{VREX_HOST_SITE_FILES};
  TempDir logs_;
};

// Requests keep running from three threads while the audit log is renamed twice, once as a plain
// rename and once followed by the signal with which php-fpm reopens its logs. Each worker moves to
// the new file within about a second; no record is lost or torn.
TEST_F(FpmRecords, RotatedAuditLogKeepsEveryRecord) {
  const std::string audit = logs_.file("audit.log");
  FpmServer fpm(Pools{{"www", {"pm.max_children=3", "vrex.mode=log", "vrex.warning=0", "vrex.audit_log=" + audit}}});
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, failed{0};
  std::vector<std::thread> clients;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 3; i++) {
    clients.emplace_back([&] {
      while (!stop && Clock::now() < deadline) (shell(fpm) ? served : failed)++;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  for (const bool signal : {false, true}) {
    const std::string rotated = audit + (signal ? ".2" : ".1");
    SCOPED_TRACE(rotated);
    fs::rename(audit, rotated);
    if (signal) kill(fpm.pid(), SIGUSR1);
    EXPECT_TRUE(eventually([&] { return size_of(audit) > 0; })) << "no record in the new file";
    // After every worker's next check (at most a second apart) nothing goes to the renamed file.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const std::uintmax_t settled = size_of(rotated);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(size_of(rotated), settled) << "a worker still writes into the renamed file";
  }
  stop = true;
  for (std::thread &t : clients) t.join();
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();

  EXPECT_EQ(failed, 0);
  std::size_t matches = 0;
  std::set<int> pids;
  for (const std::string &file : {audit + ".1", audit + ".2", audit}) {
    bool torn = true;
    const auto records = audit_records(file, &torn);
    EXPECT_FALSE(torn) << file;
    EXPECT_TRUE(of_event(records, "lost").empty()) << file;
    for (const auto &r : of_event(records, "match")) {
      matches++;
      pids.insert(r.at("pid").get<int>());
      EXPECT_EQ(r.at("rule_id"), 1001);
    }
  }
  EXPECT_EQ(matches, static_cast<std::size_t>(served.load()));
  EXPECT_GE(pids.size(), 2u) << "the requests reached one worker only";
  EXPECT_TRUE(schema_valid({audit + ".1", audit + ".2", audit}));
}

// Unmounts the folder when it goes.
struct Mount {
  std::string dir;
  bool mounted = false;
  ~Mount() {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
  }
};

// The audit log on a small tmpfs mounted by the test: once it is full, no torn record stays (the
// short write is cut off again), and when there is room again the number of records lost is told
// in the audit log and PHP's log.
TEST_F(FpmRecords, FullFileSystemLeavesNoTornRecordAndTellsTheLostCount) {
  Mount small{logs_.file("small")};
  fs::create_directory(small.dir);
  if (mount("tmpfs", small.dir.c_str(), "tmpfs", 0, "size=32k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs for the full-disk case (" << std::strerror(errno)
                 << "); this needs root with CAP_SYS_ADMIN";
  }
  small.mounted = true;
  const std::string filler = small.dir + "/filler", audit = small.dir + "/audit.log";
  {
    TempDir scratch;
    fs::copy_file(scratch.write("filler", std::string(8192, 'f')), filler);
  }
  FpmServer fpm(Pools{{"www", {"vrex.mode=log", "vrex.warning=0", "vrex.audit_log=" + audit}}});
  // Records of about 1.7 KB: the 24 KiB left hold a dozen, one of them torn at the end.
  const std::string uri = "/webshell.php?pad=" + std::string(1500, 'p');
  int sent = 0, unchanged = 0;
  for (std::uintmax_t before = 0; sent < 40 && unchanged < 3; sent++) {
    ASSERT_TRUE(shell(fpm, uri)) << fpm.log();
    const std::uintmax_t now = size_of(audit);
    unchanged = now == before ? unchanged + 1 : 0;
    before = now;
  }
  ASSERT_EQ(unchanged, 3) << "the file system never filled up";
  bool torn = true;
  const std::size_t written = of_event(audit_records(audit, &torn), "match").size();
  EXPECT_FALSE(torn) << "a torn record stayed in the full log";
  EXPECT_LT(written, static_cast<std::size_t>(sent));
  EXPECT_TRUE(contains(fpm.errors("www"), "cannot write to the audit log " + audit + ": No space left on device"))
      << fpm.errors("www");

  fs::remove(filler);
  for (int i = 0; i < 2; i++, sent++) ASSERT_TRUE(shell(fpm, uri));
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();
  const auto records = audit_records(audit, &torn);
  EXPECT_FALSE(torn);
  const auto lost = of_event(records, "lost");
  ASSERT_EQ(lost.size(), 1u) << read_file(audit).substr(0, 4000);
  const int lost_count = lost[0].at("lost").get<int>();
  EXPECT_EQ(written + static_cast<std::size_t>(lost_count), static_cast<std::size_t>(sent - 2));
  EXPECT_EQ(of_event(records, "match").size() + static_cast<std::size_t>(lost_count), static_cast<std::size_t>(sent));
  EXPECT_TRUE(contains(fpm.errors("www"), "vrex: " + std::to_string(lost_count) + " audit records were lost"))
      << fpm.errors("www");
  EXPECT_TRUE(schema_valid({audit}));
}

// The audit log's folder does not exist yet: the failure is reported once, the open is tried again
// (at most once a second) and works once the folder is there, with the count of what was lost.
TEST_F(FpmRecords, FailedOpenIsRetriedAndReportedOnce) {
  const std::string folder = logs_.file("later"), audit = folder + "/audit.log";
  FpmServer fpm(Pools{{"www", {"vrex.mode=log", "vrex.warning=0", "vrex.audit_log=" + audit}}});
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(shell(fpm)) << fpm.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  EXPECT_EQ(count(fpm.errors("www"), "cannot open the audit log " + audit + ": No such file or directory"), 1u)
      << fpm.errors("www");
  fs::create_directory(folder);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < 2; i++) ASSERT_TRUE(shell(fpm));
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();

  bool torn = true;
  const auto records = audit_records(audit, &torn);
  EXPECT_FALSE(torn);
  ASSERT_EQ(records.size(), 3u) << read_file(audit);
  // Lost: the worker's start-up record of the generation in use and three matches.
  EXPECT_EQ(records[0].at("event"), "lost");
  EXPECT_EQ(records[0].at("lost"), 4);
  EXPECT_EQ(of_event(records, "match").size(), 2u);
  EXPECT_TRUE(contains(fpm.errors("www"), "vrex: 4 audit records were lost")) << fpm.errors("www");
  EXPECT_EQ(count(fpm.errors("www"), "cannot open the audit log"), 1u);
  EXPECT_TRUE(schema_valid({audit}));
}

// A copy of the current install with one file damaged (one byte changed, size kept: its manifest
// entry no longer matches), switched into place as the compiler does.
std::string damaged_install(const std::string &folder, const std::string &file) {
  const fs::path current = fs::canonical(kDataDir + ".vrex-current");
  fs::copy(current, kDataDir + folder, fs::copy_options::recursive);
  const std::string path = kDataDir + folder + "/" + file;
  std::string bytes = read_file(path);
  if (bytes.empty()) return "";
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
  {
    TempDir scratch;
    fs::copy_file(scratch.write("bytes", bytes), path, fs::copy_options::overwrite_existing);
  }
  fs::create_directory_symlink(folder, kDataDir + ".vrex-current.next");
  fs::rename(kDataDir + ".vrex-current.next", kDataDir + ".vrex-current");
  return path;
}

// A new install whose database does not load is refused by the reload: told once in PHP's log and
// the audit log, though the reload check comes back every interval; the rules in use stay.
TEST_F(FpmRecords, RefusedInstallIsToldOnce) {
  const std::string audit = logs_.file("audit.log");
  FpmServer fpm(Pools{{"www", {"vrex.mode=log", "vrex.warning=0", "vrex.reload_interval=1", "vrex.audit_log=" + audit}}});
  ASSERT_TRUE(shell(fpm)) << fpm.log();
  ASSERT_FALSE(damaged_install(".vrex-install-991", ".rules.v2").empty());
  const auto switched = Clock::now();
  while (Clock::now() - switched < std::chrono::milliseconds(3500)) ASSERT_TRUE(shell(fpm));
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();

  bool torn = true;
  const auto records = audit_records(audit, &torn);
  EXPECT_FALSE(torn);
  const auto refused = of_event(records, "refused");
  ASSERT_EQ(refused.size(), 1u) << read_file(audit);
  EXPECT_EQ(refused[0].at("when"), "reload");
  EXPECT_EQ(refused[0].at("file"), ".vrex-install-991");
  EXPECT_EQ(refused[0].at("reason"), "the new install does not load; the rules in use are kept");
  EXPECT_EQ(count(fpm.errors("www"), "vrex: the rules install .vrex-current -> .vrex-install-991 refused"), 1u)
      << fpm.errors("www");
  const auto generation = of_event(records, "generation");
  ASSERT_EQ(generation.size(), 1u) << "only the start-up load changed the generation";
  EXPECT_EQ(generation[0].at("when"), "start");
  EXPECT_EQ(generation[0].at("previous_generation"), 0);
  EXPECT_EQ(generation[0].at("generation"), 2);
  EXPECT_TRUE(schema_valid({audit}));
}

// A whitelist that no longer matches the install's manifest is refused by the load (which goes on
// without it): the reload names the file and the reason in the audit log and PHP's log.
TEST_F(FpmRecords, RefusedWhitelistShowsInTheAuditLogAndPhpsLog) {
  const std::string audit = logs_.file("audit.log");
  FpmServer fpm(Pools{{"www", {"vrex.mode=log", "vrex.warning=0", "vrex.reload_interval=1", "vrex.audit_log=" + audit}}});
  ASSERT_TRUE(shell(fpm)) << fpm.log();
  const std::string whitelist = damaged_install(".vrex-install-992", "rules_whitelist");
  ASSERT_FALSE(whitelist.empty());
  auto refused = [&] { return of_event(audit_records(audit), "refused"); };
  EXPECT_TRUE(eventually([&] {
    shell(fpm);
    return !refused().empty();
  }));
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();
  const auto records = refused();
  ASSERT_FALSE(records.empty()) << read_file(audit);
  EXPECT_EQ(records[0].at("when"), "reload");
  EXPECT_TRUE(contains(records[0].at("file").get<std::string>(), "rules_whitelist")) << records[0].dump();
  EXPECT_TRUE(contains(records[0].at("reason").get<std::string>(), "manifest")) << records[0].dump();
  EXPECT_TRUE(contains(fpm.errors("www"), "vrex: the rules load refused ")) << fpm.errors("www");
  EXPECT_TRUE(contains(fpm.errors("www"), "rules_whitelist: " + records[0].at("reason").get<std::string>()))
      << fpm.errors("www");
  EXPECT_TRUE(schema_valid({audit}));
}

// Three workers of one master count into one shared area; the metrics file, rewritten every
// second while requests run, is never seen half-written, and its counts are those of the requests.
TEST_F(FpmRecords, MetricsOfSeveralWorkersCountEveryRequest) {
  TempDir metrics;
  const std::string audit = logs_.file("audit.log"), prom = metrics.file("vrex.prom");
  FpmServer fpm(Pools{{"www", {"pm.max_children=3", "vrex.mode=log", "vrex.warning=0", "vrex.audit_log=" + audit}}},
                "vrex.metrics_dir=" + metrics.path().string() + "\nvrex.metrics_interval=1\n");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, partial{0};
  std::set<std::string> versions;
  std::thread reader([&] {
    while (!stop) {
      const std::string text = read_file(prom);
      if (!text.empty()) {
        reads++;
        const bool whole = text.rfind("# HELP vrex_checks_total ", 0) == 0 && text.size() > 4 &&
                           text.compare(text.size() - 4, 4, "} 1\n") == 0 && contains(text, "vrex_install_info{");
        if (!whole) partial++;
        else versions.insert(text);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // For 2.5 s, three clients send a web shell (rule 1001), the upload handler (per-script rule
  // 5001) and a page without a match, in turn.
  std::atomic<int> failed{0}, shells{0}, uploads{0}, benign{0};
  std::vector<std::thread> clients;
  const auto until = Clock::now() + std::chrono::milliseconds(2500);
  for (int i = 0; i < 3; i++) {
    clients.emplace_back([&] {
      for (int n = 0; Clock::now() < until; n++) {
        const std::string page = n % 3 == 0 ? "webshell.php" : n % 3 == 1 ? "upload.php" : "benign.php";
        const Response r = fpm.get("www", site_.page(page));
        if (!r.complete || !contains(r.body, ":ran") || !contains(r.body, "END")) failed++;
        else (n % 3 == 0 ? shells : n % 3 == 1 ? uploads : benign)++;
      }
    });
  }
  for (std::thread &t : clients) t.join();
  // A request after the interval makes its worker write what all requests before it counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_EQ(fpm.get("www", site_.page("quiet.php")).body, "END\n");
  stop = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(partial, 0) << "a read saw a half-written file";
  EXPECT_GE(versions.size(), 2u) << "the file was not rewritten while requests ran";

  std::string error;
  const nlohmann::json parsed = run_checker({"prom", prom}, &error);
  ASSERT_TRUE(parsed.is_object()) << error << read_file(prom);
  std::map<std::string, double> samples;
  std::string digest = "-";
  for (const auto &s : parsed.at("samples")) {
    std::string key = s.at("name");
    for (const auto &[label, value] : s.at("labels").items()) {
      if (s.at("name") == "vrex_install_info" && label == "digest") digest = value;
      else key += "," + label + "=" + value.get<std::string>();
    }
    samples[key] = s.at("value").get<double>();
  }
  EXPECT_EQ(samples["vrex_matches_total,action=log,rule=1001"], shells) << read_file(prom);
  EXPECT_EQ(samples["vrex_matches_total,action=log,rule=5001"], uploads) << read_file(prom);
  EXPECT_EQ(samples.count("vrex_matches_total,action=log,rule=other"), 0u);
  // Every request but the quiet one made hooked calls, each of them one check.
  EXPECT_GE(samples["vrex_checks_total"], shells + uploads + benign);
  EXPECT_EQ(samples["vrex_check_seconds_count"], samples["vrex_checks_total"]);
  EXPECT_GT(samples["vrex_check_seconds_sum"], 0);
  EXPECT_EQ(samples["vrex_loads_total,kind=start,outcome=ok"], 1);
  EXPECT_EQ(samples["vrex_loads_total,kind=reload,outcome=ok"], 0);

  // The master writes the file once more when it stops: a match since the last write is in it.
  ASSERT_TRUE(shell(fpm));
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();
  std::string final_error;
  const nlohmann::json final_file = run_checker({"prom", prom}, &final_error);
  ASSERT_TRUE(final_file.is_object()) << final_error;
  double final_shells = -1;
  for (const auto &s : final_file.at("samples"))
    if (s.at("name") == "vrex_matches_total" && s.at("labels").value("rule", "") == "1001") final_shells = s.at("value");
  EXPECT_EQ(final_shells, shells + 1) << read_file(prom);
  shells++;
  // The audit log agrees: the same matches, from more than one worker, with the same digest.
  const auto matches = of_event(audit_records(audit), "match");
  EXPECT_EQ(matches.size(), static_cast<std::size_t>(shells + uploads));
  std::set<int> pids;
  for (const auto &m : matches) {
    pids.insert(m.at("pid").get<int>());
    EXPECT_EQ(m.at("digest"), digest);
    EXPECT_FALSE(m.at("host").get<std::string>().empty());
  }
  EXPECT_GE(pids.size(), 2u);
  EXPECT_TRUE(schema_valid({audit}));
}

// A metrics folder the workers cannot write into: the failure is told once per process in PHP's
// log, though every interval tries again, and the requests are served as before.
TEST_F(FpmRecords, MetricsWriteFailureIsToldOncePerProcess) {
  const std::string missing = logs_.file("no-such-folder");
  FpmServer fpm(Pools{{"www", {"vrex.mode=log", "vrex.warning=0"}}},
                "vrex.metrics_dir=" + missing + "\nvrex.metrics_interval=1\n");
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(2500)) ASSERT_TRUE(shell(fpm)) << fpm.log();
  EXPECT_EQ(fpm.stop(), 0) << fpm.log();
  EXPECT_EQ(count(fpm.errors("www"), "vrex: cannot write the metrics file " + missing + "/vrex.prom: No such file"), 1u)
      << fpm.errors("www");
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
