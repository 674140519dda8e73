// How long an install lives and who may write it, with the real compiler: a worker process that
// loaded an install keeps it (and its per-script rules) however many installs come meanwhile;
// installs are read-only to everyone but their removal, which still happens once no one holds them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "support/process_run.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace {

namespace fs = std::filesystem;
using vrex::testing::read_file;
using vrex::testing::run_process;
using vrex::testing::TempDir;

// Two sets that differ in their per-script rule for every script (5001 or 5002).
std::string source(int id) {
  return R"({"signature": )" + std::to_string(id) + R"(,
    "functions": [{"name": "fsockopen", "letter": "k"}],
    "chains": [{"name": "all", "key": 1, "always": true, "rules": [1001]}],
    "rules": [{"id": 1001, "name": "never", "flow": {"letter": "z"}, "functions": ["fsockopen"]}],
    "script_rules": [{"script": "*", "rules": [{"id": )" +
         std::to_string(id) + R"(, "flow": {"letter": "k"}}]}]})";
}

int compile(const std::string &data, const std::string &src) {
  const auto r = run_process({VREX_RULES_COMPILE_PATH, "-q", "-o", data, src});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status;
}

std::vector<std::string> named(const fs::path &dir, const char *prefix) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

std::int32_t check_script_rule() {
  vrex_set_cur_php_fname("/w/a.php", nullptr, 1);
  char flow[] = "k|";
  check_result r;
  std::memset(&r, 0, sizeof r);
  vrex_check_chain(nullptr, &r, 0, "fsockopen", flow, 2, 0, 1);
  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  return r.chain_id;
}

void send(int fd, std::int32_t v) { ASSERT_EQ(write(fd, &v, sizeof v), static_cast<ssize_t>(sizeof v)); }
std::int32_t receive(int fd) {
  std::int32_t v = -1;
  return read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v) ? v : -1;
}

// A worker loads the first install and reads no per-script rules yet; three more installs come
// (the first is then neither current nor previous); its first check still reads its own rules.
// Once it reloads and exits, the next install removes the old one.
TEST(InstallLifetime, AWorkerSeveralInstallsBehindStillReadsItsOwnInstall) {
  TempDir scratch, data;
  const std::string a = scratch.write("a.json", source(5001)), b = scratch.write("b.json", source(5002));
  const std::string dir = data.path().string();
  ASSERT_EQ(compile(dir, a), 0);
  const std::string first = fs::read_symlink(data.path() / vrex::kInstallLink).string();

  int to_worker[2], from_worker[2];
  ASSERT_EQ(pipe(to_worker), 0);
  ASSERT_EQ(pipe(from_worker), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vrex::set_data_dir_for_tests(dir.c_str());
    std::int32_t code = vrex_make_global_copy(nullptr);
    write(from_worker[1], &code, sizeof code);
    std::int32_t go = 0;
    if (read(to_worker[0], &go, sizeof go) != sizeof go) _exit(2);
    std::int32_t seen = check_script_rule();
    vrex_load_report([](const char *file, int status, const char *, void *arg) {
      // A refused or absent rules file would be the fault this test is about.
      if (std::strstr(file, ".srule") != nullptr && status != VREX_LOAD_FILE_USED) *static_cast<std::int32_t *>(arg) = -2;
    }, &seen);
    write(from_worker[1], &seen, sizeof seen);
    // A reload takes the newest install and lets the old one go.
    vrex_free_queue();
    vrex_free_global_copy();
    code = vrex_make_global_copy(nullptr);
    seen = code == 0 ? check_script_rule() : -1;
    write(from_worker[1], &seen, sizeof seen);
    vrex_free_queue();
    vrex_free_global_copy();
    _exit(0);
  }
  close(to_worker[0]);
  close(from_worker[1]);
  EXPECT_EQ(receive(from_worker[0]), 0);
  ASSERT_EQ(compile(dir, b), 0);
  ASSERT_EQ(compile(dir, a), 0);
  ASSERT_EQ(compile(dir, b), 0);
  EXPECT_NE(fs::read_symlink(data.path() / vrex::kInstallLink).string(), first);
  EXPECT_NE(fs::read_symlink(data.path() / vrex::kPreviousInstallLink).string(), first);
  EXPECT_TRUE(fs::exists(data.path() / first)) << "an install a worker holds was removed";
  send(to_worker[1], 1);
  EXPECT_EQ(receive(from_worker[0]), 5001);
  EXPECT_EQ(receive(from_worker[0]), 5002);  // the newest install after the reload
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(to_worker[1]);
  close(from_worker[0]);

  ASSERT_EQ(compile(dir, a), 0);
  EXPECT_FALSE(fs::exists(data.path() / first));
  EXPECT_EQ(named(data.path(), vrex::kInstallFolderPrefix).size(), 3u);  // current, previous, the writer's lock
  EXPECT_TRUE(named(data.path(), vrex::kRemovingFolderPrefix).empty());
  EXPECT_EQ(run_process({VREX_RULES_COMPILE_PATH, "--verify", dir}).status, 0);
}

// Runs argv as the user nobody (a child that drops root); returns its exit status, -1 when it
// could not run or ended by a signal.
int run_as_nobody(const std::vector<std::string> &args) {
  const passwd *pw = getpwnam("nobody");
  if (pw == nullptr) return -1;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<std::string> copies = args;
    std::vector<char *> argv;
    for (std::string &s : copies) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Installs written by a compiler that runs as an unprivileged user (the data directory is its
// own): every file 0444, every folder 0555; a `cp` over an installed file fails and the install
// still verifies; later installs still remove the old ones.
TEST(InstallLifetime, InstallsAreReadOnlyAndOldOnesAreStillRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the compiler as another user";
  const passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  TempDir scratch, data;
  const std::string a = scratch.write("a.json", source(5001)), b = scratch.write("b.json", source(5002));
  for (const fs::path &p : {scratch.path(), data.path()}) ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  ASSERT_EQ(chmod(a.c_str(), 0644), 0);
  ASSERT_EQ(chmod(b.c_str(), 0644), 0);
  ASSERT_EQ(chown(data.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  const std::string dir = data.path().string(), compiler = VREX_RULES_COMPILE_PATH;

  ASSERT_EQ(run_as_nobody({compiler, "-q", "-o", dir, a}), 0);
  const fs::path first = data.path() / fs::read_symlink(data.path() / vrex::kInstallLink);
  auto mode = [](const fs::path &p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(first), fs::perms(0555));
  std::size_t files = 0;
  for (const auto &e : fs::recursive_directory_iterator(first)) {
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(mode(e.path()), e.is_directory() ? fs::perms(0555) : fs::perms(0444));
    files += e.is_regular_file();
  }
  EXPECT_GE(files, 6u);

  // Reading is open to everyone; writing over a file or into a folder of the install is not.
  const std::string rules = (first / ".rules.v2").string(), before = read_file(rules);
  EXPECT_EQ(run_as_nobody({"/bin/cat", rules}), 0);
  EXPECT_NE(run_as_nobody({"/bin/cp", a, rules}), 0);
  EXPECT_NE(run_as_nobody({"/bin/cp", a, (first / "extra").string()}), 0);
  EXPECT_NE(run_as_nobody({"/bin/rm", "-f", rules}), 0);
  EXPECT_EQ(read_file(rules), before);
  EXPECT_FALSE(fs::exists(first / "extra"));
  EXPECT_EQ(run_as_nobody({compiler, "--verify", dir}), 0);

  // Two more installs: the first is neither current nor previous and no one holds it.
  ASSERT_EQ(run_as_nobody({compiler, "-q", "-o", dir, b}), 0);
  ASSERT_EQ(run_as_nobody({compiler, "-q", "-o", dir, a}), 0);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(named(data.path(), vrex::kRemovingFolderPrefix).empty());
  EXPECT_EQ(run_as_nobody({compiler, "--verify", dir}), 0);
}

}  // namespace
