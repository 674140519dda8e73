// What the install's index files share: an image of sections, each {u64 offset, u64 count} in a
// table of the image's head and 8-aligned, behind a 96-byte header: 16 bytes magic, u32 version,
// u32 offset of the image (96), u64 image size, then what binds the file to the database indexed:
// 32 bytes SHA-256 of it (as the install's manifest lists it), u64 its size, 16 bytes XXH3-128 of
// it (canonical bytes), 8 bytes zero. A load with a manifest compares the manifest's SHA-256; one
// without hashes the database with XXH3 (fast, and no library state to set up in each worker).
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>


#include "db/install.h"
#include "util/bytes.h"

namespace vrex {

// The header of an index file; a multiple of 64, so that the in-place scan databases an image holds
// at 64-aligned offsets lie 64-aligned in a mapping of the file.
inline constexpr std::size_t kIndexFileHead = 128;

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

// The file of an image indexing the database of size bytes at database.
inline std::string index_file(const char (&magic)[16], std::uint32_t version, const std::string &image,
                              const void *database, std::size_t size) {
  std::string file(kIndexFileHead, '\0');
  std::memcpy(file.data(), magic, sizeof magic);
  store<std::uint32_t>(file.data(), 16, version);
  store<std::uint32_t>(file.data(), 20, kIndexFileHead);
  store<std::uint64_t>(file.data(), 24, image.size());
  sha256_bytes(database, size, reinterpret_cast<unsigned char *>(file.data()) + 32);
  store<std::uint64_t>(file.data(), 64, size);
  fast_digest_bytes(database, size, reinterpret_cast<unsigned char *>(file.data()) + 72);
  return file + image;
}

// What a load knows of the database an index file must name: the SHA-256 the install's manifest
// lists for it (sha256 set), else the database's own bytes.
struct indexed_database {
  const unsigned char *sha256 = nullptr;
  const void *bytes = nullptr;
  std::size_t size = 0;
};

// Why the size bytes of a file are not an index of this kind and version for database, or nullptr.
inline const char *index_file_problem(const unsigned char *bytes, std::size_t size, const char (&magic)[16],
                                      std::uint32_t version, const indexed_database &database) {
  if (size < kIndexFileHead || std::memcmp(bytes, magic, sizeof magic) != 0 || load<std::uint32_t>(bytes, 16) != version ||
      load<std::uint32_t>(bytes, 20) != kIndexFileHead || load<std::uint64_t>(bytes, 24) != size - kIndexFileHead)
    return "not an index file of this version";
  if (database.sha256 != nullptr) {
    if (std::memcmp(bytes + 32, database.sha256, 32) != 0) return "index of another database";
    return nullptr;
  }
  if (database.bytes == nullptr || load<std::uint64_t>(bytes, 64) != database.size) return "index of another database";
  unsigned char fast[16];
  fast_digest_bytes(database.bytes, database.size, fast);
  if (std::memcmp(bytes + 72, fast, 16) != 0) return "index of another database";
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
