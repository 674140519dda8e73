#include "util/path_utils.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "util/strings.h"

namespace {

constexpr std::size_t kPathCap = 4096;  // canonical paths hold at most kPathCap - 1 bytes

// Copies src into out as the path functions do: at most size - 1 bytes, the rest of those
// size - 1 bytes NUL-filled; out[size - 1] is left as the caller had it.
void copy_padded(char *out, const char *src, int size) {
  if (size <= 1) return;
  std::strncpy(out, src, static_cast<std::size_t>(size) - 1);
}

// The canonical text of vrex_realpath_local into canon (kPathCap bytes); false on failure.
bool make_absolute(const char *path, const char *base, char *canon, const char **result) {
  if (path[0] == '/') {
    *result = vrex_resolve_path(path, canon) != nullptr ? canon : path;
    return true;
  }
  char base_canon[kPathCap];
  if (vrex_resolve_path(base, base_canon) == nullptr) return false;
  char joined[kPathCap];
  std::size_t n = std::strlen(base_canon);
  std::memcpy(joined, base_canon, n);
  if (n > 0 && n < kPathCap - 1) joined[n++] = '/';
  const std::size_t plen = strnlen(path, kPathCap - 1 - n);
  std::memcpy(joined + n, path, plen);
  joined[n + plen] = '\0';
  if (vrex_resolve_path(joined, canon) == nullptr) return false;
  *result = canon;
  return true;
}

}  // namespace

extern "C" {

char *vrex_resolve_path(const char *path, char *out) {
  std::size_t o = 0;
  std::size_t i = 0;
  for (;;) {
    const char c = path[i];
    if (c == '\0') break;
    if (c == '/') {
      const char n1 = path[i + 1];
      if (n1 == '/') {  // runs of slashes become one
        ++i;
        continue;
      }
      if (n1 == '\0') {  // trailing slash: kept only as the whole result
        if (o > 0) break;
      } else if (n1 == '.' && path[i + 2] == '/') {  // "/./"
        i += 2;
        continue;
      } else if (n1 == '.' && path[i + 2] == '.' && path[i + 3] == '/') {  // "/../"
        while (o > 0 && out[o - 1] != '/') --o;
        if (o > 0) --o;  // the "/" before the removed component goes too
        i += 3;
        continue;
      }
    }
    if (o >= kPathCap - 1) return nullptr;
    out[o++] = c;
    ++i;
  }
  out[o] = '\0';
  return out;
}

VREX_API char *vrex_realpath_local(const char *path, const char *base, char *out, int size) {
  char canon[kPathCap];
  const char *result = nullptr;
  if (!make_absolute(path, base, canon, &result)) return nullptr;
  copy_padded(out, result, size);
  return out;
}

VREX_API int vrex_translate_to_real_path(const char *path, const char *base, char *out, int size) {
  if (size <= 0) return 1;
  char canon[kPathCap];
  const char *result = nullptr;
  if (!make_absolute(path, base, canon, &result)) return 1;
  copy_padded(out, result, size);
  // realpath reads out as a string: keep it terminated even in a buffer that was not zero-filled.
  out[size - 1] = '\0';
  char resolved[PATH_MAX > kPathCap ? PATH_MAX : kPathCap];
  if (realpath(out, resolved) == nullptr) return 1;
  vrex::copy_cut(out, static_cast<std::size_t>(size), resolved);
  return 0;
}

VREX_API int stat_wrap(const char *path, struct stat *st) { return stat(path, st); }

}  // extern "C"
