// Exclude list: loading and reloading by modification time, release, the switch, and the check
// over the real paths that the current call's parameters name.
#include <gtest/gtest.h>
#include <pcre.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "db/exclude_list.h"
#include "compiler/exclude_list_writer.h"
#include "compiler/rules_builder.h"
#include "support/installed_fixtures.h"
#include "support/temp_dir.h"
#include "util/pcre_util.h"

namespace fs = std::filesystem;
using vrex::testing::DataDirOverride;
using vrex::testing::TempDir;

namespace {

void set_mtime(const std::string &path, time_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void set_params(const std::vector<std::string> &values) {
  vrex_free_func_params_new();
  for (const auto &v : values) ASSERT_EQ(vrex_add_func_param_new(v.c_str(), v.size()), 0);
}

class ExcludeList : public ::testing::Test {
 protected:
  TempDir dir;
  DataDirOverride data{dir.path()};
  std::string data_dir = dir.path().string() + "/";
  std::string script;  // kept alive: the current script keeps the caller's pointer

  void TearDown() override { vrex_free_exclude_list(); }

  std::string install(const std::string &regex, time_t sec, long nsec = 0) {
    const std::string path = vrex::exclude_list::install(data_dir, regex);
    set_mtime(path, sec, nsec);
    return path;
  }
  void set_script(const std::string &name) {
    script = name;
    vrex_set_cur_php_fname(script.c_str(), nullptr, 1);
  }
  // The check with the given parameters.
  int check(const std::vector<std::string> &values) {
    set_params(values);
    return vrex_check_exclude_list();
  }
};

TEST_F(ExcludeList, LoadsOnceAndKeepsTheFileTime) {
  EXPECT_EQ(stat_rgx_time.seconds, 0);
  EXPECT_EQ(stat_rgx_time.nanoseconds, 0);
  const std::string path = install("^/srv/first$", 1700000000, 250);
  vrex_load_exclude_list(nullptr);
  ASSERT_NE(vrex::exclude_list_data(), nullptr);
  EXPECT_EQ(vrex::exclude_list_size(), fs::file_size(path));
  EXPECT_EQ(stat_rgx_time.seconds, 1700000000);
  EXPECT_EQ(stat_rgx_time.nanoseconds, 250);
  EXPECT_EQ(check({"/srv/first"}), 1);

  // Same modification time, other content: the loaded list is current and stays.
  install("^/srv/second$", 1700000000, 250);
  vrex_load_exclude_list("ignored");
  EXPECT_EQ(check({"/srv/first"}), 1);
  EXPECT_EQ(check({"/srv/second"}), 0);
}

TEST_F(ExcludeList, ReloadsOnlyANewerFile) {
  install("^/srv/first$", 1700000000, 500);
  vrex_load_exclude_list(nullptr);

  // One nanosecond newer is newer.
  install("^/srv/second$", 1700000000, 501);
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(check({"/srv/first"}), 0);
  EXPECT_EQ(check({"/srv/second"}), 1);
  EXPECT_EQ(stat_rgx_time.nanoseconds, 501);

  // An older replacement is ignored (the seconds weigh more than the nanoseconds).
  install("^/srv/third$", 1699999999, 999999999);
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(check({"/srv/second"}), 1);
  EXPECT_EQ(check({"/srv/third"}), 0);
  EXPECT_EQ(stat_rgx_time.seconds, 1700000000);
}

TEST_F(ExcludeList, MissingOrEmptyFileKeepsTheCurrentList) {
  vrex_load_exclude_list(nullptr);  // no file at all
  EXPECT_EQ(vrex::exclude_list_data(), nullptr);

  const std::string path = install("^/srv/first$", 1700000000);
  vrex_load_exclude_list(nullptr);
  vrex::exclude_list::write_file(path, "");
  set_mtime(path, 1800000000, 0);
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(check({"/srv/first"}), 1);
  EXPECT_EQ(stat_rgx_time.seconds, 1700000000);

  fs::remove(path);
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(check({"/srv/first"}), 1);
}

TEST_F(ExcludeList, FreeKeepsTheTimeSoTheUnchangedFileIsNotLoadedAgain) {
  const std::string path = install("^/srv/first$", 1700000000);
  vrex_load_exclude_list(nullptr);
  vrex_free_exclude_list();
  EXPECT_EQ(vrex::exclude_list_data(), nullptr);
  EXPECT_EQ(stat_rgx_time.seconds, 1700000000);
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(vrex::exclude_list_data(), nullptr);
  EXPECT_EQ(check({"/srv/first"}), 0);
  vrex_free_exclude_list();  // repeated release is harmless

  set_mtime(path, 1700000001, 0);
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(check({"/srv/first"}), 1);
}

TEST_F(ExcludeList, UnreadableNewerFileLeavesNoListAndIsRetried) {
  install("^/srv/first$", 1700000000);
  vrex_load_exclude_list(nullptr);
  // A directory in the file's place: it opens and has a size, but it cannot be read.
  const std::string path = vrex::exclude_list::list_path(data_dir);
  fs::remove(path);
  fs::create_directory(path);
  set_mtime(path, 1750000000, 7);
  ASSERT_TRUE(fs::is_directory(path));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_GT(st.st_size, 0) << "this file system gives directories no size";
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(vrex::exclude_list_data(), nullptr);
  EXPECT_EQ(stat_rgx_time.seconds, 1700000000);  // the failed read records nothing
  EXPECT_EQ(check({"/srv/first"}), 0);

  // A readable file with that same time is taken at the next load.
  fs::remove(path);
  install("^/srv/second$", 1750000000, 7);
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(check({"/srv/second"}), 1);
  EXPECT_EQ(stat_rgx_time.seconds, 1750000000);
  EXPECT_EQ(stat_rgx_time.nanoseconds, 7);
}

// A pattern cut short, or whose code frame (the outer group's links, its end) is broken, is refused:
// the interpreter would follow those links outside the pattern.
TEST_F(ExcludeList, DamagedPatternIsNotLoaded) {
  const std::string bytes = vrex::exclude_list::compile("^/srv/(first|second|third)$|^/srv/x$");
  const std::size_t code = vrex::pcre_head_size();  // no name table
  ASSERT_GT(code, 0u);
  const std::string path = vrex::exclude_list::list_path(data_dir);
  struct Damage {
    const char *name;
    std::function<void(std::string &)> apply;
  };
  const Damage damages[] = {
      {"cut in half", [](std::string &b) { b.resize(b.size() / 2); }},
      {"cut by one", [](std::string &b) { b.pop_back(); }},
      {"first link longer", [code](std::string &b) { b[code + 2] = static_cast<char>(b[code + 2] + 1); }},
      {"first link huge", [code](std::string &b) { b[code + 1] = '\x7f'; }},
      {"opening group", [code](std::string &b) { b[code] = static_cast<char>(b[code] ^ 0x01); }},
      {"end opcode", [](std::string &b) { b.back() = '\x01'; }},
      {"closing link", [](std::string &b) { b[b.size() - 2] = static_cast<char>(b[b.size() - 2] + 1); }},
  };
  time_t t = 1700000000;
  for (const Damage &d : damages) {
    std::string b = bytes;
    d.apply(b);
    vrex::exclude_list::write_file(path, b);
    set_mtime(path, ++t, 0);
    vrex_load_exclude_list(nullptr);
    EXPECT_EQ(vrex::exclude_list_data(), nullptr) << d.name;
    EXPECT_EQ(stat_rgx_time.seconds, t) << d.name;
  }
  vrex::exclude_list::write_file(path, bytes);
  set_mtime(path, ++t, 0);
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(check({"/srv/second"}), 1);
  EXPECT_EQ(check({"/srv/x"}), 1);
}

// Bytes read whole that hold no pattern of this library are refused, and not read again until
// the file changes.
TEST_F(ExcludeList, GarbageListIsRefusedUntilTheFileChanges) {
  const std::string path = vrex::exclude_list::list_path(data_dir);
  vrex::exclude_list::write_file(path, std::string(64, 'x'));
  set_mtime(path, 1700000000, 0);
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(vrex::exclude_list_data(), nullptr);
  EXPECT_EQ(stat_rgx_time.seconds, 1700000000);
  EXPECT_EQ(check({"/srv/first", "xxxxxxxx"}), 0);
}

TEST_F(ExcludeList, SwitchOffAnswersNoWithoutReloading) {
  const std::string path = install("^/srv/first$", 1700000000);
  vrex_load_exclude_list(nullptr);
  vrex_set_exclude_list_opt(0);
  EXPECT_EQ(check({"/srv/first"}), 0);
  fs::remove(path);
  vrex_set_exclude_list_opt(1);
  EXPECT_EQ(check({"/srv/first"}), 1);
}

TEST_F(ExcludeList, MatchesRealPathsResolvedAgainstTheScriptDirectory) {
  // <dir>/site/index.php; <dir>/data/link -> <dir>/real/target.txt
  const fs::path root = fs::canonical(dir.path());
  dir.write("site/index.php", "<?php");
  dir.write("real/target.txt", "x");
  fs::create_directories(root / "data");
  fs::create_symlink(root / "real" / "target.txt", root / "data" / "link");
  set_script((root / "site" / "index.php").string() + "(3) : eval()'d code");
  install("^" + (root / "real" / "target.txt").string() + "$", 1700000000);
  vrex_load_exclude_list(nullptr);

  EXPECT_EQ(check({"../data/link"}), 1);
  EXPECT_EQ(check({(root / "site" / ".." / "data" / "link").string()}), 1);
  EXPECT_EQ(check({"../data/nothing", "../data/link"}), 1);  // any parameter
  EXPECT_EQ(check({"../data"}), 0);
  // The raw text of a resolvable path is not what is matched.
  vrex_free_exclude_list();
  install("^\\.\\./data/link$", 1700000001);
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(check({"../data/link"}), 0);
}

// A path that does not resolve is matched in the form a file created under it would have: the
// existing ancestor ("/" here) resolved, relative values joined to the script directory.
TEST_F(ExcludeList, UnresolvablePathsAreMatchedInTheirCanonicalForm) {
  set_script("/nonexistent/site/index.php");
  install("^(/nonexistent/q|/nonexistent/site/rel/x)$", 1700000000);
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(check({"rel/x"}), 1);
  EXPECT_EQ(check({"./rel//x/"}), 1);
  // A shorter value after a longer one is matched alone, nothing of the earlier path behind it.
  EXPECT_EQ(check({"/nonexistent/quite/long/path/name", "/nonexistent/q"}), 1);
  EXPECT_EQ(check({"/nonexistent/q/"}), 1);
  EXPECT_EQ(check({"/nonexistent/qq"}), 0);
}

TEST_F(ExcludeList, ScriptWithoutSlashResolvesAgainstRoot) {
  set_script("index.php");
  install("^/etc$", 1700000000);
  vrex_load_exclude_list(nullptr);
  EXPECT_EQ(check({"etc"}), 1);
  vrex_set_cur_php_fname(nullptr, nullptr, 0);  // no script at all: the directory is "/" too
  EXPECT_EQ(check({"etc"}), 1);
}

TEST_F(ExcludeList, LooksOnlyAtLiveNonEmptySlots) {
  const fs::path root = fs::canonical(dir.path());
  dir.write("site/index.php", "<?php");
  set_script((root / "site" / "index.php").string());
  install("^(/srv/stale|" + (root / "site").string() + ")$", 1700000000);
  vrex_load_exclude_list(nullptr);

  EXPECT_EQ(check({"/srv/stale"}), 1);
  // The slot still holds "/srv/stale" but the count is 0, then 1 with another value.
  EXPECT_EQ(check({}), 0);
  set_params({"/srv/other", "/srv/stale"});
  set_params({"/srv/other"});
  EXPECT_EQ(vrex_check_exclude_list(), 0);
  // An empty value would resolve to the script directory itself; its slot is skipped.
  EXPECT_EQ(check({"", "."}), 1);  // "." names the directory and does match
  EXPECT_EQ(check({""}), 0);
  // Ten live slots: the last one is looked at.
  std::vector<std::string> ten(9, "/srv/other");
  ten.push_back("/srv/stale");
  EXPECT_EQ(check(ten), 1);
}

}  // namespace

// A saved list compiled with character tables of its own holds their address in the writing
// process; the check runs with the built-in tables instead of following it.
TEST_F(ExcludeList, StoredTableAddressIsNotFollowed) {
  auto *tables = const_cast<unsigned char *>(pcre_maketables());
  const char *error = nullptr;
  int offset = 0;
  pcre *code = pcre_compile("^/SRV/\\w+$", PCRE_CASELESS, &error, &offset, tables);
  ASSERT_NE(code, nullptr) << error;
  std::size_t size = 0;
  ASSERT_EQ(pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size), 0);
  const std::string bytes(reinterpret_cast<const char *>(code), size);
  pcre_free(code);
  // What the stored address names in this process is not those tables any more.
  std::memset(tables, 0, 1088);  // the size of a table set the library makes
  const std::string path = vrex::exclude_list::list_path(data_dir);
  vrex::exclude_list::write_file(path, bytes);
  set_mtime(path, 1700000000, 0);
  vrex_load_exclude_list(nullptr);
  set_script("/srv/www/index.php");
  EXPECT_EQ(check({"/srv/Cache"}), 1);
  EXPECT_EQ(check({"/srv/ca-1"}), 0);
  pcre_free(tables);
}

