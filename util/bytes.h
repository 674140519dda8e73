// Typed access to stored records: every stored field is read and written through memcpy at its
// byte offset, so records may sit at any alignment inside a region or a mapped file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vrex {

template <typename T>
inline T load(const void *base, std::size_t offset = 0) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, static_cast<const unsigned char *>(base) + offset, sizeof v);
  return v;
}

template <typename T>
inline void store(void *base, std::size_t offset, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(static_cast<unsigned char *>(base) + offset, &v, sizeof v);
}

inline std::uint8_t load_u8(const void *b, std::size_t o = 0) { return load<std::uint8_t>(b, o); }
inline std::uint16_t load_u16(const void *b, std::size_t o = 0) { return load<std::uint16_t>(b, o); }
inline std::uint32_t load_u32(const void *b, std::size_t o = 0) { return load<std::uint32_t>(b, o); }
inline std::int32_t load_i32(const void *b, std::size_t o = 0) { return load<std::int32_t>(b, o); }
inline std::uint64_t load_u64(const void *b, std::size_t o = 0) { return load<std::uint64_t>(b, o); }
inline std::int64_t load_i64(const void *b, std::size_t o = 0) { return load<std::int64_t>(b, o); }

// A stored pointer field (8 bytes, native address once the region is relocated).
template <typename T = void>
inline T *load_ptr(const void *b, std::size_t o = 0) {
  return reinterpret_cast<T *>(static_cast<std::uintptr_t>(load_u64(b, o)));
}
inline void store_ptr(void *b, std::size_t o, const void *p) {
  store<std::uint64_t>(b, o, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)));
}

// A read-only array of fixed-layout records, read through memcpy: it lies in an index's own heap
// image (built at load) or in a mapped index file of the install, at any alignment.
template <typename T>
class stored_array {
 public:
  stored_array() = default;
  stored_array(const unsigned char *bytes, std::size_t count) : bytes_(bytes), count_(count) {}
  T operator[](std::size_t i) const { return load<T>(bytes_, i * sizeof(T)); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The bytes of item i onwards, for readers that take their own fields through load().
  const unsigned char *bytes_at(std::size_t i) const { return bytes_ + i * sizeof(T); }

 private:
  const unsigned char *bytes_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace vrex
