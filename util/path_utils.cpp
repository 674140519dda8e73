#include "util/path_utils.h"

#include <climits>
#include <cstdint>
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

// realpath of the first n bytes of path into out (kPathCap bytes): "/" for n 0 of an absolute
// path, "." for n 0 of a relative one.
bool resolve_prefix(const char *path, std::size_t n, char *out) {
  char prefix[kPathCap];
  if (n == 0) {
    prefix[0] = path[0] == '/' ? '/' : '.';
    prefix[1] = '\0';
  } else {
    std::memcpy(prefix, path, n);
    prefix[n] = '\0';
  }
  char resolved[PATH_MAX > kPathCap ? PATH_MAX : kPathCap];
  if (realpath(prefix, resolved) == nullptr) return false;
  const std::size_t len = std::strlen(resolved);
  if (len >= kPathCap) return false;
  std::memcpy(out, resolved, len + 1);
  return true;
}

}  // namespace

namespace vrex {

bool canonical_new_path(const char *path, const char *base, char *out, std::size_t *length) {
  char joined[kPathCap];
  std::size_t n = 0;
  if (path[0] != '/') {
    const std::size_t b = std::strlen(base);
    if (b >= kPathCap - 1) return false;
    std::memcpy(joined, base, b);
    n = b;
    if (n > 0) joined[n++] = '/';
  }
  const std::size_t p = std::strlen(path);
  if (p >= kPathCap - n) return false;
  std::memcpy(joined + n, path, p + 1);
  n += p;

  // Component boundaries: the "/" before each component. A prefix that resolves has every shorter
  // prefix resolving too (the walk passes through them), so the deepest one is found by bisection.
  // The whole path is the last candidate.
  std::uint16_t cuts[kPathCap / 2 + 2];
  std::size_t count = 0;
  cuts[count++] = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (joined[i] == '/' && joined[i - 1] != '/') cuts[count++] = static_cast<std::uint16_t>(i);
  cuts[count++] = static_cast<std::uint16_t>(n);
  char resolved[kPathCap];
  if (!resolve_prefix(joined, 0, resolved)) return false;
  std::size_t lo = 0, hi = count;  // the prefix up to cuts[lo] resolves; the one up to cuts[hi] does not
  char probe[kPathCap];
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (resolve_prefix(joined, cuts[mid], probe)) {
      lo = mid;
      std::memcpy(resolved, probe, std::strlen(probe) + 1);
    } else {
      hi = mid;
    }
  }

  // The rest, component by component.
  std::size_t o = std::strlen(resolved);
  for (std::size_t i = cuts[lo]; i < n;) {
    while (i < n && joined[i] == '/') ++i;
    std::size_t end = i;
    while (end < n && joined[end] != '/') ++end;
    const std::size_t len = end - i;
    if (len == 0 || (len == 1 && joined[i] == '.')) {
      // nothing
    } else if (len == 2 && joined[i] == '.' && joined[i + 1] == '.') {
      while (o > 1 && resolved[o - 1] != '/') --o;
      if (o > 1) --o;  // the "/" before the removed component, unless it is the root
    } else {
      const bool root = o == 1 && resolved[0] == '/';
      if (o + (root ? 0 : 1) + len >= kPathCap) return false;
      if (!root) resolved[o++] = '/';
      std::memcpy(resolved + o, joined + i, len);
      o += len;
    }
    i = end;
  }
  resolved[o] = '\0';
  std::memcpy(out, resolved, o + 1);
  *length = o;
  return true;
}

const char *resolve_against(const char *value, const char *dir, char *out, std::size_t *length) {
  if (vrex_translate_to_real_path(value, dir, out, static_cast<int>(kResolveCap)) == 0) {
    *length = std::strlen(out);
    return out;
  }
  // A file that does not exist yet: the path it would be created at, whatever form names it.
  if (canonical_new_path(value, dir, out, length)) return out;
  *length = std::strlen(value);
  return value;
}

}  // namespace vrex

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
