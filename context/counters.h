// Timing counters (rule evaluations and second-generation scans, plus a debug table fed by a host),
// two running totals and the packet and connection statistics. Exported functions and
// `counter_record` are declared in <vrex/vrex.h>; engine code times a span with
// vrex_counter_saver_savetimer / vrex_counter_saver_add_rule.
#pragma once

#include <vrex/vrex.h>

#include <cstdint>

namespace vrex {

// Slots (and item references) per counter table; open addressing with linear probing.
inline constexpr int kCounterSlots = 1024;

// Counter identifiers used by the engine besides rule identifiers.
inline constexpr std::uint32_t kCounterRinitPd = 301;
inline constexpr std::uint32_t kCounterPdFunctionBase = 400;  // + the function letter as a signed byte

// Slot where probing for id starts (0 .. kCounterSlots - 1).
std::uint32_t counter_start_slot(std::uint32_t id);

// Walks that time rule after rule read the clock once per rule boundary: the end of one rule's
// span is the start of the next. counters_on() tells whether to time at all (both switches set),
// counter_clock() reads the monotonic clock in nanoseconds (0 when it cannot be read), and
// counter_add_span() is vrex_counter_saver_add_rule with the span's end already read.
bool counters_on();
std::uint64_t counter_clock();
void counter_add_span(std::uint32_t id, std::uint64_t start, std::uint64_t end);

// Changes whenever the rule counter table is emptied. While it stays the same, an identifier once
// recorded stays in the table, so a walk may remember which of its identifiers are recorded.
std::uint64_t counter_epoch();

}  // namespace vrex
