// Configuration file, guarded getenv, malware directory, debug log and the RCE logger mode.
#include <gtest/gtest.h>

#include <dirent.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vrex/vrex.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "context/config.h"
#include "support/temp_dir.h"

namespace {

using vrex::testing::read_file;
using vrex::testing::TempDir;

// A NULL result becomes "<absent>", so a missing key stays distinct from a key with an empty value
// ("k="), and no std::string is built from a NULL pointer.
std::string value_of(const char *key) {
  const char *v = vrex_get_config_key(key);
  return v == nullptr ? std::string("<absent>") : std::string(v);
}

TEST(InternalConfig, KeysValuesTrimmingAndReplacement) {
  TempDir dir;
  // Each line probes one parsing rule: the first "=" splits, so "b=2=3" gives b the value "2=3"; a
  // line without "=" is skipped; an empty key is kept; "#" starts no comment; spaces, tabs and CR
  // are trimmed at both ends but kept inside. The second "a" comes after other keys, so
  // replacement can't depend on the two lines being neighbours.
  const std::string path = dir.write("cfg",
                                     "a = 1\n"
                                     "b=2=3\n"
                                     "noequals\n"
                                     "\n"
                                     " =x\n"
                                     "k=\n"
                                     "#c=d\n"
                                     "\tspaced key \t=  v w  \r\n"
                                     "r=1\n"
                                     "r=a much longer replacement value\n"
                                     "a=4\n"
                                     "last=no line end");
  EXPECT_EQ(vrex_read_internal_config(path.c_str()), 0);
  const struct {
    const char *key;
    const char *expected;
  } cases[] = {
      {"a", "4"},
      {"b", "2=3"},
      {"noequals", "<absent>"},
      {"", "x"},
      {"k", ""},
      {"#c", "d"},
      {"spaced key", "v w"},
      {"r", "a much longer replacement value"},
      {"last", "no line end"},
      {"A", "<absent>"},  // keys are case-sensitive
  };
  for (const auto &c : cases) EXPECT_EQ(value_of(c.key), c.expected) << "key '" << c.key << "'";
}

TEST(InternalConfig, LongLinesAreReadInPiecesOf29999Bytes) {
  TempDir dir;
  // One byte of the line buffer is left for the terminating NUL, hence 29999 bytes of text per
  // piece.
  const std::size_t piece = vrex::kConfigLineBuffer - 1;
  // Piece 1: "p=" + v...v (29999 bytes); piece 2: "q=r\n". A line of exactly 29999 bytes with its
  // line end fits one piece.
  std::string text = "p=" + std::string(piece - 2, 'v') + "q=r\n";
  // 2 bytes of "s=", piece - 3 of "w" and the line end add up to exactly one piece, so nothing
  // spills into the next one.
  text += "s=" + std::string(piece - 3, 'w') + "\n";
  // If pieces were joined into whole lines, the key here would be the long run of "x" followed by
  // "t", and the lookup of "t" below would find nothing.
  text += std::string(piece, 'x') + "t=u\n";  // piece without "=", then "t=u"
  const std::string path = dir.write("cfg", text);
  vrex_read_internal_config(path.c_str());
  EXPECT_EQ(value_of("p"), std::string(piece - 2, 'v'));
  EXPECT_EQ(value_of("q"), "r");
  EXPECT_EQ(value_of("s"), std::string(piece - 3, 'w'));
  EXPECT_EQ(value_of("t"), "u");
}

TEST(InternalConfig, ReadingAgainStartsEmptyAndFreeEmpties) {
  TempDir dir;
  const std::string first = dir.write("one", "x=1\ny=2\n");
  const std::string second = dir.write("two", "y=3\n");
  vrex_read_internal_config(first.c_str());
  // Key x exists only in the first file, so its absence afterwards shows that a read replaces the
  // earlier entries instead of merging with them.
  vrex_read_internal_config(second.c_str());
  EXPECT_EQ(value_of("x"), "<absent>");
  EXPECT_EQ(value_of("y"), "3");

  // A file that can't be opened still discards what was held: y was "3" just before this call.
  vrex_read_internal_config(dir.file("missing").c_str());
  EXPECT_EQ(value_of("y"), "<absent>");

  vrex_read_internal_config(first.c_str());
  vrex_free_internal_config();
  EXPECT_EQ(value_of("x"), "<absent>");
  vrex_free_internal_config();  // nothing held: nothing to do
  EXPECT_EQ(value_of("x"), "<absent>");
}

TEST(InternalConfig, SurvivesArbitraryBytes) {
  TempDir dir;
  // A NUL ends a line's text: "ab" has no "=" and is skipped.
  const std::string nul_line = dir.write("nul", std::string("ab\0=c\nx=y\n", 10));
  // The explicit length of 10 above keeps the bytes behind the embedded NUL; without it the string
  // would end at "ab".
  vrex_read_internal_config(nul_line.c_str());
  EXPECT_EQ(value_of("ab"), "<absent>");
  EXPECT_EQ(value_of("x"), "y");

  // The fixed seed gives the same files on each run, so a failing round can be repeated.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 60; ++round) {
    // Up to 69999 bytes, so a line can run over more than one 29999-byte piece.
    std::string bytes(rng() % 70000, '\0');
    const bool text_like = round % 2 == 0;
    for (auto &b : bytes) {
      const unsigned r = rng();
      // The literal has nine characters, so index 9 picks its terminating NUL: text-like rounds
      // mix NULs with many separators and line ends, which uniformly random bytes would seldom
      // hit.
      b = text_like ? "ab= \n\t\r\x80\xff"[r % 10] : static_cast<char>(r);
    }
    // The leading line end closes whatever random line came before, so the last entry starts a
    // line of its own and must be found however odd the bytes ahead of it are.
    bytes += "\nzz_final = ok\n";
    const std::string path = dir.write("random", bytes);
    vrex_read_internal_config(path.c_str());
    ASSERT_EQ(value_of("zz_final"), "ok") << "round " << round;
  }
  vrex_free_internal_config();
}

