// Second-generation database file: location choice, mapping lifecycle, header and bounds checks,
// record accessors, information code; files written by the test builder with real Hyperscan and
// PCRE images.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <hs/hs.h>
#include <pcre.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "db/pd_database.h"
#include "compiler/pd_builder.h"
#include "support/temp_dir.h"
#include "util/bytes.h"

namespace {

using vrex::testing::PdConfirm;
using vrex::testing::PdDatabase;
using vrex::testing::PdFile;
using vrex::testing::PdFunction;
using vrex::testing::PdHsDatabase;
using vrex::testing::PdLayout;

// Counts directory entries rather than open files, so the result also includes "." and ".." and
// the descriptor opendir itself holds. That surplus is the same on each call, so only differences
// between two counts mean anything. If /proc/self/fd cannot be opened the result is 0.
int open_fd_count() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Sets access and modification time to a whole second with zero nanoseconds, so two files given
// the same value tie exactly. A failed ASSERT here returns from this helper only; the calling test
// is marked failed but runs on.
void set_mtime(const std::string &path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Both helpers overwrite bytes in place and do not grow the string, so the offset plus the value's
// width must already lie inside it.
void put_u64(std::string &bytes, std::uint64_t at, std::uint64_t v) { vrex::store(bytes.data(), at, v); }
void put_i32(std::string &bytes, std::uint64_t at, std::int32_t v) { vrex::store(bytes.data(), at, v); }

// Appends raw bytes at an 8-byte-aligned end of the file; returns their offset.
std::uint64_t append(std::string &bytes, const std::string &tail) {
  // Rounds the size up to a multiple of 8 and fills with zeros: 101 becomes 104, while 104 stays
  // 104. The tail itself gets no padding or terminator, which the "unterminated" damage cases
  // depend on.
  bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
  const std::uint64_t at = bytes.size();
  bytes += tail;
  return at;
}

// The smallest acceptable file: a header whose initial bitset (W = 1) is its own bytes 24..31 and
// an empty function table; every other offset null.
std::string minimal_file() {
  // 104 bytes are the fixed 96-byte header plus one 8-byte function table slot; left at zero, that
  // slot is the table's terminator.
  std::string b(104, '\0');
  // Stored in little-endian order this gives the bytes 00 36 00 36 00 36 00 36, the magic that the
  // layout test spells out byte by byte.
  put_u64(b, 0, 0x3600360036003600ull);
  put_u64(b, 8, 1792);
  put_i32(b, 20, 1);
  put_u64(b, 32, 24);
  return b;
}

// A database using every kind of record: two table functions (the second also the read-mode
// record), a request-start record, chains, suppressions, rules, confirmations, exclude and domain
// databases. W = 2.
PdDatabase sample_database(std::int32_t signature = 0x1234) {
  // The numbers below are chosen to hit edges of a two-word bitset, and several tests hard-code
  // what follows from them, such as offsets of list slots and scan results. Changing a value here
  // means recalculating those expectations.
  PdDatabase db;
  db.signature = signature;
  db.bitset_words = 2;
  // Confirmation ids start here, so the three entries of confirms answer to ids 100, 101 and 102.
  db.first_confirmed_id = 100;
  // These bits add up to 2 + 256 + 512 + 4096 = 0x1302 in the first word, the value the tests read
  // back.
  db.initial_bits = {1, 8, 9, 12};
  // The three entries cover a confirmation with an extra block carrying a match limit, an empty
  // slot, and a confirmation without an extra block.
  db.confirms = {PdConfirm{70, "abc[0-9]+", 0, 1000UL}, std::nullopt, PdConfirm{5, "x", 0, {}}};
  db.chains = {{7, 0}, {0, 1}};
  db.exclude = PdHsDatabase{{{"/tmp/", 3, 0}}};
  db.domain = PdHsDatabase{{{"evil\\.example", 4, 0}}};

  PdFunction mail;
  mail.name = "mail";
  mail.letter = 'm';
  mail.flags = 0x1 | 0x4 | 0x8;
  // Id 20 is an ordinary bit, while 100 equals first_confirmed_id and so leads to the first
  // confirmation, which names bit 70. Rule 1001 below requires exactly 20 and 70, so it depends on
  // both kinds.
  mail.flow = PdHsDatabase{{{"m\\|e\\|", 20, 0}, {"e\\|", 100, 0}}};
  mail.parameters = PdHsDatabase{{{"To:", 21, HS_FLAG_CASELESS}}};
  // Bit 65 lies in the second word, and its empty requirement list gives a record whose required
  // words are both zero.
  mail.suppressions = {{20, {21}}, {65, {}}};
  // Bit 70 is bit 6 of word 1, and 127 is the highest bit two words can hold. The second rule has
  // no name, which exercises the null name offset.
  mail.rules = {{1001, 1, 0, 0, "rule one", {20, 70}}, {1002, 4, 3, 1, std::nullopt, {127}}};

  PdFunction fopen_fn;
  fopen_fn.name = "fopen";
  fopen_fn.letter = 'f';
  fopen_fn.flags = 0x1000 | 0x40;
  fopen_fn.parameter2 = PdHsDatabase{{{"^w", 22, 0}}};
  fopen_fn.rules = {{2001, 0, 0, 1, "open", {12}}};

  PdFunction rinit;
  rinit.name = "request";
  rinit.flags = 0x10;
  rinit.script = PdHsDatabase{{{"\\.php$", 23, 0}}};
  rinit.rules = {{3001, 0, 0, 1, "start", {}}};

  db.functions = {mail, fopen_fn};
  // Index 1 makes the read-mode offset point at the fopen record itself, so the table entry and
  // the header field share one record.
  db.read_mode_index = 1;
  db.request_start = rinit;
  return db;
}

// The mapping, its descriptor, the scratch space and the chosen path are process-wide state, so
// each test has to start from default paths and end unmapped. Members are built before SetUp runs,
// so the data directory override is already in force when the default paths are set; TearDown runs
// before the temporary directory is destroyed.
class PdDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { vrex::pd_use_default_database_paths(); }
  void TearDown() override { vrex_pd_database_deinit(); }

  // Writes a file at a location, replacing any previous one by rename (as a compiler would).
  std::string write(const std::string &path, const std::string &bytes) {
    // The first location lies two directories deep, and the rename below would fail if they did
    // not exist.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string tmp = dir.write("incoming.tmp", bytes);
    // A rename gives the path a new file and leaves the old one intact for any mapping that still
    // refers to it. Rewriting the old file in place could change or truncate pages that are mapped
    // at that moment, as happens in tests that write again after a successful init.
    std::filesystem::rename(tmp, path);
    return path;
  }

  // The empty state must hold in all four values together. The descriptor is -1 and not 0, because
  // 0 is a valid descriptor.
  static void expect_nothing_mapped() {
    EXPECT_EQ(vrex::pd_map(), nullptr);
    EXPECT_EQ(vrex::pd_map_length(), 0u);
    EXPECT_EQ(vrex::pd_fd(), -1);
    EXPECT_EQ(vrex::pd_scratch(), nullptr);
  }

  // Declaration order matters: the override and both paths are initialised from dir, so dir has to
  // come first.
  vrex::testing::TempDir dir;
  vrex::testing::DataDirOverride data{dir.path()};
  const std::string first = dir.file("sigs/PA_RULES_VERSION/.rules.v2");
  const std::string second = dir.file(".rules.v2");
};

TEST_F(PdDatabaseTest, BuilderWritesTheStoredLayout) {
  // Reads the builder's output by raw offsets instead of through the database accessors, so an
  // error shared by builder and accessors cannot hide. The negative signature shows that the field
  // is stored as a signed 32-bit value.
  const PdFile file = vrex::testing::build_pd_database(sample_database(-7));
  const std::string &b = file.bytes;
  const PdLayout &l = file.layout;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(b.data());
  // The explicit length is needed because the magic begins with a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(b.substr(0, 8), std::string("\x00\x36\x00\x36\x00\x36\x00\x36", 8));
  EXPECT_EQ(vrex::load_u64(p, 8), 1792u);
  EXPECT_EQ(vrex::load_i32(p, 16), -7);
  EXPECT_EQ(vrex::load_i32(p, 20), 2);
  EXPECT_EQ(vrex::load_u32(p, 24), 100u);
  EXPECT_EQ(vrex::load_u64(p, 32), l.initial_bits);
  EXPECT_EQ(vrex::load_u64(p, l.initial_bits), 0x1302u);
  EXPECT_EQ(vrex::load_u64(p, 48), l.confirm_table);
  EXPECT_EQ(vrex::load_u64(p, 56), l.database_table);
  EXPECT_EQ(vrex::load_u64(p, 80), l.request_start);
  // Offset 88 is the read-mode field; the function table starts at 96, has one slot per function
  // and ends with the null at 112.
  EXPECT_EQ(vrex::load_u64(p, 88), l.functions[1]);
  EXPECT_EQ(vrex::load_u64(p, 96), l.functions[0]);
  EXPECT_EQ(vrex::load_u64(p, 104), l.functions[1]);
  EXPECT_EQ(vrex::load_u64(p, 112), 0u);

  const std::uint64_t f = l.functions[0];
  EXPECT_STREQ(b.c_str() + vrex::load_u64(p, f), "mail");
  EXPECT_EQ(p[f + 8], 'm');
  EXPECT_EQ(vrex::load_u64(p, f + 16), 0xDu);
  // One array of slots holds both lists: the suppressions up to a null, then the rules up to a
  // second null. With two suppressions the rules therefore start at slot 3.
  const std::uint64_t slots[] = {l.suppressions[0][0], l.suppressions[0][1], 0,
                                 l.rules[0][0], l.rules[0][1], 0};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(vrex::load_u64(p, f + 64 + 8 * i), slots[i]) << i;

  const std::uint64_t r = l.rules[0][0];
  EXPECT_EQ(vrex::load_u32(p, r), 1001u);
  EXPECT_EQ(vrex::load_i32(p, r + 4), 1);
  EXPECT_EQ(vrex::load_u64(p, r + 16), l.chains[0]);
  EXPECT_STREQ(b.c_str() + vrex::load_u64(p, r + 24), "rule one");
  // Required bits are split over W words from offset 32: bit 20 falls in word 0, and bit 70
  // becomes bit 70 - 64 = 6 of word 1 at offset 40.
  EXPECT_EQ(vrex::load_u64(p, r + 32), (1u << 20));
  EXPECT_EQ(vrex::load_u64(p, r + 40), (1u << 6));
  EXPECT_EQ(vrex::load_i32(p, l.rules[0][1] + 8), 3);
  EXPECT_EQ(vrex::load_u64(p, l.rules[0][1] + 24), 0u);
  EXPECT_EQ(vrex::load_i32(p, l.chains[0]), 7);
  EXPECT_EQ(vrex::load_i32(p, l.chains[1] + 8), 1);
  EXPECT_EQ(vrex::load_i32(p, l.suppressions[0][1]), 65);
  EXPECT_EQ(vrex::load_u64(p, l.suppressions[0][0] + 8), (1u << 21));

  const std::uint64_t c = l.confirms[0];
  EXPECT_EQ(vrex::load_u64(p, l.confirm_table), c);
  EXPECT_EQ(vrex::load_u64(p, l.confirm_table + 8), 0u);
  EXPECT_EQ(vrex::load_u32(p, c), 70u);
  EXPECT_NE(vrex::load_u64(p, c + 8), 0u);
  EXPECT_EQ(vrex::load_u32(p, c + 16), 0x50435245u);  // the compiled pattern's magic number
  EXPECT_EQ(vrex::load_u64(p, l.confirms[2] + 8), 0u);

  // Six images: exclude, domain, the flow and parameters databases of mail, parameter2 of fopen
  // and script of the request-start record.
  ASSERT_EQ(l.images.size(), 6u);
  for (std::size_t i = 0; i < l.images.size(); ++i) {
    EXPECT_EQ(l.images[i] % 64, 0u);
    EXPECT_EQ(vrex::load_u64(p, l.database_table + 8 * i), l.images[i]);
  }
  EXPECT_EQ(vrex::load_u64(p, l.database_table + 8 * l.images.size()), 0u);
}

// Returning 0 lets Hyperscan go on; any other value would stop the scan, and hs_scan would then
// report termination instead of HS_SUCCESS.
int collect_id(unsigned id, unsigned long long, unsigned long long, unsigned, void *ctx) {
  static_cast<std::vector<unsigned> *>(ctx)->push_back(id);
  return 0;
}

// Needs a mapped database with scratch space, so a test must have had a successful init first. An
// id is recorded once per match, so the subjects used here are ones that match each pattern once.
std::vector<unsigned> scan(std::uint64_t image_offset, const std::string &subject) {
  std::vector<unsigned> ids;
  const auto *db = reinterpret_cast<const hs_database_t *>(vrex::pd_at(image_offset));
  EXPECT_NE(db, nullptr);
  EXPECT_EQ(hs_scan(db, subject.data(), static_cast<unsigned>(subject.size()), 0, vrex::pd_scratch(),
                    collect_id, &ids),
            HS_SUCCESS);
  // Hyperscan promises no order between patterns that end at the same place: in "m|e|" ids 20 and
  // 100 both end at byte 4. Sorting makes the comparison independent of that.
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(PdDatabaseTest, MappedRecordsReadInPlace) {
  const PdFile file = vrex::testing::build_pd_database(sample_database());
  write(second, file.bytes);
  ASSERT_EQ(vrex_pd_database_init(), 1);
  const unsigned char *h = vrex::pd_map();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vrex::pd_map_length(), file.bytes.size());
  EXPECT_GE(vrex::pd_fd(), 0);
  ASSERT_NE(vrex::pd_scratch(), nullptr);
  EXPECT_EQ(vrex::pd_header_signature(h), 0x1234);
  EXPECT_EQ(vrex::pd_bitset_words(), 2);
  // Two words hold bits 0 to 127, so 127 is the last valid one and 128 the first beyond.
  EXPECT_TRUE(vrex::pd_bit_in_range(127));
  EXPECT_FALSE(vrex::pd_bit_in_range(128));
  EXPECT_FALSE(vrex::pd_bit_in_range(-1));
  EXPECT_EQ(vrex::load_u64(vrex::pd_at(vrex::pd_header_initial_bits_offset(h))), 0x1302u);

  const unsigned char *mail = vrex::pd_at(vrex::pd_header_function_entry(h, 0));
  ASSERT_NE(mail, nullptr);
  EXPECT_STREQ(vrex::pd_function_name(mail), "mail");
  EXPECT_EQ(vrex::pd_function_letter(mail), 'm');
  EXPECT_EQ(vrex::pd_function_flags(mail), 0xDu);
  EXPECT_TRUE(vrex::pd_is_null(vrex::pd_header_function_entry(h, 2)));
  // Compares addresses rather than contents: both offsets must resolve to the same record in the
  // mapping.
  EXPECT_EQ(vrex::pd_at(vrex::pd_header_read_mode_function_offset(h)),
            vrex::pd_at(vrex::pd_header_function_entry(h, 1)));

  const unsigned char *s = vrex::pd_at(vrex::pd_function_slot(mail, 1));
  EXPECT_EQ(vrex::pd_suppression_bit(s), 65);
  EXPECT_EQ(vrex::pd_suppression_required_word(s, 0), 0u);
  // Found by passing over the two suppressions and their terminator: 2 + 1 = 3. Rule n is then at
  // slot 3 + n, up to the next null.
  const std::size_t rule_slot = vrex::pd_function_rule_slot(mail);
  EXPECT_EQ(rule_slot, 3u);
  const unsigned char *r0 = vrex::pd_at(vrex::pd_function_slot(mail, rule_slot));
  const unsigned char *r1 = vrex::pd_at(vrex::pd_function_slot(mail, rule_slot + 1));
  EXPECT_TRUE(vrex::pd_is_null(vrex::pd_function_slot(mail, rule_slot + 2)));
  EXPECT_EQ(vrex::pd_rule_id(r0), 1001u);
  EXPECT_STREQ(vrex::pd_rule_name(r0), "rule one");
  EXPECT_EQ(vrex::pd_rule_required_word(r0, 1), 1u << 6);
  EXPECT_EQ(vrex::pd_rule_type(r1), 4);
  EXPECT_EQ(vrex::pd_rule_level(r1), 3);
  EXPECT_EQ(vrex::pd_rule_name(r1), nullptr);
  // Bit 127 is bit 63 of word 1; the shift needs a 64-bit operand, since shifting a 32-bit one by
  // 63 is undefined.
  EXPECT_EQ(vrex::pd_rule_required_word(r1, 1), 1ull << 63);
  const unsigned char *chain = vrex::pd_at(vrex::pd_rule_chain_offset(r1));
  EXPECT_EQ(vrex::pd_chain_key(chain), 0);
  EXPECT_EQ(vrex::pd_chain_all_functions(chain), 1);

  // The Hyperscan images work in place with the one scratch space, whichever database is scanned.
  EXPECT_EQ(scan(vrex::pd_function_flow_database_offset(mail), "m|e|"), (std::vector<unsigned>{20, 100}));
  EXPECT_EQ(scan(vrex::pd_function_parameters_database_offset(mail), "to: x"), (std::vector<unsigned>{21}));
  EXPECT_EQ(scan(vrex::pd_header_exclude_database_offset(h), "/tmp/a"), (std::vector<unsigned>{3}));
  EXPECT_EQ(scan(vrex::pd_header_domain_database_offset(h), "evil.example"), (std::vector<unsigned>{4}));
  const unsigned char *rinit = vrex::pd_at(vrex::pd_header_request_start_function_offset(h));
  EXPECT_EQ(scan(vrex::pd_function_script_database_offset(rinit), "a.php"), (std::vector<unsigned>{23}));

  // Confirmations: the compiled pattern and its extra block are used in place.
  const unsigned char *c = vrex::pd_confirm_for(100);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(vrex::pd_confirm_bit(c), 70u);
  const auto *re = reinterpret_cast<const pcre *>(vrex::pd_confirm_pattern(c));
  const auto *extra = reinterpret_cast<const pcre_extra *>(vrex::pd_confirm_extra(c));
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->match_limit, 1000u);
  int ovector[30];
  // Anchoring allows a match only at offset 0, which is why "abc12" succeeds and the same text
  // behind an "x" does not.
  const int anchored = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
  // pcre_exec returns a positive count on a match and a negative code such as PCRE_ERROR_NOMATCH
  // otherwise. The vector size must be a multiple of three, since PCRE uses the last third as
  // workspace.
  EXPECT_GT(pcre_exec(re, extra, "abc12", 5, 0, anchored, ovector, 30), 0);
  EXPECT_LE(pcre_exec(re, extra, "xabc12", 6, 0, anchored, ovector, 30), 0);
  EXPECT_EQ(vrex::pd_confirm_for(101), nullptr);  // null entry
  const unsigned char *c2 = vrex::pd_confirm_for(102);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(vrex::pd_confirm_bit(c2), 5u);
  EXPECT_EQ(vrex::pd_confirm_extra(c2), nullptr);
  EXPECT_EQ(vrex::pd_confirm_for(99), nullptr);  // below N: no confirmation
  // An id this large puts its table slot about a whole file length behind the table's start, hence
  // past the end of the mapping; the lookup must answer null without reading there.
  EXPECT_EQ(vrex::pd_confirm_for(100 + static_cast<std::uint32_t>(file.bytes.size() / 8)), nullptr);
}

