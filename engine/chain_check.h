// Chain check over the first-generation model and the shared steps that fill a check_result:
// recording a match and finishing (common, internal and log recognizers). The second-generation
// checks record and finish through the same functions. Exported functions and `check_result` are
// declared in <vrex/vrex.h>.
#pragma once

#include <vrex/vrex.h>

#include <cstdint>

#include "db/model.h"

namespace vrex {

inline constexpr char kCommonRecognizerText[] = "Common recognizer";
inline constexpr char kInternalRecognizerText[] = "Internal recognizer";
inline constexpr char kLogRecognizerText[] = "Log recognizer";

// Identifier bands: 80000..119999 sets match_flag 1; above 119999 (as a signed 32-bit chain_id)
// the internal recognizer reports the match.
inline constexpr std::int64_t kFlaggedIdFirst = 80000;
inline constexpr std::int64_t kFlaggedIdLast = 119999;

// check_result codes: result 1 (a rule matched, or a report was requested); match_flag 1 (type 1 or
// the identifier band) and 2 (a danger-file-or-exclude-list rule, wins over 1).
inline constexpr std::int32_t kResultMatch = 1;
inline constexpr std::int32_t kMatchFlagged = 1;
inline constexpr std::int32_t kMatchDangerOrExclude = 2;

// Records a match of a rule: identifier id (compared as given, reported in its low 32 bits), its
// type, whether it is a danger-file-or-exclude-list rule, and its name.
void record_match(check_result *result, std::int64_t id, std::int32_t type, bool danger_or_exclude,
                  const char *name);

// record_match for a first-generation rule_record (rule_id, rule_type, file_mode 2, rule_name).
void record_rule_match(check_result *result, const rule_record *rule);

// Finishes a check: the internal recognizer for identifiers above 119999 or a match while the
// thread's RCE logger mode is on; with report set, the log recognizer when nothing matched.
void finish_check_result(check_result *result, int report);

// Whether a check with this function key walks the chain: its chain_key equals a positive key,
// or it is checked for every function (a negative key selects no chain by its key).
bool chain_is_walked(const rules_chain *chain, int key);

// The first rule, over the chains that a check with key walks (chain order, then link order), whose
// level is at least min_level, whose request-start flag equals request_start, and that test passes
// (called with ctx); every rule tested is timed under its identifier. NULL when none passes.
const rule_record *first_chain_rule(int key, int min_level, bool request_start,
                                    bool (*test)(const rule_record *rule, const void *ctx), const void *ctx);

}  // namespace vrex
