// Installs are all or nothing: the rules compiler (the real tool) installing while reader
// processes load and check, killed at random points, stopped by a write limit or a full file
// system; files of an install damaged under its manifest; what vrex_install_changed answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "compiler/compile_rules.h"
#include "compiler/install_set.h"
#include "compiler/rules_builder.h"
#include "db/install.h"
#include "db/loader.h"
#include "support/process_run.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace {

namespace fs = std::filesystem;
namespace c = vrex::compiler;
using vrex::testing::DataDirOverride;
using vrex::testing::read_file;
using vrex::testing::run_process;
using vrex::testing::TempDir;
using Clock = std::chrono::steady_clock;

// Two rule sets whose verdicts differ in every file kind: the signature (the databases), rule 1001
// whitelisted for /w/a.php in A only (the whitelist), the per-script rule for "*" (5001 or 5002),
// and rule 1002 on a file below /tmp/a/ (the exclude list of A holds it, that of B does not).
std::string source(bool b) {
  const std::string sig = b ? "2222" : "1111", white = b ? "/w/b.php" : "/w/a.php", script = b ? "5002" : "5001",
                    exclude = b ? "^/tmp/b/" : "^/tmp/a/";
  return R"({"signature": )" + sig + R"(,
    "functions": [{"name": "eval", "letter": "e"}, {"name": "fsockopen", "letter": "k"}, {"name": "fopen", "letter": "o"}],
    "chains": [{"name": "all", "key": 1, "always": true, "rules": [1001, 1002]}],
    "rules": [{"id": 1001, "name": "eval", "flow": {"letter": "e"}, "functions": ["eval"]},
              {"id": 1002, "name": "excluded file", "flow": {"letter": "o"}, "functions": ["fopen"],
               "file": "danger-or-excluded"}],
    "whitelist": [{"script": ")" + white + R"(", "rules": [1001]}],
    "script_rules": [{"script": "*", "rules": [{"id": )" + script + R"(, "flow": {"letter": "k"}}]}],
    "exclude": [")" + exclude + R"("]})";
}

c::Compiled compiled(bool b) {
  c::CompileResult r = c::compile_source(source(b), b ? "b.json" : "a.json");
  EXPECT_TRUE(r.ok);
  return std::move(r.out);
}

// First generation and the other kinds: the chain check answers for all of them.
const char *const kV1Kinds = "v1,whitelist,script-rules,exclude";

std::int32_t check(const char *function, const char *flow_text) {
  char flow[8];
  std::snprintf(flow, sizeof flow, "%s", flow_text);
  check_result r;
  std::memset(&r, 0, sizeof r);
  vrex_check_chain(nullptr, &r, 0, function, flow, std::strlen(flow), 0, 1);
  return r.chain_id;
}

struct Verdicts {
  int code = -1;
  std::int64_t sig = 0;
  std::int32_t e = -1, k = -1, o = -1;
};

enum Which { kFailed, kA, kB, kMixed };

Which classify(const Verdicts &v) {
  if (v.code != 0) return kFailed;
  if (v.sig == 1111 && v.e == 0 && v.k == 5001 && v.o == 1002) return kA;
  if (v.sig == 2222 && v.e == 1001 && v.k == 5002 && v.o == 0) return kB;
  return kMixed;
}

// One load of the installed set, the three checks (the per-script rules first: they are read at
// check time), release.
Verdicts load_and_check() {
  static const char script[] = "/w/a.php";
  Verdicts v;
  v.code = vrex_make_global_copy(nullptr);
  if (v.code == 0) {
    v.sig = vrex_get_current_db_sig();
    vrex_set_cur_php_fname(script, nullptr, 1);
    v.k = check("fsockopen", "k|");
    v.e = check("eval", "e|");
    vrex_load_exclude_list(nullptr);
    vrex_free_func_params_new();
    const char file[] = "/tmp/a/x.php";
    vrex_add_func_param_new(file, sizeof file - 1);
    v.o = check("fopen", "o|");
    vrex_free_func_params_new();
  }
  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  vrex_free_queue();
  vrex_free_global_copy();
  return v;
}

std::string describe(const Verdicts &v) {
  return "code " + std::to_string(v.code) + " sig " + std::to_string(v.sig) + " e " + std::to_string(v.e) + " k " +
         std::to_string(v.k) + " o " + std::to_string(v.o);
}

