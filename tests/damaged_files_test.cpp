// Damaged installed files, seen through a whole load and check: every file the engine reads is cut
// at each tenth of its length, replaced by random bytes and broken in the fields it trusts; a
// damaged file is refused and the load falls back to the next form in its order, or loads nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "db/exclude_list.h"
#include "db/loader.h"
#include "db/pd_database.h"
#include "compiler/exclude_list_writer.h"
#include "compiler/pd_builder.h"
#include "compiler/rules_builder.h"
#include "support/installed_fixtures.h"
#include "support/temp_dir.h"
#include "compiler/whitelist_writer.h"
#include "util/bytes.h"

namespace {

namespace fs = std::filesystem;
namespace rdb = vrex::rulesdb;
using vrex::testing::DataDirOverride;
using vrex::testing::read_file;
using vrex::testing::TempDir;

constexpr time_t kBaseTime = 1700000000;
constexpr const char *kScript = "/srv/www/exempt.php";

void set_mtime(const std::string &path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// True while any mapping of this process is backed by the file at path.
bool mapped_here(const std::string &path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t at = line.find('/');
    if (at != std::string::npos && line.compare(at, path.size(), path) == 0 &&
        (line.size() == at + path.size() || line[at + path.size()] == ' '))
      return true;
  }
  return false;
}

struct Variant {
  std::string name;
  std::string bytes;
};
using Variants = std::vector<Variant>;

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string b(n, '\0');
  for (char &c : b) c = static_cast<char>(gen() & 0xFF);
  return b;
}

// The file cut at 0, 1, ... 9 tenths of its length, and as many random bytes as it holds.
Variants cuts_and_noise(const std::string &good, std::uint32_t seed) {
  Variants v;
  for (int k = 0; k < 10; ++k)
    v.push_back({"cut at " + std::to_string(k) + "/10", good.substr(0, good.size() * k / 10)});
  v.push_back({"random bytes", random_bytes(good.size(), seed)});
  return v;
}

void add(Variants &v, const std::string &good, const char *name, const std::function<void(std::string &)> &damage) {
  std::string b = good;
  damage(b);
  v.push_back({name, b});
}

template <typename T>
void put(std::string &b, std::size_t at, T value) {
  vrex::store<T>(b.data(), at, value);
}

// Dump-file form: header magic(1) region_size(8) checksum(4) reloc_count(8), records of 16 bytes,
// then the scrambled image.
Variants damaged_dump_files(const std::string &good) {
  Variants v = cuts_and_noise(good, 11);
  const std::uint64_t size = vrex::load_u64(good.data(), 1);
  const std::uint64_t relocs = vrex::load_u64(good.data(), 13);
  const std::size_t image = 21 + 16 * relocs;
  EXPECT_GT(relocs, 0u) << "the sample database must hold pointers";
  EXPECT_EQ(good.size(), image + size);
  add(v, good, "magic", [](std::string &b) { b[0] = 27; });
  add(v, good, "checksum changed", [](std::string &b) { put<std::uint32_t>(b, 9, vrex::load_u32(b.data(), 9) ^ 0x100); });
  add(v, good, "checksum zero", [](std::string &b) { put<std::uint32_t>(b, 9, 0); });
  add(v, good, "region size zero", [](std::string &b) { put<std::uint64_t>(b, 1, 0); });
  add(v, good, "region size one more", [size](std::string &b) { put<std::uint64_t>(b, 1, size + 1); });
  add(v, good, "region size of 2^40", [](std::string &b) { put<std::uint64_t>(b, 1, std::uint64_t{1} << 40); });
  add(v, good, "one record more", [relocs](std::string &b) { put<std::uint64_t>(b, 13, relocs + 1); });
  add(v, good, "record count of 2^60", [](std::string &b) { put<std::uint64_t>(b, 13, std::uint64_t{1} << 60); });
  add(v, good, "record count all ones", [](std::string &b) { put<std::uint64_t>(b, 13, ~std::uint64_t{0}); });
  add(v, good, "record field past the image", [size](std::string &b) { put<std::uint64_t>(b, 21, size - 4); });
  add(v, good, "record field far outside", [](std::string &b) { put<std::uint64_t>(b, 21, ~std::uint64_t{0} - 3); });
  add(v, good, "record target past the image", [size](std::string &b) { put<std::uint64_t>(b, 29, size); });
  // Records that stay inside the image but no longer describe it: the checksum does not cover them.
  add(v, good, "record target moved inside the image", [](std::string &b) {
    put<std::uint64_t>(b, 29, vrex::load_u64(b.data(), 29) ^ 0x10);
  });
  add(v, good, "record field moved inside the image", [](std::string &b) {
    put<std::uint64_t>(b, 21, vrex::load_u64(b.data(), 21) ^ 0x08);
  });
  add(v, good, "last record's target moved by one", [image](std::string &b) {
    put<std::uint64_t>(b, image - 8, vrex::load_u64(b.data(), image - 8) + 1);
  });
  add(v, good, "two records' fields exchanged", [](std::string &b) {
    const std::uint64_t first = vrex::load_u64(b.data(), 21);
    put<std::uint64_t>(b, 21, vrex::load_u64(b.data(), 37));
    put<std::uint64_t>(b, 37, first);
  });
  add(v, good, "a record repeated over the next", [](std::string &b) { b.replace(37, 16, b.substr(21, 16)); });
  add(v, good, "one image byte changed", [image, size](std::string &b) { b[image + size / 2] ^= 0x01; });
  add(v, good, "random image behind a good header", [image](std::string &b) {
    b.replace(image, b.size() - image, random_bytes(b.size() - image, 12));
  });
  return v;
}

