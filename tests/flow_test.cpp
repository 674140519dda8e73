// Flow buffer (recorded calls, newest first) and prepared buffer (request and dynamic texts).
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "context/flow.h"

namespace {

// Reads exactly the reported length instead of stopping at a terminator. A null string becomes an
// empty one, so a test that must tell "not initialised" from "initialised but empty" has to
// compare the pointer itself.
std::string flow() {
  const char *s = vrex_queue_buffer_string();
  return s == nullptr ? std::string() : std::string(s, vrex_queue_buffer_string_len());
}

// Needs a process in which the flow was never initialised (CTest runs every case on its own).
TEST(Flow, BeforeInitIsEmptyAndAddInitialisesWithWindowZero) {
  EXPECT_EQ(vrex_queue_buffer_string(), nullptr);
  EXPECT_EQ(vrex_queue_buffer_string_len(), 0u);
  // Upper-casing with no flow must do nothing; the null check after it shows that, unlike an add,
  // it does not initialise the flow.
  vrex_queue_buffer_uppercase_last();
  EXPECT_EQ(vrex_queue_buffer_string(), nullptr);

  vrex_queue_buffer_add('a');
  vrex_queue_buffer_add('a');
  EXPECT_EQ(flow(), "a|a|");
}

// ops: a letter (or any byte but '+' and '^') is an add of that code, '+' an anyop, '^' the
// upper-casing of the newest code.
struct FlowCase {
  // An add of the code that is already newest is dropped until this many anyops have passed since
  // the last add. Zero therefore drops nothing.
  std::uint64_t window;
  const char *ops;
  const char *expected;
};

// Found by googletest through argument-dependent lookup, so it must stay in the namespace of
// FlowCase; without it a failing case would print as raw bytes.
void PrintTo(const FlowCase &c, std::ostream *os) {
  *os << "window " << c.window << ", ops \"" << c.ops << "\"";
}

class FlowSequence : public ::testing::TestWithParam<FlowCase> {};

TEST_P(FlowSequence, GivesTheFlowString) {
  const FlowCase &c = GetParam();
  vrex_queue_buffer_init(c.window);
  for (const char *op = c.ops; *op != '\0'; ++op) {
    if (*op == '+')
      vrex_queue_buffer_anyop();
    else if (*op == '^')
      vrex_queue_buffer_uppercase_last();
    else
      vrex_queue_buffer_add(*op);
  }
  EXPECT_EQ(flow(), c.expected);
  // Holds only if the terminator sits exactly at the reported length and no zero byte comes before
  // it.
  EXPECT_EQ(std::strlen(vrex_queue_buffer_string()), vrex_queue_buffer_string_len());
}

// With window 2, "aa++a" drops the second a, counts two anyops and records the third a, giving
// "a|a|". In "b^b" the newest code is already B, so b counts as a different code and is recorded
// at once, while "b^B" is a repeat and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlowSequence,
    ::testing::Values(FlowCase{0, "", ""}, FlowCase{0, "fke", "e|k|f|"}, FlowCase{0, "aa", "a|a|"},
                      FlowCase{2, "aa", "a|"}, FlowCase{2, "aa++a", "a|a|"}, FlowCase{2, "aa++a+a", "a|a|"},
                      // the short-cut restarts the count of other operations
                      FlowCase{2, "a+a+a", "a|"},
                      // an add restarts it as well
                      FlowCase{2, "a++bb", "b|a|"}, FlowCase{1, "aa+a", "a|a|"},
                      FlowCase{2, "b^", "B|"}, FlowCase{2, "b^b", "b|B|"}, FlowCase{2, "b^B", "B|"},
                      FlowCase{0, "^", ""}, FlowCase{0, "ab^^", "B|a|"}, FlowCase{0, "a1^", "1|a|"}));

TEST(Flow, OnlyTheLowByteOfTheCodeIsRecorded) {
  vrex_queue_buffer_init(0);
  // 0x100 + 'x' is 0x178, whose low byte is 0x78; the negative code -256 + 'y' is -135, whose low
  // byte is again 'y'.
  vrex_queue_buffer_add(0x100 + 'x');
  vrex_queue_buffer_add(-256 + 'y');
  EXPECT_EQ(flow(), "y|x|");
}

