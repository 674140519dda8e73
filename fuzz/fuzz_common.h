// Shared pieces of the fuzz targets: a work directory of the process's own with a pid-based name
// (removed at exit), input files written there, and the splitting of an input into text fields.
//
// Each target's body is a function `fuzz_<target>(data, size)` in its fuzz/<target>_fuzz.cpp; the
// libFuzzer entry point at the end of that file is left out when VREX_FUZZ_REPLAY is defined, so
// the regression tests can include the same source and replay saved inputs through the same body.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <vrex/vrex.h>

namespace vrex::fuzz {

// "$TMPDIR/vrex-fuzz-<pid>/" (TMPDIR defaults to /tmp), made on first use and removed at exit.
inline const std::string &work_dir() {
  // Kept on the heap for the whole run: the exit handler below still needs it.
  static const std::string *dir = [] {
    const char *tmp = std::getenv("TMPDIR");
    auto *d = new std::string(std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vrex-fuzz-" +
                              std::to_string(static_cast<long>(getpid())) + "/");
    std::error_code ec;
    std::filesystem::remove_all(*d, ec);  // a leftover of an earlier process with the same pid
    std::filesystem::create_directories(*d, ec);
    std::atexit([] {
      std::error_code e;
      std::filesystem::remove_all(work_dir(), e);
    });
    return d;
  }();
  return *dir;
}

// work_dir() + name.
inline std::string work_path(const std::string &name) { return work_dir() + name; }

// Writes the bytes to path, replacing it; false when the file cannot be written whole.
inline bool write_file(const std::string &path, const void *data, std::size_t size) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// The input written to a file of the target's own, removed again when the object goes.
class InputFile {
 public:
  InputFile(const std::string &name, const std::uint8_t *data, std::size_t size)
      : path_(work_path(name)), ok_(write_file(path_, data, size)) {}
  ~InputFile() { std::remove(path_.c_str()); }
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;
  const char *path() const { return path_.c_str(); }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_;
};

// The input cut at every '\n' into at most max_fields fields (the last one keeps the rest, line
// ends included). Fields are copies, so each is NUL-terminated behind its bytes.
inline std::vector<std::string> split_fields(const std::uint8_t *data, std::size_t size, std::size_t max_fields) {
  std::vector<std::string> out;
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  while (max_fields > 1 && out.size() + 1 < max_fields) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    out.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  out.emplace_back(rest);
  return out;
}

// A filled check result is one of: all zero (no match), a match of the common or internal
// recognizer, or the log recognizer; its message names its recognizer.
inline bool check_result_consistent(const check_result &r) {
  if (r.reserved != 0) return false;
  if (r.result == 0)
    return r.recognizer == 0 && r.chain_id == 0 && r.rule_name == nullptr && r.message == nullptr && r.match_flag == 0;
  if (r.result != 1 || r.message == nullptr || r.match_flag < 0 || r.match_flag > 2) return false;
  switch (r.recognizer) {
    case VREX_RECOGNIZER_COMMON: return std::strcmp(r.message, "Common recognizer") == 0;
    case VREX_RECOGNIZER_INTERNAL: return std::strcmp(r.message, "Internal recognizer") == 0;
    case VREX_RECOGNIZER_LOG: return std::strcmp(r.message, "Log recognizer") == 0 && r.chain_id == 0;
    default: return false;
  }
}

}  // namespace vrex::fuzz
