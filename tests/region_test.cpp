// Region allocator: layout of heads and header, next fit, splitting, lazy merging, release checks,
// reallocation, the pointer table, the statistics and the copies.
#include <gtest/gtest.h>

#include <vrex/vrex.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shared-storage/region.h"
#include "util/bytes.h"

namespace {

using u8 = unsigned char;

struct Block {
  std::uint64_t off;  // head offset from the region start
  std::uint64_t size;
  char status;
  bool operator==(const Block &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Block &b) {
  return os << "{" << b.off << "," << b.size << "," << b.status << "}";
}

// Walks the chain from offset 56 straight from the bytes, independently of the allocator.
std::vector<Block> chain(const u8 *r) {
  std::vector<Block> out;
  const std::uint64_t end = vrex::load_u64(r, 8);
  std::uint64_t off = 56;
  while (off + 11 <= end && r[off] == 'B' && r[off + 1] == 'R') {
    const std::uint64_t size = vrex::load_u64(r, off + 2);
    out.push_back({off, size, static_cast<char>(r[off + 10])});
    const std::uint64_t next = off + 11 + size;
    if (next >= end || end - next <= 11) break;
    off = next;
  }
  return out;
}

std::string ptr_text(const void *p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

class Region : public ::testing::Test {
 protected:
  void make(std::uint64_t size, std::int32_t alg = 0) {
    buf_.assign(size, 0xAB);
    ASSERT_EQ(brp_malloc_init_1(r(), size, alg), 0);
  }
  u8 *r() { return buf_.data(); }
  std::uint64_t field(std::size_t off) { return vrex::load_u64(r(), off); }
  std::uint64_t off(const void *p) { return static_cast<const u8 *>(p) - r(); }
  std::uint64_t next_elem_off() { return field(BRP_OFF_NEXT_ELEM) - reinterpret_cast<std::uintptr_t>(r()); }
  std::string stderr_of(const std::function<void()> &f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<u8> buf_;
};

TEST_F(Region, InitialisationSizesAndHeader) {
  std::vector<u8> small(67, 0xAB);
  EXPECT_EQ(brp_malloc_init2(small.data(), 67), -1);
  EXPECT_EQ(small[4], 0xAB);  // untouched
  EXPECT_EQ(brp_get_alloc_alg(small.data()), -1);

  make(68);
  EXPECT_EQ(vrex::load_u32(r(), 4), 12345u);
  EXPECT_EQ(field(8), 68u);
  for (std::size_t i = 12; i < 68; ++i) ASSERT_EQ(buf_[i], 0) << i;  // everything else zeroed
  EXPECT_EQ(brp_get_alloc_alg(r()), 0);
  EXPECT_EQ(brp_get_region_size(r()), 68u);

  // One byte fills the region: data at 67, no free block, nothing left.
  void *p = brp_malloc(r(), 1);
  EXPECT_EQ(off(p), 67u);
  EXPECT_EQ(chain(r()), (std::vector<Block>{{56, 1, 'U'}}));
  EXPECT_EQ(next_elem_off(), 56u);
  EXPECT_EQ(brp_malloc(r(), 1), nullptr);
  EXPECT_EQ(brp_malloc(r(), 0), nullptr);
}

TEST_F(Region, SecondInitialisationChangesNothing) {
  make(300);
  void *p = brp_malloc(r(), 24);
  ASSERT_NE(p, nullptr);
  const std::vector<u8> before = buf_;
  EXPECT_EQ(brp_malloc_init_1(r(), 200, 7), 0);
  EXPECT_EQ(brp_malloc_init3(r(), 1000), 0);
  EXPECT_EQ(buf_, before);
  EXPECT_EQ(brp_get_alloc_alg(r()), 0);
}

TEST_F(Region, FirstAllocationSplitsOnlyWithTwelveBytesLeft) {
  // Region of 300: 233 bytes after the first head.
  struct Case {
    std::uint64_t request;
    std::vector<Block> blocks;
    std::uint64_t rover;
  } cases[] = {
      {233, {{56, 233, 'U'}}, 56},
      {228, {{56, 228, 'U'}}, 56},                    // 5 bytes of slack
      {222, {{56, 222, 'U'}}, 56},                    // 11 bytes of slack
      {221, {{56, 221, 'U'}, {288, 1, 'F'}}, 288},    // 12 left: a free block of 1 byte
      {24, {{56, 24, 'U'}, {91, 198, 'F'}}, 91},
      {0, {{56, 0, 'U'}, {67, 222, 'F'}}, 67},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    make(300);
    void *p = brp_malloc(r(), c.request);
    EXPECT_EQ(off(p), 67u);
    EXPECT_EQ(chain(r()), c.blocks);
    EXPECT_EQ(next_elem_off(), c.rover);
  }
  make(300);
  EXPECT_EQ(brp_malloc(r(), 234), nullptr);
  EXPECT_EQ(field(BRP_OFF_NEXT_ELEM), 0u);  // still before the first allocation
  EXPECT_EQ(vrex::load_u8(r(), 56), 0);     // no head written
}

TEST_F(Region, ZeroLengthBlocksHaveAddressesOfTheirOwn) {
  make(200);
  void *a = brp_malloc(r(), 0);
  void *b = brp_malloc(r(), 0);
  void *c = brp_malloc(r(), 3);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(off(a), 67u);
  EXPECT_EQ(off(b), 78u);
  EXPECT_EQ(off(c), 89u);
  EXPECT_EQ(chain(r()).size(), 4u);
}

// A free block of size 40 at the first head, the rest of the region exactly used.
class FreeFirstBlock : public Region {
 protected:
  void SetUp() override {
    make(400);
    a_ = brp_malloc(r(), 40);
    const std::uint64_t rest = vrex::load_u64(r(), 107 + 2);
    b_ = brp_malloc(r(), rest);  // exact fit: the rover wraps to the first head
    ASSERT_EQ(next_elem_off(), 56u);
    brp_free(r(), a_);
  }
  void *a_ = nullptr;
  void *b_ = nullptr;
};

TEST_F(FreeFirstBlock, SplitRuleOnAFreeBlock) {
  struct Case {
    std::uint64_t request;
    std::uint64_t kept_size;
    bool split;
  } cases[] = {{40, 40, false}, {29, 40, false}, {35, 40, false}, {28, 28, true}, {1, 1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    SetUp();
    void *p = brp_malloc(r(), c.request);
    EXPECT_EQ(p, a_);
    const auto blocks = chain(r());
    EXPECT_EQ(blocks[0], (Block{56, c.kept_size, 'U'}));
    if (c.split) {
      ASSERT_EQ(blocks.size(), 3u);
      EXPECT_EQ(blocks[1], (Block{67 + c.kept_size, 40 - c.kept_size - 11, 'F'}));
      EXPECT_EQ(next_elem_off(), 67 + c.kept_size);
    } else {
      EXPECT_EQ(blocks.size(), 2u);
      EXPECT_EQ(next_elem_off(), off(b_) - 11);
    }
  }
}

TEST_F(Region, NextFitUsesTheRemainderBeforeWrapping) {
  make(400);
  void *a = brp_malloc(r(), 10);
  void *b = brp_malloc(r(), 10);
  void *c = brp_malloc(r(), 10);
  brp_free(r(), a);
  void *d = brp_malloc(r(), 10);  // a would hold it, but the search starts behind c
  EXPECT_EQ(off(d), off(c) + 10 + 11);
  const std::uint64_t rest = chain(r()).back().size;
  void *e = brp_malloc(r(), rest);  // takes the remainder whole; the rover wraps
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(next_elem_off(), 56u);
  EXPECT_EQ(brp_malloc(r(), 10), a);
  EXPECT_EQ(off(b), 88u);
}

TEST_F(Region, SearchWrapsAndFailsAfterOnePass) {
  make(400);
  void *a = brp_malloc(r(), 50);
  void *b = brp_malloc(r(), 50);
  ASSERT_NE(b, nullptr);
  const std::uint64_t rest = chain(r()).back().size;
  void *c = brp_malloc(r(), rest - 20);  // leaves a free block of 9 at the end
  ASSERT_NE(c, nullptr);
  const std::uint64_t rover = next_elem_off();
  brp_free(r(), a);
  EXPECT_EQ(brp_malloc(r(), 51), nullptr);  // no block is large enough
  EXPECT_EQ(next_elem_off(), rover);        // the failed search leaves the rover
  EXPECT_EQ(brp_malloc(r(), 50), a);        // found after wrapping
}

TEST_F(Region, LazyMergeServesAdjacentFreeBlocksAsOne) {
  make(400);
  void *a = brp_malloc(r(), 20);
  void *b = brp_malloc(r(), 30);
  void *c = brp_malloc(r(), chain(r()).back().size);
  ASSERT_NE(c, nullptr);
  brp_free(r(), a);
  brp_free(r(), b);
  // Release only marks blocks free.
  EXPECT_EQ(chain(r()), (std::vector<Block>{{56, 20, 'F'}, {87, 30, 'F'}, {128, 261, 'U'}}));
  EXPECT_EQ(brp_malloc(r(), 55), a);
  EXPECT_EQ(chain(r()), (std::vector<Block>{{56, 61, 'U'}, {128, 261, 'U'}}));
  EXPECT_EQ(next_elem_off(), 128u);
}

TEST_F(Region, MergeThatSwallowsTheRoverKeepsItOnTheChain) {
  make(400);
  void *a = brp_malloc(r(), 20);
  void *b = brp_malloc(r(), 30);
  void *c = brp_malloc(r(), chain(r()).back().size);
  ASSERT_NE(c, nullptr);
  brp_free(r(), a);
  brp_free(r(), b);
  ASSERT_EQ(brp_malloc(r(), 20), a);  // exact fit: the rover moves to b's head
  ASSERT_EQ(next_elem_off(), off(b) - 11);
  brp_free(r(), a);
  // This search starts at b, wraps to a, absorbs b into a, and fails.
  EXPECT_EQ(brp_malloc(r(), 100), nullptr);
  EXPECT_EQ(chain(r()), (std::vector<Block>{{56, 61, 'F'}, {128, 261, 'U'}}));
  EXPECT_EQ(next_elem_off(), 56u);
  // A search starting at the stale head of b would hand out memory inside a's block.
  void *d = brp_malloc(r(), 25);
  EXPECT_EQ(d, a);
  EXPECT_EQ(chain(r()), (std::vector<Block>{{56, 25, 'U'}, {92, 25, 'F'}, {128, 261, 'U'}}));
}

TEST_F(Region, MergeAbsorbsTheSearchStart) {
  // Free blocks a, b, c in a row with the rover on b: the search from b meets c (too small), wraps
  // to a and merges all three; it must stop after one more pass instead of looping.
  make(400);
  void *a = brp_malloc(r(), 10);
  void *b = brp_malloc(r(), 10);
  void *c = brp_malloc(r(), 10);
  void *d = brp_malloc(r(), chain(r()).back().size);
  ASSERT_NE(d, nullptr);
  brp_free(r(), a);
  brp_free(r(), b);
  brp_free(r(), c);
  ASSERT_EQ(brp_malloc(r(), 10), a);
  ASSERT_EQ(next_elem_off(), off(b) - 11);
  brp_free(r(), a);
  EXPECT_EQ(brp_malloc(r(), 60), nullptr);
  EXPECT_EQ(chain(r()).front(), (Block{56, 52, 'F'}));
  EXPECT_EQ(chain(r()).size(), 2u);
  EXPECT_EQ(brp_malloc(r(), 52), a);
}

TEST_F(Region, StatisticsCountFailedRequests) {
  make(100);
  struct Step {
    std::uint64_t length;
    bool ok;
  } steps[] = {{10, true}, {1000, false}, {0, true}, {1u << 20, false}, {1, true}, {1, false}};
  std::uint64_t total = 0, count = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.length);
    EXPECT_EQ(brp_malloc(r(), s.length) != nullptr, s.ok);
    total += s.length;
    ++count;
    EXPECT_EQ(field(BRP_OFF_REQUESTED_TOTAL), total);
    EXPECT_EQ(field(BRP_OFF_REQUEST_COUNT), count);
  }
  // A first allocation that does not fit counts too.
  make(100);
  EXPECT_EQ(brp_malloc(r(), 34), nullptr);
  EXPECT_EQ(field(BRP_OFF_REQUESTED_TOTAL), 34u);
  EXPECT_EQ(field(BRP_OFF_REQUEST_COUNT), 1u);
}

TEST_F(Region, ReleaseChecksReportAndChangeNothing) {
  make(300);
  u8 *a = static_cast<u8 *>(brp_malloc(r(), 20));
  brp_malloc(r(), 20);
  brp_free(r(), nullptr);
  brp_free(r(), a);
  EXPECT_EQ(a[-1], 'F');
  std::vector<u8> before = buf_;
  EXPECT_EQ(stderr_of([&] { brp_free(r(), a); }), ptr_text(a) + " is freed earlier\n");
  EXPECT_EQ(buf_, before);
  EXPECT_EQ(stderr_of([&] { brp_free(r(), a + 5); }), ptr_text(a + 5) + " is garbage\n");
  EXPECT_EQ(buf_, before);
  EXPECT_EQ(stderr_of([&] { brp_free_1(r(), a + 5); }), ptr_text(a + 5) + " is garbage\n");
}

TEST(RegionBelow, HeadBelowTheFirstOneIsOnlyAWarning) {
  // A "BR" head in front of the region: reported as out of storage, then released by its head.
  std::vector<u8> area(400, 0);
  u8 *fake = area.data();
  u8 *region = area.data() + 100;
  ASSERT_EQ(brp_malloc_init2(region, 300), 0);
  std::memcpy(fake, "BR", 2);
  vrex::store<std::uint64_t>(fake, 2, 8);
  fake[10] = 'U';
  ::testing::internal::CaptureStderr();
  brp_free(region, fake + 11);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), ptr_text(fake + 11) + " corrupted, out of storage\n");
  EXPECT_EQ(fake[10], 'F');

