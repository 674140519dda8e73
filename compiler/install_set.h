// Installing files that were not compiled here (a bundle's) with the same all-or-nothing switch
// as install_compiled() (compile_rules.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vrex::compiler {

// One file of an install: its path relative to the install folder and its bytes (not owned).
struct InstallFile {
  std::string path;
  const unsigned char *data = nullptr;
  std::size_t size = 0;
};

// Installs exactly files, the manifest bytes and the signature bytes ("" for none) as one new
// install of the data directory dir, switched to as install_compiled() does: nothing is carried
// over and nothing is checked here (the caller has checked the paths and the files against the
// manifest). Returns "" on success, else what failed; on failure the install in force stays.
std::string install_files(const std::string &dir, const std::string &manifest, const std::string &signature,
                          const std::vector<InstallFile> &files);

// A SHA-256 digest in 64 lower-case hexadecimal digits.
std::string hex_digest(const unsigned char digest[32]);

// The identity of the install of the data directory dir (the folder its ".vrex-current" names, or
// dir itself without the link): the SHA-256 of its manifest file in hex, or "" when it has none.
std::string install_digest(const std::string &dir);

}  // namespace vrex::compiler
