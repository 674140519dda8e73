// Danger marks (real entries named by digests in a temporary malware directory, real links),
// the request-start precheck, the empty-file test and the read-only read test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "engine/file_checks.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime calls these hooks on every allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, std::size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

namespace {

namespace fs = std::filesystem;
using vrex::testing::TempDir;

std::string sha_hex(const std::string &data) {
  char out[65];
  std::memset(out, 'Z', sizeof out);
  vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(data.data()), data.size(), out);
  EXPECT_EQ(out[64], 'Z');  // no terminator is written
  return std::string(out, 64);
}

std::string real(const fs::path &p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

TEST(Sha256Hex, StandardDigestInLowerCase) {
  EXPECT_EQ(sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha_hex(std::string("a\0b", 3)), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

#if defined(__SANITIZE_ADDRESS__)
std::size_t g_allocations = 0;
void count_allocation(const volatile void *, std::size_t) { ++g_allocations; }
void ignore_free(const volatile void *) {}
#endif

// The danger test hashes a path on every hooked call that names a file: no heap per digest.
TEST(Sha256Hex, DigestAllocatesNothing) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "allocations are counted through the address sanitizer's hooks";
#else
  const std::string path = "/var/www/site/index.php";
  char out[65] = {};
  vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(path.data()), path.size(), out);
  ASSERT_EQ(__sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free), 1);
  for (int i = 0; i < 10; ++i)
    vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(path.data()), path.size(), out);
  const std::size_t allocations = g_allocations;
  EXPECT_EQ(allocations, 0u);
#endif
}

// A web root with files and a malware directory of marks, both under one real temporary path.
class DangerMarks : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = real(tmp_.path());
    ASSERT_FALSE(root_.empty());
    www_ = root_ + "/www";
    malware_ = root_ + "/malware";
    fs::create_directories(www_ + "/sub");
    fs::create_directories(malware_);
    tmp_.write("www/x.php", "<?php");
    fd_ = open(malware_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  // Marks the exact bytes of path with an entry of the given kind.
  void mark(const std::string &path, char kind = 'f') {
    const std::string entry = malware_ + "/" + sha_hex(path);
    if (kind == 'd') {
      fs::create_directory(entry);
    } else if (kind == 'l') {
      fs::create_symlink(www_ + "/x.php", entry);
    } else if (kind == 'x') {
      fs::create_symlink(root_ + "/nothing-here", entry);
    } else {
      tmp_.write("malware/" + sha_hex(path), "");
    }
  }
  int danger(const std::string &name, const std::string &script) {
    return vrex_check_if_file_marked_as_danger(name.c_str(), script.c_str(), fd_);
  }

  TempDir tmp_;
  std::string root_, www_, malware_;
  int fd_ = -1;
};

TEST_F(DangerMarks, NamesAreMadeAbsoluteAgainstTheScriptDirectory) {
  mark(www_ + "/x.php");
  const std::string script = www_ + "/index2.php";
  const struct {
    std::string name;
    int want;
  } cases[] = {
      {www_ + "/x.php", 1},
      {"x.php", 1},
      {"sub/../x.php", 1},
      {"./x.php", 1},
      {www_ + "//./x.php", 1},
      {"y.php", 0},
      {"sub/x.php", 0},
      {www_ + "/x.php/", 1},  // trailing slash folded away textually
  };
  for (const auto &c : cases) EXPECT_EQ(danger(c.name, script), c.want) << c.name;

  // The script path's own directory counts, not the current directory.
  EXPECT_EQ(danger("x.php", root_ + "/other/a.php"), 0);
  EXPECT_EQ(danger("../www/x.php", root_ + "/other/a.php"), 1);
}

TEST_F(DangerMarks, NoDirectoryMeansNoMark) {
  mark(www_ + "/x.php");
  EXPECT_EQ(vrex_check_if_file_marked_as_danger((www_ + "/x.php").c_str(), "/", -1), 0);
}

TEST_F(DangerMarks, AnyKindOfEntryCountsWhenItExists) {
  const std::string a = www_ + "/a.php", b = www_ + "/b.php", c = www_ + "/c.php", d = www_ + "/d.php";
  mark(a, 'f');
  mark(b, 'd');
  mark(c, 'l');
  mark(d, 'x');  // a dangling link: links are followed, so it does not exist
  EXPECT_EQ(danger(a, "/s.php"), 1);
  EXPECT_EQ(danger(b, "/s.php"), 1);
  EXPECT_EQ(danger(c, "/s.php"), 1);
  EXPECT_EQ(danger(d, "/s.php"), 0);
}

