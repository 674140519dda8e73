// Bundles: one file holding a whole signed install, for copying to other machines. The format
// (text head lines, each followed by raw bytes):
//
//   vrex-bundle 1\n
//   manifest SIZE\n            SIZE bytes: the install's ".vrex-manifest"
//   signature SIZE\n           SIZE bytes: its ".vrex-manifest.sig" (0 for none)
//   file SIZE PATH\n           SIZE bytes: one file of the install, once each (written in manifest order)
//   ...
//   end N\n                    N: the number of file sections; nothing follows
//
// A bundle is untrusted input: read_bundle() bounds every size by what is left of the file, takes
// only paths relative to the install without "." or ".." parts below the names an install holds
// at its top (".rules", ".rulesdump", ".rulesindex", ".rules.v2", "rules_whitelist", "pd-combined-compiled",
// "scriptward.compiled.rules", "sigs"), and each file must be the one its manifest line lists
// (size and SHA-256); a bundle holds no links or folders, only files.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "compiler/install_set.h"

namespace vrex::compiler {

// Writes the install in the folder install (ending with "/" or not: an install folder holding a
// manifest) as the bundle file path (written beside it, then renamed over it). "" or the failure.
std::string write_bundle(const std::string &install, const std::string &path);

struct BundleContents {
  std::string manifest;
  std::string signature;           // "" when unsigned
  std::vector<InstallFile> files;  // pointing into the bundle's bytes, in manifest order
};

// Parses and checks the bundle bytes: "" and *out filled, or what is wrong with it.
std::string read_bundle(const unsigned char *data, std::size_t size, BundleContents *out);

}  // namespace vrex::compiler