TEST_F(PdDatabaseTest, DefaultLocationsDeriveFromTheDataDirectory) {
  const std::string bytes = vrex::testing::build_pd_database(sample_database()).bytes;
  for (const std::string *path : {&first, &second}) {
    SCOPED_TRACE(*path);
    // Both locations are cleared in each round so that only one file exists and modification times
    // play no part. Removing a missing file is not an error for std::filesystem::remove.
    std::filesystem::remove(first);
    std::filesystem::remove(second);
    write(*path, bytes);
    ASSERT_EQ(vrex_pd_database_init(), 1);
    EXPECT_STREQ(vrex::current_db_path(), path->c_str());
    EXPECT_NE(vrex::pd_map(), nullptr);
  }
}

TEST_F(PdDatabaseTest, ChoosesTheNewerLocationAndTheFirstOnEqualSeconds) {
  // The second location wins only when it is strictly newer; a tie goes to the first.
  struct Case {
    time_t first_mtime, second_mtime;
    bool expect_second;
  } cases[] = {{1000, 1000, false}, {999, 1000, true}, {1001, 1000, false}};
  // Different signatures show which file was really mapped, independently of the path that is
  // reported.
  write(first, vrex::testing::build_pd_database(sample_database(1)).bytes);
  write(second, vrex::testing::build_pd_database(sample_database(2)).bytes);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.first_mtime) + " vs " + std::to_string(c.second_mtime));
    set_mtime(first, c.first_mtime);
    set_mtime(second, c.second_mtime);
    ASSERT_EQ(vrex_pd_database_init(), 1);
    EXPECT_STREQ(vrex::current_db_path(), (c.expect_second ? second : first).c_str());
    EXPECT_EQ(vrex::pd_header_signature(vrex::pd_map()), c.expect_second ? 2 : 1);
  }
}