  // Without "BR" the warning is followed by the garbage finding.
  ::testing::internal::CaptureStderr();
  brp_free(region, region + 60);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            ptr_text(region + 60) + " corrupted, out of storage\n" + ptr_text(region + 60) + " is garbage\n");
}

TEST_F(Region, WipingReleaseClearsDataAndAbortsOnBadAddresses) {
  make(300);
  u8 *a = static_cast<u8 *>(brp_malloc(r(), 20));
  u8 *b = static_cast<u8 *>(brp_malloc(r(), 20));
  std::memset(a, 0x5A, 20);
  std::memset(b, 0x5A, 20);
  brp_free_null(r(), nullptr);
  brp_free_null(r(), a);
  EXPECT_EQ(a[-1], 'F');
  EXPECT_EQ(vrex::load_u64(a - 11, 2), 20u);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(a[i], 0) << i;
  EXPECT_EQ(b[0], 0x5A);  // the neighbour is untouched

  EXPECT_DEATH(brp_free_null(r(), a), "is freed earlier");
  EXPECT_DEATH(brp_free_null(r(), b + 3), "is garbage");
  EXPECT_DEATH(brp_free_null_1(r(), r() + 60), "corrupted, out of storage");
}

TEST_F(Region, ReallocAlwaysMovesAndKeepsTheOldBlockOnFailure) {
  make(300);
  EXPECT_EQ(off(brp_realloc(r(), nullptr, 10)), 67u);  // NULL: a plain allocation
  u8 *a = static_cast<u8 *>(brp_malloc(r(), 10));
  std::memcpy(a, "0123456789", 10);

  u8 *b = static_cast<u8 *>(brp_realloc(r(), a, 4));  // shrinking still moves
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(std::memcmp(b, "0123", 4), 0);
  EXPECT_EQ(a[-1], 'F');

  u8 *c = static_cast<u8 *>(brp_realloc(r(), b, 30));  // growing copies only the old size
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::memcmp(c, "0123", 4), 0);
  EXPECT_EQ(b[-1], 'F');

  const std::vector<u8> before_fail = [&] {
    std::vector<u8> v(c, c + 30);
    return v;
  }();
  EXPECT_EQ(brp_realloc(r(), c, 10000), nullptr);
  EXPECT_EQ(c[-1], 'U');
  EXPECT_EQ(std::vector<u8>(c, c + 30), before_fail);

  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(brp_realloc(r(), a, 5), nullptr); }), ptr_text(a) + " is freed earlier\n");
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(brp_realloc(r(), c + 1, 5), nullptr); }), ptr_text(c + 1) + " is garbage\n");
}

