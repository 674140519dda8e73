// The one place where the fixed paths of the installed data are derived from the data directory
// (the build setting VREX_DATA_DIR, with its trailing "/").
#pragma once

#include <cstddef>

namespace vrex {

// The data directory in force, with its trailing "/".
const char *data_dir();

// Writes data_dir() followed by rel into out (cut at cap - 1 bytes); returns out.
char *data_path(char *out, std::size_t cap, const char *rel);

// Tests, and the rules tools that load an install from a directory the user names, point the
// fixed-path logic at that directory (NULL restores the build setting). Not exported from the library.
void set_data_dir_for_tests(const char *dir);

}  // namespace vrex
