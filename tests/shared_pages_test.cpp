// Checks leave the mapped database shared: after a load and checks of every kind, the only pages of
// a mapped database file that the process holds as private copies (read from /proc/self/pagemap)
// are those of the root's whitelist slot, which the loader fills for the process. A database
// restored from a dump file onto the heap keeps its bytes exactly as loaded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "compiler/compile_rules.h"
#include "db/loader.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace c = vrex::compiler;
using json = nlohmann::ordered_json;
using vrex::testing::DataDirOverride;
using vrex::testing::TempDir;

constexpr std::size_t kWhitelistSlot = 0x90;  // the root's 32-byte whitelist map
constexpr std::size_t kMapSize = 32;

// A mapping of the process: its address range and the file it maps.
struct Mapping {
  std::uintptr_t start = 0, end = 0;
  std::string path;
};

std::vector<Mapping> mappings_of(const std::string &file_suffix) {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, device, inode, path;
    in >> range >> perms >> offset >> device >> inode >> path;
    if (path.size() < file_suffix.size() || path.compare(path.size() - file_suffix.size(), file_suffix.size(), file_suffix) != 0)
      continue;
    Mapping m;
    m.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    m.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    m.path = path;
    out.push_back(m);
  }
  return out;
}

// Page addresses of m that are private copies: present and no longer the file's page, or swapped
// out (only anonymous pages of a file mapping go to swap).
std::vector<std::uintptr_t> private_pages(const Mapping &m) {
  std::vector<std::uintptr_t> out;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const int fd = open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open /proc/self/pagemap";
    return out;
  }
  for (std::uintptr_t at = m.start; at < m.end; at += page) {
    std::uint64_t entry = 0;
    if (pread(fd, &entry, sizeof entry, static_cast<off_t>(at / page * 8)) != sizeof entry) {
      ADD_FAILURE() << "cannot read the pagemap entry of " << std::hex << at;
      break;
    }
    const bool present = (entry >> 63) & 1, swapped = (entry >> 62) & 1, file_page = (entry >> 61) & 1;
    if ((present && !file_page) || swapped) out.push_back(at);
  }
  close(fd);
  return out;
}

// The pages that hold bytes [at, at + size).
std::vector<std::uintptr_t> pages_of(const void *at, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(at) / page * page;
  const auto last = (reinterpret_cast<std::uintptr_t>(at) + size - 1) / page * page;
  std::vector<std::uintptr_t> out;
  for (std::uintptr_t p = first; p <= last; p += page) out.push_back(p);
  return out;
}

// A sample-shaped source of a few hundred rules (many pages of records, a function map in most
// rules), with domains and parameter patterns added so that the parameter check looks up every map.
std::string source() {
  json src = json::parse(c::sample_shaped_source(600, 7));
  src["domains"] = json::array({"evil.example", "bad.example"});
  src["parameter_patterns"] = json::array({json{{"pattern", "^/etc/"}}, json{{"pattern", "(?i)passthru"}, {"log", true}}});
  src["targets"] = json::array({"wp-config.php", "/etc/"});
  return src.dump();
}

struct Call {
  const char *function, *flow;
  std::vector<std::string> params;
  const char *script;
};

// Calls over the source's hooked functions, flows, parameters and scripts (one is whitelisted).
std::vector<Call> calls() {
  static const char *const functions[] = {"eval", "base64_decode", "file_put_contents", "fopen", "include", "system",
                                          "mail", "fsockopen", "file_get_contents", "unlink", "move_uploaded_file",
                                          "curl_exec", "not_hooked"};
  static const char *const flows[] = {"e|b|", "p|o|i|", "b|e|s|", "k|m|", "g|u|v|c|e|", "s|", "o|i|p|g|"};
  const std::vector<std::vector<std::string>> params = {
      {}, {"/tmp/x.php", "<?php passthru($_GET[1]);"}, {"https://evil.example/x"}, {"/etc/passwd"}, {"../../../wp-config.php"}};
  static const char *const scripts[] = {"/var/www/site/uploads/a.php", "/var/www/site/admin/tools.php", "[none]"};
  std::vector<Call> out;
  std::size_t i = 0;
  for (const char *f : functions)
    for (const char *flow : flows) {
      out.push_back({f, flow, params[i % params.size()], scripts[i % 3]});
      ++i;
    }
  return out;
}

// Second-generation records by function name, as vrex_func_foreach reports them.
std::vector<std::pair<std::string, const pd_function *>> g_records;

void collect(const char *name, const char *, int, int, const pd_function *record) {
  if (name != nullptr && record != nullptr) g_records.emplace_back(name, record);
}

// The calls through every check of the loaded generation. Returns how many matched.
int run_checks(bool second, const std::vector<Call> &all) {
  g_records.clear();
  // The second generation reports its records; the first iterates its stored function maps.
  EXPECT_EQ(vrex_func_foreach(collect), second ? 1 : 0);
  int matched = 0;
  for (const Call &call : all) {
    vrex_free_func_params_new();
    for (const auto &p : call.params) vrex_add_func_param_new(p.c_str(), p.size());
    vrex_set_cur_php_fname(call.script, nullptr, 0);
    std::string flow = call.flow;
    check_result r{};
    if (second) {
      for (const auto &[name, record] : g_records)
        if (name == call.function) vrex_pd_database_check(&r, record, flow.data(), flow.size(), 1, 0, 0);
    } else {
      vrex_check_chain(nullptr, &r, 1, call.function, flow.data(), flow.size(), 0, 0);
    }
    if (r.result != 0 && r.chain_id != 0) ++matched;
    char out[3];
    (void)vrex_is_function_hooked(call.function, out);
    char code = 'f';
    vrex_param_check(&code, nullptr, 6);
    (void)vrex_is_file_white_listed(10000);
    (void)vrex_check_fp(flow.data(), static_cast<int>(flow.size()), 1);
    (void)vrex_is_eval_in_func_list();
    check_result start{};
    vrex_check_chain_rinit(&start, 1, 0, 0, call.params.empty() ? "/var/www/site/index.php" : call.params[0].c_str());
  }
  return matched;
}