TEST_F(Region, ReallocNullZeroFillsCopiesAndWipes) {
  make(400);
  u8 *a = static_cast<u8 *>(brp_malloc(r(), 8));
  std::memcpy(a, "abcdefgh", 8);
  u8 *b = static_cast<u8 *>(brp_realloc_null(r(), a, 20));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::memcmp(b, "abcdefgh", 8), 0);
  for (int i = 8; i < 20; ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(a[-1], 'F');
  for (int i = 0; i < 8; ++i) ASSERT_EQ(a[i], 0) << i;

  // NULL: a zero-filled allocation, here over dirty bytes.
  const Block last = chain(r()).back();
  ASSERT_EQ(last.status, 'F');
  std::memset(r() + last.off + 11, 0x77, last.size);
  u8 *c = static_cast<u8 *>(brp_realloc_null_1(r(), nullptr, 20));
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(c[i], 0) << i;

  // A length of 2^31 or more is a negative 32-bit count: no region holds it; c stays in use.
  EXPECT_EQ(brp_realloc_null(r(), c, 0x80000000u), nullptr);
  EXPECT_EQ(c[-1], 'U');
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(brp_realloc_null(r(), a, 5), nullptr); }), ptr_text(a) + " is freed earlier\n");
}

TEST_F(Region, ReallocNullCopiesNoMoreThanTheNewBlockHolds) {
  // A length above 32 bits allocates its low 32 bits; the copy must stop there too instead of
  // running over the free block split off behind the new one.
  make(400);
  u8 *a = static_cast<u8 *>(brp_malloc(r(), 100));
  for (int i = 0; i < 100; ++i) a[i] = static_cast<u8>(i + 1);
  u8 *guard = static_cast<u8 *>(brp_malloc(r(), 50));
  std::memset(guard, 0x33, 50);
  u8 *b = static_cast<u8 *>(brp_realloc_null(r(), a, (std::uint64_t{1} << 32) + 8));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(chain(r()),
            (std::vector<Block>{{56, 100, 'F'}, {167, 50, 'U'}, {228, 8, 'U'}, {247, 142, 'F'}}));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], i + 1);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a[i], 0) << i;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(guard[i], 0x33) << i;
}

