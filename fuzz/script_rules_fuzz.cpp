// The per-script rules: the index ("autorules.slist" and its mapped twin) and the rules files of
// its stems, edited by the input (fuzz/install_fuzz.h) while the rest of the install stays genuine,
// then loaded and looked up by the checks of scripts with and without rules of their own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/install_fuzz.h"

namespace vrex::fuzz {

inline int fuzz_script_rules(const std::uint8_t *data, std::size_t size) {
  return fuzz_install_edits(data, size,
                            [](const std::string &rel) { return rel.rfind("scriptward.compiled.rules/", 0) == 0; });
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_script_rules(data, size);
}
#endif