// Mapped form: magic(4) reserved(4) mmap_ptr(8) header_size(8) data_size(8), then the image.
Variants damaged_mapped_dumps(const std::string &good, const void *address_in_use) {
  Variants v = cuts_and_noise(good, 21);
  const std::uint64_t data_size = vrex::load_u64(good.data(), 24);
  add(v, good, "magic", [](std::string &b) { put<std::int32_t>(b, 0, 29); });
  add(v, good, "address zero", [](std::string &b) { put<std::uint64_t>(b, 8, 0); });
  add(v, good, "address taken in this process", [address_in_use](std::string &b) { vrex::store_ptr(b.data(), 8, address_in_use); });
  add(v, good, "address in the kernel's half", [](std::string &b) { put<std::uint64_t>(b, 8, 0xffff800000000000ull); });
  add(v, good, "header size 16", [](std::string &b) { put<std::uint64_t>(b, 16, 16); });
  add(v, good, "data size one more", [data_size](std::string &b) { put<std::uint64_t>(b, 24, data_size + 1); });
  add(v, good, "data size of 2^62", [](std::string &b) { put<std::uint64_t>(b, 24, std::uint64_t{1} << 62); });
  add(v, good, "data size all ones", [](std::string &b) { put<std::uint64_t>(b, 24, ~std::uint64_t{0}); });
  return v;
}

// A chain every check walks, with one rule that matches a flow whose newest call is "e".
rdb::Database chained_db(std::uint64_t rule_id, std::int64_t signature) {
  rdb::Database db;
  db.database_signature = signature;
  rdb::Rule r;
  r.rule_id = rule_id;
  r.rule_name = "rule " + std::to_string(rule_id);
  r.flow_pattern = rdb::compiled("e\\|");
  rdb::Chain chain;
  chain.chain_key = 3;
  chain.chain_name = "always";
  chain.check_always = 1;
  chain.rules.push_back(db.add_rule(r));
  db.chains.push_back(chain);
  return db;
}

rdb::Rule e_rule(std::uint64_t id) {
  rdb::Rule r;
  r.rule_id = id;
  r.rule_name = "script rule " + std::to_string(id);
  r.flow_pattern = rdb::compiled("e\\|");
  return r;
}

