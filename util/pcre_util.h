// Running a compiled pattern, and the sizes of the linked PCRE library's own blocks that the
// checks of stored patterns compare against.
#pragma once

#include <pcre.h>

#include <cstddef>

namespace vrex {

// True when code matches subject[0, length) from offset 0; a failed or erroneous run (NULL code or
// subject included) is no match. Captures are not kept.
bool pcre_matches(const pcre *code, const pcre_extra *extra, const char *subject, int length, int options);

// Bytes of the library's head of a compiled pattern (where its name table starts), measured once
// per process on a pattern compiled here; 0 when that fails. The first call compiles: callers
// whose later calls must not allocate make it at load time.
std::size_t pcre_head_size();

// Bytes of the library's study data block, measured with pcre_head_size(); 0 when that fails.
std::size_t pcre_study_size();

// Measures what the checks below compare against (compiling a few patterns); a loader whose checks
// later run on the per-call path calls this at load time so those calls allocate nothing.
void pcre_prepare_checks();

// A recursion limit for patterns whose code no digest covers: a run of sound-looking but damaged
// code may recurse without end, and a stack overflow ends the worker. The limit keeps a run within
// 1 MiB of stack (the library's own frame size, asked once); a run that reaches it fails, which
// counts as no match.
unsigned long pcre_recursion_limit();

// The compiled code of a stored pattern of `size` bytes whose code starts at code_start, as the
// interpreter trusts it without checking: the outer group's opening, its chain of alternatives and
// its close linking back, followed by the end opcode (the frame, whose opcodes are learnt from the
// linked library); then every opcode known, each one's length (fixed, or read from the code, UTF-8
// characters included when utf) leading exactly to that end, every group and alternative link
// landing on an alternative or a group's close, each close linking back to its group's opening, and
// every recursion entering a group, every repeated type a type, every condition a test, every
// zero-repeat prefix before a group, every
// duplicate-name reference inside the name table of `names` entries, every group number (groups,
// references, conditions, closes) one of the `captures` groups. When the library's opcodes are not the ones this walk knows
// (checked once on patterns compiled here), only the frame is checked. Reads only
// [code_start, size) of pattern; allocates nothing (at most 8 KiB of stack).
bool pcre_code_sound(const unsigned char *pattern, std::size_t code_start, std::size_t size, bool utf, int names,
                     int captures);

// A compiled pattern of this library in host byte order that starts at pattern with at most room
// bytes behind it: its head, its stated size and name table inside room, and sound code.
// *size receives the stated size when not NULL.
bool pcre_pattern_fits(const unsigned char *pattern, std::size_t room, std::size_t *size);
// Its head and stated size alone inside room (the code not walked: for patterns whose bytes are
// known to be the ones the compiler wrote).
bool pcre_size_fits(const unsigned char *pattern, std::size_t room);

}  // namespace vrex