vrex::testing::ProcessRun tool(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {VREX_RULES_COMPILE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

std::string current_install(const fs::path &dir) {
  std::error_code ec;
  return fs::read_symlink(dir / ".vrex-current", ec).string();
}

// Folders of the data directory that are staging or install folders.
std::vector<std::string> folders(const fs::path &dir, const char *prefix) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

// ---- A writer installing while readers load ---------------------------------------------------

constexpr int kReaders = 4;
constexpr int kInstalls = 16;

struct ReaderStats {
  std::uint64_t loads, as, bs, failed, mixed;
  char first_problem[160];
};
struct Shared {
  std::atomic<int> stop;
  ReaderStats stats[kReaders];
};

[[noreturn]] void reader(Shared *s, int index, const std::string &dir) {
  vrex::set_data_dir_for_tests(dir.c_str());
  ReaderStats &st = s->stats[index];
  const auto end = Clock::now() + std::chrono::seconds(90);
  while (s->stop.load() == 0 && Clock::now() < end) {
    const Verdicts v = load_and_check();
    const Which w = classify(v);
    ++st.loads;
    if (w == kA) ++st.as;
    if (w == kB) ++st.bs;
    if (w == kFailed) ++st.failed;
    if (w == kMixed) ++st.mixed;
    if ((w == kFailed || w == kMixed) && st.first_problem[0] == '\0')
      std::snprintf(st.first_problem, sizeof st.first_problem, "%s", describe(v).c_str());
  }
  _exit(0);
}

TEST(AtomicInstall, ReadersLoadingWhileTheCompilerInstallsSeeOneWholeSetEveryTime) {
  TempDir scratch, data;
  const std::string a = scratch.write("a.json", source(false)), b = scratch.write("b.json", source(true));
  ASSERT_EQ(tool({"-q", "-w", kV1Kinds, "-o", data.path().string(), a}).status, 0);

  void *area = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  auto *s = new (area) Shared();
  std::vector<pid_t> readers;
  for (int r = 0; r < kReaders; ++r) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) reader(s, r, data.path().string());
    readers.push_back(pid);
  }
  std::vector<int> statuses;
  for (int i = 1; i <= kInstalls; ++i) {
    statuses.push_back(tool({"-q", "-w", kV1Kinds, "-o", data.path().string(), i % 2 ? b : a}).status);
    usleep(20000);
  }
  s->stop.store(1);
  for (pid_t p : readers) {
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int st : statuses) EXPECT_EQ(st, 0);
  std::uint64_t as = 0, bs = 0;
  for (int r = 0; r < kReaders; ++r) {
    const ReaderStats &st = s->stats[r];
    SCOPED_TRACE("reader " + std::to_string(r) + ": " + std::to_string(st.loads) + " loads");
    EXPECT_EQ(st.failed, 0u) << st.first_problem;
    EXPECT_EQ(st.mixed, 0u) << st.first_problem;
    EXPECT_EQ(st.as + st.bs, st.loads);
    as += st.as;
    bs += st.bs;
  }
  EXPECT_GT(as, 0u);
  EXPECT_GT(bs, 0u);
  std::printf("%d installs, %llu loads of A and %llu of B by %d readers\n", kInstalls,
              static_cast<unsigned long long>(as), static_cast<unsigned long long>(bs), kReaders);
  // The last install is A; the one before it stays, older ones and staging folders are gone.
  {
    DataDirOverride over(data.path());
    EXPECT_EQ(classify(load_and_check()), kA);
  }
  EXPECT_EQ(folders(data.path(), ".vrex-install-0").size(), 2u);
  EXPECT_TRUE(folders(data.path(), ".vrex-staging-").empty());
  munmap(area, sizeof(Shared));
}

// ---- Interrupted installs ---------------------------------------------------------------------

