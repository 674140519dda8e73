// Rules whitelist files: both versions, the global entry, the listing, lookups, the read buffer and
// survival of malformed files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <vrex/vrex.h>

#include "db/whitelist.h"
#include "shared-storage/map.h"
#include "support/temp_dir.h"
#include "compiler/whitelist_writer.h"
#include "util/bytes.h"

#if defined(__SANITIZE_ADDRESS__)
// Allocations above 2 MiB fail in this program, so that a whitelist buffer can be refused.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=2"; }
#endif

namespace {

using vrex::testing::read_file;
using vrex::testing::TempDir;
using vrex::testing::whitelist_file_v3;
using vrex::testing::whitelist_file_v4;
using vrex::testing::WhitelistEntry;
using vrex::testing::WhitelistNameForm;

// The text of %p is left to the C library, so expected listings are built with the same conversion
// instead of a fixed format.
std::string pointer_text(const void *p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// Rebuilds the listing line that precedes the identifiers of an entry. The wording depends on the
// address where the list starts in memory: a multiple of 4 gives the "ok" text, any other the
// warning.
std::string padding_line(const void *ids) {
  const bool ok = reinterpret_cast<std::uintptr_t>(ids) % 4 == 0;
  return std::string(ok ? "# rules padding ok [" : "# rules bad padding warning [") + pointer_text(ids) + "]\n";
}

// Loads whitelist bytes through a real file and then inspects the listing, the map and the
// lookups. Map values are references into one read buffer shared by the whole process, and the
// version, global list and current script are process-wide too. A reference taken before a load or
// a buffer release must therefore not be used after it.
class Whitelist : public ::testing::Test {
 protected:
  // The released state belongs to the process and not to the fixture, so without this step one
  // test's script, global list or heap buffer would carry over into the next. The version word is
  // not reset here.
  void TearDown() override {
    vrex_set_cur_php_fname(nullptr, nullptr, 0);
    vrex_free_rules_whitelist(&wl_);
    vrex_free_wl_buffer();
  }

  // Reads bytes as a whitelist file into wl_ (after releasing the previous one); returns the listing.
  std::string load(const std::string &bytes) {
    // The current script may still hold an entry of the old file. It is dropped first, because the
    // next read puts other bytes in the buffer that the entry refers to.
    vrex_set_cur_php_fname(nullptr, nullptr, 0);
    vrex_free_rules_whitelist(&wl_);
    const std::string path = dir_.write("rules_whitelist", bytes);
    return read_path(path);
  }

  // Reads without releasing the map, so a caller that wants only the new file's entries has to
  // free the old ones first. The listing file is truncated on each call and holds the output of
  // one read.
  std::string read_path(const std::string &path) {
    const std::string out = dir_.file("listing");
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A fatal assertion would need a function returning void, so a failed open is recorded and the
    // helper carries on.
    EXPECT_GE(fd, 0);
    vrex_read_whitelist_from_file2(&wl_, path.c_str(), fd);
    close(fd);
    return read_file(out);
  }

  // Whether rule id is exempt with script (NULL: none) as the current script.
  int exempt(const char *script, std::uint32_t id) {
    // The lookup itself takes only the identifier; the script's entry comes from the state set
    // here. With a null script only the global list can still grant an exemption.
    vrex_set_cur_php_fname(script, &wl_, 1);
    return vrex_is_file_white_listed(id);
  }

  // Returned as a sorted set, so expectations do not depend on the iteration order of the map.
  std::set<std::string> keys() {
    std::set<std::string> out;
    map_iter it = map_iter_();
    for (const char *k = map_next_(&wl_, &it); k != nullptr; k = map_next_(&wl_, &it)) out.insert(k);
    return out;
  }

  // The stored entry reference of a script name, or NULL.
  const unsigned char *entry(const char *name) {
    // What the reference points at depends on the version: in version 3 it is the first
    // identifier, in version 4 the count byte, with the identifiers starting one byte later.
    const void *v = map_get_(&wl_, name);
    return v == nullptr ? nullptr : vrex::map_value_ptr<const unsigned char>(v);
  }

  // Reads at byte offsets, because version 4 lists need not start on a multiple of 4. The caller
  // has to know n from the count byte or the fixed version 3 length.
  std::vector<std::uint32_t> ids_at(const unsigned char *p, std::size_t n) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(vrex::load_u32(p, 4 * i));
    return out;
  }

  map wl_{};
  TempDir dir_;
};

// The comparator sorts in descending order, so the smaller value compares as greater. The pairs
// with 0xFFFFFFFF and 0x80000000 require an unsigned comparison: a difference squeezed into an int
// would get the wrong sign.
TEST(WhitelistTexts, MessagesAndComparator) {
  EXPECT_STREQ(STR_WL_CORRUPTED, "warning: rules whitelist file might be corrupted\n");
  EXPECT_STREQ(STR_WL_INCOMPATIBLE, "error: incompatible rules whitelist file %lu\n");
  const struct {
    std::uint32_t a, b;
    int want;
  } cases[] = {{1, 2, 1}, {2, 1, -1}, {3, 3, 0}, {0xFFFFFFFFu, 1, -1}, {0, 0x80000000u, 1}};
  for (const auto &c : cases) EXPECT_EQ(vrex::vrex_wl_item_comp(&c.a, &c.b), c.want) << c.a << " vs " << c.b;
}

// A version 3 record holds 32 identifier slots. Zeros are unused slots and are left out of the
// listing, which shows file order (5, 90) because it is written before sorting. A script with no
// identifiers, such as "/b.php", is exempt from every rule.
TEST_F(Whitelist, Version3ListsInFileOrderSortsDescendingAndLooksUp) {
  const std::string listing = load(whitelist_file_v3({{"/a.php", {5, 0, 90}}, {"/b.php", {}}}));
  const unsigned char *a = entry("/a.php");
  ASSERT_NE(a, nullptr);
  // The version word takes 4 bytes and the name part of the record 4100, so the first record's
  // identifiers start at offset 4104.
  EXPECT_EQ(a, vrex::whitelist_buffer() + 4 + 4100);
  EXPECT_EQ(listing, "---\n# API_VER: 3\n\"/a.php\":\n" + padding_line(a) + "- 5\n- 90\n\"/b.php\": []\n...\n");
  // Descending order moves the unused zeros behind the real identifiers, giving 90, 5 and then
  // thirty zeros.
  std::vector<std::uint32_t> sorted(32, 0);
  sorted[0] = 90;
  sorted[1] = 5;
  EXPECT_EQ(ids_at(a, 32), sorted);
  EXPECT_EQ(vrex::whitelist_version(), 3u);

  // The last case shows that the "(3) : eval()'d code" suffix is ignored, so evaluated code shares
  // the entry of the script that contains it.
  const struct {
    const char *script;
    std::uint32_t id;
    int want;
  } cases[] = {{"/a.php", 5, 1},   {"/a.php", 90, 1},       {"/a.php", 6, 0}, {"/a.php", 91, 0},
               {"/b.php", 1, 1},   {"/b.php", 777777, 1},  {"/c.php", 5, 0}, {nullptr, 90, 0},
               {"/a.php(3) : eval()'d code", 90, 1}};
  for (const auto &c : cases) EXPECT_EQ(exempt(c.script, c.id), c.want) << (c.script ? c.script : "(none)") << " " << c.id;
}

// A record is 4100 + 128 = 4228 bytes, so two records make 4 + 8456 = 8460. With 8459 or 8461
// bytes nothing loads, not even the first record, which is complete.
TEST_F(Whitelist, Version3SizeMustBeFourPlusWholeRecords) {
  const std::string two = whitelist_file_v3({{"/a", {1}}, {"/b", {2}}});
  const struct {
    const char *name;
    std::string bytes;
    std::set<std::string> keys;
  } cases[] = {
      {"two records", two, {"/a", "/b"}},
      {"one byte more", two + std::string(1, '\0'), {}},
      {"one byte less", two.substr(0, two.size() - 1), {}},
      {"version word only", two.substr(0, 4), {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the version to 4 beforehand, so the 3 expected below can only come from the file under
    // test.
    load(whitelist_file_v4({{"/v4", {1}}}));
    ASSERT_EQ(vrex::whitelist_version(), 4u);
    load(c.bytes);
    EXPECT_EQ(keys(), c.keys);
    EXPECT_EQ(vrex::whitelist_version(), 3u) << "the version is taken even when nothing loads";
  }
}

// The first nameless entry with a non-zero identifier is the global list; the others are stored
// under "". A rule of the global list is exempt for every script, whatever its own entry says.
TEST_F(Whitelist, GlobalEntryInBothVersions) {
  // The first entry has no non-zero identifier, so it is passed over and {7, 3} becomes the global
  // list. That list stays out of the map, while the other two nameless entries share the single
  // key "".
  const std::vector<WhitelistEntry> entries = {
      {"", {0}}, {"", {7, 3}}, {"", {8}}, {"/own.php", {1}}};
  for (const std::string &bytes : {whitelist_file_v3(entries), whitelist_file_v4(entries)}) {
    SCOPED_TRACE(vrex::load_u32(bytes.data(), 0));
    load(bytes);
    ASSERT_NE(vrex::global_whitelist(), nullptr);
    EXPECT_EQ(keys(), (std::set<std::string>{"", "/own.php"}));
    // The script's own entry names only rule 1, so the exemptions for 7 and 3 have to come from
    // the global list.
    EXPECT_EQ(exempt("/own.php", 7), 1);
    EXPECT_EQ(exempt("/own.php", 3), 1);
    EXPECT_EQ(exempt("/own.php", 1), 1);
    EXPECT_EQ(exempt("/other.php", 7), 1);
    EXPECT_EQ(exempt(nullptr, 3), 1);
    EXPECT_EQ(exempt(nullptr, 8), 0) << "a later nameless entry is not global";
    EXPECT_EQ(exempt(nullptr, 1), 0);
    EXPECT_EQ(exempt("", 8), 1) << "stored under the empty name";
  }
}

// An empty version 4 list exempts nothing, the opposite of version 3; a whole script is exempted
// by the lone identifier 0. A 0 among others has no such effect: "/some.php" is still refused for
// rule 41. Zeros are also printed in this version's listing.
TEST_F(Whitelist, Version4ListingCountsAndWholeScriptEntries) {
  const std::string file = whitelist_file_v4(
      {{"/none.php", {}}, {"/all.php", {0}}, {"/some.php", {4, 0, 400, 40}}}, WhitelistNameForm::unpadded);
  const std::string listing = load(file);
  const unsigned char *all = entry("/all.php"), *some = entry("/some.php");
  ASSERT_NE(all, nullptr);
  ASSERT_NE(some, nullptr);
  EXPECT_EQ(listing, "---\n# API_VER: 4\n\"/none.php\": []\n\"/all.php\":\n" + padding_line(all + 1) + "- 0\n" +
                         "\"/some.php\":\n" + padding_line(some + 1) + "- 4\n- 0\n- 400\n- 40\n...\n");
  // The count includes the zero. Sorting changes the buffer in place after the listing was
  // written, so the file order 4, 0, 400, 40 is no longer visible here.
  EXPECT_EQ(some[0], 4);
  EXPECT_EQ(ids_at(some + 1, 4), (std::vector<std::uint32_t>{400, 40, 4, 0}));

  const struct {
    const char *script;
    std::uint32_t id;
    int want;
  } cases[] = {{"/none.php", 1, 0}, {"/all.php", 1, 1},  {"/all.php", 123456, 1}, {"/some.php", 40, 1},
               {"/some.php", 400, 1}, {"/some.php", 4, 1}, {"/some.php", 41, 0},    {nullptr, 40, 0}};
  for (const auto &c : cases) EXPECT_EQ(exempt(c.script, c.id), c.want) << (c.script ? c.script : "(none)") << " " << c.id;

  // With the compiler's padding every identifier list starts on a multiple of 4 in the file.
  load(whitelist_file_v4({{"/p.php", {1}}, {"/q", {2}}, {"/rr", {3}}}));
  // Names of 6, 2 and 3 characters need different amounts of padding. The file starts at the
  // beginning of the buffer, so the distance from there is the offset in the file.
  for (const char *name : {"/p.php", "/q", "/rr"}) {
    ASSERT_NE(entry(name), nullptr) << name;
    EXPECT_EQ((entry(name) + 1 - vrex::whitelist_buffer()) % 4, 0) << name;
  }
}

// An entry is a two-byte name length, the name, a count byte and four bytes per identifier.
// Entries ahead of the one that does not fit are kept, and that one is dropped whole: losing a
// single byte of the last identifier removes "/b".
TEST_F(Whitelist, Version4StopsAtTheFirstEntryThatDoesNotFit) {
  const std::string base = whitelist_file_v4({{"/a", {1}}, {"/b", {2}}});
  const std::string with_empty_last = whitelist_file_v4({{"/a", {1}}, {"/b", {2}}, {"/c", {}}});
  const std::set<std::string> ab = {"/a", "/b"};
  // The explicit lengths keep NUL bytes in the appended literals. A count of 0xFF asks for 1020
  // bytes where 4 remain. A count byte must also not be the last byte of the file, so an empty
  // last entry loads only when something follows it.
  const struct {
    const char *name;
    std::string bytes;
    std::set<std::string> keys;
  } cases[] = {
      {"whole file", base, ab},
      {"last identifiers cut short", base.substr(0, base.size() - 1), {"/a"}},
      {"one trailing byte", base + std::string(1, '\x05'), ab},
      {"two trailing bytes", base + std::string(2, '\x05'), ab},
      {"count byte would be the last byte", base + std::string(3, '\0'), ab},
      {"empty last entry ends at the last byte", with_empty_last, ab},
      {"empty last entry followed by a byte", with_empty_last + std::string(1, '\0'), {"/a", "/b", "/c"}},
      {"name length past the end", base + std::string("\xFF\xFF/zzz", 6), ab},
      {"count past the end", base + std::string("\x01\x00" "x" "\xFF" "\x01\x00\x00\x00", 8), ab},
      {"version word only", base.substr(0, 4), {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string listing = load(c.bytes);
    EXPECT_EQ(keys(), c.keys);
    // Stopping early still closes the listing document.
    EXPECT_EQ(listing.substr(listing.size() - 4), "...\n");
  }
}

// A name that fills its whole field without a terminator is read only up to the end of the field.
TEST_F(Whitelist, UnterminatedNamesEndWithTheirField) {
  const std::string long_name(4096, 'n');
  const std::string listing = load(whitelist_file_v3({{long_name, {3, 9}}}));
  EXPECT_EQ(keys(), std::set<std::string>{long_name});
  // Only the start is compared, because the padding line after it contains an address.
  const std::string head = "---\n# API_VER: 3\n\"" + long_name + "\":\n";
  EXPECT_EQ(listing.substr(0, head.size()), head);

  // Without terminators the bytes after a name belong to the rest of its entry. Reading on to the
  // next NUL would put them into the key, and the exact key comparison would fail.
  load(whitelist_file_v4({{"/u.php", {4}}, {"/v.php", {5}}}, WhitelistNameForm::unterminated));
  EXPECT_EQ(keys(), (std::set<std::string>{"/u.php", "/v.php"}));
  EXPECT_EQ(exempt("/u.php", 4), 1);
  EXPECT_EQ(exempt("/v.php", 5), 1);
  EXPECT_EQ(exempt("/v.php", 4), 0);
}

// A version-4 file of exactly `size` bytes: a small entry, then fillers with long names (an unpadded
// filler with one identifier takes its name length + 8 bytes).
std::string v4_file_of_size(std::size_t size) {
  std::vector<WhitelistEntry> entries = {{"/big.php", {11}}};
  const std::size_t rest = size - whitelist_file_v4(entries, WhitelistNameForm::unpadded).size();
  // Name lengths are stored in two bytes, so one filler cannot reach the larger sizes. Rounding up
  // keeps each share at 60000 bytes or less: for size 100000 the rest is 99980, which gives two
  // fillers.
  const std::size_t k = (rest + 59999) / 60000;
  for (std::size_t i = 0; i < k; ++i) {
    // The last filler takes the remainder of the division. For size 99999 the rest of 99979 is
    // split into 49989 and 49990, so the total is exact.
    const std::size_t share = i + 1 < k ? rest / k : rest - rest / k * (k - 1);
    // The 8 bytes deducted are the filler's overhead beside its name. Each filler repeats a
    // different letter, which keeps the map keys distinct.
    entries.push_back({std::string(share - 8, static_cast<char>('f' + i)), {1}});
  }
  return whitelist_file_v4(entries, WhitelistNameForm::unpadded);
}

// A file has to be smaller than the built-in 100000 bytes to stay there; one of exactly that size
// already moves to the heap. The capacity is 100000 in both cases at this boundary, so only the
// built-in check tells them apart.
TEST_F(Whitelist, LargeFilesMoveToAHeapBufferAndBack) {
  const struct {
    std::size_t size;
    bool heap;
  } cases[] = {{99999, false}, {100000, true}, {150000, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    const std::string file = v4_file_of_size(c.size);
    ASSERT_EQ(file.size(), c.size);
    load(file);
    EXPECT_EQ(vrex::whitelist_buffer_is_builtin(), !c.heap);
    EXPECT_EQ(vrex::whitelist_buffer_capacity(), c.heap ? c.size : 100000u);
    // One key for "/big.php" plus the fillers: 1 + 159000 / 60000 = 3 for size 100000, and 1 +
    // 209000 / 60000 = 4 for 150000.
    EXPECT_EQ(keys().size(), 1 + (c.size + 59000) / 60000);
    EXPECT_EQ(exempt("/big.php", 11), 1);
    vrex_free_rules_whitelist(&wl_);
    vrex_free_wl_buffer();
    EXPECT_TRUE(vrex::whitelist_buffer_is_builtin());
    EXPECT_EQ(vrex::whitelist_buffer_capacity(), 100000u);
  }
  // A heap buffer serves smaller files after it.
  load(v4_file_of_size(120000));
  const unsigned char *heap = vrex::whitelist_buffer();
  load(whitelist_file_v3({{"/small.php", {6}}}));
  // The 120000-byte buffer is large enough, so it is reused at the same address and not exchanged
  // for the built-in one.
  EXPECT_EQ(vrex::whitelist_buffer(), heap);
  EXPECT_EQ(exempt("/small.php", 6), 1);
  // The second release finds nothing on the heap and has to leave the built-in buffer in place.
  // The map still refers to the freed area here, so no lookup may follow.
  vrex_free_wl_buffer();
  vrex_free_wl_buffer();
  EXPECT_TRUE(vrex::whitelist_buffer_is_builtin());
}

// A buffer that cannot be had loads nothing and keeps the current one usable.
TEST_F(Whitelist, BufferThatCannotBeAllocatedLoadsNothing) {
  // More than the built-in size, so a heap buffer is current when the failing reads below begin.
  load(v4_file_of_size(110000));
  const unsigned char *heap = vrex::whitelist_buffer();
  ASSERT_FALSE(vrex::whitelist_buffer_is_builtin());

  // The low 32 bits of 2^42 are all zero, so a size cut to 32 bits would look like an empty file
  // instead of a huge one.
  std::vector<std::uint64_t> sizes = {std::uint64_t{1} << 42};  // larger than any 32-bit capacity
#if defined(__SANITIZE_ADDRESS__)
  sizes.push_back(std::uint64_t{4} << 20);  // above this program's allocation limit
#endif
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    // Version 7 serves as a marker: had even the first word been taken from this file, the version
    // would no longer be 4.
    const std::string path = dir_.write("huge", whitelist_file_v4({{"/huge.php", {1}}}, WhitelistNameForm::aligned, 7));
    // Extends the file without writing data, so the large sizes cost almost no disk space where
    // sparse files are supported.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    vrex_free_rules_whitelist(&wl_);
    EXPECT_EQ(read_path(path), "---\n...\n");
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(vrex::whitelist_version(), 4u) << "nothing was read";
    EXPECT_EQ(vrex::whitelist_buffer(), heap);
    EXPECT_EQ(vrex::whitelist_buffer_capacity(), 110000u);
  }
  load(whitelist_file_v4({{"/after.php", {12}}}));
  EXPECT_EQ(exempt("/after.php", 12), 1);
}

// A missing file produces no listing at all, while one too short for the version word produces an
// empty document without a version line. Both leave the previous version, 4, in force.
TEST_F(Whitelist, MissingShortAndForeignFiles) {
  load(whitelist_file_v4({{"/x", {1}}}));
  vrex_free_rules_whitelist(&wl_);
  EXPECT_EQ(read_path(dir_.file("absent")), "");
  EXPECT_EQ(vrex::whitelist_version(), 4u);
  for (std::size_t n = 0; n < 4; ++n) {
    EXPECT_EQ(load(std::string(n, '\x03')), "---\n...\n") << n << " bytes";
    EXPECT_EQ(vrex::whitelist_version(), 4u);
  }
  // A foreign version loads nothing and makes every lookup answer 0, even through an entry that a
  // caller still holds from before.
  load(whitelist_file_v3({{"/kept.php", {}}}));
  // Makes the script's entry current before the foreign file is read; in version 3 its empty list
  // exempts rule 5.
  vrex_set_cur_php_fname("/kept.php", &wl_, 1);
  ASSERT_EQ(vrex_is_file_white_listed(5), 1);
  dir_.write("foreign", whitelist_file_v4({{"/f", {1}}}, WhitelistNameForm::aligned, 9));
  // Reads without a map or a listing, so the current script is not reset. The lookup below has to
  // answer 0 because version 9 is neither of the known ones.
  vrex_read_whitelist_from_file(nullptr, dir_.file("foreign").c_str());
  EXPECT_EQ(vrex::whitelist_version(), 9u);
  EXPECT_EQ(vrex_is_file_white_listed(5), 0);
}

TEST_F(Whitelist, ReleaseEmptiesTheMapAndForgetsTheGlobalList) {
  load(whitelist_file_v4({{"", {2}}, {"/a", {1}}, {"/b", {1}}, {"/c", {1}}}));
  // Four entries give three keys, because the nameless one became the global list and is reached
  // only through its own pointer.
  ASSERT_EQ(keys().size(), 3u);
  ASSERT_NE(vrex::global_whitelist(), nullptr);
  vrex_free_rules_whitelist(&wl_);
  const unsigned char zero[32] = {};
  EXPECT_EQ(std::memcmp(&wl_, zero, 32), 0);
  EXPECT_EQ(vrex::global_whitelist(), nullptr);
  // The version is still 4, so this 0 comes from the forgotten global list and not from the
  // version test.
  EXPECT_EQ(exempt(nullptr, 2), 0);
  // Releasing an already empty map, or none at all, has to be accepted; the fixture does the
  // former around every load.
  vrex_free_rules_whitelist(&wl_);
  vrex_free_rules_whitelist(nullptr);
  // The emptied map takes the next file.
  load(whitelist_file_v4({{"/d", {3}}}));
  EXPECT_EQ(exempt("/d", 3), 1);
}

// Arbitrary bytes behind both version words: every reference the reader keeps lies inside the data
// it read, with its identifiers; the listing is a whole document.
TEST_F(Whitelist, ArbitraryBytesKeepEveryReferenceInsideTheData) {
  // The fixed seed makes a failing round repeatable, and the round number is part of the listing
  // messages.
  std::mt19937 rng(4242);
  for (int round = 0; round < 300; ++round) {
    std::size_t size = rng() % 400;
    // Random sizes would almost never meet the version 3 size rule, so every tenth round gets one
    // or two whole records: 4232 or 8460 bytes.
    if (round % 10 == 0) size = 4 + 4228 * (1 + rng() % 2);
    std::string s(size, '\0');
    // Extra zeros make small name lengths likelier, since those need a zero high byte. Uniform
    // bytes would mostly end the reading at the first entry.
    for (auto &ch : s) ch = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    if (size >= 4) vrex::store<std::uint32_t>(s.data(), 0, round % 10 == 0 ? 3 : 4);
    const std::string listing = load(s);
    ASSERT_EQ(listing.substr(0, 4), "---\n") << round;
    ASSERT_EQ(listing.substr(listing.size() - 4), "...\n") << round;
    // The end is taken from this round's size and not from the buffer capacity, because bytes of
    // earlier, longer rounds may still lie behind it.
    const unsigned char *lo = vrex::whitelist_buffer(), *hi = lo + size;
    // Version 3 needs its full 32 * 4 = 128 bytes. Version 4 needs the count byte and four bytes
    // per identifier, and e < hi is tested before that count is read.
    const auto inside = [&](const unsigned char *e) {
      if (vrex::whitelist_version() == 3) return e >= lo + 4 && e + 128 <= hi;
      return e >= lo + 4 && e < hi && e + 1 + 4 * e[0] <= hi;
    };
    map_iter it = map_iter_();
    while (map_next_(&wl_, &it) != nullptr) EXPECT_TRUE(inside(vrex::map_value_ptr<const unsigned char>(map_value_(&it))));
    // The global list is not in the map, so the loop above does not cover it.
    const auto *g = static_cast<const unsigned char *>(vrex::global_whitelist());
    if (g != nullptr) {
      EXPECT_TRUE(inside(g));
    }
  }
}

}  // namespace