TEST(Flow, InitEmptiesAFullFlowAndTakesTheNewWindow) {
  vrex_queue_buffer_init(0);
  for (int i = 0; i < 700; ++i) vrex_queue_buffer_add('a' + i % 26);
  vrex_queue_buffer_init(5);
  EXPECT_EQ(flow(), "");
  vrex_queue_buffer_add('q');
  // Dropped as a repeat only because window 5 replaced window 0, under which both adds would stay.
  vrex_queue_buffer_add('q');
  EXPECT_EQ(flow(), "q|");
}

// Against a plain model: the newest 512 codes, each followed by "|". The string lives in a
// 4048-byte region, moves two bytes towards its start per add, and is moved back to end at the
// region's last byte only when the front is used up: at the 2024th add, then every 1512th.
TEST(Flow, KeepsTheNewest512EntriesAcrossMovesInTheRegion) {
  vrex_queue_buffer_init(0);
  // Right after init the string is empty and consists of its terminator alone, which lies on the
  // region's last byte; the region's start is worked out from that.
  const char *last_byte = vrex_queue_buffer_string();
  const char *region = last_byte - (vrex::kFlowRegionSize - 1);
  std::string model;
  const char *prev = last_byte;
  std::string moves;
  for (int n = 1; n <= 5100; ++n) {
    // Codes run from 'A' to 'z' and never equal the '|' separator. As 7 and 58 share no factor, a
    // code returns only after 58 adds, so a string shifted by a few entries cannot pass for the
    // right one.
    const char code = static_cast<char>('A' + (n * 7) % 58);
    vrex_queue_buffer_add(code);
    model.insert(model.begin(), {code, '|'});
    if (model.size() > 1024) model.resize(1024);

    const char *p = vrex_queue_buffer_string();
    const std::uint64_t len = vrex_queue_buffer_string_len();
    ASSERT_EQ(len, model.size()) << "after add " << n;
    ASSERT_EQ(std::string(p, len), model) << "after add " << n;
    ASSERT_EQ(p[len], '\0') << "after add " << n;
    ASSERT_GE(p, region);
    ASSERT_LE(p + len, last_byte);
    // The start may rise only on a move back to the region's end; every other add must lower it by
    // exactly two bytes.
    if (p > prev) {
      moves += std::to_string(n) + " ";
      EXPECT_EQ(p + len, last_byte) << "moved string must end at the region's last byte";
    } else {
      ASSERT_EQ(p, prev - 2) << "after add " << n;
    }
    prev = p;
  }
  // The empty string starts at offset 4047, so 2023 adds bring it to offset 1 and the 2024th no
  // longer fits. After a move the 1024 bytes start at offset 3023, which leaves room for 1511 more
  // adds before the 1512th moves again.
  EXPECT_EQ(moves, "2024 3536 5048 ");
}

class Prepared : public ::testing::Test {
 protected:
  // The prepared buffer outlives a single test, so each one starts by clearing it.
  void SetUp() override { vrex_clear_prepared_buffer(); }
};

TEST_F(Prepared, RequestDataStopAt80DynamicDataAt100AndRestoreReturnsToTheFix) {
  for (int i = 0; i < 80; ++i)
    ASSERT_EQ(vrex_add_prepared_buffer_req_data(("req" + std::to_string(i)).c_str()), 1) << i;
  EXPECT_EQ(vrex_add_prepared_buffer_req_data("too many"), -1);
  EXPECT_EQ(vrex_prepared_buffer_length(), 80);
  EXPECT_EQ(vrex_is_prepared_buffer_fixed(), 0);

  vrex_fix_prepared_buffer();
  // The result is the number of slots held by the fix, not a plain yes or no.
  EXPECT_EQ(vrex_is_prepared_buffer_fixed(), 80);
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(vrex_add_prepared_buffer_dyn_data(("dyn" + std::to_string(i)).c_str()), 1) << i;
  EXPECT_EQ(vrex_add_prepared_buffer_dyn_data("too many"), -1);
  EXPECT_EQ(vrex_prepared_buffer_length(), 100);
  EXPECT_STREQ(vrex_prepared_buffer_get(0), "req0");
  EXPECT_STREQ(vrex_prepared_buffer_get(79), "req79");
  EXPECT_STREQ(vrex_prepared_buffer_get(99), "dyn19");

  vrex_restore_buffer_for_dynamic();
  EXPECT_EQ(vrex_prepared_buffer_length(), 80);
  // Slots past the restored length read as null, even though "dyn0" was stored there before.
  EXPECT_EQ(vrex_prepared_buffer_get(80), nullptr);
  EXPECT_EQ(vrex_add_prepared_buffer_dyn_data("again"), 1);
  EXPECT_STREQ(vrex_prepared_buffer_get(80), "again");
  EXPECT_STREQ(vrex_prepared_buffer_get(79), "req79");
}