TEST_F(PdDatabaseTest, NoFileAtEitherLocationChangesNothing) {
  // The path buffer is writable and shared, so a marker planted in it reveals whether init touches
  // it when it finds nothing.
  std::strcpy(vrex::current_db_path(), "/earlier/choice");
  EXPECT_EQ(vrex_pd_database_init(), 0);
  EXPECT_STREQ(vrex::current_db_path(), "/earlier/choice");
  expect_nothing_mapped();
}

TEST_F(PdDatabaseTest, NullPathArgumentKeepsThatLocation) {
  const std::string a = dir.file("a/.rules.v2"), b = dir.file("b/.rules.v2"), c = dir.file("c/.rules.v2");
  write(a, vrex::testing::build_pd_database(sample_database(1)).bytes);
  write(b, vrex::testing::build_pd_database(sample_database(2)).bytes);
  write(c, vrex::testing::build_pd_database(sample_database(3)).bytes);
  set_mtime(a, 200);
  set_mtime(b, 300);
  set_mtime(c, 250);
  // The pair is now (a, b). The next call passes null for the first and so yields (a, c); had b
  // stayed in place, its time of 300 would have won over both.
  vrex_pd_set_v2_database_paths(a.c_str(), b.c_str());
  vrex_pd_set_v2_database_paths(nullptr, c.c_str());
  ASSERT_EQ(vrex_pd_database_init(), 1);
  EXPECT_STREQ(vrex::current_db_path(), c.c_str());  // a (200) is older than c (250)
  // The pair becomes (b, c), with c kept from the earlier call.
  vrex_pd_set_v2_database_paths(b.c_str(), nullptr);
  ASSERT_EQ(vrex_pd_database_init(), 1);
  EXPECT_STREQ(vrex::current_db_path(), b.c_str());  // b (300) against c (250)
  EXPECT_EQ(vrex::pd_header_signature(vrex::pd_map()), 2);
}

