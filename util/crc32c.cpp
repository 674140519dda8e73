/*
 * Advances a CRC-32C register over a byte range, by the SSE4.2 instruction where the processor has
 * it and otherwise by a table built at compile time; both give the same result.
 */
#include "util/crc32c.h"

#include <cstring>

namespace vrex {
namespace {

struct Table {
  std::uint32_t v[256];
};

constexpr Table make_table() {
  Table t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // The mask is all ones when the low bit is set, else zero: entry 128 shifts down to 1, then
    // becomes 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    t.v[i] = c;
  }
  return t;
}

constexpr Table kTable = make_table();

std::uint32_t by_table(std::uint32_t crc, const unsigned char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ kTable.v[(crc ^ p[i]) & 0xFF];
  return crc;
}

// The processor's own instruction, eight bytes at a time: databases are checked at every load.
__attribute__((target("sse4.2"))) std::uint32_t by_instruction(std::uint32_t crc, const unsigned char *p,
                                                               std::size_t n) {
  std::uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    c = __builtin_ia32_crc32di(c, word);
  }
  auto c32 = static_cast<std::uint32_t>(c);
  // The last 0 to 7 bytes go singly: 13 bytes take one word and five steps.
  for (; n > 0; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, *p);
  return c32;
}

}  // namespace

std::uint32_t crc32c_raw(std::uint32_t crc, const unsigned char *data, std::size_t length) {
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  return hardware ? by_instruction(crc, data, length) : by_table(crc, data, length);
}

}  // namespace vrex
