// String-keyed hash map: hashing, growth, iteration order, and maps laid out by an outside writer
// that are searched in place.
#include <gtest/gtest.h>

#include <vrex/vrex.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shared-storage/map.h"
#include "util/bytes.h"

namespace {

// The hash as a writer computes it, from the definition: 5381, h * 33 ^ c over at most 16 bytes;
// as_signed chooses whether bytes >= 0x80 are sign-extended (the stored format) or not.
uint32_t writer_hash(const std::string &key, bool as_signed) {
  uint32_t h = 5381;
  for (size_t i = 0; i < key.size() && i < 16; ++i) {
    const auto b = static_cast<unsigned char>(key[i]);
    const uint32_t c = as_signed && b >= 0x80 ? 0xFFFFFF00u | b : b;
    h = h * 33u ^ c;
  }
  return h;
}

struct Zeroed {
  map m;
  Zeroed() { std::memset(&m, 0, sizeof m); }
  ~Zeroed() { map_deinit_(&m); }
};

int32_t int_at(const void *v) { return vrex::load_i32(v, 0); }

// Keys in the order a full iteration returns them.
std::vector<std::string> iterate(const map *m) {
  std::vector<std::string> keys;
  map_iter it = map_iter_();
  for (const char *k; (k = map_next_(m, &it)) != nullptr;) {
    keys.emplace_back(k);
    if (keys.size() > 100000) break;  // a cycle would otherwise never end
  }
  return keys;
}

// Expected order: bucket by bucket upward; within a bucket, the most recently inserted first.
std::vector<std::string> expected_order(const std::vector<std::string> &inserted, uint32_t bucket_count,
                                        bool as_signed = true) {
  std::vector<std::pair<uint32_t, size_t>> order;
  for (size_t i = 0; i < inserted.size(); ++i)
    order.emplace_back(writer_hash(inserted[i], as_signed) & (bucket_count - 1), i);
  std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  std::vector<std::string> out;
  for (const auto &[bucket, i] : order) out.push_back(inserted[i]);
  return out;
}

TEST(MapHash, SignExtendsHighBytesAndStopsAfterSixteen) {
  struct Case {
    std::string key;
    uint32_t hash;
  } cases[] = {
      {"", 5381u},
      {"a", 0x2B5C4u},
      {"\xE9", 0xFFFD4A4Cu},
      {"\x80", 0x2B5A5u ^ 0xFFFFFF80u},
      {"\xFF", 0x2B5A5u ^ 0xFFFFFFFFu},
      {"\x7F", 0x2B5A5u ^ 0x7Fu},
  };
  for (const auto &c : cases) EXPECT_EQ(vrex::map_hash(c.key.c_str()), c.hash) << "key size " << c.key.size();

  const std::string sixteen = "/var/www/html/ab";
  ASSERT_EQ(sixteen.size(), 16u);
  EXPECT_EQ(vrex::map_hash((sixteen + "cdef.php").c_str()), vrex::map_hash(sixteen.c_str()));
  EXPECT_NE(vrex::map_hash(sixteen.substr(0, 15).c_str()), vrex::map_hash(sixteen.c_str()));
  const std::string mixed = "\xC3\xA9t\xE9-\x80\xFFzzzzzzzzzzzzzzz";
  EXPECT_EQ(vrex::map_hash(mixed.c_str()), writer_hash(mixed, true));
}

TEST(MapGrowth, BucketCountIsSmallestPowerOfTwoAtLeastNodeCount) {
  Zeroed z;
  const uint32_t expected[] = {1, 2, 4, 4, 8, 8, 8, 8, 16, 16};
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_EQ(vrex::map_set_u64(&z.m, ("key" + std::to_string(i)).c_str(), 100 + i), 0);
    EXPECT_EQ(z.m.bucket_count, expected[i]) << "after " << i + 1 << " keys";
    EXPECT_EQ(z.m.node_count, i + 1);
  }
}

TEST(MapGrowth, EveryKeyKeepsItsValueThroughManyDoublings) {
  Zeroed z;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "/var/www/site/" + std::to_string(i * 7919) + ".php";
    ASSERT_EQ(map_set_(&z.m, key.c_str(), &i, sizeof i), 0);
  }
  EXPECT_EQ(z.m.bucket_count, 4096u);
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "/var/www/site/" + std::to_string(i * 7919) + ".php";
    void *v = map_get_(&z.m, key.c_str());
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(int_at(v), i);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 8, 0u) << "value not 8-aligned from the node";
  }
  EXPECT_EQ(map_get_(&z.m, "/var/www/site/1.php"), nullptr);
}

