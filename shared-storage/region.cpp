// Region allocator: next fit with a roving start (next_elem), lazy forward merging of free blocks,
// and a pointer table, all kept inside the caller's area so that the region can be dumped as is.
#include "shared-storage/region.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/bytes.h"

namespace vrex {

namespace {

using u8 = unsigned char;

inline std::uintptr_t addr(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }
inline u8 *at(std::uintptr_t a) { return reinterpret_cast<u8 *>(a); }

inline std::uint64_t head_size(const void *h) { return load_u64(h, kHeadSize); }
inline u8 head_status(const void *h) { return load_u8(h, kHeadStatus); }

inline void write_head(void *h, std::uint64_t size, u8 status) {
  store<u8>(h, kHeadTag, 'B');
  store<u8>(h, kHeadTag + 1, 'R');
  store<std::uint64_t>(h, kHeadSize, size);
  store<u8>(h, kHeadStatus, status);
}

inline u8 *next_elem(const void *region) { return load_ptr<u8>(region, kRegionNextElem); }
inline void set_next_elem(void *region, const void *h) { store_ptr(region, kRegionNextElem, h); }

// Whether the region is initialised for the block allocator; prints `message` when it is not.
bool usable(const void *region, const char *message) {
  if (brp_get_alloc_alg(region) == 0) return true;
  std::fputs(message, stderr);
  return false;
}

// The rover after handing out x: its successor, or the first head when x is the last block.
void advance_rover(void *region, u8 *x) {
  u8 *n = region_successor(region, x);
  set_next_elem(region, n != nullptr ? n : region_first_head(region));
}

// Hands out the free block x for a request of a <= x.size bytes, splitting off the rest when at
// least 12 bytes (a head and one data byte) remain.
void *fit(void *region, u8 *x, std::uint64_t a) {
  const std::uint64_t size = head_size(x);
  if (a < size && size - a > kBlockHeadSize) {
    write_head(x + kBlockHeadSize + a, size - a - kBlockHeadSize, kStatusFree);
    store<std::uint64_t>(x, kHeadSize, a);
  }
  store<u8>(x, kHeadStatus, kStatusUsed);
  advance_rover(region, x);
  return x + kBlockHeadSize;
}

// Findings about a data address handed back by a caller.
enum class Check { ok, garbage, freed };

// The checks of release: a head below the first one is only reported; a missing "BR" or a block
// already free stops the caller. With `fatal`, every finding aborts after its message.
Check check_block(const void *region, const void *p, bool fatal) {
  const std::uintptr_t h = addr(p) - kBlockHeadSize;
  if (addr(p) < kBlockHeadSize || h < addr(region_first_head(region))) {
    std::fprintf(stderr, "%p corrupted, out of storage\n", p);
    if (fatal) std::abort();
  }
  if (!region_head_valid(at(h))) {
    std::fprintf(stderr, "%p is garbage\n", p);
    if (fatal) std::abort();
    return Check::garbage;
  }
  if (head_status(at(h)) == kStatusFree) {
    std::fprintf(stderr, "%p is freed earlier\n", p);
    if (fatal) std::abort();
    return Check::freed;
  }
  return Check::ok;
}

// The signed 32-bit length that the zeroing functions allocate: the low 32 bits widened with their
// sign, so a length of 2^31 or more becomes a request no region can satisfy.
inline std::uint64_t as_count32(std::uint64_t n) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(n))));
}

// The request made by a byte count computed in 32 bits (`low` holds its low 32 bits; `exact` says
// whether the true product is that count). A negative count goes to the allocator widened with its
// sign: it fails there and is counted in the statistics. A product that wrapped into a count of 0
// or more is refused before the allocator, since its block would be smaller than what the caller
// writes.
inline bool count32_request(std::uint64_t low, bool exact, std::uint64_t *length) {
  *length = as_count32(low);
  return static_cast<std::int64_t>(*length) < 0 || exact;
}

