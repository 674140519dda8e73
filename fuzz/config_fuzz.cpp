// The configuration file reader over arbitrary text: long lines read in pieces, lines without
// "=", white space around keys and values, repeated keys, NUL bytes inside lines. Afterwards every
// key that a line of the input could name is looked up, and the configuration is released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vrex/vrex.h>

#include "fuzz/fuzz_common.h"

namespace vrex::fuzz {

inline int fuzz_config(const std::uint8_t *data, std::size_t size) {
  InputFile in("config", data, size);
  if (!in.ok()) return 0;
  if (vrex_read_internal_config(in.path()) != 0) __builtin_trap();
  for (const std::string &line : split_fields(data, size, 64)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    char *key = vrex_my_strtrim(line.substr(0, eq).c_str());
    if (key == nullptr) continue;
    const char *value = vrex_get_config_key(key);
    if (value != nullptr && std::strlen(value) > size) __builtin_trap();
    std::free(key);
  }
  vrex_get_config_key("");
  vrex_free_internal_config();
  return 0;
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_config(data, size);
}
#endif
