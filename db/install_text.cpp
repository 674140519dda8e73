// The text of an install's manifest and of the compiler's fast-digest list (formats in
// db/install.h), and the digests their lines give.
#include "db/install.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include <openssl/evp.h>
#include <xxh_x86dispatch.h>
#include <xxhash.h>

namespace vrex {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool parse_u64(const char *s, const char **end, std::uint64_t *out) {
  if (*s < '0' || *s > '9') return false;
  std::uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(*s - '0');
  }
  *end = s;
  *out = v;
  return true;
}

// n bytes from 2n lower-case hex digits at s; false on any other character.
bool parse_hex(const char *s, std::size_t n, unsigned char *out) {
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = hex_value(s[2 * i]), lo = hi < 0 ? -1 : hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// The line at text + pos up to its line end, made a NUL-terminated string; *pos moves past it.
// NULL when no line end follows (a cut file).
char *next_line(char *text, std::size_t size, std::size_t *pos) {
  char *line = text + *pos;
  char *nl = static_cast<char *>(std::memchr(line, '\n', size - *pos));
  if (nl == nullptr) return nullptr;
  *nl = '\0';
  *pos = static_cast<std::size_t>(nl - text) + 1;
  return line;
}

// The fields of a file line after "file ": "<size> <digest in hex>... <path>", the digests of the
// given sizes in turn; the path is the rest of the line, relative and not empty.
struct HexField {
  unsigned char *out;
  std::size_t bytes;
};
bool file_fields(const char *s, std::uint64_t *size, std::initializer_list<HexField> digests, const char **path) {
  if (!parse_u64(s, &s, size)) return false;
  for (const HexField &d : digests) {
    if (*s++ != ' ' || !parse_hex(s, d.bytes, d.out)) return false;
    s += 2 * d.bytes;
  }
  if (*s++ != ' ' || *s == '\0' || *s == '/') return false;
  *path = s;
  return true;
}

// Stores entry e as the next of entries (cap of them; NULL only counts).
template <typename Entry>
bool keep(const Entry &e, Entry *entries, std::size_t cap, std::size_t *files) {
  if (entries != nullptr) {
    if (*files >= cap) return false;
    entries[*files] = e;
  }
  ++*files;
  return true;
}

// "end <n>" closing n file lines.
bool end_line(const char *line, std::size_t files) {
  std::uint64_t n = 0;
  const char *end = nullptr;
  return std::strncmp(line, "end ", 4) == 0 && parse_u64(line + 4, &end, &n) && *end == '\0' && n == files;
}

}  // namespace

bool parse_manifest(char *text, std::size_t size, ManifestEntry *entries, std::size_t cap, std::size_t *count,
                    std::int32_t *signature) {
  *count = 0;
  std::size_t files = 0;
  bool head = false, signed_ = false, ended = false;
  std::size_t pos = 0;
  while (pos < size) {
    char *line = next_line(text, size, &pos);
    if (line == nullptr) return false;  // every line ends with a line end: a cut manifest is refused
    if (ended) return false;  // nothing after the end line
    if (!head) {
      if (std::strcmp(line, "vrex-manifest 1") != 0) return false;
      head = true;
    } else if (std::strncmp(line, "signature ", 10) == 0 && !signed_) {
      const char *s = line + 10;
      const bool negative = *s == '-';
      if (negative) ++s;
      std::uint64_t v = 0;
      const char *end = nullptr;
      if (!parse_u64(s, &end, &v) || *end != '\0' || v > (negative ? 2147483648u : 2147483647u)) return false;
      *signature = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v));
      signed_ = true;
    } else if (std::strncmp(line, "file ", 5) == 0) {
      ManifestEntry e{};
      if (!file_fields(line + 5, &e.size, {{e.digest, 32}}, &e.path) || !keep(e, entries, cap, &files)) return false;
    } else if (end_line(line, files)) {
      ended = true;
    } else {
      return false;
    }
  }
  if (!head || !signed_ || !ended) return false;
  *count = files;
  return true;
}

bool parse_fast_digests(char *text, std::size_t size, FastDigestEntry *entries, std::size_t cap, std::size_t *count) {
  *count = 0;
  std::size_t files = 0, pos = 0;
  bool head = false, ended = false;
  while (pos < size) {
    char *line = next_line(text, size, &pos);
    if (line == nullptr || ended) return false;
    if (!head) {
      if (std::strcmp(line, "vrex-fast-digests 1") != 0) return false;
      head = true;
    } else if (std::strncmp(line, "file ", 5) == 0 || std::strncmp(line, "checked ", 8) == 0) {
      FastDigestEntry e{};
      e.checked = line[0] == 'c';
      if (!file_fields(line + (e.checked ? 8 : 5), &e.size, {{e.fast, 16}, {e.sha256, 32}}, &e.path) ||
          !keep(e, entries, cap, &files))
        return false;
    } else if (end_line(line, files)) {
      ended = true;
    } else {
      return false;
    }
  }
  if (!head || !ended) return false;
  *count = files;
  return true;
}

void sha256_bytes(const void *data, std::size_t size, unsigned char out[32]) {
  unsigned int len = 0;
  if (EVP_Digest(data, size, out, &len, EVP_sha256(), nullptr) != 1 || len != 32) std::memset(out, 0, 32);
}

void fast_digest_bytes(const void *data, std::size_t size, unsigned char out[16]) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits_dispatch(data, size));
  std::memcpy(out, c.digest, 16);
}

namespace {

// Runs digest over the whole file open on fd, read through one private mapping of its own
// (populated at once: every page is read); *size is its size. false when it cannot be examined or
// mapped.
template <typename Digest>
bool digest_mapped(int fd, std::uint64_t *size, Digest digest) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_size == 0) {
    digest("", 0);
    return true;
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  void *m = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (m == MAP_FAILED) return false;
  digest(m, length);
  munmap(m, length);
  return true;
}

}  // namespace

bool sha256_fd(int fd, std::uint64_t *size, unsigned char out[32]) {
  return digest_mapped(fd, size, [&](const void *data, std::size_t n) { sha256_bytes(data, n, out); });
}

bool fast_digest_fd(int fd, std::uint64_t *size, unsigned char out[16]) {
  return digest_mapped(fd, size, [&](const void *data, std::size_t n) { fast_digest_bytes(data, n, out); });
}

}  // namespace vrex
