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
#include <string>
#include <vector>

#include "util/bytes.h"

namespace vrex {

// A function record's entry, as the checks use it (read from the stored entry below).
struct pd_function_index {
  const unsigned char *record;  // the pd_function
  std::uint32_t rule_slot;      // its rules are the offsets in list slots rule_slot, rule_slot + 1, ...
  std::uint32_t rule_count;
  std::uint32_t first_unkeyed;  // positions of the rules requiring no bit: positions[first_unkeyed, first_keyed)
  std::uint32_t first_keyed;    // keyed on bit b: positions[keyed[key_base + b], keyed[key_base + b + 1])
  std::uint32_t key_base;
  std::uint32_t needed_base;    // the W words of bits its rules and suppressions test: needed[needed_base, + W)
};

// 32 bytes as stored in the index image: the record's offset in the database, then the fields above.
struct pd_stored_function {
  std::uint64_t record;
  std::uint32_t rule_slot, rule_count, first_unkeyed, first_keyed, key_base, needed_base;
};
static_assert(sizeof(pd_stored_function) == 32);

// A prepared confirmation: the record's pattern (limits of its extra block read from the record).
struct pd_confirm_entry {
  const pcre *pattern;  // nullptr: the entry cannot be used (the hit is not confirmed)
  std::uint32_t bit;
  std::uint32_t limit_flags;
  unsigned long match_limit;
  unsigned long match_limit_recursion;
};

// The arrays lie in image (built at load) or in a read-only mapping of the install's index file
// (shared by every process that maps it); either way they are read through memcpy.
struct pd_index {
  pd_index() = default;
  pd_index(const pd_index &) = delete;
  pd_index &operator=(const pd_index &) = delete;
  ~pd_index();

  stored_array<pd_stored_function> functions;  // ordered by record offset
  // Rule positions in a function's list, ascending per key: in narrow_positions when every list
  // has at most 65536 rules, else in positions (the other one is empty).
  stored_array<std::uint32_t> positions;
  stored_array<std::uint16_t> narrow_positions;
  stored_array<std::uint32_t> keyed;
  stored_array<std::uint64_t> needed;
  // The confirmation table's leading confirm_count entries (identifiers N, N + 1, ...) were checked
  // at init: bit id - N of confirm_usable is set when pd_confirm_for accepted the entry and its
  // pattern runs, so a check reads such an entry in place; later identifiers are checked when hit.
  // Worked out by every load, never taken from a file.
  std::uint32_t confirm_count = 0;
  std::vector<std::uint64_t> confirm_usable;
  const unsigned char *tables = nullptr;     // the library's built-in character tables
  std::string image;                         // the built image; empty when mapped
  void *mapping = nullptr;                   // the mapped index file, or nullptr
  std::size_t mapping_size = 0;
  bool from_file = false;
};

// The index image of the sound second-generation database at base (length bytes), as a load
// builds it; empty when the database has no usable bitset width or memory runs out.
std::string pd_index_image(const unsigned char *base, std::uint64_t length);

// ORs into mask (words words) the bits the suppressions of the function record f test and the bit
// each clears; base is the start of the database f lies in.
void add_suppression_bits(const unsigned char *base, const unsigned char *f, std::size_t words, std::uint64_t *mask);

struct indexed_database;  // db/index_file.h

// An index file: header (magic, version, what binds it to the database of size bytes at database)
// and the image.
std::string pd_index_file(const std::string &image, const unsigned char *database, std::size_t size);

// Makes the index file held by mapping (size bytes, read-only; owned from now on when it returns
// true) the current index, when it names database (the manifest's SHA-256 of the mapped database,
// or its bytes) and its sections lie inside it, and with check when every count, offset and position
// in it fits the mapped database (without check: the file and the database are known to be the ones
// the compiler wrote together). false with *reason set otherwise (the caller unmaps it).
bool adopt_pd_index_file(void *mapping, std::size_t size, const indexed_database &database, bool check,
                         const char **reason);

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

// Bytes of heap the index holds (its image and vectors; a mapped file is not counted).
std::size_t pd_index_heap_bytes(const pd_index *index);

// The index entry of function record f into *out; false when the index has none.
bool pd_index_function(const pd_index *index, const unsigned char *f, pd_function_index *out);

}  // namespace vrex
