// Index of the current first-generation model, built when a model is made current (at load) and
// read-only until the model is replaced. It holds:
// - per chain, in list order, the chain's rules in link order, and for every value of the flow's
//   first byte the positions of the rules whose flow test can pass with that byte: a letter or a
//   prefix test exactly, a pattern test (run anchored at the flow's first byte) by the first
//   character or the first-byte table that PCRE works out for it;
// - the distinct compiled expressions of the rules' flow, parameter and script tests, told apart by
//   their compiled bytes and run options (not by address: identical patterns are stored once per
//   rule), with what PCRE tells about the subjects they can match (minimum length, a character
//   every match contains).
// - per rule, a filter (db/rule_filter.h): what its parameter, script and function tests need of a
//   call, and one of its parameter or script expressions.
// - optionally (stored by the compiler, never built at load), Hyperscan prefilters of the flow
//   expressions and of the filters' parameter expressions: one scan of the flow (of each
//   parameter) tells which of them may match; the others cannot.
// The chain check walks the candidates of the flow's first byte in walk order, skips those whose
// filter the call fails, and keeps a memo of expression results per check; see
// engine/chain_check.cpp, engine/call_facts.cpp and engine/rule_matcher.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/model.h"
#include "db/rule_filter.h"
#include "util/bytes.h"

struct hs_database;
struct hs_scratch;

namespace vrex {

// Value of the flow's first byte, plus one bucket for an empty flow (every rule is a candidate).
inline constexpr int kFlowByteValues = 256;
inline constexpr std::size_t kBucketsPerChain = kFlowByteValues + 1;

// 12 bytes: what the walk reads before it looks at the record (the counter identifier is read
// from the record, by the counting walk only). The record is at chain_index::rule_base + rule.
struct indexed_rule {
  std::uint32_t rule;
  std::int32_t flow_expression;  // flow test by an indexed pattern: its expression number, else -1
  std::int16_t level;            // the index is not built when a level does not fit
  std::uint8_t request_start;    // 0 or 1
  std::uint8_t reserved;         // 0
};
static_assert(sizeof(indexed_rule) == 12);

// How far a walk with counting on has recorded a chain's identifiers in the rule counter table:
// every eligible rule (for min_level) before position `recorded` has its identifier recorded
// during counter epoch `epoch`. Written by checks: kept beside the index, one per chain.
struct counter_progress {
  std::uint64_t epoch;
  std::int32_t min_level;
  std::uint32_t recorded;
};

// 16 bytes per chain, in list order. The chain's rules are rules[first_rule, first_rule +
// rule_count); the positions (0-based in the chain) of the candidates for first byte b, ascending,
// are positions[bucket(b), bucket(b + 1)) (of narrow_positions when the index has them), with
// bucket(b) = buckets[kBucketsPerChain * chain + b].
struct indexed_chain {
  std::uint32_t key;  // chain_key
  std::uint32_t first_rule;
  std::uint32_t rule_count;
  std::uint8_t always;  // check_always, 0 or 1
  std::uint8_t reserved[3];
};
static_assert(sizeof(indexed_chain) == 16);

// What PCRE tells about one distinct expression run with one option set. A subject shorter than
// min_length bytes, or containing neither byte of a required pair, cannot match.
struct expression_info {
  std::int32_t min_length;
  std::int16_t required[2];  // -1 = none; the two ASCII cases of one character (equal for others)
  std::int16_t first[2];     // the pattern's first character, as required (unanchored runs only)
};
static_assert(sizeof(expression_info) == 12);

// Open addressing over (compiled pattern address, options) -> expression number. A slot holds
// the address as an offset from code_base and 2 * expression + 1 + (options are the flow's),
// 0 when free; only the flow's and the parameters' run options are indexed.
struct address_slot {
  std::uint32_t code;
  std::uint32_t value;
};
static_assert(sizeof(address_slot) == 8);

// A check's result of one expression over the flow: valid for the check of that stamp (0 is no
// check's: a zero entry records nothing) and the tag's expression and first byte. The tag packs
// expression << 10 | (the flow's first byte + 1, 0 for an empty flow) << 1 | the result; an
// expression numbered kFlowMemoExpressions or more is not memoised (it runs each time).
struct flow_memo_entry {
  std::uint32_t stamp;
  std::uint32_t tag;
};
inline constexpr std::uint32_t kFlowMemoExpressions = 1u << 22;
inline std::uint32_t flow_memo_tag(std::uint32_t expression, std::int16_t first_byte) {
  return expression << 10 | static_cast<std::uint32_t>(first_byte + 1) << 1;
}

// A check's result of an expression over one subject of the filters' tests (any parameter, the
// first, the second, the script name): valid for the check of that stamp and the tag's key
// (expression number * kVerdictSubjects + subject - 1). The tag packs key << 1 | the result; keys
// from kVerdictKeys on are not memoised.
struct expression_verdict {
  std::uint32_t stamp;
  std::uint32_t tag;
};
inline constexpr std::size_t kVerdictSubjects = 4;
inline constexpr std::size_t kParamHitSubjects = 3;
inline constexpr std::uint64_t kVerdictKeys = std::uint64_t{1} << 31;

// The memo tables hold a power of two of entries, one per key up to kMemoTableCap, and at most that
// many: a set with more keys shares slots (the key modulo the size), where a collision only forgets
// the older result. The tables are the matcher's zero-initialised storage (engine/rule_matcher.cpp),
// whose pages a process holds only once its checks write them: a few however many expressions the
// set has, and no mapping made at load.
inline constexpr std::size_t kMemoTableCap = 4096;
inline std::size_t memo_table_size(std::size_t keys) {
  std::size_t size = 1;
  while (size < keys && size < kMemoTableCap) size <<= 1;
  return size;
}

struct chain_index {
  const rules_root *root = nullptr;
  const unsigned char *rule_base = nullptr;  // the lowest rule record address
  const unsigned char *code_base = nullptr;  // the lowest indexed expression address (none: nullptr)
  stored_array<indexed_chain> chains;
  stored_array<std::uint32_t> buckets;
  stored_array<indexed_rule> rules;
  stored_array<rule_filter> filters;  // beside rules
  // Candidate positions: in narrow_positions when no chain has more than 65536 rules (the usual
  // case), else in positions (the other one is empty).
  stored_array<std::uint32_t> positions;
  stored_array<std::uint16_t> narrow_positions;
  stored_array<expression_info> expressions;
  stored_array<address_slot> by_address;  // a power of two of slots
  std::vector<std::string> function_names;  // of the filters' function bits, sorted
  // The prefilters: block-mode Hyperscan databases in place (64-aligned, inside the image) whose
  // match identifiers are expression numbers, each compiled in prefilter mode (it matches whenever
  // PCRE does, perhaps more often): the flow's anchored at the flow's start, the parameters' (the
  // filters' parameter expressions) anywhere in a parameter. Bit n of the flow's words of
  // prefiltered (the first half), or of the parameters' (the second), is set when expression n is
  // in that database. No database (nullptr): those expressions run PCRE.
  const hs_database *prefilter = nullptr;
  const hs_database *param_prefilter = nullptr;
  stored_array<std::uint64_t> prefiltered;
  // Written by checks, this process's own.
  mutable std::vector<counter_progress> progress;   // by chain
  // The prefilters' scratch (this process's own, made at load, for both) and their findings: the
  // scan of that number found the expression, in the flow by expression number, in a parameter by
  // expression * kParamHitSubjects + subject (any, the first, the second); engine/flow_prefilter.cpp.
  hs_scratch *prefilter_scratch = nullptr;
  mutable std::vector<std::uint32_t> prefilter_hits;
  mutable std::vector<std::uint32_t> param_hits;
  // Sizes of the memo tables the checks over this index use (memo_table_size): the flow memo's slot
  // is the expression number modulo flow_memo_slots, a verdict's its key modulo verdict_slots.
  std::size_t flow_memo_slots = 1;
  std::size_t verdict_slots = 1;
  // Indices into rules of the request-start rules, ascending (made beside the arrays when they are
  // taken): the request-start check reads these alone, and nothing of the model when there are none.
  std::vector<std::uint32_t> request_start_rules;
  // What the arrays lie in: the image built at load, or a mapped file (unmapped with the index).
  std::string image;
  void *mapping = nullptr;
  std::size_t mapping_size = 0;

