// Reverse-ordered set: sorted reversed texts in a fixed-capacity array on the heap or in a region.
#include "shared-storage/rev_set.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/bytes.h"

static_assert(sizeof(rev_set) == 24, "rev_set is a 24-byte stored record");
static_assert(offsetof(rev_set, items) == vrex::kRevSetOffItems);
static_assert(offsetof(rev_set, item_count) == vrex::kRevSetOffItemCount);
static_assert(offsetof(rev_set, capacity) == vrex::kRevSetOffCapacity);
static_assert(offsetof(rev_set, owner_region) == vrex::kRevSetOffOwnerRegion);

namespace vrex {
namespace {

void *items_of(const rev_set *s) { return load_ptr(s, kRevSetOffItems); }
std::uint32_t count_of(const rev_set *s) { return load_u32(s, kRevSetOffItemCount); }
std::uint32_t capacity_of(const rev_set *s) { return load_u32(s, kRevSetOffCapacity); }
void *region_of(const rev_set *s) { return load_ptr(s, kRevSetOffOwnerRegion); }
void set_count(rev_set *s, std::uint32_t n) { store<std::uint32_t>(s, kRevSetOffItemCount, n); }

// Item slots: 8-byte pointers, unaligned inside a region.
const char *item_at(const void *items, std::uint32_t i) { return load_ptr<const char>(items, std::size_t{i} * 8); }

void *allocate(void *region, std::uint64_t n) { return region != nullptr ? brp_malloc(region, n) : std::malloc(n); }
// Heap arrays come from calloc so that a large capacity costs no page until it is used.
void *allocate_zeroed(void *region, std::uint64_t n) {
  if (region == nullptr) return std::calloc(1, n);
  void *p = brp_malloc(region, n);
  if (p != nullptr) std::memset(p, 0, n);
  return p;
}
void release(void *region, void *p) {
  if (region != nullptr) {
    brp_free(region, p);
  } else {
    std::free(p);
  }
}

int sbyte(char c) { return static_cast<signed char>(c); }

// Binary search over items 0..item_count-1.  Returns the index found, or kRevSetNone with *insert_at
// (when given) set to the position at which the text would be inserted.
template <RevOrder (*Compare)(const char *, const char *, std::uint32_t)>
std::uint32_t search(const rev_set *s, const char *text, std::uint32_t length, std::uint32_t *insert_at) {
  const void *items = items_of(s);
  std::uint32_t lo = 0;
  std::uint32_t hi = count_of(s);
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;  // (lo + hi) / 2 without 32-bit overflow
    switch (Compare(item_at(items, mid), text, length)) {
      case RevOrder::item_before: lo = mid + 1; break;
      case RevOrder::text_before: hi = mid; break;
      case RevOrder::found: return mid;
    }
  }
  if (insert_at != nullptr) *insert_at = lo;
  return kRevSetNone;
}

}  // namespace

RevOrder rev_compare_exact(const char *item, const char *text, std::uint32_t length) {
  if (item[0] == '\0') return length == 0 ? RevOrder::found : RevOrder::item_before;
  if (length == 0) return RevOrder::text_before;
  for (std::uint32_t k = 0;; ++k) {
    // Texts hold no NUL, so the ends are settled before any byte comparison.
    if (k == length) return item[k] == '\0' ? RevOrder::found : RevOrder::text_before;
    if (item[k] == '\0') return RevOrder::item_before;
    const int a = sbyte(item[k]);
    const int b = sbyte(text[length - 1 - k]);
    if (a != b) return a < b ? RevOrder::item_before : RevOrder::text_before;
  }
}

RevOrder rev_compare_partial(const char *item, const char *text, std::uint32_t length) {
  if (item[0] == '\0') return RevOrder::found;
  if (length == 0) return RevOrder::text_before;
  for (std::uint32_t k = 0;; ++k) {
    if (item[k] == '\0') return RevOrder::found;
    if (k == length) return RevOrder::text_before;
    const int a = sbyte(item[k]);
    const int b = sbyte(text[length - 1 - k]);
    if (a != b) return a < b ? RevOrder::item_before : RevOrder::text_before;
  }
}

}  // namespace vrex

using namespace vrex;

extern "C" {

VREX_API void vrex_initialize_rev_ordered_set(rev_set *set, uint32_t capacity, void *region) {
  // The array size is computed in 64 bits: capacity * 8 does not wrap to a small block.
  const std::uint64_t bytes = std::uint64_t{capacity} * 8;
  void *items = allocate_zeroed(region, bytes);
  if (items == nullptr) capacity = 0;  // an empty set that refuses every insertion
  store_ptr(set, kRevSetOffItems, items);
  store<std::uint32_t>(set, kRevSetOffCapacity, capacity);
  store_ptr(set, kRevSetOffOwnerRegion, region);
  set_count(set, 0);
}

VREX_API uint32_t vrex_rev_ordered_set_insert(rev_set *set, const char *text, uint32_t length) {
  std::uint32_t at = 0;
  const std::uint32_t found = search<rev_compare_exact>(set, text, length, &at);
  if (found != kRevSetNone) return found;
  const std::uint32_t count = count_of(set);
  if (count >= capacity_of(set)) return kRevSetNone;
  // The item first: when it cannot be allocated, nothing has moved yet.
  auto *item = static_cast<char *>(allocate(region_of(set), std::uint64_t{length} + 1));
  if (item == nullptr) return kRevSetNone;
  for (std::uint32_t k = 0; k < length; ++k) item[k] = text[length - 1 - k];
  item[length] = '\0';
  auto *items = static_cast<unsigned char *>(items_of(set));
  std::memmove(items + (std::size_t{at} + 1) * 8, items + std::size_t{at} * 8, std::size_t{count - at} * 8);
  store_ptr(items, std::size_t{at} * 8, item);
  set_count(set, count + 1);
  return at;
}

VREX_API uint32_t vrex_rev_ordered_find(const rev_set *set, const char *text, uint32_t length) {
  return search<rev_compare_exact>(set, text, length, nullptr);
}

VREX_API uint32_t vrex_rev_ordered_find_partial(const rev_set *set, const char *text, uint32_t length) {
  return search<rev_compare_partial>(set, text, length, nullptr);
}

VREX_API void vrex_deallocated_rev_ordered_set(rev_set *set) {
  void *region = region_of(set);
  void *items = items_of(set);
  if (items != nullptr) {
    for (std::uint32_t n = count_of(set); n > 0; --n) {
      release(region, load_ptr(items, std::size_t{n - 1} * 8));
      set_count(set, n - 1);
    }
  }
  set_count(set, 0);
  release(region, items);
}

}  // extern "C"