// Copies go through brp_calloc with a 32-bit count: a length beyond it fails instead of wrapping.
inline bool fits_count32(std::uint64_t n) { return n <= static_cast<std::uint64_t>(INT32_MAX); }

}  // namespace

bool region_head_valid(const void *head) {
  return load_u8(head, kHeadTag) == 'B' && load_u8(head, kHeadTag + 1) == 'R';
}

unsigned char *region_successor(const void *region, const void *head) {
  const std::uintptr_t r = addr(region);
  const std::uintptr_t e = r + load_u64(region, kRegionSize);
  const std::uintptr_t h = addr(head);
  if (h >= e) return nullptr;
  // N = h + 11 + size must leave more than 11 bytes before e; computed without wrapping.
  const std::uint64_t room = e - h;
  const std::uint64_t size = head_size(head);
  if (room < 2 * kBlockHeadSize + 1 || size > room - (2 * kBlockHeadSize + 1)) return nullptr;
  const std::uintptr_t n = h + kBlockHeadSize + size;
  if (n < r) return nullptr;
  return region_head_valid(at(n)) ? at(n) : nullptr;
}

void *brp_malloc_internal(void *region, std::uint64_t a) {
  u8 *const base = static_cast<u8 *>(region);
  store<std::uint64_t>(base, kRegionRequestedTotal, load_u64(base, kRegionRequestedTotal) + a);
  store<std::uint64_t>(base, kRegionRequestCount, load_u64(base, kRegionRequestCount) + 1);

  u8 *const first = region_first_head(region);
  if (next_elem(base) == nullptr) {
    const std::uint64_t region_size = load_u64(base, kRegionSize);
    if (region_size < BRP_MIN_REGION_SIZE) return nullptr;
    const std::uint64_t f = region_size - kRegionHeaderSize - kBlockHeadSize;
    if (a > f) return nullptr;
    write_head(first, a, kStatusUsed);
    const std::uint64_t left = f - a;
    if (left > kBlockHeadSize) {
      u8 *free_head = first + kBlockHeadSize + a;
      write_head(free_head, left - kBlockHeadSize, kStatusFree);
      set_next_elem(base, free_head);
    } else {
      set_next_elem(base, first);  // up to 11 bytes of slack stay outside any block
    }
    return first + kBlockHeadSize;
  }

  u8 *s = next_elem(base);
  if (!region_head_valid(s)) {
    if (!region_head_valid(first)) return nullptr;
    s = first;
  }
  u8 *x = s;
  for (;;) {
    if (head_status(x) == kStatusFree) {
      if (a <= head_size(x)) return fit(base, x, a);
      // Too small: absorb the free blocks that follow it.
      bool merged = false;
      for (u8 *y = region_successor(base, x); y != nullptr && head_status(y) == kStatusFree;
           y = region_successor(base, x)) {
        store<std::uint64_t>(x, kHeadSize, head_size(x) + head_size(y) + kBlockHeadSize);
        // The rover must stay on the chain: a head swallowed by x is no longer a block.
        if (y == next_elem(base)) set_next_elem(base, x);
        merged = true;
      }
      if (merged) s = x;
      if (a <= head_size(x)) return fit(base, x, a);
    }
    u8 *n = region_successor(base, x);
    x = n != nullptr ? n : first;
    if (x == s) return nullptr;
  }
}

}  // namespace vrex

using namespace vrex;

