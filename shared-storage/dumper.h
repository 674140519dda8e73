// Region dump files: the scrambled, checksummed dump file (".rules" form) with its relocation
// records, and the mapped dump (".rulesdump" form) relocated for one fixed address.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vrex/vrex.h>

namespace vrex {

// The one dump scramble key shared by the writer of dumps and every reader (low byte used).
inline constexpr int kDumpScrambleKey = 0xA7;

// Dump file header: magic (1), region_size (8), checksum (4), reloc_count (8); records follow.
inline constexpr std::uint8_t kDumpMagic = 28;
inline constexpr std::size_t kDumpHeaderSize = 21;
inline constexpr std::size_t kDumpRelocSize = 16;

// Mapped dump header: magic (i32), reserved (4), mmap_ptr (8), header_size (8), data_size (8).
inline constexpr std::int32_t kMappedDumpMagic = 28;
inline constexpr std::size_t kMappedDumpHeaderSize = 32;

// Regions of 2^31 bytes or more are neither written nor read: the format's producers count
// image bytes in 31 bits, and a larger claim in a file is taken as corruption.
inline constexpr std::uint64_t kDumpMaxRegionSize = (std::uint64_t{1} << 31) - 1;

// CRC-32 over data: polynomial 0x04C11DB7, most significant bit first, initial value 0, no final
// XOR ("abc" gives 0x2C17398C).
std::uint32_t dump_checksum(const void *data, std::uint64_t len);
// The checksum of data followed by count copies of byte, given crc, the checksum of data; in
// O(log count) steps.
std::uint32_t dump_checksum_extend(std::uint32_t crc, unsigned char byte, std::uint64_t count);

// In place: s[i] = p[i] ^ K for i < 2, p[i] ^ s[i-1] ^ s[i-2] ^ K after that (K = low byte of key).
void dump_scramble(unsigned char *buf, std::uint64_t len, int key);

// In place, the inverse of dump_scramble (runs from the last byte to the first).
void dump_unscramble(unsigned char *buf, std::uint64_t len, int key);

// brp_restore_dump that also stores the restored region's size (the bytes allocated for it, as the
// file's header states) in *bytes; 0 there when nothing is restored.
void *restore_dump_sized(const char *path, int key, std::size_t *bytes);
// The same from a file already open on fd (read from its start); the descriptor is closed.
void *restore_dump_fd(int fd, int key, std::size_t *bytes);
// brp_restore_mmap_dump from a file already open on fd; the descriptor is closed.
void *restore_mmap_dump_fd(int fd, brp_region_release_fn *release);
// The address a mapped dump of file_size bytes whose header is head (kMappedDumpHeaderSize bytes)
// must be mapped at, and the length mapped (header and data); false when the header is not one.
bool mapped_dump_layout(const unsigned char *head, std::uint64_t file_size, std::uint64_t *address,
                        std::uint64_t *length);
// The region of a mapped dump that the caller mapped whole (size bytes, private, readable and
// writable) from its file: nullptr, the mapping left to the caller, unless its header is one, it
// lies at the header's address and its length is what the header states. Released as
// brp_restore_mmap_dump's region.
void *restore_mmap_dump_mapping(void *mapping, std::size_t size, brp_region_release_fn *release);

}  // namespace vrex