TEST_F(Region, CallocZeroFillsAndFailsProductsBeyond32Bits) {
  make(400);
  u8 *d = static_cast<u8 *>(brp_malloc(r(), 60));
  std::memset(d, 0xEE, 60);
  brp_free(r(), d);
  // Wrap the rover to the dirty block.
  brp_malloc(r(), chain(r()).back().size);
  u8 *z = static_cast<u8 *>(brp_calloc(r(), 6, 10));
  ASSERT_EQ(z, d);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(z[i], 0) << i;

  // A 32-bit product that is negative is a request no region satisfies: it fails in the allocator
  // and counts, its length widened with its sign. One that wraps into a count of 0 or more would
  // hand out a block smaller than count x size: refused before the allocator, not counted.
  struct Case {
    std::int32_t count, size;
    bool counted;
  } failing[] = {{2, INT32_MAX, true},  {-1, 1, true},        {1, -8, true},         {65536, 32768, true},
                 {65536, 65536, false}, {65537, 65536, false}, {-65536, 32769, false}};
  for (const Case &c : failing) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
    std::vector<u8> expected = buf_;
    if (c.counted) {
      const std::int32_t wrapped = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.count) *
                                                             static_cast<std::uint32_t>(c.size));
      vrex::store<std::uint64_t>(expected.data(), BRP_OFF_REQUESTED_TOTAL,
                                 field(BRP_OFF_REQUESTED_TOTAL) + static_cast<std::uint64_t>(std::int64_t{wrapped}));
      vrex::store<std::uint64_t>(expected.data(), BRP_OFF_REQUEST_COUNT, field(BRP_OFF_REQUEST_COUNT) + 1);
    }
    EXPECT_EQ(brp_calloc(r(), c.count, c.size), nullptr);
    EXPECT_EQ(buf_, expected);
  }
  make(400);
  EXPECT_EQ(off(brp_calloc(r(), 0, 5)), 67u);
  EXPECT_EQ(chain(r()).front().size, 0u);
}

