#include "engine/flow_prefilter.h"

#include <hs/hs_runtime.h>

#include <algorithm>

namespace vrex {

namespace {

// Process-wide like the expression memo: one check at a time. The scan that made the findings:
// its number (the value findings carry), the check and the flow's first byte it scanned.
struct ScanState {
  std::uint32_t scan = 0;
  std::uint32_t stamp = 0;
  std::int16_t first_byte = -1;
  bool failed = false;
  const chain_index *index = nullptr;
};
ScanState g_scan;

int on_match(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *context) {
  auto *hits = static_cast<std::vector<std::uint32_t> *>(context);
  if (id < hits->size()) (*hits)[id] = g_scan.scan;
  return 0;
}

bool in_prefilter(const chain_index *ix, std::int32_t n) {
  const auto i = static_cast<std::size_t>(n);
  return i / 64 < ix->prefiltered.size() && ((ix->prefiltered[i / 64] >> (i % 64)) & 1) != 0;
}

}  // namespace

void flow_prefilter_forget() { g_scan.stamp = 0; }

bool flow_prefilter_allows(const chain_index *ix, std::int32_t n, const char *flow, int length, std::uint32_t stamp) {
  if (ix->prefilter == nullptr || length <= 0 || !in_prefilter(ix, n)) return true;
  const auto first_byte = static_cast<std::int16_t>(static_cast<unsigned char>(flow[0]));
  if (g_scan.stamp != stamp || g_scan.first_byte != first_byte || g_scan.index != ix) {
    if (++g_scan.scan == 0) {
      // After 2^32 scans: the numbers start again over emptied findings.
      std::fill(ix->prefilter_hits.begin(), ix->prefilter_hits.end(), 0);
      g_scan.scan = 1;
    }
    g_scan.stamp = stamp;
    g_scan.first_byte = first_byte;
    g_scan.index = ix;
    const hs_error_t e = hs_scan(ix->prefilter, flow, static_cast<unsigned int>(length), 0, ix->prefilter_scratch,
                                 on_match, &ix->prefilter_hits);
    g_scan.failed = e != HS_SUCCESS;
  }
  return g_scan.failed || ix->prefilter_hits[static_cast<std::size_t>(n)] == g_scan.scan;
}

}  // namespace vrex
