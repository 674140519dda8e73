// The whole start-up over a data directory built from the input: every file of the sample install
// may be edited, cut, removed or replaced (fuzz/install_fuzz.h), with or without a manifest, then
// loaded by vrex_make_global_copy and checked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/install_fuzz.h"

namespace vrex::fuzz {

inline int fuzz_startup(const std::uint8_t *data, std::size_t size) {
  return fuzz_install_edits(data, size, [](const std::string &) { return true; });
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_startup(data, size);
}
#endif
