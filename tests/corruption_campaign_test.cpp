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
#include "fuzz/sample_install.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace {

namespace fs = std::filesystem;
using vrex::fuzz::calls;
using vrex::fuzz::Install;
using vrex::fuzz::make_install;
using vrex::fuzz::probe;
using vrex::testing::DataDirOverride;
using vrex::testing::read_file;
using vrex::testing::TempDir;

constexpr time_t kInstallTime = 1700000000;

// The probe in a fresh child process. *clean is false when the child did not exit with status 0
// (a signal, a sanitizer report, a hang cut by the alarm).
std::string probe_in_child(bool *clean, std::string *how) {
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
    const std::string s = probe();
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
  const std::vector<std::string> baseline = lines(probe_in_child(&clean, &how));
  ASSERT_TRUE(clean) << how;
  ASSERT_EQ(baseline.size(), calls().size() + 1);
  // The verdicts of a refused file: the install without it. A damaged manifest refuses some listed
  // file (a changed line) or all of them (a manifest that does not parse).
  std::vector<std::vector<std::string>> refused;
  if (damaging_manifest) {
    for (const auto &[rel, bytes] : in.files) {
      if (rel == vrex::kManifestName || rel == ".vrex-lock") continue;
      place(dir, in, rel.c_str(), "", nullptr);
      refused.push_back(lines(probe_in_child(&clean, &how)));
      ASSERT_TRUE(clean) << how;
    }
    Install none;
    none.files = {{".vrex-lock", ""}, {vrex::kManifestName, "vrex-manifest 1\nsignature 4711\nend 0\n"}};
    for (const auto &[rel, bytes] : in.files) fs::remove(dir.file(rel));
    place(dir, none, "", "", nullptr);
    refused.push_back(lines(probe_in_child(&clean, &how)));
    ASSERT_TRUE(clean) << how;
    fs::remove(dir.file(vrex::kManifestName));
  } else {
    place(dir, in, k.without, k.file, nullptr);
    refused.push_back(lines(probe_in_child(&clean, &how)));
    ASSERT_TRUE(clean) << how;
    // The install must show the file's contribution, or the campaign proves nothing for it.
    ASSERT_NE(baseline, refused[0]) << k.file << " contributes nothing to the verdicts";
  }
  for (const auto &r : refused) ASSERT_EQ(r.size(), baseline.size());

  int crashes = 0, wrong = 0, undetectable = 0, variants = 0;
  for (const Variant &v : damaged(good, static_cast<std::uint32_t>(std::hash<std::string>{}(k.file)))) {
    ++variants;
    place(dir, in, k.without, k.file, &v.bytes);
    const std::vector<std::string> got = lines(probe_in_child(&clean, &how));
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
