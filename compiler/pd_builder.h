// Writes second-generation rules databases (".rules.v2") from readable descriptions: Hyperscan
// block-mode databases compiled with the Hyperscan compiler and stored in their in-place form at
// 64-byte-aligned file offsets, confirmation records with compiled PCRE patterns, and the function,
// rule, chain and suppression records that point at them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct hs_database;

namespace vrex::testing {

// One Hyperscan expression with the identifier it reports and its HS_FLAG_* compile flags.
struct PdPattern {
  std::string expression;
  unsigned id = 0;
  unsigned flags = 0;
};

// A block-mode Hyperscan database compiled from its patterns (at least one).
struct PdHsDatabase {
  std::vector<PdPattern> patterns;
};

// The regular expression confirming one Hyperscan identifier (at index id - first_confirmed_id).
struct PdConfirm {
  std::uint32_t bit = 0;
  std::string pattern;  // compiled with pcre_compile
  int options = 0;      // pcre_compile options
  // When set, a pcre_extra block carrying only this match limit is stored with the pattern.
  std::optional<unsigned long> match_limit;
};

struct PdChain {
  std::int32_t key = 0;
  std::int32_t all_functions = 0;
};

struct PdRule {
  std::uint32_t id = 0;
  std::int32_t type = 0;
  std::int32_t level = 0;
  int chain = -1;  // index into PdDatabase::chains; -1 writes a null chain offset
  std::optional<std::string> name;
  std::vector<unsigned> required_bits;  // bit numbers, each below 64 x W
};

struct PdSuppression {
  std::int32_t bit = 0;
  std::vector<unsigned> required_bits;
};

struct PdFunction {
  std::optional<std::string> name;
  unsigned char letter = 0;
  std::uint64_t flags = 0;
  std::optional<PdHsDatabase> flow, parameters, script, parameter1, parameter2;
  std::vector<PdSuppression> suppressions;
  std::vector<PdRule> rules;
};

struct PdDatabase {
  std::int32_t signature = 0;
  std::int32_t bitset_words = 1;
  std::uint32_t first_confirmed_id = 0;
  std::vector<unsigned> initial_bits;  // bit numbers set in the initial bitset
  std::vector<std::optional<PdConfirm>> confirms;  // empty entries are written as null offsets
  std::vector<PdChain> chains;
  std::optional<PdHsDatabase> exclude, domain;
  std::optional<PdFunction> request_start;
  // The read-mode record: its own record, or (read_mode_index >= 0) the table's function of that index.
  std::optional<PdFunction> read_mode;
  int read_mode_index = -1;
  std::vector<PdFunction> functions;  // the function table, in order
  // false writes a null database table offset (no scratch space is then made).
  bool database_table = true;
  // How null offsets are written: 0 or all ones (both mean absent).
  std::uint64_t null_offset = 0;
};

// File offsets of what the builder wrote, for tests that read or damage a file on purpose. The
// images come after every other record, so the file ends with the last image.
struct PdLayout {
  std::uint64_t initial_bits = 0;
  std::uint64_t confirm_table = 0;
  std::uint64_t database_table = 0;
  std::vector<std::uint64_t> images;    // every Hyperscan image, in database-table order
  std::vector<std::uint64_t> confirms;  // per confirms entry (0 for an empty one)
  std::vector<std::uint64_t> chains;
  std::vector<std::uint64_t> functions;  // per table entry
  std::vector<std::vector<std::uint64_t>> rules, suppressions;  // per table entry
  std::uint64_t request_start = 0;
  std::uint64_t read_mode = 0;
};

struct PdFile {
  std::string bytes;
  PdLayout layout;
};

// Thrown when the scanner refuses a database's patterns.
struct PdScannerRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The bytes of db (freed here) in place: serialised and deserialised at a 64-byte-aligned address,
// so they work wherever they lie at a 64-byte-aligned address again. Throws std::runtime_error.
std::string in_place_bytes(hs_database *db);

// Builds the file image; throws std::runtime_error when a pattern does not compile (PdScannerRefused
// for the scanner's patterns) or a bit number does not fit the bitset.
PdFile build_pd_database(const PdDatabase &db);

}  // namespace vrex::testing