TEST_F(PdDatabaseTest, BadHeaderIsRefusedWithNothingMapped) {
  const std::string good = vrex::testing::build_pd_database(sample_database()).bytes;
  // Fifteen bytes are one short of magic plus version, which take 16. The first and last magic
  // bytes are changed to show that all eight count, and versions one below and one above 1792 show
  // that the match is exact.
  const struct {
    const char *name;
    std::function<void(std::string &)> damage;
  } cases[] = {
      {"empty file", [](std::string &b) { b.clear(); }},
      {"15 bytes", [](std::string &b) { b.resize(15); }},
      {"magic byte 0", [](std::string &b) { b[0] = 0x01; }},
      {"magic byte 7", [](std::string &b) { b[7] = 0x37; }},
      {"version 1791", [](std::string &b) { put_u64(b, 8, 1791); }},
      {"version 1793", [](std::string &b) { put_u64(b, 8, 1793); }},
  };
  // Taken while nothing is mapped, so each refusal must bring the count back to this value; a
  // descriptor left open on an error path would show up here.
  const int fds = open_fd_count();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    write(second, bytes);
    EXPECT_EQ(vrex_pd_database_init(), 0);
    EXPECT_STREQ(vrex::current_db_path(), second.c_str());  // chosen before the file is read
    expect_nothing_mapped();
    EXPECT_EQ(open_fd_count(), fds);
  }
  // A run of refusals must leave no state behind that blocks a later good file.
  write(second, good);
  EXPECT_EQ(vrex_pd_database_init(), 1);
}

