// The rules whitelist reader over arbitrary bytes (versions 3 and 4, and any other version word),
// with its listing written to a descriptor, then lookups for every script the file names and for
// scripts it does not, and the release of the map and of the read buffer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "fuzz/fuzz_common.h"
#include "util/bytes.h"

namespace vrex::fuzz {

// Rule identifiers worth asking for: the edges and some of the input's own words.
inline std::vector<std::uint32_t> whitelist_probe_ids(const std::uint8_t *data, std::size_t size) {
  std::vector<std::uint32_t> ids = {0, 1, 5, 90, 0x7FFFFFFF, 0xFFFFFFFF};
  for (std::size_t off = 4; off + 4 <= size && ids.size() < 24; off += 4 + size / 16) ids.push_back(load_u32(data, off));
  return ids;
}

inline int fuzz_whitelist(const std::uint8_t *data, std::size_t size) {
  static const int listing = memfd_create("vrex-whitelist-listing", 0);
  if (listing < 0) return 0;
  if (ftruncate(listing, 0) != 0 || lseek(listing, 0, SEEK_SET) != 0) return 0;

  // The version of the last file read stays in force when a file cannot be read: a version-3 file
  // with no record puts it back to what it is at process start, so each input starts alike.
  static const std::string reset = [] {
    const std::string path = work_path("whitelist-v3-empty");
    const unsigned char v3[4] = {3, 0, 0, 0};
    write_file(path, v3, sizeof v3);
    return path;
  }();
  rules_whitelist wl{};
  vrex_read_whitelist_from_file2(&wl, reset.c_str(), -1);
  vrex_free_rules_whitelist(&wl);

  InputFile in("rules_whitelist", data, size);
  if (!in.ok()) return 0;
  vrex_read_whitelist_from_file2(&wl, in.path(), listing);

  // The listing is one YAML document: it starts with "---" and ends with "...".
  const off_t length = lseek(listing, 0, SEEK_END);
  std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (pread(listing, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) __builtin_trap();
  if (text.rfind("---\n", 0) != 0 || text.size() < 8 || text.compare(text.size() - 4, 4, "...\n") != 0)
    __builtin_trap();

  std::vector<std::string> names = {"", "/var/www/a.php", "/var/www/none.php"};
  map_iter it = map_iter_();
  for (const char *key = map_next_(&wl, &it); key != nullptr && names.size() < 64; key = map_next_(&wl, &it))
    names.emplace_back(key);
  const std::vector<std::uint32_t> ids = whitelist_probe_ids(data, size);
  for (const std::string &name : names) {
    vrex_set_cur_php_fname(name.c_str(), &wl, 1);
    for (std::uint32_t id : ids) {
      const int r = vrex_is_file_white_listed(id);
      if (r != 0 && r != 1) __builtin_trap();
    }
  }

  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  vrex_free_rules_whitelist(&wl);
  vrex_free_wl_buffer();
  return 0;
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_whitelist(data, size);
}
#endif
