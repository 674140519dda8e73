// Trimming, digit conversions, hexadecimal, bounded append, prefix test, domain extraction and
// the mapped-page test.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "util/strings.h"

namespace {

// The result is a separate allocation that the caller has to free. Input made only of white space,
// or empty, still yields an allocated "" rather than null, and inner white space stays:
// "\na\n\nb\n" becomes "a\n\nb".
TEST(Strtrim, RemovesSurroundingWhiteSpaceIntoANewString) {
  const struct {
    const char *in, *want;
  } cases[] = {
      {"  a b \n", "a b"}, {"   ", ""},         {"", ""},     {"x", "x"},
      {"\t\r\v\fx y\t", "x y"}, {"a  ", "a"}, {"  a", "a"}, {"\na\n\nb\n", "a\n\nb"},
  };
  for (const auto &c : cases) {
    char *got = vrex_my_strtrim(c.in);
    ASSERT_NE(got, nullptr) << c.in;
    // "x" needs no trimming, yet it must be copied too: handing back the input would make the free
    // below release a string literal.
    EXPECT_NE(got, c.in);
    EXPECT_STREQ(got, c.want) << '"' << c.in << '"';
    std::free(got);
  }
  // Bytes above 0x7f are not white space for isspace in the C locale.
  char *got = vrex_my_strtrim(" \xa0z\xa0 ");
  // Where char is signed, 0xa0 is negative, while isspace is defined only for unsigned char values
  // and EOF, so this input also exercises the conversion before the call.
  EXPECT_STREQ(got, "\xa0z\xa0");
  std::free(got);
}

// The return value is the text length without the terminator, and zero or a negative value gives
// "0" with length 1. Digits above 9 run on from 'a' through the character set: digit 35 is 'z', so
// digit 39 in base 40 is four characters later, '~'.
TEST(Digits, ConvertPositiveValuesAndClampTheRest) {
  const struct {
    long long value, base;
    const char *want;
  } cases[] = {
      {255, 16, "ff"}, {1234, 10, "1234"}, {10, 2, "1010"}, {-5, 10, "0"}, {0, 10, "0"},
      {1, 2, "1"},     {35, 36, "z"},      {36, 36, "10"},  {39, 40, "~"}, {7, 8, "7"},
      {INT_MAX, 10, "2147483647"},         {INT_MAX, 16, "7fffffff"},       {INT_MIN, 10, "0"},
  };
  for (const auto &c : cases) {
    const std::string want = c.want;
    char buf[80];
    // Refilled before each of the three conversions, so the comparison passes only if that call
    // wrote its own terminator and did not inherit one.
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(vrex_itoa(static_cast<int>(c.value), buf, static_cast<int>(c.base)), static_cast<int>(want.size()));
    EXPECT_STREQ(buf, c.want) << "itoa " << c.value << " base " << c.base;
    std::memset(buf, 'Z', sizeof buf);
    // Every value in the table fits in an int, so the casts lose nothing and one table can serve
    // all three integer widths.
    EXPECT_EQ(vrex_ltoa(static_cast<long>(c.value), buf, static_cast<long>(c.base)), static_cast<int>(want.size()));
    EXPECT_STREQ(buf, c.want) << "ltoa " << c.value;
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(vrex_lltoa(c.value, buf, c.base), static_cast<int>(want.size()));
    EXPECT_STREQ(buf, c.want) << "lltoa " << c.value;
  }
}

TEST(Digits, SixtyFourBitValues) {
  // A 64-bit value in base 2 needs 63 digits and the terminator here (the sign bit is never set).
  std::unique_ptr<char[]> buf(new char[64]);
  // LLONG_MAX is 2^63 - 1, which is 63 ones in binary. With the terminator that fills the 64-byte
  // heap area exactly, leaving no slack to hide an extra write.
  EXPECT_EQ(vrex_lltoa(LLONG_MAX, buf.get(), 2), 63);
  EXPECT_EQ(std::string(buf.get()), std::string(63, '1'));
  EXPECT_EQ(vrex_ltoa(LONG_MAX, buf.get(), 10), 19);
  EXPECT_STREQ(buf.get(), "9223372036854775807");
  // The most negative value has no positive counterpart in its type; it is expected to come out as
  // "0" like other negatives.
  EXPECT_EQ(vrex_lltoa(LLONG_MIN, buf.get(), 10), 1);
  EXPECT_STREQ(buf.get(), "0");
  // Digits beyond "z" stay within a byte even for a huge base.
  EXPECT_EQ(vrex_lltoa(LLONG_MAX - 1, buf.get(), LLONG_MAX), 1);
  // The value is one less than the base, so it is a single digit. Only the length is checked,
  // because no readable character stands for such a digit.
  EXPECT_EQ(vrex_itoa(INT_MAX - 1, buf.get(), INT_MAX), 1);
}

// Repeated division does not end with base 1 and is undefined with base 0, so these bases have to
// be answered before any digit is produced: length 0 and an empty string.
TEST(Digits, BasesBelowTwoGiveTheEmptyText) {
  for (int base : {1, 0, -3}) {
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(vrex_itoa(42, buf, base), 0) << base;
    EXPECT_STREQ(buf, "") << base;
    EXPECT_EQ(vrex_lltoa(42, buf, base), 0) << base;
  }
}

// Zero gives no digits at all and returns 0, unlike the decimal conversions above, which write
// "0".
TEST(Hex, LowerCaseWithoutLeadingZeros) {
  const struct {
    uint64_t value;
    const char *want;
  } cases[] = {
      {0x1F, "1f"}, {0xFFFFFFFFFFFFFFFFull, "ffffffffffffffff"}, {0, ""},       {1, "1"},
      {0xF, "f"},   {0x10, "10"},  {0x8000000000000000ull, "8000000000000000"}, {0xABCDEF, "abcdef"},
      {0x0123456789ull, "123456789"},
  };
  for (const auto &c : cases) {
    // Sixteen digits for a full 64-bit value plus the terminator take 17 bytes; the eighteenth is
    // a guard that has to keep its 'Z'.
    char out[18];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(vrex_hex(c.value, out), static_cast<int>(std::strlen(c.want))) << c.want;
    EXPECT_STREQ(out, c.want);
    EXPECT_EQ(out[17], 'Z');
  }
}

// The variable left is both input and output: it holds the bytes still free and shrinks by what
// was copied. The write position follows as size minus left, so after "abc" it is 8 - 5 = 3. The
// same variable must therefore be passed to each append on one buffer.
TEST(Strnadd, AppendsWithinTheRoomLeft) {
  char buf[12];
  std::memset(buf, 0, sizeof buf);
  std::size_t left = 8;  // the buffer is used as 8 bytes: the 9th must stay untouched
  buf[8] = 'Z';
  vrex_strnadd(buf, "abc", 3, 8, &left);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(left, 5u);
  vrex_strnadd(buf, "dexyz", 1, 8, &left);  // only `length` bytes count
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(left, 4u);
  // Overwriting the zeros also removes the terminator after "abcd", so the next append can land at
  // index 4 only by computing 8 - 4; searching for the end of the string would run on past it.
  std::memset(buf + 4, 'Y', 4);  // a terminator is not written once the buffer is full
  // Ten bytes are offered and four fit, so "0123" is copied and the rest is dropped without an
  // error result.
  vrex_strnadd(buf, "0123456789", 10, 8, &left);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(std::string(buf, 9), "abcd0123Z");
  vrex_strnadd(buf, "more", 4, 8, &left);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(std::string(buf, 9), "abcd0123Z");

  char one[4] = {'Q', 'Q', 'Q', 'Q'};
  std::size_t room = 4;
  // An empty append still terminates the text at the current position, and that terminator is not
  // deducted from the room.
  vrex_strnadd(one, "", 0, 4, &room);
  EXPECT_EQ(room, 4u);
  EXPECT_EQ(one[0], '\0');
}

// A null on either side gives -1, which counts as true in a plain condition, so callers have to
// compare with 1. The empty prefix matches every non-null text, including the empty one.
TEST(HasPrefix, Cases) {
  const struct {
    const char *text, *prefix;
    int want;
  } cases[] = {
      {"abc", "", 1},   {"abc", "ab", 1},  {"abc", "abc", 1}, {"abc", "abcd", 0}, {"abc", "b", 0},
      {"", "", 1},      {"", "a", 0},      {"Abc", "a", 0},   {nullptr, "a", -1}, {"a", nullptr, -1},
      {nullptr, nullptr, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(vrex_has_prefix(c.text, c.prefix), c.want)
        << (c.text ? c.text : "NULL") << " / " << (c.prefix ? c.prefix : "NULL");
}

TEST(ExtractDomain, TakesTheHostPart) {
  const std::string long_host(300, 'h');
  const struct {
    std::string in, want;
  } cases[] = {
      {"ab://www.abc:80/x", "abc"},
      {"abc/x?y", "abc"},
      {"WWW.Abc", "WWW.Abc"},
      {"abc?x=1", "abc?x=1"},
      {"", ""},
      {"a:/", "a:/"},
      {"www", "www"},
      {"x://ab", "ab"},
      {"x://", ""},
      {"x://abcd", "abcd"},
      {"www.", ""},
      {"https://www.example.com/path?q=1", "example.com"},
      {"example.com:8080", "example.com"},
      {"a://b://cdef/g", "b"},
      {"//host/x", ""},
      {"http://" + long_host + "/", std::string(255, 'h')},
  };
  for (const auto &c : cases) {
    // The function takes no size, so the caller must supply 256 bytes: a 300-character host is cut
    // to 255 plus the terminator.
    char out[256];
    std::memset(out, 'Z', sizeof out);
    vrex_extract_domain_name(c.in.c_str(), out);
    EXPECT_EQ(std::string(out), c.want) << c.in;
  }
}

// The page bounds are process-wide and only widen, so the scenario runs in a fresh process.
TEST(IsValidPtr, MappedPagesAndTheCachedRange) {
  // The threadsafe style runs the test program again for the child, so page bounds widened by
  // other tests in this process do not reach the scenario.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const long page = sysconf(_SC_PAGESIZE);
        char *area = static_cast<char *>(
            mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (area == MAP_FAILED) std::_Exit(10);
        munmap(area + page, page);      // hole between pages 0 and 2
        munmap(area + 3 * page, page);  // nothing mapped above page 2
        const auto at = [&](long k, long off) { return reinterpret_cast<uintptr_t>(area + k * page + off); };
        int step = 20;
        const auto check = [&](int got, int want) {
          // The exit status names the failing check: the first one exits with 21, the second with
          // 22, while 10 means that the mapping itself failed.
          ++step;
          if (got != want) std::_Exit(step);
        };
        check(vrex_is_valid_ptr(0), 0);
        check(vrex_is_valid_ptr(static_cast<uintptr_t>(page - 1)), 0);
        check(vrex_is_valid_ptr(at(1, 0)), 0);  // not cached yet: asked and refused
        check(vrex_is_valid_ptr(at(0, 17)), 1);
        check(vrex_is_valid_ptr(at(2, page - 1)), 1);
        check(vrex_is_valid_ptr(at(1, 5)), 1);  // the hole now lies inside the cached range
        check(vrex_is_valid_ptr(at(3, 0)), 0);
        int local = 0;
        check(vrex_is_valid_ptr(reinterpret_cast<uintptr_t>(&local)), 1);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// These answers do not depend on which pages were asked about earlier in the process, so no fresh
// process is needed. Address 16 lies in the first page, which is not mapped.
TEST(IsValidPtr, StackAndHeapAddresses) {
  int local = 0;
  std::unique_ptr<int> heap(new int(1));
  EXPECT_EQ(vrex_is_valid_ptr(reinterpret_cast<uintptr_t>(&local)), 1);
  EXPECT_EQ(vrex_is_valid_ptr(reinterpret_cast<uintptr_t>(heap.get())), 1);
  EXPECT_EQ(vrex_is_valid_ptr(16), 0);
}

}  // namespace