TEST_F(DangerMarks, OneLevelOfSymbolicLinkIsFollowed) {
  mark(www_ + "/x.php");
  fs::create_symlink("x.php", www_ + "/l.php");
  fs::create_symlink("../x.php", www_ + "/sub/up.php");
  fs::create_symlink(www_ + "/x.php", www_ + "/abs.php");
  fs::create_symlink("l.php", www_ + "/l2.php");  // link to a link: two levels
  const std::string script = www_ + "/index2.php";
  EXPECT_EQ(danger("l.php", script), 1);
  EXPECT_EQ(danger(www_ + "/l.php", "/"), 1);
  EXPECT_EQ(danger("sub/up.php", script), 1);
  EXPECT_EQ(danger("abs.php", script), 1);
  EXPECT_EQ(danger("l2.php", script), 0);
  // A mark on the link itself is found before the link is read.
  mark(www_ + "/l2.php");
  EXPECT_EQ(danger("l2.php", script), 1);
}

TEST_F(DangerMarks, AbsoluteLinkTargetsAreHashedAsRead) {
  const std::string raw = www_ + "//sub/../x.php";
  fs::create_symlink(raw, www_ + "/raw.php");
  mark(www_ + "/x.php");  // the canonical form of the target is not what is looked up
  EXPECT_EQ(danger("raw.php", www_ + "/s.php"), 0);
  mark(raw);
  EXPECT_EQ(danger("raw.php", www_ + "/s.php"), 1);
}

TEST_F(DangerMarks, ScriptPathIsCutTo4095BytesBeforeItsDirectoryIsTaken) {
  // The last "/" of this script path lies beyond byte 4095: its directory is the part before the
  // earlier "/".
  const std::string dir = "/" + std::string(4000, 'd');
  const std::string script = dir + "/" + std::string(100, 'e') + "/f.php";
  mark(dir + "/x");
  EXPECT_EQ(danger("x", script), 1);
  EXPECT_EQ(danger("x", dir + "/" + std::string(90, 'e') + "/f.php"), 0);
}

TEST_F(DangerMarks, PrecheckUsesTheConfiguredDirectory) {
  const std::string file = www_ + "/inc.php", index = www_ + "/index.php", sub = www_ + "/myindex.php.bak";
  mark(file);
  mark(index);
  mark(sub);
  mark("a/a/b.php");  // a relative name is taken against its own directory part
  EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit(file.c_str()), 0);  // nothing configured

  vrex_set_malware_directory_config(malware_.c_str());
  EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit(file.c_str()), 1);
  EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit("a/b.php"), 1);
  EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit(index.c_str()), 0);
  EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit(sub.c_str()), 0);
  EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit((www_ + "/other.php").c_str()), 0);
  EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit(nullptr), 0);

  // A configured path that is not a directory gives no descriptor: nothing is marked.
  const std::string not_dir = www_ + "/x.php";
  vrex_set_malware_directory_config(not_dir.c_str());
  EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit(file.c_str()), 0);
  vrex_set_malware_directory_config(nullptr);
}

class NullFileSize : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = real(tmp_.path());
    ASSERT_FALSE(root_.empty());
    tmp_.write("www/empty.txt", "");
    tmp_.write("www/one.txt", "1");
    tmp_.write("cwd/only_here.txt", "abc");
    fs::create_symlink("one.txt", root_ + "/www/link.txt");
    fs::create_symlink("missing.txt", root_ + "/www/dangling.txt");
  }
  void TearDown() override { vrex_set_cur_php_fname(nullptr, nullptr, 1); }
  TempDir tmp_;
  std::string root_;
};

