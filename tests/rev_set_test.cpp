// Reverse-ordered set: signed-char order of reversed texts, exact and partial searches along the
// binary search path, the heap and region forms, and allocation failures.
#include <gtest/gtest.h>

#include <vrex/vrex.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shared-storage/rev_set.h"
#include "util/bytes.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

uint32_t len32(const std::string &s) { return static_cast<uint32_t>(s.size()); }

// Order of items from the definition: bytes compared as signed chars, a proper prefix first.
bool signed_less(const std::string &a, const std::string &b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return static_cast<signed char>(x) < static_cast<signed char>(y); });
}

std::string reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

struct HeapSet {
  rev_set s;
  explicit HeapSet(uint32_t capacity) { vrex_initialize_rev_ordered_set(&s, capacity, nullptr); }
  ~HeapSet() { vrex_deallocated_rev_ordered_set(&s); }
  uint32_t insert(const std::string &t) { return vrex_rev_ordered_set_insert(&s, t.data(), len32(t)); }
  uint32_t find(const std::string &t) const { return vrex_rev_ordered_find(&s, t.data(), len32(t)); }
  uint32_t partial(const std::string &t) const { return vrex_rev_ordered_find_partial(&s, t.data(), len32(t)); }
  std::vector<std::string> items() const {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < s.item_count; ++i) out.emplace_back(s.items[i]);
    return out;
  }
};

TEST(RevSet, InsertStoresReversedTextAndFindsOnlyTheWholeText) {
  HeapSet set(4);
  EXPECT_EQ(set.s.capacity, 4u);
  EXPECT_EQ(set.s.owner_region, nullptr);
  const uint32_t i = set.insert("abc");
  ASSERT_EQ(i, 0u);
  EXPECT_STREQ(set.s.items[0], "cba");
  EXPECT_EQ(set.find("abc"), 0u);
  EXPECT_EQ(set.find("xabc"), kNone);
  EXPECT_EQ(set.find("bc"), kNone);
  EXPECT_EQ(set.find(""), kNone);
  // The text needs no NUL: only length bytes are read.
  const char buffer[] = {'a', 'b', 'c', 'Z'};
  EXPECT_EQ(vrex_rev_ordered_find(&set.s, buffer, 3), 0u);
}

TEST(RevSet, DuplicatesAndFullSets) {
  HeapSet set(2);
  ASSERT_EQ(set.insert("one"), 0u);
  const uint32_t two = set.insert("two");
  ASSERT_NE(two, kNone);
  EXPECT_EQ(set.insert("one"), set.find("one"));
  EXPECT_EQ(set.s.item_count, 2u);
  EXPECT_EQ(set.insert("three"), kNone);
  EXPECT_EQ(set.insert("two"), two);
  EXPECT_EQ(set.s.item_count, 2u);
  EXPECT_EQ(set.items(), (std::vector<std::string>{"eno", "owt"}));
  EXPECT_EQ(set.find("three"), kNone);

  HeapSet none(0);
  EXPECT_EQ(none.insert("x"), kNone);
  EXPECT_EQ(none.find("x"), kNone);
  EXPECT_EQ(none.partial("x"), kNone);
}

TEST(RevSet, ItemsStaySortedInSignedCharOrder) {
  // High bytes (negative as signed chars) sort before ASCII; a proper prefix sorts first.
  const std::vector<std::string> texts = {
      "index.php", ".php", "php", "\xE9t\xE9", "a", "\x80", "\xFF", "ba", "b\xC3\xA9", "", "x.phps",
      "/etc/passwd", "passwd", "zz", "\x7F", "caf\xC3\xA9", "\xC3\xA9",
  };
  std::vector<std::string> shuffled = texts;
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  HeapSet set(64);
  for (const auto &t : shuffled) ASSERT_NE(set.insert(t), kNone) << t;

  std::vector<std::string> expected;
  for (const auto &t : texts) expected.push_back(reversed(t));
  std::sort(expected.begin(), expected.end(), signed_less);
  EXPECT_EQ(set.items(), expected);
  for (const auto &t : texts) {
    const uint32_t i = set.find(t);
    ASSERT_LT(i, set.s.item_count) << t;
    EXPECT_EQ(set.items()[i], reversed(t));
  }
  // Within the first position: 0x80 (-128) < 0xE9 < 0xFF (-1) < NUL-free ASCII.
  EXPECT_EQ(set.find("\x80"), 1u);  // after the empty item
  EXPECT_LT(set.find("\xFF"), set.find("a"));
}