  chain_index() = default;
  chain_index(const chain_index &) = delete;
  chain_index &operator=(const chain_index &) = delete;
  ~chain_index();

  std::uint32_t bucket(std::size_t chain, int b) const { return buckets[kBucketsPerChain * chain + static_cast<std::size_t>(b)]; }
};

// The index of the current model, or nullptr (no first-generation model, or it could not be built).
const chain_index *current_chain_index();

// Builds the index of root (its patterns already in host byte order), replacing any earlier one;
// on failure (no memory) there is no index. Allocates; called when a model is made current.
void build_chain_index(const rules_root *root);
void release_chain_index();

// The index image of root (the payload of an index file), or "" when none can be built: what
// build_chain_index makes, for the compiler to install beside the database it indexes.
std::string chain_index_image(const rules_root *root);

struct indexed_database;  // db/index_file.h

// Makes the index of root the one in the index file held by mapping (size bytes, read-only,
// unmapped with the index; on refusal the caller unmaps it). The file must name dump (the
// ".rulesdump" that root was mapped from: its SHA-256 in the manifest, or its bytes), lie within
// the region [region, region + region_bytes) and be whole and consistent; *reason receives why it
// was refused. Replaces any earlier index only when it is taken.
bool adopt_chain_index_file(const rules_root *root, const void *region, std::size_t region_bytes, void *mapping,
                            std::size_t size, const indexed_database &dump, const char **reason);

// An index file: header (magic, what binds it to the dump of dump_size bytes at dump) and the image.
std::string chain_index_file(const std::string &image, const void *dump, std::size_t dump_size);

inline const rule_record *indexed_rule_record(const chain_index *index, const indexed_rule &r) {
  return reinterpret_cast<const rule_record *>(index->rule_base + r.rule);
}

// Bytes of the prefilter's scratch (0 without a prefilter): heap of this process, made at load.
std::size_t chain_index_scratch_bytes(const chain_index *index);

// Bytes of heap the index holds (its image, vectors and scratch; a mapped file's pages are not counted).
std::size_t chain_index_heap_bytes(const chain_index *index);

// Number of the expression code run with options in the index, or -1 when it is not indexed.
std::int32_t expression_number(const chain_index *index, const void *code, int options);

}  // namespace vrex