// One byte outside the accepted set rejects the whole value in favour of the fallback; nothing is
// filtered out of it. An empty fallback counts as none and gives NULL.
TEST(Getenv, ValueMustBeMadeOfSafeBytes) {
  const struct {
    const char *value;  // NULL: unset
    const char *fallback;
    const char *expected;  // NULL: result NULL
  } cases[] = {
      {"abc-1_X", "fb", "abc-1_X"},
      {"a.b", "fb", "fb"},
      {"a b", "fb", "fb"},
      {"caf\xc3\xa9", "fb", "fb"},
      {"", "fb", "fb"},
      {nullptr, "fb", "fb"},
      {nullptr, "", nullptr},
      {nullptr, nullptr, nullptr},
      {"a/b", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    if (c.value != nullptr)
      setenv("VREX_TEST_VAR", c.value, 1);
    else
      unsetenv("VREX_TEST_VAR");
    char *got = vrex_getenv("VREX_TEST_VAR", c.fallback);
    const std::string label = std::string("value ") + (c.value ? c.value : "(unset)");
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << label;
    } else {
      ASSERT_NE(got, nullptr) << label;
      EXPECT_STREQ(got, c.expected) << label;
      // These compare addresses, not text. The result is released with free() below, so it must be
      // neither the caller's fallback nor the environment's own storage.
      EXPECT_NE(got, c.fallback) << label << ": a new copy";
      EXPECT_NE(got, std::getenv("VREX_TEST_VAR")) << label << ": a new copy";
    }
    std::free(got);
  }
  setenv("VREX_TEST_VAR", "ok", 1);
  // The variable is set and a fallback is given, yet a NULL or empty name still yields NULL.
  EXPECT_EQ(vrex_getenv(nullptr, "fb"), nullptr);
  EXPECT_EQ(vrex_getenv("", "fb"), nullptr);
}

// Number of open descriptors of this process that refer to path.
int descriptors_open_on(const std::string &path) {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  // With -1 the callers' comparison with 0 fails, so an unreadable /proc can't pass for "closed".
  if (d == nullptr) return -1;
  // Listing the directory opens a descriptor of its own, which must not be counted.
  const int own = dirfd(d);
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminator; the zeroed buffer and the size less one supply it. Targets are
    // compared as text, so path must be absolute and spelled as the kernel reports it.
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) ++n;
  }
  closedir(d);
  return n;
}

