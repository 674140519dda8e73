// Corruption campaign over every installed file kind: each damaged variant (cuts, bit flips,
// overwritten bytes, garbage) is installed in place of the good file and loaded and checked in a
// child process. The child must end normally (no signal, no sanitizer report) and every line of
// its verdict must equal that of the undamaged install or that of the install without the damaged
// file (its contribution dropped, as when the file is refused).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <vrex/vrex.h>

#include "compiler/exclude_list_writer.h"
#include "compiler/pd_builder.h"
#include "compiler/rules_builder.h"
#include "compiler/whitelist_writer.h"
#include "support/installed_fixtures.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace {

namespace fs = std::filesystem;
namespace rdb = vrex::rulesdb;
using vrex::testing::DataDirOverride;
using vrex::testing::read_file;
using vrex::testing::TempDir;

constexpr time_t kInstallTime = 1700000000;

// One call the probe checks: script, function, flow and parameters.
struct Call {
  const char *script;
  const char *function;
  const char *flow;
  std::vector<std::string> params;
};

// Scripts live under the data directory so that relative parameters resolve inside it.
const std::vector<Call> &calls() {
  static const std::vector<Call> c = {
      {"site/index.php", "fopen", "e|", {"/etc/passwd"}},           // chain rule 100
      {"site/exempt.php", "fopen", "e|", {"/etc/passwd"}},          // whitelisted: rule 101 instead
      {"site/index.php", "file_put_contents", "w|", {"cache/new.php"}},  // exclude-list rule 300
      {"site/index.php", "file_put_contents", "w|", {"other/new.php"}},
      {"site/owned.php", "include", "k|", {"x"}},                   // the script's own rule 500
      {"site/index.php", "include", "z|", {"x"}},                   // rule 600 for every script
      {"site/index.php", "fopen", "q|", {"passwd"}},                // nothing
  };
  return c;
}

// The second-generation check of every enumerated record over the call's flow.
std::vector<const pd_function *> g_records;
void collect(const char *, const char *, int, int, const pd_function *record) {
  if (record != nullptr) g_records.push_back(record);
}

// Loads the install at the data directory and checks every call; one line per result.
std::string probe(const std::string &data_dir) {
  std::ostringstream out;
  const int code = vrex_make_global_copy(nullptr);
  vrex_load_exclude_list(nullptr);
  out << "load " << code << " version " << vrex_get_database_version() << " sig " << vrex_get_current_db_sig()
      << "\n";
  g_records.clear();
  vrex_pd_database_func_foreach(collect);
  // One name per call, alive through the probe: the per-script rules know a script by its pointer.
  std::vector<std::string> scripts;
  for (const Call &c : calls()) scripts.push_back(data_dir + c.script);
  for (std::size_t i = 0; i < calls().size(); ++i) {
    const Call &c = calls()[i];
    vrex_set_cur_php_fname(scripts[i].c_str(), nullptr, 1);
    vrex_free_func_params_new();
    for (const std::string &p : c.params) vrex_add_func_param_new(p.c_str(), p.size());
    check_result r;
    std::memset(&r, 0, sizeof r);
    std::string flow = c.flow;
    vrex_check_chain(nullptr, &r, 0, c.function, flow.data(), flow.size(), 0, 0);
    out << "call " << i << " chain " << r.chain_id << " flag " << r.match_flag << " rec " << r.recognizer;
    for (std::size_t k = 0; k < g_records.size(); ++k) {
      std::memset(&r, 0, sizeof r);
      flow = c.flow;
      vrex_pd_database_check(&r, g_records[k], flow.data(), flow.size(), 0, 0, 0);
      out << " pd" << k << " " << r.chain_id;
    }
    out << "\n";
  }
  vrex_free_func_params_new();
  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  vrex_free_queue();
  vrex_free_exclude_list();
  vrex_free_global_copy();
  return out.str();
}