extern "C" {

// ----- Initialisation -----

VREX_API int brp_malloc_init_1(void *area, uint64_t size, int32_t algorithm) {
  if (size < BRP_MIN_REGION_SIZE) return -1;
  if (load_u32(area, kRegionMagic) == kRegionMagicValue) return 0;
  std::memset(area, 0, size);
  store<std::int32_t>(area, kRegionAllocAlg, algorithm);
  store<std::uint32_t>(area, kRegionMagic, kRegionMagicValue);
  store<std::uint64_t>(area, kRegionSize, size);
  return 0;
}

VREX_API int brp_malloc_init2(void *area, uint64_t size) { return brp_malloc_init_1(area, size, 0); }
VREX_API int brp_malloc_init3(void *area, uint64_t size) { return brp_malloc_init_1(area, size, 0); }

VREX_API int brp_get_alloc_alg(const void *region) {
  if (load_u32(region, kRegionMagic) != kRegionMagicValue) return -1;
  return load_i32(region, kRegionAllocAlg);
}

// ----- Back-ends -----

VREX_API void *brp_malloc_1(void *region, uint64_t length) { return brp_malloc_internal(region, length); }

VREX_API void *brp_calloc_1(void *region, int32_t count, int32_t size) {
  const std::int64_t product = static_cast<std::int64_t>(count) * size;
  std::uint64_t length = 0;
  if (!count32_request(static_cast<std::uint64_t>(product), product >= 0 && product <= INT32_MAX, &length))
    return nullptr;
  void *p = brp_malloc_internal(region, length);
  if (p != nullptr) std::memset(p, 0, static_cast<std::size_t>(length));
  return p;
}

VREX_API void brp_free_1(void *region, void *p) {
  if (p == nullptr) return;
  if (check_block(region, p, false) != Check::ok) return;
  store<unsigned char>(static_cast<unsigned char *>(p) - kBlockHeadSize, kHeadStatus, kStatusFree);
}

VREX_API void brp_free_null_1(void *region, void *p) {
  if (p == nullptr) return;
  check_block(region, p, true);
  unsigned char *h = static_cast<unsigned char *>(p) - kBlockHeadSize;
  std::memset(p, 0, static_cast<std::size_t>(head_size(h)));
  store<unsigned char>(h, kHeadStatus, kStatusFree);
}

VREX_API void *brp_realloc_1(void *region, void *p, uint64_t length) {
  if (p == nullptr) return brp_malloc_internal(region, length);
  if (check_block(region, p, false) != Check::ok) return nullptr;
  void *q = brp_malloc_internal(region, length);
  if (q == nullptr) return nullptr;
  const std::uint64_t old = head_size(static_cast<unsigned char *>(p) - kBlockHeadSize);
  std::memcpy(q, p, static_cast<std::size_t>(length < old ? length : old));
  brp_free_1(region, p);
  return q;
}

VREX_API void *brp_realloc_null_1(void *region, void *p, uint64_t length) {
  const std::uint64_t count = as_count32(length);
  if (p != nullptr && check_block(region, p, false) != Check::ok) return nullptr;
  void *q = brp_malloc_internal(region, count);
  if (q == nullptr) return nullptr;
  std::memset(q, 0, static_cast<std::size_t>(count));
  if (p == nullptr) return q;
  // Only what the new block holds is copied, even when length exceeds its 32-bit count.
  const std::uint64_t old = head_size(static_cast<unsigned char *>(p) - kBlockHeadSize);
  std::memcpy(q, p, static_cast<std::size_t>(count < old ? count : old));
  brp_free_null_1(region, p);
  return q;
}

VREX_API int brp_make_pointers_table_1(void *region, uint64_t slots) {
  if (load_u64(region, kRegionPointersTable) != 0) return 0;
  std::uint64_t bytes = 0;
  if (!count32_request(slots * 8, slots <= static_cast<std::uint64_t>(INT32_MAX) / 8, &bytes)) return 1;
  void *table = brp_malloc_internal(region, bytes);
  if (table == nullptr) {
    store<std::uint64_t>(region, kRegionPointersTable, 0);
    return 1;
  }
  std::memset(table, 0, static_cast<std::size_t>(bytes));
  store_ptr(region, kRegionPointersTable, table);
  store<std::uint64_t>(region, kRegionPointersCount, slots);
  return 0;
}

VREX_API void *brp_get_pointer_with_number_1(const void *region, uint64_t slot) {
  const unsigned char *table = load_ptr<const unsigned char>(region, kRegionPointersTable);
  if (table == nullptr || slot >= load_u64(region, kRegionPointersCount)) return nullptr;
  return load_ptr<void>(table, slot * 8);
}

VREX_API void brp_set_pointer_to_number_1(void *region, uint64_t slot, const void *pointer) {
  unsigned char *table = load_ptr<unsigned char>(region, kRegionPointersTable);
  if (table == nullptr || slot >= load_u64(region, kRegionPointersCount)) return;
  store_ptr(table, slot * 8, pointer);
}

VREX_API uint64_t brp_get_region_size_1(const void *region) {
  if (load_u32(region, kRegionMagic) != kRegionMagicValue) return 0;
  return load_u64(region, kRegionSize);
}

// ----- Public functions: the algorithm check, then the back-end -----

VREX_API void *brp_malloc(void *region, uint64_t length) {
  if (!usable(region, "malloc was used without init of array\n")) return nullptr;
  return brp_malloc_1(region, length);
}

VREX_API void *brp_calloc(void *region, int32_t count, int32_t size) {
  if (!usable(region, "calloc was used without init of array\n")) return nullptr;
  return brp_calloc_1(region, count, size);
}

VREX_API void *brp_realloc(void *region, void *p, uint64_t length) {
  if (!usable(region, "realloc was used without init of array\n")) return nullptr;
  return brp_realloc_1(region, p, length);
}

VREX_API void *brp_realloc_null(void *region, void *p, uint64_t length) {
  if (!usable(region, "realloc_null was used without init of array\n")) return nullptr;
  return brp_realloc_null_1(region, p, length);
}

VREX_API void brp_free(void *region, void *p) {
  if (!usable(region, "free was used without init of array\n")) return;
  brp_free_1(region, p);
}

VREX_API void brp_free_null(void *region, void *p) {
  if (!usable(region, "free_null was used without init of array\n")) return;
  brp_free_null_1(region, p);
}

VREX_API int brp_make_pointers_table(void *region, uint64_t slots) {
  if (!usable(region, "brp_make_pointers_table was used without init of array\n")) return 1;
  return brp_make_pointers_table_1(region, slots);
}

VREX_API void *brp_get_pointer_with_number(const void *region, uint64_t slot) {
  if (!usable(region, "brp_get_pointer_with_number was used without init of array\n")) return nullptr;
  return brp_get_pointer_with_number_1(region, slot);
}

VREX_API void brp_set_pointer_to_number(void *region, uint64_t slot, const void *pointer) {
  if (!usable(region, "brp_set_pointer_to_number was used without init of array\n")) return;
  brp_set_pointer_to_number_1(region, slot, pointer);
}

VREX_API uint64_t brp_get_region_size(const void *region) {
  if (!usable(region, "brp_get_region_size was used without init of array\n")) return 0;
  return brp_get_region_size_1(region);
}

// ----- Copies (through the public brp_calloc, so they report an unusable region) -----

VREX_API char *brp_strdup(void *region, const char *s) {
  const std::size_t length = std::strlen(s) + 1;
  if (!fits_count32(length)) return nullptr;
  char *copy = static_cast<char *>(brp_calloc(region, static_cast<std::int32_t>(length), 1));
  if (copy != nullptr) std::memcpy(copy, s, length);
  return copy;
}

VREX_API char *brp_strndup(void *region, const char *s, uint64_t n) {
  const std::size_t m = strnlen(s, static_cast<std::size_t>(n));
  if (!fits_count32(static_cast<std::uint64_t>(m) + 1)) return nullptr;
  char *copy = static_cast<char *>(brp_calloc(region, static_cast<std::int32_t>(m + 1), 1));
  if (copy != nullptr) std::memcpy(copy, s, m);
  return copy;
}

VREX_API void *brp_dup(void *region, const void *src, uint64_t length) {
  if (!fits_count32(length)) return nullptr;
  void *copy = brp_calloc(region, static_cast<std::int32_t>(length), 1);
  if (copy != nullptr && length != 0) std::memcpy(copy, src, static_cast<std::size_t>(length));
  return copy;
}

}  // extern "C"
