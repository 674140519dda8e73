// String-keyed hash map over heap nodes, also searched in place when stored in a region.
#include "shared-storage/map.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/bytes.h"

static_assert(sizeof(map) == 32, "map is a 32-byte stored record");
static_assert(offsetof(map, buckets) == vrex::kMapOffBuckets);
static_assert(offsetof(map, bucket_count) == vrex::kMapOffBucketCount);
static_assert(offsetof(map, node_count) == vrex::kMapOffNodeCount);
static_assert(offsetof(map, last_lookup) == vrex::kMapOffLastLookup);
static_assert(offsetof(map, staging_value) == vrex::kMapOffStagingValue);

namespace vrex {
namespace {

// Record fields.
void *buckets_of(const map *m) { return load_ptr(m, kMapOffBuckets); }
std::uint32_t bucket_count_of(const map *m) { return load_u32(m, kMapOffBucketCount); }
std::uint32_t node_count_of(const map *m) { return load_u32(m, kMapOffNodeCount); }
void set_buckets(map *m, void *b) { store_ptr(m, kMapOffBuckets, b); }
void set_bucket_count(map *m, std::uint32_t n) { store<std::uint32_t>(m, kMapOffBucketCount, n); }
void set_node_count(map *m, std::uint32_t n) { store<std::uint32_t>(m, kMapOffNodeCount, n); }

// Bucket array slots (8-byte pointers, unaligned inside a region).
void *bucket_at(const void *buckets, std::uint32_t i) { return load_ptr(buckets, std::size_t{i} * 8); }
void set_bucket_at(void *buckets, std::uint32_t i, const void *node) {
  store_ptr(buckets, std::size_t{i} * 8, node);
}

// Node fields.
std::uint32_t node_hash(const void *n) { return load_u32(n, kMapNodeOffHash); }
void *node_value(const void *n) { return load_ptr(n, kMapNodeOffValue); }
void *node_next(const void *n) { return load_ptr(n, kMapNodeOffNext); }
void set_node_next(void *n, const void *next) { store_ptr(n, kMapNodeOffNext, next); }
const char *node_key(const void *n) { return static_cast<const char *>(n) + kMapNodeOffKey; }

// Address of the link (a bucket slot or a node's next field) that holds the key's node, or NULL
// when the key is absent.  Links may be unaligned, so they are handed around as byte addresses.
unsigned char *find_link(const map *m, const char *key) {
  const std::uint32_t count = bucket_count_of(m);
  if (count == 0) return nullptr;
  const std::uint32_t h = map_hash(key);
  unsigned char *link = static_cast<unsigned char *>(buckets_of(m)) + std::size_t{h & (count - 1)} * 8;
  for (void *n = load_ptr(link); n != nullptr; n = load_ptr(link)) {
    if (node_hash(n) == h && std::strcmp(node_key(n), key) == 0) return link;
    link = static_cast<unsigned char *>(n) + kMapNodeOffNext;
  }
  return nullptr;
}

void *find_node(const map *m, const char *key) {
  const unsigned char *link = find_link(m, key);
  return link == nullptr ? nullptr : load_ptr(link);
}

void link_node(map *m, void *n) {
  void *buckets = buckets_of(m);
  const std::uint32_t b = node_hash(n) & (bucket_count_of(m) - 1);
  set_node_next(n, bucket_at(buckets, b));
  set_bucket_at(buckets, b, n);
}

// Links a made node, growing first when the map holds as many nodes as buckets.  On failure the
// node is released and the map stays as it was.
int add_node(map *m, void *n) {
  const std::uint32_t count = bucket_count_of(m);
  if (node_count_of(m) >= count) {
    // A doubling past 2^31 buckets would wrap the 32-bit count: count it as a failed growth.
    if (count >= 0x80000000u || map_resize(m, count == 0 ? 1 : count * 2) != 0) {
      std::free(n);
      return -1;
    }
  }
  link_node(m, n);
  set_node_count(m, node_count_of(m) + 1);
  return 0;
}

}  // namespace

std::uint32_t map_hash(const char *key) {
  std::uint32_t h = 5381;
  for (int i = 0; i < 16 && key[i] != '\0'; ++i) {
    const auto c = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(key[i])));
    h = (h * 33u) ^ c;
  }
  return h;
}