TEST(MapSet, ExistingKeyIsOverwrittenInPlace) {
  Zeroed z;
  ASSERT_EQ(vrex::map_set_u64(&z.m, "exec", 1), 0);
  ASSERT_EQ(vrex::map_set_u64(&z.m, "system", 2), 0);
  void *before = map_get_(&z.m, "exec");
  ASSERT_EQ(vrex::map_set_u64(&z.m, "exec", 0x1122334455667788u), 0);
  EXPECT_EQ(map_get_(&z.m, "exec"), before);
  EXPECT_EQ(vrex::map_value_u64(before), 0x1122334455667788u);
  EXPECT_EQ(vrex::map_value_u64(map_get_(&z.m, "system")), 2u);
  EXPECT_EQ(z.m.node_count, 2u);
}

TEST(MapSet, ValuesOfAnySizeAreCopiedBehindTheKey) {
  Zeroed z;
  const std::string long_value(300, 'v');
  ASSERT_EQ(map_set_(&z.m, "k", long_value.c_str(), static_cast<int32_t>(long_value.size() + 1)), 0);
  ASSERT_EQ(map_set_(&z.m, "empty", "", 1), 0);
  for (size_t key_len : {1u, 7u, 8u, 9u, 16u, 23u}) {
    const std::string key(key_len, 'q');
    ASSERT_EQ(map_set_(&z.m, key.c_str(), "xyz", 4), 0);
  }
  EXPECT_STREQ(static_cast<const char *>(map_get_(&z.m, "k")), long_value.c_str());
  EXPECT_STREQ(static_cast<const char *>(map_get_(&z.m, "empty")), "");
  for (size_t key_len : {1u, 7u, 8u, 9u, 16u, 23u}) {
    const std::string key(key_len, 'q');
    const auto *v = static_cast<const char *>(map_get_(&z.m, key.c_str()));
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "xyz");
    // The value starts K = key length + 1 rounded up to 8 after offset 24 of its node: the node's
    // key lies right before, and the gap in between is the padding.
    const size_t k = (key_len + 1 + 7) / 8 * 8;
    EXPECT_STREQ(v - k, key.c_str());
  }
  EXPECT_EQ(map_set_(&z.m, "bad", "x", -1), -1);
  EXPECT_EQ(map_get_(&z.m, "bad"), nullptr);
}

TEST(MapIncrement, AbsentKeyStartsAtOneThenCounts) {
  Zeroed z;
  ASSERT_EQ(map_increment_int_(&z.m, "mail", 4), 0);
  EXPECT_EQ(int_at(map_get_(&z.m, "mail")), 1);
  ASSERT_EQ(map_increment_int_(&z.m, "mail", 4), 0);
  ASSERT_EQ(map_increment_int_(&z.m, "exec", 4), 0);
  EXPECT_EQ(int_at(map_get_(&z.m, "mail")), 2);
  EXPECT_EQ(int_at(map_get_(&z.m, "exec")), 1);
  EXPECT_EQ(z.m.node_count, 2u);

  int start = 41;
  ASSERT_EQ(map_set_(&z.m, "preset", &start, sizeof start), 0);
  ASSERT_EQ(map_increment_int_(&z.m, "preset", 4), 0);
  EXPECT_EQ(int_at(map_get_(&z.m, "preset")), 42);

  // Other sizes: the int 1 in the low bytes and zeros after; an increment of a 1-byte value
  // stays inside the node.
  ASSERT_EQ(map_increment_int_(&z.m, "wide", 8), 0);
  EXPECT_EQ(vrex::map_value_u64(map_get_(&z.m, "wide")), 1u);
  ASSERT_EQ(map_increment_int_(&z.m, "narrow", 1), 0);
  ASSERT_EQ(map_increment_int_(&z.m, "narrow", 1), 0);
  EXPECT_EQ(*static_cast<unsigned char *>(map_get_(&z.m, "narrow")), 2);
  EXPECT_EQ(map_increment_int_(&z.m, "negative", -4), -1);
  EXPECT_EQ(map_get_(&z.m, "negative"), nullptr);
}

// Two keys that share their first 16 bytes share a hash and a chain; a third key in the same map
// keeps the chains honest.
const char kLongA[] = "/home/site/publicA/index.php";
const char kLongB[] = "/home/site/publicA/admin.php";
const char kLongC[] = "/home/site/publicA/";