bool fd_is_directory(int fd, const std::string &path) {
  struct stat a {}, b {};
  // Inode numbers are unique only within one device, so both must agree.
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

TEST(MalwareDirectory, OpensClosesAndReopens) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "m1");
  std::filesystem::create_directories(dir.path() / "m2");
  const std::string m1 = dir.file("m1"), m2 = dir.file("m2");
  const std::string plain = dir.write("plain", "x");

  // These expect that nothing earlier in the process has set a malware directory.
  EXPECT_EQ(vrex::malware_dir_fd(), -1);
  EXPECT_EQ(vrex::malware_dir_path(), nullptr);

  vrex_set_malware_directory_config(m1.c_str());
  // Pointer comparison: the library holds the caller's pointer, so the string must outlive its use
  // as the setting.
  EXPECT_EQ(vrex::malware_dir_path(), m1.c_str());  // kept, not copied
  ASSERT_GE(vrex::malware_dir_fd(), 0);
  EXPECT_TRUE(fd_is_directory(vrex::malware_dir_fd(), m1));

  vrex_set_malware_directory_config(m2.c_str());
  EXPECT_EQ(descriptors_open_on(m1), 0) << "the first directory is closed";
  EXPECT_TRUE(fd_is_directory(vrex::malware_dir_fd(), m2));

  vrex_set_malware_directory_config(plain.c_str());
  EXPECT_EQ(vrex::malware_dir_fd(), -1) << "not a directory";
  EXPECT_EQ(descriptors_open_on(m2), 0);

  // Opened again so that the empty string has a descriptor to close; the NULL case below does the
  // same.
  vrex_set_malware_directory_config(m1.c_str());
  vrex_set_malware_directory_config("");
  EXPECT_EQ(vrex::malware_dir_fd(), -1);
  EXPECT_EQ(descriptors_open_on(m1), 0);

  vrex_set_malware_directory_config(m1.c_str());
  // Clearing with NULL also drops the stored pointer before m1 is destroyed at the end of the
  // test.
  vrex_set_malware_directory_config(nullptr);
  EXPECT_EQ(vrex::malware_dir_fd(), -1);
  EXPECT_EQ(vrex::malware_dir_path(), nullptr);
  EXPECT_EQ(descriptors_open_on(m1), 0);

  vrex_check_test_enabled();
  EXPECT_EQ(vrex_is_test_env_enabled(), 0);
}

// The log's name is the given base plus "." and the process id.
std::string log_file(const std::string &base) { return base + "." + std::to_string(getpid()); }

// "[seconds.milliseconds] " with the milliseconds in three digits.
const std::string kStamp = R"(\[(\d+)\.(\d{3})\] )";

TEST(DebugLog, WholeLineAndTimestamp) {
  TempDir dir;
  const std::string base = dir.file("l");
  // The log's stamp comes from the precise clock; time() reads a coarse one that lags it by up to a
  // tick, which can fall on the other side of a second's boundary.
  const auto now = [] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec);
  };
  const long long before = now();
  EXPECT_EQ(vrex_write_debug_log(base.c_str(), VREX_LOG_LINE, "x=%d", 5), 0);
  EXPECT_EQ(vrex_write_debug_log(base.c_str(), VREX_LOG_LINE, "%s", "second"), 0);
  const long long after = now();
  const std::string text = read_file(log_file(base));
  std::smatch m;
  // regex_match must cover the whole file, so a stray byte or third line fails. Each stamp adds
  // two groups, making m[1] the first line's seconds.
  ASSERT_TRUE(std::regex_match(text, m, std::regex(kStamp + "x=5\n" + kStamp + "second\n"))) << text;
  const long long sec = std::stoll(m[1].str());
  EXPECT_GE(sec, before);
  EXPECT_LE(sec, after);
}

