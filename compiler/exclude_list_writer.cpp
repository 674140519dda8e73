/*
 * Turns one regular expression into the raw bytes of PCRE's compiled pattern and saves them as a
 * data file. Installing compiles before it opens the output, so a pattern that PCRE rejects leaves
 * an existing list untouched.
 */
#include "compiler/exclude_list_writer.h"

#include <pcre.h>

#include <cstdio>
#include <stdexcept>

#include "db/exclude_list.h"

namespace vrex::exclude_list {

std::string compile(const std::string &regex, int options) {
  const char *error = nullptr;
  int offset = 0;
  pcre *code = pcre_compile(regex.c_str(), options, &error, &offset, nullptr);
  if (code == nullptr) throw std::invalid_argument("exclude list pattern: " + std::string(error));
  std::size_t size = 0;
  // A compiled pattern is one contiguous block, so copying the size PCRE reports takes all of it;
  // study data would be separate, hence the null argument.
  pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size);
  std::string bytes(reinterpret_cast<const char *>(code), size);
  pcre_free(code);
  return bytes;
}

void write_file(const std::string &path, const std::string &bytes) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closing can fail too, because buffered bytes may reach the file only then.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

std::string list_path(const std::string &data_dir) { return data_dir + vrex::kExcludeListFile; }

std::string install(const std::string &data_dir, const std::string &regex, int options) {
  const std::string path = list_path(data_dir);
  write_file(path, compile(regex, options));
  return path;
}

}  // namespace vrex::exclude_list
