#include "engine/flow_prefilter.h"

#include <hs/hs_runtime.h>

#include <algorithm>

#include "context/params.h"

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

// The parameters' scans of one check: the check, and for each subject (any parameter, the first,
// the second) whether one of its parameters went unscanned (empty, or a failed scan).
struct ParamScanState {
  std::uint32_t stamp = 0;
  const chain_index *index = nullptr;
  bool blind[kParamHitSubjects] = {};
};
ParamScanState g_params;

int on_match(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *context) {
  auto *hits = static_cast<std::vector<std::uint32_t> *>(context);
  if (id < hits->size()) (*hits)[id] = g_scan.scan;
  return 0;
}

// Context of a parameter's scan: the findings and the subjects the parameter belongs to.
struct param_scan {
  std::vector<std::uint32_t> *hits;
  std::uint32_t stamp;
  int slot;
};

int on_param_match(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *context) {
  const auto *p = static_cast<const param_scan *>(context);
  const std::size_t at = static_cast<std::size_t>(id) * kParamHitSubjects;
  if (at + kParamHitSubjects > p->hits->size()) return 0;
  (*p->hits)[at] = p->stamp;
  if (p->slot < 2) (*p->hits)[at + 1 + static_cast<std::size_t>(p->slot)] = p->stamp;
  return 0;
}

// Bit n of half (0 the flow's, 1 the parameters') of the prefiltered words.
bool in_prefilter(const chain_index *ix, std::int32_t n, std::size_t half = 0) {
  const auto i = static_cast<std::size_t>(n);
  const std::size_t words = ix->prefiltered.size() / 2;
  return i / 64 < words && ((ix->prefiltered[half * words + i / 64] >> (i % 64)) & 1) != 0;
}

void scan_params(const chain_index *ix, std::uint32_t stamp) {
  g_params.stamp = stamp;
  g_params.index = ix;
  for (bool &b : g_params.blind) b = false;
  const int count = param_count();
  for (int slot = 0; slot < count; ++slot) {
    const char *value = param_value(slot);
    const std::int32_t length = param_length(slot);
    if (value == nullptr || length < 0) continue;  // no run of any expression matches it either
    param_scan context{&ix->param_hits, stamp, slot};
    if (length == 0 || hs_scan(ix->param_prefilter, value, static_cast<unsigned int>(length), 0, ix->prefilter_scratch,
                               on_param_match, &context) != HS_SUCCESS) {
      g_params.blind[0] = true;
      if (slot < 2) g_params.blind[1 + slot] = true;
    }
  }
}

}  // namespace

void flow_prefilter_forget(const chain_index *ix) {
  g_scan.stamp = 0;
  g_params.stamp = 0;
  std::fill(ix->param_hits.begin(), ix->param_hits.end(), 0);
}

bool param_prefilter_allows(const chain_index *ix, std::int32_t n, int subject, std::uint32_t stamp) {
  if (ix->param_prefilter == nullptr || subject < 1 || subject > 3 || !in_prefilter(ix, n, 1)) return true;
  if (g_params.stamp != stamp || g_params.index != ix) scan_params(ix, stamp);
  const auto s = static_cast<std::size_t>(subject - 1);
  return g_params.blind[s] || ix->param_hits[static_cast<std::size_t>(n) * kParamHitSubjects + s] == stamp;
}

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
