// Counters shared by the processes of one host (a php-fpm master and its workers) and their
// Prometheus text file. The exported functions are declared in <vrex/vrex.h>; this header gives
// the layout's limits and the text rendering to the tests.
#pragma once

#include <vrex/vrex.h>

#include <cstdint>
#include <string>

namespace vrex::metrics {

// Rule identifiers with a label of their own; matches of further rules count under rule="other".
inline constexpr int kRuleSlots = 512;
// Actions a match is counted under: the host's 0 none, 1 log, 2 block.
inline constexpr int kActions = 3;
// Upper bounds of the check-time histogram's buckets, in nanoseconds (the last bucket is +Inf).
inline constexpr std::uint64_t kCheckBucketsNs[] = {1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 1000000};
inline constexpr int kCheckBuckets = sizeof kCheckBucketsNs / sizeof kCheckBucketsNs[0] + 1;

// The text of the metrics file for the counters now in the shared area ("" when none is open).
std::string render(const char *install_digest);

}  // namespace vrex::metrics