TEST_F(Region, PointerTable) {
  make(400);
  EXPECT_EQ(brp_get_pointer_with_number(r(), 0), nullptr);
  brp_set_pointer_to_number(r(), 0, r());  // no table: nothing written
  EXPECT_EQ(field(BRP_OFF_POINTERS_TABLE), 0u);

  ASSERT_EQ(brp_make_pointers_table(r(), 4), 0);
  const auto blocks = chain(r());
  EXPECT_EQ(blocks.front(), (Block{56, 32, 'U'}));
  EXPECT_EQ(field(BRP_OFF_POINTERS_TABLE) - reinterpret_cast<std::uintptr_t>(r()), 67u);
  EXPECT_EQ(field(BRP_OFF_POINTERS_COUNT), 4u);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(brp_get_pointer_with_number(r(), i), nullptr);

  int x = 0, y = 0;
  brp_set_pointer_to_number(r(), 0, &x);
  brp_set_pointer_to_number(r(), 3, &y);
  const std::vector<u8> before = buf_;
  brp_set_pointer_to_number(r(), 4, &y);  // one past the end
  EXPECT_EQ(buf_, before);
  EXPECT_EQ(brp_get_pointer_with_number(r(), 0), &x);
  EXPECT_EQ(brp_get_pointer_with_number_1(r(), 3), &y);
  EXPECT_EQ(brp_get_pointer_with_number(r(), 1), nullptr);
  EXPECT_EQ(vrex::load_u64(r(), 67), reinterpret_cast<std::uintptr_t>(&x));  // slot 0 unaligned in the block

  EXPECT_EQ(brp_make_pointers_table(r(), 9), 0);  // the first table stays
  EXPECT_EQ(field(BRP_OFF_POINTERS_COUNT), 4u);
  EXPECT_EQ(brp_get_pointer_with_number(r(), 0), &x);
}