TEST(AtomicInstall, ACompilerKilledAtAnyPointLeavesOneWholeInstall) {
  TempDir scratch, data;
  DataDirOverride over(data.path());
  const std::string a = scratch.write("a.json", source(false)), b = scratch.write("b.json", source(true));
  const auto started = Clock::now();
  ASSERT_EQ(tool({"-q", "-o", data.path().string(), a}).status, 0);
  long one_run = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
  std::mt19937 random(12);
  int interrupted = 0, in_staging = 0;
  constexpr int kRuns = 30;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string out = scratch.file("out"), err = scratch.file("err");
    const pid_t pid = vrex::testing::start_process({VREX_RULES_COMPILE_PATH, "-q", "-o", data.path().string(),
                                                    run % 2 ? a : b},
                                                   out, err);
    ASSERT_GT(pid, 0);
    // Most of a run is start-up and compiling: the kills fall over its later part. A run that ends
    // before its kill tells how long runs take now (the machine's load varies).
    const auto t0 = Clock::now();
    const auto kill_at = t0 + std::chrono::microseconds(
                                  std::uniform_int_distribution<long>(one_run * 3 / 10, one_run * 11 / 10)(random));
    int status = 0;
    bool ended = false;
    while (!ended && Clock::now() < kill_at) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) usleep(300);
    }
    if (ended) {
      one_run = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    } else {
      kill(pid, SIGKILL);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    if (WIFSIGNALED(status)) ++interrupted;
    if (!folders(data.path(), ".vrex-staging-").empty()) ++in_staging;
    const auto verify = tool({"--verify", data.path().string()});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // All kinds are installed: the second generation answers the signature, the chain check the
    // per-script rule; both come from one set.
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    const std::int64_t sig = vrex_get_current_db_sig();
    vrex_set_cur_php_fname("/w/a.php", nullptr, 1);
    const std::int32_t k = check("fsockopen", "k|");
    vrex_set_cur_php_fname(nullptr, nullptr, 0);
    vrex_free_queue();
    vrex_free_global_copy();
    EXPECT_TRUE((sig == 1111 && k == 5001) || (sig == 2222 && k == 5002)) << "sig " << sig << " k " << k;
  }
  EXPECT_GT(interrupted, kRuns / 4) << "the kills came too late to interrupt installs";
  std::printf("%d of %d runs killed before they ended, %d of them while writing their staging folder\n",
              interrupted, kRuns, in_staging);
  // The next run cleans up what the killed ones left.
  ASSERT_EQ(tool({"-q", "-o", data.path().string(), a}).status, 0);
  EXPECT_TRUE(folders(data.path(), ".vrex-staging-").empty());
  EXPECT_LE(folders(data.path(), ".vrex-install-0").size(), 2u);
  EXPECT_EQ(tool({"--verify", data.path().string()}).status, 0);
}

// Runs the tool in a child with a file-size limit (SIGXFSZ ignored, so writes fail with EFBIG).
// Its standard error comes back through a pipe: a file would be cut by the limit as well.
vrex::testing::ProcessRun tool_with_size_limit(const std::vector<std::string> &args, rlim_t bytes) {
  vrex::testing::ProcessRun r;
  int err[2];
  if (pipe(err) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(err[1], 2);
    close(err[0]);
    std::vector<std::string> copies = {VREX_RULES_COMPILE_PATH};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : copies) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err[1]);
  char buf[4096];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

TEST(AtomicInstall, AWriteLimitOrAFullFileSystemFailsAndKeepsTheInstallInForce) {
  TempDir scratch, base;
  const std::string a = scratch.write("a.json", source(false));
  const std::string big = scratch.write("big.json", c::sample_shaped_source(500));
  struct Case {
    const char *name;
    const char *reason;
  };
  for (const Case k : {Case{"write limit", "File too large"}, Case{"full file system", "No space left on device"}}) {
    SCOPED_TRACE(k.name);
    const fs::path dir = base.path() / (k.name[0] == 'w' ? "limit" : "full");
    fs::create_directories(dir);
    bool mounted = false;
    if (k.name[0] == 'f') {
      if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) {
        std::printf("tmpfs not mountable here (%s): full file system case skipped\n", std::strerror(errno));
        continue;
      }
      mounted = true;
    }
    ASSERT_EQ(tool({"-q", "-o", dir.string(), a}).status, 0);
    const std::string before = current_install(dir);
    const vrex::testing::ProcessRun r = mounted ? tool({"-q", "-o", dir.string(), big})
                                                : tool_with_size_limit({"-q", "-o", dir.string(), big}, 128 * 1024);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(k.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir.string() + "/.vrex-staging-"), std::string::npos) << "names the file: " << r.err;
    EXPECT_EQ(current_install(dir), before);
    EXPECT_TRUE(folders(dir, ".vrex-staging-").empty());
    EXPECT_EQ(tool({"--verify", dir.string()}).status, 0);
    {
      DataDirOverride over(dir);
      ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
      EXPECT_EQ(vrex_get_current_db_sig(), 1111);
      vrex_free_global_copy();
    }
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
  }
}

