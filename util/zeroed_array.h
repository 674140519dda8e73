// An array whose bytes start as zero, in an anonymous mapping of its own: the pages a process never
// writes stay unallocated (read as the kernel's zero page), however large the array. For memos that
// checks write in each process, where a zero entry means "nothing recorded".
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <type_traits>

namespace vrex {

template <typename T>
class zeroed_array {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  zeroed_array() = default;
  zeroed_array(const zeroed_array &) = delete;
  zeroed_array &operator=(const zeroed_array &) = delete;
  ~zeroed_array() { release(); }

  // n zero entries in place of what the array held; false (and empty) when they cannot be mapped.
  bool reset(std::size_t n) {
    release();
    if (n == 0) return true;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) return false;
    void *p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<T *>(p);
    size_ = n;
    return true;
  }

  std::size_t size() const { return size_; }
  T &operator[](std::size_t i) const { return data_[i]; }
  T *begin() const { return data_; }
  T *end() const { return data_ + size_; }

 private:
  void release() {
    if (data_ != nullptr) munmap(data_, size_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
  }

  T *data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vrex
