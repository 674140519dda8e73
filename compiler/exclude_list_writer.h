// Writer of exclude-list files: one PCRE pattern compiled here and saved as the bytes of its
// compiled form (host byte order), as the engine reads "pd-combined-compiled".
#pragma once

#include <string>

namespace vrex::exclude_list {

// The compiled form of regex (pcre_compile with options); throws std::invalid_argument when it
// does not compile.
std::string compile(const std::string &regex, int options = 0);

// Writes bytes to path (replacing it); throws std::runtime_error on a file error.
void write_file(const std::string &path, const std::string &bytes);

// Compiles regex and writes it as data_dir + "pd-combined-compiled"; returns that path.
std::string install(const std::string &data_dir, const std::string &regex, int options = 0);

// Path of the list file in data_dir (which ends with "/").
std::string list_path(const std::string &data_dir);

}  // namespace vrex::exclude_list