// The limit of 80 compares with the total number of filled slots, not with the number of request
// texts, so 85 dynamic texts alone block a request text.
TEST_F(Prepared, RequestDataAreRefusedOnce80SlotsAreFilledByAnyData) {
  for (int i = 0; i < 85; ++i) ASSERT_EQ(vrex_add_prepared_buffer_dyn_data("d"), 1);
  EXPECT_EQ(vrex_add_prepared_buffer_req_data("r"), -1);
  EXPECT_EQ(vrex_prepared_buffer_length(), 85);
}

TEST_F(Prepared, NullTextAddsNothing) {
  ASSERT_EQ(vrex_add_prepared_buffer_req_data("one"), 1);
  EXPECT_EQ(vrex_add_prepared_buffer_req_data(nullptr), 0);
  EXPECT_EQ(vrex_add_prepared_buffer_dyn_data(nullptr), 0);
  EXPECT_EQ(vrex_prepared_buffer_length(), 1);
  // Starts at 1 because "one" already holds slot 0; 99 more texts fill all 100 slots.
  for (int i = 1; i < 100; ++i) ASSERT_EQ(vrex_add_prepared_buffer_dyn_data("x"), 1);
  EXPECT_EQ(vrex_add_prepared_buffer_dyn_data(nullptr), 0);  // NULL wins over a full table
}

TEST_F(Prepared, GetIsNullOutsideTheFilledSlots) {
  EXPECT_EQ(vrex_prepared_buffer_get(0), nullptr);
  ASSERT_EQ(vrex_add_prepared_buffer_req_data("a"), 1);
  ASSERT_EQ(vrex_add_prepared_buffer_req_data("b"), 1);
  EXPECT_EQ(vrex_prepared_buffer_get(-1), nullptr);
  EXPECT_EQ(vrex_prepared_buffer_get(2), nullptr);
  EXPECT_EQ(vrex_prepared_buffer_get(100), nullptr);
  EXPECT_STREQ(vrex_prepared_buffer_get(1), "b");
}

TEST_F(Prepared, LongTextIsCutAndAShorterOneLaterLeavesNoTail) {
  const std::string long_text(5000, 'z');
  // Fixing the empty buffer puts the restore point at zero, so the later restore makes the short
  // text reuse slot 0, which held the long one.
  vrex_fix_prepared_buffer();
  ASSERT_EQ(vrex_add_prepared_buffer_dyn_data(long_text.c_str()), 1);
  EXPECT_EQ(std::string(vrex_prepared_buffer_get(0)), long_text.substr(0, 4095));

  vrex_restore_buffer_for_dynamic();
  ASSERT_EQ(vrex_add_prepared_buffer_dyn_data("xy"), 1);
  const char *slot = vrex_prepared_buffer_get(0);
  EXPECT_STREQ(slot, "xy");
  // Starts at 2, just past "xy", and runs to the slot's end, since comparing as a C string would
  // not notice leftover z's behind the terminator.
  for (std::size_t i = 2; i < vrex::kPreparedSlotSize; ++i) ASSERT_EQ(slot[i], '\0') << i;
}

TEST_F(Prepared, ClearDropsTheFixAndTheData) {
  ASSERT_EQ(vrex_add_prepared_buffer_req_data("a"), 1);
  vrex_fix_prepared_buffer();
  ASSERT_EQ(vrex_add_prepared_buffer_dyn_data("b"), 1);
  vrex_clear_prepared_buffer();
  EXPECT_EQ(vrex_prepared_buffer_length(), 0);
  EXPECT_EQ(vrex_is_prepared_buffer_fixed(), 0);
  // The fix stood at one slot before the clear; had it survived, this restore could bring the
  // length back to 1.
  vrex_restore_buffer_for_dynamic();
  EXPECT_EQ(vrex_prepared_buffer_length(), 0);
  ASSERT_EQ(vrex_add_prepared_buffer_req_data("c"), 1);
  EXPECT_STREQ(vrex_prepared_buffer_get(0), "c");
}

}  // namespace
