// Counters shared by a host's processes and their Prometheus text file: forked processes add into
// one area, labels stay bounded, one process wins each write interval, and the file is replaced
// whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "context/metrics.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vrex::testing::read_file;
using vrex::testing::TempDir;

// Sample lines of the text ("name{labels}" -> value); comment lines must be HELP or TYPE.
std::map<std::string, std::string> samples(const std::string &text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
    const std::size_t space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    if (space == std::string::npos) continue;
    EXPECT_TRUE(out.emplace(line.substr(0, space), line.substr(space + 1)).second) << "repeated: " << line;
  }
  return out;
}

std::string matches(const std::string &rule, const char *action) {
  return "vrex_matches_total{rule=\"" + rule + "\",action=\"" + action + "\"}";
}

// Runs body in n forked children at once; returns their exit codes.
template <typename Body>
std::vector<int> in_children(int n, Body body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body(i));
    pids.push_back(pid);
  }
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vrex_metrics_open(dir_.path().c_str(), 3600), 0); }
  void TearDown() override { vrex_metrics_close(); }
  std::string prom() const { return read_file(dir_.file("vrex.prom")); }
  TempDir dir_;
};

TEST(MetricsArea, OpenRefusesBadArgumentsAndCountsDoNothingWhileClosed) {
  TempDir dir;
  EXPECT_EQ(vrex_metrics_open(nullptr, 15), EINVAL);
  EXPECT_EQ(vrex_metrics_open("", 15), EINVAL);
  EXPECT_EQ(vrex_metrics_open(dir.path().c_str(), 0), EINVAL);
  EXPECT_EQ(vrex_metrics_enabled(), 0);
  vrex_metrics_count_check(10);
  vrex_metrics_count_match(1001, 1);
  vrex_metrics_count_load(0, VREX_METRICS_LOAD_OK);
  EXPECT_EQ(vrex_metrics_tick("ab"), 0);
  EXPECT_EQ(vrex_metrics_write("ab"), 0);
  EXPECT_EQ(vrex::metrics::render("ab"), "");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A new area starts from zero; closing it leaves nothing counted in this process.
  ASSERT_EQ(vrex_metrics_open(dir.path().c_str(), 15), 0);
  EXPECT_EQ(vrex_metrics_enabled(), 1);
  vrex_metrics_count_check(10);
  ASSERT_EQ(vrex_metrics_open(dir.path().c_str(), 15), 0);
  EXPECT_EQ(samples(vrex::metrics::render("")).at("vrex_checks_total"), "0");
  vrex_metrics_close();
  EXPECT_EQ(vrex_metrics_enabled(), 0);
}

// Children forked after the open count into the parent's area; nothing is lost to concurrency.
TEST_F(Metrics, ForkedProcessesAddIntoOneArea) {
  constexpr int kChildren = 6, kCalls = 20000;
  in_children(kChildren, [](int i) {
    for (int k = 0; k < kCalls; ++k) {
      vrex_metrics_count_check(2000);
      if (k % 4 == 0) vrex_metrics_count_match(1001 + i % 2, 1 + (k % 8 == 0));
    }
    vrex_metrics_count_load(1, VREX_METRICS_LOAD_REFUSED);
    return 0;
  });
  vrex_metrics_count_load(0, VREX_METRICS_LOAD_OK);
  const auto s = samples(vrex::metrics::render(nullptr));
  const std::string total = std::to_string(kChildren * kCalls);
  EXPECT_EQ(s.at("vrex_checks_total"), total);
  EXPECT_EQ(s.at("vrex_check_seconds_count"), total);
  EXPECT_EQ(s.at("vrex_check_seconds_bucket{le=\"+Inf\"}"), total);
  EXPECT_EQ(s.at("vrex_check_seconds_sum"), "0.240000000");  // 120000 checks of 2 µs
  // Each rule from three children: kCalls/4 matches each, of which every second one blocked.
  for (const char *rule : {"1001", "1002"}) {
    EXPECT_EQ(s.at(matches(rule, "log")), std::to_string(3 * kCalls / 8)) << rule;
    EXPECT_EQ(s.at(matches(rule, "block")), std::to_string(3 * kCalls / 8)) << rule;
    EXPECT_EQ(s.count(matches(rule, "none")), 0u) << "zero counts are left out";
  }
  EXPECT_EQ(s.at("vrex_loads_total{kind=\"start\",outcome=\"ok\"}"), "1");
  EXPECT_EQ(s.at("vrex_loads_total{kind=\"reload\",outcome=\"refused\"}"), std::to_string(kChildren));
  EXPECT_EQ(s.at("vrex_loads_total{kind=\"reload\",outcome=\"ok\"}"), "0");
}

