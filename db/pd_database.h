// Second-generation rules database (".rules.v2"): a little-endian file mapped read-only and private,
// read in place. Every reference inside it is an unsigned 64-bit byte offset from the start of the
// file; 0 and all ones are null. Records are read through the typed accessors below (unaligned).
//
// vrex_pd_database_init checks, before it keeps a mapping, that every offset reachable from the
// header, the function table and each function record (names, Hyperscan images, suppression and
// rule lists with their terminators, rule and chain records, W words of bits) lies inside the file
// with its whole record, that W >= 1 and that suppression bits lie in [0, 64 x W). Code reading a
// mapped database may therefore follow those offsets with pd_at() without further checks. The
// confirmation table has no stored length: reach its records only through pd_confirm_for().
#pragma once

#include <vrex/vrex.h>

#include <cstddef>
#include <cstdint>

#include <hs/hs_runtime.h>

#include "db/hs_image.h"
#include "util/bytes.h"

namespace vrex {

// ---- Stored layout -------------------------------------------------------------------------

inline constexpr std::uint64_t kPdMagic = 0x3600360036003600ull;
inline constexpr std::uint64_t kPdVersion = 1792;

// pd_header, at file offset 0.
inline constexpr std::size_t kPdHeaderMagic = 0;                 // u64
inline constexpr std::size_t kPdHeaderVersion = 8;               // u64
inline constexpr std::size_t kPdHeaderSignature = 16;            // i32
inline constexpr std::size_t kPdHeaderBitsetWords = 20;          // i32 W
inline constexpr std::size_t kPdHeaderFirstConfirmedId = 24;     // u32 N
inline constexpr std::size_t kPdHeaderInitialBits = 32;          // offset of W u64 words
inline constexpr std::size_t kPdHeaderConfirmTable = 48;         // offset of u64 offsets, by id - N
inline constexpr std::size_t kPdHeaderDatabaseTable = 56;        // offset of u64 offsets, null-ended
inline constexpr std::size_t kPdHeaderExcludeDatabase = 64;      // Hyperscan image
inline constexpr std::size_t kPdHeaderDomainDatabase = 72;       // Hyperscan image
inline constexpr std::size_t kPdHeaderRequestStartFunction = 80;  // pd_function
inline constexpr std::size_t kPdHeaderReadModeFunction = 88;     // pd_function
inline constexpr std::size_t kPdHeaderFunctionTable = 96;        // u64 offsets, null-ended
inline constexpr std::size_t kPdHeaderFixedSize = 96;

// pd_function
inline constexpr std::size_t kPdFunctionName = 0;                // offset of a NUL-terminated name
inline constexpr std::size_t kPdFunctionLetter = 8;              // 1 byte
inline constexpr std::size_t kPdFunctionFlags = 16;              // u64
inline constexpr std::size_t kPdFunctionFlowDatabase = 24;
inline constexpr std::size_t kPdFunctionParametersDatabase = 32;
inline constexpr std::size_t kPdFunctionScriptDatabase = 40;
inline constexpr std::size_t kPdFunctionParameter1Database = 48;
inline constexpr std::size_t kPdFunctionParameter2Database = 56;
inline constexpr std::size_t kPdFunctionLists = 64;  // suppressions, null, rules, null (u64 each)

// pd_rule: 32 + 8 x W bytes
inline constexpr std::size_t kPdRuleId = 0;        // u32
inline constexpr std::size_t kPdRuleType = 4;      // i32
inline constexpr std::size_t kPdRuleLevel = 8;     // i32
inline constexpr std::size_t kPdRuleChain = 16;    // offset of a pd_chain
inline constexpr std::size_t kPdRuleName = 24;     // offset of a NUL-terminated name
inline constexpr std::size_t kPdRuleRequiredBits = 32;

// pd_chain: 12 bytes
inline constexpr std::size_t kPdChainKey = 0;           // i32
inline constexpr std::size_t kPdChainAllFunctions = 8;  // i32
inline constexpr std::size_t kPdChainSize = 12;

// pd_suppression: 8 + 8 x W bytes
inline constexpr std::size_t kPdSuppressionBit = 0;  // i32
inline constexpr std::size_t kPdSuppressionRequiredBits = 8;

// pd_confirm: 16 bytes followed by a compiled PCRE pattern
inline constexpr std::size_t kPdConfirmBit = 0;     // u32
inline constexpr std::size_t kPdConfirmExtra = 8;   // offset of a pcre_extra block, or null
inline constexpr std::size_t kPdConfirmPattern = 16;

// A Hyperscan image is only handed to the runtime when its head lies inside the file; the head's
// fields are those of db/hs_image.h.
inline constexpr std::size_t kPdImageHeadSize = kHsImageHeadSize;
inline constexpr std::size_t kPdImageBytecodeLength = kHsImageBytecodeLength;
inline constexpr std::size_t kPdImageChecksum = kHsImageChecksum;
inline constexpr std::size_t kPdImageBytecodeOffset = kHsImageBytecodeOffset;

inline constexpr std::size_t kCurrentDbPathSize = 4096;

inline bool pd_is_null(std::uint64_t offset) { return offset == 0 || offset == ~std::uint64_t{0}; }

// ---- Process-wide state (owned by db/pd_database.cpp) --------------------------------------

// Base of the current mapping, or nullptr when no second-generation database is mapped.
const unsigned char *pd_map();
std::uint64_t pd_map_length();
int pd_fd();
// The one scratch space every scan uses; nullptr when none could be allocated (or no images).
hs_scratch_t *pd_scratch();

// Forgets locations set with vrex_pd_set_v2_database_paths: both derive from the data directory
// again when next used.
void pd_use_default_database_paths();

// Whether either candidate location holds a file (what vrex_pd_database_init would choose from).
bool pd_any_candidate();
// Whether length bytes at base are a second-generation database a load would map (its magic,
// version and every offset the checks follow); the bytes need not be mapped.
bool pd_database_is_sound(const unsigned char *base, std::uint64_t length);

// The 4096-byte buffer naming the database file chosen last (also written by the loader).
char *current_db_path();

// Address of a file offset in the current mapping; nullptr for a null offset, an offset at or past
// the end of the mapping, or no mapping.
const unsigned char *pd_at(std::uint64_t offset);

// ---- pd_header -----------------------------------------------------------------------------

inline std::uint64_t pd_header_magic(const void *h) { return load_u64(h, kPdHeaderMagic); }
inline std::uint64_t pd_header_version(const void *h) { return load_u64(h, kPdHeaderVersion); }
inline std::int32_t pd_header_signature(const void *h) { return load_i32(h, kPdHeaderSignature); }
inline std::int32_t pd_header_bitset_words(const void *h) { return load_i32(h, kPdHeaderBitsetWords); }
inline std::uint32_t pd_header_first_confirmed_id(const void *h) {
  return load_u32(h, kPdHeaderFirstConfirmedId);
}
inline std::uint64_t pd_header_initial_bits_offset(const void *h) {
  return load_u64(h, kPdHeaderInitialBits);
}
inline std::uint64_t pd_header_confirm_table_offset(const void *h) {
  return load_u64(h, kPdHeaderConfirmTable);
}
inline std::uint64_t pd_header_database_table_offset(const void *h) {
  return load_u64(h, kPdHeaderDatabaseTable);
}
inline std::uint64_t pd_header_exclude_database_offset(const void *h) {
  return load_u64(h, kPdHeaderExcludeDatabase);
}
inline std::uint64_t pd_header_domain_database_offset(const void *h) {
  return load_u64(h, kPdHeaderDomainDatabase);
}
inline std::uint64_t pd_header_request_start_function_offset(const void *h) {
  return load_u64(h, kPdHeaderRequestStartFunction);
}
inline std::uint64_t pd_header_read_mode_function_offset(const void *h) {
  return load_u64(h, kPdHeaderReadModeFunction);
}
// Entry i of the function table (the list ends at the first null entry).
inline std::uint64_t pd_header_function_entry(const void *h, std::size_t i) {
  return load_u64(h, kPdHeaderFunctionTable + 8 * i);
}

// W of the current mapping (0 when nothing is mapped).
int pd_bitset_words();
// Whether bit lies in [0, 64 x W) for the current mapping.
bool pd_bit_in_range(std::int64_t bit);

// ---- pd_function ---------------------------------------------------------------------------

inline const unsigned char *pd_function_bytes(const pd_function *f) {
  return reinterpret_cast<const unsigned char *>(f);
}
inline std::uint64_t pd_function_name_offset(const void *f) { return load_u64(f, kPdFunctionName); }
inline std::uint8_t pd_function_letter(const void *f) { return load_u8(f, kPdFunctionLetter); }
// The letter as a signed byte, the form in which numbers are formed from it.
inline int pd_function_letter_signed(const void *f) {
  return static_cast<std::int8_t>(load_u8(f, kPdFunctionLetter));
}
inline std::uint64_t pd_function_flags(const void *f) { return load_u64(f, kPdFunctionFlags); }
inline std::uint64_t pd_function_flow_database_offset(const void *f) {
  return load_u64(f, kPdFunctionFlowDatabase);
}
inline std::uint64_t pd_function_parameters_database_offset(const void *f) {
  return load_u64(f, kPdFunctionParametersDatabase);
}
inline std::uint64_t pd_function_script_database_offset(const void *f) {
  return load_u64(f, kPdFunctionScriptDatabase);
}
inline std::uint64_t pd_function_parameter1_database_offset(const void *f) {
  return load_u64(f, kPdFunctionParameter1Database);
}
inline std::uint64_t pd_function_parameter2_database_offset(const void *f) {
  return load_u64(f, kPdFunctionParameter2Database);
}
// Slot i of the lists that follow the fixed fields: suppressions from slot 0 up to a null slot,
// then rules from the slot after it up to the next null slot.
inline std::uint64_t pd_function_slot(const void *f, std::size_t i) {
  return load_u64(f, kPdFunctionLists + 8 * i);
}
// Slot index of the first rule entry (the one after the suppression list's terminator).
inline std::size_t pd_function_rule_slot(const void *f) {
  std::size_t i = 0;
  while (!pd_is_null(pd_function_slot(f, i))) ++i;
  return i + 1;
}
// The function's name in the current mapping, or nullptr when it has none.
inline const char *pd_function_name(const void *f) {
  return reinterpret_cast<const char *>(pd_at(pd_function_name_offset(f)));
}

// ---- pd_rule -------------------------------------------------------------------------------

inline std::uint32_t pd_rule_id(const void *r) { return load_u32(r, kPdRuleId); }
inline std::int32_t pd_rule_type(const void *r) { return load_i32(r, kPdRuleType); }
inline std::int32_t pd_rule_level(const void *r) { return load_i32(r, kPdRuleLevel); }
inline std::uint64_t pd_rule_chain_offset(const void *r) { return load_u64(r, kPdRuleChain); }
inline std::uint64_t pd_rule_name_offset(const void *r) { return load_u64(r, kPdRuleName); }
inline std::uint64_t pd_rule_required_word(const void *r, std::size_t i) {
  return load_u64(r, kPdRuleRequiredBits + 8 * i);
}
inline const char *pd_rule_name(const void *r) {
  return reinterpret_cast<const char *>(pd_at(pd_rule_name_offset(r)));
}

// ---- pd_chain ------------------------------------------------------------------------------

inline std::int32_t pd_chain_key(const void *c) { return load_i32(c, kPdChainKey); }
inline std::int32_t pd_chain_all_functions(const void *c) { return load_i32(c, kPdChainAllFunctions); }

// ---- pd_suppression ------------------------------------------------------------------------

inline std::int32_t pd_suppression_bit(const void *s) { return load_i32(s, kPdSuppressionBit); }
inline std::uint64_t pd_suppression_required_word(const void *s, std::size_t i) {
  return load_u64(s, kPdSuppressionRequiredBits + 8 * i);
}

// ---- pd_confirm ----------------------------------------------------------------------------

inline std::uint32_t pd_confirm_bit(const void *c) { return load_u32(c, kPdConfirmBit); }
inline std::uint64_t pd_confirm_extra_offset(const void *c) { return load_u64(c, kPdConfirmExtra); }
// The compiled pattern, used in place.
inline const unsigned char *pd_confirm_pattern(const unsigned char *c) { return c + kPdConfirmPattern; }
// The stored extra block of the current mapping, or nullptr for none.
inline const unsigned char *pd_confirm_extra(const void *c) { return pd_at(pd_confirm_extra_offset(c)); }

// The pd_confirm for Hyperscan pattern identifier id (id >= N) in the current mapping, or nullptr
// when it cannot be used: no mapping or table, an index whose table slot or entry lies outside the
// file, a null entry, a record, compiled pattern or extra block that does not fit in the file, a
// pattern the regular expression library refuses, one whose stated size leaves out the library's
// head or the start of its code, or a bit outside [0, 64 x W). Without walk_code the pattern's code
// is not walked (a file the compiler's fast list vouches for).
const unsigned char *pd_confirm_for(std::uint32_t id, bool walk_code = true);

// Function flags, fixed condition bits and confirmation options of the stored format.
// The condition bitset lives in the matcher's frame: the database init refuses a file whose W
// exceeds this many words, so the loader falls back to the first generation.
inline constexpr int kPdMaxBitsetWords = 1024;

// Flags of a pd_function that select the steps of match_rules.
inline constexpr std::uint64_t kPdFlagListed = 0x1;
inline constexpr std::uint64_t kPdFlagFlow = 0x4;
inline constexpr std::uint64_t kPdFlagParameters = 0x8;
inline constexpr std::uint64_t kPdFlagScript = 0x10;
inline constexpr std::uint64_t kPdFlagParameter1 = 0x20;
inline constexpr std::uint64_t kPdFlagParameter2 = 0x40;
inline constexpr std::uint64_t kPdFlagExcludeArgs = 0x80 | 0x100;
inline constexpr std::uint64_t kPdFlagExcludeScript = 0x200;
inline constexpr std::uint64_t kPdFlagDomain = 0x400;
inline constexpr std::uint64_t kPdFlagMail = 0x800;
inline constexpr std::uint64_t kPdFlagReadMode = 0x1000;
inline constexpr std::uint64_t kPdFlagDanger = 0x2000 | 0x4000;
inline constexpr std::uint64_t kPdFlagDangerOrExclude = 0x4000;
// Bits copied from the flags into word 0 at the start of every check.
inline constexpr std::uint64_t kPdCopiedFlags = 0x1C;
// Word-0 bits that stand for a parameter condition.
inline constexpr std::uint64_t kPdParameterBits = 0x7DE8;

inline constexpr std::uint64_t kPdBitFallback = 1ull << 1;
inline constexpr std::uint64_t kPdBitExcludeArgsHit = 1ull << 7;
inline constexpr std::uint64_t kPdBitExcludeArgsMiss = 1ull << 8;
inline constexpr std::uint64_t kPdBitExcludeScript = 1ull << 9;
inline constexpr std::uint64_t kPdBitDomain = 1ull << 10;
inline constexpr std::uint64_t kPdBitMail = 1ull << 11;
inline constexpr std::uint64_t kPdBitReadMode = 1ull << 12;
inline constexpr std::uint64_t kPdBitDanger = 1ull << 13;
inline constexpr std::uint64_t kPdBitDangerOrExclude = 1ull << 14;

// Options of every confirmation run: anchored at the subject's start.
inline constexpr int kPdConfirmOptions = 0x4000010;  // PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE

// What a scan hands to its match callback. words is W of the bitset.
}  // namespace vrex