// What one load and one check with key 0 over the flow "e|" gave.
struct Answer {
  int code = -1;
  std::int64_t sig = 0;
  int version = -1;
  bool mapped = false;         // the region came from a mapped dump
  std::int32_t chain_id = -1;  // -1 when the load failed
  int exempt = -1;             // whitelist lookup of rule 100 for kScript
  bool left_loaded = true;     // after a failed load: anything still current
};

Answer load_and_check() {
  Answer a;
  a.code = vrex_make_global_copy(nullptr);
  a.sig = vrex_get_current_db_sig();
  a.version = vrex_get_database_version();
  a.mapped = vrex::rules_region_release() == &mmapdumpfile_free;
  a.left_loaded = vrex_get_global_data() != nullptr || vrex::rules_region() != nullptr || vrex::pd_map() != nullptr;
  if (a.code == 0) {
    vrex_set_cur_php_fname(kScript, nullptr, 1);
    a.exempt = vrex_is_file_white_listed(100);
    check_result r;
    std::memset(&r, 0, sizeof r);
    char flow[] = "e|";
    vrex_check_chain(nullptr, &r, 0, "fopen", flow, 2, 0, 0);
    a.chain_id = r.chain_id;
  }
  vrex_free_queue();
  vrex_free_global_copy();
  return a;
}

class Damaged : public ::testing::Test {
 protected:
  TempDir dir;
  DataDirOverride data{dir.path()};
  std::string root() const { return dir.path().string() + "/"; }
  void put_file(const std::string &rel, const std::string &bytes) { dir.write(rel, bytes); }
  void TearDown() override { vrex_free_global_copy(); }
};

TEST_F(Damaged, DumpFileIsRefusedAndNothingStaysLoaded) {
  rdb::install_database(chained_db(100, 1111), root(), {.versioned = false, .forms = rdb::kDumpFile});
  const std::string good = read_file(dir.file(".rules"));
  const Answer ok = load_and_check();
  ASSERT_EQ(ok.code, 0);
  ASSERT_EQ(ok.chain_id, 100);

  const std::string path = dir.file(".rules");
  for (const Variant &v : damaged_dump_files(good)) {
    SCOPED_TRACE(v.name);
    put_file(".rules", v.bytes);
    const Answer a = load_and_check();
    EXPECT_EQ(a.code, vrex::kLoadNotRestored);
    EXPECT_FALSE(a.left_loaded);
    EXPECT_EQ(a.sig, 0);
    // The same file named explicitly fails the same way.
    load_options o = {path.c_str(), nullptr};
    EXPECT_EQ(vrex_make_global_copy(&o), vrex::kLoadNotRestored);
    EXPECT_EQ(vrex_get_global_data(), nullptr);
    EXPECT_EQ(vrex::rules_region(), nullptr);
  }
  put_file(".rules", good);
  EXPECT_EQ(load_and_check().chain_id, 100);
}

TEST_F(Damaged, MappedTwinFallsBackToTheDumpFile) {
  // The dump file holds database 1111 (rule 100), the twin another one, 2222 (rule 200), so the
  // answer tells which form was used.
  rdb::install_database(chained_db(100, 1111), root(), {.versioned = false, .forms = rdb::kDumpFile});
  rdb::write_rules(chained_db(200, 2222), dir.file("other.rules"), rdb::kMappedDump);
  const std::string good_twin = read_file(dir.file("other.rulesdump"));
  const std::string good_rules = read_file(dir.file(".rules"));
  const std::string twin = dir.file(".rulesdump");
  auto place = [&](const std::string &twin_bytes, const std::string &rules_bytes) {
    put_file(".rulesdump", twin_bytes);
    put_file(".rules", rules_bytes);
    set_mtime(dir.file(".rules"), kBaseTime);
    set_mtime(twin, kBaseTime);
  };
  place(good_twin, good_rules);
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  ASSERT_TRUE(mapped_here(twin));
  vrex_free_global_copy();
  ASSERT_FALSE(mapped_here(twin));
  Answer a = load_and_check();
  ASSERT_EQ(a.code, 0);
  ASSERT_TRUE(a.mapped);
  ASSERT_EQ(a.chain_id, 200);

  // A page of this process whose address a damaged twin records.
  void *in_use = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(in_use, MAP_FAILED);
  std::string bad_rules = good_rules;
  bad_rules[9] ^= 0x01;  // checksum
  for (const Variant &v : damaged_mapped_dumps(good_twin, in_use)) {
    SCOPED_TRACE(v.name);
    place(v.bytes, good_rules);
    a = load_and_check();
    EXPECT_EQ(a.code, 0);
    EXPECT_FALSE(a.mapped);
    EXPECT_EQ(a.sig, 1111);
    EXPECT_EQ(a.chain_id, 100);
    EXPECT_FALSE(mapped_here(twin)) << "a refused twin stays mapped";

    // With the dump file damaged as well nothing can be loaded.
    place(v.bytes, bad_rules);
    a = load_and_check();
    EXPECT_EQ(a.code, vrex::kLoadNotRestored);
    EXPECT_FALSE(a.left_loaded);
    EXPECT_FALSE(mapped_here(twin));
  }
  munmap(in_use, 4096);
}

