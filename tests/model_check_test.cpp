// Soundness of restored first-generation regions: damages that a valid checksum does not rule out
// (records past the end, pointers never relocated, strings without an end, lists that loop, bad
// compiled patterns) are refused by the validator, by the loader (code 2, nothing loaded) and by
// the per-script rules (no index, or a key without rules), and the check then runs harmlessly.
#include "db/model_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/stat.h>
#include <vrex/vrex.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db/loader.h"
#include "db/model.h"
#include "engine/script_rules.h"
#include "shared-storage/dumper.h"
#include "shared-storage/map.h"
#include "shared-storage/rev_set.h"
#include "compiler/rules_builder.h"
#include "support/temp_dir.h"
#include "util/bytes.h"

namespace {

namespace rdb = vrex::rulesdb;
namespace rr = vrex::rule_record_off;
using vrex::testing::DataDirOverride;
using vrex::testing::TempDir;
using u8 = unsigned char;

// An address inside no region: what a pointer holds when the dump did not relocate it.
constexpr std::uint64_t kOutside = 0x10000;
constexpr const char *kScript = "/var/www/index.php";

u8 *mut(const void *p) { return const_cast<u8 *>(static_cast<const u8 *>(p)); }

// ---- The sample database and where its records lie ---------------------------------------------

// Every kind of record the engine follows: parameter patterns, the four root maps, two rules
// (a studied flow pattern; a prefix rule with a regular-expression parameter test, a function map,
// a parameter set and a false-positive set of its own), a chain naming both, the global
// false-positive set and the target set.
rdb::Database sample_db() {
  rdb::Database db;
  rdb::ParamPattern pp;
  pp.regex = "^evil";
  db.param_patterns = {pp};
  db.hook("eval", 'e', '4');
  db.hook("system", 's');
  db.domain_names = {"bad.example"};
  db.flagged_functions = {"system"};
  rdb::Rule first;
  first.rule_id = 1001;
  first.rule_name = "eval after system";
  first.flow_pattern = rdb::compiled("^e\\|s\\|");
  db.add_rule(first);
  rdb::Rule second;
  second.rule_id = 1002;
  second.rule_name = "prefix rule";
  second.flow_match = 1;
  second.flow_prefix = "x|";
  second.param_test = rdb::regex_test("a+b");
  second.functions_only = 1;
  second.rule_functions = std::vector<std::string>{"eval"};
  second.uses_param_set = 1;
  second.param_set = {"passwd"};
  second.rule_fp_set.lists = {{"index.php", {rdb::compiled("^q")}}};
  db.add_rule(second);
  rdb::Chain chain;
  chain.chain_name = "group";
  chain.check_always = 1;
  chain.rules = {0, 1};
  db.chains = {chain};
  db.global_fp_set.lists = {{"***", {rdb::compiled("^z")}}};
  db.target_set = {"/etc/passwd", "wp-config.php"};
  return db;
}

const rules_root *root_of(const u8 *base) {
  return static_cast<const rules_root *>(brp_get_pointer_with_number(base, 0));
}
const rule_record *rule1(const u8 *b) { return vrex::all_rules(root_of(b)); }
const rule_record *rule2(const u8 *b) { return vrex::next_rule(rule1(b)); }
const rules_chain *chain1(const u8 *b) { return vrex::chains(root_of(b)); }
const rule_link *link1(const u8 *b) { return vrex::chain_rules(chain1(b)); }
const pattern_block *flow1(const u8 *b) { return vrex::flow_pattern(rule1(b)); }
u8 *code1(const u8 *b) { return mut(vrex::pattern_code(flow1(b))); }
u8 *extra1(const u8 *b) { return mut(vrex::pattern_extra(flow1(b))); }

// The validator as the loader runs it over a region of `bytes` bytes.
bool region_sound(const void *region, std::size_t bytes) {
  if (!vrex::region_table_is_sound(region, bytes)) return false;
  const auto *root = static_cast<const rules_root *>(brp_get_pointer_with_number(region, 0));
  return root != nullptr && vrex::model_is_sound(region, bytes, root);
}

// ---- Damaged dumps ---------------------------------------------------------------------------------

// A damage is one field patched in a laid-out region of `size` bytes at base. It is applied to both
// copies that make a dump, so a pointer set to a record of the copy is relocated on restore while a
// raw value stays what it is.
using Patch = std::function<void(u8 *base, std::size_t size)>;

// Writes the region that build() lays out, with patch applied, as a dump file at path.
void write_patched_dump(const std::function<rdb::Region()> &build, const Patch &patch, const std::string &path) {
  rdb::Region a = build();
  rdb::Region b = build();
  ASSERT_EQ(a.size(), b.size());
  if (patch) {
    patch(static_cast<u8 *>(a.data()), a.size());
    patch(static_cast<u8 *>(b.data()), b.size());
  }
  ASSERT_EQ(brp_dump_area(a.data(), b.data(), path.c_str(), vrex::kDumpScrambleKey), 0);
}

void write_lock_file(const TempDir &d) { d.write(".vrex-lock", ""); }

// True while a mapping of this process is backed by the file at path.
bool mapped_here(const std::string &path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  }
  return false;
}