TEST(MapChain, KeysSharingSixteenBytesAreFoundByTheirFullText) {
  Zeroed z;
  ASSERT_EQ(vrex::map_hash(kLongA), vrex::map_hash(kLongB));
  ASSERT_EQ(vrex::map_set_u64(&z.m, kLongA, 1), 0);
  ASSERT_EQ(vrex::map_set_u64(&z.m, "other", 3), 0);
  ASSERT_EQ(vrex::map_set_u64(&z.m, kLongB, 2), 0);
  ASSERT_EQ(vrex::map_set_u64(&z.m, kLongC, 4), 0);
  EXPECT_EQ(vrex::map_value_u64(map_get_(&z.m, kLongA)), 1u);
  EXPECT_EQ(vrex::map_value_u64(map_get_(&z.m, kLongB)), 2u);
  EXPECT_EQ(vrex::map_value_u64(map_get_(&z.m, kLongC)), 4u);
  EXPECT_EQ(map_get_(&z.m, "/home/site/publicA/other.php"), nullptr);
  EXPECT_EQ(map_get_(&z.m, "/home/site/publi"), nullptr);

  // Removing from the middle and the front of a chain keeps the rest reachable.
  map_remove_(&z.m, kLongB);
  EXPECT_EQ(map_get_(&z.m, kLongB), nullptr);
  EXPECT_EQ(vrex::map_value_u64(map_get_(&z.m, kLongA)), 1u);
  EXPECT_EQ(vrex::map_value_u64(map_get_(&z.m, kLongC)), 4u);
  map_remove_(&z.m, kLongC);
  EXPECT_EQ(vrex::map_value_u64(map_get_(&z.m, kLongA)), 1u);
  EXPECT_EQ(z.m.node_count, 2u);
}

TEST(MapRemove, OnlyKeyGoesButBucketsStay) {
  Zeroed z;
  for (const char *k : {"a", "b", "c"}) ASSERT_EQ(vrex::map_set_u64(&z.m, k, 1), 0);
  ASSERT_EQ(z.m.bucket_count, 4u);
  map_remove_(&z.m, "absent");
  EXPECT_EQ(z.m.node_count, 3u);
  for (const char *k : {"b", "a", "c"}) map_remove_(&z.m, k);
  EXPECT_EQ(z.m.bucket_count, 4u);
  EXPECT_EQ(z.m.node_count, 0u);
  EXPECT_EQ(map_get_(&z.m, "a"), nullptr);
  EXPECT_TRUE(iterate(&z.m).empty());
  // A map emptied by removals takes keys again.
  ASSERT_EQ(vrex::map_set_u64(&z.m, "a", 9), 0);
  EXPECT_EQ(vrex::map_value_u64(map_get_(&z.m, "a")), 9u);
}

TEST(MapRemove, OneKeyPerFreshIterationEmptiesTheMap) {
  Zeroed z;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(map_increment_int_(&z.m, std::to_string(i).c_str(), 4), 0);
  int removed = 0;
  for (;;) {
    map_iter it = map_iter_();
    const char *k = map_next_(&z.m, &it);
    if (k == nullptr) break;
    const std::string key = k;
    map_remove_(&z.m, key.c_str());
    ASSERT_EQ(map_get_(&z.m, key.c_str()), nullptr);
    ASSERT_LE(++removed, 20);
  }
  EXPECT_EQ(removed, 20);
  EXPECT_EQ(z.m.node_count, 0u);
}

TEST(MapIterate, VisitsBucketsUpwardAndEachChainNewestFirst) {
  Zeroed z;
  map_iter on_empty = map_iter_();
  EXPECT_EQ(map_next_(&z.m, &on_empty), nullptr);
  EXPECT_EQ(on_empty.node, nullptr);

  // Keys chosen to collide (shared 16-byte prefixes) and to spread; inserted across several doublings.
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(std::string("/srv/app/modules/") + char('a' + i));
  for (int i = 0; i < 11; ++i) keys.push_back("fn_" + std::to_string(i));
  for (int i = 0; i < 4; ++i) keys.push_back(std::string("/srv/app/modules") + std::to_string(i));
  std::vector<std::string> inserted;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Interleave the groups so chain order is not just insertion order per group.
    const std::string &k = keys[(i * 5) % keys.size()];
    ASSERT_EQ(vrex::map_set_u64(&z.m, k.c_str(), (i + 1) * 10), 0);
    inserted.push_back(k);
  }
  ASSERT_EQ(z.m.node_count, keys.size());
  ASSERT_EQ(z.m.bucket_count, 32u);
  EXPECT_EQ(iterate(&z.m), expected_order(inserted, 32));

  map_iter it = map_iter_();
  EXPECT_EQ(it.bucket_index, 0xFFFFFFFFu);
  EXPECT_EQ(it.node, nullptr);
  EXPECT_EQ(map_value_(&it), nullptr);
  size_t seen = 0;
  while (const char *k = map_next_(&z.m, &it)) {
    const size_t pos = std::find(inserted.begin(), inserted.end(), k) - inserted.begin();
    ASSERT_LT(pos, inserted.size());
    EXPECT_EQ(vrex::map_value_u64(map_value_(&it)), (pos + 1) * 10) << k;
    EXPECT_EQ(it.bucket_index, vrex::map_hash(k) & 31u);
    ++seen;
  }
  EXPECT_EQ(seen, inserted.size());
  EXPECT_EQ(it.bucket_index, 32u);
  EXPECT_EQ(it.node, nullptr);
  EXPECT_EQ(map_next_(&z.m, &it), nullptr);
  EXPECT_EQ(map_value_(&it), nullptr);
}

