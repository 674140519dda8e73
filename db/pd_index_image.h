// The second-generation index as an image: what db/pd_index.cpp builds and db/pd_index_file.cpp
// packs, checks and views. Not for the checks themselves (they read pd_index).
//
// Image: u32 section count (5), u32 bitset words W, u64 reserved 0, then per section u64 offset
// (from the image's start, a multiple of 8) and u64 item count: functions (pd_stored_function,
// 32 bytes), positions (u32), narrow positions (u16), keyed (u32), needed (u64); the sections
// follow, each 8-aligned. All little-endian, as the database itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/pd_index.h"

namespace vrex {

// What the builder lays out, before it is packed.
struct pd_index_parts {
  std::vector<pd_function_index> functions;  // ordered by record address
  std::vector<std::uint32_t> positions;
  std::vector<std::uint16_t> narrow_positions;
  std::vector<std::uint32_t> keyed;
  std::vector<std::uint64_t> needed;
};

// Lays the index of the database at base out; false when memory runs out.
bool build_pd_index_parts(pd_index_parts *parts, const unsigned char *base, int words);

std::string pack_pd_index(const pd_index_parts &parts, const unsigned char *base, int words);

// Points ix's arrays into image (size bytes). With check, also that every count, offset and
// position fits the database at base (length bytes, sound): the functions are exactly the
// database's, their rule lists and slots are theirs, the positions of each list are each of its
// rules once, ascending per key, every keyed rule requires its key bit, and the needed bits cover
// every bit its rules and suppressions test. *reason names the first failure.
bool view_pd_index(pd_index *ix, const unsigned char *image, std::size_t size, const unsigned char *base,
                   std::uint64_t length, bool check, const char **reason);

// Prepares the confirmations of the mapped database for ix and makes ix (owned from now on) the
// current index, replacing any earlier one. vouched: ix comes from an index file that the compiler's
// fast list vouches for with the database, whose confirmation patterns are then not walked; else
// the heap's temporaries of ix's making or check are given back to the system.
void install_pd_index(pd_index *ix, bool vouched);

}  // namespace vrex