// ---- Damaged files under a manifest -------------------------------------------------------------

void flip_middle_byte(const std::string &path) {
  std::string bytes = read_file(path);
  ASSERT_FALSE(bytes.empty()) << path;
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
  // Written in place (the install's files are never rewritten by the compiler; damage is).
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

TEST(AtomicInstall, EveryDamagedFileIsRefusedAndReportedByVerify) {
  TempDir data;
  ASSERT_EQ(c::install_compiled(compiled(false), data.path().string(), {}), "");
  DataDirOverride over(data.path());
  const fs::path folder = data.path() / current_install(data.path());
  std::vector<std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && e.path().filename() != ".vrex-manifest")
      files.push_back(e.path().lexically_relative(folder).string());
  // Both databases, twin, the two indexes, whitelist, exclude list, per-script index and rules in both
  // forms, and the fast-digest list (damaged, it is set aside: every other file is checked by SHA-256).
  ASSERT_EQ(files.size(), 12u);
  for (const std::string &rel : files) {
    SCOPED_TRACE(rel);
    const std::string path = (folder / rel).string(), good = read_file(path);
    flip_middle_byte(path);
    ASSERT_TRUE(vrex::install_acquire());
    errno = 0;
    EXPECT_EQ(vrex::install_open(rel.c_str()), -1);
    EXPECT_EQ(errno, EBADMSG);
    for (const std::string &other : files)
      if (other != rel) {
        const int fd = vrex::install_open(other.c_str());
        EXPECT_GE(fd, 0) << other;
        if (fd >= 0) close(fd);
      }
    vrex::install_release();
    const auto verify = tool({"--verify", data.path().string()});
    EXPECT_EQ(verify.status, 4);
    EXPECT_EQ(verify.out, "damaged: " + path + " (SHA-256 differs)\n");
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(good.data(), 1, good.size(), f);
    std::fclose(f);
  }
  EXPECT_EQ(tool({"--verify", data.path().string()}).status, 0);
}

// Writes bytes as rel of an install folder (sealed read-only by the compiler).
void rewrite(const fs::path &folder, const std::string &rel, const std::string &bytes) {
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
  fs::remove(folder / rel);
  std::FILE *f = std::fopen((folder / rel).c_str(), "wb");
  ASSERT_NE(f, nullptr) << rel;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Rewrites the manifest's line of rel for the file as it now is (drops it when rel is gone), as
// another writer of the install would.
void relist(const fs::path &folder, const std::string &rel) {
  std::string text = read_file((folder / ".vrex-manifest").string()), out;
  std::size_t files = 0;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = text.substr(at, nl - at);
    if (line.rfind("end ", 0) == 0 || line.ends_with(" " + rel)) continue;
    files += line.rfind("file ", 0) == 0;
    out += line + "\n";
  }
  if (fs::exists(folder / rel)) {
    const std::string bytes = read_file((folder / rel).string());
    unsigned char d[32];
    vrex::sha256_bytes(bytes.data(), bytes.size(), d);
    out += "file " + std::to_string(bytes.size()) + " " + c::hex_digest(d) + " " + rel + "\n";
    ++files;
  }
  rewrite(folder, ".vrex-manifest", out + "end " + std::to_string(files) + "\n");
}