TEST_F(Damaged, NewerDamagedCopyIsNotReplacedByTheOlderOne) {
  // The newer pair is the one chosen; when its dump file is damaged the older pair is not tried.
  rdb::install_database(chained_db(100, 1111), root(), {.versioned = false, .forms = rdb::kDumpFile});
  rdb::install_database(chained_db(200, 2222), root(), {.versioned = true, .forms = rdb::kDumpFile});
  const std::string versioned = dir.file("sigs/PA_RULES_VERSION/.rules");
  set_mtime(dir.file(".rules"), kBaseTime);
  set_mtime(versioned, kBaseTime + 1);
  ASSERT_EQ(load_and_check().chain_id, 200);
  std::string bytes = read_file(versioned);
  bytes.resize(bytes.size() / 2);
  put_file("sigs/PA_RULES_VERSION/.rules", bytes);
  set_mtime(versioned, kBaseTime + 1);
  const Answer a = load_and_check();
  EXPECT_EQ(a.code, vrex::kLoadNotRestored);
  EXPECT_FALSE(a.left_loaded);
  EXPECT_STREQ(vrex_get_current_db_path(), versioned.c_str());
}

TEST_F(Damaged, SecondGenerationFileFallsBackToTheFirstGeneration) {
  rdb::install_database(chained_db(100, 1111), root(), {.versioned = false, .forms = rdb::kDumpFile});
  const vrex::testing::PdFile pd = vrex::testing::sample_pd(-7);
  const std::string v2 = dir.file(".rules.v2");
  put_file(".rules.v2", pd.bytes);
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  ASSERT_TRUE(mapped_here(v2));
  vrex_free_global_copy();
  Answer a = load_and_check();
  ASSERT_EQ(a.code, 0);
  ASSERT_EQ(a.version, 1);
  ASSERT_EQ(a.sig, -7);
  ASSERT_EQ(a.chain_id, 0);  // the first-generation chains are not walked

  const vrex::testing::PdLayout &l = pd.layout;
  ASSERT_FALSE(l.functions.empty());
  ASSERT_FALSE(l.rules.empty() || l.rules[0].empty());
  const std::uint64_t end = pd.bytes.size();
  Variants variants = cuts_and_noise(pd.bytes, 31);
  const std::string &good = pd.bytes;
  add(variants, good, "magic", [](std::string &b) { b[1] = 0x37; });
  add(variants, good, "version 1793", [](std::string &b) { put<std::uint64_t>(b, 8, 1793); });
  add(variants, good, "no bitset words", [](std::string &b) { put<std::int32_t>(b, 20, 0); });
  add(variants, good, "negative bitset words", [](std::string &b) { put<std::int32_t>(b, 20, -1); });
  add(variants, good, "bitset words beyond the file", [](std::string &b) { put<std::int32_t>(b, 20, 0x7fffffff); });
  add(variants, good, "initial bits outside", [end](std::string &b) { put<std::uint64_t>(b, 32, end); });
  add(variants, good, "function outside", [end](std::string &b) { put<std::uint64_t>(b, 96, end + 64); });
  add(variants, good, "function offset wrapping", [](std::string &b) { put<std::uint64_t>(b, 96, ~std::uint64_t{0} - 8); });
  add(variants, good, "database table outside", [end](std::string &b) { put<std::uint64_t>(b, 56, end - 4); });
  add(variants, good, "first image outside", [&l, end](std::string &b) { put<std::uint64_t>(b, l.database_table, end + 8); });
  add(variants, good, "function name outside", [&l, end](std::string &b) { put<std::uint64_t>(b, l.functions[0], end); });
  add(variants, good, "flow database outside", [&l, end](std::string &b) { put<std::uint64_t>(b, l.functions[0] + 24, end - 2); });
  // The function's rule list follows its suppression list (one entry and the terminator).
  const std::uint64_t rule_slot = l.functions[0] + 64 + 16;
  ASSERT_EQ(vrex::load_u64(good.data(), rule_slot), l.rules[0][0]);
  add(variants, good, "rule outside", [rule_slot, end](std::string &b) { put<std::uint64_t>(b, rule_slot, end - 8); });
  add(variants, good, "rule name outside", [&l, end](std::string &b) { put<std::uint64_t>(b, l.rules[0][0] + 24, end + 1); });
  add(variants, good, "function table without its end", [end](std::string &b) {
    // The table runs on into the file's last bytes: every slot after the first points outside.
    for (std::uint64_t at = 104; at + 8 <= end && at < 104 + 64; at += 8) put<std::uint64_t>(b, at, end + at);
  });

  for (const Variant &v : variants) {
    SCOPED_TRACE(v.name);
    put_file(".rules.v2", v.bytes);
    a = load_and_check();
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.version, 0);
    EXPECT_EQ(a.sig, 1111);
    EXPECT_EQ(a.chain_id, 100);
    EXPECT_STREQ(vrex_get_current_db_path(), dir.file(".rules").c_str());
    EXPECT_FALSE(mapped_here(v2)) << "a refused file stays mapped";
    EXPECT_EQ(vrex::pd_fd(), -1);
  }
}