TEST(DebugLog, MillisecondsBelowAHundredKeepTheirLeadingZeros) {
  TempDir dir;
  const std::string base = dir.file("l");
  // Written early in a second (waited for, at most about a second), so the stamp's milliseconds
  // are below 100 and need their leading zeros.
  struct timespec ts, start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // The limit runs on the monotonic clock, so a step of the wall clock can't prolong the wait.
  for (struct timespec t = start; t.tv_sec - start.tv_sec < 3; clock_gettime(CLOCK_MONOTONIC, &t)) {
    clock_gettime(CLOCK_REALTIME, &ts);
    // Stopping within the first 20 ms of a second leaves 80 ms for the write before the stamp
    // would reach 100.
    if (ts.tv_nsec < 20000000) break;
  }
  ASSERT_LT(ts.tv_nsec, 20000000);
  vrex_write_debug_log(base.c_str(), VREX_LOG_LINE, "MATCH eval rule=1 recognizer=4 action=log");
  const std::string text = read_file(log_file(base));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(kStamp + "MATCH eval rule=1 recognizer=4 action=log\n"))) << text;
  // At 7 ms the stamp must read "007".
  EXPECT_EQ(m[2].str()[0], '0') << text;
  EXPECT_LT(std::stoi(m[2].str()), 100) << text;
}

TEST(DebugLog, ModesBuildOneLine) {
  TempDir dir;
  const std::string base = dir.file("l");
  // Only the starting mode writes a stamp here and only the ending modes write a line end, so five
  // calls give one stamp and two lines.
  vrex_write_debug_log(base.c_str(), VREX_LOG_LINE_START, "start %s:", "f");
  vrex_write_debug_log(base.c_str(), VREX_LOG_CONTINUE, "%d,", 1);
  vrex_write_debug_log(base.c_str(), VREX_LOG_CONTINUE, "%d,", 2);
  vrex_write_debug_log(base.c_str(), 3, "%s", "end");
  vrex_write_debug_log(base.c_str(), -7, "%s", "alone");  // any other mode ends a line too
  const std::string text = read_file(log_file(base));
  EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + "start f:1,2,end\nalone\n"))) << text;
}

TEST(DebugLog, LongTextIsCutAndUnwritablePathIsSilent) {
  TempDir dir;
  const std::string base = dir.file("l");
  const std::string big(20000, 'z');
  vrex_write_debug_log(base.c_str(), VREX_LOG_CONTINUE, "%s", big.c_str());
  // The continue mode adds neither stamp nor line end, so the file holds just the cut text, one
  // byte short of the cap.
  EXPECT_EQ(read_file(log_file(base)), std::string(vrex::kDebugLogTextCap - 1, 'z'));

  const std::string nowhere = dir.file("no/such/dir/l");
  // A log that can't be opened is no error for the caller: the result is still 0 and no
  // directories are created.
  EXPECT_EQ(vrex_write_debug_log(nowhere.c_str(), VREX_LOG_LINE, "x"), 0);
  EXPECT_FALSE(std::filesystem::exists(log_file(nowhere)));
  const std::string too_long = dir.file(std::string(5000, 'n'));
  EXPECT_EQ(vrex_write_debug_log(too_long.c_str(), VREX_LOG_LINE, "x"), 0);
}

TEST(RceLoggerMode, IsPerThread) {
  EXPECT_EQ(vrex_is_rce_logger_log_mode(), 0);
  vrex_set_logger_rce();
  EXPECT_EQ(vrex_is_rce_logger_log_mode(), 1);
  EXPECT_TRUE(vrex::rce_logger_on());

  // -1 is neither mode, so a thread body that never ran would fail the checks below.
  int in_new_thread = -1, after_set_there = -1;
  std::thread t([&] {
    // Read while the main thread's mode is on: a new thread starts with it off and doesn't inherit
    // it.
    in_new_thread = vrex_is_rce_logger_log_mode();
    vrex_set_logger_rce();
    vrex_reset_logger_rce();
    vrex_set_logger_rce();
    after_set_there = vrex_is_rce_logger_log_mode();
  });
  t.join();
  EXPECT_EQ(in_new_thread, 0);
  EXPECT_EQ(after_set_there, 1);

  vrex_reset_logger_rce();
  EXPECT_EQ(vrex_is_rce_logger_log_mode(), 0);
  // The main thread's mode is off by now, so this covers the other direction: setting it in a
  // thread must not turn it on here.
  std::thread u([&] { vrex_set_logger_rce(); });
  u.join();
  EXPECT_EQ(vrex_is_rce_logger_log_mode(), 0) << "another thread's mode is its own";
}

}  // namespace
