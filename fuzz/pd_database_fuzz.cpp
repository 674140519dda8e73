// The second-generation database reader over arbitrary files: header, offsets, lists, records and
// the images handed to the Hyperscan runtime; for a file that maps, every function record is
// enumerated, described and checked in two call contexts, and the request-start checks run. Only
// genuine compiled code reaches the two libraries (fuzz/shield.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "db/pd_database.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/seeds.h"
#include "fuzz/shield.h"
#include "compiler/pd_builder.h"
#include "util/bytes.h"
#include "util/paths.h"

namespace vrex::fuzz {

// Registers the images and confirmation patterns of the seed databases as genuine, once.
// Also makes a malware directory that marks one file named by a parameter below.
inline const std::string &pd_fixture() {
  static const std::string *malware = [] {
    set_data_dir_for_tests(work_dir().c_str());
    auto *dir = new std::string(work_path("pd-malware"));
    std::filesystem::create_directories(*dir);
    const char marked[] = "/var/www/evil.php";
    char name[65] = {};
    vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(marked), sizeof marked - 1, name);
    write_file(*dir + "/" + name, "", 0);
    for (const auto &named : pd_databases()) {
      const vrex::testing::PdFile file = vrex::testing::build_pd_database(named.second);
      for (std::uint64_t at : file.layout.images) shield_add_hs_image(file.bytes.data() + at);
      for (std::uint64_t at : file.layout.confirms) {
        if (at != 0) shield_add_pcre_pattern(file.bytes.data() + at + kPdConfirmPattern);
      }
    }
    return dir;
  }();
  return *malware;
}

// One hooked call as a host records it before the check.
struct PdCall {
  const char *script;
  std::vector<std::string> params;
  const char *flow;
  int report, min_level, key;
};

inline const PdCall kPdCalls[] = {
    {"/var/www/upload/a.php", {"To: x@evil.example", "r", "/var/www/evil.php", "abc123", "../../tmp/x"}, "m|e|f|", 1,
     0, 7},
    {"", {}, "", 0, 3, 0},
};

inline int pd_enumerated = 0;
inline void count_record(const char *, const char *, int, int, const pd_function *record) {
  if (record == nullptr) __builtin_trap();
  ++pd_enumerated;
}

// The records a host would be handed: the read-mode record, the function table, the request-start
// record (null entries skipped).
inline std::vector<const pd_function *> pd_records() {
  std::vector<const pd_function *> out;
  const unsigned char *h = pd_map();
  if (h == nullptr) return out;
  auto add = [&](std::uint64_t offset) {
    if (const unsigned char *p = pd_at(offset)) out.push_back(reinterpret_cast<const pd_function *>(p));
  };
  add(pd_header_read_mode_function_offset(h));
  for (std::size_t i = 0; !pd_is_null(pd_header_function_entry(h, i)); ++i) add(pd_header_function_entry(h, i));
  add(pd_header_request_start_function_offset(h));
  return out;
}

inline int fuzz_pd_database(const std::uint8_t *data, std::size_t size) {
  const std::string &malware = pd_fixture();
  shield().active = true;
  shield().mapped_base = pd_map;
  shield().mapped_length = pd_map_length;
  static const std::string path = work_path("fuzz.rules.v2");
  if (!write_file(path, data, size)) return 0;
  vrex_pd_set_v2_database_paths(path.c_str(), path.c_str());
  if (vrex_pd_database_init() == 1) {
    if (pd_map() == nullptr || pd_map_length() != size) __builtin_trap();
    const std::vector<const pd_function *> records = pd_records();
    pd_enumerated = 0;
    if (vrex_pd_database_func_foreach(count_record) != 1) __builtin_trap();
    const bool has_request_start = pd_at(pd_header_request_start_function_offset(pd_map())) != nullptr;
    if (pd_enumerated + (has_request_start ? 1 : 0) != static_cast<int>(records.size())) __builtin_trap();
    vrex_set_malware_directory_config(malware.c_str());
    for (const PdCall &call : kPdCalls) {
      vrex_set_cur_php_fname(call.script, nullptr, 1);
      vrex_free_func_params_new();
      for (const std::string &p : call.params) vrex_add_func_param_new(p.c_str(), p.size());
      for (const pd_function *f : records) {
        char info[3];
        vrex_pd_database_make_info(f, info);
        std::string flow = call.flow;
        check_result result;
        std::memset(&result, 0x5A, sizeof result);
        vrex_pd_database_check(&result, f, flow.data(), flow.size(), call.report, call.min_level, call.key);
        if (!check_result_consistent(result)) __builtin_trap();
        if (result.rule_name != nullptr) (void)std::strlen(result.rule_name);
      }
      check_result start;
      std::memset(&start, 0, sizeof start);
      if (vrex_pd_database_check_rinit(&start, call.min_level, call.key, call.flow, std::strlen(call.flow)) != 1)
        __builtin_trap();
      if (!check_result_consistent(start)) __builtin_trap();
      std::memset(&start, 0x5A, sizeof start);
      vrex_check_chain_rinit(&start, call.report, call.min_level, call.key, call.script);
      if (!check_result_consistent(start)) __builtin_trap();
    }
    vrex_set_cur_php_fname(nullptr, nullptr, 0);
    vrex_free_func_params_new();
    vrex_set_malware_directory_config(nullptr);
  } else if (pd_map() != nullptr || pd_fd() != -1 || pd_scratch() != nullptr) {
    __builtin_trap();
  }
  vrex_pd_database_deinit();
  std::remove(path.c_str());
  return 0;
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_pd_database(data, size);
}
#endif
