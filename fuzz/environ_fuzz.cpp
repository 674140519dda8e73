// The server environment read from "/proc/self/environ"-style data (NUL-separated entries, the
// last one possibly unterminated) through the same reader the engine uses for that file. Every
// saved entry must be a whole entry of a saved name, cut to 1024 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vrex/vrex.h>

#include "context/script.h"
#include "fuzz/fuzz_common.h"

namespace vrex::fuzz {

inline int fuzz_environ(const std::uint8_t *data, std::size_t size) {
  InputFile in("environ", data, size);
  if (!in.ok()) return 0;
  vrex_init_global_server_no_env();
  if (!add_saved_env_entries_from_file(in.path())) __builtin_trap();
  const value_list *list = vrex_get_global_server();
  std::int32_t seen = 0;
  for (const value_node *n = list->head; n != nullptr; n = n->next) {
    const std::size_t len = std::strlen(n->value);
    if (len > 1024 || n->name != nullptr || vrex_need_save_env_variable(n->value, static_cast<int>(len)) != 1)
      __builtin_trap();
    ++seen;
  }
  if (seen != list->count) __builtin_trap();
  vrex_clean_global_server();
  return 0;
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_environ(data, size);
}
#endif
