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

}  // namespace vrex
