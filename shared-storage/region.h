// Region allocator internals: the header and block-head layout and the successor rule shared by the
// allocator and the inspection walks. The exported brp_ functions are declared in <vrex/vrex.h>.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vrex/vrex.h>

namespace vrex {

// Region header (56 bytes).
inline constexpr std::size_t kRegionAllocAlg = BRP_OFF_ALLOC_ALG;
inline constexpr std::size_t kRegionMagic = BRP_OFF_MAGIC;
inline constexpr std::size_t kRegionSize = BRP_OFF_REGION_SIZE;
inline constexpr std::size_t kRegionNextElem = BRP_OFF_NEXT_ELEM;
inline constexpr std::size_t kRegionPointersTable = BRP_OFF_POINTERS_TABLE;
inline constexpr std::size_t kRegionRequestedTotal = BRP_OFF_REQUESTED_TOTAL;
inline constexpr std::size_t kRegionRequestCount = BRP_OFF_REQUEST_COUNT;
inline constexpr std::size_t kRegionPointersCount = BRP_OFF_POINTERS_COUNT;
inline constexpr std::size_t kRegionHeaderSize = BRP_REGION_HEADER_SIZE;
inline constexpr std::uint32_t kRegionMagicValue = BRP_REGION_MAGIC;

// Block head (11 bytes, packed): "BR", 8-byte data size, status byte; the data follows.
inline constexpr std::size_t kHeadTag = 0;
inline constexpr std::size_t kHeadSize = 2;
inline constexpr std::size_t kHeadStatus = 10;
inline constexpr std::size_t kBlockHeadSize = BRP_BLOCK_HEAD_SIZE;
inline constexpr unsigned char kStatusUsed = 'U';
inline constexpr unsigned char kStatusFree = 'F';

// The first head sits right behind the header; its data at offset 67.
inline unsigned char *region_first_head(const void *region) {
  return const_cast<unsigned char *>(static_cast<const unsigned char *>(region)) + kRegionHeaderSize;
}

// A valid head is one that begins with "BR"; nothing else is verified.
bool region_head_valid(const void *head);

// The head after `head` by the successor rule (N = head + 11 + size must lie in the region with at
// least 12 bytes left and begin with "BR"), or nullptr when `head` is the last block.
unsigned char *region_successor(const void *region, const void *head);

// Next-fit allocation with lazy forward merging; counts the request before anything can fail.
void *brp_malloc_internal(void *region, std::uint64_t length);

}  // namespace vrex
