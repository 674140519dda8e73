#include "db/exclude_list.h"

#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "context/params.h"
#include "db/install.h"
#include "engine/targets.h"
#include "util/paths.h"
#include "util/pcre_util.h"

// Modification time of the list file at its last load (both 0 until a file is loaded).
VREX_API vrex_file_time stat_rgx_time = {0, 0};

static unsigned char *exclude_list = nullptr;
static std::size_t exclude_list_length = 0;
static std::int32_t exclude_list_enabled = 1;
// Runs the list with the library's built-in character tables: a saved pattern may hold the address
// of tables in the process that compiled it, which the library would otherwise follow.
static pcre_extra exclude_list_extra = {};

namespace vrex {
namespace {

// Nanoseconds since the epoch, wrapping instead of overflowing for absurd times.
std::int64_t nanoseconds(std::int64_t seconds, std::int64_t nanos) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) * 1000000000u +
                                   static_cast<std::uint64_t>(nanos));
}

void drop_list() {
  std::free(exclude_list);
  exclude_list = nullptr;
  exclude_list_length = 0;
}

// The library reads a compiled pattern's magic number, size, options and mode flags before it
// refuses anything.
constexpr std::size_t kPcreHeadRead = 16;

// A file shorter than the head the library reads, or a pattern whose stated size is shorter than
// the library's head or longer than the file, would be read past its buffer.
bool fits_in_file(const unsigned char *bytes, std::size_t size) {
  if (size < kPcreHeadRead) return false;
  std::size_t pattern_size = 0;
  if (pcre_fullinfo(reinterpret_cast<const pcre *>(bytes), nullptr, PCRE_INFO_SIZE, &pattern_size) != 0) {
    return true;  // not a pattern of this build: every run fails, which counts as no match
  }
  return pattern_size >= pcre_head_size() && pattern_size <= size;
}

}  // namespace

const void *exclude_list_data() { return exclude_list; }
std::size_t exclude_list_size() { return exclude_list_length; }

}  // namespace vrex

extern "C" {

VREX_API void vrex_set_exclude_list_opt(int enabled) { exclude_list_enabled = enabled; }

VREX_API void vrex_load_exclude_list(const char *unused) {
  // The list of the loaded install (or of the current one when nothing is loaded), examined and
  // read through one descriptor; under a manifest a file that does not match is not read.
  const vrex::InstallUse install;
  const int fd = vrex::install_open(vrex::kExcludeListFile);
  if (fd < 0) {
    if (errno == EBADMSG) vrex::drop_list();
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return;
  }
  const std::int64_t t = vrex::nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  const std::int64_t s = vrex::nanoseconds(stat_rgx_time.seconds, stat_rgx_time.nanoseconds);
  if (t <= s) {
    close(fd);
    return;
  }

  // From here the file counts as loaded, even if reading it fails: it is retried only once it changes.
  stat_rgx_time.seconds = st.st_mtim.tv_sec;
  stat_rgx_time.nanoseconds = st.st_mtim.tv_nsec;
  vrex::drop_list();
  const auto size = static_cast<std::size_t>(st.st_size);
  auto *buffer = static_cast<unsigned char *>(std::calloc(1, size));
  std::FILE *f = buffer == nullptr ? nullptr : fdopen(fd, "rb");
  if (f == nullptr) {
    close(fd);
    std::free(buffer);
    return;
  }
  const std::size_t items = std::fread(buffer, size, 1, f);
  std::fclose(f);
  if (items != 1 || !vrex::fits_in_file(buffer, size)) {
    std::free(buffer);
    return;
  }
  exclude_list = buffer;
  exclude_list_length = size;
  exclude_list_extra = pcre_extra{};
  const unsigned char *tables = nullptr;
  if (pcre_fullinfo(reinterpret_cast<const pcre *>(buffer), nullptr, PCRE_INFO_DEFAULT_TABLES, &tables) == 0) {
    exclude_list_extra.flags = PCRE_EXTRA_TABLES;
    exclude_list_extra.tables = tables;
  }
}

VREX_API void vrex_free_exclude_list(void) { vrex::drop_list(); }

int vrex_check_exclude_list(void) {
  const std::int32_t count = vrex::param_count();
  if (exclude_list_enabled == 0 || exclude_list == nullptr || count <= 0) return 0;
  char dir[vrex::kResolveCap];
  vrex::script_directory(dir);
  const auto *code = reinterpret_cast<const pcre *>(exclude_list);
  for (int i = 0; i < count; ++i) {
    if (vrex::param_length(i) <= 0) continue;
    char buffer[vrex::kResolveCap];
    std::size_t length = 0;
    const char *resolved = vrex::resolve_against(vrex::param_value(i), dir, buffer, &length);
    if (vrex::pcre_matches(code, &exclude_list_extra, resolved, static_cast<int>(length), PCRE_NO_START_OPTIMIZE))
      return 1;
  }
  return 0;
}

}  // extern "C"