// One chain check of a call to eval with the flow "e|s|" in kScript, as the tool runs it.
check_result check_eval() {
  vrex_set_cur_php_fname(kScript, nullptr, 1);
  char flow[] = "e|s|";
  check_result r;
  vrex_check_chain(nullptr, &r, 0, "eval", flow, 4, 0, 0);
  return r;
}

struct Damage {
  const char *name;
  Patch patch;
};

std::vector<Damage> model_damages() {
  using namespace vrex;
  return {
      {"root too close to the region's end",
       [](u8 *b, std::size_t size) { brp_set_pointer_to_number(b, 0, b + size - kRulesRootSize / 2); }},
      {"pointer table never relocated",
       [](u8 *b, std::size_t) { store<std::uint64_t>(b, BRP_OFF_POINTERS_TABLE, kOutside); }},
      {"rule name never relocated",
       [](u8 *b, std::size_t) { store<std::uint64_t>(mut(rule1(b)), rr::rule_name, kOutside); }},
      {"unterminated name at the region's end",
       [](u8 *b, std::size_t size) {
         b[size - 1] = 'x';
         store_ptr(mut(rule1(b)), rr::rule_name, b + size - 1);
       }},
      {"next_rule cycle", [](u8 *b, std::size_t) { store_ptr(mut(rule2(b)), rr::next_rule, rule1(b)); }},
      {"chain list cycle",
       [](u8 *b, std::size_t) { store_ptr(mut(chain1(b)), rules_chain_off::next_chain, chain1(b)); }},
      {"rule link cycle",
       [](u8 *b, std::size_t) { store_ptr(mut(next_link(link1(b))), rule_link_off::next_link, link1(b)); }},
      {"false-positive item cycle",
       [](u8 *b, std::size_t) {
         const rule_record *item = fp_list(global_fp_set(root_of(b)), 0);
         store_ptr(mut(item), rr::next_rule, item);
       }},
      {"bucket array never relocated",
       [](u8 *b, std::size_t) { store<std::uint64_t>(function_letters(root_of(b)), kMapOffBuckets, kOutside); }},
      {"map node past the region's end",
       [](u8 *b, std::size_t size) {
         store_ptr(load_ptr<u8>(function_letters(root_of(b)), kMapOffBuckets), 0, b + size - 8);
       }},
      {"set item never relocated",
       [](u8 *b, std::size_t) {
         store<std::uint64_t>(load_ptr<u8>(target_set(root_of(b)), kRevSetOffItems), 0, kOutside);
       }},
      {"flow prefix length past the region's end",
       [](u8 *b, std::size_t size) { store<std::uint64_t>(mut(rule2(b)), rr::flow_prefix_length, size); }},
      // The compiled pattern's own size (the word behind its magic number) runs past the region,
      // with a record size that would allow it.
      {"pattern size past the region's end",
       [](u8 *b, std::size_t size) {
         store<std::uint32_t>(code1(b), 4, static_cast<std::uint32_t>(size));
         store<std::int32_t>(mut(flow1(b)), pattern_block_off::pattern_size, INT32_MAX);
       }},
      {"record's pattern size below the compiled size",
       [](u8 *b, std::size_t) { store<std::int32_t>(mut(flow1(b)), pattern_block_off::pattern_size, 16); }},
      {"bad pcre magic", [](u8 *b, std::size_t) { code1(b)[0] ^= 0xFF; }},
      // The header's character-table pointer (behind the 48 bytes of numeric fields) names memory
      // of the compiling process.
      {"character tables of another process", [](u8 *b, std::size_t) { store<std::uint64_t>(code1(b), 48, kOutside); }},
      {"extra block with a foreign flag",
       [](u8 *b, std::size_t) {
         const auto flags = load<unsigned long>(extra1(b), offsetof(pcre_extra, flags));
         store<unsigned long>(extra1(b), offsetof(pcre_extra, flags), flags | PCRE_EXTRA_EXECUTABLE_JIT);
       }},
      {"study data never relocated",
       [](u8 *b, std::size_t) { store<std::uint64_t>(extra1(b), offsetof(pcre_extra, study_data), kOutside); }},
  };
}

