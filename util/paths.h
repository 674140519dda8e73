// The one place where the fixed paths of the installed data are derived from the data directory
// (the build setting VREX_DATA_DIR, with its trailing "/").
#pragma once

#include <cstddef>

namespace vrex {

// The data directory in force, with its trailing "/".
const char *data_dir();

// Writes data_dir() followed by rel into out (cut at cap - 1 bytes); returns out.
char *data_path(char *out, std::size_t cap, const char *rel);

// Names inside the data directory of an install written by the rules compiler: the link naming the
// current install folder, the link to the one before it, the prefixes of install and staging
// folders, the prefix an old install is renamed to while it is removed, the manifest inside an
// install and its list of fast digests, and the lock a writer holds for a whole install.
inline constexpr const char *kInstallLink = ".vrex-current";
inline constexpr const char *kPreviousInstallLink = ".vrex-previous";
inline constexpr const char *kInstallFolderPrefix = ".vrex-install-";
inline constexpr const char *kStagingFolderPrefix = ".vrex-staging-";
inline constexpr const char *kRemovingFolderPrefix = ".vrex-removing-";
inline constexpr const char *kManifestName = ".vrex-manifest";
inline constexpr const char *kFastDigestsName = ".vrex-manifest.xxh";
inline constexpr const char *kWriterLockName = ".vrex-install-lock";
inline constexpr const char *kLockFileName = ".vrex-lock";

// Tests, and the rules tools that load an install from a directory the user names, point the
// fixed-path logic at that directory (NULL restores the build setting). Not exported from the library.
void set_data_dir_for_tests(const char *dir);

}  // namespace vrex
