// What a first-generation rule's parameter, script and function tests need of a call, worked out
// when the chain index is built: facts about the call (a parameter starts or ends with some bytes,
// contains a character, the script name ends with some bytes ...) that every call the rule can
// match has. The chain check works out which facts its call has once, and skips the rules that need
// one it lacks without evaluating them; a rule that has every fact it needs is evaluated as before.
// Facts about bytes are kept by a hash of those bytes, so a fact may seem present for a call that
// lacks it (the rule is evaluated), never the other way round.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/model.h"

namespace vrex {

// Fact numbers: bits of the call's fact set.
inline constexpr std::uint16_t kFactAlways = 0;      // every call
inline constexpr std::uint16_t kFactParams = 1;      // at least one parameter
inline constexpr std::uint16_t kFactTwoParams = 2;   // at least two
inline constexpr std::uint16_t kFactLongParam = 3;   // a parameter of at least 5 bytes
inline constexpr std::uint16_t kFactParamByte = 256;   // + folded byte: some parameter contains it
inline constexpr std::uint16_t kFactScriptByte = 512;  // + folded byte: the script name contains it
// + 256 * (4 * kind + length - 1) + hash: a subject of that kind begins (ends) with length bytes of that hash.
inline constexpr std::uint16_t kFactEdges = 768;
enum edge_kind : int { kParamStart, kParam0Start, kParam1Start, kParamEnd, kScriptEnd, kEdgeKinds };
inline constexpr int kEdgeBytes = 4;  // bytes of an edge a fact covers, at most
inline constexpr int kFactCount = kFactEdges + 256 * kEdgeBytes * kEdgeKinds;

// Parameters and script names are compared byte for byte or through expressions that may ignore
// case; a fact about a character holds for both its ASCII cases.
inline unsigned char fold_byte(unsigned char b) { return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b - 'A' + 'a') : b; }

inline std::uint16_t edge_fact(edge_kind kind, const unsigned char *bytes, int length) {
  std::uint32_t h = 2166136261u;
  for (int i = 0; i < length; ++i) h = (h ^ bytes[i]) * 16777619u;
  h ^= h >> 16;
  h ^= h >> 8;
  return static_cast<std::uint16_t>(kFactEdges + 256 * (kEdgeBytes * kind + length - 1) + (h & 255u));
}

// Which of a rule's tests its filter's expression is, and so over which subject it runs.
enum filter_test : std::uint8_t { kNoFilterTest, kGeneralTest, kFirstParamTest, kSecondParamTest, kScriptTest };

// 24 bytes per indexed rule, beside its entry in chain_index::rules.
struct rule_filter {
  // The function tests: bit f for function name f of function_names (f < 63), bit 63 for any other
  // name or no name; all bits when the rule tests no function name or names one past the 63rd.
  std::uint64_t functions;
  std::uint16_t facts[4];  // facts the rule needs; kFactAlways for none
  // One regular expression test of the rule (expression number of the index), which the check
  // runs once per subject and check for every rule that has it.
  std::int32_t expression;
  filter_test test;
  std::uint8_t reserved[3];  // 0
};
static_assert(sizeof(rule_filter) == 24);

inline constexpr std::size_t kFilterFunctionBits = 63;

struct expression_info;

// Adds the names of rule's function list to names.
void collect_function_names(const rule_record *rule, std::vector<std::string> *names);
// The filter of rule. function_names: sorted, distinct, at most kFilterFunctionBits of them; info:
// what the index knows of the expressions.
// number: the index's number of an expression run with the parameters' options, or -1.
rule_filter make_rule_filter(const rule_record *rule, const std::vector<std::string> &function_names,
                             const std::vector<expression_info> &expressions,
                             const std::function<std::int32_t(const void *code)> &number);

}  // namespace vrex
