// A small install of every file kind that the fuzz targets and the corruption campaign start
// from, and the probe that loads it and checks a fixed set of calls, one line of text per result.
//
// First generation (".rules" and its ".rulesdump" twin): chain rules 100 and 101 on "e|" (101 is
// what a script whose whitelist exempts 100 gets), 300 on "w|" for files in the excluded cache
// folder (the exclude list); per-script rules 500 on "k|" for site/owned.php and 600 on "z|" for
// every script. The mapped forms hold other contents than their dump files (310 for 300, 510 for
// 500, an index naming "owned" for every script), so that a verdict shows which form was used.
// Optionally a second-generation file (tests/support/installed_fixtures.h, sample_pd).
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <vrex/vrex.h>

#include "compiler/exclude_list_writer.h"
#include "compiler/rules_builder.h"
#include "compiler/whitelist_writer.h"
#include "fuzz/fuzz_common.h"
#include "tests/support/installed_fixtures.h"

namespace vrex::fuzz {

namespace fs = std::filesystem;
namespace rdb = vrex::rulesdb;

// Where the probe's scripts claim to be. Nothing there exists, so relative parameters take the
// canonical form of files not created yet, and no file of the install depends on where it is.
inline constexpr const char *kSampleSite = "/srv/vrex-sample/site/";

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline rdb::Rule flow_rule(std::uint64_t id, const std::string &regex) {
  rdb::Rule r;
  r.rule_id = id;
  r.rule_name = "rule " + std::to_string(id);
  r.flow_pattern = rdb::compiled(regex);
  return r;
}

inline rdb::Database first_generation() {
  rdb::Rule cache = flow_rule(300, "w\\|");
  cache.file_mode = 2;
  rdb::Database db = vrex::testing::chained({vrex::testing::e_rule(100), vrex::testing::e_rule(101), cache});
  db.database_signature = 4711;
  db.target_set = {"/nowhere/target"};
  db.global_fp_set.lists = {{"/fp.php", {rdb::compiled("e\\|")}}};
  return db;
}

// Every file of an install, by its name under the data directory.
struct Install {
  std::vector<std::pair<std::string, std::string>> files;
};

// Builds the install into the data directory d and keeps a copy of every file.
inline Install make_install(const std::string &d, bool second) {
  rdb::install_database(first_generation(), d, {.versioned = false, .forms = rdb::kBothForms, .lock_file = true});
  const std::string sdir = rdb::script_rules_dir(d);
  rdb::ScriptRulesIndex index;
  index.entries = {{std::string(kSampleSite) + "owned.php", std::string("owned")}, {"*", std::string("every")}};
  rdb::write_script_rules_index(index, sdir);
  rdb::write_script_rules({flow_rule(500, "k\\|")}, sdir, "owned");
  rdb::write_script_rules({flow_rule(600, "z\\|")}, sdir, "every");
  // The mapped forms hold other contents than their dump files, so that a verdict shows which
  // form was used: a refused mapped form falls back to its dump file.
  const std::string other = d + "other/";
  fs::create_directories(other);
  rdb::Database twin = first_generation();
  twin.database_signature = 4712;
  twin.all_rules[2].rule_id = 310;
  rdb::write_rules(twin, other + ".rules", rdb::kMappedDump);
  rdb::write_script_rules({flow_rule(510, "k\\|")}, other, "owned", rdb::kMappedDump);
  rdb::ScriptRulesIndex star_only;
  star_only.entries = {{"*", std::string("owned")}};
  rdb::write_script_rules_index(star_only, other, rdb::kMappedDump);
  vrex::exclude_list::install(d, "^" + std::string(kSampleSite) + "cache/[^/]+\\.php$");
  Install in;
  const auto add = [&](const std::string &rel) { in.files.push_back({rel, slurp(d + rel)}); };
  for (const char *rel : {".rules", ".rulesdump", ".vrex-lock", "pd-combined-compiled",
                          "scriptward.compiled.rules/autorules.slist", "scriptward.compiled.rules/autorules.slistdump",
                          "scriptward.compiled.rules/owned.srule", "scriptward.compiled.rules/owned.sruledump",
                          "scriptward.compiled.rules/every.srule", "scriptward.compiled.rules/every.sruledump"})
    add(rel);
  for (auto &[rel, bytes] : in.files) {
    const std::string name = fs::path(rel).filename().string();
    if (name == ".rulesdump" || name == "owned.sruledump" || name == "autorules.slistdump")
      bytes = slurp(other + name);
  }
  fs::remove_all(other);
  in.files.push_back({"rules_whitelist", vrex::testing::whitelist_file_v4({{std::string(kSampleSite) + "exempt.php", {100}}})});
  if (second) in.files.push_back({".rules.v2", vrex::testing::sample_pd(-7).bytes});
  return in;
}

// One call the probe checks: script, function, flow and parameters.
struct Call {
  const char *script;
  const char *function;
  const char *flow;
  std::vector<std::string> params;
};

inline const std::vector<Call> &calls() {
  static const std::vector<Call> c = {
      {"index.php", "fopen", "e|", {"/etc/passwd"}},                // chain rule 100
      {"exempt.php", "fopen", "e|", {"/etc/passwd"}},               // whitelisted: rule 101 instead
      {"index.php", "file_put_contents", "w|", {"cache/./new.php"}},  // exclude-list rule 300
      {"index.php", "file_put_contents", "w|", {"other/new.php"}},
      {"owned.php", "include", "k|", {"x"}},                        // the script's own rule 500
      {"index.php", "include", "z|", {"x"}},                        // rule 600 for every script
      {"index.php", "fopen", "q|", {"passwd"}},                     // nothing
  };
  return c;
}

// The second-generation check of every enumerated record over the call's flow.
inline std::vector<const pd_function *> g_records;
inline void collect(const char *, const char *, int, int, const pd_function *record) {
  if (record != nullptr) g_records.push_back(record);
}

// Loads the install of the data directory and checks every call; one line per result. consistent,
// when given, is cleared when a check result is not one a check can give.
inline std::string probe(bool *consistent = nullptr) {
  std::ostringstream out;
  const int code = vrex_make_global_copy(nullptr);
  vrex_load_exclude_list(nullptr);
  out << "load " << code << " version " << vrex_get_database_version() << " sig " << vrex_get_current_db_sig()
      << "\n";
  g_records.clear();
  vrex_pd_database_func_foreach(collect);
  // One name per call, alive through the probe: the per-script rules know a script by its pointer.
  std::vector<std::string> scripts;
  for (const Call &c : calls()) scripts.push_back(std::string(kSampleSite) + c.script);
  for (std::size_t i = 0; i < calls().size(); ++i) {
    const Call &c = calls()[i];
    vrex_set_cur_php_fname(scripts[i].c_str(), nullptr, 1);
    vrex_free_func_params_new();
    for (const std::string &p : c.params) vrex_add_func_param_new(p.c_str(), p.size());
    check_result r;
    std::memset(&r, 0, sizeof r);
    std::string flow = c.flow;
    vrex_check_chain(nullptr, &r, 0, c.function, flow.data(), flow.size(), 0, 0);
    if (consistent != nullptr && !check_result_consistent(r)) *consistent = false;
    out << "call " << i << " chain " << r.chain_id << " flag " << r.match_flag << " rec " << r.recognizer;
    for (std::size_t k = 0; k < g_records.size(); ++k) {
      std::memset(&r, 0, sizeof r);
      flow = c.flow;
      vrex_pd_database_check(&r, g_records[k], flow.data(), flow.size(), 0, 0, 0);
      if (consistent != nullptr && !check_result_consistent(r)) *consistent = false;
      out << " pd" << k << " " << r.chain_id;
    }
    out << "\n";
  }
  vrex_free_func_params_new();
  vrex_set_cur_php_fname(nullptr, nullptr, 0);
  vrex_free_queue();
  vrex_free_exclude_list();
  vrex_free_global_copy();
  return out.str();
}

}  // namespace vrex::fuzz