// The compiler's fast digests check each installed file in place of its SHA-256 (no trusted key
// here) and vouch for it; a file the list does not cover as the manifest lists it, and every file
// when the list is damaged, not the manifest's or absent, is checked by SHA-256 as before.
TEST(AtomicInstall, FastDigestsCheckTheFilesTheyCoverAndSha256TheRest) {
  const std::string other_v2 = compiled(true).v2;
  // The verdicts of the same install read without its manifest: nothing checked, every record walked.
  Verdicts unchecked;
  {
    TempDir data;
    ASSERT_EQ(c::install_compiled(compiled(false), data.path().string(), {}), "");
    const fs::path folder = data.path() / current_install(data.path());
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    fs::remove(folder / ".vrex-manifest");
    DataDirOverride over(data.path());
    stat_rgx_time = {0, 0};
    vrex_free_exclude_list();
    unchecked = load_and_check();
    ASSERT_EQ(unchecked.sig, 1111);
  }
  struct Case {
    const char *name;
    std::function<void(const fs::path &folder)> change;
    std::vector<std::string> refused;   // files refused (EBADMSG)
    std::vector<std::string> by_sha;    // files checked by SHA-256 (all others by their fast digest)
    bool all_by_sha;
    // What the load then reads: the same as without a manifest, the first generation (the second
    // refused), or set B's second generation (the replaced database).
    enum { kAsUnchecked, kFirstGeneration, kSetB } reads = kAsUnchecked;
  } cases[] = {
      {"intact", [](const fs::path &) {}, {}, {}, false},
      {"a byte of the database changed", [](const fs::path &f) { flip_middle_byte((f / ".rules.v2").string()); },
       {".rules.v2"}, {}, false, Case::kFirstGeneration},
      {"the fast list damaged",
       [](const fs::path &f) { flip_middle_byte((f / vrex::kFastDigestsName).string()); }, {}, {}, true},
      {"the fast list whole but not the manifest's",
       [](const fs::path &f) {
         std::string list = read_file((f / vrex::kFastDigestsName).string());
         const std::size_t line = list.find(" .rules.v2\n");
         ASSERT_NE(line, std::string::npos);
         const std::size_t start = list.rfind('\n', line) + 1;  // "checked <size> <xxh> ..."
         const std::size_t xxh = list.find(' ', list.find(' ', start) + 1) + 1;
         list[xxh] = list[xxh] == '0' ? '1' : '0';  // a wrong fast digest for ".rules.v2"
         rewrite(f, vrex::kFastDigestsName, list);
       },
       {}, {}, true},
      {"the database replaced and its manifest line rewritten by another writer",
       [&other_v2](const fs::path &f) {
         rewrite(f, ".rules.v2", other_v2);
         relist(f, ".rules.v2");
       },
       {}, {".rules.v2"}, false, Case::kSetB},
      {"no fast list (another writer)",
       [](const fs::path &f) {
         fs::permissions(f, fs::perms::owner_all, fs::perm_options::add);
         fs::remove(f / vrex::kFastDigestsName);
         relist(f, vrex::kFastDigestsName);
       },
       {}, {}, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TempDir data;
    ASSERT_EQ(c::install_compiled(compiled(false), data.path().string(), {}), "");
    const fs::path folder = data.path() / current_install(data.path());
    std::vector<std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file() && e.path().filename().string().rfind(".vrex-manifest", 0) != 0)
        files.push_back(e.path().lexically_relative(folder).string());
    ASSERT_EQ(files.size(), 11u);
    k.change(folder);
    DataDirOverride over(data.path());
    ASSERT_TRUE(vrex::install_acquire());
    unsigned want_sha = 0;
    for (const std::string &rel : files) {
      const bool refused = std::find(k.refused.begin(), k.refused.end(), rel) != k.refused.end();
      const bool sha = k.all_by_sha || std::find(k.by_sha.begin(), k.by_sha.end(), rel) != k.by_sha.end();
      want_sha += sha;
      errno = 0;
      const int fd = vrex::install_open(rel.c_str());
      EXPECT_EQ(fd >= 0, !refused) << rel;
      if (refused) {
        EXPECT_EQ(errno, EBADMSG) << rel;
      }
      if (fd >= 0) close(fd);
      const bool checked_kind = rel == ".rulesdump" || rel == ".rulesindex" || rel == ".rules.v2" || rel == ".rules.v2index";
      EXPECT_EQ(vrex::install_vouched(rel.c_str()), !refused && !sha && checked_kind) << rel;
    }
    const vrex::InstallDigestCounts n = vrex::install_digest_counts();
    EXPECT_EQ(n.sha256, want_sha);
    EXPECT_EQ(n.fast, files.size() - want_sha);
    vrex::install_release();
    stat_rgx_time = {0, 0};
    vrex_free_exclude_list();
    const Verdicts v = load_and_check();
    if (k.reads == Case::kSetB) {
      EXPECT_EQ(v.sig, 2222);
    } else {
      EXPECT_EQ(describe(v), describe(k.reads == Case::kFirstGeneration ? Verdicts{0, 1111, 0, 5001, 1002} : unchecked));
    }
  }
}

