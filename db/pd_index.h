// Index of the mapped second-generation database, built once when vrex_pd_database_init has
// validated the file and read-only until the mapping is released:
// - per function record, its rules in list order with what eligibility needs (chain key, level,
//   identifier, required words), and from each condition bit the rules keyed on it: every rule is
//   keyed on one of its required bits (the one least often set), so the rules a check looks at are
//   those keyed on the bits that are set, not all of them; rules that require no bit are looked
//   at in every check;
// - per confirmation entry, the compiled pattern and the extra block it runs with, prepared once
//   from what pcre_fullinfo tells (the checks of pd_confirm_for and the character tables).
// The index keeps addresses inside the mapping; several function records may share rule records.
#pragma once

#include <pcre.h>

#include <cstdint>
#include <vector>

namespace vrex {

struct pd_indexed_rule {
  const unsigned char *rule;      // the pd_rule
  const unsigned char *required;  // its W required words
  std::uint32_t id;
  std::int32_t level;
  std::int32_t chain_key;
  bool has_chain;
  bool all_functions;
};

struct pd_function_index {
  const unsigned char *record;   // the pd_function
  std::uint32_t first_rule;      // its rules: rules[first_rule, first_rule + rule_count), list order
  std::uint32_t rule_count;
  std::uint32_t first_unkeyed;   // positions of the rules requiring no bit: positions[first_unkeyed, first_keyed)
  std::uint32_t first_keyed;     // keyed on bit b: positions[keyed[key_base + b], keyed[key_base + b + 1])
  std::uint32_t key_base;
};

struct pd_confirm_entry {
  const pcre *pattern;  // nullptr: the entry cannot be used (the hit is not confirmed)
  pcre_extra extra;
  std::uint32_t bit;
};

struct pd_index {
  std::vector<pd_function_index> functions;  // ordered by record address
  std::vector<pd_indexed_rule> rules;
  std::vector<std::uint32_t> positions;
  std::vector<std::uint32_t> keyed;
  std::vector<pd_confirm_entry> confirms;  // by identifier - N, for the table's leading entries
};

// The index of the current mapping, or nullptr (nothing mapped, or it could not be built).
const pd_index *current_pd_index();
void build_pd_index();
void release_pd_index();

// Prepares what running the confirmation record c (as handed out by pd_confirm_for) needs; false
// when the pattern cannot be run.
bool prepare_confirm(const unsigned char *c, pd_confirm_entry *e);

// The index entry of function record f, or nullptr.
const pd_function_index *pd_index_function(const pd_index *index, const unsigned char *f);

}  // namespace vrex
