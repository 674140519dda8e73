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

// The frame of the compiled code of a stored pattern of `size` bytes whose code starts at
// code_start: the outer group's opening opcode, its chain of alternatives (each link lands on an
// alternative or on the closing opcode, moving forward), the closing opcode's link back to the
// start, and the end opcode after it, all inside `size`. The opcodes are those of the linked
// library, learnt with pcre_head_size(). The interpreter follows these links without checking them.
bool pcre_code_frame_sound(const unsigned char *pattern, std::size_t code_start, std::size_t size);

// A compiled pattern of this library in host byte order that starts at pattern with at most room
// bytes behind it: its head, its stated size and name table inside room, and a sound code frame.
// *size receives the stated size when not NULL.
bool pcre_pattern_fits(const unsigned char *pattern, std::size_t room, std::size_t *size);

}  // namespace vrex
