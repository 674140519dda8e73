// Region inspection: walks from the first head along successors; nothing here changes the region.
#include "shared-storage/inspect.h"

#include <cstdint>
#include <cstdio>

#include "shared-storage/region.h"
#include "util/bytes.h"

namespace vrex {
namespace {

inline std::uint64_t head_size(const void *h) { return load_u64(h, kHeadSize); }
inline char head_status(const void *h) { return static_cast<char>(load_u8(h, kHeadStatus)); }

// Passes only for an initialised region whose stored algorithm is 0: brp_get_alloc_alg gives -1
// when the magic is absent, so a region set up for another algorithm is refused as well.
bool usable(const void *region, const char *message) {
  if (brp_get_alloc_alg(region) == 0) return true;
  std::fputs(message, stderr);
  return false;
}

// Sum of the sizes of the blocks whose status is `status`. The first head's status is read without
// looking at its tag: on a region without allocations those bytes are zero and match nothing.
std::uint64_t sum_status(const void *region, char status) {
  std::uint64_t total = 0;
  for (const unsigned char *h = region_first_head(region); h != nullptr; h = region_successor(region, h))
    if (head_status(h) == status) total += head_size(h);
  return total;
}

}  // namespace
}  // namespace vrex

using namespace vrex;

extern "C" {

// Steps by data address: the returned pointer is the p of the next call, and NULL starts at the
// first block. Since the walk wraps, a caller ends a full pass by noticing the first block again;
// with a single block, each step returns that same block.
VREX_API void *brp_get_next_region_info_1(const void *region, const void *p, uint64_t *head) {
  unsigned char *first = region_first_head(region);
  unsigned char *next = nullptr;
  if (p == nullptr) {
    if (region_head_valid(first)) next = first;
  } else {
    const std::uintptr_t h = reinterpret_cast<std::uintptr_t>(p) - kBlockHeadSize;
    // The first test catches a p so small that the subtraction wrapped: p = 5 would give a huge h
    // that passes the comparison with the first head.
    const bool below = reinterpret_cast<std::uintptr_t>(p) < kBlockHeadSize ||
                       h < reinterpret_cast<std::uintptr_t>(first);
    if (!below && region_head_valid(reinterpret_cast<const void *>(h))) {
      next = region_successor(region, reinterpret_cast<const void *>(h));
      if (next == nullptr) next = first;  // after the last block the walk wraps
    }
  }
  if (next == nullptr) {
    *head = kNoRegionInfo;
    return nullptr;
  }
  *head = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(next));
  return next + kBlockHeadSize;
}

// Gives the address of a block head, not of its data; NULL until the first allocation succeeds.
VREX_API void *brp_get_next_elem_1(const void *region) { return load_ptr<void>(region, kRegionNextElem); }

// Counts data bytes without heads. Adjacent free blocks of 100 and 50 give 150; once an allocation
// merges them, the absorbed 11-byte head counts too, giving 161.
VREX_API uint64_t brp_get_free_1(const void *region) { return sum_status(region, kStatusFree); }

// Can exceed the bytes requested: 100 bytes taken from a free block of 108 leave too little to
// split off, so 108 is counted.
VREX_API uint64_t brp_get_inuse_1(const void *region) { return sum_status(region, kStatusUsed); }

// Writes one status letter per block in address order, cut short to fit buf.
VREX_API void brp_return_allocation_picture_1(const void *region, char *buf, uint64_t len) {
  const unsigned char *h = region_first_head(region);
  if (!region_head_valid(h)) {
    std::fputs("Incorrect data\n", stdout);
    return;
  }
  // A buffer of fewer than 2 bytes cannot hold a letter and the NUL: it gets what fits of nothing.
  if (len == 0) return;
  if (len == 1) {
    buf[0] = '\0';
    return;
  }
  std::uint64_t n = 0;
  buf[n++] = head_status(h);
  // len is at least 2 here, so len - 2 cannot wrap. With len 5, at most 3 letters are written and
  // the NUL lands in buf[3].
  for (h = region_successor(region, h); h != nullptr && n < len - 2; h = region_successor(region, h))
    buf[n++] = head_status(h);
  buf[n] = '\0';
}

// Returns what the last printf returned, the length of the totals line, not a block count.
VREX_API int brp_return_allocation_stdout_1(const void *region) {
  const unsigned char *h = region_first_head(region);
  if (!region_head_valid(h)) return std::printf("Incorrect data\n");
  int last = 0;
  int number = 1;
  std::uint64_t size = 0;
  // Starts at the region header and gains a head per block: blocks of 100 and 50 give SIZE 150 and
  // DIRTY header + 172.
  std::uint64_t dirty = kRegionHeaderSize;
  for (; h != nullptr; h = region_successor(region, h), ++number) {
    last = std::printf("%d) STATUS %c SIZE %lu ST %lu DC %lu\n", number, head_status(h),
                       static_cast<unsigned long>(head_size(h)), static_cast<unsigned long>(kRegionHeaderSize),
                       static_cast<unsigned long>(kBlockHeadSize));
    size += head_size(h);
    dirty += head_size(h) + kBlockHeadSize;
  }
  last = std::printf("----> SIZE %lu DIRTY %lu\n", static_cast<unsigned long>(size), static_cast<unsigned long>(dirty));
  return last;
}

// Computed from the request counters, not the chain. The allocator raises them before it searches
// and freeing does not lower them, so failed and freed requests still count. Requests of 100 and
// 50 give the header + 150 + 3 heads.
VREX_API uint64_t brp_summary_allocation_size(const void *region) {
  return kRegionHeaderSize + load_u64(region, kRegionRequestedTotal) +
         kBlockHeadSize * (load_u64(region, kRegionRequestCount) + 1);
}

// On an unusable region *head is left unwritten, unlike the no-block case, which stores
// kNoRegionInfo.
VREX_API void *brp_get_next_region_info(const void *region, const void *p, uint64_t *head) {
  if (!usable(region, "brp_get_next_region_info was used without init of array\n")) return nullptr;
  return brp_get_next_region_info_1(region, p, head);
}

VREX_API void *brp_get_next_elem(const void *region) {
  if (!usable(region, "brp_get_next_elem was used without init of array\n")) return nullptr;
  return brp_get_next_elem_1(region);
}

VREX_API uint64_t brp_get_free(const void *region) {
  if (!usable(region, "brp_get_free was used without init of array\n")) return 0;
  return brp_get_free_1(region);
}

VREX_API uint64_t brp_get_inuse(const void *region) {
  if (!usable(region, "brp_get_inuse was used without init of array\n")) return 0;
  return brp_get_inuse_1(region);
}

// On an unusable region buf is untouched, without even a NUL.
VREX_API void brp_return_allocation_picture(const void *region, char *buf, uint64_t len) {
  if (!usable(region, "brp_return_allocation_picture was used without init of array\n")) return;
  brp_return_allocation_picture_1(region, buf, len);
}

VREX_API int brp_return_allocation_stdout(const void *region) {
  if (!usable(region, "brp_return_allocation_stdout was used without init of array\n")) return -1;
  return brp_return_allocation_stdout_1(region);
}

}  // extern "C"
