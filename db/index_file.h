// What the install's index files share: an image of sections, each {u64 offset, u64 count} in a
// table of the image's head and 8-aligned, behind a 64-byte header: 16 bytes magic, u32 version,
// u32 offset of the image (64), u64 image size, 32 bytes SHA-256 of the database indexed.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/bytes.h"

namespace vrex {

inline constexpr std::size_t kIndexFileHead = 64;

inline std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Appends items as section s of the table at byte table of image.
template <typename T>
void put_section(std::string *image, std::size_t table, std::size_t s, const std::vector<T> &items) {
  image->resize(align8(image->size()), '\0');
  store<std::uint64_t>(image->data(), table + 16 * s, image->size());
  store<std::uint64_t>(image->data(), table + 8 + 16 * s, items.size());
  const std::size_t at = image->size();
  image->resize(at + items.size() * sizeof(T));
  if (!items.empty()) std::memcpy(image->data() + at, items.data(), items.size() * sizeof(T));
}

inline std::string index_file(const char (&magic)[16], std::uint32_t version, const std::string &image,
                              const unsigned char digest[32]) {
  std::string file(kIndexFileHead, '\0');
  std::memcpy(file.data(), magic, sizeof magic);
  store<std::uint32_t>(file.data(), 16, version);
  store<std::uint32_t>(file.data(), 20, kIndexFileHead);
  store<std::uint64_t>(file.data(), 24, image.size());
  std::memcpy(file.data() + 32, digest, 32);
  return file + image;
}

// Why the size bytes of a file are not an index of this kind and version for digest, or nullptr.
inline const char *index_file_problem(const unsigned char *bytes, std::size_t size, const char (&magic)[16],
                                      std::uint32_t version, const unsigned char digest[32]) {
  if (size < kIndexFileHead || std::memcmp(bytes, magic, sizeof magic) != 0 || load<std::uint32_t>(bytes, 16) != version ||
      load<std::uint32_t>(bytes, 20) != kIndexFileHead || load<std::uint64_t>(bytes, 24) != size - kIndexFileHead)
    return "not an index file of this version";
  if (std::memcmp(bytes + 32, digest, 32) != 0) return "index of another database";
  return nullptr;
}

// Maps the whole file open on fd read-only and shared (every process that loads the install shares
// its pages) and closes fd; nullptr when it is empty or cannot be mapped.
inline void *map_index_file(int fd, std::size_t *size) {
  struct stat st;
  void *mapping = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size > 0)
    mapping = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  *size = mapping == MAP_FAILED ? 0 : static_cast<std::size_t>(st.st_size);
  return mapping == MAP_FAILED ? nullptr : mapping;
}

}  // namespace vrex
