// Flow buffer (the recorded calls of the current request as "c|" entries, newest first) and the
// prepared buffer (a fixed table of request and dynamic texts). Exported functions are declared in
// <vrex/vrex.h>; this header adds the fixed sizes.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>
#include <cstdint>

namespace vrex {

// Bytes of the region the flow string slides through.
inline constexpr std::uint64_t kFlowRegionSize = 4048;
// Entries held; the oldest gives way when one more is added.
inline constexpr std::uint64_t kFlowMaxEntries = 512;

inline constexpr int kPreparedSlots = 100;
// Slots that may be filled while request data is added (before the fix).
inline constexpr int kPreparedRequestSlots = 80;
// Bytes per slot, terminator included.
inline constexpr std::size_t kPreparedSlotSize = 4096;

}  // namespace vrex