TEST_F(Region, PointerTableFailures) {
  // Slot counts whose byte count does not fit a signed 32-bit length make no table. A negative
  // count (2^31 bytes and more, modulo 2^32) fails in the allocator and counts, widened with its
  // sign; one that wraps into a small count of 0 or more is refused before it.
  struct Case {
    std::uint64_t slots;
    std::uint64_t requested;  // 0: not a request
  } failing[] = {{std::uint64_t{1} << 28, 0xFFFFFFFF80000000u},
                 {0x3FFFFFFF, 0xFFFFFFFFFFFFFFF8u},
                 {std::uint64_t{1} << 29, 0},
                 {std::uint64_t{1} << 61, 0},
                 {0x20000001, 0}};
  for (const Case &c : failing) {
    SCOPED_TRACE(c.slots);
    make(400);
    EXPECT_EQ(brp_make_pointers_table(r(), c.slots), 1);
    EXPECT_EQ(field(BRP_OFF_POINTERS_TABLE), 0u);
    EXPECT_EQ(field(BRP_OFF_POINTERS_COUNT), 0u);
    EXPECT_EQ(field(BRP_OFF_REQUEST_COUNT), c.requested != 0 ? 1u : 0u);
    EXPECT_EQ(field(BRP_OFF_REQUESTED_TOTAL), c.requested);
    EXPECT_EQ(field(BRP_OFF_NEXT_ELEM), 0u);  // nothing handed out
    brp_set_pointer_to_number(r(), 0, r());
    EXPECT_EQ(brp_get_pointer_with_number(r(), 0), nullptr);
  }
  make(100);  // a table that does not fit the region
  EXPECT_EQ(brp_make_pointers_table(r(), 10), 1);
  EXPECT_EQ(field(BRP_OFF_POINTERS_TABLE), 0u);
  EXPECT_EQ(field(BRP_OFF_REQUEST_COUNT), 1u);
  EXPECT_EQ(brp_make_pointers_table(r(), 2), 0);
  EXPECT_EQ(field(BRP_OFF_POINTERS_COUNT), 2u);
}

