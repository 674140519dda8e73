// Textual canonicalisation, joining to a base directory, resolution with realpath, stat wrapper.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "util/path_utils.h"

namespace {

using vrex::testing::TempDir;

// Canonicalises into a heap area of exactly 4096 bytes, so a write past it is caught.
struct Canon {
  std::unique_ptr<char[]> out{new char[4096]};
  const char *run(const std::string &in) { return vrex_resolve_path(in.c_str(), out.get()); }
};

std::string real(const std::string &p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

TEST(ResolvePath, FoldsSegmentsTextually) {
  const struct {
    const char *in, *want;
  } cases[] = {
      {"/a//b/./c", "/a/b/c"},    {"/a/b/../c", "/a/c"},      {"/a/b/", "/a/b"},
      {"//", "/"},                {"/", "/"},                 {"", ""},
      {"a/./b/", "a/b"},          {"./a", "./a"},             {"../a", "../a"},
      {"/a/../../../c", "/c"},    {"/../a", "/a"},            {"a/../../b", "/b"},
      {"a/../b", "/b"},            {"/a/b/..", "/a/b/.."},     {"/a/.", "/a/."},
      {"/.x", "/.x"},             {"/...", "/..."},           {"/a/..b/c", "/a/..b/c"},
      {"///a///b///", "/a/b"},    {"/a/./././b", "/a/b"},     {"/a/b/c/../../d", "/a/d"},
      {"a", "a"},                 {"/./", "/"},               {"/a/../", "/"},
  };
  for (const auto &c : cases) {
    Canon k;
    const char *got = k.run(c.in);
    ASSERT_NE(got, nullptr) << c.in;
    EXPECT_EQ(got, k.out.get()) << c.in;
    EXPECT_STREQ(got, c.want) << "input " << c.in;
  }
}

TEST(ResolvePath, ResultLimitIs4095Bytes) {
  Canon k;
  const std::string exact = "/" + std::string(4094, 'a');
  ASSERT_NE(k.run(exact), nullptr);
  EXPECT_EQ(std::strlen(k.out.get()), 4095u);

  EXPECT_EQ(k.run("/" + std::string(4095, 'a')), nullptr);
  EXPECT_EQ(k.run("/" + std::string(6000, 'a')), nullptr);

  // Collapsed slashes and folded segments do not count: only what lands in out does.
  ASSERT_NE(k.run("///" + std::string(4094, 'a') + "/"), nullptr);
  EXPECT_EQ(std::string(k.out.get()), exact);
  const std::string folded = "/" + std::string(3000, 'x') + "/../" + std::string(3000, 'y');
  ASSERT_NE(k.run(folded), nullptr);
  EXPECT_EQ(std::string(k.out.get()), "/" + std::string(3000, 'y'));
}

TEST(RealpathLocal, JoinsRelativePathsToTheBase) {
  const struct {
    const char *path, *base, *want;
  } cases[] = {
      {"x/../y.php", "/var/www/", "/var/www/y.php"},
      {"y.php", "/var//www/./", "/var/www/y.php"},
      {"/etc/../tmp//f", "/ignored", "/tmp/f"},
      {"y.php", "var/www", "var/www/y.php"},
      {"a/b/", "", "a/b"},
      {"../../z", "/var/www", "/z"},
      {"", "/var/www", "/var/www"},
  };
  for (const auto &c : cases) {
    char out[4096] = {};
    ASSERT_EQ(vrex_realpath_local(c.path, c.base, out, sizeof out), out) << c.path << " in " << c.base;
    EXPECT_STREQ(out, c.want) << c.path << " in " << c.base;
  }
}

TEST(RealpathLocal, CopiesAtMostSizeMinusOneAndPadsWithNul) {
  char out[16];
  std::memset(out, 'Z', sizeof out);
  ASSERT_EQ(vrex_realpath_local("a.php", "/w", out, 12), out);
  EXPECT_STREQ(out, "/w/a.php");
  for (int k = 8; k < 11; ++k) EXPECT_EQ(out[k], '\0') << k;
  EXPECT_EQ(out[11], 'Z');  // the last byte of out is not written

  std::memset(out, 'Z', sizeof out);
  ASSERT_EQ(vrex_realpath_local("abcdefghijkl.php", "/w", out, 8), out);
  EXPECT_EQ(std::string(out, 7), "/w/abcd");
  EXPECT_EQ(out[7], 'Z');

  std::memset(out, 'Z', sizeof out);
  EXPECT_EQ(vrex_realpath_local("a.php", "/w", out, 0), out);  // no room: nothing written
  EXPECT_EQ(out[0], 'Z');
}

TEST(RealpathLocal, OverlongInputs) {
  // An absolute path that cannot be canonicalised is copied as given.
  const std::string abs_long = "/" + std::string(5000, 'a') + "//b";
  char out[4096] = {};
  ASSERT_EQ(vrex_realpath_local(abs_long.c_str(), "/w", out, sizeof out), out);
  EXPECT_EQ(std::string(out), abs_long.substr(0, 4095));

  // A relative path fails with a base that cannot be canonicalised.
  const std::string base_long = "/" + std::string(4095, 'b');
  EXPECT_EQ(vrex_realpath_local("a", base_long.c_str(), out, sizeof out), nullptr);

  // The joined text is cut to 4095 bytes before it is canonicalised.
  const std::string base_full = "/" + std::string(4091, 'b');
  std::memset(out, 0, sizeof out);
  ASSERT_EQ(vrex_realpath_local("cdef", base_full.c_str(), out, sizeof out), out);
  EXPECT_TRUE(std::string(out) == base_full + "/cd") << std::strlen(out);
}

TEST(TranslateToRealPath, ResolvesLinksAfterTheTextualStep) {
  TempDir dir;
  dir.write("real/f.txt", "x");
  std::filesystem::create_directory_symlink("real", dir.path() / "link");
  const std::string base = dir.path().string();
  const std::string want = real(dir.file("real/f.txt"));
  ASSERT_FALSE(want.empty());

  for (const char *path : {"link/f.txt", "link/./f.txt", "nothere/../link/f.txt", "real//f.txt"}) {
    char out[4096] = {};
    EXPECT_EQ(vrex_translate_to_real_path(path, base.c_str(), out, sizeof out), 0) << path;
    EXPECT_EQ(std::string(out), want) << path;
  }
  char out[4096] = {};
  const std::string abs = base + "/link/f.txt";
  EXPECT_EQ(vrex_translate_to_real_path(abs.c_str(), "/unused", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), want);
}

TEST(TranslateToRealPath, FailureKeepsTheCanonicalText) {
  TempDir dir;
  const std::string base = dir.path().string();
  char out[4096] = {};
  EXPECT_EQ(vrex_translate_to_real_path("a//missing/../b", base.c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), base + "/a/b");

  const std::string base_long = "/" + std::string(4095, 'b');
  std::memset(out, 0, sizeof out);
  EXPECT_EQ(vrex_translate_to_real_path("a", base_long.c_str(), out, sizeof out), 1);
  EXPECT_EQ(out[0], '\0');
}

TEST(TranslateToRealPath, ResultIsCutAndTerminatedInAnUnzeroedBuffer) {
  TempDir dir;
  dir.write("sub/file_with_a_long_name.txt", "x");
  const std::string want = real(dir.file("sub/file_with_a_long_name.txt"));
  ASSERT_FALSE(want.empty());

  // A heap area of exactly the size given, filled with non-NUL bytes: nothing may be read or
  // written beyond it.
  const std::size_t size = want.size();  // one byte short of the whole resolved path
  std::unique_ptr<char[]> out(new char[size]);
  std::memset(out.get(), 'Z', size);
  ASSERT_EQ(vrex_translate_to_real_path(want.c_str(), "/", out.get(), static_cast<int>(size)), 1);
  EXPECT_EQ(std::string(out.get()), want.substr(0, size - 1));

  // The canonical text fits, the resolved one (through a link to a longer name) does not: the
  // resolved path is cut to size - 1 bytes and terminated.
  std::filesystem::create_directory_symlink(dir.path() / "sub", dir.path() / "s");
  const std::string via_link = dir.file("s/file_with_a_long_name.txt");
  ASSERT_LT(via_link.size(), want.size());
  const std::size_t small = via_link.size() + 1;
  std::unique_ptr<char[]> cut(new char[small]);
  std::memset(cut.get(), 'Z', small);
  ASSERT_EQ(vrex_translate_to_real_path(via_link.c_str(), "/", cut.get(), static_cast<int>(small)), 0);
  EXPECT_EQ(std::string(cut.get()), want.substr(0, small - 1));
}

TEST(StatWrap, IsStat) {
  TempDir dir;
  const std::string f = dir.write("f", "hello");
  struct stat st {};
  EXPECT_EQ(stat_wrap(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(stat_wrap(dir.file("missing").c_str(), &st), -1);
}

}  // namespace
