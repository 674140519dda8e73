// Restore of a region dump file (".rules" form) from arbitrary bytes: header checks, relocation
// records, short images and the checksum. A restored region must be a buffer of the size the
// header claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <vrex/vrex.h>

#include "fuzz/fuzz_common.h"
#include "shared-storage/dumper.h"
#include "util/bytes.h"

namespace vrex::fuzz {

// Larger claimed regions only make the zero-filled buffer larger; they take no other path.
inline constexpr std::uint64_t kDumpFuzzMaxRegion = std::uint64_t{1} << 24;

inline int fuzz_dump_restore(const std::uint8_t *data, std::size_t size) {
  std::uint64_t claimed = 0;
  if (size >= 9) {
    claimed = load_u64(data, 1);
    if (claimed > kDumpFuzzMaxRegion) return 0;
  }
  InputFile in("dump.rules", data, size);
  if (!in.ok()) return 0;
  auto *region = static_cast<volatile unsigned char *>(brp_restore_dump(in.path(), kDumpScrambleKey));
  if (region == nullptr) return 0;
  // Every byte of the claimed region belongs to the buffer.
  unsigned char sum = 0;
  for (std::uint64_t i = 0; i < claimed; ++i) sum = static_cast<unsigned char>(sum + region[i]);
  (void)sum;
  std::free(const_cast<unsigned char *>(region));
  return 0;
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_dump_restore(data, size);
}
#endif