TEST_F(Region, Copies) {
  make(400);
  char *s = brp_strdup(r(), "hello");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "hello");
  EXPECT_EQ(vrex::load_u64(s - 11, 2), 6u);

  struct Case {
    const char *text;
    std::uint64_t n;
    const char *want;
  } cases[] = {{"hello", 3, "hel"}, {"hello", 5, "hello"}, {"hello", 99, "hello"}, {"hi", UINT64_MAX, "hi"},
               {"", 4, ""}, {"abc", 0, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    char *t = brp_strndup(r(), c.text, c.n);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, c.want);
    EXPECT_EQ(vrex::load_u64(t - 11, 2), std::strlen(c.want) + 1);
  }
  // strndup reads no further than n bytes of an unterminated text.
  const char raw[3] = {'x', 'y', 'z'};
  char *t = brp_strndup(r(), raw, 3);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "xyz");

  const u8 bytes[] = {1, 0, 2, 0, 3};
  u8 *d = static_cast<u8 *>(brp_dup(r(), bytes, sizeof bytes));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::memcmp(d, bytes, sizeof bytes), 0);
  EXPECT_NE(brp_dup(r(), bytes, 0), nullptr);

  // Lengths beyond a 32-bit count fail without allocating.
  const std::vector<u8> before = buf_;
  EXPECT_EQ(brp_dup(r(), bytes, 0x80000000u), nullptr);
  EXPECT_EQ(brp_dup(r(), bytes, (std::uint64_t{1} << 32) + 2), nullptr);
  EXPECT_EQ(buf_, before);

  EXPECT_EQ(brp_strdup(r(), std::string(500, 'q').c_str()), nullptr);  // does not fit the region
}

