// The parameter table: ten process-wide slots holding the current call's parameters.
// Slot i is an 8-byte label "PHPFP_<A+i>=" followed by a value area of 1024 bytes and a terminator,
// so label and value read together as one NUL-terminated text (the raw form). The engine reads a
// value as the pair (value area, recorded length); slots [0, param_count()) are live.
#pragma once

#include <vrex/vrex.h>

#include <cstddef>
#include <cstdint>

namespace vrex {

inline constexpr int kParamSlots = 10;
inline constexpr std::size_t kParamLabelSize = 8;
inline constexpr std::size_t kParamValueCap = 1024;

// Number of filled slots, 0 to 10.
std::int32_t param_count();

// Value area of slot (NUL-terminated); NULL when slot is outside 0..9. Slots at or beyond
// param_count() may still hold an earlier call's value: callers stop at param_count().
const char *param_value(int slot);

// Recorded length of slot (0 when slot is outside 0..9).
std::int32_t param_length(int slot);

// Raw form of slot ("PHPFP_A=value"); NULL when slot is outside 0..9.
const char *param_raw(int slot);

// The value-list append shared with the server environment: a node holding at most limit bytes
// (limit capped at 1024) of text[0, text_len), cut at an earlier NUL, and a whole copy of name
// when it is not NULL. 0, or -1 with list->failed set when memory runs out.
int value_list_append(value_list *list, const char *text, std::size_t text_len, const char *name,
                      int limit);

// value_list_append of a NUL-terminated value (NULL reads as ""): with a limit of 0 or more only
// the first limit bytes are measured.
int value_list_append_text(value_list *list, const char *value, const char *name, int limit);

// Frees every node with its copies; head and tail NULL, count 0, failed kept.
void value_list_clear(value_list *list);

}  // namespace vrex
