// Timing counters, running totals and the packet and connection statistics.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "context/counters.h"

namespace {

// Needs a process in which no statistic was touched (CTest runs every case on its own); the
// statistics ignore the activity switches and the reset.
TEST(Stats, CountFromProcessStartAndIgnoreSwitchesAndReset) {
  // The one send before the two rinit calls and the three after them tell the entries apart: index
  // 0 expects 3, the sends since the last rinit; index 1 expects 4, every send; index 2 the 2
  // rinit calls; index 3 the 1 connection.
  vrex_packets_stats_new_sent();
  vrex_packets_stats_rinit();
  vrex_packets_stats_rinit();
  for (int i = 0; i < 3; ++i) vrex_packets_stats_new_sent();
  vrex_connections_stats_new_conn();
  // Switching and resetting come after the counting, so a statistic that obeyed either of them
  // would miss its expected value below.
  vrex_counter_saver_set_active(1, 1);
  vrex_counter_saver_reset();

  const std::uint64_t expected[] = {3, 4, 2, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(vrex_packets_stats_by_id(i), expected[i]) << "index " << i;
  EXPECT_EQ(vrex_packets_stats_get_rinit_cnt(), 2u);
  EXPECT_EQ(vrex_connections_stats_get_total(), 1u);
  EXPECT_EQ(vrex_packets_stats_by_id(-1), 0u);
  EXPECT_EQ(vrex_packets_stats_by_id(4), 0u);
}

// Reads the clock through the call that the switches do not gate, so a case can take times even
// with counting off. The copy stored in the local variable is dropped.
std::uint64_t now() {
  std::uint64_t t = 0;
  return vrex_counter_saver_savetimer_alltime(&t);
}

// Starts every case with empty tables and counting on.
class Counters : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the reset, which does nothing while counting is off; a case run earlier in
    // the same process may have left a switch off.
    vrex_counter_saver_set_active(1, 1);
    vrex_counter_saver_reset();
  }
};

TEST(CounterSlot, FollowsTheSlotHash) {
  const struct {
    std::uint32_t id, slot;
  } cases[] = {{1, 386}, {301, 174}, {400, 121}};
  for (const auto &c : cases) EXPECT_EQ(vrex::counter_start_slot(c.id), c.slot) << "id " << c.id;
  // Only the range is checked for these identifiers: a start slot is used as an index into 1024
  // slots, so it has to stay below that even for 0 and for all bits set.
  for (std::uint32_t id : {0u, 0xFFFFFFFFu, 0x12345678u, 0x10000u})
    EXPECT_LT(vrex::counter_start_slot(id), 1024u) << "id " << id;
}

TEST_F(Counters, CountingNeedsBothSwitches) {
  // The last row shows that a switch is on for every nonzero value tried, negative ones included,
  // while the reported state is still exactly 1.
  const struct {
    int enabled, active, on;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {-1, 7, 1}};
  for (const auto &c : cases) {
    vrex_counter_saver_set_active(c.enabled, c.active);
    EXPECT_EQ(vrex_counter_saver_is_active(), c.on) << c.enabled << "," << c.active;
    const int before = vrex_counter_saver_get_items();
    // 7 is a marker: with counting off the timer call must leave the variable alone, with counting
    // on it must overwrite it.
    std::uint64_t start = 7;
    vrex_counter_saver_savetimer(&start);
    // Each row yields its own identifier (1000, 1010, 1001, 1011 and 997), so a recorded one
    // always adds a new item. An add that is ignored because counting is off still returns 1; the
    // item counts alone show the difference.
    EXPECT_EQ(vrex_counter_saver_add_rule(1000 + c.enabled * 10 + c.active, start), 1);
    EXPECT_EQ(vrex_dbgcounter_saver_add_rule(1000 + c.enabled * 10 + c.active, start), 1);
    EXPECT_EQ(vrex_counter_saver_get_items(), before + c.on);
    EXPECT_EQ(vrex_dbgcounter_saver_get_items(), before + c.on);
    if (c.on)
      EXPECT_NE(start, 7u);
    else
      EXPECT_EQ(start, 7u);
  }
}

