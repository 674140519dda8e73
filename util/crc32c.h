// CRC-32C (Castagnoli polynomial, reflected), started from a given value and without a final
// inversion: the form the Hyperscan runtime stores over a database's bytecode.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrex {

std::uint32_t crc32c_raw(std::uint32_t crc, const unsigned char *data, std::size_t length);

}  // namespace vrex
