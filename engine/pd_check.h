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

#include "db/pd_database.h"

namespace vrex {

struct scan_context {
  std::uint64_t *bits;
  const char *subject;
  std::uint64_t subject_length;
  int words;
  // The bits (past word 0) that the checked function's rules and suppressions test, or nullptr:
  // a hit of another bit's pattern (a database shared by several functions) is not confirmed.
  const unsigned char *needed = nullptr;  // W words, read through load_u64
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