TEST(MapDeinit, ReleasesNodesAndKeepsTheTypedHalf) {
  map never_used;
  std::memset(&never_used, 0, sizeof never_used);
  map_deinit_(&never_used);
  const map zero{};
  EXPECT_EQ(std::memcmp(&never_used, &zero, sizeof zero), 0);

  Zeroed z;
  for (int i = 0; i < 9; ++i) ASSERT_EQ(map_increment_int_(&z.m, std::to_string(i).c_str(), 4), 0);
  ASSERT_NE(vrex::map_lookup(&z.m, "3"), nullptr);
  z.m.staging_value.u64 = 0xABCDu;
  void *last = z.m.last_lookup;
  map_deinit_(&z.m);
  EXPECT_EQ(z.m.buckets, nullptr);
  EXPECT_EQ(z.m.bucket_count, 0u);
  EXPECT_EQ(z.m.node_count, 0u);
  EXPECT_EQ(z.m.last_lookup, last);
  EXPECT_EQ(z.m.staging_value.u64, 0xABCDu);
  map_deinit_(&z.m);
  ASSERT_EQ(map_increment_int_(&z.m, "again", 4), 0);
  EXPECT_EQ(z.m.bucket_count, 1u);
  EXPECT_EQ(int_at(map_get_(&z.m, "again")), 1);
}

// Lays a map out the way the rules compiler stores one: the 32-byte record, the bucket array and
// the nodes at unaligned offsets inside one byte buffer, keys linked at the front of their chains
// in the given order, the array doubling as the writer inserts.  8-byte values.
struct StoredMap {
  std::vector<unsigned char> bytes;
  size_t record = 0;
  uint32_t bucket_count = 0;
  std::vector<size_t> value_offsets;  // per key, offset of its value bytes
  unsigned char *at(size_t off) { return bytes.data() + off; }
  map *record_ptr() { return reinterpret_cast<map *>(at(record)); }
};

StoredMap lay_stored_map(const std::vector<std::string> &keys, bool as_signed) {
  StoredMap s;
  uint32_t count = 1;
  while (count < keys.size()) count *= 2;
  s.bucket_count = count;
  s.bytes.assign(4096 + keys.size() * 96, 0xEE);
  s.record = 3;
  const size_t array = 43;
  size_t next = array + count * 8 + 5;
  std::vector<uint64_t> heads(count, 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string &k = keys[i];
    const size_t node = next;
    const size_t kk = (k.size() + 1 + 7) / 8 * 8;
    const uint32_t h = writer_hash(k, as_signed);
    const uint32_t b = h & (count - 1);
    vrex::store<uint32_t>(s.at(node), 0, h);
    vrex::store<uint32_t>(s.at(node), 4, 0x5A5A5A5Au);  // reserved: whatever the writer left
    vrex::store_ptr(s.at(node), 8, s.at(node + 24 + kk));
    vrex::store<uint64_t>(s.at(node), 16, heads[b]);
    std::memcpy(s.at(node + 24), k.c_str(), k.size() + 1);
    vrex::store<uint64_t>(s.at(node + 24 + kk), 0, 0x1000 + i);
    heads[b] = reinterpret_cast<uintptr_t>(s.at(node));
    s.value_offsets.push_back(node + 24 + kk);
    next = node + 24 + kk + 8 + 3;  // odd gap: the next node starts unaligned
  }
  for (uint32_t b = 0; b < count; ++b) vrex::store<uint64_t>(s.at(array), b * 8, heads[b]);
  vrex::store_ptr(s.at(s.record), 0, s.at(array));
  vrex::store<uint32_t>(s.at(s.record), 8, count);
  vrex::store<uint32_t>(s.at(s.record), 12, static_cast<uint32_t>(keys.size()));
  vrex::store<uint64_t>(s.at(s.record), 16, 0);
  vrex::store<uint64_t>(s.at(s.record), 24, 0);
  return s;
}

