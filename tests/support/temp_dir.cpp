/*
 * Gives each test a scratch directory and file helpers, and redirects the engine's data directory
 * for an object's lifetime; cleanup sits in destructors, so it also runs when a test returns
 * early.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/paths.h"

namespace vrex::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vrex-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl must be writable and is copied to path_ only
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Taking errors through ec keeps the destructor from throwing. Each folder gains owner rights
  // before the iterator steps into it; links are skipped because permissions would change their
  // target.
  std::error_code ec;
  // Installs are sealed read-only: their folders are made writable for the removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &bytes) const {
  const auto full = path_ / name;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return full.string();
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

DataDirOverride::DataDirOverride(const std::filesystem::path &dir) {
  vrex::set_data_dir_for_tests(dir.string().c_str());
}
// No earlier directory is restored, so overrides must not overlap.
DataDirOverride::~DataDirOverride() { vrex::set_data_dir_for_tests(nullptr); }

}  // namespace vrex::testing