TEST_F(Counters, RepeatedIdentifierSumsItsSpansAndIteratesInFirstRecordedOrder) {
  const std::uint64_t t0 = now();
  // Starts are set back from the current clock instead of sleeping, which gives long spans of
  // known minimum length at once.
  const std::uint64_t s1 = t0 - 5000000000ULL, s2 = t0 - 7000000000ULL, s9 = t0 - 1000;
  ASSERT_EQ(vrex_counter_saver_add_rule(5, s1), 1);
  ASSERT_EQ(vrex_counter_saver_add_rule(9, s9), 1);
  ASSERT_EQ(vrex_counter_saver_add_rule(5, s2), 1);
  const std::uint64_t t1 = now();
  EXPECT_EQ(vrex_counter_saver_get_items(), 2);

  int cursor = 0;
  const counter_record *a = vrex_counter_saver_iterate(&cursor);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(cursor, 1);
  const counter_record *b = vrex_counter_saver_iterate(&cursor);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(vrex_counter_saver_iterate(&cursor), nullptr);
  EXPECT_EQ(cursor, 2);

  EXPECT_EQ(a->id, 5u);
  // Each add ends its span at a moment between t0 and t1, which bounds the sum from both sides.
  // For identifier 5 the lower bound is 5 s + 7 s = 12 s, more than either span alone could reach.
  EXPECT_GE(a->total_ns, (t0 - s1) + (t0 - s2));
  EXPECT_LE(a->total_ns, (t1 - s1) + (t1 - s2));
  EXPECT_EQ(b->id, 9u);
  EXPECT_GE(b->total_ns, t0 - s9);
  EXPECT_LE(b->total_ns, t1 - s9);
  EXPECT_EQ(vrex_counter_saver_index(0), a);
  EXPECT_EQ(vrex_counter_saver_index(1), b);
  EXPECT_EQ(vrex_counter_saver_index(2), nullptr);
  EXPECT_EQ(vrex_counter_saver_index(-1), nullptr);
  EXPECT_EQ(vrex_counter_saver_iterate(nullptr), nullptr);
  cursor = -1;
  EXPECT_EQ(vrex_counter_saver_iterate(&cursor), nullptr);
  EXPECT_EQ(cursor, -1);
  // The debug table is a table of its own.
  EXPECT_EQ(vrex_dbgcounter_saver_get_items(), 0);
  EXPECT_EQ(vrex_dbgcounter_saver_index(0), nullptr);
}

// A span whose start was never set (counting was off when it began) adds the whole clock value.
TEST_F(Counters, UnsetStartAddsTheWholeClock) {
  const std::uint64_t t0 = now();
  ASSERT_EQ(vrex_counter_saver_add_rule(42, 0), 1);
  EXPECT_GE(vrex_counter_saver_index(0)->total_ns, t0);
}

// 0 marks an empty slot: a call with it leaves the slot where 0 would start empty and unused.
TEST_F(Counters, IdentifierZeroIsNotRecorded) {
  // Finds the smallest nonzero identifier that hashes to the same start slot as 0, so that the
  // later add looks at the very slot the zero call could have touched.
  std::uint32_t same_slot = 1;
  while (vrex::counter_start_slot(same_slot) != vrex::counter_start_slot(0)) ++same_slot;
  // The 10 s span is a tracer: if this call left its time in the slot, the total checked at the
  // end would be at least 10 s. The call reports success although nothing is recorded.
  EXPECT_EQ(vrex_counter_saver_add_rule(0, now() - 10000000000ULL), 1);
  EXPECT_EQ(vrex_counter_saver_get_items(), 0);
  ASSERT_EQ(vrex_counter_saver_add_rule(same_slot, now()), 1);
  ASSERT_EQ(vrex_counter_saver_get_items(), 1);
  EXPECT_EQ(vrex_counter_saver_index(0)->id, same_slot);
  EXPECT_LT(vrex_counter_saver_index(0)->total_ns, 10000000000ULL);
}

// Runs the same steps on the rule table (parameter false) and on the debug table (true); the three
// helpers pick the matching function.
class FullTable : public Counters, public ::testing::WithParamInterface<bool> {
 protected:
  int add(std::uint32_t id, std::uint64_t start) {
    return GetParam() ? vrex_dbgcounter_saver_add_rule(id, start) : vrex_counter_saver_add_rule(id, start);
  }
  int items() { return GetParam() ? vrex_dbgcounter_saver_get_items() : vrex_counter_saver_get_items(); }
  const counter_record *index(int i) {
    return GetParam() ? vrex_dbgcounter_saver_index(i) : vrex_counter_saver_index(i);
  }
};

