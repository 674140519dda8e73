#include "shared-storage/dumper.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vrex/vrex.h>

#include "util/bytes.h"

namespace vrex {

namespace {

// Table of the MSB-first CRC with polynomial 0x04C11DB7 (T[1] is the polynomial itself).
struct CrcTable {
  std::uint32_t v[256];
};

constexpr CrcTable make_crc_table() {
  CrcTable t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    t.v[i] = c;
  }
  return t;
}

constexpr CrcTable kCrcTable = make_crc_table();

// Checked fields of a dump file header; the stream is left at the first relocation record.
struct DumpHeader {
  std::uint64_t region_size;
  std::uint32_t checksum;
  std::uint64_t reloc_count;
};

// Reads the header and skips the relocation records (leaving the stream at the image). The records
// must lie inside the file: a count that cannot is corrupt (it would otherwise wrap the seek).
bool read_dump_header(std::FILE *f, DumpHeader *h) {
  unsigned char raw[kDumpHeaderSize];
  if (std::fread(raw, 1, sizeof raw, f) != sizeof raw) return false;
  if (load_u8(raw, 0) != kDumpMagic) return false;
  h->region_size = load_u64(raw, 1);
  h->checksum = load_u32(raw, 9);
  h->reloc_count = load_u64(raw, 13);
  if (h->region_size == 0 || h->region_size > kDumpMaxRegionSize || h->checksum == 0) return false;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size < static_cast<off_t>(kDumpHeaderSize)) return false;
  const std::uint64_t room = static_cast<std::uint64_t>(st.st_size) - kDumpHeaderSize;
  if (h->reloc_count > room / kDumpRelocSize) return false;
  const off_t image_at = static_cast<off_t>(kDumpHeaderSize + h->reloc_count * kDumpRelocSize);
  return fseeko(f, image_at, SEEK_SET) == 0;
}

// Reads the image into buf (region_size zero-filled bytes; a short read leaves the rest zero),
// goes back to the records, unscrambles and checks the checksum.
// A short read leaves a zero tail, which unscrambles to the key byte from two bytes past the end
// of what was read: its checksum is extended arithmetically and the tail is filled only when the
// checksum holds, so a small file that claims a huge region costs no pass over that region.
bool load_image(std::FILE *f, const DumpHeader &h, unsigned char *buf, int key) {
  const std::size_t got = std::fread(buf, 1, h.region_size, f);
  if (got == 0) return false;
  if (fseeko(f, static_cast<off_t>(kDumpHeaderSize), SEEK_SET) != 0) return false;
  const std::uint64_t head = got + 2 < h.region_size ? got + 2 : h.region_size;
  dump_unscramble(buf, head, key);
  const auto fill = static_cast<unsigned char>(key);
  const std::uint32_t crc = dump_checksum_extend(dump_checksum(buf, head), fill, h.region_size - head);
  if (crc != h.checksum) return false;
  if (h.region_size > head) std::memset(buf + head, fill, h.region_size - head);
  return true;
}

// Applies the relocation records in file order: field := base + target. The records lie outside the
// checksum, so each is checked against the checksummed image: a field holds the writer's address of
// its target, and the writer's region started at one address, so field value - target is the same
// for every record. A record that disagrees, or whose 8-byte field or target is not wholly inside
// the image, rejects the file (as does a field written twice or overlapping another).
bool apply_relocations(std::FILE *f, const DumpHeader &h, unsigned char *buf, std::uint64_t base) {
  std::uint64_t writer_base = 0;
  for (std::uint64_t i = 0; i < h.reloc_count; ++i) {
    unsigned char rec[kDumpRelocSize];
    if (std::fread(rec, 1, sizeof rec, f) != sizeof rec) return false;
    const std::uint64_t field = load_u64(rec, 0);
    const std::uint64_t target = load_u64(rec, 8);
    if (h.region_size < 8 || field > h.region_size - 8 || target >= h.region_size) return false;
    const std::uint64_t stated = load_u64(buf, field) - target;
    if (i == 0) writer_base = stated;
    if (stated != writer_base) return false;
    store<std::uint64_t>(buf, field, base + target);
  }
  return true;
}

