// Region inspection: read-only walks over a region's block chain (stepping, free and used totals,
// the allocation picture and report). The exported functions are declared in <vrex/vrex.h>; the
// successor rule they follow is in "shared-storage/region.h".
#pragma once

#include <cstdint>

#include <vrex/vrex.h>

namespace vrex {

// Value stored in the stepping cell when there is no block to hand out.
inline constexpr std::uint64_t kNoRegionInfo = 1;

}  // namespace vrex
