// Region inspection: stepping through blocks, free and used totals, the picture, the report and the
// required-size estimate.
#include <gtest/gtest.h>

#include <vrex/vrex.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using u8 = unsigned char;

// Runs f and returns what it printed to standard output. Googletest allows one stdout capture at a
// time, so f must not call stdout_of itself, though it may call stderr_of.
std::string stdout_of(const std::function<void()> &f) {
  // Text buffered before the call is pushed out first, so it does not end up in the captured
  // string.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

std::string stderr_of(const std::function<void()> &f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// Owns the bytes of one region and the two blocks of the sample layout. The expected offsets
// follow from a 56-byte region header and 11 bytes in front of each block's data: the first head
// is at 56 and the first data byte at 67.
class Inspect : public ::testing::Test {
 protected:
  // May be called again within a test: assign zeroes the buffer and can move it, so pointers into
  // the earlier region are no longer valid.
  void make(std::uint64_t size, std::int32_t alg = 0) {
    buf_.assign(size, 0);
    ASSERT_EQ(brp_malloc_init_1(r(), size, alg), 0);
  }
  u8 *r() { return buf_.data(); }
  // The stepping functions report a block head as an integer, so expected pointers are converted
  // before they are compared.
  std::uint64_t addr(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }
  // The 300-byte region with blocks of 24 and 30 bytes in use and a free remainder of 157.
  void make_sample() {
    // Heads fall at 56, 91 and 132: 56 + 11 + 24 = 91, 91 + 11 + 30 = 132, and the remainder holds
    // 300 - 132 - 11 = 157 bytes.
    make(300);
    a_ = static_cast<u8 *>(brp_malloc(r(), 24));
    b_ = static_cast<u8 *>(brp_malloc(r(), 30));
    ASSERT_NE(b_, nullptr);
  }
  std::vector<u8> buf_;
  u8 *a_ = nullptr;
  u8 *b_ = nullptr;
};

TEST_F(Inspect, SampleRegionTotalsPictureAndReport) {
  make_sample();
  EXPECT_EQ(brp_get_free(r()), 157u);
  EXPECT_EQ(brp_get_inuse(r()), 54u);
  char pic[16];
  std::memset(pic, '#', sizeof pic);
  brp_return_allocation_picture(r(), pic, sizeof pic);
  EXPECT_STREQ(pic, "UUF");

  int last = 0;
  const std::string report = stdout_of([&] { last = brp_return_allocation_stdout(r()); });
  // SIZE adds the data of free and used blocks, 24 + 30 + 157 = 211. DIRTY also counts the header
  // and three descriptors, 211 + 56 + 33 = 300.
  const std::string summary = "----> SIZE 211 DIRTY 300\n";
  EXPECT_EQ(report,
            "1) STATUS U SIZE 24 ST 56 DC 11\n"
            "2) STATUS U SIZE 30 ST 56 DC 11\n"
            "3) STATUS F SIZE 157 ST 56 DC 11\n" +
                summary);
  // The return value is the length of the summary line alone, not of the whole report.
  EXPECT_EQ(last, static_cast<int>(summary.size()));

  // Released blocks count as free without being merged.
  brp_free(r(), a_);
  // 157 + 24 = 181. The two free blocks are not neighbours, as the used block of 30 lies between
  // them.
  EXPECT_EQ(brp_get_free(r()), 181u);
  EXPECT_EQ(brp_get_inuse(r()), 30u);
  brp_return_allocation_picture(r(), pic, sizeof pic);
  EXPECT_STREQ(pic, "FUF");
}

TEST_F(Inspect, ReportCountsSlackOutsideTheChain) {
  make(80);
  // The block ends at 56 + 11 + 5 = 72. The 8 bytes left cannot hold an 11-byte descriptor, so
  // they form no block and appear in neither the free total nor DIRTY.
  ASSERT_NE(brp_malloc(r(), 5), nullptr);  // 8 bytes of slack follow the only block
  EXPECT_EQ(stdout_of([&] { brp_return_allocation_stdout(r()); }),
            "1) STATUS U SIZE 5 ST 56 DC 11\n----> SIZE 5 DIRTY 72\n");
  EXPECT_EQ(brp_get_free(r()), 0u);
}

TEST_F(Inspect, SteppingWrapsToTheFirstBlock) {
  make_sample();
  std::uint64_t head = 0;
  // A null pointer starts the walk at the first block. Each later call takes the data pointer
  // returned before it and gives the data and head of the following block.
  void *p = brp_get_next_region_info(r(), nullptr, &head);
  EXPECT_EQ(p, a_);
  EXPECT_EQ(head, addr(r() + 56));
  p = brp_get_next_region_info(r(), p, &head);
  EXPECT_EQ(p, b_);
  EXPECT_EQ(head, addr(b_ - 11));
  p = brp_get_next_region_info(r(), p, &head);
  EXPECT_EQ(p, r() + 132 + 11);  // the free remainder
  EXPECT_EQ(head, addr(r() + 132));
  p = brp_get_next_region_info_1(r(), p, &head);
  EXPECT_EQ(p, a_);
  EXPECT_EQ(head, addr(r() + 56));

  struct Case {
    const char *what;
    // The head is looked for 11 bytes before the pointer. For r() + 60 that is offset 49, below
    // the first head at 56, and for r() + 11 it is offset 0.
    const void *p;
  } bad[] = {{"no BR in front", a_ + 3}, {"below the first head", r() + 60}, {"inside the header", r() + 11}};
  for (const Case &c : bad) {
    SCOPED_TRACE(c.what);
    // Cleared each time, so the 1 that marks a failed step must come from this call and not from
    // the previous case.
    head = 0;
    EXPECT_EQ(brp_get_next_region_info(r(), c.p, &head), nullptr);
    EXPECT_EQ(head, 1u);
  }
}

TEST_F(Inspect, SteppingAWholeRegionFromTheLastBlock) {
  // The last block of a region that it fills exactly (no slack) still wraps.
  make(68);
  u8 *p = static_cast<u8 *>(brp_malloc(r(), 1));
  std::uint64_t head = 0;
  EXPECT_EQ(brp_get_next_region_info(r(), p, &head), p);
  EXPECT_EQ(head, addr(r() + 56));
}

TEST_F(Inspect, PictureFitsTheBuffer) {
  make(400);
  for (int i = 0; i < 5; ++i) ASSERT_NE(brp_malloc(r(), 10), nullptr);  // UUUUU then a free rest
  struct Case {
    std::uint64_t len;
    const char *want;
  } cases[] = {{2, "U"}, {3, "U"}, {4, "UU"}, {5, "UUU"}, {7, "UUUUU"}, {8, "UUUUUF"}, {64, "UUUUUF"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    char pic[80];
    // The filler shows where writing stopped; the byte after the NUL must still be '#'.
    std::memset(pic, '#', sizeof pic);
    brp_return_allocation_picture(r(), pic, c.len);
    EXPECT_STREQ(pic, c.want);
    EXPECT_EQ(pic[std::strlen(c.want) + 1], '#');  // nothing behind the NUL
  }
  // Buffers too small for a letter and its NUL get no letter.
  char tiny[2] = {'#', '#'};
  brp_return_allocation_picture(r(), tiny, 1);
  EXPECT_EQ(tiny[0], '\0');
  EXPECT_EQ(tiny[1], '#');
  tiny[0] = '#';
  // With length 0 not even the NUL may be written, unlike length 1 above.
  brp_return_allocation_picture(r(), tiny, 0);
  EXPECT_EQ(tiny[0], '#');
}

TEST_F(Inspect, FreshRegionHasNoBlocks) {
  make(300);
  EXPECT_EQ(brp_get_free(r()), 0u);
  EXPECT_EQ(brp_get_inuse(r()), 0u);
  // An initialized region has no chain until the first allocation, so the totals are 0 and the
  // walk fails at once, even from null.
  EXPECT_EQ(brp_get_next_elem(r()), nullptr);
  char pic[8] = "#######";
  EXPECT_EQ(stdout_of([&] { brp_return_allocation_picture(r(), pic, sizeof pic); }), "Incorrect data\n");
  EXPECT_STREQ(pic, "#######");
  EXPECT_EQ(stdout_of([&] { brp_return_allocation_stdout(r()); }), "Incorrect data\n");
  std::uint64_t head = 0;
  EXPECT_EQ(brp_get_next_region_info(r(), nullptr, &head), nullptr);
  EXPECT_EQ(head, 1u);
}

TEST_F(Inspect, NextElemIsTheRover) {
  make_sample();
  EXPECT_EQ(brp_get_next_elem(r()), r() + 132);
  brp_free(r(), a_);
  EXPECT_EQ(brp_get_next_elem_1(r()), r() + 132);  // release leaves it
  // The freed first block has only 24 bytes, so 157 can be met only by the last block. Nothing
  // remains behind it, and the rover returns to the first head at 56.
  ASSERT_NE(brp_malloc(r(), 157), nullptr);       // exact fit on the last block wraps it
  EXPECT_EQ(brp_get_next_elem(r()), r() + 56);
}

TEST_F(Inspect, SummaryAllocationSizeCountsEveryRequest) {
  // 56 + 24 + 30 + 11 * 3, whether the requests succeeded (300 bytes) or not (68 bytes).
  for (std::uint64_t size : {300u, 68u}) {
    SCOPED_TRACE(size);
    // In 68 bytes the first request already fails, as 56 + 11 + 24 = 91, yet both requests are
    // counted.
    make(size);
    brp_malloc(r(), 24);
    brp_malloc(r(), 30);
    EXPECT_EQ(brp_summary_allocation_size(r()), 143u);
  }
  make(300);
  // Without requests the estimate is the header and one descriptor, 56 + 11 = 67. Each request
  // then adds its size and 11 more.
  EXPECT_EQ(brp_summary_allocation_size(r()), 67u);
}

TEST_F(Inspect, ForeignAlgorithmRefusesEveryPublicFunction) {
  // Algorithm 2 makes the public functions refuse the region, so the block is allocated through
  // the _1 back-end.
  make(300, 2);
  u8 *p = static_cast<u8 *>(brp_malloc_1(r(), 24));
  ASSERT_NE(p, nullptr);
  // A refusal must leave the output argument alone, so 77 has to survive, whereas a failed step on
  // an accepted region stores 1.
  std::uint64_t head = 77;
  char pic[8] = "#######";
  struct Case {
    const char *message;
    std::function<void()> call;
  } cases[] = {
      {"brp_get_next_region_info was used without init of array\n",
       [&] { EXPECT_EQ(brp_get_next_region_info(r(), nullptr, &head), nullptr); }},
      {"brp_return_allocation_picture was used without init of array\n",
       [&] { brp_return_allocation_picture(r(), pic, sizeof pic); }},
      {"brp_get_next_elem was used without init of array\n", [&] { EXPECT_EQ(brp_get_next_elem(r()), nullptr); }},
      {"brp_get_free was used without init of array\n", [&] { EXPECT_EQ(brp_get_free(r()), 0u); }},
      {"brp_get_inuse was used without init of array\n", [&] { EXPECT_EQ(brp_get_inuse(r()), 0u); }},
      {"brp_return_allocation_stdout was used without init of array\n",
       [&] { EXPECT_EQ(brp_return_allocation_stdout(r()), -1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    std::string err;
    // The captures are nested so that one call proves both that the message went to stderr and
    // that stdout stayed empty.
    EXPECT_EQ(stdout_of([&] { err = stderr_of(c.call); }), "");
    EXPECT_EQ(err, c.message);
  }
  EXPECT_EQ(head, 77u);
  EXPECT_STREQ(pic, "#######");

  // The back-ends and the estimate work on it.
  EXPECT_EQ(brp_get_inuse_1(r()), 24u);
  EXPECT_EQ(brp_get_free_1(r()), 300u - 67 - 24 - 11);
  EXPECT_EQ(brp_get_next_region_info_1(r(), nullptr, &head), p);
  // The block's data ends where the next head begins, so p + 24 is the head of the free remainder,
  // at offset 91.
  EXPECT_EQ(brp_get_next_elem_1(r()), p + 24);
  brp_return_allocation_picture_1(r(), pic, sizeof pic);
  EXPECT_STREQ(pic, "UF");
  // 24 used and 198 free bytes make 222; with the header and two descriptors that is 222 + 56 + 22
  // = 300.
  EXPECT_NE(stdout_of([&] { brp_return_allocation_stdout_1(r()); }).find("----> SIZE 222 DIRTY 300\n"),
            std::string::npos);
  EXPECT_EQ(brp_summary_allocation_size(r()), 56u + 24 + 22);
}

}  // namespace