// Walks the region against its twin and finds every pointer field (see brp_dump_area). Counts the
// fields, and writes their records to out when out is not NULL (a failed write sets *write_failed).
std::uint64_t scan_relocations(const unsigned char *r, const unsigned char *t, std::uint64_t size,
                               std::FILE *out, bool *write_failed) {
  const std::uint64_t base = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(r));
  std::uint64_t count = 0;
  std::uint64_t pos = 0;
  while (pos < size) {
    if (r[pos] == t[pos]) {
      ++pos;
      continue;
    }
    bool found = false;
    for (std::uint64_t e = 0; e <= 6 && e <= pos; ++e) {
      const std::uint64_t f = pos - e;
      if (f + 8 >= size) continue;
      const std::uint64_t v = load_u64(r, f);
      if (v < base || v - base >= size) continue;
      if (out != nullptr) {
        unsigned char rec[kDumpRelocSize];
        store<std::uint64_t>(rec, 0, f);
        store<std::uint64_t>(rec, 8, v - base);
        if (std::fwrite(rec, 1, sizeof rec, out) != sizeof rec) *write_failed = true;
      }
      ++count;
      pos = f + 8;
      found = true;
      break;
    }
    if (!found) ++pos;
  }
  return count;
}

}  // namespace

std::uint32_t dump_checksum(const void *data, std::uint64_t len) {
  const auto *p = static_cast<const unsigned char *>(data);
  std::uint32_t crc = 0;
  for (std::uint64_t i = 0; i < len; ++i) crc = (crc << 8) ^ kCrcTable.v[(crc >> 24) ^ p[i]];
  return crc;
}

namespace {

// One checksum step over a fixed byte is affine over GF(2)^32: crc -> M crc ^ c. A map is kept as
// the images of the 32 basis vectors plus its constant, so that count steps compose by squaring.
struct CrcStep {
  std::uint32_t col[32];
  std::uint32_t add;
};

std::uint32_t crc_apply(const CrcStep &m, std::uint32_t x) {
  std::uint32_t r = m.add;
  for (int i = 0; x != 0; ++i, x >>= 1)
    if (x & 1u) r ^= m.col[i];
  return r;
}

// second after first.
CrcStep crc_then(const CrcStep &first, const CrcStep &second) {
  CrcStep r;
  for (int i = 0; i < 32; ++i) r.col[i] = crc_apply(second, first.col[i]) ^ second.add;
  r.add = crc_apply(second, first.add);
  return r;
}

}  // namespace

std::uint32_t dump_checksum_extend(std::uint32_t crc, unsigned char byte, std::uint64_t count) {
  CrcStep step;
  for (int i = 0; i < 32; ++i) {
    const std::uint32_t v = 1u << i;
    step.col[i] = (v << 8) ^ kCrcTable.v[v >> 24];
  }
  step.add = kCrcTable.v[byte];
  for (; count != 0; count >>= 1) {
    if (count & 1u) crc = crc_apply(step, crc);
    step = crc_then(step, step);
  }
  return crc;
}

void dump_scramble(unsigned char *buf, std::uint64_t len, int key) {
  const auto k = static_cast<unsigned char>(key);
  for (std::uint64_t i = 0; i < len; ++i)
    buf[i] = static_cast<unsigned char>(i < 2 ? buf[i] ^ k : buf[i] ^ buf[i - 1] ^ buf[i - 2] ^ k);
}

void dump_unscramble(unsigned char *buf, std::uint64_t len, int key) {
  const auto k = static_cast<unsigned char>(key);
  for (std::uint64_t i = len; i-- > 0;)
    buf[i] = static_cast<unsigned char>(i < 2 ? buf[i] ^ k : buf[i] ^ buf[i - 1] ^ buf[i - 2] ^ k);
}

}  // namespace vrex

