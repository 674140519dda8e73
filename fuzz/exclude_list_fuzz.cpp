// The exclude list: loading arbitrary list files, and the check of the current call's parameters
// (resolved against the current script's directory) against genuine lists.
//
// Input: a first byte 'L' makes the rest the list file, which is loaded and checked with fixed
// parameters. Any other first byte picks one of the seed lists (byte modulo their number); the rest
// is the current script's name and then up to eleven parameters, one a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "db/exclude_list.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/seeds.h"
#include "fuzz/shield.h"
#include "compiler/exclude_list_writer.h"
#include "util/paths.h"

namespace vrex::fuzz {

inline const std::vector<std::string> &exclude_lists() {
  static const std::vector<std::string> *lists = [] {
    set_data_dir_for_tests(work_dir().c_str());
    auto *out = new std::vector<std::string>;
    for (const std::string &expr : exclude_expressions()) {
      out->push_back(vrex::exclude_list::compile(expr));
      shield_add_pcre_pattern(out->back().data());
    }
    return out;
  }();
  return *lists;
}

// Loads bytes as the list file, whatever was loaded before.
inline void load_exclude_list(const void *bytes, std::size_t size) {
  const std::string path = work_path(kExcludeListFile);
  if (!write_file(path, bytes, size)) return;
  vrex_free_exclude_list();
  stat_rgx_time = {0, 0};
  vrex_load_exclude_list(nullptr);
}

inline void set_call(const std::string &script, const std::vector<std::string> &params) {
  vrex_set_cur_php_fname(script.c_str(), nullptr, 1);
  vrex_free_func_params_new();
  for (const std::string &p : params) vrex_add_func_param_new(p.c_str(), p.size());
}

inline int fuzz_exclude_list(const std::uint8_t *data, std::size_t size) {
  const std::vector<std::string> &lists = exclude_lists();
  shield().active = true;
  if (size == 0) return 0;
  if (data[0] == 'L') {
    load_exclude_list(data + 1, size - 1);
    const std::string script = "/var/www/site/index.php";
    set_call(script, {"/tmp/x", "uploads/../../cache/a.php", ""});
    const int r = vrex_check_exclude_list();
    if (r != 0 && r != 1) __builtin_trap();
  } else {
    const std::string &list = lists[data[0] % lists.size()];
    load_exclude_list(list.data(), list.size());
    if (exclude_list_data() == nullptr) __builtin_trap();  // a genuine list always loads
    std::vector<std::string> fields = split_fields(data + 1, size - 1, 13);
    const std::string script = fields.front();
    fields.erase(fields.begin());
    set_call(script, fields);
    const int r = vrex_check_exclude_list();
    if (r != 0 && r != 1) __builtin_trap();
    vrex_set_exclude_list_opt(0);
    if (vrex_check_exclude_list() != 0) __builtin_trap();
    vrex_set_exclude_list_opt(1);
  }
  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  vrex_free_func_params_new();
  vrex_free_exclude_list();
  return 0;
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_exclude_list(data, size);
}
#endif