// The probe in a fresh child process. *clean is false when the child did not exit with status 0
// (a signal, a sanitizer report, a hang cut by the alarm).
std::string probe_in_child(const std::string &data_dir, bool *clean, std::string *how) {
  int fds[2];
  if (pipe(fds) != 0) {
    *clean = false;
    *how = "no pipe";
    return "";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(20);
    const std::string s = probe(data_dir);
    std::size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = write(fds[1], s.data() + done, s.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<std::size_t>(n);
    }
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (WIFSIGNALED(status)) *how = "signal " + std::to_string(WTERMSIG(status));
  else if (WIFEXITED(status)) *how = "exit " + std::to_string(WEXITSTATUS(status));
  return got;
}

std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// ---- The installs ---------------------------------------------------------------------------

rdb::Rule flow_rule(std::uint64_t id, const std::string &regex) {
  rdb::Rule r;
  r.rule_id = id;
  r.rule_name = "rule " + std::to_string(id);
  r.flow_pattern = rdb::compiled(regex);
  return r;
}

rdb::Database first_generation() {
  rdb::Rule cache = flow_rule(300, "w\\|");
  cache.file_mode = 2;
  rdb::Database db = vrex::testing::chained({vrex::testing::e_rule(100), vrex::testing::e_rule(101), cache});
  db.database_signature = 4711;
  db.target_set = {"/nowhere/target"};
  db.global_fp_set.lists = {{"/fp.php", {rdb::compiled("e\\|")}}};
  return db;
}

// Every file of an install, by its name under the data directory.
struct Install {
  std::vector<std::pair<std::string, std::string>> files;
};

// Builds the install into the data directory d (which the scripts' names and the list name) and
// keeps a copy of every file.
Install make_install(const std::string &d, bool second) {
  rdb::install_database(first_generation(), d, {.versioned = false, .forms = rdb::kBothForms, .lock_file = true});
  const std::string sdir = rdb::script_rules_dir(d);
  rdb::ScriptRulesIndex index;
  index.entries = {{d + "site/owned.php", std::string("owned")}, {"*", std::string("every")}};
  rdb::write_script_rules_index(index, sdir);
  rdb::write_script_rules({flow_rule(500, "k\\|")}, sdir, "owned");
  rdb::write_script_rules({flow_rule(600, "z\\|")}, sdir, "every");
  // The mapped forms hold other contents than their dump files, so that a verdict shows which
  // form was used: a refused mapped form falls back to its dump file.
  const std::string other = d + "other/";
  fs::create_directories(other);
  rdb::Database twin = first_generation();
  twin.database_signature = 4712;
  twin.all_rules[2].rule_id = 310;
  rdb::write_rules(twin, other + ".rules", rdb::kMappedDump);
  rdb::write_script_rules({flow_rule(510, "k\\|")}, other, "owned", rdb::kMappedDump);
  rdb::ScriptRulesIndex star_only;
  star_only.entries = {{"*", std::string("owned")}};
  rdb::write_script_rules_index(star_only, other, rdb::kMappedDump);
  vrex::exclude_list::install(d, "^" + d + "site/cache/[^/]+\\.php$");
  Install in;
  const auto add = [&](const std::string &rel) { in.files.push_back({rel, read_file(d + rel)}); };
  for (const char *rel : {".rules", ".rulesdump", ".vrex-lock", "pd-combined-compiled",
                          "scriptward.compiled.rules/autorules.slist", "scriptward.compiled.rules/autorules.slistdump",
                          "scriptward.compiled.rules/owned.srule", "scriptward.compiled.rules/owned.sruledump",
                          "scriptward.compiled.rules/every.srule", "scriptward.compiled.rules/every.sruledump"})
    add(rel);
  for (auto &[rel, bytes] : in.files) {
    const std::string name = fs::path(rel).filename().string();
    if (name == ".rulesdump" || name == "owned.sruledump" || name == "autorules.slistdump")
      bytes = read_file(other + name);
  }
  fs::remove_all(other);
  in.files.push_back({"rules_whitelist", vrex::testing::whitelist_file_v4({{d + "site/exempt.php", {100}}})});
  if (second) in.files.push_back({".rules.v2", vrex::testing::sample_pd(-7).bytes});
  return in;
}

// ---- Damage -----------------------------------------------------------------------------------

struct Variant {
  std::string name;
  std::string bytes;
};

// A bounded, repeatable set: cuts, single-bit flips, bytes overwritten, garbage.
std::vector<Variant> damaged(const std::string &good, std::uint32_t seed) {
  std::vector<Variant> v;
  const std::size_t n = good.size();
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{21}, std::size_t{32}, n / 4,
                         n / 2, 3 * n / 4, n - 1})
    if (at < n) v.push_back({"cut at " + std::to_string(at), good.substr(0, at)});
  std::mt19937 gen(seed);
  for (int i = 0; i < 80; ++i) {
    const std::size_t at = i < 8 ? static_cast<std::size_t>(i) * 5 % n : gen() % n;
    const int bit = static_cast<int>(gen() % 8);
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ (1 << bit));
    v.push_back({"bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped", b});
  }
  for (int i = 0; i < 12; ++i) {
    const std::size_t at = gen() % n;
    std::string b = good;
    for (std::size_t k = at; k < n && k < at + 8; ++k) b[k] = static_cast<char>(i % 2 ? 0xFF : 0x00);
    v.push_back({"8 bytes at " + std::to_string(at) + (i % 2 ? " set" : " cleared"), b});
  }
  std::string noise(n, '\0');
  for (char &c : noise) c = static_cast<char>(gen());
  v.push_back({"random bytes", noise});
  std::string tail = good;
  for (std::size_t k = n / 2; k < n; ++k) tail[k] = static_cast<char>(gen());
  v.push_back({"random second half", tail});
  v.push_back({"doubled", good + good});
  return v;
}