using namespace vrex;

extern "C" VREX_API int brp_dump_area(const void *region, const void *twin, const char *path, int key) {
  if (region == nullptr) return 0;
  const std::uint64_t size = brp_get_region_size(region);
  if (size == 0) return 0;
  if (twin == nullptr || path == nullptr || size > kDumpMaxRegionSize) return -1;
  const auto *r = static_cast<const unsigned char *>(region);
  const auto *t = static_cast<const unsigned char *>(twin);

  std::FILE *out = std::fopen(path, "wb");
  if (out == nullptr) return -1;
  unsigned char head[kDumpHeaderSize];
  bool failed = false;
  store<std::uint8_t>(head, 0, kDumpMagic);
  store<std::uint64_t>(head, 1, size);
  store<std::uint32_t>(head, 9, dump_checksum(r, size));
  store<std::uint64_t>(head, 13, scan_relocations(r, t, size, nullptr, &failed));
  if (std::fwrite(head, 1, sizeof head, out) != sizeof head) failed = true;
  scan_relocations(r, t, size, out, &failed);

  // Scrambled byte by byte from the two previous stored bytes; the region is only read.
  const auto k = static_cast<unsigned char>(key);
  unsigned char s1 = 0, s2 = 0;  // stored bytes i-1 and i-2
  for (std::uint64_t i = 0; i < size; ++i) {
    const auto s = static_cast<unsigned char>(i < 2 ? r[i] ^ k : r[i] ^ s1 ^ s2 ^ k);
    if (std::fputc(s, out) == EOF) {
      failed = true;
      break;
    }
    s2 = s1;
    s1 = s;
  }
  // A write, flush or close that fails (a full disk, a size limit) leaves a file that is not the
  // dump: -1, with errno telling why.
  int saved = failed ? errno : 0;
  if (std::fflush(out) != 0 && saved == 0) saved = errno;
  if (std::fclose(out) != 0 && saved == 0) saved = errno;
  if (failed || saved != 0) {
    errno = saved != 0 ? saved : EIO;
    return -1;
  }
  return 0;
}

extern "C" VREX_API void *brp_restore_dump(const char *path, int key) {
  std::size_t bytes = 0;
  return restore_dump_sized(path, key, &bytes);
}

void *vrex::restore_dump_sized(const char *path, int key, std::size_t *bytes) {
  *bytes = 0;
  if (path == nullptr) return nullptr;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  return fd < 0 ? nullptr : restore_dump_fd(fd, key, bytes);
}

void *vrex::restore_dump_fd(int fd, int key, std::size_t *bytes) {
  *bytes = 0;
  std::FILE *f = fdopen(fd, "rb");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  DumpHeader h;
  if (!read_dump_header(f, &h)) {
    std::fclose(f);
    return nullptr;
  }
  auto *buf = static_cast<unsigned char *>(std::calloc(1, h.region_size));
  if (buf == nullptr) {
    std::fclose(f);
    return nullptr;
  }
  const std::uint64_t base = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buf));
  if (!load_image(f, h, buf, key) || !apply_relocations(f, h, buf, base)) {
    std::free(buf);
    std::fclose(f);
    return nullptr;
  }
  std::fclose(f);
  *bytes = static_cast<std::size_t>(h.region_size);
  return buf;
}

