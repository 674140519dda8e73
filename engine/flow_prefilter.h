// The chain check's use of the index's prefilters (db/chain_index.h): which flow expressions may
// match the flow as it is, from one Hyperscan scan of it, and which parameter expressions may match
// a parameter, from one scan of each.
#pragma once

#include <cstdint>

#include "db/chain_index.h"

namespace vrex {

// False when expression n cannot match flow[0, length): it is in the prefilter and the scan of the
// flow as it is found it not. The scan is made at the first question of check `stamp` and made
// again when the flow's first byte has changed since (a rule's mark), so findings about another
// flow are never used. True when the expression is not in the prefilter, there is none, the flow
// is empty or the scan fails: PCRE decides. No allocation.
bool flow_prefilter_allows(const chain_index *ix, std::int32_t n, const char *flow, int length, std::uint32_t stamp);

// False when expression n cannot match the subject of a filter's test (1 any parameter, 2 the
// first, 3 the second): it is in the parameters' prefilter and the scans of the check's parameters
// found it in none of them. True otherwise (PCRE decides). The parameters are scanned once per
// check, at the first question. No allocation.
bool param_prefilter_allows(const chain_index *ix, std::int32_t n, int subject, std::uint32_t stamp);

// Forgets the last scans and the findings of ix's parameter scans (check stamps start again).
void flow_prefilter_forget(const chain_index *ix);

}  // namespace vrex