TEST_F(PdDatabaseTest, NoImagesToSizeMeansMappedWithoutScratch) {
  PdDatabase no_table = sample_database();
  no_table.database_table = false;
  // Copied after the table was switched off, so the two differ only in how a null offset is
  // written: 0 in one, all ones in the other.
  PdDatabase no_table_all_ones = no_table;
  no_table_all_ones.null_offset = ~0ull;
  PdDatabase empty_table;  // no Hyperscan image at all: the table holds only its terminator
  empty_table.functions = {PdFunction{}};
  std::vector<std::string> files = {minimal_file()};
  for (const PdDatabase *db : {&no_table, &no_table_all_ones, &empty_table})
    files.push_back(vrex::testing::build_pd_database(*db).bytes);
  for (const std::string &bytes : files) {
    write(second, bytes);
    // Init returning 1 does not imply scratch space; code that scans has to check pd_scratch
    // separately.
    EXPECT_EQ(vrex_pd_database_init(), 1);
    EXPECT_NE(vrex::pd_map(), nullptr);
    EXPECT_GE(vrex::pd_fd(), 0);
    EXPECT_EQ(vrex::pd_scratch(), nullptr);
  }
}

TEST_F(PdDatabaseTest, AllOnesNullOffsetsAreAccepted) {
  PdDatabase db = sample_database();
  // Here nulls are written as all ones. The expectations below equal those for zero nulls, such as
  // rule slot 3 and no name for the rule in slot 4, so readers must accept both forms.
  db.null_offset = ~0ull;
  write(second, vrex::testing::build_pd_database(db).bytes);
  ASSERT_EQ(vrex_pd_database_init(), 1);
  EXPECT_NE(vrex::pd_scratch(), nullptr);
  const unsigned char *mail = vrex::pd_at(vrex::pd_header_function_entry(vrex::pd_map(), 0));
  EXPECT_EQ(vrex::pd_function_rule_slot(mail), 3u);
  EXPECT_EQ(vrex::pd_rule_name(vrex::pd_at(vrex::pd_function_slot(mail, 4))), nullptr);
  EXPECT_EQ(vrex::pd_confirm_for(101), nullptr);
}

