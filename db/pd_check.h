// Checks over the second-generation database: Hyperscan scans of the flow, the parameters and the
// script name fold into a condition bitset of W 64-bit words (bit i is bit i & 63 of word i >> 6),
// suppression records withdraw bits, and the first eligible rule whose required bits are all set
// is the match. The exported checks and enumerations are declared in <vrex/vrex.h>.
//
// Bits of word 0 owned by the fixed tests: 1 script-rules fall-back allowed, 2..4 copied from the
// function's flags, 7/8 exclude-pattern hit on a parameter, 9 exclude-pattern hit on the script
// name, 10 blacklisted domain, 11 mail heuristic, 12 read-mode exception, 13 danger-marked file,
// 14 danger-marked file or exclude list.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>
#include <cstdint>

namespace vrex {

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
struct scan_context {
  std::uint64_t *bits;
  const char *subject;
  std::uint64_t subject_length;
  int words;
};

// Hyperscan match callbacks: only the identifier and the context are read. A hit whose bit or
// confirmation entry would lie outside the bitset or the file is ignored.
// Sets the hit's bit number; the scan goes on (0).
int match_set_index(unsigned id, unsigned long long from, unsigned long long to, unsigned flags, void *ctx);
// Word 0: sets bit 7 and clears bit 8; ends the scan (-3).
int match_set_index_exclude_list_args(unsigned id, unsigned long long from, unsigned long long to,
                                      unsigned flags, void *ctx);
// Word 0: clears bit 9; the scan goes on (0).
int match_set_index_exclude_list_script(unsigned id, unsigned long long from, unsigned long long to,
                                        unsigned flags, void *ctx);
// Word 0: sets bit 10; ends the scan (-3).
int match_set_index_domain_blak_list_args(unsigned id, unsigned long long from, unsigned long long to,
                                          unsigned flags, void *ctx);

// The first rule of function (a record of the current mapping) that matches the call: data
// (length bytes) is the flow, min_level and key select rules. When none matches and word0 is not
// NULL, word 0 of the final bitset is stored there. NULL also when nothing is mapped. Allocates
// nothing.
const unsigned char *match_rules(const pd_function *function, const char *data, std::uint64_t length,
                                 int min_level, int key, std::uint64_t *word0);

// For the rules tools' explanations: called by match_rules with the condition bitset (words
// 64-bit words) as the rules are about to be tried. Unset (NULL, the default) it costs one test
// per check; not for hosts (one observer per process, no locking).
using pd_bits_observer = void (*)(const pd_function *function, const std::uint64_t *bits, int words);
void set_pd_bits_observer(pd_bits_observer observer);

}  // namespace vrex