Patch damage_named(const std::string &name) {
  for (const Damage &d : model_damages())
    if (name == d.name) return d.patch;
  ADD_FAILURE() << "no damage " << name;
  return nullptr;
}

rdb::Region sample_region() { return rdb::build_region(sample_db()); }

TEST(ModelCheck, SoundDatabaseLoadsAndMatches) {
  rdb::Region region = sample_region();
  EXPECT_TRUE(region_sound(region.data(), region.size()));

  TempDir d;
  DataDirOverride over(d.path());
  rdb::install_database(sample_db(), d.path().string() + "/");
  ASSERT_EQ(vrex_make_global_copy(nullptr), vrex::kLoadOk);
  EXPECT_EQ(vrex::rules_region_release(), mmapdumpfile_free) << "the mapped twin is used when sound";
  const check_result r = check_eval();
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.chain_id, 1001);
  vrex_free_queue();
  vrex_free_global_copy();
}

// Each damage is refused by the validator over the restored dump file and mapped twin, and by the
// loader with code 2 and nothing loaded or mapped; the check then matches nothing.
TEST(ModelCheck, DamagedDatabasesAreRefused) {
  for (const Damage &damage : model_damages()) {
    SCOPED_TRACE(damage.name);
    TempDir d;
    DataDirOverride over(d.path());
    const std::string rules = d.file(".rules");
    const std::string twin = d.file(".rulesdump");
    write_patched_dump(sample_region, damage.patch, rules);
    write_lock_file(d);

    void *restored = brp_restore_dump(rules.c_str(), vrex::kDumpScrambleKey);
    ASSERT_NE(restored, nullptr) << "the damage keeps the checksum valid";
    EXPECT_FALSE(region_sound(restored, vrex::dump_file_region_bytes(rules.c_str())));
    std::free(restored);

    ASSERT_EQ(brp_create_mmap_dump(rules.c_str(), twin.c_str()), 0);
    brp_region_release_fn release = nullptr;
    void *mapped = brp_restore_mmap_dump(twin.c_str(), &release);
    ASSERT_NE(mapped, nullptr);
    EXPECT_FALSE(region_sound(mapped, vrex::mapped_region_bytes(mapped)));
    release(mapped);

    EXPECT_EQ(vrex_make_global_copy(nullptr), vrex::kLoadNotRestored);
    EXPECT_EQ(vrex_get_global_data(), nullptr);
    EXPECT_EQ(vrex::rules_region(), nullptr);
    EXPECT_EQ(vrex::current_function_letters(), nullptr);
    EXPECT_FALSE(mapped_here(twin)) << "the refused twin is unmapped";
    const check_result r = check_eval();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.chain_id, 0);

    load_options explicit_dump{};
    explicit_dump.dump_path = rules.c_str();
    EXPECT_EQ(vrex_make_global_copy(&explicit_dump), vrex::kLoadNotRestored);
    EXPECT_EQ(vrex_get_global_data(), nullptr);
    vrex_free_queue();
    vrex_free_global_copy();
  }
}

TEST(ModelCheck, UnsoundTwinFallsBackToASoundDumpFile) {
  TempDir d;
  DataDirOverride over(d.path());
  const std::string rules = d.file(".rules");
  write_patched_dump(sample_region, damage_named("rule name never relocated"), d.file("damaged"));
  ASSERT_EQ(brp_create_mmap_dump(d.file("damaged").c_str(), d.file(".rulesdump").c_str()), 0);
  rdb::InstallOptions o;
  o.forms = rdb::kDumpFile;
  rdb::install_database(sample_db(), d.path().string() + "/", o);
  const struct timespec older[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, rules.c_str(), older, 0), 0);

  ASSERT_EQ(vrex_make_global_copy(nullptr), vrex::kLoadOk);
  EXPECT_NE(vrex::rules_region_release(), mmapdumpfile_free) << "the dump file is restored";
  EXPECT_EQ(check_eval().chain_id, 1001);
  vrex_free_global_copy();
}

