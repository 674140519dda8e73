/*
 * Converts, trims, joins and tests C strings, and probes whether an address lies in a mapped page.
 * The integer converters differ only in type and share one template that writes digits backwards
 * and then reverses them. Output goes into buffers the caller owns, except for trimming, which
 * returns a new heap block. Only the pointer test keeps state between calls: the page size and a
 * range of pages.
 */
#include "util/strings.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Digits of value in base, most significant first, terminated; "0" for 0 and below.
// Bases below 2 are not meaningful: they give the empty text and 0.
template <typename T>
int to_digits(T value, char *buffer, T base) {
  // Base 0 would divide by zero, and base 1 would never shrink value, so the loop below would not
  // end.
  if (base < 2) {
    buffer[0] = '\0';
    return 0;
  }
  if (value <= 0) {
    buffer[0] = '0';
    buffer[1] = '\0';
    return 1;
  }
  int n = 0;
  while (value > 0) {
    const T d = value % base;
    // Computed unsigned: bases above 36 give bytes beyond "z" by the same rule, without overflow.
    const unsigned long long ud = static_cast<unsigned long long>(d);
    buffer[n++] = static_cast<char>(ud <= 9 ? '0' + ud : 'a' + (ud - 10));
    value /= base;
  }
  // The loop above yields the lowest digit first: 26 in base 16 is stored as "a1" and turned into
  // "1a" here.
  for (int a = 0, b = n - 1; a < b; ++a, --b) {
    const char t = buffer[a];
    buffer[a] = buffer[b];
    buffer[b] = t;
  }
  buffer[n] = '\0';
  return n;
}

// Pages found mapped so far: [g_low_page, g_high_page], empty until the first success.
long g_page_size = 0;
std::uintptr_t g_low_page = UINTPTR_MAX;
std::uintptr_t g_high_page = 0;

}  // namespace

namespace vrex {

std::size_t copy_cut(char *out, std::size_t cap, const char *text) {
  const std::size_t n = strnlen(text, cap - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
  return n;
}

}  // namespace vrex

extern "C" {

// The result comes from malloc, so the caller releases it with free; NULL means the allocation
// failed. Text of only whitespace gives an allocated empty string.
VREX_API char *vrex_my_strtrim(const char *text) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(text);
  while (*b != '\0' && std::isspace(*b)) ++b;
  const unsigned char *e = b + std::strlen(reinterpret_cast<const char *>(b));
  while (e > b && std::isspace(e[-1])) --e;
  const std::size_t n = static_cast<std::size_t>(e - b);
  char *out = static_cast<char *>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, b, n);
  out[n] = '\0';
  return out;
}

VREX_API int vrex_itoa(int value, char *buffer, int base) { return to_digits<int>(value, buffer, base); }

VREX_API int vrex_ltoa(long value, char *buffer, long base) { return to_digits<long>(value, buffer, base); }

VREX_API int vrex_lltoa(long long value, char *buffer, long long base) {
  return to_digits<long long>(value, buffer, base);
}

VREX_API int vrex_hex(uint64_t value, char *out) {
  static const char kDigits[] = "0123456789abcdef";
  if (value == 0) {
    out[0] = '\0';
    return 0;
  }
  // The zero case has to return earlier because __builtin_clzll is undefined for 0. For 0x1f4 the
  // top bit is 8, so n is 8 / 4 + 1 = 3 digits.
  const int top_bit = 63 - __builtin_clzll(value);
  const int n = top_bit / 4 + 1;
  for (int k = 0; k < n; ++k) out[k] = kDigits[(value >> (4 * (n - 1 - k))) & 0xF];
  out[n] = '\0';
  return n;
}

VREX_API void vrex_strnadd(char *buffer, const char *text, size_t length, size_t size, size_t *left) {
  // *left counts the free bytes at the end of buffer: with size 16 and *left 10, writing starts at
  // offset 6.
  char *end = buffer + (size - *left);
  const size_t n = length < *left ? length : *left;
  std::memcpy(end, text, n);
  *left -= n;
  // When the text uses up all the space, no terminator is written.
  if (*left != 0) end[n] = '\0';
}

VREX_API int vrex_has_prefix(const char *text, const char *prefix) {
  if (text == nullptr || prefix == nullptr) return -1;
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}

VREX_API int vrex_is_valid_ptr(uintptr_t address) {
  if (g_page_size <= 0) {
    g_page_size = sysconf(_SC_PAGESIZE);
    if (g_page_size <= 0) g_page_size = 4096;
  }
  const std::uintptr_t page = address & ~(static_cast<std::uintptr_t>(g_page_size) - 1);
  if (page == 0) return 0;
  if (page >= g_low_page && page <= g_high_page) return 1;
  unsigned char resident[1];
  int rc;
  do {
    rc = mincore(reinterpret_cast<void *>(page), static_cast<size_t>(g_page_size), resident);
  } while (rc != 0 && errno == EAGAIN);
  // Only the return code counts: a page that is mapped but not resident still passes.
  if (rc != 0) return 0;
  if (page < g_low_page) g_low_page = page;
  if (page > g_high_page) g_high_page = page;
  return 1;
}

void vrex_extract_domain_name(const char *text, char *out) {
  if (std::strlen(text) <= 3) {  // also the empty text
    std::strcpy(out, text);
    return;
  }
  const char *scheme = std::strstr(text, "://");
  const char *start = scheme != nullptr ? scheme + 3 : text;
  if (std::strlen(start) <= 3) {
    std::strcpy(out, start);
    return;
  }
  if (std::strncmp(start, "www.", 4) == 0) start += 4;
  // Stopping at 255 leaves room for the terminator in the 256-byte output.
  std::size_t n = 0;
  while (n < 255 && start[n] != '\0' && start[n] != ':' && start[n] != '/') ++n;
  std::memcpy(out, start, n);
  out[n] = '\0';
}

}  // extern "C"
