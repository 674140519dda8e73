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

}  // namespace vrex