TEST_F(NullFileSize, EmptyMissingOrUnnamedIsOne) {
  const std::string script = root_ + "/www/a.php";
  vrex_set_cur_php_fname(script.c_str(), nullptr, 1);
  const struct {
    const char *name;
    int want;
  } cases[] = {
      {nullptr, 1},           {"", 1},           {"empty.txt", 1},      {"missing.txt", 1},
      {"one.txt", 0},         {"link.txt", 0},   {"dangling.txt", 1},   {"../www/./one.txt", 0},
      {"nothere/../one.txt", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(vrex_check_null_file_size(c.name), c.want) << (c.name ? c.name : "NULL");
  EXPECT_EQ(vrex_check_null_file_size((root_ + "/www/one.txt").c_str()), 0);
  EXPECT_EQ(vrex_check_null_file_size((root_ + "/www/empty.txt").c_str()), 1);
  EXPECT_EQ(vrex_check_null_file_size(root_.c_str()), 0);  // a directory has a size
}

TEST_F(NullFileSize, UnresolvableNamesAreTriedAsGiven) {
  // Resolved against the script's directory the name does not exist; as given (relative to the
  // current directory) it does.
  vrex_set_cur_php_fname("/nonexistent-dir/a.php", nullptr, 1);
  const fs::path saved = fs::current_path();
  fs::current_path(root_ + "/cwd");
  const int got = vrex_check_null_file_size("only_here.txt");
  const int missing = vrex_check_null_file_size("not_here.txt");
  fs::current_path(saved);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(missing, 1);

  // Without a current script the base is empty, so relative names resolve from the current directory.
  vrex_set_cur_php_fname(nullptr, nullptr, 1);
  fs::current_path(root_ + "/www");
  const int one = vrex_check_null_file_size("one.txt");
  const int empty = vrex_check_null_file_size("empty.txt");
  fs::current_path(saved);
  EXPECT_EQ(one, 0);
  EXPECT_EQ(empty, 1);
}

void set_params(std::initializer_list<std::string> values) {
  vrex_free_func_params_new();
  for (const auto &v : values) ASSERT_EQ(vrex_add_func_param_new(v.c_str(), v.size()), 0);
}

TEST(CheckOpenRead, FopenModesAndFileGetContents) {
  const struct {
    const char *mode;
    int want;
  } modes[] = {
      {"r", 1},  {"R", 1},  {"rb", 1},  {"rt", 1},  {"rw", 1},  {"Rb", 1},  {"r+", 0}, {"R+", 0},
      {"w", 0},  {"a", 0},  {"rb+", 0}, {"", 0},    {"x", 0},   {"wr", 0},
  };
  for (const auto &m : modes) {
    set_params({"/etc/passwd", m.mode});
    EXPECT_EQ(vrex_check_open_read("fopen", nullptr, 4, 80000), m.want) << "mode " << m.mode;
  }

  set_params({"/etc/passwd", "rb"});
  EXPECT_EQ(vrex_check_open_read("fopen", nullptr, 4, 119999), 1);
  EXPECT_EQ(vrex_check_open_read("fopen", nullptr, 5, 80000), 0);
  EXPECT_EQ(vrex_check_open_read("fopen", nullptr, 2, 80000), 0);
  EXPECT_EQ(vrex_check_open_read("fopen", nullptr, 4, 120000), 0);
  EXPECT_EQ(vrex_check_open_read("fopen", nullptr, 4, 79999), 0);
  EXPECT_EQ(vrex_check_open_read(nullptr, nullptr, 4, 80000), 0);
  EXPECT_EQ(vrex_check_open_read("fopen64", nullptr, 4, 80000), 0);
  EXPECT_EQ(vrex_check_open_read("FOPEN", nullptr, 4, 80000), 0);

  set_params({"rb"});  // only one parameter recorded
  EXPECT_EQ(vrex_check_open_read("fopen", nullptr, 4, 80000), 0);
  vrex_free_func_params_new();
  EXPECT_EQ(vrex_check_open_read("fopen", nullptr, 4, 80000), 0);
  EXPECT_EQ(vrex_check_open_read("file_get_contents", nullptr, 4, 119999), 1);
  EXPECT_EQ(vrex_check_open_read("file_get_contents", nullptr, 4, 80000), 1);
  EXPECT_EQ(vrex_check_open_read("file_get_contents", nullptr, 5, 80000), 0);
  EXPECT_EQ(vrex_check_open_read("file_get_contents", nullptr, 4, 120000), 0);
}

TEST(CheckOpenRead, ReadsTheRecordedLengthNotTheText) {
  // The mode slot of an earlier call is overwritten: "r+" followed by "r" leaves "r" recorded with
  // length 1.
  set_params({"/f", "r+"});
  set_params({"/f", "r"});
  EXPECT_EQ(vrex_check_open_read("fopen", nullptr, 4, 90000), 1);
  // A value cut by the table (over 1024 bytes) never passes as a mode.
  set_params({"/f", "r" + std::string(1500, 'b')});
  EXPECT_EQ(vrex_check_open_read("fopen", nullptr, 4, 90000), 0);
}

}  // namespace