// The fast-digest list's text: only a whole list of well-formed lines is taken.
TEST(AtomicInstall, FastDigestListParsesOnlyWhole) {
  const std::string xxh(32, 'a'), sha(64, 'b');
  const std::string line = "file 12 " + xxh + " " + sha + " .rules.v2\n";
  struct Case {
    const char *name;
    std::string text;
    bool whole;
  } cases[] = {
      {"two files", "vrex-fast-digests 1\n" + line + "file 3 " + xxh + " " + sha + " sigs/x\nend 2\n", true},
      {"a checked file first", "vrex-fast-digests 1\nchecked" + line.substr(4) + "file 3 " + xxh + " " + sha + " sigs/x\nend 2\n", true},
      {"a misspelt kind", "vrex-fast-digests 1\ncheck" + line.substr(4) + "end 1\n", false},
      {"no file", "vrex-fast-digests 1\nend 0\n", true},
      {"cut before the last line end", "vrex-fast-digests 1\n" + line + "end 1", false},
      {"another head", "vrex-fast-digests 2\n" + line + "end 1\n", false},
      {"a count that differs", "vrex-fast-digests 1\n" + line + "end 2\n", false},
      {"a short digest", "vrex-fast-digests 1\nfile 12 " + xxh.substr(2) + " " + sha + " .rules.v2\nend 1\n", false},
      {"upper-case hex", "vrex-fast-digests 1\nfile 12 " + std::string(32, 'A') + " " + sha + " .rules.v2\nend 1\n", false},
      {"an absolute path", "vrex-fast-digests 1\nfile 12 " + xxh + " " + sha + " /etc/x\nend 1\n", false},
      {"a line after the end", "vrex-fast-digests 1\n" + line + "end 1\n" + line, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string text = k.text;
    vrex::FastDigestEntry entries[4];
    std::size_t count = 99;
    EXPECT_EQ(vrex::parse_fast_digests(text.data(), text.size(), entries, 4, &count), k.whole);
    if (k.whole) {
      EXPECT_EQ(count, k.text.find("end 2") != std::string::npos ? 2u : 0u);
    }
    if (k.whole && count > 0) {
      EXPECT_STREQ(entries[0].path, ".rules.v2");
      EXPECT_EQ(entries[0].size, 12u);
      EXPECT_EQ(entries[0].fast[0], 0xaa);
      EXPECT_EQ(entries[0].sha256[31], 0xbb);
      EXPECT_EQ(entries[0].checked, k.text.find("\nchecked ") != std::string::npos);
      EXPECT_FALSE(entries[1].checked);
    }
  }
}

// What a load gives when one file of a first-generation install is damaged (a byte flipped, so
// that only the digest tells): the damaged file's contribution is dropped, a refused database
// falls back to its other form or fails the load.
TEST(AtomicInstall, LoadsDropWhatADamagedFileContributes) {
  struct Case {
    const char *name;
    std::vector<std::string> damaged;  // relative to the install folder
    std::function<void(const fs::path &folder)> extra;
    Verdicts want;
  } cases[] = {
      {"intact", {}, nullptr, {0, 1111, 0, 5001, 1002}},
      {"mapped twin (the dump file is restored)", {".rulesdump"}, nullptr, {0, 1111, 0, 5001, 1002}},
      {"both database forms", {".rulesdump", ".rules"}, nullptr, {2, 0, -1, -1, -1}},
      {"whitelist", {"rules_whitelist"}, nullptr, {0, 1111, 1001, 5001, 1002}},
      {"exclude list", {"pd-combined-compiled"}, nullptr, {0, 1111, 0, 5001, 0}},
      {"mapped index (the file form is read)", {"scriptward.compiled.rules/autorules.slistdump"}, nullptr,
       {0, 1111, 0, 5001, 1002}},
      {"both index forms",
       {"scriptward.compiled.rules/autorules.slistdump", "scriptward.compiled.rules/autorules.slist"},
       nullptr,
       {0, 1111, 0, 0, 1002}},
      {"both forms of the rules file",
       {"scriptward.compiled.rules/s0.sruledump", "scriptward.compiled.rules/s0.srule"},
       nullptr,
       {0, 1111, 0, 0, 1002}},
      {"manifest cut short",
       {},
       [](const fs::path &folder) {
         const std::string m = read_file((folder / ".vrex-manifest").string());
         std::FILE *f = std::fopen((folder / ".vrex-manifest").c_str(), "wb");
         std::fwrite(m.data(), 1, m.size() - 8, f);
         std::fclose(f);
       },
       {2, 0, -1, -1, -1}},
      {"a second-generation file the manifest does not list",
       {},
       [](const fs::path &folder) {
         // The other set's database: a valid file, but not of this install.
         const std::string other = compiled(true).v2;
         std::FILE *f = std::fopen((folder / ".rules.v2").c_str(), "wb");
         std::fwrite(other.data(), 1, other.size(), f);
         std::fclose(f);
       },
       {0, 1111, 0, 5001, 1002}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TempDir data;
    c::InstallOptions options;
    ASSERT_TRUE(c::parse_outputs(kV1Kinds, &options.outputs));
    ASSERT_EQ(c::install_compiled(compiled(false), data.path().string(), options), "");
    const fs::path folder = data.path() / current_install(data.path());
    for (const std::string &rel : k.damaged) flip_middle_byte((folder / rel).string());
    if (k.extra) k.extra(folder);
    DataDirOverride over(data.path());
    stat_rgx_time = {0, 0};
    vrex_free_exclude_list();
    const Verdicts v = load_and_check();
    EXPECT_EQ(describe(v), describe(k.want));
  }
}

// A plain data directory written by another writer (files only, a real per-script rules folder)
// is taken over by the first install: the kinds written replace theirs, the others are carried
// into the install, and every fixed name becomes a link through ".vrex-current".
TEST(AtomicInstall, APlainDataDirectoryIsTakenOverWhole) {
  TempDir data;
  const std::string dir = data.path().string() + "/";
  {
    // Set A written as plain files, the way other writers of the formats do.
    TempDir staging;
    c::InstallOptions options;
    ASSERT_TRUE(c::parse_outputs(kV1Kinds, &options.outputs));
    ASSERT_EQ(c::install_compiled(compiled(false), staging.path().string(), options), "");
    const fs::path folder = staging.path() / current_install(staging.path());
    fs::copy(folder, data.path(), fs::copy_options::recursive);
    fs::remove(data.path() / ".vrex-manifest");
    data.write(".vrex-lock", "");
  }
  {
    DataDirOverride over(data.path());
    ASSERT_EQ(describe(load_and_check()), describe({0, 1111, 0, 5001, 1002})) << "the plain set loads as it is";
  }
  // Only the first generation of B: A's whitelist, per-script rules and exclude list are carried.
  c::InstallOptions v1_only;
  ASSERT_TRUE(c::parse_outputs("v1", &v1_only.outputs));
  ASSERT_EQ(c::install_compiled(compiled(true), dir, v1_only), "");
  EXPECT_EQ(current_install(data.path()), ".vrex-install-000001");
  for (const char *name : {".rules", ".rulesdump", "rules_whitelist", "pd-combined-compiled", "scriptward.compiled.rules"})
    EXPECT_EQ(fs::read_symlink(data.path() / name).string(), std::string(".vrex-current/") + name) << name;
  EXPECT_EQ(tool({"--verify", dir}).status, 0);
  DataDirOverride over(data.path());
  EXPECT_EQ(describe(load_and_check()), describe({0, 2222, 0, 5001, 1002}));
}

// An install of some kinds over a full one: the files of the kinds it writes are the new set's,
// those of every other kind are the previous install's, byte for byte.
TEST(AtomicInstall, AnInstallOfSomeKindsCarriesOverTheFilesOfTheOthers) {
  struct Case {
    const char *kinds;
    std::vector<std::string> written, carried;
  };
  const Case cases[] = {
      {"v1", {".rules", ".rulesdump", ".rulesindex"}, {".rules.v2", ".rules.v2index", "rules_whitelist", "pd-combined-compiled"}},
      {"v2", {".rules.v2", ".rules.v2index"}, {".rules", ".rulesdump", ".rulesindex", "rules_whitelist", "pd-combined-compiled"}},
      {"v1,v2", {".rules", ".rulesdump", ".rulesindex", ".rules.v2", ".rules.v2index"}, {"rules_whitelist", "pd-combined-compiled"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kinds);
    TempDir scratch, data;
    const std::string a = scratch.write("a.json", source(false)), b = scratch.write("b.json", source(true));
    ASSERT_EQ(tool({"-q", "-o", data.path().string(), a}).status, 0);
    const fs::path first = data.path() / current_install(data.path());
    ASSERT_EQ(tool({"-q", "-w", c.kinds, "-o", data.path().string(), b}).status, 0);
    const fs::path second = data.path() / current_install(data.path());
    ASSERT_NE(first, second);
    for (const std::string &name : c.written) {
      ASSERT_TRUE(fs::exists(second / name)) << name;
      EXPECT_NE(read_file(second / name), read_file(first / name)) << name << " is the new set's";
    }
    for (const std::string &name : c.carried) {
      ASSERT_TRUE(fs::exists(second / name)) << name << " is carried over";
      EXPECT_EQ(read_file(second / name), read_file(first / name)) << name;
      EXPECT_EQ(fs::read_symlink(data.path() / name).string(), ".vrex-current/" + name) << name;
    }
    EXPECT_EQ(tool({"--verify", data.path().string()}).status, 0);
    // Only what this run wrote and checked as a load would is vouched for (a load may skip its
    // checks); carried files are checked by their fast digests but walked in full.
    DataDirOverride over(data.path());
    ASSERT_TRUE(vrex::install_acquire());
    for (const bool written : {true, false})
      for (const std::string &name : written ? c.written : c.carried) {
        const int fd = vrex::install_open(name.c_str());
        ASSERT_GE(fd, 0) << name;
        close(fd);
        EXPECT_EQ(vrex::install_vouched(name.c_str()), written && name != ".rules") << name;
      }
    EXPECT_EQ(vrex::install_digest_counts().sha256, 0u);
    vrex::install_release();
  }
}

// ---- vrex_install_changed ----------------------------------------------------------------------

TEST(AtomicInstall, InstallChangedFollowsTheLinkOrThePlainDatabaseFile) {
  {
    SCOPED_TRACE("installs");
    TempDir scratch, data;
    DataDirOverride over(data.path());
    EXPECT_EQ(vrex_install_changed(), 1) << "before any load";
    ASSERT_EQ(c::install_compiled(compiled(false), data.path().string(), {}), "");
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    EXPECT_EQ(vrex_install_changed(), 0);
    ASSERT_EQ(c::install_compiled(compiled(true), data.path().string(), {}), "");
    EXPECT_EQ(vrex_install_changed(), 1);
    // The loaded install stays in use until the host reloads.
    EXPECT_EQ(vrex_get_current_db_sig(), 1111);
    vrex_free_global_copy();
    EXPECT_EQ(vrex_install_changed(), 1) << "after a release";
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    EXPECT_EQ(vrex_get_current_db_sig(), 2222);
    EXPECT_EQ(vrex_install_changed(), 0);
    // The data directory made anew: its first install has the name of the loaded one.
    const std::string name = current_install(data.path());
    for (const auto &e : fs::directory_iterator(data.path())) fs::remove_all(e.path());
    ASSERT_EQ(c::install_compiled(compiled(false), data.path().string(), {}), "");
    ASSERT_EQ(current_install(data.path()), ".vrex-install-000001");
    fs::rename(data.path() / ".vrex-install-000001", data.path() / name);
    const std::string link = (data.path() / ".vrex-current").string();
    fs::remove(link);
    fs::create_symlink(name, link);
    EXPECT_EQ(vrex_install_changed(), 1);
    vrex_free_global_copy();
  }
  {
    SCOPED_TRACE("plain data directory");
    TempDir data;
    DataDirOverride over(data.path());
    namespace rdb = vrex::rulesdb;
    rdb::Database db = compiled(false).v1;
    rdb::install_database(db, data.path().string() + "/");
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    EXPECT_EQ(vrex_install_changed(), 0);
    EXPECT_EQ(vrex_install_changed(), 0);
    // The chosen ".rules" rewritten in place (the writers that use only the lock do so).
    db.database_signature = 3333;
    rdb::write_rules(db, data.file("new.rules"), rdb::kDumpFile);
    const std::string bytes = read_file(data.file("new.rules"));
    std::FILE *f = std::fopen(data.file(".rules").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, data.file(".rules").c_str(), later, 0), 0);
    EXPECT_EQ(vrex_install_changed(), 1);
    vrex_free_global_copy();
    // A failed load is remembered too: nothing to load, nothing changed, until a file appears.
    TempDir empty;
    DataDirOverride none(empty.path());
    EXPECT_NE(vrex_make_global_copy(nullptr), 0);
    EXPECT_EQ(vrex_install_changed(), 0);
    empty.write(".rules.v2", "");
    EXPECT_EQ(vrex_install_changed(), 1);
  }
}

}  // namespace
