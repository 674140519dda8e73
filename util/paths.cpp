/*
 * Joins names onto the built-in data directory or a process-wide override, by plain concatenation.
 */
#include "util/paths.h"

#include <cstdio>
#include <cstring>

namespace vrex {

static char g_override[4096];
static bool g_has_override = false;

const char *data_dir() { return g_has_override ? g_override : VREX_DATA_DIR; }

char *data_path(char *out, std::size_t cap, const char *rel) {
  if (cap == 0) return out;
  std::snprintf(out, cap, "%s%s", data_dir(), rel);
  return out;
}

void set_data_dir_for_tests(const char *dir) {
  if (dir == nullptr) {
    g_has_override = false;
    return;
  }
  std::size_t n = std::strlen(dir);
  const bool slash = n > 0 && dir[n - 1] == '/';
  // data_path adds no separator, so "/tmp/x" is stored as "/tmp/x/"; an empty dir becomes "/", the
  // root.
  std::snprintf(g_override, sizeof g_override, "%s%s", dir, slash ? "" : "/");
  g_has_override = true;
}

}  // namespace vrex