// One search per row: the set's texts, the query, and which text's item each search must return
// ("" with none = true meaning no item).
struct SearchCase {
  const char *name;
  std::vector<std::string> texts;
  std::string query;
  bool exact_none;
  std::string exact;
  bool partial_none;
  std::string partial;
};

TEST(RevSet, ExactAndPartialSearches) {
  const SearchCase cases[] = {
      {"suffix", {".php"}, "index.php", true, "", false, ".php"},
      {"longer ending", {".php"}, "index.phps", true, "", true, ""},
      {"whole text", {".php"}, ".php", false, ".php", false, ".php"},
      {"text shorter than item", {".php"}, "php", true, "", true, ""},
      {"empty query", {".php"}, "", true, "", true, ""},
      {"empty item, any text", {""}, "index.php", true, "", false, ""},
      {"empty item, empty text", {""}, "", false, "", false, ""},
      // Off the search path: the first comparison is with ab0, which sorts before "abc" / "ax",
      // so the search goes right and never meets the item a.
      {"off path cba", {"a", "0ba"}, "cba", true, "", true, ""},
      {"off path xa", {"a", "0ba"}, "xa", true, "", true, ""},
      {"on path a", {"a", "0ba"}, "a", false, "a", false, "a"},
      {"on path 0ba", {"a", "0ba"}, "10ba", true, "", false, "0ba"},
      {"first item on the path wins", {"php", "x.php", "ex.php"}, "index.php", true, "", false, "x.php"},
      {"high bytes", {"\xE9.php", "e.php"}, "caf\xE9.php", true, "", false, "\xE9.php"},
      {"high byte before ascii", {"\xE9", "e"}, "caf\xE9", true, "", false, "\xE9"},
      {"empty item reached", {"", "b", "c"}, "a", true, "", false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HeapSet set(8);
    for (const auto &t : c.texts) ASSERT_NE(set.insert(t), kNone);
    EXPECT_EQ(set.find(c.query), c.exact_none ? kNone : set.find(c.exact));
    EXPECT_EQ(set.partial(c.query), c.partial_none ? kNone : set.find(c.partial));
  }
}

TEST(RevSet, EmptyItemIsFoundOnlyWhereThePathReachesIt) {
  // The empty item sorts first (index 0); with more items the first probes go elsewhere.
  HeapSet set(8);
  for (const char *t : {"", "m", "n", "o"}) ASSERT_NE(set.insert(t), kNone);
  ASSERT_EQ(set.find(""), 0u);
  // "zz" probes n (index 2), then o (index 3), and stops right of it: empty never met.
  EXPECT_EQ(set.partial("zz"), kNone);
  // "a" probes n, then m (index 1), then the empty item (index 0).
  EXPECT_EQ(set.partial("a"), 0u);
  EXPECT_EQ(set.partial("m"), 1u);
}

TEST(RevSet, PartialSearchFindsTheEndingInSetsWhereNoItemEndsAnother) {
  // When no stored text is a suffix of another, the ending a text has is always on the search
  // path; every answer must be a real suffix of the query.
  std::mt19937 rng(12345);
  const std::string alphabet = "ab.\x80\xE9/";
  auto random_text = [&](size_t max_len) {
    std::string s(1 + rng() % max_len, ' ');
    for (auto &ch : s) ch = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> texts;
    while (texts.size() < 25) {
      const std::string t = random_text(6);
      bool clash = false;
      for (const auto &u : texts)
        if ((t.size() <= u.size() && u.compare(u.size() - t.size(), t.size(), t) == 0) ||
            (u.size() <= t.size() && t.compare(t.size() - u.size(), u.size(), u) == 0))
          clash = true;
      if (!clash) texts.push_back(t);
    }
    HeapSet set(32);
    for (const auto &t : texts) ASSERT_NE(set.insert(t), kNone);
    for (int q = 0; q < 50; ++q) {
      const std::string query = random_text(9);
      const std::string *ending = nullptr;
      for (const auto &t : texts)
        if (t.size() <= query.size() && query.compare(query.size() - t.size(), t.size(), t) == 0) ending = &t;
      const uint32_t got = set.partial(query);
      if (ending == nullptr) {
        EXPECT_EQ(got, kNone) << query;
      } else {
        EXPECT_EQ(got, set.find(*ending)) << query;
      }
    }
  }
}

TEST(RevSet, ReleaseEmptiesTheCountAndKeepsArrayFields) {
  rev_set s;
  vrex_initialize_rev_ordered_set(&s, 5, nullptr);
  for (const char *t : {"a", "b", "c"}) ASSERT_NE(vrex_rev_ordered_set_insert(&s, t, 1), kNone);
  char **items = s.items;
  vrex_deallocated_rev_ordered_set(&s);
  EXPECT_EQ(s.item_count, 0u);
  EXPECT_EQ(s.items, items);
  EXPECT_EQ(s.capacity, 5u);
  // Initialised again, the record serves a new set (the leak checker sees the old one released).
  vrex_initialize_rev_ordered_set(&s, 1, nullptr);
  EXPECT_EQ(vrex_rev_ordered_set_insert(&s, "q", 1), 0u);
  vrex_deallocated_rev_ordered_set(&s);
}

TEST(RevSet, LargeHeapCapacityIsSizedWithoutWrapping) {
  // 0x20000001 slots need 4 GiB + 8 bytes; a 32-bit product would give 8 bytes (one slot) and
  // the second insertion would write past the array.
  HeapSet set(0x20000001u);
  if (set.s.items == nullptr) {
    EXPECT_EQ(set.s.capacity, 0u);
    GTEST_SKIP() << "no 4 GiB of address space for the array here";
  }
  EXPECT_EQ(set.s.capacity, 0x20000001u);
  for (const char *t : {"c", "a", "b"}) ASSERT_NE(set.insert(t), kNone);
  EXPECT_EQ(set.items(), (std::vector<std::string>{"a", "b", "c"}));
}

// --- Sets in a region ---

struct Region {
  std::vector<unsigned char> area;
  explicit Region(size_t size) : area(size) { EXPECT_EQ(brp_malloc_init2(area.data(), size), 0); }
  void *get() { return area.data(); }
  bool holds(const void *p) const {
    auto *b = static_cast<const unsigned char *>(p);
    return b >= area.data() && b < area.data() + area.size();
  }
  static unsigned char status(const void *data) { return static_cast<const unsigned char *>(data)[-1]; }
};

TEST(RevSetRegion, ArrayAndItemsComeFromTheRegionAndAreReleasedThere) {
  Region r(4096);
  // The record itself lies unaligned in a region block, as in a stored model.
  auto *record = static_cast<rev_set *>(brp_malloc(r.get(), sizeof(rev_set)));
  ASSERT_NE(record, nullptr);
  vrex_initialize_rev_ordered_set(record, 6, r.get());
  void *items = vrex::load_ptr(record, 0);
  ASSERT_TRUE(r.holds(items));
  EXPECT_EQ(vrex::load_ptr(record, 16), r.get());
  EXPECT_EQ(vrex::load_u32(record, 12), 6u);
  for (const char *t : {"/etc/passwd", ".php", "\xE9t\xE9", "shadow"})
    ASSERT_NE(vrex_rev_ordered_set_insert(record, t, static_cast<uint32_t>(std::strlen(t))), kNone);
  ASSERT_EQ(vrex::load_u32(record, 8), 4u);
  std::vector<const char *> item_ptrs;
  for (uint32_t i = 0; i < 4; ++i) {
    item_ptrs.push_back(vrex::load_ptr<const char>(items, i * 8));
    EXPECT_TRUE(r.holds(item_ptrs.back()));
  }
  EXPECT_STREQ(item_ptrs[0], "\xE9t\xE9");
  EXPECT_EQ(vrex_rev_ordered_find_partial(record, "/var/www/x.php", 14), vrex_rev_ordered_find(record, ".php", 4));
  EXPECT_NE(vrex_rev_ordered_find_partial(record, "/etc/shadow", 11), kNone);
  EXPECT_EQ(vrex_rev_ordered_find_partial(record, "/etc/passwd.bak", 15), kNone);

  vrex_deallocated_rev_ordered_set(record);
  EXPECT_EQ(vrex::load_u32(record, 8), 0u);
  EXPECT_EQ(Region::status(items), 'F');
  for (const char *p : item_ptrs) EXPECT_EQ(Region::status(p), 'F');
}

TEST(RevSetRegion, ArrayThatDoesNotFitLeavesAnEmptyUnusableSet) {
  // 0x20000001 slots: 4 GiB + 8 bytes do not fit; a 32-bit product (8 bytes) would fit and leave
  // a set that believes it has half a billion slots.
  Region r(4096);
  rev_set s;
  std::memset(&s, 0xAB, sizeof s);
  vrex_initialize_rev_ordered_set(&s, 0x20000001u, r.get());
  EXPECT_EQ(s.items, nullptr);
  EXPECT_EQ(s.capacity, 0u);
  EXPECT_EQ(s.item_count, 0u);
  EXPECT_EQ(s.owner_region, r.get());
  EXPECT_EQ(vrex_rev_ordered_set_insert(&s, "a", 1), kNone);
  EXPECT_EQ(vrex_rev_ordered_set_insert(&s, "b", 1), kNone);
  EXPECT_EQ(vrex_rev_ordered_find(&s, "a", 1), kNone);
  EXPECT_EQ(vrex_rev_ordered_find_partial(&s, "a", 1), kNone);
  vrex_deallocated_rev_ordered_set(&s);
  EXPECT_EQ(s.item_count, 0u);
}

TEST(RevSetRegion, ItemThatDoesNotFitFailsAndLeavesTheSetUnchanged) {
  Region r(512);
  rev_set s;
  vrex_initialize_rev_ordered_set(&s, 8, r.get());
  ASSERT_NE(s.items, nullptr);
  for (const char *t : {"m", "c", "x"}) ASSERT_NE(vrex_rev_ordered_set_insert(&s, t, 1), kNone);
  std::vector<char *> before(s.items, s.items + 4);  // three items and the empty slot

  const std::string big(1000, 'b');  // sorts between c and m: pointers would have to move
  EXPECT_EQ(vrex_rev_ordered_set_insert(&s, big.data(), len32(big)), kNone);
  EXPECT_EQ(s.item_count, 3u);
  EXPECT_EQ(std::vector<char *>(s.items, s.items + 4), before);
  EXPECT_EQ(vrex_rev_ordered_find(&s, "c", 1), 0u);
  EXPECT_EQ(vrex_rev_ordered_find(&s, "m", 1), 1u);
  EXPECT_EQ(vrex_rev_ordered_find(&s, "x", 1), 2u);
  // A text that fits still goes in at its place.
  EXPECT_EQ(vrex_rev_ordered_set_insert(&s, "e", 1), 1u);
  EXPECT_EQ(vrex_rev_ordered_find(&s, "m", 1), 2u);
  vrex_deallocated_rev_ordered_set(&s);
}

// --- Stored sets: laid out by the rules compiler, searched in place ---

TEST(RevSetStored, SetLaidInABufferIsSearchedInPlace) {
  // Record, item array and items at odd offsets of one buffer, items in signed-char order.
  const std::vector<std::string> texts = {"/wp-config.php", ".phtml", "\xE9t\xE9.php", "/etc/passwd", ".inc"};
  std::vector<std::string> items;
  for (const auto &t : texts) items.push_back(reversed(t));
  std::sort(items.begin(), items.end(), signed_less);

  std::vector<unsigned char> buf(1024, 0xCC);
  const size_t record = 5, array = 37;
  size_t next = array + items.size() * 8 + 3;
  for (size_t i = 0; i < items.size(); ++i) {
    std::memcpy(&buf[next], items[i].c_str(), items[i].size() + 1);
    vrex::store_ptr(&buf[array], i * 8, &buf[next]);
    next += items[i].size() + 1;
  }
  vrex::store_ptr(&buf[record], 0, &buf[array]);
  vrex::store<uint32_t>(&buf[record], 8, static_cast<uint32_t>(items.size()));
  vrex::store<uint32_t>(&buf[record], 12, static_cast<uint32_t>(items.size()));
  vrex::store<uint64_t>(&buf[record], 16, 0);
  const std::vector<unsigned char> before = buf;
  const auto *set = reinterpret_cast<const rev_set *>(&buf[record]);

  for (const auto &t : texts) {
    const size_t want = std::find(items.begin(), items.end(), reversed(t)) - items.begin();
    EXPECT_EQ(vrex_rev_ordered_find(set, t.data(), len32(t)), want) << t;
    const std::string path = "/var/www/html" + t;
    EXPECT_EQ(vrex_rev_ordered_find_partial(set, path.data(), len32(path)), want) << path;
  }
  EXPECT_EQ(vrex_rev_ordered_find_partial(set, "/var/www/index.php", 18), kNone);
  EXPECT_EQ(vrex_rev_ordered_find_partial(set, "caf\xE9.php", 8), kNone);
  EXPECT_EQ(buf, before);
}

}  // namespace
