// A restored first-generation model (installed once by the test builder: chains, every kind of rule
// test, false-positive lists, a whitelist, per-script rules, an exclude list and a malware mark)
// driven through the parameter check and vrex_check_chain with fuzzed calls.
//
// Input: three control bytes (function key selector, minimum level, flags: 1 report, 2 RCE logger
// mode, 4 set the script without force, 8 malware directory configured), then the function name,
// the flow, the current script's name and up to eleven parameters, one a line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "fuzz/fuzz_common.h"
#include "fuzz/seeds.h"
#include "compiler/exclude_list_writer.h"
#include "compiler/rules_builder.h"
#include "compiler/whitelist_writer.h"
#include "util/paths.h"

namespace vrex::fuzz {

// The installed fixture's data directory and malware directory.
struct ChainFixture {
  std::string data_dir;
  std::string malware_dir;
};

inline const ChainFixture &chain_fixture() {
  static const ChainFixture *fixture = [] {
    auto *f = new ChainFixture{work_path("chain/"), work_path("chain/malware")};
    rdb::InstallOptions options;
    options.forms = rdb::kDumpFile;
    rdb::install_database(chain_model(), f->data_dir, options);
    write_file(f->data_dir + "rules_whitelist", vrex::testing::whitelist_file_v4(chain_whitelist()).data(),
               vrex::testing::whitelist_file_v4(chain_whitelist()).size());
    const std::string scripts = rdb::script_rules_dir(f->data_dir);
    rdb::write_script_rules_index(chain_script_index(), scripts, rdb::kDumpFile);
    rdb::write_script_rules(chain_script_rules(false), scripts, "s", rdb::kDumpFile);
    rdb::write_script_rules(chain_script_rules(true), scripts, "all", rdb::kDumpFile);
    vrex::exclude_list::install(f->data_dir, "^/tmp/|\\.\\./");
    std::filesystem::create_directories(f->malware_dir);
    const char marked[] = "/var/www/evil.php";
    char name[65] = {};
    vrex_make_sha256_ex(reinterpret_cast<const unsigned char *>(marked), sizeof marked - 1, name);
    write_file(f->malware_dir + "/" + name, "", 0);
    set_data_dir_for_tests(f->data_dir.c_str());
    vrex_load_exclude_list(nullptr);
    return f;
  }();
  return *fixture;
}

inline int fuzz_chain_check(const std::uint8_t *data, std::size_t size) {
  const ChainFixture &fixture = chain_fixture();
  if (size < 3) return 0;
  const int key = data[0] % 12 - 1;
  const int level = static_cast<signed char>(data[1]) % 4;
  const int flags = data[2];
  std::vector<std::string> fields = split_fields(data + 3, size - 3, 14);
  fields.resize(std::max<std::size_t>(fields.size(), 3));
  const std::string &function = fields[0];
  std::string flow = fields[1];
  const std::string &script = fields[2];

  if (vrex_make_global_copy(nullptr) != 0) __builtin_trap();
  vrex_set_malware_directory_config((flags & 8) != 0 ? fixture.malware_dir.c_str() : nullptr);
  if ((flags & 2) != 0) vrex_set_logger_rce(); else vrex_reset_logger_rce();
  vrex_free_func_params_new();
  for (std::size_t i = 3; i < fields.size(); ++i) vrex_add_func_param_new(fields[i].c_str(), fields[i].size());
  vrex_set_cur_php_fname(script.c_str(), nullptr, (flags & 4) != 0 ? 0 : 1);

  char entry[3];
  if (vrex_is_function_hooked(function.c_str(), entry) != nullptr) {
    char code = entry[0];
    vrex_param_check(&code, nullptr, vrex_get_params_flags(entry));
  }
  check_result result;
  std::memset(&result, 0x5A, sizeof result);
  vrex_check_chain(nullptr, &result, flags & 1, function.empty() ? nullptr : function.c_str(), flow.data(),
                   flow.size(), level, key);
  if (!check_result_consistent(result)) __builtin_trap();
  if (result.rule_name != nullptr) (void)std::strlen(result.rule_name);

  // The request-start rules of the same chains, with the script as the path.
  std::memset(&result, 0x5A, sizeof result);
  vrex_check_chain_rinit(&result, flags & 1, level, key, script.c_str());
  if (!check_result_consistent(result)) __builtin_trap();

  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  vrex_free_func_params_new();
  vrex_reset_logger_rce();
  vrex_set_malware_directory_config(nullptr);
  vrex_free_queue();
  vrex_free_global_copy();
  return 0;
}

}  // namespace vrex::fuzz

#ifndef VREX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return vrex::fuzz::fuzz_chain_check(data, size);
}
#endif
