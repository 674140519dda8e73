// Restore of a mapped dump (".rulesdump" form) from arbitrary bytes: header checks, a recorded
// address that may be taken or absurd, data sizes past the end of the file. A restored region is
// the whole data area at the recorded address plus 32, and its release unmaps it.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <vrex/vrex.h>

#include "fuzz/fuzz_common.h"
#include "shared-storage/dumper.h"
#include "util/bytes.h"

namespace vrex::fuzz {

inline int fuzz_mmap_dump_restore(const std::uint8_t *data, std::size_t size) {
  InputFile in("dump.rulesdump", data, size);
  if (!in.ok()) return 0;
  brp_region_release_fn release = nullptr;
  auto *region = static_cast<volatile unsigned char *>(brp_restore_mmap_dump(in.path(), &release));
  if (region == nullptr) return 0;
  const std::uint64_t want = load_u64(data, 8);
  const std::uint64_t data_size = load_u64(data, 24);
  if (release == nullptr || reinterpret_cast<std::uintptr_t>(region) != want + kMappedDumpHeaderSize) __builtin_trap();
  // The data area is mapped whole, and writes to it stay private.
  unsigned char sum = 0;
  for (std::uint64_t i = 0; i < data_size; ++i) sum = static_cast<unsigned char>(sum + region[i]);
  if (data_size > 0) region[0] = static_cast<unsigned char>(sum + 1);
  release(const_cast<unsigned char *>(region));
  if (data_size > 0) {
    std::FILE *f = std::fopen(in.path(), "rb");
    if (f != nullptr) {
      const bool moved = std::fseek(f, static_cast<long>(kMappedDumpHeaderSize), SEEK_SET) == 0 &&
                         std::fgetc(f) != data[kMappedDumpHeaderSize];
      std::fclose(f);
      if (moved) __builtin_trap();
    }
  }
  return 0;
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_mmap_dump_restore(data, size);
}
#endif
