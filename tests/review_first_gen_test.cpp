// Faults found in the first-generation check path: each case failed before its fix.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <vrex/vrex.h>

#include "db/exclude_list.h"
#include "compiler/exclude_list_writer.h"
#include "support/temp_dir.h"

using vrex::testing::DataDirOverride;
using vrex::testing::TempDir;

namespace {

// A genuine compiled list cut to n bytes, with the size word of its head (offset 4) set to `stated`.
std::string cut_head(std::size_t n, std::uint32_t stated) {
  std::string bytes = vrex::exclude_list::compile("^/srv/x$").substr(0, n);
  if (bytes.size() >= 8) std::memcpy(bytes.data() + 4, &stated, sizeof stated);
  return bytes;
}

// A list file shorter than the head that the library reads (or than the compiled form its head
// claims) is never kept: every check would read past the copy of the file.
TEST(ReviewExcludeList, ListShorterThanAPatternHeadIsNotKept) {
  struct Case {
    const char *what;
    std::string bytes;
  };
  const Case cases[] = {
      {"one byte", "P"},
      {"magic number and size word only", cut_head(8, 8)},
      {"head up to the mode flags, stating its own short size", cut_head(20, 20)},
  };
  TempDir dir;
  DataDirOverride data{dir.path()};
  const std::string path = vrex::exclude_list::list_path(dir.path().string() + "/");
  const std::string param = "/srv/x";
  vrex_free_func_params_new();
  ASSERT_EQ(vrex_add_func_param_new(param.c_str(), param.size()), 0);
  time_t when = 1700000000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vrex::exclude_list::write_file(path, c.bytes);
    const struct timespec times[2] = {{++when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    vrex_load_exclude_list(nullptr);
    EXPECT_EQ(vrex::exclude_list_data(), nullptr);
    EXPECT_EQ(stat_rgx_time.seconds, when);  // counts as loaded: not read again until it changes
    EXPECT_EQ(vrex_check_exclude_list(), 0);
  }

  // The whole compiled form still loads and matches.
  vrex::exclude_list::write_file(path, vrex::exclude_list::compile("^/srv/x$"));
  const struct timespec times[2] = {{++when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  vrex_load_exclude_list(nullptr);
  ASSERT_NE(vrex::exclude_list_data(), nullptr);
  EXPECT_EQ(vrex_check_exclude_list(), 1);
  vrex_free_exclude_list();
}

}  // namespace