TEST_F(PdDatabaseTest, ImageRefusedByTheRuntimeLeavesTheDatabaseMappedWithoutScratch) {
  PdFile file = vrex::testing::build_pd_database(sample_database());
  // Flipping bits with XOR guarantees a changed byte whatever was there. The offsets around it
  // stay valid, so only the scratch step fails and init still returns 1, unlike a damaged offset,
  // which refuses the whole file.
  file.bytes[file.layout.images[1]] ^= 0x5A;  // the runtime's magic number of the second image
  write(second, file.bytes);
  EXPECT_EQ(vrex_pd_database_init(), 1);
  EXPECT_NE(vrex::pd_map(), nullptr);
  EXPECT_EQ(vrex::pd_scratch(), nullptr);
}

TEST_F(PdDatabaseTest, InitAgainReleasesThePreviousMapping) {
  const std::string good = vrex::testing::build_pd_database(sample_database()).bytes;
  write(second, good);
  const int fds = open_fd_count();
  ASSERT_EQ(vrex_pd_database_init(), 1);
  const unsigned char *base = vrex::pd_map();
  const int mapped_fds = open_fd_count();
  // A mapped database keeps exactly one descriptor open; the second init must close the old one
  // before the count is taken again.
  EXPECT_EQ(mapped_fds, fds + 1);
  ASSERT_EQ(vrex_pd_database_init(), 1);
  EXPECT_EQ(open_fd_count(), mapped_fds);
  EXPECT_EQ(vrex::pd_map(), base);  // the old address, free again, is passed as the hint
  EXPECT_NE(vrex::pd_scratch(), nullptr);

  // A failed init does not fall back to the database mapped before: the old mapping is released
  // and nothing replaces it.
  std::string bad = good;
  put_u64(bad, 8, 1793);
  write(second, bad);
  EXPECT_EQ(vrex_pd_database_init(), 0);
  expect_nothing_mapped();
  EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(PdDatabaseTest, DeinitIsHarmlessAndRepeatable) {
  // Covers release before any init, and below also a second release in a row; either must leave
  // the empty state and close no unrelated descriptor.
  vrex_pd_database_deinit();
  expect_nothing_mapped();
  write(second, vrex::testing::build_pd_database(sample_database()).bytes);
  const int fds = open_fd_count();
  ASSERT_EQ(vrex_pd_database_init(), 1);
  vrex_pd_database_deinit();
  expect_nothing_mapped();
  vrex_pd_database_deinit();
  expect_nothing_mapped();
  EXPECT_EQ(open_fd_count(), fds);
}

// Damaged files: each breaks one offset, list or size that the checks would follow.
TEST_F(PdDatabaseTest, DamagedFileIsRefusedWithNothingMapped) {
  const PdFile built = vrex::testing::build_pd_database(sample_database());
  const PdLayout &l = built.layout;
  const std::uint64_t f0 = l.functions[0];
  const std::uint64_t rule0 = l.rules[0][0];
  const std::uint64_t supp0 = l.suppressions[0][0];
  using Damage = std::function<void(std::string &)>;
  // A copy of function 0 at the end of the file with its lists cut before the given slot, made
  // the read-mode record: its list then runs to the end of the file.
  auto unterminated_copy = [f0](std::size_t slots) {
    // Captures by value because the inner function runs long after this call's parameter has gone.
    return [f0, slots](std::string &b) {
      // Copies the 64 fixed bytes plus the given slots. With 2 slots the null after the
      // suppressions is missing; with 5 the suppression list is complete and the null after the
      // two rules is missing.
      const std::uint64_t at = append(b, b.substr(f0, 64 + 8 * slots));
      put_u64(b, 88, at);
    };
  };
  // Many cases leave a start inside the file but too little behind it. A rule record needs 32 + 8
  // x 2 = 48 bytes, so 40 cut its words; a chain's flag is at offset 8, so 8 bytes lose it. A W of
  // 1 << 28 would need 2^31 bytes of bitset, and suppression bit 128 is the first beyond 64 x 2.
  const struct {
    const char *name;
    Damage damage;
  } cases[] = {
      {"header without function table terminator",
       [](std::string &b) {
         b = minimal_file();
         // Leaves 4 bytes of the 8-byte slot at offset 96, so not even the terminator can be read.
         b.resize(100);
       }},
      {"W zero", [](std::string &b) { put_i32(b, 20, 0); }},
      {"W negative", [](std::string &b) { put_i32(b, 20, -1); }},
      {"W larger than the file", [](std::string &b) { put_i32(b, 20, 1 << 28); }},
      {"initial bits null", [](std::string &b) { put_u64(b, 32, 0); }},
      {"initial bits cut", [](std::string &b) { put_u64(b, 32, b.size() - 8); }},
      {"confirm table past end", [](std::string &b) { put_u64(b, 48, b.size()); }},
      {"database table past end", [](std::string &b) { put_u64(b, 56, b.size() + 100); }},
      {"database table unterminated",
       [&l](std::string &b) {
         // Both entries name valid images and the file ends right behind them, so a walk finds no
         // fault in the entries and must stop at the end of the file.
         std::string slots(16, '\0');
         vrex::store(slots.data(), 0, l.images[0]);
         vrex::store(slots.data(), 8, l.images[1]);
         // append may move the string's storage, but it finishes before put_u64 asks for the data
         // pointer, so the store goes to the new storage.
         put_u64(b, 56, append(b, slots));
       }},
      {"database entry past end", [&l](std::string &b) { put_u64(b, l.database_table, b.size() + 64); }},
      {"last image cut short", [](std::string &b) { b.pop_back(); }},
      {"image head outside", [](std::string &b) { put_u64(b, 64, b.size() - 32); }},
      {"exclude database past end", [](std::string &b) { put_u64(b, 64, b.size()); }},
      {"domain database far away", [](std::string &b) { put_u64(b, 72, 1ull << 62); }},
      {"request-start record past end", [](std::string &b) { put_u64(b, 80, b.size()); }},
      {"request-start record cut", [](std::string &b) { put_u64(b, 80, b.size() - 40); }},
      {"read-mode record past end", [](std::string &b) { put_u64(b, 88, b.size() + 8); }},
      {"function entry past end", [](std::string &b) { put_u64(b, 96, b.size()); }},
      {"function record cut", [](std::string &b) { put_u64(b, 104, b.size() - 32); }},
      {"function name past end", [f0](std::string &b) { put_u64(b, f0, b.size()); }},
      {"function name unterminated", [f0](std::string &b) { put_u64(b, f0, append(b, "mail")); }},
      {"flow database past end", [f0](std::string &b) { put_u64(b, f0 + 24, b.size() + 1); }},
      {"parameter-2 database head cut",
       [&l](std::string &b) { put_u64(b, l.functions[1] + 56, b.size() - 8); }},
      {"suppression past end", [f0](std::string &b) { put_u64(b, f0 + 64, b.size()); }},
      {"suppression record cut", [f0](std::string &b) { put_u64(b, f0 + 64, b.size() - 8); }},
      {"suppression bit 64 x W", [supp0](std::string &b) { put_i32(b, supp0, 128); }},
      {"suppression bit negative", [supp0](std::string &b) { put_i32(b, supp0, -1); }},
      {"suppression list unterminated", unterminated_copy(2)},
      {"rule list unterminated", unterminated_copy(5)},
      {"rule past end", [f0](std::string &b) { put_u64(b, f0 + 64 + 24, b.size()); }},
      {"rule record without its W words", [f0](std::string &b) { put_u64(b, f0 + 64 + 24, b.size() - 40); }},
      {"chain past end", [rule0](std::string &b) { put_u64(b, rule0 + 16, b.size()); }},
      {"chain cut", [rule0](std::string &b) { put_u64(b, rule0 + 16, b.size() - 8); }},
      {"rule name past end", [rule0](std::string &b) { put_u64(b, rule0 + 24, b.size() + 5); }},
      {"rule name unterminated", [rule0](std::string &b) { put_u64(b, rule0 + 24, append(b, "xyz")); }},
  };
  write(second, built.bytes);
  // Shows that each refusal below comes from its damage and not from the sample itself. The
  // release that follows must precede the descriptor count, or the baseline would include the
  // mapped file.
  ASSERT_EQ(vrex_pd_database_init(), 1);  // the undamaged file is accepted
  vrex_pd_database_deinit();
  const int fds = open_fd_count();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = built.bytes;
    c.damage(bytes);
    write(second, bytes);
    EXPECT_EQ(vrex_pd_database_init(), 0);
    expect_nothing_mapped();
    EXPECT_EQ(open_fd_count(), fds);
  }
}

