// Database loading and release: file and form choice by modification time, the locked restore,
// load codes, the second-generation path, byte-order conversion of stored patterns, release.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pcre.h>

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "db/loader.h"
#include "db/model.h"
#include "db/pd_database.h"
#include "context/script.h"
#include "engine/script_rules.h"
#include "compiler/pd_builder.h"
#include "compiler/rules_builder.h"
#include "support/temp_dir.h"
#include "util/bytes.h"

namespace {

namespace rdb = vrex::rulesdb;
using vrex::testing::DataDirOverride;
using vrex::testing::TempDir;

// Fixed timestamp that the case tables add small offsets to, so which of two files is newer comes
// from the table and not from how quickly the test wrote them.
constexpr time_t kBaseTime = 1700000000;

// Sets access and modification time alike, with zero nanoseconds, so two files given the same
// second compare as exactly equal. The assertion returns from this helper alone: a failure is
// recorded, but the calling test runs on.
void set_mtime(const std::string &path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The signature is the one thing set here, and it is enough: the tests tell which file was loaded
// by giving the candidates different signatures and reading back vrex_get_current_db_sig().
rdb::Database signed_db(std::int64_t signature) {
  rdb::Database db;
  db.database_signature = signature;
  return db;
}

// A rules dump (file form) at data_dir + rel with the given signature; the lock file is made too.
void install_rules(const TempDir &dir, bool versioned, std::int64_t signature, unsigned forms = rdb::kDumpFile) {
  rdb::InstallOptions o;
  o.versioned = versioned;
  o.forms = forms;
  rdb::install_database(signed_db(signature), dir.path().string() + "/", o);
}

// A mapped dump of another database written as the twin at path (the ".rulesdump" name).
void write_twin(const TempDir &dir, const std::string &twin_path, std::int64_t signature) {
  const std::string scratch = dir.file("scratch.rules");
  // The mapped form lands beside the given name with "dump" appended, so "scratch.rules" yields
  // "scratch.rulesdump". Writing under a scratch name and renaming that one file leaves an
  // installed ".rules" as it was.
  rdb::write_rules(signed_db(signature), scratch, rdb::kMappedDump);
  std::filesystem::rename(scratch + "dump", twin_path);
}

bool all_zero(const void *p, std::size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// The loaded database is process-wide state, so the fixture ties it to a private data directory.
// TearDown runs before the members are destroyed, which means the database is released while its
// directory and the override still exist.
class Loader : public ::testing::Test {
 protected:
  // Must stay declared before data: members are built in this order, and data takes its path from
  // dir. Destruction runs the other way round, so the override ends before the directory object
  // does.
  TempDir dir;
  DataDirOverride data{dir.path()};
  std::string plain() const { return dir.file(".rules"); }
  std::string versioned() const { return dir.file("sigs/PA_RULES_VERSION/.rules"); }
  // Also runs when an ASSERT leaves a test early. Tests that have already released by hand are
  // fine too, since a repeated release finds nothing to do.
  void TearDown() override { vrex_free_global_copy(); }
};

// The versioned file carries signature 111 and the plain one 222, so the signature names the
// winner. With the offset -1 the versioned file is stamped 1699999999 against 1700000000, and 222
// is expected; with offset 0 the tie goes to 111.
TEST(LoaderTable, NewerRulesFileWinsAndEqualTimesChooseTheVersionedOne) {
  struct Case {
    const char *name;
    bool has_versioned, has_plain;
    int versioned_minus_plain;  // seconds
    bool expect_versioned;
  };
  const Case cases[] = {
      {"only plain", false, true, 0, false},
      {"only versioned", true, false, 0, true},
      {"equal times", true, true, 0, true},
      {"versioned one second older", true, true, -1, false},
      {"versioned newer", true, true, 5, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    DataDirOverride over(d.path());
    if (c.has_versioned) install_rules(d, true, 111);
    if (c.has_plain) install_rules(d, false, 222);
    const std::string v = d.file("sigs/PA_RULES_VERSION/.rules"), p = d.file(".rules");
    // Times are stamped after both installs, because writing a file sets its modification time
    // anew.
    if (c.has_plain) set_mtime(p, kBaseTime);
    if (c.has_versioned) set_mtime(v, kBaseTime + c.versioned_minus_plain);

    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    EXPECT_EQ(vrex_get_current_db_sig(), c.expect_versioned ? 111 : 222);
    EXPECT_STREQ(vrex_get_current_db_path(), (c.expect_versioned ? v : p).c_str());
    EXPECT_EQ(vrex_get_database_version(), 0);
    // A release function that is set but is not mmapdumpfile_free shows that the region was
    // restored from the dump file rather than mapped.
    EXPECT_NE(vrex::rules_region_release(), nullptr);
    EXPECT_NE(vrex::rules_region_release(), &mmapdumpfile_free);
    // Release before the iteration ends: d and over go out of scope here, and the next case has to
    // start with nothing loaded.
    vrex_free_global_copy();
  }
}

// ".rules" has signature 1 and its twin 2, so the signature tells which form was restored. Only a
// twin older than ".rules" loses by time: offset 0 gives 2, offset -1 gives 1. A twin that is
// missing or unusable falls back to ".rules" without failing the load.
TEST(LoaderTable, MappedTwinIsUsedUnlessOlderOrUnusable) {
  struct Case {
    const char *name;
    enum { kValid, kMissing, kGarbage } twin;
    int twin_minus_rules;
    std::int64_t expect_sig;
  };
  const Case cases[] = {
      {"same second", Case::kValid, 0, 2},
      {"newer", Case::kValid, 3, 2},
      {"one second older", Case::kValid, -1, 1},
      {"missing", Case::kMissing, 0, 1},
      {"newer but not a mapped dump", Case::kGarbage, 3, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    DataDirOverride over(d.path());
    install_rules(d, false, 1);
    const std::string twin = d.file(".rulesdump");
    if (c.twin == Case::kValid) write_twin(d, twin, 2);
    // Stamped three seconds newer than ".rules", this file wins by time, so the expected signature
    // 1 can only come from falling back after its content is refused.
    if (c.twin == Case::kGarbage) d.write(".rulesdump", std::string(64, 'x'));
    set_mtime(d.file(".rules"), kBaseTime);
    if (c.twin != Case::kMissing) set_mtime(twin, kBaseTime + c.twin_minus_rules);

    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    EXPECT_EQ(vrex_get_current_db_sig(), c.expect_sig);
    // A second, independent witness of the form used: the release function has to agree with the
    // signature.
    EXPECT_EQ(vrex::rules_region_release() == &mmapdumpfile_free, c.expect_sig == 2);
    // The path names the ".rules" file whichever form was restored.
    EXPECT_STREQ(vrex_get_current_db_path(), d.file(".rules").c_str());
    vrex_free_global_copy();
  }
}

TEST_F(Loader, ChoiceLooksOnlyAtRulesFiles) {
  // Neither ".rules" exists: a twin alone is not enough, and nothing is loaded.
  install_rules(dir, false, 1, rdb::kMappedDump);
  // Guards the premise of the test: installing just the mapped form must not have left a ".rules"
  // file behind.
  ASSERT_FALSE(std::filesystem::exists(plain()));
  EXPECT_EQ(vrex_make_global_copy(nullptr), vrex::kLoadNotRestored);
  EXPECT_EQ(vrex_get_global_data(), nullptr);
  EXPECT_STREQ(vrex_get_current_db_path(), "");
}

TEST_F(Loader, MissingLockFile) {
  // Automatic path: 2; explicit dump: 1; nothing loaded either way.
  rdb::InstallOptions o;
  o.forms = rdb::kDumpFile;
  o.lock_file = false;
  rdb::install_database(signed_db(7), dir.path().string() + "/", o);
  EXPECT_EQ(vrex_make_global_copy(nullptr), vrex::kLoadNotRestored);
  EXPECT_EQ(vrex_get_global_data(), nullptr);
  const std::string path = plain();
  // The first field is the path of an explicit dump and the second the application name. A null
  // path, as in the whitelist test below, keeps the automatic choice.
  load_options explicit_dump = {path.c_str(), nullptr};
  EXPECT_EQ(vrex_make_global_copy(&explicit_dump), vrex::kLoadExplicitNoLockFile);
  EXPECT_EQ(vrex_get_global_data(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.file(".vrex-lock"))) << "the lock file is never created";

  // The mapped twin needs no lock.
  write_twin(dir, dir.file(".rulesdump"), 8);
  // Equal times are enough for the twin to be preferred. The lock file is still absent at this
  // point, so success here, after the failure above, comes from the twin.
  set_mtime(plain(), kBaseTime);
  set_mtime(dir.file(".rulesdump"), kBaseTime);
  EXPECT_EQ(vrex_make_global_copy(nullptr), vrex::kLoadOk);
  EXPECT_EQ(vrex_get_current_db_sig(), 8);
}

TEST_F(Loader, ExplicitDumpBypassesEveryAutomaticChoice) {
  install_rules(dir, false, 5);
  // This load is here for the path it records. Releasing clears the signature but not the path,
  // and the explicit load further down does not replace it, which the last check of the test
  // relies on.
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  vrex_free_global_copy();
  // A valid second-generation file and a newer mapped twin are both ignored.
  vrex::testing::PdDatabase pd;
  pd.signature = 99;
  dir.write(".rules.v2", vrex::testing::build_pd_database(pd).bytes);
  write_twin(dir, dir.file(".rulesdump"), 6);
  rdb::write_rules(signed_db(42), dir.file("elsewhere.rules"), rdb::kDumpFile);

  const std::string path = dir.file("elsewhere.rules");
  load_options o = {path.c_str(), nullptr};
  ASSERT_EQ(vrex_make_global_copy(&o), 0);
  EXPECT_EQ(vrex_get_current_db_sig(), 42);
  EXPECT_EQ(vrex_get_database_version(), 0);
  EXPECT_EQ(vrex::pd_map(), nullptr);
  EXPECT_STREQ(vrex_get_current_db_path(), plain().c_str());  // left as the last automatic load set it
}

// Whatever the reason for the failure, the root, the region and the signature must all read as
// empty afterwards, so a caller that ignores the load code does not see half a database.
TEST(LoaderTable, UnusableDumpsLeaveNothingLoaded) {
  struct Case {
    const char *name;
    unsigned forms;
    bool root;
    bool corrupt;
    int expect;
  };
  const Case cases[] = {
      {"dump file without a root", rdb::kDumpFile, false, false, vrex::kLoadNoRoot},
      {"mapped dump without a root", rdb::kBothForms, false, false, vrex::kLoadNoRoot},
      {"dump file with a bad checksum", rdb::kDumpFile, true, true, vrex::kLoadNotRestored},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    DataDirOverride over(d.path());
    rdb::Database db = signed_db(3);
    db.root_in_slot0 = c.root;
    rdb::InstallOptions o;
    o.forms = c.forms;
    rdb::install_database(db, d.path().string() + "/", o);
    if (c.corrupt) {
      std::string bytes = vrex::testing::read_file(d.file(".rules"));
      // XOR with a nonzero mask is certain to change the byte, whatever its value, and the file
      // keeps its length. The failure therefore comes from the content and not from truncation.
      bytes[bytes.size() - 1] ^= 0x5A;
      d.write(".rules", bytes);
    }
    EXPECT_EQ(vrex_make_global_copy(nullptr), c.expect);
    EXPECT_EQ(vrex_get_global_data(), nullptr);
    EXPECT_EQ(vrex::rules_region(), nullptr);
    EXPECT_EQ(vrex_get_current_db_sig(), 0);
  }
}

TEST_F(Loader, SecondGenerationNeedsNoRulesFile) {
  vrex::testing::PdDatabase pd;
  pd.signature = -5;
  dir.write(".rules.v2", vrex::testing::build_pd_database(pd).bytes);
  // A value no load produces here, so the 1 read below must have been set by the load itself.
  vrex_set_database_version(7);

  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  EXPECT_EQ(vrex_get_database_version(), 1);
  EXPECT_EQ(vrex_get_current_db_sig(), -5);  // sign-extended
  EXPECT_STREQ(vrex_get_current_db_path(), dir.file(".rules.v2").c_str());
  rules_root *root = vrex_get_global_data();
  // Second-generation loads have no first-generation model. They hand out one shared all-zero root
  // so that callers still get a non-null pointer, while the current_* accessors below stay null.
  ASSERT_EQ(root, vrex::empty_root());
  EXPECT_TRUE(all_zero(root, vrex::kRulesRootSize));
  EXPECT_EQ(vrex::current_function_letters(), nullptr);
  EXPECT_EQ(vrex::current_domain_names(), nullptr);
  EXPECT_EQ(vrex::current_flagged_functions(), nullptr);
  EXPECT_EQ(vrex::current_global_fp_set(), nullptr);
  EXPECT_EQ(vrex::current_target_set(), nullptr);
  EXPECT_EQ(vrex::rules_region(), nullptr);

  vrex_free_global_copy();
  EXPECT_EQ(vrex::pd_map(), nullptr);
  EXPECT_EQ(vrex::pd_fd(), -1);
  EXPECT_EQ(vrex_get_global_data(), nullptr);
  EXPECT_EQ(vrex_get_current_db_sig(), 0);
}

TEST_F(Loader, FirstGenerationSetsTheModelAndReleaseClearsIt) {
  // The signature needs more than 32 bits: cut to its low half, 0x123456789 would read back as
  // 0x23456789, and the check below would fail.
  rdb::Database db = signed_db(0x123456789LL);
  db.hook("mail", 'm');
  db.domain_names = {"example.org"};
  rdb::InstallOptions o;
  o.forms = rdb::kDumpFile;
  rdb::install_database(db, dir.path().string() + "/", o);
  vrex_set_database_version(4);

  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  EXPECT_EQ(vrex_get_database_version(), 0);
  EXPECT_EQ(vrex_get_current_db_sig(), 0x123456789LL);
  rules_root *root = vrex_get_global_data();
  ASSERT_NE(root, nullptr);
  // The root is the object registered under number 0 in the restored region. It belongs to the
  // region, so it is gone once the region is released.
  EXPECT_EQ(root, brp_get_pointer_with_number(vrex::rules_region(), 0));
  // The current_* values are compared as addresses: they point into the root and are not copies.
  // This is why release has to clear them together with the region.
  EXPECT_EQ(vrex::current_function_letters(), vrex::function_letters(root));
  EXPECT_EQ(vrex::current_domain_names(), vrex::domain_names(root));
  EXPECT_EQ(vrex::current_flagged_functions(), vrex::flagged_functions(root));
  EXPECT_EQ(vrex::current_global_fp_set(), vrex::global_fp_set(root));
  EXPECT_EQ(vrex::current_target_set(), vrex::target_set(root));
  EXPECT_NE(map_get_(vrex::current_function_letters(), "mail"), nullptr);

  vrex_free_global_copy();
  EXPECT_EQ(vrex_get_global_data(), nullptr);
  EXPECT_EQ(vrex::current_function_letters(), nullptr);
  EXPECT_EQ(vrex::current_target_set(), nullptr);
  EXPECT_EQ(vrex::rules_region(), nullptr);
  EXPECT_EQ(vrex_get_current_db_sig(), 0);
  vrex_free_global_copy();  // repeated: nothing to do
  EXPECT_EQ(vrex_get_global_data(), nullptr);
}

TEST_F(Loader, ReleaseWithNothingLoadedIsHarmless) {
  vrex_free_global_copy();
  vrex_free_global_copy();
  EXPECT_EQ(vrex_get_global_data(), nullptr);
  EXPECT_EQ(vrex_get_current_db_sig(), 0);
  EXPECT_STREQ(vrex_get_current_db_path(), "");
}

TEST_F(Loader, LoadingAgainReleasesTheFirstDatabase) {
  // The sanitizer's leak check at exit catches a first region that is never released.
  install_rules(dir, false, 10);
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  rdb::write_rules(signed_db(20), dir.file("second.rules"), rdb::kDumpFile);
  const std::string path = dir.file("second.rules");
  load_options o = {path.c_str(), nullptr};
  // No release in between: the second load has to drop the region of the first by itself, and
  // TearDown then releases the second.
  ASSERT_EQ(vrex_make_global_copy(&o), 0);
  EXPECT_EQ(vrex_get_current_db_sig(), 20);
}

TEST_F(Loader, ScriptRulesIndexLivesFromLoadToRelease) {
  const std::string srdir = rdb::script_rules_dir(dir.path().string() + "/");
  rdb::ScriptRulesIndex index;
  index.entries = {{"*", std::string("all")}};
  rdb::write_script_rules_index(index, srdir, rdb::kDumpFile);
  vrex::testing::PdDatabase pd;
  const std::string pd_bytes = vrex::testing::build_pd_database(pd).bytes;

  // The order of the passes matters. ".rules.v2" stays in the directory once written and is
  // preferred over ".rules", so the first-generation pass has to run before it exists.
  for (bool second_generation : {false, true}) {
    SCOPED_TRACE(second_generation ? "second generation" : "first generation");
    if (second_generation)
      dir.write(".rules.v2", pd_bytes);
    else
      install_rules(dir, false, 1);
    // On the second pass this also confirms that the release at the end of the first pass left no
    // index behind.
    EXPECT_EQ(vrex::script_rules_index(), nullptr);
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    EXPECT_EQ(vrex_get_database_version(), second_generation ? 1 : 0);
    EXPECT_NE(vrex::script_rules_index(), nullptr);
    vrex_free_global_copy();
    EXPECT_EQ(vrex::script_rules_index(), nullptr);
  }
}

// ---- Rules whitelist -------------------------------------------------------------------------

// A version-4 whitelist file exempting rule id for the script name.
std::string whitelist_v4(const std::string &name, std::uint32_t id) {
  // Builds the file as a 32-bit version, a 16-bit name length, the name with its zero byte, one
  // byte holding 1, and the 32-bit rule id. For "/w/a.php" that is 4 + 2 + 9 + 1 + 4 = 20 bytes.
  std::string b(4, '\0');
  vrex::store<std::uint32_t>(b.data(), 0, 4);
  // The stored length counts the terminating zero: 8 characters give 9.
  const std::uint16_t l = static_cast<std::uint16_t>(name.size() + 1);
  b.append(2, '\0');
  vrex::store<std::uint16_t>(b.data(), 4, l);
  b += name;
  b += '\0';
  b += static_cast<char>(1);
  b.append(4, '\0');
  // The id goes into the four bytes just appended, found from the end because the offset depends
  // on the length of the name.
  vrex::store<std::uint32_t>(b.data(), b.size() - 4, id);
  return b;
}

TEST(LoaderWhitelist, DefaultOrApplicationFileIsRead) {
  struct Case {
    const char *application;  // nullptr: no options at all
    std::uint32_t exempt;     // 501 default file, 502 application "shop", 0 none
  };
  // A missing application name, "-1" and "-12" all select the default file. A named application
  // selects its own file, and when that file does not exist nothing is exempt: "absent" does not
  // fall back to the default.
  const Case cases[] = {{nullptr, 501}, {"shop", 502}, {"-1", 501}, {"-12", 501}, {"absent", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.application ? c.application : "(no options)");
    TempDir d;
    DataDirOverride over(d.path());
    install_rules(d, false, 1);
    d.write("rules_whitelist", whitelist_v4("/w/a.php", 501));
    d.write("applications/shop_rules_whitelist", whitelist_v4("/w/a.php", 502));
    load_options o = {nullptr, c.application};
    ASSERT_EQ(vrex_make_global_copy(c.application ? &o : nullptr), 0);
    static const char kScript[] = "/w/a.php";
    vrex_set_cur_php_fname(kScript, nullptr, 0);
    EXPECT_EQ(vrex_is_file_white_listed(501), c.exempt == 501 ? 1 : 0);
    EXPECT_EQ(vrex_is_file_white_listed(502), c.exempt == 502 ? 1 : 0);
    vrex_free_global_copy();
    vrex_free_cur_php_fname();
  }
}

TEST_F(Loader, SecondGenerationCarriesTheWhitelistInItsEmptyRoot) {
  vrex::testing::PdDatabase pd;
  dir.write(".rules.v2", vrex::testing::build_pd_database(pd).bytes);
  dir.write("rules_whitelist", whitelist_v4("/w/b.php", 640));
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  ASSERT_EQ(vrex_get_global_data(), vrex::empty_root());
  EXPECT_NE(map_get_(vrex::whitelist(vrex::empty_root()), "/w/b.php"), nullptr);
  static const char kScript[] = "/w/b.php";
  vrex_set_cur_php_fname(kScript, nullptr, 0);
  EXPECT_EQ(vrex_is_file_white_listed(640), 1);
  // Checked before the release so that the null expected afterwards shows a pointer that was
  // cleared, not one that was never set.
  ASSERT_NE(vrex::current_script_whitelist(), nullptr);

  vrex_free_global_copy();
  // The entry pointed into the released whitelist; the root is all zero again.
  EXPECT_EQ(vrex::current_script_whitelist(), nullptr);
  EXPECT_EQ(vrex_is_file_white_listed(640), 0);
  EXPECT_TRUE(all_zero(vrex::empty_root(), vrex::kRulesRootSize));
}

TEST_F(Loader, StoredWhitelistSlotIsIgnored) {
  // The compiler's keys in the root's whitelist slot never exempt anything: the loader clears the
  // slot before reading the file (here there is none).
  rdb::Database db = signed_db(1);
  db.whitelist_slot_keys = {"/w/c.php"};
  rdb::InstallOptions o;
  o.forms = rdb::kDumpFile;
  rdb::install_database(db, dir.path().string() + "/", o);
  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  EXPECT_EQ(map_get_(vrex::whitelist(vrex_get_global_data()), "/w/c.php"), nullptr);
  // The whole map record has to be zero, which is stricter than the lookup above: a lookup can
  // miss while the record still holds stale pointers.
  EXPECT_TRUE(all_zero(vrex::whitelist(vrex_get_global_data()), vrex::kMapRecordSize));
}

// ---- Byte-order conversion -------------------------------------------------------------------

void swap_at(unsigned char *p, std::size_t off, std::size_t width) {
  // Reverses width bytes in place, so applying it twice restores the field. The magic number,
  // stored as 45 52 43 50 on a little-endian machine, becomes 50 43 52 45.
  std::reverse(p + off, p + off + width);
}

// Turns a compiled pattern (and its study data) into the form a machine of the other byte order
// stores: the magic number and the header's numeric fields reversed.
void reverse_pattern(pcre *code, pcre_extra *extra) {
  auto *p = reinterpret_cast<unsigned char *>(code);
  // Offsets 0 to 23 hold six 4-byte fields and 24 to 41 nine 2-byte fields. The widths must match
  // the header layout, since reversing a field at the wrong width would give bytes that the
  // conversion cannot restore.
  for (std::size_t off = 0; off < 24; off += 4) swap_at(p, off, 4);
  for (std::size_t off = 24; off < 42; off += 2) swap_at(p, off, 2);
  // The stored extra block is not aligned: read its flags and study-data pointer by offset.
  if (extra != nullptr && (vrex::load_u64(extra, offsetof(pcre_extra, flags)) & PCRE_EXTRA_STUDY_DATA) != 0) {
    auto *s = vrex::load_ptr<unsigned char>(extra, offsetof(pcre_extra, study_data));
    // Three 4-byte numbers are reversed, at offsets 0, 4 and 40. The 32 bytes between 8 and 40 are
    // left alone, being single bytes with no byte order.
    swap_at(s, 0, 4);
    swap_at(s, 4, 4);
    swap_at(s, 40, 4);
  }
}

constexpr unsigned long kMagic = 0x50435245UL;  // "PCRE"

unsigned long magic_of(const pcre *code) {
  unsigned long m = 0;
  std::uint32_t v;
  // Copied out with memcpy because code has an opaque type and need not be aligned for a 32-bit
  // read.
  std::memcpy(&v, code, 4);
  m = v;
  return m;
}

// Collects the patterns stored in a region, reverses all of them, and converts. Those on the
// loader's list must return to their original bytes, and the others must stay reversed, which
// shows that the conversion goes by where a pattern is stored and does not search for reversed
// magic numbers.
TEST(LoaderByteOrder, ConvertsExactlyTheListedPatterns) {
  rdb::Database db;
  rdb::ParamPattern pp;
  pp.regex = "evil";
  db.param_patterns = {pp, pp};
  rdb::Rule rule;
  rule.rule_id = 1;
  rule.flow_pattern = rdb::compiled("^e\\|");
  rule.param_test = rdb::regex_test("a+b");
  rule.param0_test = rdb::regex_test("c+d");
  rule.param1_test = rdb::regex_test("e+f");
  rule.script_test_kind = 2;
  rule.script_pattern = "\\.php$";
  // Two patterns under one script and an empty list under another make the walk pass the first
  // entry of a list and cope with a list that has none.
  rule.rule_fp_set.lists = {{"x.php", {rdb::compiled("^k"), rdb::compiled("^l")}}, {"y.php", {}}};
  db.add_rule(rule);
  rdb::Rule second;
  second.rule_id = 2;
  second.flow_pattern = rdb::compiled("^f");
  // A compiled pattern behind a prefix test is not a regular-expression test: left alone.
  second.param_test.match_kind = 1;
  second.param_test.pattern = rdb::compiled("zz");
  db.add_rule(second);
  db.global_fp_set.lists = {{"***", {rdb::compiled("^g")}}};

  rdb::Region region = rdb::build_region(db);
  const rules_root *root = region.root();
  ASSERT_NE(root, nullptr);

  struct Pat {
    pcre *code;
    pcre_extra *extra;
    bool converted;
    std::vector<unsigned char> original;
  };
  std::vector<Pat> pats;
  // An ASSERT inside a lambda leaves just the lambda, so a null or unexpected pattern is not added
  // and the test carries on. The count check after the walk stops it then.
  auto add = [&](pcre *code, pcre_extra *extra, bool converted) {
    ASSERT_NE(code, nullptr);
    ASSERT_EQ(magic_of(code), kMagic);
    const auto *b = reinterpret_cast<const unsigned char *>(code);
    // 64 bytes cover the 42 header bytes that reverse_pattern changes, plus some that must stay
    // untouched.
    pats.push_back({code, extra, converted, std::vector<unsigned char>(b, b + 64)});
  };
  auto add_block = [&](const pattern_block *b, bool converted) {
    add(vrex::pattern_code(b), vrex::pattern_extra(b), converted);
  };
  for (const param_pattern *p = vrex::param_patterns(root); p; p = vrex::next_param_pattern(p))
    add(vrex::param_code(p), vrex::param_extra(p), true);
  const rule_record *r1 = vrex::all_rules(root);
  const rule_record *r2 = vrex::next_rule(r1);
  add_block(vrex::flow_pattern(r1), true);
  add_block(vrex::matcher_pattern(vrex::param_test(r1)), true);
  add_block(vrex::matcher_pattern(vrex::param0_test(r1)), true);
  add_block(vrex::matcher_pattern(vrex::param1_test(r1)), true);
  add(vrex::script_pattern(r1), nullptr, false);
  for (std::int64_t i = 0; i < vrex::fp_list_count(vrex::rule_fp_set(r1)); ++i)
    for (const rule_record *it = vrex::fp_list(vrex::rule_fp_set(r1), i); it; it = vrex::next_rule(it))
      add_block(vrex::flow_pattern(it), true);
  add_block(vrex::flow_pattern(r2), true);
  add_block(vrex::matcher_pattern(vrex::param_test(r2)), false);
  for (const rule_record *it = vrex::fp_list(vrex::global_fp_set(root), 0); it; it = vrex::next_rule(it))
    add_block(vrex::flow_pattern(it), true);
  // Two parameter patterns, the flow and three tests of the first rule, its script pattern, its
  // two exceptions, the two patterns of the second rule and one global exception: 12 in total.
  ASSERT_EQ(pats.size(), 2u + 4 + 1 + 2 + 2 + 1);

  // Reversal waits until the walk is complete, because add() insists on a magic number in host
  // order.
  for (Pat &p : pats) reverse_pattern(p.code, p.extra);
  vrex::convert_patterns_to_host_byte_order(root);

  for (std::size_t i = 0; i < pats.size(); ++i) {
    SCOPED_TRACE(i);
    const auto *now = reinterpret_cast<const unsigned char *>(pats[i].code);
    if (pats[i].converted) {
      EXPECT_EQ(std::memcmp(now, pats[i].original.data(), 64), 0) << "not restored to host order";
    } else {
      EXPECT_NE(magic_of(pats[i].code), kMagic) << "converted although not listed";
    }
  }
  // A converted pattern runs again.
  int ovector[30];
  // pcre_exec returns a positive count on a match and a negative code otherwise, including for a
  // bad magic number, so this fails if the header is still reversed.
  EXPECT_GT(pcre_exec(vrex::pattern_code(vrex::flow_pattern(r1)), vrex::pattern_extra(vrex::flow_pattern(r1)),
                      "e|k|", 4, 0, PCRE_ANCHORED, ovector, 30),
            0);
}

// ---- The lock on ".vrex-lock" ----------------------------------------------------------------

struct flock whole_file(short type) {
  // With l_start and l_len left at zero the lock runs from the first byte to the end of the file,
  // however long it grows. Callers that need a single byte narrow it afterwards.
  struct flock l;
  std::memset(&l, 0, sizeof l);
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

TEST_F(Loader, RestoreWaitsForAnExclusiveLockHolder) {
  install_rules(dir, false, 77);
  // The first pipe tells the test that the child holds the lock, so the load cannot start too
  // early. The second carries the byte that marks the end of the hold.
  int ready[2], released[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(released), 0);
  const std::string lock_path = dir.file(".vrex-lock");
  // The holder must be another process: fcntl locks belong to a process, and two requests from the
  // same one do not conflict.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(lock_path.c_str(), O_RDWR);
    struct flock l = whole_file(F_WRLCK);
    if (fd < 0 || fcntl(fd, F_SETLK, &l) != 0) _exit(1);
    (void)!write(ready[1], "L", 1);
    usleep(400 * 1000);
    (void)!write(released[1], "R", 1);  // written while the lock is still held
    l.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &l);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vrex_make_global_copy(nullptr), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  struct pollfd p = {released[0], POLLIN, 0};
  // A zero timeout asks whether the byte is already there. The child writes it before unlocking,
  // so a load that truly waited must find it, whatever the scheduling.
  EXPECT_EQ(poll(&p, 1, 0), 1) << "the load finished before the lock holder let go";
  // The child sleeps 400 ms, but the clock here starts after its message has been read. The lower
  // bound leaves 100 ms for that delay.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_EQ(vrex_get_current_db_sig(), 77);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The blocking lock request fails with EDEADLK when the only process holding a conflicting lock
// waits itself for a lock this process holds.
bool blocked_waiter_present(pid_t pid) {
  std::ifstream locks("/proc/locks");
  // The spaces on both sides keep process 12 from matching a line about process 123.
  const std::string needle = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) return true;
  return false;
}

TEST(LoaderTable, LockThatCannotBeTakenFailsTheLoad) {
  struct Case {
    bool explicit_dump;
    int expect;
  };
  for (const Case c : {Case{true, vrex::kLoadExplicitNoLock}, Case{false, vrex::kLoadNotRestored}}) {
    SCOPED_TRACE(c.explicit_dump ? "explicit" : "automatic");
    TempDir d;
    DataDirOverride over(d.path());
    install_rules(d, false, 1);
    const std::string lock_path = d.file(".vrex-lock");
    // Sets up a cycle. This process locks byte 0; the child locks byte 10 and then waits for byte
    // 0. When the load asks for a range that includes byte 10, it would wait for the child, which
    // waits for this process, so the kernel refuses the request instead of blocking.
    const int mine = open(lock_path.c_str(), O_RDWR);
    ASSERT_GE(mine, 0);
    struct flock first = whole_file(F_WRLCK);
    first.l_len = 1;
    ASSERT_EQ(fcntl(mine, F_SETLK, &first), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Record locks are not inherited across fork, so the child starts without the lock on byte 0
    // and really has to wait for it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = open(lock_path.c_str(), O_RDWR);
      struct flock other = whole_file(F_WRLCK);
      other.l_start = 10;
      other.l_len = 1;
      if (fd < 0 || fcntl(fd, F_SETLK, &other) != 0) _exit(1);
      (void)!write(ready[1], "L", 1);
      struct flock want = whole_file(F_WRLCK);
      want.l_len = 1;
      fcntl(fd, F_SETLKW, &want);  // waits for the test process
      _exit(0);
    }
    char ch = 0;
    ASSERT_EQ(read(ready[0], &ch, 1), 1);
    // The "L" byte is sent before the child makes its blocking request, so it does not prove that
    // the child waits yet. Polling for up to 200 x 10 ms, or two seconds, closes that gap; loading
    // sooner would find no cycle and block.
    for (int i = 0; i < 200 && !blocked_waiter_present(child); ++i) usleep(10 * 1000);
    ASSERT_TRUE(blocked_waiter_present(child));

    const std::string path = d.file(".rules");
    load_options o = {path.c_str(), nullptr};
    EXPECT_EQ(vrex_make_global_copy(c.explicit_dump ? &o : nullptr), c.expect);
    EXPECT_EQ(vrex_get_global_data(), nullptr);
    close(mine);  // (the loader's close of its own descriptor already dropped this lock)
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);
  }
}

TEST(LoaderState, DatabaseVersionIsSetByHostsAndResetByLoads) {
  EXPECT_EQ(vrex_get_database_version(), 0);
  EXPECT_EQ(vrex_get_current_db_sig(), 0);
  // The setter takes a negative value unchanged. The load below fails, and the version still
  // returns to 0, so the reset does not depend on success.
  vrex_set_database_version(-3);
  EXPECT_EQ(vrex_get_database_version(), -3);
  TempDir d;
  DataDirOverride over(d.path());
  EXPECT_EQ(vrex_make_global_copy(nullptr), vrex::kLoadNotRestored);  // nothing installed
  EXPECT_EQ(vrex_get_database_version(), 0);
}

}  // namespace

namespace {

// Kilobytes of private copies ("Anonymous" pages: copied on write) in the mapping of this process
// that holds addr (-1 when none does).
long copied_kb(const void *addr) {
  std::ifstream smaps("/proc/self/smaps");
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long lo = 0, hi = 0;
    // A mapping starts with a line such as "7f00-7f10 r--p ... 08:01", with the dash of the
    // address range ahead of the first colon. Field lines like "Anonymous: 4 kB" do not parse as
    // two addresses, so they fall through to the check below.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find('-')) {
      // The end address is exclusive, so an address at the border of two adjacent mappings belongs
      // to the second one.
      inside = a >= lo && a < hi;
      continue;
    }
    long kb = 0;
    if (inside && std::sscanf(line.c_str(), "Anonymous: %ld kB", &kb) == 1) return kb;
  }
  return -1;
}

}  // namespace

// Mapping a database costs a mapping, not a copy: loading one whose patterns are already in host
// byte order writes only the root's page, not the pages the patterns lie on.
TEST_F(Loader, MappedTwinStaysSharedWhenItsPatternsAreInHostOrder) {
  rdb::Database db = signed_db(7);
  rdb::Chain chain;
  chain.chain_name = "always";
  chain.check_always = 1;
  // Enough patterns to make a needless write visible: at 42 header bytes or more, 2000 of them
  // take over 80 kB, beyond the 64 kB allowed below. The number in the expression makes the
  // patterns differ.
  for (int i = 0; i < 2000; ++i) {
    rdb::Rule r;
    r.rule_id = 1000 + i;
    r.rule_name = "rule " + std::to_string(i);
    r.flow_pattern = rdb::compiled("x" + std::to_string(i) + "\\|(?:a|b)+");
    chain.rules.push_back(db.add_rule(r));
  }
  db.chains.push_back(chain);
  rdb::install_database(db, dir.path().string() + "/");

  ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
  ASSERT_EQ(vrex::rules_region_release(), &mmapdumpfile_free) << "the mapped twin was not used";
  // The root's address picks out the mapping of the whole dump, so the figure covers the pages
  // with the patterns as well as the root's own page.
  const long copied = copied_kb(vrex_get_global_data());
  ASSERT_GE(copied, 0);
  // The limit leaves room for a few pages around the root, 16 of them at 4 kB, so the test does
  // not depend on the exact placement of the root.
  EXPECT_LE(copied, 64) << "kB of the mapped database copied into private pages";
}