class SharedPages : public ::testing::Test {
 protected:
  void SetUp() override {
    const c::CompileResult r = c::compile_source(source(), "shared.json");
    for (const auto &d : r.errors) ADD_FAILURE() << d.text();
    ASSERT_TRUE(r.ok);
    compiled_ = r.out;
  }
  void TearDown() override {
    vrex_free_cur_php_fname();
    vrex_free_global_copy();
  }

  // Installs the chosen outputs into a fresh data directory and points the engine at it.
  void install(unsigned outputs) {
    c::InstallOptions options;
    options.outputs = outputs;
    ASSERT_EQ(c::install_compiled(compiled_, dir_.path().string() + "/", options), "");
    override_ = std::make_unique<DataDirOverride>(dir_.path() / "");
  }

  // The path of the installed file with this name, wherever the install placed it.
  std::string installed(const std::string &name) const {
    for (const auto &e : fs::recursive_directory_iterator(dir_.path()))
      if (e.path().filename() == name && e.is_regular_file()) return e.path().string();
    return "";
  }

  c::Compiled compiled_;
  TempDir dir_;
  std::unique_ptr<DataDirOverride> override_;
};

TEST_F(SharedPages, MappedFirstGenerationKeepsOnlyTheWhitelistSlotPrivate) {
  install(c::kWriteAll & ~c::kWriteV2);
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  ASSERT_EQ(vrex_get_database_version(), 0);
  const auto dumps = mappings_of(".rulesdump");
  ASSERT_EQ(dumps.size(), 1u) << "the loader maps the twin";
  ASSERT_GT(dumps[0].end - dumps[0].start, 64 * 4096u) << "a database of many pages";

  EXPECT_GT(run_checks(false, calls()), 0) << "some calls match: the checks walk the rules";
  EXPECT_GT(run_checks(false, calls()), 0);

  const auto allowed = pages_of(reinterpret_cast<const unsigned char *>(vrex_get_global_data()) + kWhitelistSlot, kMapSize);
  const auto copied = private_pages(dumps[0]);
  EXPECT_LE(copied.size(), allowed.size());
  for (std::uintptr_t p : copied)
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), p), allowed.end())
        << "page at offset " << (p - dumps[0].start) << " of " << dumps[0].path << " was written";
  // The per-script rules and their index are mapped dumps too; checks read them in place.
  for (const char *suffix : {".slistdump", ".sruledump"}) {
    const auto mapped = mappings_of(suffix);
    EXPECT_FALSE(mapped.empty()) << suffix << " is mapped";
    for (const auto &m : mapped) EXPECT_TRUE(private_pages(m).empty()) << m.path;
  }
}

TEST_F(SharedPages, MappedFirstGenerationWithoutWhitelistKeepsEveryPageShared) {
  install(c::kWriteAll & ~c::kWriteV2 & ~c::kWriteWhitelist);
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  ASSERT_EQ(vrex_get_database_version(), 0);
  EXPECT_GT(run_checks(false, calls()), 0);
  const auto dumps = mappings_of(".rulesdump");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(private_pages(dumps[0]).empty()) << "the loader clears a whitelist slot only when it is not empty";
}

TEST_F(SharedPages, SecondGenerationKeepsEveryPageShared) {
  install(c::kWriteAll);
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  ASSERT_EQ(vrex_get_database_version(), 1);
  EXPECT_GT(run_checks(true, calls()), 0);
  EXPECT_GT(run_checks(true, calls()), 0);
  const auto files = mappings_of(".rules.v2");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(private_pages(files[0]).empty());
  for (const auto &m : mappings_of(".sruledump")) EXPECT_TRUE(private_pages(m).empty()) << m.path;
}

TEST_F(SharedPages, DumpFileRegionIsNotWrittenByChecks) {
  install(c::kWriteAll & ~c::kWriteV2);
  const std::string dump = installed(".rules");
  ASSERT_FALSE(dump.empty());
  load_options options{};
  options.dump_path = dump.c_str();
  ASSERT_EQ(vrex_make_global_copy(&options), 0);
  ASSERT_TRUE(mappings_of(".rulesdump").empty()) << "restored onto the heap";
  const auto *region = static_cast<const unsigned char *>(vrex::rules_region());
  ASSERT_NE(region, nullptr);
  const std::size_t size = brp_get_region_size(region);
  const std::size_t slot = static_cast<std::size_t>(reinterpret_cast<const unsigned char *>(vrex_get_global_data()) - region) + kWhitelistSlot;
  ASSERT_LT(slot + kMapSize, size);
  const std::vector<unsigned char> loaded(region, region + size);

  EXPECT_GT(run_checks(false, calls()), 0);
  std::size_t changed = 0, first = size;
  for (std::size_t i = 0; i < size; ++i)
    if (region[i] != loaded[i] && (i < slot || i >= slot + kMapSize) && changed++ == 0) first = i;
  EXPECT_EQ(changed, 0u) << "first changed byte at region offset " << first;
}

}  // namespace