// The confirmation table has no length, so its records are checked when they are looked up.
TEST_F(PdDatabaseTest, UnusableConfirmationIsNotHandedOut) {
  const PdFile built = vrex::testing::build_pd_database(sample_database());
  // The first slot belongs to id 100, so overwriting it redirects that id alone and leaves 102
  // usable.
  const std::uint64_t table = built.layout.confirm_table;
  const std::uint64_t c0 = built.layout.confirms[0];
  const struct {
    const char *name;
    std::function<void(std::string &)> damage;
  } cases[] = {
      {"entry null", [table](std::string &b) { put_u64(b, table, 0); }},
      {"entry past end", [table](std::string &b) { put_u64(b, table, b.size()); }},
      {"record cut", [table](std::string &b) { put_u64(b, table, b.size() - 20); }},
      {"pattern cut",
       [table, c0](std::string &b) { put_u64(b, table, append(b, b.substr(c0, 16 + 40))); }},
      {"not a compiled pattern", [c0](std::string &b) { b[c0 + 16] ^= 0x20; }},
      {"bit 64 x W", [c0](std::string &b) { put_i32(b, c0, 128); }},
      {"extra block cut", [c0](std::string &b) { put_u64(b, c0 + 8, b.size() - 16); }},
  };
  // Each damaged file still maps, so init must return 1. The lookup of 100 has to fail on its own,
  // while 102 shows that one bad record does not disable the rest of the table.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = built.bytes;
    c.damage(bytes);
    write(second, bytes);
    ASSERT_EQ(vrex_pd_database_init(), 1);
    EXPECT_EQ(vrex::pd_confirm_for(100), nullptr);
    EXPECT_NE(vrex::pd_confirm_for(102), nullptr);
  }
}

