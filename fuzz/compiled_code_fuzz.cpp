// Readers fed damaged compiled code where no digest covers it, without the shield: the exclude
// list, the second-generation confirmation patterns and Hyperscan images, and the patterns of a
// mapped first-generation dump (the only first-generation form without a checksum). The input's
// edits (fuzz/install_fuzz.h) go to those files alone, under no manifest or one over the edited
// contents, so that only the readers' own checks stand between the damage and PCRE or Hyperscan.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/install_fuzz.h"

namespace vrex::fuzz {

inline int fuzz_compiled_code(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char *>(data), size);
  input[0] = static_cast<char>((input[0] & 1) | ((input[0] & 2) != 0 ? 6 : 0));  // no genuine-only manifest
  return fuzz_install_edits(reinterpret_cast<const std::uint8_t *>(input.data()), input.size(), [](const std::string &rel) {
    return rel == kExcludeListFile || rel == ".rules.v2" || rel == ".rulesdump";
  });
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_compiled_code(data, size);
}
#endif