// The table record of the mapped second-generation database, caught by the enumeration.
const pd_function *g_first_record = nullptr;
void catch_first(const char *, const char *, int, int, const pd_function *record) {
  if (g_first_record == nullptr) g_first_record = record;
}

// The second-generation check of the first table function over the flow "e|"; -1 when nothing
// is mapped.
std::int32_t pd_check_first_function() {
  g_first_record = nullptr;
  if (vrex_pd_database_func_foreach(catch_first) != 1 || g_first_record == nullptr) return -1;
  check_result r;
  std::memset(&r, 0, sizeof r);
  char flow[] = "e|";
  vrex_pd_database_check(&r, g_first_record, flow, 2, 0, 0, 0);
  return r.chain_id;
}

TEST_F(Damaged, SecondGenerationImageBytesNeverReachAScan) {
  // Bytes changed inside a Hyperscan image behind its head: a changed bytecode byte breaks the
  // checksum the image carries, and the file is refused; a head the runtime refuses maps the file
  // without scratch space, and a check then finds nothing.
  rdb::install_database(chained_db(100, 1111), root(), {.versioned = false, .forms = rdb::kDumpFile});
  const vrex::testing::PdFile pd = vrex::testing::sample_pd(-7);
  put_file(".rules.v2", pd.bytes);
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  ASSERT_EQ(vrex_get_database_version(), 1);
  ASSERT_EQ(pd_check_first_function(), 5000);
  vrex_free_global_copy();

  const std::vector<std::uint64_t> &images = pd.layout.images;
  ASSERT_FALSE(images.empty());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::uint64_t from = images[i];
    const std::uint64_t to = i + 1 < images.size() ? images[i + 1] : pd.bytes.size();
    for (std::uint64_t at = from + 8; at < to; at += (to - from) / 7 + 1) {
      SCOPED_TRACE("image " + std::to_string(i) + " byte " + std::to_string(at - from));
      std::string b = pd.bytes;
      b[at] ^= 0x5A;
      put_file(".rules.v2", b);
      ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
      if (at >= from + vrex::load_u32(pd.bytes.data(), from + vrex::kPdImageBytecodeOffset)) {
        EXPECT_EQ(vrex_get_database_version(), 0) << "a damaged bytecode was mapped";
      }
      if (vrex_get_database_version() == 1) {
        EXPECT_EQ(vrex::pd_scratch(), nullptr);
        EXPECT_NE(pd_check_first_function(), 5000);
      } else {
        EXPECT_EQ(vrex_get_current_db_sig(), 1111);
      }
      vrex_free_global_copy();
    }
  }
}