extern "C" VREX_API int brp_create_mmap_dump(const char *source, const char *destination) {
  if (source == nullptr || destination == nullptr) return -1;
  std::FILE *src = std::fopen(source, "rb");
  if (src == nullptr) return -1;
  DumpHeader h;
  if (!read_dump_header(src, &h)) {
    std::fclose(src);
    return -1;
  }
  const int fd = open(destination, O_CREAT | O_RDWR, 0644);
  if (fd < 0) {
    std::perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
    std::fclose(src);
    return -1;
  }
  const std::uint64_t total = kMappedDumpHeaderSize + h.region_size;
  if (ftruncate(fd, static_cast<off_t>(total)) != 0) {
    std::perror("ftruncate()");
    close(fd);
    std::fclose(src);
    return -1;
  }
  void *m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    std::perror("mmap()");
    close(fd);
    std::fclose(src);
    return -1;
  }
  close(fd);

  auto *file = static_cast<unsigned char *>(m);
  unsigned char *data = file + kMappedDumpHeaderSize;
  store<std::int32_t>(file, 0, kMappedDumpMagic);
  store_ptr(file, 8, file);
  store<std::uint64_t>(file, 16, kMappedDumpHeaderSize);
  store<std::uint64_t>(file, 24, h.region_size);
  std::memset(data, 0, h.region_size);

  const std::uint64_t base = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  const bool ok = load_image(src, h, data, kDumpScrambleKey) && apply_relocations(src, h, data, base);
  std::fclose(src);
  if (munmap(m, total) != 0) std::perror("munmap()");
  return ok ? 0 : -1;
}

extern "C" VREX_API void mmapdumpfile_free(void *region) {
  if (region == nullptr) return;
  unsigned char *file = static_cast<unsigned char *>(region) - kMappedDumpHeaderSize;
  const std::uint64_t len = load_u64(file, 16) + load_u64(file, 24);
  if (munmap(file, len) != 0) std::perror("munmap()");
}

extern "C" VREX_API void *brp_restore_mmap_dump(const char *path, brp_region_release_fn *release) {
  if (path == nullptr) return nullptr;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return restore_mmap_dump_fd(fd, release);
}

bool vrex::mapped_dump_layout(const unsigned char *head, std::uint64_t file_size, std::uint64_t *address,
                              std::uint64_t *length) {
  *address = load_u64(head, 8);
  const std::uint64_t header_size = load_u64(head, 16);
  const std::uint64_t data_size = load_u64(head, 24);
  // Only a whole file is mapped: touching a page past the end of the file would raise SIGBUS.
  if (load_i32(head, 0) != kMappedDumpMagic || *address == 0 || header_size != kMappedDumpHeaderSize ||
      file_size < kMappedDumpHeaderSize || data_size > file_size - kMappedDumpHeaderSize)
    return false;
  *length = header_size + data_size;
  return true;
}

void *vrex::restore_mmap_dump_fd(int fd, brp_region_release_fn *release) {
  unsigned char head[kMappedDumpHeaderSize] = {};
  const ssize_t got = read(fd, head, sizeof head);
  struct stat st;
  std::uint64_t want = 0, len = 0;
  if (got != static_cast<ssize_t>(sizeof head) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !mapped_dump_layout(head, static_cast<std::uint64_t>(st.st_size), &want, &len)) {
    close(fd);
    return nullptr;
  }
  void *m = mmap(reinterpret_cast<void *>(static_cast<std::uintptr_t>(want)), len, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE, fd, 0);
  if (m == MAP_FAILED) {
    std::perror("mmap()");
    close(fd);
    return nullptr;
  }
  close(fd);
  if (reinterpret_cast<std::uintptr_t>(m) != want) {
    if (munmap(m, len) != 0) std::perror("munmap()");
    return nullptr;
  }
  if (release != nullptr) *release = mmapdumpfile_free;
  return static_cast<unsigned char *>(m) + kMappedDumpHeaderSize;
}

void *vrex::restore_mmap_dump_mapping(void *mapping, std::size_t size, brp_region_release_fn *release) {
  std::uint64_t want = 0, len = 0;
  if (mapping == nullptr || size < kMappedDumpHeaderSize ||
      !mapped_dump_layout(static_cast<const unsigned char *>(mapping), size, &want, &len) || len != size ||
      reinterpret_cast<std::uintptr_t>(mapping) != want)
    return nullptr;
  if (release != nullptr) *release = mmapdumpfile_free;
  return static_cast<unsigned char *>(mapping) + kMappedDumpHeaderSize;
}
