// Rules whitelist files: per script, the rule identifiers that must not fire, plus one nameless
// (global) entry for every script. The file is read whole into one buffer and used in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vrex/vrex.h>

namespace vrex {

// The file's first u32 is its format version: 3 or 4 (any other loads nothing).
inline constexpr std::uint32_t kWlVersion3 = 3;
inline constexpr std::uint32_t kWlVersion4 = 4;
inline constexpr std::size_t kWlHeaderSize = 4;  // the version; entries follow
// Version 3: records of 4228 bytes: reserved (4), name (4096, NUL-padded), 32 u32 identifiers.
inline constexpr std::size_t kWlV3RecordSize = 4228;
inline constexpr std::size_t kWlV3Name = 4;
inline constexpr std::size_t kWlV3NameCap = 4096;
inline constexpr std::size_t kWlV3Ids = 4100;
inline constexpr std::size_t kWlV3IdCount = 32;
// Version 4 entries: name_length L (u16), name (L bytes), id_count C (u8), C u32 identifiers.
// A v3 entry reference is the address of its identifiers; a v4 one the address of its id_count.

inline constexpr std::uint32_t kWlBuiltinCapacity = 100000;

// The global (nameless) entry in force, or NULL.
const void *global_whitelist();

// Version of the last whitelist file read successfully (3 at process start).
std::uint32_t whitelist_version();

// The read buffer: the built-in one or a heap buffer for a larger file.
const unsigned char *whitelist_buffer();
std::uint32_t whitelist_buffer_capacity();
bool whitelist_buffer_is_builtin();

// Descending unsigned order of two stored u32 values: 1 when *a < *b, -1 when larger, 0 equal.
int vrex_wl_item_comp(const void *a, const void *b);

// vrex_read_whitelist_from_file2 over a file already open on fd (read from its start); the
// descriptor is closed. Returns why the file was refused (whole, or from a cut entry on), or NULL.
const char *read_whitelist_fd(rules_whitelist *wl, int fd, int dump_fd);
// The same over path; NULL also when path cannot be opened (the caller tells absence apart).
const char *read_whitelist_path(rules_whitelist *wl, const char *path, int dump_fd);

}  // namespace vrex
