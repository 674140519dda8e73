#include "db/exclude_list.h"

#include <pcre.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "context/params.h"
#include "db/install.h"
#include "db/load_report.h"
#include "context/script.h"
#include "util/path_utils.h"
#include "util/paths.h"
#include "util/pcre_util.h"

// Modification time of the list file at its last load (both 0 until a file is loaded).
VREX_API vrex_file_time stat_rgx_time = {0, 0};

namespace vrex {
namespace {

// Process-wide state of the module; vrex_free_exclude_list is its reset (the switch stays).
struct ExcludeListState {
  unsigned char *list = nullptr;  // the compiled pattern as read from the file
  std::size_t length = 0;
  std::int32_t enabled = 1;
  // Runs the list with the library's built-in character tables: a saved pattern may hold the
  // address of tables in the process that compiled it, which the library would otherwise follow.
  pcre_extra extra = {};
};
ExcludeListState g_exclude;

// Nanoseconds since the epoch, wrapping instead of overflowing for absurd times.
std::int64_t nanoseconds(std::int64_t seconds, std::int64_t nanos) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) * 1000000000u +
                                   static_cast<std::uint64_t>(nanos));
}

void drop_list() {
  std::free(g_exclude.list);
  g_exclude.list = nullptr;
  g_exclude.length = 0;
}

// Loads the list from the open file fd when it is newer than the last load. Everything is read
// from this one descriptor, so the file examined is the file read. A file that cannot be read whole
// (replaced or still being written) leaves no list and its time unrecorded, so the next load
// retries; a file read whole but holding no usable pattern counts as loaded until it changes.
// Returns why the file is not used, or NULL (also for a file unchanged since its last load).
const char *load_list_from(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "unreadable";
  if (st.st_size <= 0) return "empty file";
  const std::int64_t t = nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  const std::int64_t s = nanoseconds(stat_rgx_time.seconds, stat_rgx_time.nanoseconds);
  if (t <= s) return nullptr;

  drop_list();
  const auto size = static_cast<std::size_t>(st.st_size);
  auto *buffer = static_cast<unsigned char *>(std::calloc(1, size));
  if (buffer == nullptr) return "out of memory";
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, buffer + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  unsigned char probe = 0;
  // A file that grew after fstat is still being written: its bytes are not the ones examined.
  if (got != size || pread(fd, &probe, 1, static_cast<off_t>(size)) != 0) {
    std::free(buffer);
    return "changed while read";
  }
  stat_rgx_time.seconds = st.st_mtim.tv_sec;
  stat_rgx_time.nanoseconds = st.st_mtim.tv_nsec;
  if (!pcre_pattern_fits(buffer, size, nullptr)) {
    std::free(buffer);
    return "not a compiled pattern";
  }
  g_exclude.list = buffer;
  g_exclude.length = size;
  g_exclude.extra = pcre_extra{};
  const unsigned char *tables = nullptr;
  if (pcre_fullinfo(reinterpret_cast<const pcre *>(buffer), nullptr, PCRE_INFO_DEFAULT_TABLES, &tables) == 0) {
    g_exclude.extra.flags = PCRE_EXTRA_TABLES;
    g_exclude.extra.tables = tables;
  }
  // No digest need cover the list: its run is kept from overflowing the stack.
  g_exclude.extra.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  g_exclude.extra.match_limit_recursion = pcre_recursion_limit();
  return nullptr;
}

}  // namespace

const void *exclude_list_data() { return g_exclude.list; }
std::size_t exclude_list_size() { return g_exclude.length; }

}  // namespace vrex

extern "C" {

VREX_API void vrex_set_exclude_list_opt(int enabled) { vrex::g_exclude.enabled = enabled; }

VREX_API void vrex_load_exclude_list(const char *unused) {
  (void)unused;
  // The list of the loaded install (or of the current one when nothing is loaded). Under a manifest
  // a file that does not match is refused: its contribution is dropped, its time not recorded.
  const vrex::InstallUse install;
  const int fd = vrex::install_open(vrex::kExcludeListFile);
  if (fd < 0) {
    if (errno == EBADMSG) vrex::drop_list();
    return;
  }
  if (const char *refused = vrex::load_list_from(fd))
    vrex::db::load_report_add_installed(vrex::kExcludeListFile, VREX_LOAD_FILE_REFUSED, refused);
  close(fd);
}

VREX_API void vrex_free_exclude_list(void) { vrex::drop_list(); }

int vrex_check_exclude_list(void) {
  const std::int32_t count = vrex::param_count();
  if (vrex::g_exclude.enabled == 0 || vrex::g_exclude.list == nullptr || count <= 0) return 0;
  char dir[vrex::kResolveCap];
  vrex::script_directory(dir);
  const auto *code = reinterpret_cast<const pcre *>(vrex::g_exclude.list);
  for (int i = 0; i < count; ++i) {
    if (vrex::param_length(i) <= 0) continue;
    char buffer[vrex::kResolveCap];
    std::size_t length = 0;
    const char *resolved = vrex::resolve_against(vrex::param_value(i), dir, buffer, &length);
    if (vrex::pcre_matches(code, &vrex::g_exclude.extra, resolved, static_cast<int>(length), PCRE_NO_START_OPTIMIZE))
      return 1;
  }
  return 0;
}

}  // extern "C"