TEST_P(FullTable, RefusesEveryAddAfter1024IdentifiersUntilReset) {
  std::set<const counter_record *> slots;
  // Multiplying by an odd constant modulo 2^32 maps different numbers to different results, so
  // these are 1024 distinct nonzero identifiers spread over the value range.
  for (std::uint32_t id = 1; id <= 1024; ++id) ASSERT_EQ(add(id * 2654435761u, now()), 1) << id;
  ASSERT_EQ(items(), 1024);
  for (int i = 0; i < 1024; ++i) {
    const counter_record *r = index(i);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, static_cast<std::uint32_t>(i + 1) * 2654435761u);
    slots.insert(r);
  }
  // 1024 different record addresses mean that no two identifiers share a record.
  EXPECT_EQ(slots.size(), 1024u);

  const counter_record *present = index(17);
  const std::uint64_t total = present->total_ns;
  // A full table refuses even an identifier it already holds. A start of 0 would add the whole
  // clock value, so an unchanged total proves that nothing was added.
  EXPECT_EQ(add(present->id, 0), 0);
  EXPECT_EQ(present->total_ns, total);
  EXPECT_EQ(add(7, 0), 0);
  EXPECT_EQ(items(), 1024);

  // One reset empties both tables, whichever of them was filled.
  vrex_counter_saver_reset();
  EXPECT_EQ(vrex_counter_saver_get_items(), 0);
  EXPECT_EQ(vrex_dbgcounter_saver_get_items(), 0);
  EXPECT_EQ(index(0), nullptr);
  EXPECT_EQ(add(7, now()), 1);
  ASSERT_EQ(items(), 1);
  EXPECT_EQ(index(0)->id, 7u);
}

INSTANTIATE_TEST_SUITE_P(RuleAndDebugTables, FullTable, ::testing::Bool());

// Identifiers that start at the same slot take the next free one, wrapping from 1023 to 0.
TEST_F(Counters, CollidingIdentifiersProbeOnAndWrapPastTheLastSlot) {
  std::vector<std::uint32_t> at_last, at_first;
  // Collects two identifiers that start at slot 1023 and one that starts at slot 0, the least
  // needed to force a wrap and then a collision behind it.
  for (std::uint32_t id = 1; at_last.size() < 2 || at_first.empty(); ++id) {
    const std::uint32_t slot = vrex::counter_start_slot(id);
    if (slot == 1023 && at_last.size() < 2) at_last.push_back(id);
    if (slot == 0 && at_first.empty()) at_first.push_back(id);
  }
  const std::uint32_t a = at_last[0], b = at_last[1], c = at_first[0];
  const std::uint64_t t = now();
  // a takes slot 1023; b starts there too, finds it used and wraps to 0; c starts at 0, finds b
  // and moves on to 1.
  ASSERT_EQ(vrex_counter_saver_add_rule(a, t - 100), 1);
  ASSERT_EQ(vrex_counter_saver_add_rule(b, t - 1000000000ULL), 1);
  ASSERT_EQ(vrex_counter_saver_add_rule(c, t - 2000000000ULL), 1);
  ASSERT_EQ(vrex_counter_saver_add_rule(b, t - 1000000000ULL), 1);  // found again past the wrap
  ASSERT_EQ(vrex_counter_saver_get_items(), 3);

  const counter_record *ra = vrex_counter_saver_index(0), *rb = vrex_counter_saver_index(1),
                       *rc = vrex_counter_saver_index(2);
  EXPECT_EQ(ra->id, a);
  EXPECT_EQ(rb->id, b);
  EXPECT_EQ(rc->id, c);
  // The live slots form one array: slot numbers show as pointer distances.
  EXPECT_EQ(rb - ra, -1023);
  // c in slot 1 minus a in slot 1023 gives -1022, as b in slot 0 gives -1023.
  EXPECT_EQ(rc - ra, -1022);
  EXPECT_LT(ra->total_ns, 1000000000ULL);
  // b was added twice with a span of at least 1 s, so its total reaches 2 s only if the second add
  // found the first record. The 4 s limits leave 2 s for the test's own running time.
  EXPECT_GE(rb->total_ns, 2000000000ULL);
  EXPECT_LT(rb->total_ns, 4000000000ULL);
  EXPECT_GE(rc->total_ns, 2000000000ULL);
  EXPECT_LT(rc->total_ns, 4000000000ULL);
}

