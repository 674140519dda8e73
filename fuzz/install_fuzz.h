// Body shared by the targets that fuzz a whole install: the sample install (fuzz/sample_install.h)
// with the input's edits applied to its files, loaded by vrex_make_global_copy and checked by the
// probe. No shield: whatever compiled code the edits leave in a file reaches the readers, which
// must refuse it or run it safely.
//
// Input: byte 0 chooses the install: bit 0 adds the second-generation file; bit 1 adds a manifest,
// over the genuine contents (damaged files are then refused) or, with bit 2, over the edited ones
// (as if the writer had made them, so that no digest stands between them and the readers). Then
// edit records: file selector (modulo the files the target may edit), operation, offset (two bytes,
// little-endian, modulo the file's size), length, and for overwrite and XOR that many bytes.
// Operations: 0 overwrite, 1 XOR, 2 cut at the offset, 3 remove the file, 4 replace the whole file
// by the record's bytes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "db/exclude_list.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/sample_install.h"
#include "util/paths.h"

namespace vrex::fuzz {

struct FuzzInstall {
  std::string dir;       // the data directory, ending in "/"
  Install first, second;  // without and with the second-generation file
};

inline const FuzzInstall &fuzz_install() {
  static const FuzzInstall *in = [] {
    auto *f = new FuzzInstall;
    f->dir = work_path("data/");
    fs::create_directories(f->dir);
    set_data_dir_for_tests(f->dir.c_str());
    f->first = make_install(f->dir, false);
    f->second = make_install(f->dir, true);
    return f;
  }();
  return *in;
}

// Applies the edit records to the files whose names pass `editable`; a removed file gets the
// empty marker "\x01removed".
template <typename Editable>
void apply_edits(std::vector<std::pair<std::string, std::string>> &files, const std::uint8_t *data, std::size_t size,
                 Editable editable) {
  std::vector<std::size_t> targets;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (editable(files[i].first)) targets.push_back(i);
  if (targets.empty()) return;
  std::size_t at = 0;
  while (size - at >= 5) {
    std::string &file = files[targets[data[at] % targets.size()]].second;
    const unsigned op = data[at + 1] % 5;
    const std::size_t offset = data[at + 2] | (static_cast<std::size_t>(data[at + 3]) << 8);
    std::size_t length = data[at + 4];
    at += 5;
    if (op == 0 || op == 1 || op == 4) {
      length = length < size - at ? length : size - at;
      const std::uint8_t *bytes = data + at;
      at += length;
      if (op == 4) {
        file.assign(reinterpret_cast<const char *>(bytes), length);
        continue;
      }
      if (file.empty()) continue;
      for (std::size_t k = 0; k < length; ++k) {
        char &c = file[(offset + k) % file.size()];
        c = static_cast<char>(op == 0 ? bytes[k] : c ^ bytes[k]);
      }
    } else if (op == 2) {
      if (!file.empty()) file.resize(offset % file.size());
    } else {
      file = "\x01removed";
    }
  }
}

inline std::string manifest_text(const std::vector<std::pair<std::string, std::string>> &files) {
  std::string text = "vrex-manifest 1\nsignature 4711\n";
  int count = 0;
  for (const auto &[rel, bytes] : files) {
    if (rel == ".vrex-lock" || bytes == "\x01removed") continue;
    char digest[65] = {};
    vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    text += "file " + std::to_string(bytes.size()) + " " + digest + " " + rel + "\n";
    ++count;
  }
  return text + "end " + std::to_string(count) + "\n";
}

template <typename Editable>
int fuzz_install_edits(const std::uint8_t *data, std::size_t size, Editable editable) {
  const FuzzInstall &in = fuzz_install();
  if (size == 0) return 0;
  const unsigned mode = data[0];
  std::vector<std::pair<std::string, std::string>> files = ((mode & 1) != 0 ? in.second : in.first).files;
  const std::string genuine_manifest = manifest_text(files);
  apply_edits(files, data + 1, size - 1, editable);
  if ((mode & 2) != 0) files.push_back({kManifestName, (mode & 4) != 0 ? manifest_text(files) : genuine_manifest});
  std::error_code ec;
  fs::remove(in.dir + kManifestName, ec);
  fs::remove(in.dir + ".rules.v2", ec);
  for (const auto &[rel, bytes] : files) {
    const std::string path = in.dir + rel;
    fs::remove(path, ec);
    if (bytes == "\x01removed") continue;
    fs::create_directories(fs::path(path).parent_path(), ec);
    write_file(path, bytes.data(), bytes.size());
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  stat_rgx_time = {0, 0};
  bool consistent = true;
  (void)probe(&consistent);
  if (!consistent) __builtin_trap();
  return 0;
}

}  // namespace vrex::fuzz