// Keys with bytes of 0x80 and more (UTF-8 paths, Latin-1 names), some longer than 16 bytes.
const std::vector<std::string> kHighKeys = {
    "caf\xC3\xA9.php",       "\xE9",         "\xFF\xFE\x80",    "/var/www/\xD0\xB0\xD0\xB1/index.php",
    "/var/www/\xD0\xB0\xD0\xB1/admin.php", "plain",        "\x81x",           "upload_\xE4\xF6\xFC",
};

TEST(MapStored, KeysHashedAsSignedCharsAreFoundInPlace) {
  StoredMap s = lay_stored_map(kHighKeys, true);
  const std::vector<unsigned char> before = s.bytes;
  map *m = s.record_ptr();
  for (size_t i = 0; i < kHighKeys.size(); ++i) {
    void *v = map_get_(m, kHighKeys[i].c_str());
    ASSERT_EQ(v, s.at(s.value_offsets[i])) << "key " << i;
    EXPECT_EQ(vrex::map_value_u64(v), 0x1000 + i);
  }
  EXPECT_EQ(map_get_(m, "caf\xC3\xA9.ph"), nullptr);
  EXPECT_EQ(map_get_(m, "/var/www/\xD0\xB0\xD0\xB1/other.php"), nullptr);
  EXPECT_EQ(s.bytes, before) << "a lookup wrote into the stored map";

  // The typed lookup writes the record's last_lookup and nothing else.
  void *v = vrex::map_lookup(m, "\xE9");
  ASSERT_EQ(v, s.at(s.value_offsets[1]));
  EXPECT_EQ(vrex::load_ptr(s.at(s.record), 16), v);
  std::vector<unsigned char> expected = before;
  std::memcpy(expected.data() + s.record + 16, s.at(s.record + 16), 8);
  EXPECT_EQ(s.bytes, expected);
}

TEST(MapStored, KeysHashedAsUnsignedBytesAreNotFound) {
  // A writer that took bytes as unsigned stored other hashes: the keys with high bytes are missed,
  // the plain one is still found.
  StoredMap s = lay_stored_map(kHighKeys, false);
  map *m = s.record_ptr();
  for (size_t i = 0; i < kHighKeys.size(); ++i) {
    if (kHighKeys[i] == "plain") {
      EXPECT_NE(map_get_(m, "plain"), nullptr);
    } else {
      EXPECT_EQ(map_get_(m, kHighKeys[i].c_str()), nullptr) << "key " << i;
    }
  }
}

TEST(MapStored, IterationInPlaceFollowsBucketsAndChains) {
  std::vector<std::string> keys = kHighKeys;
  keys.push_back("/var/www/\xD0\xB0\xD0\xB1/zzz.php");  // a third member of one chain
  StoredMap s = lay_stored_map(keys, true);
  const std::vector<unsigned char> before = s.bytes;
  map *m = s.record_ptr();
  EXPECT_EQ(iterate(m), expected_order(keys, s.bucket_count));
  map_iter it = map_iter_();
  while (const char *k = map_next_(m, &it)) {
    const size_t i = std::find(keys.begin(), keys.end(), k) - keys.begin();
    ASSERT_LT(i, keys.size());
    EXPECT_EQ(map_value_(&it), s.at(s.value_offsets[i]));
  }
  EXPECT_EQ(s.bytes, before);
}

TEST(MapStored, ClearedStoredRecordStartsAnEmptyHeapMap) {
  StoredMap s = lay_stored_map({"old"}, true);
  map *m = s.record_ptr();
  std::memset(m, 0, 32);
  ASSERT_EQ(vrex::map_set_ptr(m, "new", s.at(0)), 0);
  EXPECT_EQ(vrex::map_value_ptr(vrex::map_lookup(m, "new")), s.at(0));
  EXPECT_EQ(map_get_(m, "old"), nullptr);
  EXPECT_EQ(vrex::load_u32(m, 12), 1u);
  map_deinit_(m);
  EXPECT_EQ(vrex::load_u64(m, 0), 0u);
}

}  // namespace
