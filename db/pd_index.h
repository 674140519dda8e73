// Index of the mapped second-generation database, built once when vrex_pd_database_init has
// validated the file and read-only until the mapping is released:
// - per function record, from each condition bit the positions (in the record's rule list) of the
//   rules keyed on it: every rule is
//   keyed on one of its required bits (the one least often set), so the rules a check looks at are
//   those keyed on the bits that are set, not all of them; rules that require no bit are looked
//   at in every check; function records with the same rule list (and the same flags copied into
//   the check's start) share these tables;
// - per function record, the bits its rules and suppressions test: a scanner hit of any other
//   bit (a database several functions share) is left unconfirmed;
// - per confirmation entry, the compiled pattern and the limits of its extra block, prepared once
//   with what pcre_fullinfo tells (the checks of pd_confirm_for and the character tables).
// The rule records themselves are read in place (validated at init); several function records may
// share rule records.
#pragma once

#include <pcre.h>

#include <cstdint>
#include <vector>

namespace vrex {

struct pd_function_index {
  const unsigned char *record;  // the pd_function
  std::uint32_t rule_slot;      // its rules are the offsets in list slots rule_slot, rule_slot + 1, ...
  std::uint32_t rule_count;
  std::uint32_t first_unkeyed;  // positions of the rules requiring no bit: positions[first_unkeyed, first_keyed)
  std::uint32_t first_keyed;    // keyed on bit b: positions[keyed[key_base + b], keyed[key_base + b + 1])
  std::uint32_t key_base;
  std::uint32_t needed_base;    // the W words of bits its rules and suppressions test: needed[needed_base, + W)
};

// A prepared confirmation: the record's pattern (limits of its extra block read from the record).
struct pd_confirm_entry {
  const pcre *pattern;  // nullptr: the entry cannot be used (the hit is not confirmed)
  std::uint32_t bit;
  std::uint32_t limit_flags;
  unsigned long match_limit;
  unsigned long match_limit_recursion;
};

struct pd_index {
  std::vector<pd_function_index> functions;  // ordered by record address
  // Rule positions in a function's list, ascending per key: in narrow_positions when every list
  // has at most 65536 rules, else in positions (the other one is empty).
  std::vector<std::uint32_t> positions;
  std::vector<std::uint16_t> narrow_positions;
  std::vector<std::uint32_t> keyed;
  std::vector<std::uint64_t> needed;
  // The confirmation table's leading confirm_count entries (identifiers N, N + 1, ...) were checked
  // at init: bit id - N of confirm_usable is set when pd_confirm_for accepted the entry and its
  // pattern runs, so a check reads such an entry in place; later identifiers are checked when hit.
  std::uint32_t confirm_count = 0;
  std::vector<std::uint64_t> confirm_usable;
  const unsigned char *tables = nullptr;     // the library's built-in character tables
};

// The index of the current mapping, or nullptr (nothing mapped, or it could not be built).
const pd_index *current_pd_index();
void build_pd_index();
void release_pd_index();

// Reads what running the confirmation record c (as handed out by pd_confirm_for) needs; with
// check_tables, false when the library gives no character tables for the pattern (at init).
bool prepare_confirm(const unsigned char *c, pd_confirm_entry *e, bool check_tables);

// The extra block a prepared confirmation runs with.
pcre_extra confirm_extra(const pd_confirm_entry &e, const unsigned char *tables);

// The pd_confirm of identifier id (id >= N) when the index checked it at init; *known tells whether
// it did (when not, the caller checks the entry itself).
const unsigned char *pd_index_confirm(const pd_index *index, std::uint32_t id, bool *known);

// Bytes of heap the index holds (its vectors' capacities).
std::size_t pd_index_heap_bytes(const pd_index *index);

// The index entry of function record f, or nullptr.
const pd_function_index *pd_index_function(const pd_index *index, const unsigned char *f);

}  // namespace vrex
