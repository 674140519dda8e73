// String-keyed hash map: node layout and the typed helpers every caller uses.
//
// map_node (one heap or region allocation of 24 + K + V bytes, K = key length + 1 rounded up to 8):
//   0 u32 hash | 4 reserved | 8 ptr value (-> offset 24 + K) | 16 ptr next | 24 key bytes and NUL
// The record and its nodes may be unaligned (maps embedded in a restored region): every field goes
// through util/bytes.h.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>
#include <cstdint>

#include "util/bytes.h"

namespace vrex {

inline constexpr std::size_t kMapOffBuckets = 0;
inline constexpr std::size_t kMapOffBucketCount = 8;
inline constexpr std::size_t kMapOffNodeCount = 12;
inline constexpr std::size_t kMapOffLastLookup = 16;
inline constexpr std::size_t kMapOffStagingValue = 24;

inline constexpr std::size_t kMapNodeOffHash = 0;
inline constexpr std::size_t kMapNodeOffValue = 8;
inline constexpr std::size_t kMapNodeOffNext = 16;
inline constexpr std::size_t kMapNodeOffKey = 24;

// Hash of a key: h = h * 33 ^ c from 5381 over at most the first 16 bytes, each byte taken as a
// signed char (bytes >= 0x80 XOR as 0xFFFFFF80..0xFFFFFFFF), as the rules compiler hashes.
std::uint32_t map_hash(const char *key);

// Makes a heap node holding key and size bytes of value; NULL when the allocation fails.
void *map_newnode(const char *key, const void *value, std::int32_t size);

// Rehashes the heap map into n buckets (keeping each chain's relative order); -1 when the
// reallocation failed (the old array and count stay and the map still works), else 0.
int map_resize(map *m, std::uint32_t n);

// Typed lookup of a map the process owns (heap maps, the whitelist it fills): map_get_ and
// remember the result in the record's last_lookup.  Maps stored in a restored region are looked up
// with map_get_ alone: a store there would make the page holding the record a private copy in every
// process that maps the database.  m may be unaligned.
inline void *map_lookup(map *m, const char *key) {
  void *v = map_get_(m, key);
  store_ptr(m, kMapOffLastLookup, v);
  return v;
}

// Typed setting of an 8-byte value: copied into staging_value, then map_set_ with size 8.
inline int map_set_u64(map *m, const char *key, std::uint64_t v) {
  store<std::uint64_t>(m, kMapOffStagingValue, v);
  return map_set_(m, key, reinterpret_cast<unsigned char *>(m) + kMapOffStagingValue, 8);
}
inline int map_set_ptr(map *m, const char *key, const void *p) {
  return map_set_u64(m, key, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)));
}

// The 8-byte value at a value address returned by map_get_ / map_value_ (may be unaligned).
inline std::uint64_t map_value_u64(const void *value) { return load_u64(value, 0); }
template <typename T = void>
inline T *map_value_ptr(const void *value) { return load_ptr<T>(value, 0); }

}  // namespace vrex