TEST(PdMakeInfo, CodesLetterFlagsAndCheckKinds) {
  const struct {
    unsigned char letter;
    std::uint64_t flags;
    // Three characters plus the literal's own terminator. One case starts with a zero byte, so
    // this cannot be compared as a C string.
    const char expected[4];
  } cases[] = {
      {0x65, 0x0, "e00"},      {0x65, 0x1, "ed\x40"},  {0x65, 0x2001, "edP"},
      {0x65, 0x4, "ed0"},      {0x65, 0x8, "ed\x40"},  {0x65, 0x10000, "ed0"},
      {0x00, 0x4000, "\0d\x40"}, {0xE9, 0x1, "\xE9" "d\x40"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    // Only the letter at offset 8 and the flags at 16 are filled in; the rest stays zero, so the
    // result must come from those two fields.
    unsigned char record[96] = {};
    record[8] = c.letter;
    vrex::store<std::uint64_t>(record, 16, c.flags);
    // Filling with '#' shows that exactly three bytes are written: the fourth must survive, so
    // callers get no terminating zero. For letter 'e', flags 0x1 give "ed@", and 0x2001 change the
    // last character to 'P'.
    char info[4] = {'#', '#', '#', '#'};
    vrex_pd_database_make_info(reinterpret_cast<const pd_function *>(record), info);
    EXPECT_EQ(std::string(info, 3), std::string(c.expected, 3));
    EXPECT_EQ(info[3], '#');
  }
}

}  // namespace