TEST_F(Damaged, WhitelistLoadsNothingAndTheDatabaseStillLoads) {
  // Rule 100 matches "e|"; the whitelist exempts it for kScript in its last entry, so every cut
  // drops that entry.
  rdb::install_database(chained_db(100, 1111), root(), {.versioned = false, .forms = rdb::kDumpFile});
  std::vector<std::uint32_t> many = {100};
  for (std::uint32_t i = 0; i < 80; ++i) many.push_back(5000 + i);
  const std::vector<vrex::testing::WhitelistEntry> entries = {{"/srv/a.php", {7}}, {"/srv/b.php", {8, 9}},
                                                               {kScript, many}};
  struct Kind {
    const char *name;
    std::string good;
    std::function<void(Variants &, const std::string &)> more;
  };
  const std::string v4 = vrex::testing::whitelist_file_v4(entries);
  // Start of the last entry and of its count byte.
  std::size_t last = 4, count_at = 0;
  for (std::size_t pos = 4; pos < v4.size();) {
    last = pos;
    count_at = pos + 2 + vrex::load_u16(v4.data(), pos);
    pos = count_at + 1 + 4 * static_cast<unsigned char>(v4[count_at]);
  }
  ASSERT_EQ(static_cast<unsigned char>(v4[count_at]), many.size());
  const Kind kinds[] = {
      {"version 3", vrex::testing::whitelist_file_v3(entries),
       [](Variants &v, const std::string &g) {
         add(v, g, "one byte more", [](std::string &b) { b.push_back('\0'); });
         add(v, g, "random records behind the version", [](std::string &b) { b.replace(4, b.size() - 4, random_bytes(b.size() - 4, 41)); });
       }},
      {"version 4", v4,
       [last, count_at](Variants &v, const std::string &g) {
         add(v, g, "name length past the end", [last](std::string &b) { put<std::uint16_t>(b, last, 0xFFFF); });
         add(v, g, "count past the end", [count_at](std::string &b) { b[count_at] = static_cast<char>(255); });
         add(v, g, "random entries behind the version", [](std::string &b) { b.replace(4, b.size() - 4, random_bytes(b.size() - 4, 42)); });
       }},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    put_file("rules_whitelist", k.good);
    Answer a = load_and_check();
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(a.exempt, 1);
    ASSERT_EQ(a.chain_id, 0);
    Variants variants = cuts_and_noise(k.good, 40);
    k.more(variants, k.good);
    for (const Variant &v : variants) {
      SCOPED_TRACE(v.name);
      put_file("rules_whitelist", v.bytes);
      a = load_and_check();
      EXPECT_EQ(a.code, 0);
      EXPECT_EQ(a.exempt, 0);
      EXPECT_EQ(a.chain_id, 100);
    }
  }
}

