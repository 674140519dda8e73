// A directory of the test's own, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace vrex::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // path() / name as a string.
  std::string file(const std::string &name) const { return (path_ / name).string(); }
  // Writes bytes to path() / name (parent folders made as needed); returns the full path.
  std::string write(const std::string &name, const std::string &bytes) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file (empty when it cannot be read).
std::string read_file(const std::string &path);

// Points the engine's fixed data paths at dir for the life of the object.
class DataDirOverride {
 public:
  explicit DataDirOverride(const std::filesystem::path &dir);
  ~DataDirOverride();
  DataDirOverride(const DataDirOverride &) = delete;
  DataDirOverride &operator=(const DataDirOverride &) = delete;
};

}  // namespace vrex::testing