// Sound forms that must not be held against a file: NULL wherever the engine accepts NULL, fields
// that the engine does not read under the record's settings, patterns in the other byte order.
TEST(ModelCheck, AcceptsWhatTheEngineToleratesOrNeverReads) {
  using namespace vrex;
  struct Case {
    const char *name;
    Patch patch;
  };
  const Case cases[] = {
      {"as built", nullptr},
      {"rule linked as NULL", [](u8 *b, std::size_t) { store_ptr(mut(link1(b)), rule_link_off::link_rule, nullptr); }},
      {"compiled flow pattern NULL",
       [](u8 *b, std::size_t) { store_ptr(mut(flow1(b)), pattern_block_off::pattern_code, nullptr); }},
      {"flow prefix unused by a pattern rule",
       [](u8 *b, std::size_t) { store<std::uint64_t>(mut(rule1(b)), rr::flow_prefix, kOutside); }},
      {"function map unused without functions_only",
       [](u8 *b, std::size_t) {
         store<std::int32_t>(mut(rule2(b)), rr::functions_only, 0);
         store<std::uint64_t>(mut(rule2(b)), rr::rule_functions, kOutside);
       }},
      {"false-positive lists unused while their count is 0",
       [](u8 *b, std::size_t) {
         u8 *own = mut(rule_fp_set(rule2(b)));
         store<std::int32_t>(own, fp_set_off::fp_list_count, 0);
         store<std::uint64_t>(own, fp_set_off::fp_lists, kOutside);
       }},
      {"map value of a presence-only map never read",
       [](u8 *b, std::size_t) {
         const void *node = load_ptr<const void>(load_ptr<u8>(domain_names(root_of(b)), kMapOffBuckets), 0);
         store<std::uint64_t>(mut(node), kMapNodeOffValue, kOutside);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rdb::Region region = sample_region();
    if (c.patch) c.patch(static_cast<u8 *>(region.data()), region.size());
    EXPECT_TRUE(region_sound(region.data(), region.size()));
  }
}

void reverse_at(u8 *p, std::size_t off, std::size_t width) { std::reverse(p + off, p + off + width); }

// A compiled pattern and its study data as a machine of the other byte order stores them.
void reverse_pattern(u8 *code, const u8 *extra) {
  for (std::size_t off = 0; off < 24; off += 4) reverse_at(code, off, 4);
  for (std::size_t off = 24; off < 42; off += 2) reverse_at(code, off, 2);
  if (extra != nullptr && (vrex::load<unsigned long>(extra, offsetof(pcre_extra, flags)) & PCRE_EXTRA_STUDY_DATA)) {
    u8 *s = vrex::load_ptr<u8>(extra, offsetof(pcre_extra, study_data));
    reverse_at(s, 0, 4);
    reverse_at(s, 4, 4);
    reverse_at(s, 40, 4);
  }
}

TEST(ModelCheck, PatternsOfTheOtherByteOrderAreSizedAfterTurningThem) {
  rdb::Region region = sample_region();
  const u8 *base = static_cast<const u8 *>(region.data());
  reverse_pattern(code1(base), extra1(base));
  EXPECT_TRUE(region_sound(region.data(), region.size()));
  // Its size is still checked, in host order: one past the region is refused.
  std::uint32_t size = 0;
  std::memcpy(&size, code1(base) + 4, 4);
  const std::uint32_t huge = __builtin_bswap32(static_cast<std::uint32_t>(region.size()));
  vrex::store<std::uint32_t>(code1(base), 4, huge);
  vrex::store<std::int32_t>(mut(flow1(base)), vrex::pattern_block_off::pattern_size, INT32_MAX);
  EXPECT_FALSE(region_sound(region.data(), region.size()));
  vrex::store<std::uint32_t>(code1(base), 4, size);
  EXPECT_TRUE(region_sound(region.data(), region.size()));
  // After the loader's conversion the region is just as sound.
  vrex::convert_patterns_to_host_byte_order(root_of(base));
  EXPECT_TRUE(region_sound(region.data(), region.size()));
}

TEST(ModelCheck, RegionHeaderMustLieInsideAndMatchTheRestoredSize) {
  rdb::Region region = sample_region();
  const std::size_t size = region.size();
  EXPECT_TRUE(vrex::region_table_is_sound(region.data(), size));
  EXPECT_FALSE(vrex::region_table_is_sound(region.data(), size - 1)) << "header claims more than was restored";
  EXPECT_FALSE(vrex::region_table_is_sound(region.data(), BRP_REGION_HEADER_SIZE - 1));
  EXPECT_FALSE(vrex::region_table_is_sound(nullptr, size));
  // A pointer table whose slot 0 is the region's last 7 bytes.
  vrex::store_ptr(region.data(), BRP_OFF_POINTERS_TABLE, static_cast<u8 *>(region.data()) + size - 7);
  EXPECT_FALSE(vrex::region_table_is_sound(region.data(), size));
}

// ---- Per-script rules -------------------------------------------------------------------------

rdb::Rule script_rule(std::uint64_t id) {
  rdb::Rule r;
  r.rule_id = id;
  r.rule_name = "script rule";
  r.flow_pattern = rdb::compiled("^e\\|");
  r.uppercase_mode = 1;
  return r;
}

rdb::Region script_rules_region() { return rdb::build_script_rules_region({script_rule(7001), script_rule(7002)}); }

rdb::Region script_index_region() {
  rdb::ScriptRulesIndex index;
  index.entries = {{"*", std::string("all")}, {"/var/www/other.php", std::string("other")}};
  return rdb::build_script_index_region(index);
}

const rule_record *first_script_rule(const u8 *b) {
  return static_cast<const rule_record *>(brp_get_pointer_with_number(b, 0));
}
const map *index_map(const u8 *b) { return static_cast<const map *>(brp_get_pointer_with_number(b, 0)); }

// A sound empty database is installed so that a load reads the script-rules index.
struct ScriptRulesFixture : ::testing::Test {
  void SetUp() override {
    rdb::InstallOptions o;
    o.forms = rdb::kDumpFile;
    rdb::install_database(rdb::Database{}, tmp.path().string() + "/", o);
  }
  void TearDown() override {
    vrex_free_queue();
    vrex_free_global_copy();
  }
  TempDir tmp;
  DataDirOverride data{tmp.path()};
  std::string dir = rdb::script_rules_dir(tmp.path().string());
};

TEST_F(ScriptRulesFixture, UnsoundRulesFilesGiveTheKeyNoRules) {
  using namespace vrex;
  struct Case {
    const char *name;
    Patch dump_file;  // damage of stem.srule (no patch: sound)
    Patch mapped;     // damage of stem.sruledump; absent when null and mapped_form is false
    bool mapped_form;
    bool has_rules;
  };
  const Patch cycle = [](u8 *b, std::size_t) {
    store_ptr(mut(vrex::next_rule(first_script_rule(b))), rr::next_rule, first_script_rule(b));
  };
  const Patch raw_name = [](u8 *b, std::size_t) {
    store<std::uint64_t>(mut(first_script_rule(b)), rr::rule_name, kOutside);
  };
  const Patch bad_magic = [](u8 *b, std::size_t) { mut(pattern_code(flow_pattern(first_script_rule(b))))[0] ^= 0xFF; };
  const Case cases[] = {
      {"sound dump file", nullptr, nullptr, false, true},
      {"next_rule cycle", cycle, nullptr, false, false},
      {"name never relocated", raw_name, nullptr, false, false},
      {"bad pcre magic", bad_magic, nullptr, false, false},
      {"unsound mapped form, sound dump file", nullptr, cycle, true, true},
      {"both forms unsound", raw_name, cycle, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    rdb::ScriptRulesIndex index;
    index.entries = {{"*", std::string("all")}};
    rdb::write_script_rules_index(index, dir, rdb::kDumpFile);
    write_patched_dump(script_rules_region, c.dump_file, dir + "all.srule");
    if (c.mapped_form) {
      write_patched_dump(script_rules_region, c.mapped, dir + "mapped.srule");
      ASSERT_EQ(brp_create_mmap_dump((dir + "mapped.srule").c_str(), (dir + "all.sruledump").c_str()), 0);
    }

    ASSERT_EQ(vrex_make_global_copy(nullptr), kLoadOk);
    ASSERT_NE(script_rules_index(), nullptr);
    const check_result r = check_eval();
    EXPECT_EQ(r.result, c.has_rules ? 1 : 0);
    EXPECT_EQ(r.chain_id, c.has_rules ? 7001 : 0);
    EXPECT_FALSE(mapped_here(dir + "all.sruledump")) << "a refused mapped form is unmapped";
    vrex_free_queue();
    vrex_free_global_copy();
  }
}

TEST_F(ScriptRulesFixture, UnsoundIndexTurnsScriptRulesOff) {
  using namespace vrex;
  struct Case {
    const char *name;
    Patch patch;
  };
  const Case cases[] = {
      {"sound", nullptr},
      {"index map past the region's end",
       [](u8 *b, std::size_t size) { brp_set_pointer_to_number(b, 0, b + size - kMapRecordSize / 2); }},
      {"bucket array never relocated",
       [](u8 *b, std::size_t) { store<std::uint64_t>(mut(index_map(b)), kMapOffBuckets, kOutside); }},
      {"stem never relocated",
       [](u8 *b, std::size_t) {
         const u8 *buckets = load_ptr<const u8>(index_map(b), kMapOffBuckets);
         const std::uint32_t count = load_u32(index_map(b), kMapOffBucketCount);
         for (std::uint32_t i = 0; i < count; ++i)
           for (const u8 *n = load_ptr<const u8>(buckets, i * 8); n != nullptr;
                n = load_ptr<const u8>(n, kMapNodeOffNext))
             store<std::uint64_t>(load_ptr<u8>(n, kMapNodeOffValue), 0, kOutside);
       }},
      {"node chain cycle",
       [](u8 *b, std::size_t) {
         const u8 *buckets = load_ptr<const u8>(index_map(b), kMapOffBuckets);
         const std::uint32_t count = load_u32(index_map(b), kMapOffBucketCount);
         for (std::uint32_t i = 0; i < count; ++i)
           if (const u8 *n = load_ptr<const u8>(buckets, i * 8); n != nullptr) store_ptr(mut(n), kMapNodeOffNext, n);
       }},
  };
  rdb::write_script_rules({script_rule(7001)}, dir, "all", rdb::kDumpFile);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir + "autorules.slist");
    std::filesystem::remove(dir + "autorules.slistdump");
    write_patched_dump(script_index_region, c.patch, dir + "autorules.slist");
    ASSERT_EQ(brp_create_mmap_dump((dir + "autorules.slist").c_str(), (dir + "autorules.slistdump").c_str()), 0);

    ASSERT_EQ(vrex_make_global_copy(nullptr), kLoadOk);
    const bool sound = c.patch == nullptr;
    EXPECT_EQ(script_rules_index() != nullptr, sound);
    EXPECT_EQ(check_eval().chain_id, sound ? 7001 : 0);
    EXPECT_EQ(mapped_here(dir + "autorules.slistdump"), sound) << "only a sound index stays mapped";
    vrex_free_queue();
    vrex_free_global_copy();
  }
}

// ---- Size ---------------------------------------------------------------------------------------

TEST(ModelCheck, TenThousandRulesValidateInReasonableTime) {
  rdb::Database db;
  db.hook("eval", 'e');
  rdb::Chain chain;
  chain.chain_key = 1;
  chain.chain_name = "all";
  for (std::uint64_t i = 0; i < 10000; ++i) {
    rdb::Rule r;
    r.rule_id = 20000 + i;
    r.rule_name = "rule " + std::to_string(i);
    r.flow_pattern = rdb::compiled("^e\\|(s|f)\\|");
    r.param_test = rdb::regex_test("passwd$");
    r.script_test_kind = 1;
    r.script_suffix = ".php";
    r.rule_fp_set.lists = {{"index.php", {rdb::compiled("^E")}}};
    chain.rules.push_back(db.add_rule(r));
  }
  db.chains = {chain};
  rdb::Region region = rdb::build_region(db);
  const auto start = std::chrono::steady_clock::now();
  const bool sound = region_sound(region.data(), region.size());
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(sound);
  std::printf("validated 10000 rules (%zu bytes) in %.1f ms\n", region.size(), elapsed.count());
}

}  // namespace
