/*
 * Turns the current call into a bit set that rule filters can be tested against without running
 * the rules. Each parameter and the script name contribute facts about their first or last bytes
 * and about the bytes they contain, and the function name becomes one bit found through the index.
 * The parameter table and current script must be set beforehand.
 */
#include "engine/call_facts.h"

#include <algorithm>
#include <cstring>

#include "context/params.h"
#include "context/script.h"

namespace vrex {

namespace {

// The upper bits of fact pick the 64-bit word and the low six the bit: fact 70 is bit 6 of
// bits[1].
void set(call_facts *f, std::uint32_t fact) { f->bits[fact >> 6] |= std::uint64_t{1} << (fact & 63); }

// The edge facts of subject[0, length) of kind start (its first bytes) and, when end is not
// kEdgeKinds, of kind end (its last bytes).
void set_edges(call_facts *f, const char *subject, std::int64_t length, edge_kind start, edge_kind end) {
  const auto *s = reinterpret_cast<const unsigned char *>(subject);
  // One fact per edge length, none longer than the subject: with length 2, n stops at 2 at the
  // latest.
  for (int n = 1; n <= kEdgeBytes && n <= length; ++n) {
    if (start != kEdgeKinds) set(f, edge_fact(start, s, n));
    if (end != kEdgeKinds) set(f, edge_fact(end, s + (length - n), n));
  }
}

void set_bytes(call_facts *f, const char *subject, std::int64_t length, std::uint16_t base) {
  const auto *s = reinterpret_cast<const unsigned char *>(subject);
  for (std::int64_t i = 0; i < length; ++i) set(f, base + fold_byte(s[i]));
}

}  // namespace

void gather_call_facts(const chain_index *index, const char *function, call_facts *facts) {
  // The caller may reuse the same object, so facts of an earlier check must be cleared first.
  std::memset(facts->bits, 0, sizeof facts->bits);
  set(facts, kFactAlways);
  const int n = param_count();
  if (n >= 1) set(facts, kFactParams);
  if (n >= 2) set(facts, kFactTwoParams);
  for (int i = 0; i < n; ++i) {
    const char *value = param_value(i);
    const std::int32_t length = param_length(i);
    // A parameter without a usable value adds no content facts, though it still counts towards the
    // parameter-count facts above.
    if (value == nullptr || length < 0) continue;
    if (length >= 5) set(facts, kFactLongParam);
    set_edges(facts, value, length, kParamStart, kParamEnd);
    if (i < 2) set_edges(facts, value, length, i == 0 ? kParam0Start : kParam1Start, kEdgeKinds);
    set_bytes(facts, value, length, kFactParamByte);
  }
  const char *script = current_script_name();
  const auto script_length = static_cast<std::int64_t>(current_script_length());
  set_edges(facts, script, script_length, kEdgeKinds, kScriptEnd);
  set_bytes(facts, script, script_length, kFactScriptByte);

  facts->function = std::uint64_t{1} << kFilterFunctionBits;  // no name, or one no filter knows
  if (function == nullptr) return;
  const auto &names = index->function_names;
  // The binary search relies on function_names being in strcmp order. A hit at position 3 gives
  // bit 3; a miss keeps the bit set above.
  const auto at = std::lower_bound(names.begin(), names.end(), function,
                                   [](const std::string &a, const char *b) { return std::strcmp(a.c_str(), b) < 0; });
  if (at != names.end() && std::strcmp(at->c_str(), function) == 0)
    facts->function = std::uint64_t{1} << (at - names.begin());
}

}  // namespace vrex