// Through the public interface: a rule that flags a PHP file written into the excluded cache folder
// catches every form of the name a dropper may choose for a file that does not exist yet, exactly
// as it catches the canonical path; the danger mark of such a file is found through any form too.
TEST(PathForms, FileNotWrittenYetIsCaughtInEveryFormOfItsName) {
  TempDir dir;
  DataDirOverride data{dir.path()};
  const fs::path root = fs::canonical(dir.path());
  dir.write("site/index.php", "<?php");
  fs::create_directories(root / "site/cache");
  fs::create_directories(root / "site/x");
  fs::create_symlink(root / "site/cache", root / "site/lnk");
  namespace rdb = vrex::rulesdb;
  rdb::Rule r = vrex::testing::e_rule(4242);
  r.file_mode = 2;
  rdb::install_database(vrex::testing::chained({r}), dir.path().string() + "/", {.versioned = false, .forms = rdb::kDumpFile});
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  const std::string cache = (root / "site/cache").string();
  vrex::exclude_list::install(dir.path().string() + "/", "^" + cache + "/[^/]+\\.php$");
  vrex_load_exclude_list(nullptr);
  const std::string script = (root / "site/index.php").string();
  vrex_set_cur_php_fname(script.c_str(), nullptr, 1);

  const auto verdict = [](const std::string &param) {
    vrex_free_func_params_new();
    EXPECT_EQ(vrex_add_func_param_new(param.c_str(), param.size()), 0);
    check_result result;
    std::memset(&result, 0, sizeof result);
    char flow[] = "e|";
    vrex_check_chain(nullptr, &result, 0, "file_put_contents", flow, 2, 0, 0);
    return result.chain_id;
  };
  const std::string canonical = cache + "/new.php";
  ASSERT_EQ(verdict(canonical), 4242);
  for (const std::string &form : std::vector<std::string>{"cache//new.php", "cache/./new.php", "x/../cache/new.php", "cache/new.php",
                                 "./cache/new.php/", "lnk/new.php", "nothing/../cache/new.php",
                                 (root / "site/./cache//new.php").string()})
    EXPECT_EQ(verdict(form), 4242) << form;
  for (const char *other : {"cache/new.txt", "cache/sub/new.php", "new.php", "cache/../new.php"})
    EXPECT_EQ(verdict(other), 0) << other;

  const std::string malware = (root / "malware").string();
  fs::create_directories(malware);
  const int fd = open(malware.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  char hex[65] = {};
  vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(canonical.data()), canonical.size(), hex);
  std::ofstream(malware + "/" + hex).put('\n');
  for (const char *form : {"cache//new.php", "cache/./new.php", "x/../cache/new.php", "cache/new.php", "lnk/new.php"})
    EXPECT_EQ(vrex_check_if_file_marked_as_danger(form, script.c_str(), fd), 1) << form;
  EXPECT_EQ(vrex_check_if_file_marked_as_danger("cache/other.php", script.c_str(), fd), 0);
  close(fd);
  vrex_free_func_params_new();
  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  vrex_free_exclude_list();
  vrex_free_global_copy();
}
