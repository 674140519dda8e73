// Checks of a Hyperscan database stored in its in-place form inside a file (the second-generation
// database, the chain index's flow prefilter).
#pragma once

#include <hs/hs_runtime.h>

#include <cstddef>
#include <cstdint>

#include "util/bytes.h"
#include "util/crc32c.h"

namespace vrex {

// The runtime's fixed database head (magic, version, length, platform, checksum and bytecode
// offset) sits in its first 64 bytes.
inline constexpr std::size_t kHsImageHeadSize = 64;
// Fields of that head: the bytecode's length and its offset from the head's start (both u32). The
// runtime reads the bytecode there without checking the offset against the database's size.
inline constexpr std::size_t kHsImageBytecodeLength = 8;
// The runtime's CRC-32C (from 0, no final inversion) of the bytecode (u32).
inline constexpr std::size_t kHsImageChecksum = 24;
inline constexpr std::size_t kHsImageBytecodeOffset = 36;

enum class hs_image_state { sound, unknown_head, damaged };

// What the room bytes at head hold: a database whose whole size and bytecode lie inside them and
// whose bytecode has its checksum (sound), a head the runtime refuses (every runtime call on it
// fails before reading further), or anything else (damaged). The checksum is worked out here as
// the runtime runs the bytecode in place without checking it.
inline hs_image_state hs_image_check(const unsigned char *head, std::size_t room) {
  if (room < kHsImageHeadSize) return hs_image_state::damaged;
  std::size_t size = 0;
  if (hs_database_size(reinterpret_cast<const hs_database_t *>(head), &size) != HS_SUCCESS)
    return hs_image_state::unknown_head;
  if (size > room) return hs_image_state::damaged;
  const std::uint64_t bytecode = load_u32(head, kHsImageBytecodeOffset);
  const std::uint64_t bytecode_length = load_u32(head, kHsImageBytecodeLength);
  if (bytecode_length > size || bytecode > size - bytecode_length) return hs_image_state::damaged;
  return crc32c_raw(0, head + bytecode, bytecode_length) == load_u32(head, kHsImageChecksum) ? hs_image_state::sound
                                                                                          : hs_image_state::damaged;
}

}  // namespace vrex