void *map_newnode(const char *key, const void *value, std::int32_t size) {
  if (size < 0) return nullptr;
  const std::size_t key_size = std::strlen(key) + 1;
  const std::size_t k = (key_size + 7) & ~std::size_t{7};
  // An increment reads a whole int from the value: give small values room for one (heap nodes
  // only; the padding is zero and lies past every stored offset).
  const std::size_t room = size < 4 ? 4 : static_cast<std::size_t>(size);
  auto *n = static_cast<unsigned char *>(std::malloc(kMapNodeOffKey + k + room));
  if (n == nullptr) return nullptr;
  unsigned char *v = n + kMapNodeOffKey + k;
  store<std::uint32_t>(n, kMapNodeOffHash, map_hash(key));
  store<std::uint32_t>(n, 4, 0);
  store_ptr(n, kMapNodeOffValue, v);
  store_ptr(n, kMapNodeOffNext, nullptr);
  std::memcpy(n + kMapNodeOffKey, key, key_size);
  std::memset(n + kMapNodeOffKey + key_size, 0, k - key_size);
  std::memset(v, 0, room);
  if (value != nullptr && size > 0) std::memcpy(v, value, static_cast<std::size_t>(size));
  return n;
}

int map_resize(map *m, std::uint32_t n) {
  // Gather every node into one list, buckets from the highest down, each at the list's front.
  void *list = nullptr;
  void *buckets = buckets_of(m);
  for (std::uint32_t i = bucket_count_of(m); i-- > 0;) {
    void *node = bucket_at(buckets, i);
    while (node != nullptr) {
      void *next = node_next(node);
      set_node_next(node, list);
      list = node;
      node = next;
    }
  }
  void *grown = std::realloc(buckets, std::size_t{n} * sizeof(void *));
  if (grown != nullptr) {
    set_buckets(m, grown);
    set_bucket_count(m, n);
  }
  buckets = buckets_of(m);
  if (buckets != nullptr) {
    const std::uint32_t count = bucket_count_of(m);
    std::memset(buckets, 0, std::size_t{count} * 8);
    while (list != nullptr) {
      void *next = node_next(list);
      link_node(m, list);
      list = next;
    }
  }
  return grown == nullptr ? -1 : 0;
}

}  // namespace vrex

using namespace vrex;

extern "C" {

VREX_API void *map_get_(const map *m, const char *key) {
  const void *n = find_node(m, key);
  return n == nullptr ? nullptr : node_value(n);
}

VREX_API int map_set_(map *m, const char *key, const void *value, int32_t size) {
  if (size < 0) return -1;
  if (void *n = find_node(m, key); n != nullptr) {
    if (size > 0) std::memcpy(node_value(n), value, static_cast<std::size_t>(size));
    return 0;
  }
  void *n = map_newnode(key, value, size);
  if (n == nullptr) return -1;
  return add_node(m, n);
}

VREX_API int map_increment_int_(map *m, const char *key, int32_t size) {
  if (size < 0) return -1;
  if (void *n = find_node(m, key); n != nullptr) {
    void *v = node_value(n);
    // Wrapping add: an int at its maximum goes to its minimum rather than overflowing.
    store<std::uint32_t>(v, 0, load_u32(v, 0) + 1u);
    return 0;
  }
  // The int 1 with the given size: its low bytes, the rest zero.
  void *n = map_newnode(key, nullptr, size);
  if (n == nullptr) return -1;
  unsigned char one[4] = {1, 0, 0, 0};
  std::memcpy(node_value(n), one, size < 4 ? static_cast<std::size_t>(size) : 4);
  return add_node(m, n);
}

VREX_API void map_remove_(map *m, const char *key) {
  unsigned char *link = find_link(m, key);
  if (link == nullptr) return;
  void *n = load_ptr(link);
  store_ptr(link, 0, node_next(n));
  std::free(n);
  set_node_count(m, node_count_of(m) - 1);
}

VREX_API void map_deinit_(map *m) {
  void *buckets = buckets_of(m);
  for (std::uint32_t i = bucket_count_of(m); i-- > 0;) {
    void *n = bucket_at(buckets, i);
    while (n != nullptr) {
      void *next = node_next(n);
      std::free(n);
      n = next;
    }
  }
  std::free(buckets);
  set_buckets(m, nullptr);
  set_bucket_count(m, 0);
  set_node_count(m, 0);
}

VREX_API map_iter map_iter_(void) {
  map_iter it;
  it.bucket_index = 0xFFFFFFFFu;
  it.node = nullptr;
  return it;
}

VREX_API const char *map_next_(const map *m, map_iter *iter) {
  if (iter->node != nullptr) {
    if (void *next = node_next(iter->node); next != nullptr) {
      iter->node = next;
      return node_key(next);
    }
  }
  iter->node = nullptr;
  const std::uint32_t count = bucket_count_of(m);
  const void *buckets = buckets_of(m);
  for (std::uint32_t i = iter->bucket_index + 1; i < count; ++i) {
    if (void *n = bucket_at(buckets, i); n != nullptr) {
      iter->bucket_index = i;
      iter->node = n;
      return node_key(n);
    }
  }
  iter->bucket_index = count;
  return nullptr;
}

VREX_API void *map_value_(map_iter *iter) {
  return iter->node == nullptr ? nullptr : node_value(iter->node);
}

}  // extern "C"