TEST_F(Metrics, CheckTimesFallIntoCumulativeBuckets) {
  // Bounds are inclusive: a check of exactly 1 µs is in le="1e-06".
  for (std::uint64_t ns : {0ULL, 1000ULL, 1001ULL, 2500ULL, 40000ULL, 999999ULL, 1000000ULL, 1000001ULL, 5000000000ULL})
    vrex_metrics_count_check(ns);
  const auto s = samples(vrex::metrics::render(nullptr));
  const std::pair<const char *, const char *> expected[] = {
      {"1e-06", "2"},     {"2.5e-06", "4"}, {"5e-06", "4"},    {"1e-05", "4"}, {"2.5e-05", "4"},
      {"5e-05", "5"},     {"0.0001", "5"},  {"0.00025", "5"},  {"0.001", "7"}, {"+Inf", "9"}};
  for (const auto &[le, count] : expected)
    EXPECT_EQ(s.at(std::string("vrex_check_seconds_bucket{le=\"") + le + "\"}"), count) << le;
  EXPECT_EQ(s.at("vrex_check_seconds_sum"), "5.003044501");
}

// Rule labels are bounded: 512 identifiers have their own, later ones and negative ones count
// under "other"; an action outside 0..2 counts as none. Identifiers come out in numeric order.
TEST_F(Metrics, RuleLabelsAreBoundedAndTheRestCountsAsOther) {
  for (int id = 0; id < vrex::metrics::kRuleSlots; ++id) vrex_metrics_count_match(100000 - id * 7, 1);
  vrex_metrics_count_match(100000, 2);  // a known identifier keeps its slot when the table is full
  vrex_metrics_count_match(5, 1);
  vrex_metrics_count_match(6, 2);
  vrex_metrics_count_match(-3, 1);
  vrex_metrics_count_match(100000, 9);
  const std::string text = vrex::metrics::render(nullptr);
  const auto s = samples(text);
  EXPECT_EQ(s.at(matches("100000", "log")), "1");
  EXPECT_EQ(s.at(matches("100000", "block")), "1");
  EXPECT_EQ(s.at(matches("100000", "none")), "1");
  EXPECT_EQ(s.at(matches(std::to_string(100000 - 511 * 7), "log")), "1");
  EXPECT_EQ(s.count(matches("5", "log")), 0u);
  EXPECT_EQ(s.at(matches("other", "log")), "2");
  EXPECT_EQ(s.at(matches("other", "block")), "1");
  std::size_t labels = 0;
  for (const auto &entry : s) labels += entry.first.rfind("vrex_matches_total{", 0) == 0;
  EXPECT_EQ(labels, 512u + 2u + 2u);  // every rule's log, 100000's block and none, other's two
  EXPECT_LT(text.find(matches(std::to_string(100000 - 511 * 7), "log")), text.find(matches("100000", "log")));
}

TEST_F(Metrics, InstallInfoCarriesAHexDigestOnly) {
  const struct {
    const char *digest, *label;
  } cases[] = {{"0123abcdef", "0123abcdef"}, {nullptr, ""}, {"", ""}, {"ab\"} 2\nx", ""}, {"abc def", ""}};
  for (const auto &c : cases) {
    const auto s = samples(vrex::metrics::render(c.digest));
    EXPECT_EQ(s.at(std::string("vrex_install_info{digest=\"") + c.label + "\"}"), "1") << c.label;
  }
}

// Many processes at a request start at once: one of them writes; the next write waits for the
// interval. The file is whole and no temporary file stays behind.
TEST_F(Metrics, OneProcessWinsTheIntervalAndTheFileIsReplacedWhole) {
  vrex_metrics_count_check(100);
  const std::vector<int> codes = in_children(8, [](int) { return vrex_metrics_tick("feed"); });
  int wrote = 0;
  for (int code : codes) {
    EXPECT_TRUE(code == 0 || code == 1) << code;
    wrote += code == 1;
  }
  EXPECT_EQ(wrote, 1);
  EXPECT_EQ(vrex_metrics_tick("feed"), 0) << "the interval has not passed";
  std::string text = prom();
  EXPECT_EQ(text, vrex::metrics::render("feed"));
  struct stat st;
  ASSERT_EQ(stat(dir_.file("vrex.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  vrex_metrics_count_check(100);
  EXPECT_EQ(vrex_metrics_write("beef"), 1);
  EXPECT_EQ(samples(prom()).at("vrex_checks_total"), "2");
  EXPECT_EQ(samples(prom()).count("vrex_install_info{digest=\"beef\"}"), 1u);
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"vrex.prom"});
}

TEST(MetricsWrite, ShortIntervalAndAFailedWriteReportTheirError) {
  TempDir dir;
  const std::string missing = dir.file("gone");
  ASSERT_EQ(vrex_metrics_open(missing.c_str(), 1), 0);
  errno = 0;
  EXPECT_EQ(vrex_metrics_tick(""), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(vrex_metrics_tick(""), 0) << "a failed write starts the interval too";
  fs::create_directory(missing);
  sleep(1);
  EXPECT_EQ(vrex_metrics_tick(""), 1);
  EXPECT_TRUE(fs::exists(missing + "/vrex.prom"));
  vrex_metrics_close();
}

}  // namespace