TEST_F(Damaged, ScriptRulesFallBackToTheFileFormOrTurnOff) {
  // A database without chains: only per-script rules (for every script) can match. Each file has
  // two forms holding different rules: the mapped index names stem "m", the file-form index stem
  // "f"; each stem's mapped rules are rule 901/911, its file-form rules 902/912.
  rdb::install_database(rdb::Database{}, root(), {.versioned = false, .forms = rdb::kDumpFile});
  const std::string sdir = rdb::script_rules_dir(root());
  rdb::ScriptRulesIndex mapped_index, file_index;
  mapped_index.entries = {{"*", std::string("m")}};
  file_index.entries = {{"*", std::string("f")}};
  rdb::write_script_rules_index(mapped_index, sdir, rdb::kMappedDump);
  rdb::write_script_rules_index(file_index, sdir, rdb::kDumpFile);
  rdb::write_script_rules({e_rule(901)}, sdir, "m", rdb::kMappedDump);
  rdb::write_script_rules({e_rule(902)}, sdir, "m", rdb::kDumpFile);
  rdb::write_script_rules({e_rule(911)}, sdir, "f", rdb::kMappedDump);
  rdb::write_script_rules({e_rule(912)}, sdir, "f", rdb::kDumpFile);
  const std::string rel = "scriptward.compiled.rules/";
  ASSERT_EQ(load_and_check().chain_id, 901);

  void *in_use = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(in_use, MAP_FAILED);
  struct Case {
    const char *file;          // damaged file
    const char *also_missing;  // removed with it, or NULL
    bool mapped_form;
    std::int32_t expect;  // chain identifier of the check afterwards
  };
  const Case cases[] = {
      {"autorules.slistdump", nullptr, true, 911},       // the file-form index, stem "f", its mapped rules
      {"autorules.slist", "autorules.slistdump", false, 0},  // no usable index: per-script rules off
      {"m.sruledump", nullptr, true, 902},               // stem "m" from its file form
      {"m.srule", "m.sruledump", false, 0},              // stem "m" has no usable rules
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(rel + c.file);
    const std::string good = read_file(path);
    const std::string moved = c.also_missing ? read_file(dir.file(rel + c.also_missing)) : "";
    if (c.also_missing) fs::remove(dir.file(rel + c.also_missing));
    const Variants variants = c.mapped_form ? damaged_mapped_dumps(good, in_use) : damaged_dump_files(good);
    for (const Variant &v : variants) {
      SCOPED_TRACE(v.name);
      put_file(rel + c.file, v.bytes);
      const Answer a = load_and_check();
      EXPECT_EQ(a.code, 0);
      EXPECT_EQ(a.chain_id, c.expect);
      EXPECT_FALSE(mapped_here(path));
    }
    put_file(rel + c.file, good);
    if (c.also_missing) put_file(rel + c.also_missing, moved);
    ASSERT_EQ(load_and_check().chain_id, 901);
  }
  munmap(in_use, 4096);
}

TEST_F(Damaged, ExcludeListIsNotUsed) {
  const std::string good = vrex::exclude_list::compile("^/etc/(passwd|shadow|group)$");
  const std::string path = vrex::exclude_list::list_path(root());
  auto check = [] {
    vrex_free_func_params_new();
    EXPECT_EQ(vrex_add_func_param_new("/etc/passwd", 11), 0);
    return vrex_check_exclude_list();
  };
  Variants variants = cuts_and_noise(good, 51);
  add(variants, good, "pattern size beyond the file", [](std::string &b) {
    // The saved form starts with its magic word and its total size.
    put<std::uint32_t>(b, 4, vrex::load_u32(b.data(), 4) + 64);
  });
  time_t t = kBaseTime;
  for (const Variant &v : variants) {
    SCOPED_TRACE(v.name);
    vrex::exclude_list::write_file(path, good);
    set_mtime(path, ++t);
    vrex_load_exclude_list(nullptr);
    ASSERT_EQ(check(), 1);
    vrex::exclude_list::write_file(path, v.bytes);
    set_mtime(path, ++t);
    vrex_load_exclude_list(nullptr);
    // An empty file is never loaded and leaves the list in use; any other damage drops it.
    EXPECT_EQ(check(), v.bytes.empty() ? 1 : 0);
  }
  vrex_free_exclude_list();
}

}  // namespace