TEST_F(Counters, SwitchedOffKeepsContentsButHidesRecordsAndIgnoresReset) {
  // Starting 1000 ns back makes sure the pd total is above zero, so that its survival can be seen
  // later.
  std::uint64_t v = now() - 1000;
  vrex_counter_saver_add_pd(&v);
  ASSERT_EQ(vrex_counter_saver_add_rule(5, now()), 1);
  ASSERT_EQ(vrex_dbgcounter_saver_add_rule(6, now()), 1);
  const std::uint64_t pd = vrex_counter_saver_global_counter_in_pd_get();
  ASSERT_GT(pd, 0u);

  vrex_counter_saver_set_active(1, 0);
  vrex_counter_saver_reset();
  // The item counts and the pd total stay readable while counting is off; only access to the
  // records through index and iterate is blocked.
  EXPECT_EQ(vrex_counter_saver_get_items(), 1);
  EXPECT_EQ(vrex_dbgcounter_saver_get_items(), 1);
  EXPECT_EQ(vrex_counter_saver_global_counter_in_pd_get(), pd);
  int cursor = 0;
  EXPECT_EQ(vrex_counter_saver_iterate(&cursor), nullptr);
  EXPECT_EQ(vrex_dbgcounter_saver_iterate(&cursor), nullptr);
  EXPECT_EQ(cursor, 0);
  EXPECT_EQ(vrex_counter_saver_index(0), nullptr);
  EXPECT_EQ(vrex_dbgcounter_saver_index(0), nullptr);

  vrex_counter_saver_set_active(1, 1);
  ASSERT_NE(vrex_counter_saver_index(0), nullptr);
  EXPECT_EQ(vrex_counter_saver_index(0)->id, 5u);
  // The cursor was not moved by the refused calls, so it still stands at 0 and yields the first
  // record now.
  ASSERT_NE(vrex_dbgcounter_saver_iterate(&cursor), nullptr);
  EXPECT_EQ(cursor, 1);

  vrex_counter_saver_reset();
  EXPECT_EQ(vrex_counter_saver_get_items(), 0);
  EXPECT_EQ(vrex_dbgcounter_saver_get_items(), 0);
  EXPECT_EQ(vrex_counter_saver_global_counter_in_pd_get(), 0u);
}

// One running total as a set of functions: add and get belong together, and other reads the total
// that must stay untouched by add.
struct TotalCase {
  const char *name;
  void (*add)(std::uint64_t *);
  std::uint64_t (*get)();
  std::uint64_t (*other)();
};

class Totals : public Counters, public ::testing::WithParamInterface<TotalCase> {};

// Each add takes the span since the variable and restarts it at now, so back-to-back spans add up
// to exactly the distance from the first start to the last restart.
TEST_P(Totals, AddBackToBackSpansAndRestartTheVariable) {
  const TotalCase &c = GetParam();
  const std::uint64_t v0 = now() - 3000;
  std::uint64_t v = v0;
  c.add(&v);
  const std::uint64_t first = c.get();
  EXPECT_GE(first, 3000u);
  // Exact equality holds because the clock reading that ends the span is also the value written
  // back to v; two separate readings would leave a gap.
  EXPECT_EQ(first, v - v0);
  c.add(&v);
  c.add(&v);
  EXPECT_EQ(c.get(), v - v0);
  EXPECT_EQ(c.other(), 0u);

  vrex_counter_saver_set_active(0, 1);
  // With one switch off, add must change neither the total nor the variable, so the span stays
  // open from its old start.
  const std::uint64_t held = v, total = c.get();
  c.add(&v);
  EXPECT_EQ(v, held);
  EXPECT_EQ(c.get(), total);
}

INSTANTIATE_TEST_SUITE_P(
    PdAndScript, Totals,
    ::testing::Values(TotalCase{"pd", vrex_counter_saver_add_pd, vrex_counter_saver_global_counter_in_pd_get,
                                vrex_counter_saver_global_counter_get},
                      TotalCase{"script", vrex_counter_saver_add_script, vrex_counter_saver_global_counter_get,
                                vrex_counter_saver_global_counter_in_pd_get}),
    [](const ::testing::TestParamInfo<TotalCase> &p) { return std::string(p.param.name); });

TEST(Clock, DifferIsElapsedTimeAndZeroForAFutureStart) {
  const std::uint64_t t0 = now();
  // A start 1000 s ahead would wrap to a huge value in unsigned subtraction; the result must be 0
  // instead.
  EXPECT_EQ(vrex_counter_saver_get_differ(t0 + 1000000000000ULL), 0u);
  EXPECT_GE(vrex_counter_saver_get_differ(t0 - 5000), 5000u);
  std::uint64_t v = 0;
  const std::uint64_t t1 = vrex_counter_saver_savetimer_alltime(&v);  // not gated
  EXPECT_EQ(v, t1);
  EXPECT_GE(t1, t0);
}

}  // namespace