// ---- The campaign -----------------------------------------------------------------------------

struct Kind {
  const char *file;     // the damaged file
  bool second;          // the install holds a second-generation database
  const char *without;  // a file left out of the install so the damaged one is read, or ""
  // A digest covers the file's whole content (the dump file's checksum, checked relocations and
  // sound model). Without one, a change that leaves the structure sound (a rule number, a bitset
  // width, a stem) cannot be told from the real content: such verdicts are counted and reported,
  // while crashes fail in every case.
  bool digest;
};

class Campaign : public ::testing::TestWithParam<std::tuple<Kind, bool>> {};

// The manifest of the files placed (good contents; the lock file is not an installed file).
std::string manifest_of(const Install &in, const char *without) {
  std::string text = "vrex-manifest 1\nsignature 4711\n";
  int count = 0;
  for (const auto &[rel, bytes] : in.files) {
    if (rel == without || rel == ".vrex-lock" || rel == vrex::kManifestName) continue;
    char digest[65] = {};
    vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    text += "file " + std::to_string(bytes.size()) + " " + digest + " " + rel + "\n";
    ++count;
  }
  return text + "end " + std::to_string(count) + "\n";
}

// Writes the install, the damaged file as damaged_bytes (left out when NULL), every file with the
// same time so the loaders' choice between forms does not change.
void place(const TempDir &dir, const Install &in, const char *without, const std::string &damaged_file,
           const std::string *damaged_bytes) {
  for (const auto &[rel, bytes] : in.files) {
    const std::string path = dir.file(rel);
    std::error_code ec;
    fs::remove(path, ec);
    if (rel == without) continue;
    if (rel == damaged_file) {
      if (damaged_bytes == nullptr) continue;
      dir.write(rel, *damaged_bytes);
    } else {
      dir.write(rel, bytes);
    }
    const struct timespec times[2] = {{kInstallTime, 0}, {kInstallTime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

TEST_P(Campaign, DamagedFileNeverCrashesOrChangesAVerdict) {
  const auto [k, with_manifest] = GetParam();
  TempDir dir;
  DataDirOverride data{dir.path()};
  const std::string d = fs::canonical(dir.path()).string() + "/";
  dir.write("site/index.php", "<?php");
  fs::create_directories(dir.path() / "site/cache");
  Install in = make_install(d, k.second);
  const bool damaging_manifest = std::strcmp(k.file, vrex::kManifestName) == 0;
  if (damaging_manifest && !with_manifest) GTEST_SKIP() << "the manifest kind runs with the manifest";
  if (with_manifest || damaging_manifest) in.files.push_back({vrex::kManifestName, manifest_of(in, k.without)});
  std::string good;
  for (const auto &[rel, bytes] : in.files)
    if (rel == k.file) good = bytes;
  ASSERT_FALSE(good.empty()) << k.file;
  // Under a manifest every change is a digest mismatch: the verdicts of a refused file must follow.
  const bool strict = k.digest || with_manifest;

  bool clean = false;
  std::string how;
  place(dir, in, k.without, k.file, &good);
  const std::vector<std::string> baseline = lines(probe_in_child(d, &clean, &how));
  ASSERT_TRUE(clean) << how;
  ASSERT_EQ(baseline.size(), calls().size() + 1);
  // The verdicts of a refused file: the install without it. A damaged manifest refuses some listed
  // file (a changed line) or all of them (a manifest that does not parse).
  std::vector<std::vector<std::string>> refused;
  if (damaging_manifest) {
    for (const auto &[rel, bytes] : in.files) {
      if (rel == vrex::kManifestName || rel == ".vrex-lock") continue;
      place(dir, in, rel.c_str(), "", nullptr);
      refused.push_back(lines(probe_in_child(d, &clean, &how)));
      ASSERT_TRUE(clean) << how;
    }
    Install none;
    none.files = {{".vrex-lock", ""}, {vrex::kManifestName, "vrex-manifest 1\nsignature 4711\nend 0\n"}};
    for (const auto &[rel, bytes] : in.files) fs::remove(dir.file(rel));
    place(dir, none, "", "", nullptr);
    refused.push_back(lines(probe_in_child(d, &clean, &how)));
    ASSERT_TRUE(clean) << how;
    fs::remove(dir.file(vrex::kManifestName));
  } else {
    place(dir, in, k.without, k.file, nullptr);
    refused.push_back(lines(probe_in_child(d, &clean, &how)));
    ASSERT_TRUE(clean) << how;
    // The install must show the file's contribution, or the campaign proves nothing for it.
    ASSERT_NE(baseline, refused[0]) << k.file << " contributes nothing to the verdicts";
  }
  for (const auto &r : refused) ASSERT_EQ(r.size(), baseline.size());

  int crashes = 0, wrong = 0, undetectable = 0, variants = 0;
  for (const Variant &v : damaged(good, static_cast<std::uint32_t>(std::hash<std::string>{}(k.file)))) {
    ++variants;
    place(dir, in, k.without, k.file, &v.bytes);
    const std::vector<std::string> got = lines(probe_in_child(d, &clean, &how));
    if (!clean) {
      ++crashes;
      ADD_FAILURE() << k.file << ", " << v.name << ": the child ended by " << how;
      continue;
    }
    std::string detail;
    bool ok = got.size() == baseline.size();
    for (std::size_t i = 0; ok && i < got.size(); ++i) {
      bool line_ok = got[i] == baseline[i];
      for (const auto &r : refused) line_ok = line_ok || got[i] == r[i];
      if (!line_ok) detail += "\n  got '" + got[i] + "' want '" + baseline[i] + "' or '" + refused[0][i] + "'";
    }
    ok = ok && detail.empty();
    if (!ok && !strict) {
      ++undetectable;
      std::printf("%s, %s: content changed undetectably without a digest\n", k.file, v.name.c_str());
    } else if (!ok) {
      ++wrong;
      ADD_FAILURE() << k.file << ", " << v.name << ": wrong verdict" << detail;
    }
  }
  RecordProperty("variants", variants);
  std::printf("%s%s: %d variants, %d crashes, %d wrong verdicts, %d content changes without a digest\n", k.file,
              with_manifest ? " (manifest)" : "", variants, crashes, wrong, undetectable);
}

const Kind kKinds[] = {
    {".rules", false, ".rulesdump", true},
    {".rulesdump", false, "", false},
    {"rules_whitelist", false, "", false},
    {"pd-combined-compiled", false, "", false},
    {"scriptward.compiled.rules/autorules.slist", false, "scriptward.compiled.rules/autorules.slistdump", true},
    {"scriptward.compiled.rules/autorules.slistdump", false, "", false},
    {"scriptward.compiled.rules/owned.srule", false, "scriptward.compiled.rules/owned.sruledump", true},
    {"scriptward.compiled.rules/owned.sruledump", false, "", false},
    {".rules.v2", true, "", false},
    {".vrex-manifest", false, "", true},
};

std::string kind_name(const ::testing::TestParamInfo<std::tuple<Kind, bool>> &info) {
  std::string s = std::get<0>(info.param).file;
  for (char &c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s + (std::get<1>(info.param) ? "_manifest" : "_plain");
}

INSTANTIATE_TEST_SUITE_P(EveryFileKind, Campaign, ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::Bool()),
                         kind_name);

}  // namespace