TEST_F(Region, ForeignAlgorithmRefusesEveryPublicFunction) {
  make(400, 3);
  EXPECT_EQ(brp_get_alloc_alg(r()), 3);
  void *p = brp_malloc_1(r(), 10);  // the back-ends work
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(brp_make_pointers_table_1(r(), 2), 0);
  const std::vector<u8> before = buf_;
  struct Case {
    const char *message;
    std::function<bool()> call;  // true when the failure result came back
  } cases[] = {
      {"malloc was used without init of array\n", [&] { return brp_malloc(r(), 1) == nullptr; }},
      {"free was used without init of array\n", [&] { brp_free(r(), p); return true; }},
      {"realloc was used without init of array\n", [&] { return brp_realloc(r(), p, 4) == nullptr; }},
      {"calloc was used without init of array\n", [&] { return brp_calloc(r(), 1, 1) == nullptr; }},
      {"free_null was used without init of array\n", [&] { brp_free_null(r(), p); return true; }},
      {"realloc_null was used without init of array\n", [&] { return brp_realloc_null(r(), p, 4) == nullptr; }},
      {"brp_make_pointers_table was used without init of array\n", [&] { return brp_make_pointers_table(r(), 1) == 1; }},
      {"brp_get_pointer_with_number was used without init of array\n",
       [&] { return brp_get_pointer_with_number(r(), 0) == nullptr; }},
      {"brp_set_pointer_to_number was used without init of array\n",
       [&] { brp_set_pointer_to_number(r(), 0, p); return true; }},
      {"brp_get_region_size was used without init of array\n", [&] { return brp_get_region_size(r()) == 0; }},
      {"calloc was used without init of array\n", [&] { return brp_strdup(r(), "x") == nullptr; }},
      {"calloc was used without init of array\n", [&] { return brp_strndup(r(), "x", 1) == nullptr; }},
      {"calloc was used without init of array\n", [&] { return brp_dup(r(), "x", 1) == nullptr; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    bool failed = false;
    EXPECT_EQ(stderr_of([&] { failed = c.call(); }), c.message);
    EXPECT_TRUE(failed);
    EXPECT_EQ(buf_, before);
  }
  EXPECT_EQ(brp_get_region_size_1(r()), 400u);
  brp_free_1(r(), p);
  EXPECT_EQ(static_cast<u8 *>(p)[-1], 'F');
}

TEST(RegionRaw, UninitialisedArea) {
  std::vector<u8> area(200, 0);
  EXPECT_EQ(brp_get_alloc_alg(area.data()), -1);
  EXPECT_EQ(brp_get_region_size_1(area.data()), 0u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(brp_malloc(area.data(), 4), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "malloc was used without init of array\n");
  EXPECT_EQ(area, std::vector<u8>(200, 0));
}

TEST_F(Region, RandomWorkloadKeepsTheChainSound) {
  // Random allocations, releases and reallocations; every live block keeps its own bytes, blocks
  // tile the region and the rover stays on a head of the chain.
  std::mt19937 rng(12345);
  make(4096);
  struct Live {
    u8 *p;
    std::uint64_t len;
    u8 fill;
  };
  std::vector<Live> live;
  for (int step = 0; step < 4000; ++step) {
    const unsigned op = rng() % 10;
    if (op < 5 || live.empty()) {
      const std::uint64_t len = rng() % 120;
      u8 *p = static_cast<u8 *>(brp_malloc(r(), len));
      if (p != nullptr) {
        const u8 fill = static_cast<u8>(rng());
        std::memset(p, fill, len);
        live.push_back({p, len, fill});
      }
    } else if (op < 8) {
      const std::size_t i = rng() % live.size();
      brp_free(r(), live[i].p);
      live.erase(live.begin() + static_cast<long>(i));
    } else {
      const std::size_t i = rng() % live.size();
      const std::uint64_t len = rng() % 120;
      u8 *q = static_cast<u8 *>(brp_realloc(r(), live[i].p, len));
      if (q != nullptr) {
        const std::uint64_t kept = len < live[i].len ? len : live[i].len;
        for (std::uint64_t k = 0; k < kept; ++k) ASSERT_EQ(q[k], live[i].fill);
        std::memset(q, live[i].fill, len);
        live[i].p = q;
        live[i].len = len;
      }
    }
    const auto blocks = chain(r());
    std::uint64_t covered = 56;
    bool rover_on_chain = false;
    for (const Block &b : blocks) {
      covered += 11 + b.size;
      ASSERT_TRUE(b.status == 'U' || b.status == 'F');
      if (b.off == next_elem_off()) rover_on_chain = true;
    }
    ASSERT_LE(covered, 4096u);
    ASSERT_LE(4096u - covered, 11u) << "blocks must tile the region up to the slack, step " << step;
    ASSERT_TRUE(rover_on_chain) << "step " << step;
    for (const Live &l : live) {
      ASSERT_EQ(l.p[-1], 'U');
      for (std::uint64_t k = 0; k < l.len; ++k) ASSERT_EQ(l.p[k], l.fill) << "step " << step;
    }
  }
}

}  // namespace
