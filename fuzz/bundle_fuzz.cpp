// The bundle reader over arbitrary bytes, with its promises checked on every bundle it accepts:
// each file lies inside the input, has a safe relative path, is listed once in the manifest with
// its size and SHA-256, and the manifest lists nothing the bundle does not hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "compiler/bundle.h"
#include "db/install.h"

namespace vrex::fuzz {

inline int fuzz_bundle(const std::uint8_t *data, std::size_t size) {
  compiler::BundleContents got;
  if (!compiler::read_bundle(data, size, &got).empty()) return 0;
  std::string text = got.manifest;
  std::vector<ManifestEntry> entries(text.size() / 2 + 2);
  std::size_t count = 0;
  std::int32_t signature = 0;
  if (!parse_manifest(text.data(), text.size(), entries.data(), entries.size(), &count, &signature)) std::abort();
  if (count != got.files.size()) std::abort();
  std::set<std::string> paths;
  for (const compiler::InstallFile &f : got.files) {
    if (f.data < data || f.size > size || f.data + f.size > data + size) std::abort();
    if (f.path.empty() || f.path[0] == '/' || f.path.find("..") != std::string::npos ||
        f.path.find("//") != std::string::npos || !paths.insert(f.path).second)
      std::abort();
    bool listed = false;
    unsigned char digest[32];
    sha256_bytes(f.data, f.size, digest);
    for (std::size_t i = 0; i < count && !listed; ++i)
      listed =
          f.path == entries[i].path && f.size == entries[i].size && std::memcmp(digest, entries[i].digest, 32) == 0;
    if (!listed) std::abort();
  }
  return 0;
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_bundle(data, size);
}
#endif
